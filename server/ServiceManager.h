// Word to the service manager that started lensbox (systemd, Type=notify, sd_notify(3)): READY=1
// once the port listens, and WATCHDOG=1 from the service loop while the unit asks for a watchdog
// (WatchdogSec=). Without NOTIFY_SOCKET in the environment every call does nothing, and without
// WATCHDOG_USEC (for this process) no ping is ever due.
//
// Threads: the main thread reads the watchdog setting before the services start; the service's
// thread (the raw server thread, or the HTTP network thread) sends READY=1 and owns its
// WatchdogPing.
#pragma once

#include <chrono>

namespace service_manager {

using Clock = std::chrono::steady_clock;

// The interval between two pings: half the watchdog time-out the service manager asked for,
// or zero when it asked for none.
std::chrono::milliseconds WatchdogPingInterval();

// READY=1: the listening socket is in place and clients are served.
void NotifyReady();

// The pings of one service loop: Tick() in every turn of the loop sends WATCHDOG=1 when one is
// due and tells how long the loop may wait before the next one is.
struct WatchdogPing {
  // Zero: no watchdog. Set before the loop's thread starts, which alone then ticks.
  std::chrono::milliseconds interval{0};

  // Pings when due. Returns the milliseconds until the next ping is due, or -1 without a
  // watchdog.
  int Tick(Clock::time_point now = Clock::now());

 private:
  Clock::time_point due_{};  // the first Tick pings at once
};

// The shorter of two waits in milliseconds, a negative one meaning no limit.
constexpr int ShorterWaitMs(int a, int b) { return a < 0 ? b : b < 0 || a < b ? a : b; }

}  // namespace service_manager
