// The password checks of the HTTP mode (HttpPasswordCheck.h).
#include "HttpPasswordCheck.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "Sys.h"

namespace http {

namespace {

// The client's address as a budget is kept for it: IPv4 (mapped) whole, IPv6 by its /64,
// which one subscriber usually has whole.
std::array<unsigned char, 16> BudgetAddress(const sockaddr_storage& peer) {
  // Starts as zeros, so a peer of any other family gets the all-zero address and shares one budget
  // with its like.
  std::array<unsigned char, 16> a{};
  if (peer.ss_family == AF_INET) {
    a[10] = a[11] = 0xFF;
    std::memcpy(a.data() + 12, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
  } else if (peer.ss_family == AF_INET6) {
    std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, 16);
    static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // A mapped IPv4 address is exempt because its distinguishing bytes are the last four; clearing
    // them would put every IPv4 client of a dual-stack socket into one budget.
    if (std::memcmp(a.data(), mappedPrefix, 12) != 0) std::fill(a.begin() + 8, a.end(), 0);
  }
  return a;
}

}  // namespace

PasswordGate::~PasswordGate() { Stop(); }

void PasswordGate::Start(const std::vector<Credential>* users, int wakeFd) {
  users_ = users;
  wakeFd_ = wakeFd;
  char key[32];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or fail when interrupted, so the loop goes on
  // until all 32 are there.
  while (got < sizeof key) {
    const ssize_t n = getrandom(key + got, sizeof key - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  digestKey_.assign(key, sizeof key);
  explicit_bzero(key, sizeof key);
  // Reset before the thread exists, so a gate that was stopped can be started again.
  stopping_ = false;
  thread_ = std::thread([this] { CheckingThread(); });
}

void PasswordGate::Stop() {
  // Not joinable when never started or already stopped, which lets the destructor call Stop in any
  // case.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // The thread has been joined, so the lists can be touched without the mutex.
  for (Job& job : waiting_) explicit_bzero(job.password.data(), job.password.size());
  waiting_.clear();
  finished_.clear();
}

void PasswordGate::CheckingThread() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    Job job = std::move(waiting_.front());
    waiting_.pop_front();
    // The slow hash runs unlocked; otherwise Check and TakeFinished would hold up the network
    // thread for its whole length.
    lock.unlock();
    const auto started = Clock::now();
    const bool known = job.user < users_->size();
    // An unknown user costs a check like a known one, so the time of the answer does not say
    // which users exist.
    const bool matches = PasswordMatches((*users_)[known ? job.user : 0].hash, job.password);
    job.granted = known && matches;
    explicit_bzero(job.password.data(), job.password.size());
    job.password.clear();
    const auto took = Clock::now() - started;
    lock.lock();
    // Queued before the eventfd is written, so the loop finds the result when it wakes.
    finished_.push_back(std::move(job));
    const std::uint64_t one = 1;
    (void)!sys::Write(wakeFd_, &one, sizeof one);
    // Rest as long as the check took: at most half of one core goes to checking.
    wake_.wait_for(lock, took, [this] { return stopping_; });
    if (stopping_) return;
  }
}

bool PasswordGate::Find(const std::array<Remembered, RememberedCredentials>& table,
                        const Sha256Digest& key) {
  for (const Remembered& r : table)
    if (r.lastUse != 0 && r.key == key) return true;
  return false;
}

void PasswordGate::Remember(std::array<Remembered, RememberedCredentials>& table,
                            const Sha256Digest& key) {
  // A key already in the table keeps its slot, so it never takes up two; otherwise the slot with
  // the smallest lastUse is overwritten.
  Remembered* slot = &table[0];
  for (Remembered& r : table) {
    if (r.lastUse != 0 && r.key == key) {
      slot = &r;
      break;
    }
    if (r.lastUse < slot->lastUse) slot = &r;  // empty ones first, then the least recently used
  }
  slot->key = key;
  // Incremented first, so a used slot never carries 0, the mark of an empty one.
  slot->lastUse = ++uses_;
}

bool PasswordGate::Spend(const sockaddr_storage& peer, Clock::time_point now) {
  const std::array<unsigned char, 16> address = BudgetAddress(peer);
  AddressBudget* budget = nullptr;
  for (AddressBudget& b : budgets_)
    if (b.used && b.address == address) budget = &b;
  if (budget == nullptr) {
    if (budgets_.size() < RememberedAddresses) {
      budget = &budgets_.emplace_back();
    } else {
      // With the table full, the address that has gone longest without a call to Spend loses its
      // budget, and starts with a full one if it returns.
      budget = &*std::min_element(
          budgets_.begin(), budgets_.end(),
          [](const AddressBudget& a, const AddressBudget& b) { return a.at < b.at; });
    }
    *budget = AddressBudget{address, ChecksPerAddressAtOnce, now, true};
  }
  // A new address has 8 tokens: eight checks pass at once and the ninth is refused. Half a second
  // later it holds 0.5 and is still refused; after another half second it has 1 and passes.
  const double seconds = std::chrono::duration<double>(now - budget->at).count();
  budget->tokens =
      std::min(ChecksPerAddressAtOnce, budget->tokens + seconds * ChecksPerAddressPerSecond);
  // Moved on even when the check is refused, since the elapsed time is already in the tokens and
  // would otherwise count twice.
  budget->at = now;
  if (budget->tokens < 1) return false;
  budget->tokens -= 1;
  return true;
}

Verdict PasswordGate::Check(std::string_view authorization, const sockaddr_storage& peer,
                            std::size_t slot, std::uint64_t ticket, Clock::time_point now) {
  std::optional<BasicCredentials> credentials = DecodeBasic(authorization);
  if (!credentials) return Verdict::Refused;
  std::string joined = credentials->user + ':' + credentials->password;
  const Sha256Digest key = Sha256(digestKey_, joined);
  explicit_bzero(joined.data(), joined.size());
  if (Find(good_, key)) {
    // Renews the entry's lastUse, so credentials in steady use are not the ones pushed out.
    Remember(good_, key);
    explicit_bzero(credentials->password.data(), credentials->password.size());
    return Verdict::Granted;
  }
  // The order matters: remembered bad credentials are refused whatever the load, and Spend comes
  // last so that a request turned away for a full queue costs its address no token.
  Verdict verdict = Verdict::Pending;
  if (Find(bad_, key))
    verdict = Verdict::Refused;  // checked before: a client that sends it again costs nothing
  else if (inFlight_ >= MaxWaitingChecks)
    verdict = Verdict::ServiceBusy;
  else if (!Spend(peer, now))
    verdict = Verdict::AddressBusy;
  if (verdict != Verdict::Pending) {
    explicit_bzero(credentials->password.data(), credentials->password.size());
    return verdict;
  }
  // Stays at size() when no name matches, which the checking thread reads as an unknown user.
  std::size_t user = users_->size();
  for (std::size_t i = 0; i < users_->size(); ++i)
    if ((*users_)[i].user == credentials->user) user = i;
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(Job{slot, ticket, key, user, std::move(credentials->password)});
  }
  // Counts the check being run and results not yet collected as well as the queue. Only the
  // network thread uses it, so it needs no lock.
  ++inFlight_;
  wake_.notify_one();
  return Verdict::Pending;
}

std::vector<FinishedCheck> PasswordGate::TakeFinished() {
  std::vector<Job> done;
  {
    // The lock covers just the swap; remembering the results touches tables that belong to the
    // network thread.
    std::lock_guard lock(mutex_);
    done.swap(finished_);
  }
  std::vector<FinishedCheck> results;
  results.reserve(done.size());
  for (const Job& job : done) {
    // Identical credentials submitted twice before the first result came are checked twice, but
    // end up in one entry.
    Remember(job.granted ? good_ : bad_, job.key);
    results.push_back({job.slot, job.ticket, job.granted});
  }
  inFlight_ -= done.size();
  return results;
}

}  // namespace http
