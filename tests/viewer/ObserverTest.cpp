// The test observer may be installed while the program's threads already run: a thread that
// finds it must also see everything its installer wrote before installing it (run under
// ThreadSanitizer, which reports the race a plain pointer or a relaxed order would be).
#include <gtest/gtest.h>

#include <thread>

#include "ViewerObserver.h"

namespace {

class CountingObserver final : public ViewerObserver {
 public:
  void PassDone(PassOutcome) override { ++passes; }
  int passes = 0;
  int preparedBeforeInstall = 0;
};

TEST(ViewerObserverTest, AnObserverInstalledWhileAThreadLooksForItArrivesWhole) {
  CountingObserver observer;
  std::thread supply([] {
    ViewerObserver* found = nullptr;
    while ((found = CurrentViewerObserver()) == nullptr) std::this_thread::yield();
    auto* counting = static_cast<CountingObserver*>(found);
    EXPECT_EQ(counting->preparedBeforeInstall, 42);
    found->PassDone(PassOutcome::Shown);
  });
  observer.preparedBeforeInstall = 42;
  SetViewerObserver(&observer);
  supply.join();
  SetViewerObserver(nullptr);
  EXPECT_EQ(observer.passes, 1);
}

}  // namespace
