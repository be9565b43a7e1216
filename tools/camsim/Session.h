// One USB/IP connection to camsim: the OP phase (device list, import) and, after an import,
// the URB phase on the same socket: control requests on endpoint 0, isochronous IN streaming
// paced like a camera, unlink. Each connection runs on its own thread; the only state shared
// between connections is the ServerContext.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "Controls.h"
#include "Descriptors.h"
#include "FrameSource.h"
#include "Options.h"

namespace camsim {

struct ServerContext {
  const Options& options;
  const DeviceModel& model;
  std::shared_ptr<const FrameFiles> files;
  int stopFd = -1;  // readable once camsim is stopping (written by the main thread)
  std::chrono::steady_clock::time_point epoch;  // origin of the device clock

  // One import at a time; guarded by importMutex, waited on by a second import.
  std::mutex importMutex;
  std::condition_variable importDone;
  bool imported = false;

  // Set by the main thread on SIGUSR1, read by every session as it starts a frame: from then on
  // no fault of --fault-* or --drop-after is injected (a stall already begun goes on).
  std::atomic<bool> faultsOff{false};

  // The camera's control values, kept from one session to the next.
  ControlValues controls;
};

// Serves one accepted connection until it ends, then closes fd.
void RunSession(ServerContext& ctx, int fd, const std::string& peer);

}  // namespace camsim
