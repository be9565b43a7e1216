// The password checks of the HTTP mode, kept off the network thread. A crypt(3) check costs
// tens of milliseconds (yescrypt at mkpasswd's default cost), which on the event loop would
// stall every stream; so the checks run on a thread of their own, one at a time, and that
// thread rests as long as each check took, so checking never takes more than half of one core.
//
// In front of it, on the network thread: credentials already checked are remembered (good and
// bad ones apart, so a flood of bad ones cannot push the good ones out) under a SHA-256 digest
// keyed with random bytes of this process, never in the clear; each client address (an IPv6
// one by its /64) may start a few checks and then one a second; and only a few checks may wait.
// A request beyond those limits is refused at once, without a check.
//
// Threads: the network thread calls everything but the checking thread's own loop; results go
// back through a list under a mutex and the loop's eventfd.
#pragma once

#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Credentials.h"
#include "HttpPictureExchange.h"
#include "Sha256.h"

namespace http {

inline constexpr std::size_t RememberedCredentials = 64;  // good ones, and bad ones apart
inline constexpr std::size_t MaxWaitingChecks = 16;       // beyond: 503
inline constexpr double ChecksPerAddressAtOnce = 8;       // an address's burst; beyond: 429
inline constexpr double ChecksPerAddressPerSecond = 1;    // ... and its rate afterwards
inline constexpr std::size_t RememberedAddresses = 1024;

enum class Verdict : std::uint8_t {
  Granted,      // a user of the file with the right password
  Refused,      // none, or a wrong one: 401
  Pending,      // checking: the result comes through TakeFinished
  AddressBusy,  // this address started too many checks lately: 429
  ServiceBusy,  // too many checks wait: 503
};

struct FinishedCheck {
  std::size_t slot;
  std::uint64_t ticket;
  bool granted;
};

class PasswordGate {
 public:
  PasswordGate() = default;
  ~PasswordGate();
  PasswordGate(const PasswordGate&) = delete;
  PasswordGate& operator=(const PasswordGate&) = delete;

  // Starts the checking thread for `users` (kept by the caller, unchanged, until Stop);
  // `wakeFd` is written when a check has finished.
  void Start(const std::vector<Credential>* users, int wakeFd);
  // Ends the checking thread after the check it is in; waiting checks are dropped.
  void Stop();

  // The verdict on a request's Authorization value (empty: none) from the client `peer`; with
  // Pending, the check's result comes back with `slot` and `ticket`.
  Verdict Check(std::string_view authorization, const sockaddr_storage& peer, std::size_t slot,
                std::uint64_t ticket, Clock::time_point now);

  // The checks finished since the last call; their results are remembered.
  std::vector<FinishedCheck> TakeFinished();

 private:
  struct Job {
    std::size_t slot;
    std::uint64_t ticket;
    Sha256Digest key;
    std::size_t user;  // users->size(): no such user (checked against another's hash anyway)
    std::string password;
    bool granted = false;
  };
  struct Remembered {
    Sha256Digest key{};
    std::uint64_t lastUse = 0;  // 0: empty
  };
  struct AddressBudget {
    std::array<unsigned char, 16> address{};
    double tokens = 0;
    Clock::time_point at{};
    bool used = false;
  };

  void CheckingThread();
  bool Spend(const sockaddr_storage& peer, Clock::time_point now);
  static bool Find(const std::array<Remembered, RememberedCredentials>& table,
                   const Sha256Digest& key);
  void Remember(std::array<Remembered, RememberedCredentials>& table, const Sha256Digest& key);

  // Network thread only.
  const std::vector<Credential>* users_ = nullptr;
  std::string digestKey_;  // random, made at Start
  std::array<Remembered, RememberedCredentials> good_{};
  std::array<Remembered, RememberedCredentials> bad_{};
  std::uint64_t uses_ = 0;
  std::vector<AddressBudget> budgets_;
  std::size_t inFlight_ = 0;  // submitted and not yet taken back

  // Under mutex_: between the network thread and the checking thread.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> waiting_;
  std::vector<Job> finished_;
  bool stopping_ = false;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace http
