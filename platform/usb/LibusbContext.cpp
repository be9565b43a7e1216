// The libusb backend's context, made once USB is there and then kept; the table of libusb's
// calls in force; the event thread that runs libusb's event handling while a device is open;
// libusb's error codes as the library's.
#include "LibusbContext.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Immortal.h"
#include "LibusbCalls.h"
#include "LocalUsb.h"

namespace local {

namespace {

std::atomic<const LibusbCalls*> calls{nullptr};  // nullptr: libusb itself
std::mutex contextMutex;                         // guards context
libusb_context* context = nullptr;               // made once USB is there, then kept

}  // namespace

libusb_context* Context() {
  std::lock_guard lock(contextMutex);
  if (context == nullptr && Libusb().usbfsPresent()) {
    libusb_context* made = nullptr;
    if (Libusb().init(&made) == LIBUSB_SUCCESS) context = made;
  }
  return context;
}

const LibusbCalls& Libusb() {
  const LibusbCalls* table = calls.load(std::memory_order_acquire);
  return table != nullptr ? *table : SystemLibusb();
}

void UseLibusbCalls(const LibusbCalls* table) {
  std::lock_guard lock(contextMutex);
  if (context != nullptr) Libusb().exit(context);
  context = nullptr;
  calls.store(table, std::memory_order_release);
}

namespace {

// Runs libusb's event handling while at least one device is open. Immortal: a program that
// ends with a device still open must not destroy it with its thread unjoined (std::terminate).
class EventThread {
 public:
  static EventThread& Instance() { return Immortal<EventThread>(); }
  void Acquire() {
    std::lock_guard lock(mutex_);
    if (users_++ > 0) return;
    stop_.store(false, std::memory_order_relaxed);
    // Like every thread of the library, it takes no signals (they belong to the program's
    // signal-waiting thread).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    context_ = Context();
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_acquire)) {
        timeval wait{1, 0};
        Libusb().handleEventsTimeoutCompleted(context_, &wait, nullptr);
      }
    });
    pthread_setname_np(thread_.native_handle(), "libusb-events");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  void Release() {
    std::lock_guard lock(mutex_);
    if (--users_ > 0) return;
    stop_.store(true, std::memory_order_release);
    Libusb().interruptEventHandler(context_);
    thread_.join();
  }

 private:
  std::mutex mutex_;  // guards users_, thread_ and context_
  int users_ = 0;
  std::thread thread_;
  libusb_context* context_ = nullptr;  // the context of the open devices
  std::atomic<bool> stop_{false};      // written under mutex_, read by the event thread
};

}  // namespace

void AcquireEventThread() { EventThread::Instance().Acquire(); }

void ReleaseEventThread() { EventThread::Instance().Release(); }

APIRET FromLibusb(int error) {
  switch (error) {
    case LIBUSB_SUCCESS:
      return NO_ERROR;
    case LIBUSB_ERROR_INVALID_PARAM:
      return USB_ERROR_INVALID_PARAMETER;
    case LIBUSB_ERROR_ACCESS:
      return USB_ERROR_ACCESS;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
      return USB_ERROR_NO_DEVICE;
    case LIBUSB_ERROR_BUSY:
      return USB_ERROR_BUSY;
    case LIBUSB_ERROR_TIMEOUT:
      return USB_ERROR_TIMEOUT;
    case LIBUSB_ERROR_PIPE:
      return USB_ERROR_STALL;
    case LIBUSB_ERROR_OVERFLOW:
      return USB_ERROR_PROTOCOL;
    default:
      return USB_ERROR_IO;
  }
}

}  // namespace local
