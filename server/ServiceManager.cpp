// sd_notify(3) for lensbox (ServiceManager.h).
#include "ServiceManager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace service_manager {

std::chrono::milliseconds WatchdogPingInterval() {
  std::uint64_t timeoutUs = 0;
  // 0 also when WATCHDOG_PID names another process (a child that inherited the variables).
  if (sd_watchdog_enabled(0, &timeoutUs) <= 0 || timeoutUs == 0)
    return std::chrono::milliseconds{0};
  const auto half = std::chrono::milliseconds{timeoutUs / 2000};
  return half.count() > 0 ? half : std::chrono::milliseconds{1};
}

void NotifyReady() { (void)sd_notify(0, "READY=1"); }

int WatchdogPing::Tick(Clock::time_point now) {
  if (interval.count() == 0) return -1;
  if (now >= due_) {
    (void)sd_notify(0, "WATCHDOG=1");
    due_ = now + interval;
  }
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due_ - now).count());
}

}  // namespace service_manager
