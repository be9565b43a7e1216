// The supply thread (SupplyThread.h): the frame ring's consumer loop, the frame checks and
// conversions, and the menu commands it carries out between frames.
#include "SupplyThread.h"

#include "DisplayBitmap.h"
#include "FrameCheck.h"
#include "JpegDecoder.h"
#include "MessageBoxes.h"
#include "SnapshotFiles.h"
#include "StringTable.h"
#include "Viewer.h"
#include "YuyvConvert.h"

namespace {

// The supply thread's own box text.
MessageText supplyMessage;

// Reports `code` unless shutdown has begun, then ends the message loop.
void Fail(APIRET code) {
  if (supplyStopFlag.load(std::memory_order_acquire) != 0) return;
  ComposeErrorText(supplyMessage, code, IDS_SUPPLY_ERROR);
  WinMessageBox(supplyMessage.text, windowTitle, StyleErrorBox);
  PostQuitMessage();
}

}  // namespace

PassOutcome ConvertFrame(ULONG formatTag, const std::uint8_t* start, const std::uint8_t* end) {
  // A frame of another tag cannot be shown, so it does not count as shown either.
  if (!FrameIsWhole(formatTag, start, end)) return PassOutcome::Dropped;
  std::lock_guard lock(displayBitmapLock);
  if (formatTag == FormatTagMjpeg)
    return DecodeMjpegFrame(start, end) == DecodeOutcome::Shown ? PassOutcome::Shown
                                                                : PassOutcome::Dropped;
  ConvertYuyvFrame(start);
  return PassOutcome::Shown;
}

void SupplyThread(ULONG) {
  ViewerObserver* observer = CurrentViewerObserver();
  for (;;) {
    AcquireResult acquired = AcquireFrame(frameRing);
    if (acquired.outcome == AcquireOutcome::Stop) return;
    if (acquired.outcome == AcquireOutcome::Failed) return Fail(acquired.code);
    const FrameSlot& slot = *acquired.slot;

    // A test shot takes the frame as it came, before any check.
    std::uint8_t expected = ShotTestshot;
    if (ShotRequest.compare_exchange_strong(expected, ShotNone, std::memory_order_acq_rel)) {
      WriteTestShot(slot.start, slot.end);
      if (observer != nullptr) observer->ShotDone(ShotKind::Testshot);
    }

    PassOutcome outcome = ConvertFrame(captureEngine.selection.formatTag, slot.start, slot.end);
    if (outcome == PassOutcome::Shown) {
      if (!InvalidateClientWindow()) return Fail(0);
      // A snapshot waits for a frame that is shown, and saves exactly that picture.
      expected = ShotSnapshot;
      if (ShotRequest.compare_exchange_strong(expected, ShotNone, std::memory_order_acq_rel)) {
        TakeSnapshot(windowTitle);
        if (observer != nullptr) observer->ShotDone(ShotKind::Snapshot);
      }
    }
    if (observer != nullptr) observer->PassDone(outcome);

    APIRET rc = ReleaseFrame(frameRing);  // 299 (already posted) counts as success
    if (rc != NO_ERROR) return Fail(rc);
  }
}
