// What a request with credentials costs the HTTP mode: a password check against a yescrypt
// and a bcrypt hash at mkpasswd's default costs (the checking thread's work), side by side with
// the network thread's answer for credentials it has checked before (Basic decoding, the keyed
// SHA-256 digest, the table of remembered credentials), in one run, with the ratio printed.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Credentials.h"
#include "HttpPasswordCheck.h"

namespace {

// "open sesame", by mkpasswd (whois 5.5) with its defaults for each method.
constexpr const char* Yescrypt =
    "$y$j9T$vi/u9F.OpvBOGzZsCoXgN/$Wsm9/dRjWQarX0bpqGdnr5hLsz8Io3iezlJvk.2shD3";
constexpr const char* Bcrypt = "$2b$05$59rKowL/ViNDlS4oU/QjUOa.aT41K.UWd7XJRBK4ooZv7fTOlsR8q";
// "Basic " and base64 of "viewer:open sesame".
constexpr const char* Authorization = "Basic dmlld2VyOm9wZW4gc2VzYW1l";

void Check(benchmark::State& state, const char* hash) {
  const std::string h = hash;
  const std::string password = "open sesame";
  for (auto _ : state) benchmark::DoNotOptimize(PasswordMatches(h, password));
}

void CheckYescrypt(benchmark::State& state) { Check(state, Yescrypt); }
void CheckBcrypt(benchmark::State& state) { Check(state, Bcrypt); }

void Remembered(benchmark::State& state) {
  const std::vector<Credential> users = {{"viewer", Yescrypt}};
  const int wake = eventfd(0, EFD_CLOEXEC);
  http::PasswordGate gate;
  gate.Start(&users, wake);
  sockaddr_storage peer{};
  peer.ss_family = AF_INET;
  // One real check first, so that the credentials are remembered.
  if (gate.Check(Authorization, peer, 0, 1, http::Clock::now()) != http::Verdict::Pending) {
    state.SkipWithError("no check started");
    return;
  }
  pollfd p{wake, POLLIN, 0};
  (void)poll(&p, 1, 60000);
  if (gate.TakeFinished().empty()) {
    state.SkipWithError("no check finished");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(gate.Check(Authorization, peer, 0, 2, http::Clock::now()));
  gate.Stop();
  close(wake);
}

BENCHMARK(CheckYescrypt)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(CheckBcrypt)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(Remembered)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The ratios of the runs, after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      seconds_[run.benchmark_name()] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double remembered = seconds_["Remembered/min_time:1.000"];
    for (const char* name : {"CheckYescrypt/min_time:1.000", "CheckBcrypt/min_time:1.000"})
      if (remembered > 0 && seconds_[name] > 0)
        std::printf("%s takes %.0f times as long as an answer from memory\n", name,
                    seconds_[name] / remembered);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  utsname system{};
  uname(&system);
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model = "unknown";
  while (std::getline(cpuinfo, line))
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  std::printf("CPU: %s; kernel %s\n", model.c_str(), system.release);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
