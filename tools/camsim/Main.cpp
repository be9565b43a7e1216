// camsim: a virtual USB Video Class camera served over USB/IP, so that the USB/IP client of
// the USB access library (and Linux's vhci-hcd) can import and stream it without hardware.
//
// Threads: the main thread owns the listening socket and the signals (SIGINT and SIGTERM, which
// stop camsim, and SIGUSR1, which turns the faults off, through a signalfd); every accepted
// connection gets its own thread (Session.cpp). Stopping makes the shared stop fd readable, which
// every blocking wait of a session watches.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "Descriptors.h"
#include "FrameSource.h"
#include "Options.h"
#include "Session.h"
#include "StandardHandles.h"

namespace {

// A device descriptor and the longest configuration block wTotalLength can give.
constexpr std::size_t MaxReportSize = 18 + 65535;
constexpr std::size_t ReadChunk = 4096;
constexpr int ListenBacklog = 16;

// strerror's text without strerror's shared buffer: the sessions' threads may be running.
std::string ErrorText(int error) { return std::generic_category().message(error); }

// Pairs a session thread with a flag that tells main the thread is finishing, so main can join it
// without waiting for a session that is still running.
struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;  // set by the worker as it ends, read by main
};

// Formats an address for messages, with IPv6 in brackets so that its colons stay apart from the
// port. Families other than AF_INET are read as IPv6.
std::string Describe(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  char text[INET6_ADDRSTRLEN + 16];
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    std::snprintf(text, sizeof text, "%s:%u", host, unsigned{ntohs(a->sin_port)});
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    std::snprintf(text, sizeof text, "[%s]:%u", host, unsigned{ntohs(a->sin6_port)});
  }
  return text;
}

int Listen(const camsim::Options& o, std::string& bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &res);
  if (rc != 0) {
    std::fprintf(stderr, "camsim: %s: %s\n", o.host.c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  int lastErrno = 0;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, ListenBacklog) != 0) {
      lastErrno = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) {
    std::fprintf(stderr, "camsim: cannot listen on %s:%s: %s\n", o.host.c_str(), o.port.c_str(),
                 ErrorText(lastErrno).c_str());
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound = Describe(ss);
  return fd;
}

bool LoadModel(const camsim::Options& o, camsim::DeviceModel& model) {
  std::vector<std::uint8_t> report;
  if (o.descriptorsFile.empty()) {
    report = camsim::BuildBuiltinReport(o.formats, o.sizes);
  } else {
    FILE* f = std::fopen(o.descriptorsFile.c_str(), "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "camsim: %s: %s\n", o.descriptorsFile.c_str(), ErrorText(errno).c_str());
      return false;
    }
    std::uint8_t buf[ReadChunk];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && report.size() <= MaxReportSize)
      report.insert(report.end(), buf, buf + n);
    std::fclose(f);
    if (report.size() > MaxReportSize) {
      std::fprintf(stderr, "camsim: %s: too long for a device report\n", o.descriptorsFile.c_str());
      return false;
    }
  }
  std::string error;
  auto parsed = camsim::ParseDeviceReport(
      report, error, o.descriptorsAsIs ? camsim::ReportChecks::AsIs : camsim::ReportChecks::Strict);
  if (parsed && !error.empty())
    std::fprintf(stderr, "camsim: %s: served as is: %s\n", o.descriptorsFile.c_str(),
                 error.c_str());
  if (!parsed) {
    std::fprintf(stderr, "camsim: %s: %s\n",
                 o.descriptorsFile.empty() ? "built-in descriptors" : o.descriptorsFile.c_str(),
                 error.c_str());
    return false;
  }
  model = std::move(*parsed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Its log lines on standard error must never go into a camera connection.
  (void)OpenMissingStandardHandles();
  camsim::Options options;
  switch (camsim::ParseOptions(argc, argv, options)) {
    case camsim::ParseResult::ExitOk:
      return 0;
    case camsim::ParseResult::ExitUsage:
      return 2;
    case camsim::ParseResult::Run:
      break;
  }
  camsim::DeviceModel model;
  if (!LoadModel(options, model)) return 1;
  auto files = std::make_shared<camsim::FrameFiles>();
  std::string error;
  if (!camsim::LoadFrameFiles(options.frameFiles, camsim::UncompressedFrameSizes(model), *files,
                              error)) {
    std::fprintf(stderr, "camsim: %s\n", error.c_str());
    return 1;
  }

  // Signals go to the signalfd only: block them before any thread exists so that every
  // thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int sigFd = signalfd(-1, &signals, SFD_CLOEXEC);
  const int stopFd = eventfd(0, EFD_CLOEXEC);
  if (sigFd < 0 || stopFd < 0) {
    std::fprintf(stderr, "camsim: %s\n", ErrorText(errno).c_str());
    return 1;
  }

  std::string bound;
  const int listenFd = Listen(options, bound);
  if (listenFd < 0) return 1;
  std::printf("camsim: listening on %s\n", bound.c_str());
  std::fflush(stdout);

  camsim::ServerContext ctx{options, model, files, stopFd, std::chrono::steady_clock::now(),
                            {},      {},    false, {},     {}};
  std::list<Worker> workers;
  auto reap = [&] {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  };

  int signo = 0;
  while (signo == 0) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {sigFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "camsim: poll: %s\n", ErrorText(errno).c_str());
      break;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(sigFd, &info, sizeof info) != sizeof info) continue;
      if (info.ssi_signo == SIGUSR1) {
        // A test lets a faulty stream recover: the sessions stop injecting faults.
        ctx.faultsOff.store(true, std::memory_order_relaxed);
        std::fprintf(stderr, "camsim: faults off\n");
        continue;
      }
      signo = static_cast<int>(info.ssi_signo);
      continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    const std::string name = Describe(peer);
    workers.push_back({std::thread([&ctx, fd, name, done] {
                         camsim::RunSession(ctx, fd, name);
                         done->store(true, std::memory_order_release);
                       }),
                       done});
  }

  const std::uint64_t one = 1;
  if (write(stopFd, &one, sizeof one) < 0)
    std::fprintf(stderr, "camsim: %s\n", ErrorText(errno).c_str());
  for (auto& w : workers) w.thread.join();
  close(listenFd);
  if (signo) std::fprintf(stderr, "camsim: stopped by signal %d\n", signo);
  return 0;
}
