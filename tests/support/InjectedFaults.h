// A fault injector for the system-call seam (Sys.h), installed for its lifetime. Each rule
// gives one kind of call a fault: after letting `skip` of those calls pass, to every `every`th
// call, `times` times (0: for ever). The first rule that applies to a call decides it.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "Sys.h"

class InjectedFaults final : public sys::FaultInjector {
 public:
  struct Rule {
    sys::Call call;
    sys::Fault fault;
    int skip = 0;
    int times = 0;
    int every = 1;
  };

  explicit InjectedFaults(const std::vector<Rule>& rules) {
    for (const Rule& rule : rules) rules_.push_back(State{rule});
    sys::SetFaultInjector(this);
  }
  ~InjectedFaults() override { sys::SetFaultInjector(nullptr); }
  InjectedFaults(const InjectedFaults&) = delete;
  InjectedFaults& operator=(const InjectedFaults&) = delete;

  // How many attempts got a fault so far.
  int Injected() const { return injected_.load(std::memory_order_relaxed); }

  sys::Fault Before(sys::Call call, int, std::size_t) override {
    std::lock_guard lock(mutex_);
    for (State& state : rules_) {
      const Rule& rule = state.rule;
      if (rule.call != call || state.skipped++ < rule.skip) continue;
      if (rule.times > 0 && state.applied == rule.times) continue;
      if (state.seen++ % rule.every != 0) continue;
      ++state.applied;
      injected_.fetch_add(1, std::memory_order_relaxed);
      return rule.fault;
    }
    return sys::Fault{};
  }

 private:
  struct State {
    Rule rule;
    int skipped = 0;
    int seen = 0;
    int applied = 0;
  };
  std::mutex mutex_;
  std::vector<State> rules_;  // guarded by mutex_
  std::atomic<int> injected_{0};
};
