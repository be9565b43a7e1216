// lensbox side by side with a plain server on the same machine: the time from connect to the
// last byte of the picture, when a frame is waiting, for an MJPEG and a YUYV camera (camsim,
// streaming one fixed picture so that every answer has the same bytes). The plain server does
// nothing but accept, send those bytes and close. Also lensbox's resident memory while it serves,
// and a table of the service under abuse: idle connections between normal clients, bursts of
// 200 and 500 connections, and 100 outages of the camera (memory and descriptors after them).
//
// Both servers get the same client, the same pause between clients (so that lensbox has taken
// and, for YUYV, encoded its next frame before the client comes) and the same iterations.
//
// The HTTP mode (/h): a snapshot's connect to last byte against a plain HTTP server that reads
// the request and sends a head and the same picture at once (lensbox waits for a frame completed
// after the request, so the camera's frame interval is part of its figure); and, with 50 stream
// clients on one 30 fps camera, each client's frame rate against the camera's and lensbox's CPU
// per client; the same with 100 clients of a 1280 x 720 camera, and lensbox's CPU per frame.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FreePort.h"

// Spawns camsim and lensbox as child processes, times loopback clients against lensbox and against
// a plain server on a thread of this process, and prints the two sides next to each other. The
// registered benchmarks run first and fill the global results and pictures maps; main then turns
// those into medians, means and ratios and goes on to the abuse scenarios and the stream figures,
// which start servers of their own. Order matters: BM_Lensbox stores the reference picture of a
// format, and the other benchmarks skip themselves while it is empty. Setup failures travel as
// exceptions from Fail to main, which prints them and exits with 1.
extern char** environ;

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr auto PauseBetweenClients = std::chrono::milliseconds(25);  // 2.5 frames at 100 fps
constexpr int Iterations = 400;
constexpr int SnapshotIterations = 200;
constexpr int StreamClients = 50;
constexpr int StreamCameraFps = 30;
constexpr auto StreamSeconds = std::chrono::seconds(6);
constexpr char SnapshotRequest[] =
    "GET /snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// One sample per fetch whose bytes matched. rssKib stays 0 unless Serve was given the lensbox
// process.
struct Result {
  std::vector<double> seconds;
  long rssKib = 0;
};
// Looking up a name with operator[] creates an empty Result, which main treats as "this benchmark
// did not run". References into the map stay valid when other names are added, so Serve can hold
// one while it measures.
std::map<std::string, Result> results;  // "lensbox/mjpeg", "plain/mjpeg", ...
std::map<std::string, Bytes> pictures;  // what lensbox sent, per format

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// The process id in the name keeps two runs of the bench at the same time from overwriting each
// other's frame files.
std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/server_bench_" + std::to_string(getpid()) +
         "_" + name;
}

// A 320 x 240 picture (or one of width x height) with detail, 4:2:2 with JFIF APP0, as a
// camera's MJPEG frame.
Bytes MakeJpeg(int width = 320, int height = 240) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width * height * 3));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[static_cast<std::size_t>((y * width + x) * 3)];
      p[0] = static_cast<unsigned char>(x * 255 / (width - 1));
      p[1] = static_cast<unsigned char>((x ^ y) & 0xFF);
      p[2] = static_cast<unsigned char>(y * 255 / (height - 1));
    }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_422, 85, 0) != 0)
    Fail("tjCompress2");
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

Bytes MakeYuyv() {
  Bytes frame(320 * 240 * 2);
  // Each step of 4 bytes is one Y U Y V group covering two pixels, and a row is 640 bytes. For i =
  // 644, x is 322 % 320 = 2 and y is 1, which gives luma 16 + 17 = 33 and 16 + 21 = 37, and chroma
  // 65 and 190. The modulo keeps luma within 16 to 235.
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
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a camsim is started that reads it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A spawned program and the read end of a pipe on its standard output. The object owns both: its
// destructor stops the process and closes the pipe, so it must not be copied. `pending` holds the
// start of a line whose end has not arrived, `untaken` the whole lines that no WaitFor has
// claimed.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string pending;
  std::vector<std::string> untaken;

  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    int fds[2];
    if (pipe(fds) != 0) Fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only descriptor 1 is redirected; the child's error output still goes where this program's
    // does. The child has no use for the read end, so it is closed there.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args, env;
    // The argument and environment arrays only borrow the strings' memory, which the caller keeps
    // alive until posix_spawn returns. posix_spawn does not search PATH, so argv[0] must be a
    // usable path.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    for (const auto& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
      Fail("spawn " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its copy of the write end. While it stayed open, read would never
    // report the end of the output, and a child that died at start-up would be noticed only after
    // the 30 s timeout.
    close(fds[1]);
    out = fds[0];
  }
  ~Child() {
    if (pid > 0) {
      // waitpid blocks until the process is really gone. The outage loop depends on this: when the
      // old camsim's Child is destroyed, the next one can be started on the same port.
      kill(pid, SIGINT);
      waitpid(pid, nullptr, 0);
    }
    close(out);
  }
  // The first line not taken yet that contains `text`, waiting up to 30 s. Lines read while
  // waiting for another text stay to be taken: threads of the program print theirs in either
  // order.
  std::string WaitFor(const std::string& text) {
    // One deadline covers the whole call, so a program that keeps printing other lines cannot
    // prolong the wait.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      // Moves every finished line out of `pending`. After reading "On-line.\n[open iso", the first
      // line is stored and "[open iso" waits for the rest of its text.
      for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
        untaken.push_back(pending.substr(0, at));
        pending.erase(0, at + 1);
      }
      // The oldest match wins and is removed, so a second wait for the same text needs a second
      // line. That is how the outage loop tells each reopening of the camera from the one before.
      for (auto line = untaken.begin(); line != untaken.end(); ++line)
        if (line->find(text) != std::string::npos) {
          std::string found = *line;
          untaken.erase(line);
          return found;
        }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{out, POLLIN, 0};
      // poll returns 0 on timeout and -1 on error; both end the wait here, as does a deadline that
      // has already passed.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) Fail("no " + text);
      char buffer[512];
      const ssize_t n = read(out, buffer, sizeof buffer);
      // A read of 0 bytes means that the program closed its output, normally by exiting, so the
      // text can no longer come.
      if (n <= 0) Fail("ended before " + text);
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }
  long RssKib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The line looks like "VmRSS:    3120 kB"; stol skips the blanks after the key and stops at
    // the unit, giving 3120. Without such a line, for instance when the process has ended, the
    // result is 0.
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
  // Cleared before the clock starts. The vector keeps its capacity, so a caller that reuses it
  // avoids most of the allocation inside the timed part.
  received->clear();
  const auto start = Clock::now();
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("connect");
  // Moved forward after each read that brought data, so the time between the last byte and the
  // server's close is not counted.
  auto last = start;
  for (;;) {
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    // The end of the stream and an error both stop the reading. A picture cut short is recognised
    // by the callers that compare the bytes with the expected ones.
    if (n <= 0) break;
    last = Clock::now();
    received->insert(received->end(), buffer, buffer + n);
  }
  close(s);
  return std::chrono::duration<double>(last - start).count();
}

// One client after another fetches a picture with `fetch` (connect to last byte, in seconds)
// and checks it against `expected`.
using FetchFunction = double (*)(unsigned port, Bytes* received);

void Serve(benchmark::State& state, const std::string& name, unsigned port, const Bytes& expected,
           Child* lensbox, FetchFunction fetch = Fetch) {
  // Samples are appended, so repetitions of a benchmark gather under one name.
  Result& result = results[name];
  Bytes received;
  for (auto _ : state) {
    // The pause comes before the fetch and is not part of the reported time: SetIterationTime
    // passes on only the seconds that `fetch` measured, which the UseManualTime registrations in
    // main require.
    std::this_thread::sleep_for(PauseBetweenClients);
    const double seconds = fetch(port, &received);
    // Compared after the clock has stopped. The first difference ends the benchmark, since times
    // for different bytes could not be set against the peer's.
    if (received != expected) {
      state.SkipWithError("the picture differs");
      return;
    }
    result.seconds.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["bytes"] = static_cast<double>(expected.size());
  // Read straight after the last client, while the process is still running.
  if (lensbox != nullptr) {
    result.rssKib = lensbox->RssKib();
    state.counters["rss_kib"] = static_cast<double>(result.rssKib);
  }
}

void BM_Lensbox(benchmark::State& state, std::string format) {
  const std::string frameFile = TempPath(format == "mjpeg" ? "frame.jpg" : "frame.yuyv");
  WriteFile(frameFile, format == "mjpeg" ? MakeJpeg() : MakeYuyv());
  // Port 0 lets the system choose, and the line camsim prints tells which one it got. The camera
  // is declared before lensbox and therefore destroyed after it, so lensbox does not see an outage
  // at the end of the run.
  Child camsim({CAMSIM_PATH, "--listen", "127.0.0.1:0", "--formats", format, "--fps", "100",
                "--frames", frameFile},
               {});
  const std::string listening = camsim.WaitFor("listening on");
  const std::string camera = listening.substr(listening.rfind(' ') + 1);
  const unsigned port = FreePort();
  Child lensbox({LENSBOX_PATH, "/p" + std::to_string(port)}, {"USBCALLS_REMOTE=" + camera});
  // The two lines may arrive in either order, because WaitFor keeps the one it was not asked for.
  // Measuring starts only when the service is up and the camera stream is open.
  lensbox.WaitFor("On-line.");
  lensbox.WaitFor("[open isochronous]");
  Bytes first;
  for (int i = 0; i < 5; ++i) Fetch(port, &first);  // warm up; every picture has these bytes
  // The reference is what lensbox itself sent, since for YUYV the picture is the result of its own
  // encoding and cannot be taken from the camera's file. The plain servers later send exactly
  // these bytes.
  pictures[format] = first;
  Serve(state, "lensbox/" + format, port, first, &lensbox);
  unlink(frameFile.c_str());
}

// A listening socket on a free loopback port, with the same backlog as lensbox (the burst
// figures compare serving, not queueing).
int Listen(unsigned* port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port was left at zero, so bind picks a free port, and getsockname below reads back which
  // one.
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("bind");
  listen(listener, 4096);
  socklen_t length = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  *port = ntohs(a.sin_port);
  return listener;
}

void BM_PlainServer(benchmark::State& state, std::string format) {
  const Bytes& picture = pictures[format];
  if (picture.empty()) {
    state.SkipWithError("run after lensbox");
    return;
  }
  unsigned port = 0;
  const int listener = Listen(&port);
  // The thread uses `listener` and `picture` by reference; both stay valid because it is joined
  // before the function returns.
  std::thread server([&] {
    for (;;) {
      const int c = accept(listener, nullptr, nullptr);
      if (c < 0) return;
      // The socket blocks, so send returns when the kernel has taken the whole picture, and close
      // still lets the buffered bytes go out. MSG_NOSIGNAL turns a client that has left into an
      // error code instead of a signal.
      send(c, picture.data(), picture.size(), MSG_NOSIGNAL);
      close(c);
    }
  });
  Serve(state, "plain/" + format, port, picture, nullptr);
  // shutdown makes the blocked accept fail, which ends the thread's loop. Closing the descriptor
  // alone would not wake it, and join would hang.
  shutdown(listener, SHUT_RDWR);
  close(listener);
  server.join();
}

// ---- Service under abuse: idle connections, bursts, outages ---------------------------------
//
// Not Google Benchmark cases: each scenario runs once against lensbox and once against the
// plain server, and the figures go into one table. The camera is camsim at 100 frames a second
// streaming one fixed MJPEG picture, so that every complete answer has the same bytes.

constexpr double FrameIntervalMs = 10.0;  // camsim --fps 100

// The peer: accept, send, close, on a thread of its own.
struct PlainServer {
  // `picture` is only borrowed and must outlive the server. The thread starts in the body, when
  // the port and the listener are both set.
  explicit PlainServer(const Bytes& picture) : listener(Listen(&port)) {
    thread = std::thread([this, &picture] {
      for (;;) {
        const int c = accept(listener, nullptr, nullptr);
        if (c < 0) return;
        send(c, picture.data(), picture.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~PlainServer() {
    shutdown(listener, SHUT_RDWR);
    close(listener);
    thread.join();
  }
  // Must stay declared before `listener`. Members are initialised in declaration order, and Listen
  // writes the port while `listener` is being initialised; the other way round, the initialiser
  // would reset it to 0.
  unsigned port = 0;
  int listener;
  std::thread thread;
};

// The caller owns the returned descriptor and closes it. A receiveBuffer of 0 leaves the system's
// size.
int ConnectTo(unsigned port, bool nonBlocking, int receiveBuffer = 0) {
  const int s = socket(AF_INET, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  // Set before connect, because the buffer size bounds the window that is offered when the
  // connection is set up. A small one makes a server's send to a client that never reads fill up
  // early.
  if (receiveBuffer > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect usually reports EINPROGRESS and finishes later. If it fails after that,
  // AtOnce sees it as an error from recv.
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
    Fail("connect");
  return s;
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
  int complete = 0, total = 0;
};

// Takes the samples by value because it sorts them. For the 100 samples of the idle scenario, p50
// is ms[50] and p99 is index 100 * 99 / 100 = 99, the same sample as the maximum.
Percentiles Summarise(std::vector<double> ms, int complete) {
  Percentiles p;
  p.total = static_cast<int>(ms.size());
  p.complete = complete;
  if (ms.empty()) return p;
  std::sort(ms.begin(), ms.end());
  p.p50 = ms[ms.size() / 2];
  p.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  p.max = ms.back();
  return p;
}

// (a) 100 idle connections (never read, never closed, small receive buffers) interleaved with
// 100 normal clients: connect to last byte of each normal client.
Percentiles IdleInterleaved(unsigned port, const Bytes& expected) {
  std::vector<int> idle;
  std::vector<double> ms;
  int complete = 0;
  Bytes received;
  // Each round leaves one more idle connection open before the normal client comes, so the first
  // client meets 1 of them and the last one 100. They are closed only after the last round. A
  // client with a wrong picture still contributes its time but is not counted as complete.
  for (int i = 0; i < 100; ++i) {
    idle.push_back(ConnectTo(port, false, 4096));
    ms.push_back(Fetch(port, &received) * 1e3);
    if (received == expected) ++complete;
  }
  for (int s : idle) close(s);
  return Summarise(ms, complete);
}

// (b) `count` clients connecting at once; seconds until the last one has its whole picture.
struct Burst {
  double seconds = 0;
  int complete = 0, total = 0;
};

// A single thread serves all clients with poll. The clock starts before the first connect, so the
// time to open all the connections is part of the figure.
Burst AtOnce(unsigned port, int count, const Bytes& expected) {
  Burst b;
  b.total = count;
  std::vector<int> fds;
  std::vector<Bytes> got(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) fds.push_back(ConnectTo(port, true));
  auto last = start;
  std::vector<bool> open(fds.size(), true);
  int left = count;
  unsigned char buffer[65536];
  while (left > 0) {
    // The list is rebuilt each round from the connections still open, and `which` maps a position
    // in it back to the client's index in `fds` and `got`.
    std::vector<pollfd> ready;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (open[i]) {
        ready.push_back(pollfd{fds[i], POLLIN, 0});
        which.push_back(i);
      }
    // The limit is 60 s without an event on any connection, not 60 s in total. Clients still open
    // then remain uncounted, which shows as complete being below total.
    if (poll(ready.data(), ready.size(), 60000) <= 0) break;  // the rest never answered
    for (std::size_t k = 0; k < ready.size(); ++k) {
      if (ready[k].revents == 0) continue;
      const std::size_t i = which[k];
      // Reads until the socket would block, so everything that has already arrived is taken in one
      // visit.
      for (;;) {
        const ssize_t n = recv(fds[i], buffer, sizeof buffer, 0);
        if (n > 0) {
          got[i].insert(got[i].end(), buffer, buffer + n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        open[i] = false;  // the end, or a reset
        --left;
        // Ends up as the time when the last connection ended, whether it had its whole picture or
        // was reset.
        last = Clock::now();
        if (got[i] == expected) ++b.complete;
        break;
      }
    }
  }
  for (int s : fds) close(s);
  b.seconds = std::chrono::duration<double>(last - start).count();
  return b;
}

int OpenFds(pid_t pid) {
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  // Probes descriptor numbers one by one under /proc, so only numbers below 4096 are counted.
  for (int fd = 0; fd < 4096; ++fd)
    if (access((dir + std::to_string(fd)).c_str(), F_OK) == 0) ++n;
  return n;
}

// The value of the first "key : value" line of a /proc file that starts with key; with an
// empty key, the first line.
std::string ReadLineOf(const char* path, const char* key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (*key == 0) return line;
    if (line.rfind(key, 0) == 0) {
      // Skips the colon and the blank after it: "model name : X" gives "X".
      const std::size_t at = line.find(':');
      return at == std::string::npos ? line : line.substr(at + 2);
    }
  }
  return "?";
}

std::unique_ptr<Child> StartCamsim(const std::string& frameFile, unsigned port, unsigned* bound) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    // A camsim that cannot take its port ends without printing the expected line, so WaitFor
    // throws, the unique_ptr reaps the process, and the loop starts another. The deadline is
    // checked only after a failed attempt.
    try {
      auto camsim = std::make_unique<Child>(
          std::vector<std::string>{CAMSIM_PATH, "--listen", "127.0.0.1:" + std::to_string(port),
                                   "--formats", "mjpeg", "--fps", "100", "--frames", frameFile},
          std::vector<std::string>{});
      const std::string listening = camsim->WaitFor("listening on");
      *bound = static_cast<unsigned>(std::stoul(listening.substr(listening.rfind(':') + 1)));
      return camsim;
    } catch (const std::runtime_error&) {
      // The port of the camsim just stopped may linger a moment.
      if (Clock::now() > deadline) throw;
    }
  }
}

void RunServiceScenarios() {
  const std::string frameFile = TempPath("service.jpg");
  // Both servers are judged against the camera's own file, so an answer from lensbox counts as
  // complete only if the MJPEG frame comes through byte for byte.
  const Bytes jpeg = MakeJpeg();
  WriteFile(frameFile, jpeg);
  unsigned cameraPort = 0;
  auto camsim = StartCamsim(frameFile, 0, &cameraPort);
  const unsigned port = FreePort();
  Child lensbox({LENSBOX_PATH, "/p" + std::to_string(port)},
                {"USBCALLS_REMOTE=127.0.0.1:" + std::to_string(cameraPort)});
  lensbox.WaitFor("On-line.");
  lensbox.WaitFor("[open isochronous]");
  Bytes received;
  for (int i = 0; i < 5; ++i) Fetch(port, &received);  // warm up
  // Declared after `jpeg`, which its thread reads, so it is destroyed and its thread joined first.
  PlainServer plain(jpeg);

  // Interleaved: lensbox, then the plain server, scenario by scenario.
  const Percentiles idleOurs = IdleInterleaved(port, jpeg);
  const Percentiles idlePeer = IdleInterleaved(plain.port, jpeg);
  const Burst b200Ours = AtOnce(port, 200, jpeg);
  const Burst b200Peer = AtOnce(plain.port, 200, jpeg);
  const Burst b500Ours = AtOnce(port, 500, jpeg);
  const Burst b500Peer = AtOnce(plain.port, 500, jpeg);

  // (c) outages: camsim stopped (SIGINT) and started again on the same port, 100 times; one
  // picture after each recovery.
  for (int i = 0; i < 3; ++i) Fetch(port, &received);
  // The same three fetches precede the readings before and after the outages, so that both are
  // taken from a service in the same state.
  const long rssBefore = lensbox.RssKib();
  const int fdsBefore = OpenFds(lensbox.pid);
  int recovered = 0;
  for (int i = 0; i < 100; ++i) {
    // Destroying the Child stops camsim and waits for its exit. Waiting for the close line next
    // makes sure that lensbox noticed this outage before the camera returns.
    camsim.reset();
    lensbox.WaitFor("[close isochronous]");
    unsigned again = 0;
    // The port must be the first one again, because lensbox got the camera's address once, in its
    // environment.
    camsim = StartCamsim(frameFile, cameraPort, &again);
    lensbox.WaitFor("[open isochronous]");
    Fetch(port, &received);
    if (received == jpeg) ++recovered;
  }
  for (int i = 0; i < 3; ++i) Fetch(port, &received);
  const long rssAfter = lensbox.RssKib();
  const int fdsAfter = OpenFds(lensbox.pid);
  unlink(frameFile.c_str());

  std::printf("\nservice under abuse (camsim MJPEG at 100 fps, %zu-byte picture; %s; kernel %s)\n",
              jpeg.size(), ReadLineOf("/proc/cpuinfo", "model name").c_str(),
              ReadLineOf("/proc/sys/kernel/osrelease", "").c_str());
  std::printf("%-54s %-32s %s\n", "scenario", "lensbox", "plain server");
  auto idleRow = [](const Percentiles& p) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f / %.1f / %.1f ms, %d/%d", p.p50, p.p99, p.max,
                  p.complete, p.total);
    return std::string(text);
  };
  std::printf("%-54s %-32s %s\n", "(a) 100 idle + 100 normal: p50 / p99 / max, complete",
              idleRow(idleOurs).c_str(), idleRow(idlePeer).c_str());
  // Works out to 2 * 10 + 50 = 70 ms. The targets are only printed; missing one does not change
  // the exit code.
  std::printf("%-54s %.1f ms\n", "    target p99 (two frame intervals + 50 ms)",
              2 * FrameIntervalMs + 50);
  auto burstRow = [](const Burst& b) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f s, %d/%d", b.seconds, b.complete, b.total);
    return std::string(text);
  };
  std::printf("%-54s %-32s %s\n", "(b) 200 at once: last picture after, complete",
              burstRow(b200Ours).c_str(), burstRow(b200Peer).c_str());
  // Allows one frame interval per client: 200 * 10 / 1000 + 1 = 3 s.
  std::printf("%-54s %.2f s\n", "    target (200 frame intervals + 1 s)",
              200 * FrameIntervalMs / 1e3 + 1);
  std::printf("%-54s %-32s %s\n", "(b) 500 at once: last picture after, complete",
              burstRow(b500Ours).c_str(), burstRow(b500Peer).c_str());
  char rss[64], fds[64], whole[64];
  std::snprintf(rss, sizeof rss, "%ld -> %ld KiB", rssBefore, rssAfter);
  std::snprintf(fds, sizeof fds, "%d -> %d", fdsBefore, fdsAfter);
  std::snprintf(whole, sizeof whole, "%d/100", recovered);
  std::printf("%-54s %-32s %s\n", "(c) 100 outages: resident memory before -> after", rss, "-");
  std::printf("%-54s %-32s %s\n", "    open descriptors before -> after", fds, "-");
  std::printf("%-54s %-32s %s\n", "    a whole picture after each recovery", whole, "-");
}

// ---- the HTTP mode ------------------------------------------------------------------------

// Connect, send the request, read to the end; the seconds from before connect to the last
// byte, and the body (what follows the head).
double FetchHttp(unsigned port, Bytes* body) {
  unsigned char buffer[65536];
  Bytes received;
  const auto start = Clock::now();
  const int s = ConnectTo(port, false);
  if (send(s, SnapshotRequest, sizeof SnapshotRequest - 1, MSG_NOSIGNAL) < 0) Fail("send");
  auto last = start;
  for (;;) {
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    last = Clock::now();
    received.insert(received.end(), buffer, buffer + n);
  }
  close(s);
  // The head is split off after the last byte was timed, so this copy and the search cost nothing
  // in the figure.
  const std::string text(received.begin(), received.end());
  const std::size_t headEnd = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.1 200 ", 0) != 0 || headEnd == std::string::npos) Fail("no 200 answer");
  // The body runs from behind the blank line to the end of the connection; Content-Length is not
  // consulted. An answer other than 200 throws and thereby ends the whole bench, instead of
  // counting as a slow sample.
  body->assign(received.begin() + static_cast<std::ptrdiff_t>(headEnd + 4), received.end());
  return std::chrono::duration<double>(last - start).count();
}

struct CameraAndLensbox {
  std::string frameFile;
  Child camsim;
  unsigned port;
  Child lensbox;

  // An MJPEG camera may stream pictures of width x height instead (camsim offers that size
  // beside 320 x 240, lensbox asks for it).
  CameraAndLensbox(const std::string& format, int fps, const std::vector<std::string>& options,
                   int width = 320, int height = 240)
      : frameFile(TempPath(format == "mjpeg" ? "http_frame.jpg" : "http_frame.yuyv")),
        camsim(Start(frameFile, format, fps, width, height), {}),
        port(FreePort()),
        lensbox(LensboxArgv(port, options, width, height),
                {"USBCALLS_REMOTE=" + CameraAddress(camsim)}) {
    lensbox.WaitFor("On-line.");
    lensbox.WaitFor("[open isochronous]");
  }
  ~CameraAndLensbox() { unlink(frameFile.c_str()); }

  static std::string Size(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
  }
  static std::vector<std::string> Start(const std::string& frameFile, const std::string& format,
                                        int fps, int width, int height) {
    WriteFile(frameFile, format == "mjpeg" ? MakeJpeg(width, height) : MakeYuyv());
    std::vector<std::string> argv{CAMSIM_PATH,         "--listen", "127.0.0.1:0",
                                  "--formats",         format,     "--fps",
                                  std::to_string(fps), "--frames", frameFile};
    if (width != 320 || height != 240) {
      argv.push_back("--sizes");
      argv.push_back("320x240," + Size(width, height));
    }
    return argv;
  }
  static std::vector<std::string> LensboxArgv(unsigned port,
                                              const std::vector<std::string>& options, int width,
                                              int height) {
    std::vector<std::string> argv{LENSBOX_PATH, "/p" + std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    if (width != 320 || height != 240) argv.push_back("/s" + Size(width, height));
    return argv;
  }
  static std::string CameraAddress(Child& camsim) {
    const std::string listening = camsim.WaitFor("listening on");
    return listening.substr(listening.rfind(' ') + 1);
  }
};

void BM_LensboxSnapshot(benchmark::State& state, std::string format) {
  const Bytes& picture = pictures[format];
  if (picture.empty()) {
    state.SkipWithError("run after lensbox");
    return;
  }
  CameraAndLensbox servers(format, 100, {"/h"});
  Bytes body;
  for (int i = 0; i < 5; ++i) FetchHttp(servers.port, &body);  // warm up
  // The expected bytes come from the mode without /h, so this also checks that both modes deliver
  // the same picture.
  Serve(state, "lensbox-http/" + format, servers.port, picture, nullptr, FetchHttp);
}

void BM_PlainHttpServer(benchmark::State& state, std::string format) {
  const Bytes& picture = pictures[format];
  if (picture.empty()) {
    state.SkipWithError("run after lensbox");
    return;
  }
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                           std::to_string(picture.size()) +
                           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  // Head and picture are joined beforehand, so that one send carries the complete answer.
  Bytes answer(head.begin(), head.end());
  answer.insert(answer.end(), picture.begin(), picture.end());
  unsigned port = 0;
  const int listener = Listen(&port);
  std::thread server([&] {
    char request[4096];
    for (;;) {
      const int c = accept(listener, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      // The request may arrive in pieces, so reading goes on until the blank line. Closing a
      // socket with unread input would make the kernel reset the connection, and the client could
      // lose part of the answer.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(c, request, sizeof request, 0);
        if (n <= 0) break;
        got.append(request, static_cast<std::size_t>(n));
      }
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      shutdown(c, SHUT_WR);
      close(c);
    }
  });
  Serve(state, "plain-http/" + format, port, picture, nullptr, FetchHttp);
  shutdown(listener, SHUT_RDWR);
  close(listener);
  server.join();
}

// The process's user and system time, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses and may itself contain blanks or
  // parentheses. Parsing therefore starts behind the last ')' and its blank, where field 3 begins;
  // fields 14 and 15 are the user and system ticks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Converts clock ticks to seconds: at 100 ticks per second, 250 ticks are 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `count` stream clients read for `duration`; returns each one's parts per second and lensbox's
// CPU over the same time, in cores.
struct StreamRun {
  std::vector<double> fps;
  double cpuCores = 0;
};

StreamRun RunStreamClients(unsigned port, pid_t lensbox, int count,
                           std::chrono::steady_clock::duration duration) {
  static constexpr char request[] = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  static constexpr std::string_view boundary = "--lensboxframe\r\n";
  struct Client {
    int fd;
    std::string tail;  // the last bytes, so a boundary split between two reads is still seen
    long parts = 0;
  };
  std::vector<Client> clients;
  const int ep = epoll_create1(0);
  for (int i = 0; i < count; ++i) {
    const int s = ConnectTo(port, false);
    send(s, request, sizeof request - 1, MSG_NOSIGNAL);
    clients.push_back({s, {}, 0});
  }
  for (int i = 0; i < count; ++i) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, clients[static_cast<std::size_t>(i)].fd, &e);
  }
  auto readFor = [&](std::chrono::steady_clock::duration span, bool counting) {
    const auto end = Clock::now() + span;
    static char buffer[1 << 16];
    epoll_event ready[64];
    while (Clock::now() < end) {
      const int n = epoll_wait(ep, ready, 64, 50);
      for (int k = 0; k < n; ++k) {
        Client& c = clients[ready[k].data.u32];
        const ssize_t got = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) continue;
        std::string text = c.tail + std::string(buffer, static_cast<std::size_t>(got));
        for (std::size_t at = 0; (at = text.find(boundary, at)) != std::string::npos;
             at += boundary.size())
          if (counting) ++c.parts;
        c.tail = text.substr(text.size() > boundary.size() ? text.size() - boundary.size() + 1 : 0);
      }
    }
  };
  readFor(std::chrono::seconds(1), false);  // every client under way
  const double cpuBefore = CpuSeconds(lensbox);
  const auto start = Clock::now();
  readFor(duration, true);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  StreamRun run;
  run.cpuCores = (CpuSeconds(lensbox) - cpuBefore) / seconds;
  for (const Client& c : clients) {
    run.fps.push_back(static_cast<double>(c.parts) / seconds);
    close(c.fd);
  }
  close(ep);
  return run;
}

void StreamFigures() {
  // Every viewer comes from 127.0.0.1: its share per address is raised to all of them.
  CameraAndLensbox servers("mjpeg", StreamCameraFps, {"/h", "/l" + std::to_string(StreamClients)});
  RunStreamClients(servers.port, servers.lensbox.pid, 1, std::chrono::seconds(1));  // warm up
  const StreamRun idle = RunStreamClients(servers.port, servers.lensbox.pid, 0, StreamSeconds);
  const StreamRun one = RunStreamClients(servers.port, servers.lensbox.pid, 1, StreamSeconds);
  const StreamRun many =
      RunStreamClients(servers.port, servers.lensbox.pid, StreamClients, StreamSeconds);
  std::vector<double> sorted = many.fps;
  std::sort(sorted.begin(), sorted.end());
  std::printf(
      "\nHTTP stream, camsim MJPEG at %d fps (%zu bytes a frame), %lld s each (%s; kernel %s):\n",
      StreamCameraFps, MakeJpeg().size(), static_cast<long long>(StreamSeconds.count()),
      ReadLineOf("/proc/cpuinfo", "model name").c_str(),
      ReadLineOf("/proc/sys/kernel/osrelease", "").c_str());
  std::printf("  1 client:   %.1f fps = %.2f of the camera's; lensbox CPU %.2f %% of a core\n",
              one.fps[0], one.fps[0] / StreamCameraFps, one.cpuCores * 100);
  std::printf(
      "  %d clients: fps per client min %.1f, median %.1f, max %.1f = %.2f / %.2f / %.2f of "
      "the camera's\n",
      StreamClients, sorted.front(), sorted[sorted.size() / 2], sorted.back(),
      sorted.front() / StreamCameraFps, sorted[sorted.size() / 2] / StreamCameraFps,
      sorted.back() / StreamCameraFps);
  std::printf(
      "  lensbox CPU: %.2f %% of a core with no client, %.2f %% with %d: %.3f %% of a core per "
      "client\n",
      idle.cpuCores * 100, many.cpuCores * 100, StreamClients,
      (many.cpuCores - idle.cpuCores) * 100 / StreamClients);
}

// 100 stream viewers of a 1280 x 720 MJPEG camera at 30 fps, as HD cameras stream: each viewer's
// rate against the camera's, and lensbox's CPU per camera frame (its sends to every viewer
// included), beside the same with no viewer.
constexpr int HdStreamClients = 100;

void HdStreamFigure() {
  CameraAndLensbox servers("mjpeg", StreamCameraFps, {"/h"}, 1280, 720);
  RunStreamClients(servers.port, servers.lensbox.pid, 1, std::chrono::seconds(1));  // warm up
  const StreamRun idle = RunStreamClients(servers.port, servers.lensbox.pid, 0, StreamSeconds);
  const StreamRun many =
      RunStreamClients(servers.port, servers.lensbox.pid, HdStreamClients, StreamSeconds);
  std::vector<double> sorted = many.fps;
  std::sort(sorted.begin(), sorted.end());
  double parts = 0;
  for (double fps : many.fps) parts += fps;
  std::printf(
      "\nHTTP stream, camsim 1280x720 MJPEG at %d fps (%zu bytes a frame), %lld s each (%s; "
      "kernel %s):\n",
      StreamCameraFps, MakeJpeg(1280, 720).size(), static_cast<long long>(StreamSeconds.count()),
      ReadLineOf("/proc/cpuinfo", "model name").c_str(),
      ReadLineOf("/proc/sys/kernel/osrelease", "").c_str());
  std::printf(
      "  %d clients: fps per client min %.1f, median %.1f, max %.1f = %.2f / %.2f / %.2f of "
      "the camera's\n",
      HdStreamClients, sorted.front(), sorted[sorted.size() / 2], sorted.back(),
      sorted.front() / StreamCameraFps, sorted[sorted.size() / 2] / StreamCameraFps,
      sorted.back() / StreamCameraFps);
  std::printf(
      "  lensbox CPU per camera frame: %.3f ms with no client, %.3f ms with %d (%.2f %% of a "
      "core); %.2f us per part sent\n",
      idle.cpuCores * 1000 / StreamCameraFps, many.cpuCores * 1000 / StreamCameraFps,
      HdStreamClients, many.cpuCores * 100, (many.cpuCores - idle.cpuCores) * 1e6 / parts);
}

// The descriptor limit raised as far as it goes; true when it allows `needed`.
bool RaiseDescriptorLimit(int needed) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur >= static_cast<rlim_t>(needed);
}

// ---- thousands of stream viewers ----------------------------------------------------------
//
// 4,000 /stream viewers on one 30 fps camera, each from a source address of its own in
// 127.0.0.0/8 (as many households behind one server would be), read by a few threads of this
// program. Each viewer's parts per second, lensbox's CPU per part sent (a viewer-frame) and its
// resident memory while it serves them all.

constexpr int ManyViewers = 4000;
constexpr int ManyViewerThreads = 4;
constexpr auto ManyViewersAnswerWait = std::chrono::seconds(30);
constexpr auto ManyViewersSeconds = std::chrono::seconds(10);
constexpr std::string_view PartBoundary = "--lensboxframe\r\n";

// 127.1.0.1, 127.1.0.2, ...: loopback addresses all, each a peer of its own to lensbox.
in_addr_t ViewerSource(int i) { return htonl(0x7F010001u + static_cast<std::uint32_t>(i)); }

// A non-blocking connection to lensbox on loopback from `source`, under way.
int ConnectFrom(in_addr_t source, unsigned port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = source;
  if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) Fail("bind a source");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
    Fail("connect");
  return s;
}

struct Viewer {
  int fd = -1;
  bool sent = false, answered = false, closed = false;
  std::string head;  // the response head, until its blank line came
  std::string tail;  // the last bytes, so that a boundary split between two reads is seen
  long parts = 0;    // counted while `counting`
};

// One reader thread's viewers, on an epoll of its own.
struct ViewerGroup {
  std::vector<Viewer> viewers;
  int ep = epoll_create1(0);
  ~ViewerGroup() {
    for (const Viewer& v : viewers) close(v.fd);
    close(ep);
  }

  void Open(unsigned port, int first, int count) {
    for (int i = first; i < first + count; ++i) {
      const int s = ConnectFrom(ViewerSource(i), port);
      viewers.emplace_back();
      viewers.back().fd = s;
      epoll_event e{};
      e.events = EPOLLIN | EPOLLOUT;
      e.data.u32 = static_cast<std::uint32_t>(viewers.size() - 1);
      epoll_ctl(ep, EPOLL_CTL_ADD, s, &e);
    }
  }

  // Serves the viewers' events until `end`; counts parts when `counting`.
  void Run(Clock::time_point end, bool counting) {
    static constexpr char request[] = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<char> buffer(1 << 18);
    epoll_event ready[256];
    while (Clock::now() < end) {
      const int n = epoll_wait(ep, ready, 256, 50);
      for (int k = 0; k < n; ++k) {
        const std::uint32_t index = ready[k].data.u32;
        Viewer& v = viewers[index];
        if (!v.sent && (ready[k].events & EPOLLOUT) != 0) {
          v.sent = send(v.fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0;
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.u32 = index;
          epoll_ctl(ep, EPOLL_CTL_MOD, v.fd, &e);
        }
        if ((ready[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) continue;
        const ssize_t got = recv(v.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
          v.closed = true;
          epoll_ctl(ep, EPOLL_CTL_DEL, v.fd, nullptr);
          continue;
        }
        if (got < 0) continue;
        std::string_view data(buffer.data(), static_cast<std::size_t>(got));
        if (!v.answered) {
          v.head.append(data);
          const std::size_t headEnd = v.head.find("\r\n\r\n");
          if (headEnd == std::string::npos) continue;
          if (v.head.rfind("HTTP/1.1 200 ", 0) != 0) {  // refused: 503 or another answer
            v.closed = true;
            epoll_ctl(ep, EPOLL_CTL_DEL, v.fd, nullptr);
            continue;
          }
          v.answered = true;
          v.head.erase(0, headEnd + 4);  // what came after the head is the first part's
          data = v.head;
        }
        const long found = CountBoundaries(v.tail, data);
        if (counting) v.parts += found;
        const std::size_t keep = PartBoundary.size() - 1;
        v.tail.append(data.substr(data.size() - std::min(data.size(), keep)));
        if (v.tail.size() > keep) v.tail.erase(0, v.tail.size() - keep);
        v.head.clear();
      }
    }
  }

  // The boundaries in `data`, and the one that began in `tail` (the bytes before it, fewer
  // than a boundary's) and ends in `data`.
  static long CountBoundaries(const std::string& tail, std::string_view data) {
    std::string joint = tail;
    joint.append(data.substr(0, std::min(data.size(), PartBoundary.size() - 1)));
    long found = joint.find(PartBoundary) != std::string::npos ? 1 : 0;
    const char* at = data.data();
    const char* const stop = data.data() + data.size();
    while ((at = static_cast<const char*>(memmem(at, static_cast<std::size_t>(stop - at),
                                                 PartBoundary.data(), PartBoundary.size()))) !=
           nullptr) {
      ++found;
      at += PartBoundary.size();
    }
    return found;
  }

  int Answered() const {
    int n = 0;
    for (const Viewer& v : viewers) n += v.answered && !v.closed;
    return n;
  }
};

// Runs `work` on every group at once, each on a thread of its own.
template <typename Work>
void OnEveryGroup(std::vector<std::unique_ptr<ViewerGroup>>& groups, Work work) {
  std::vector<std::thread> threads;
  for (auto& g : groups) threads.emplace_back([&g, &work] { work(*g); });
  for (auto& t : threads) t.join();
}

void ManyViewersFigure() {
  if (!RaiseDescriptorLimit(ManyViewers + 64)) {  // the reader threads hold one per viewer
    std::printf("\n%d stream viewers: skipped, too few descriptors\n", ManyViewers);
    return;
  }
  // The total of connections raised to every viewer; the limit per address holds as it is.
  CameraAndLensbox servers("mjpeg", StreamCameraFps,
                           {"/h", "--max-clients", std::to_string(ManyViewers)});
  // lensbox's CPU with the camera running and no viewer, the part that no viewer costs.
  const double idleBefore = CpuSeconds(servers.lensbox.pid);
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double idleCores = (CpuSeconds(servers.lensbox.pid) - idleBefore) /
                           std::chrono::duration<double>(Clock::now() - idleStart).count();
  const long idleRss = servers.lensbox.RssKib();
  std::vector<std::unique_ptr<ViewerGroup>> groups;
  for (int t = 0; t < ManyViewerThreads; ++t) {
    groups.push_back(std::make_unique<ViewerGroup>());
    const int share = ManyViewers / ManyViewerThreads;
    groups.back()->Open(servers.port, t * share, share);
  }
  // Every viewer answered, or the time for it gone by; then a second for all to be under way.
  const auto opened = Clock::now();
  for (;;) {
    OnEveryGroup(groups, [](ViewerGroup& g) {
      g.Run(Clock::now() + std::chrono::milliseconds(500), false);
    });
    int answered = 0;
    for (auto& g : groups) answered += g->Answered();
    if (answered == ManyViewers || Clock::now() - opened > ManyViewersAnswerWait) break;
  }
  const double answerSeconds = std::chrono::duration<double>(Clock::now() - opened).count();
  OnEveryGroup(groups,
               [](ViewerGroup& g) { g.Run(Clock::now() + std::chrono::seconds(1), false); });
  const double cpuBefore = CpuSeconds(servers.lensbox.pid);
  const double readersBefore = CpuSeconds(getpid());
  const auto start = Clock::now();
  const auto end = start + ManyViewersSeconds;
  OnEveryGroup(groups, [end](ViewerGroup& g) { g.Run(end, true); });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds(servers.lensbox.pid) - cpuBefore;
  // The readers' CPU: were they busy all the time, they and not lensbox would set the rate.
  const double readersCores = (CpuSeconds(getpid()) - readersBefore) / seconds;
  const long rss = servers.lensbox.RssKib();

  std::vector<double> fps;
  long parts = 0;
  int answered = 0;
  for (auto& g : groups) {
    answered += g->Answered();
    for (const Viewer& v : g->viewers)
      if (v.answered && !v.closed) {
        fps.push_back(static_cast<double>(v.parts) / seconds);
        parts += v.parts;
      }
  }
  std::sort(fps.begin(), fps.end());
  std::printf(
      "\n%d HTTP stream viewers, each from its own 127.x.y.z, camsim MJPEG at %d fps (%zu bytes "
      "a frame), %lld s (%s; kernel %s):\n",
      ManyViewers, StreamCameraFps, MakeJpeg().size(),
      static_cast<long long>(ManyViewersSeconds.count()),
      ReadLineOf("/proc/cpuinfo", "model name").c_str(),
      ReadLineOf("/proc/sys/kernel/osrelease", "").c_str());
  std::printf(
      "  viewers answered: %d of %d (after %.1f s); the %d reader threads used %.2f cores\n",
      answered, ManyViewers, answerSeconds, ManyViewerThreads, readersCores);
  if (fps.empty()) return;
  std::printf(
      "  fps per answered viewer min %.1f, median %.1f, max %.1f = %.2f / %.2f / %.2f of the "
      "camera's\n",
      fps.front(), fps[fps.size() / 2], fps.back(), fps.front() / StreamCameraFps,
      fps[fps.size() / 2] / StreamCameraFps, fps.back() / StreamCameraFps);
  const double viewerCpu = cpu - idleCores * seconds;
  std::printf(
      "  lensbox CPU %.1f %% of a core (%.1f %% with no viewer): %.2f us per viewer-frame (%ld "
      "parts); resident memory %ld KiB, %ld with no viewer (%.1f KiB per viewer)\n",
      cpu / seconds * 100, idleCores * 100,
      parts > 0 ? viewerCpu / static_cast<double>(parts) * 1e6 : 0.0, parts, rss, idleRss,
      static_cast<double>(rss - idleRss) / answered);
}

// ---- one peer holding all it may -----------------------------------------------------------
//
// One peer (127.2.0.1) keeps 1,100 connections open, each asking for the stream and reading
// nothing, and opens a new one whenever lensbox closes one; meanwhile a client from another
// address (127.3.0.1) takes snapshots one after the other. Each snapshot's connect to last byte,
// without that peer and with it; one not whole within 10 s counts as locked out.

constexpr int LockOutConnections = 1100;
constexpr int LockOutSnapshots = 50;
constexpr auto LockOutSnapshotDeadline = std::chrono::seconds(10);
constexpr char StreamRequest[] = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Connect to last byte of a snapshot taken from `source`, in seconds; negative for one that was
// not a whole 200 answer within the deadline.
double SnapshotFrom(in_addr_t source, unsigned port) {
  const auto start = Clock::now();
  const auto deadline = start + LockOutSnapshotDeadline;
  const int s = ConnectFrom(source, port);
  pollfd p{s, POLLOUT, 0};
  bool sent = false;
  std::string received;
  auto last = start;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      close(s);
      return -1;
    }
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (!sent) {
      if ((p.revents & (POLLERR | POLLHUP)) != 0 ||
          send(s, SnapshotRequest, sizeof SnapshotRequest - 1, MSG_NOSIGNAL) < 0)
        break;
      sent = true;
      p.events = POLLIN;
      continue;
    }
    char buffer[65536];
    const ssize_t n = recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;  // the end, or a reset
    received.append(buffer, static_cast<std::size_t>(n));
    last = Clock::now();
  }
  close(s);
  const std::size_t headEnd = received.find("\r\n\r\n");
  const std::size_t lengthAt = received.find("Content-Length: ");
  if (received.rfind("HTTP/1.1 200 ", 0) != 0 || headEnd == std::string::npos ||
      lengthAt == std::string::npos ||
      std::stoul(received.substr(lengthAt + 16)) != received.size() - headEnd - 4)
    return -1;
  return std::chrono::duration<double>(last - start).count();
}

// The peer: holds `count` stream connections from `source`, never reading, and replaces each
// one that lensbox closes, until `stop`.
void HoldConnections(in_addr_t source, unsigned port, int count, const std::atomic<bool>& stop,
                     std::atomic<long>& reopened) {
  const int ep = epoll_create1(0);
  std::map<int, bool> sent;  // descriptor: its request sent
  auto open = [&] {
    const int s = ConnectFrom(source, port);
    sent[s] = false;
    epoll_event e{};
    e.events = EPOLLOUT | EPOLLRDHUP;
    e.data.fd = s;
    epoll_ctl(ep, EPOLL_CTL_ADD, s, &e);
  };
  for (int i = 0; i < count; ++i) open();
  epoll_event ready[256];
  while (!stop.load(std::memory_order_relaxed)) {
    const int n = epoll_wait(ep, ready, 256, 50);
    for (int k = 0; k < n; ++k) {
      const int s = ready[k].data.fd;
      if ((ready[k].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, s, nullptr);
        close(s);
        sent.erase(s);
        reopened.fetch_add(1, std::memory_order_relaxed);
        open();
        continue;
      }
      if (!sent[s] && (ready[k].events & EPOLLOUT) != 0) {
        sent[s] = send(s, StreamRequest, sizeof StreamRequest - 1, MSG_NOSIGNAL) > 0;
        epoll_event e{};
        e.events = EPOLLRDHUP;  // only its end: what lensbox sends is never read
        e.data.fd = s;
        epoll_ctl(ep, EPOLL_CTL_MOD, s, &e);
      }
    }
  }
  for (const auto& [s, _] : sent) close(s);
  close(ep);
}

struct SnapshotTimes {
  std::vector<double> ms;  // the whole ones
  int tried = 0, lockedOut = 0;
};

// Snapshots one after the other; after three locked out the rest would be too.
SnapshotTimes TakeSnapshots(in_addr_t source, unsigned port) {
  SnapshotTimes t;
  for (; t.tried < LockOutSnapshots && t.lockedOut < 3; ++t.tried) {
    const double seconds = SnapshotFrom(source, port);
    if (seconds < 0)
      ++t.lockedOut;
    else
      t.ms.push_back(seconds * 1e3);
  }
  return t;
}

void LockOutFigure() {
  if (!RaiseDescriptorLimit(LockOutConnections + 64)) {
    std::printf("\none peer holding %d connections: skipped, too few descriptors\n",
                LockOutConnections);
    return;
  }
  CameraAndLensbox servers("mjpeg", 100, {"/h"});
  const in_addr_t peer = htonl(0x7F020001u), client = htonl(0x7F030001u);
  const SnapshotTimes alone = TakeSnapshots(client, servers.port);
  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  std::thread holder(
      [&] { HoldConnections(peer, servers.port, LockOutConnections, stop, reopened); });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the peer's connections made
  const SnapshotTimes held = TakeSnapshots(client, servers.port);
  stop = true;
  holder.join();
  auto row = [](const SnapshotTimes& t) {
    const Percentiles p = Summarise(t.ms, static_cast<int>(t.ms.size()));
    char text[96];
    std::snprintf(text, sizeof text, "%.1f / %.1f / %.1f ms, %d of %d locked out", p.p50, p.p99,
                  p.max, t.lockedOut, t.tried);
    return std::string(text);
  };
  std::printf(
      "\nHTTP snapshots from 127.3.0.1 while 127.2.0.1 holds %d stream connections that read "
      "nothing (camera at 100 fps; %s; kernel %s): p50 / p99 / max of the whole ones\n",
      LockOutConnections, ReadLineOf("/proc/cpuinfo", "model name").c_str(),
      ReadLineOf("/proc/sys/kernel/osrelease", "").c_str());
  std::printf("  no such peer:     %s\n", row(alone).c_str());
  std::printf(
      "  with the peer:    %s; the peer's connections that ended (closed, reset) and were "
      "replaced: %ld\n",
      row(held).c_str(), reopened.load());
}

// ---- an outage ------------------------------------------------------------------------------
//
// 10 stream viewers while the camera goes away for 6 s (camsim ended) and comes back on the
// same port: each viewer's parts per second while it is away that are not the camera's
// picture (lensbox's placeholder), and how long after the camera is back each has the camera's
// picture again.

constexpr int OutageViewers = 10;
constexpr auto OutageSeconds = std::chrono::seconds(6);

// A /stream viewer that takes its parts apart (head, Content-Length, body).
struct PartReader {
  int fd = -1;
  std::string buffer;
  bool headSeen = false, closed = false;

  // The bodies of the whole parts read now, without waiting.
  std::vector<std::string> Read() {
    std::vector<std::string> bodies;
    char chunk[65536];
    for (;;) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || errno != EAGAIN) closed = true;
      break;
    }
    for (;;) {
      const std::size_t headEnd = buffer.find("\r\n\r\n");
      if (headEnd == std::string::npos) break;
      if (!headSeen) {
        headSeen = true;
        buffer.erase(0, headEnd + 4);
        continue;
      }
      const std::size_t lengthAt = buffer.find("Content-Length: ");
      if (lengthAt == std::string::npos || lengthAt > headEnd) Fail("a part without a length");
      const std::size_t length = std::stoul(buffer.substr(lengthAt + 16));
      if (buffer.size() < headEnd + 4 + length + 2) break;
      bodies.push_back(buffer.substr(headEnd + 4, length));
      buffer.erase(0, headEnd + 4 + length + 2);
    }
    return bodies;
  }
};

// Reads every viewer until `end`, calling on(i, body) for each part of viewer i.
template <typename OnPart>
void ReadParts(std::vector<PartReader>& viewers, Clock::time_point end, OnPart on) {
  std::vector<pollfd> fds;
  for (const PartReader& v : viewers) fds.push_back(pollfd{v.fd, POLLIN, 0});
  while (Clock::now() < end) {
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      if (viewers[i].closed || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      for (const std::string& body : viewers[i].Read()) on(i, body);
      if (viewers[i].closed) fds[i].fd = -1;
    }
  }
}

void OutageFigure() {
  const std::string frameFile = TempPath("outage.jpg");
  const Bytes jpeg = MakeJpeg();
  const std::string picture(jpeg.begin(), jpeg.end());
  WriteFile(frameFile, jpeg);
  unsigned cameraPort = 0;
  auto camsim = StartCamsim(frameFile, 0, &cameraPort);
  const unsigned port = FreePort();
  Child lensbox({LENSBOX_PATH, "/h", "/p" + std::to_string(port)},
                {"USBCALLS_REMOTE=127.0.0.1:" + std::to_string(cameraPort)});
  lensbox.WaitFor("[open isochronous]");
  std::vector<PartReader> viewers(OutageViewers);
  for (PartReader& v : viewers) {
    v.fd = ConnectTo(port, false);
    send(v.fd, StreamRequest, sizeof StreamRequest - 1, MSG_NOSIGNAL);
  }
  ReadParts(viewers, Clock::now() + std::chrono::seconds(1),
            [](std::size_t, const std::string&) {});

  camsim.reset();
  lensbox.WaitFor("[close isochronous]");
  std::vector<long> placeholders(viewers.size(), 0);
  long camera = 0;
  const auto outageStart = Clock::now();
  ReadParts(viewers, outageStart + OutageSeconds, [&](std::size_t i, const std::string& body) {
    if (body == picture)
      ++camera;
    else
      ++placeholders[i];
  });
  const double outageSeconds = std::chrono::duration<double>(Clock::now() - outageStart).count();
  int closed = 0;
  for (const PartReader& v : viewers) closed += v.closed;

  unsigned again = 0;
  camsim = StartCamsim(frameFile, cameraPort, &again);
  lensbox.WaitFor("[open isochronous]");
  const auto back = Clock::now();
  std::vector<double> liveAfter(viewers.size(), -1);
  ReadParts(viewers, back + std::chrono::seconds(10), [&](std::size_t i, const std::string& body) {
    if (body == picture && liveAfter[i] < 0)
      liveAfter[i] = std::chrono::duration<double>(Clock::now() - back).count();
  });
  for (PartReader& v : viewers) close(v.fd);
  unlink(frameFile.c_str());

  std::vector<double> rates;
  for (long n : placeholders) rates.push_back(static_cast<double>(n) / outageSeconds);
  std::sort(rates.begin(), rates.end());
  const int live = static_cast<int>(
      std::count_if(liveAfter.begin(), liveAfter.end(), [](double t) { return t >= 0; }));
  std::printf(
      "\nHTTP stream through an outage of %lld s, %d viewers (camsim MJPEG at 100 fps; %s; "
      "kernel %s):\n",
      static_cast<long long>(OutageSeconds.count()), OutageViewers,
      ReadLineOf("/proc/cpuinfo", "model name").c_str(),
      ReadLineOf("/proc/sys/kernel/osrelease", "").c_str());
  std::printf(
      "  placeholder parts per second per viewer min %.2f, median %.2f, max %.2f; camera "
      "pictures read after the line that it was lost %ld; viewers closed %d of %d\n",
      rates.front(), rates[rates.size() / 2], rates.back(), camera, closed, OutageViewers);
  std::printf(
      "  the camera's picture again on %d of %d viewers, the last %.2f s after it was back\n", live,
      OutageViewers, *std::max_element(liveAfter.begin(), liveAfter.end()));
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For an even number of samples this is the upper of the two middle ones: index 200 of 400.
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
  for (const char* format : {"mjpeg", "yuyv"}) {
    benchmark::RegisterBenchmark(("lensbox-http/" + std::string(format)).c_str(),
                                 BM_LensboxSnapshot, format)
        ->UseManualTime()
        ->Iterations(SnapshotIterations)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("plain-http/" + std::string(format)).c_str(), BM_PlainHttpServer,
                                 format)
        ->UseManualTime()
        ->Iterations(SnapshotIterations)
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
  std::printf(
      "\nHTTP snapshot, connect to last byte, lensbox /h / plain HTTP server (lensbox "
      "waits for a frame completed after the request; camera at 100 fps):\n");
  for (const char* format : {"mjpeg", "yuyv"}) {
    const Result& ours = results["lensbox-http/" + std::string(format)];
    const Result& peer = results["plain-http/" + std::string(format)];
    if (ours.seconds.empty() || peer.seconds.empty()) continue;
    std::printf("  %-5s: median %7.1f us / %7.1f us = %.1f, mean %7.1f us / %7.1f us = %.1f\n",
                format, Median(ours.seconds) * 1e6, Median(peer.seconds) * 1e6,
                Median(ours.seconds) / Median(peer.seconds), Mean(ours.seconds) * 1e6,
                Mean(peer.seconds) * 1e6, Mean(ours.seconds) / Mean(peer.seconds));
  }
  for (const char* format : {"mjpeg", "yuyv"})
    std::printf("lensbox resident memory while serving %s: %ld KiB (target <= 4096)\n", format,
                results["lensbox/" + std::string(format)].rssKib);
  try {
    RunServiceScenarios();
    StreamFigures();
    HdStreamFigure();
    ManyViewersFigure();
    LockOutFigure();
    OutageFigure();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
