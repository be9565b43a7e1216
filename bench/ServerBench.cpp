// lensbox side by side with a plain server on the same machine: the time from connect to the
// last byte of the picture, when a frame is waiting, for an MJPEG and a YUYV camera (camsim,
// streaming one fixed picture so that every answer has the same bytes). The plain server does
// nothing but accept, send those bytes and close. Also lensbox's resident memory while it serves.
//
// Both servers get the same client, the same pause between clients (so that lensbox has taken
// and, for YUYV, encoded its next frame before the client comes) and the same iterations.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"

extern char** environ;

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr auto PauseBetweenClients = std::chrono::milliseconds(25);  // 2.5 frames at 100 fps
constexpr int Iterations = 400;

struct Result {
  std::vector<double> seconds;
  long rssKib = 0;
};
std::map<std::string, Result> results;  // "lensbox/mjpeg", "plain/mjpeg", ...
std::map<std::string, Bytes> pictures;  // what lensbox sent, per format

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/server_bench_" + std::to_string(getpid()) +
         "_" + name;
}

// A 320 x 240 picture with detail, 4:2:2 with JFIF APP0, as a camera's MJPEG frame.
Bytes MakeJpeg() {
  std::vector<unsigned char> rgb(320 * 240 * 3);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      unsigned char* p = &rgb[static_cast<std::size_t>((y * 320 + x) * 3)];
      p[0] = static_cast<unsigned char>(x * 255 / 319);
      p[1] = static_cast<unsigned char>((x ^ y) & 0xFF);
      p[2] = static_cast<unsigned char>(y * 255 / 239);
    }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, rgb.data(), 320, 0, 240, TJPF_RGB, &out, &size, TJSAMP_422, 85, 0) != 0)
    Fail("tjCompress2");
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

Bytes MakeYuyv() {
  Bytes frame(320 * 240 * 2);
  for (std::size_t i = 0; i < frame.size(); i += 4) {
    const std::size_t x = (i / 2) % 320, y = i / 640;
    frame[i] = static_cast<unsigned char>(16 + (x * 7 + y * 3) % 220);
    frame[i + 1] = static_cast<unsigned char>(64 + y % 128);
    frame[i + 2] = static_cast<unsigned char>(16 + (x * 5 + y * 11) % 220);
    frame[i + 3] = static_cast<unsigned char>(192 - x % 128);
  }
  return frame;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string pending;

  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    int fds[2];
    if (pipe(fds) != 0) Fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    for (const auto& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
      Fail("spawn " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out = fds[0];
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGINT);
      waitpid(pid, nullptr, 0);
    }
    close(out);
  }
  // The first line that contains `text`, waiting up to 30 s.
  std::string WaitFor(const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, at);
        pending.erase(0, at + 1);
        if (line.find(text) != std::string::npos) return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{out, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) Fail("no " + text);
      char buffer[512];
      const ssize_t n = read(out, buffer, sizeof buffer);
      if (n <= 0) Fail("ended before " + text);
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }
  long RssKib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
  }
};

// Connect, read to the end; the seconds from before connect to the last byte.
double Fetch(unsigned port, Bytes* received) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned char buffer[65536];
  received->clear();
  const auto start = Clock::now();
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("connect");
  auto last = start;
  for (;;) {
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    last = Clock::now();
    received->insert(received->end(), buffer, buffer + n);
  }
  close(s);
  return std::chrono::duration<double>(last - start).count();
}

void Serve(benchmark::State& state, const std::string& name, unsigned port, const Bytes& expected,
           Child* lensbox) {
  Result& result = results[name];
  Bytes received;
  for (auto _ : state) {
    std::this_thread::sleep_for(PauseBetweenClients);
    const double seconds = Fetch(port, &received);
    if (received != expected) {
      state.SkipWithError("the picture differs");
      return;
    }
    result.seconds.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["bytes"] = static_cast<double>(expected.size());
  if (lensbox != nullptr) {
    result.rssKib = lensbox->RssKib();
    state.counters["rss_kib"] = static_cast<double>(result.rssKib);
  }
}

void BM_Lensbox(benchmark::State& state, std::string format) {
  const std::string frameFile = TempPath(format == "mjpeg" ? "frame.jpg" : "frame.yuyv");
  WriteFile(frameFile, format == "mjpeg" ? MakeJpeg() : MakeYuyv());
  Child camsim({CAMSIM_PATH, "--listen", "127.0.0.1:0", "--formats", format, "--fps", "100",
                "--frames", frameFile},
               {});
  const std::string listening = camsim.WaitFor("listening on");
  const std::string camera = listening.substr(listening.rfind(' ') + 1);
  const unsigned port = FreePort();
  Child lensbox({LENSBOX_PATH, "/p" + std::to_string(port)}, {"USBCALLS_REMOTE=" + camera});
  lensbox.WaitFor("On-line.");
  lensbox.WaitFor("[open isochronous]");
  Bytes first;
  for (int i = 0; i < 5; ++i) Fetch(port, &first);  // warm up; every picture has these bytes
  pictures[format] = first;
  Serve(state, "lensbox/" + format, port, first, &lensbox);
  unlink(frameFile.c_str());
}

void BM_PlainServer(benchmark::State& state, std::string format) {
  const Bytes& picture = pictures[format];
  if (picture.empty()) {
    state.SkipWithError("run after lensbox");
    return;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 5);
  socklen_t length = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  std::thread server([&] {
    for (;;) {
      const int c = accept(listener, nullptr, nullptr);
      if (c < 0) return;
      send(c, picture.data(), picture.size(), MSG_NOSIGNAL);
      close(c);
    }
  });
  Serve(state, "plain/" + format, ntohs(a.sin_port), picture, nullptr);
  shutdown(listener, SHUT_RDWR);
  close(listener);
  server.join();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  for (const char* format : {"mjpeg", "yuyv"}) {
    benchmark::RegisterBenchmark(("lensbox/" + std::string(format)).c_str(), BM_Lensbox, format)
        ->UseManualTime()
        ->Iterations(Iterations)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("plain/" + std::string(format)).c_str(), BM_PlainServer, format)
        ->UseManualTime()
        ->Iterations(Iterations)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  std::printf("\nconnect to last byte, lensbox / plain server (target <= 1.2):\n");
  for (const char* format : {"mjpeg", "yuyv"}) {
    const Result& ours = results["lensbox/" + std::string(format)];
    const Result& peer = results["plain/" + std::string(format)];
    if (ours.seconds.empty() || peer.seconds.empty()) continue;
    std::printf(
        "  %-5s %6zu bytes: median %7.1f us / %7.1f us = %.2f, mean %7.1f us / %7.1f us"
        " = %.2f\n",
        format, pictures[format].size(), Median(ours.seconds) * 1e6, Median(peer.seconds) * 1e6,
        Median(ours.seconds) / Median(peer.seconds), Mean(ours.seconds) * 1e6,
        Mean(peer.seconds) * 1e6, Mean(ours.seconds) / Mean(peer.seconds));
  }
  for (const char* format : {"mjpeg", "yuyv"})
    std::printf("lensbox resident memory while serving %s: %ld KiB (target <= 4096)\n", format,
                results["lensbox/" + std::string(format)].rssKib);
  return 0;
}
