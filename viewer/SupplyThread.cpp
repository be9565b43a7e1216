// The supply thread (SupplyThread.h): the frame ring's consumer loop, the frame checks and
// conversions, and the menu commands it carries out between frames.
#include "SupplyThread.h"

#include <atomic>
#include <optional>

#include "CamShow.h"
#include "FrameCheck.h"
#include "JpegDecoder.h"
#include "MessageBoxes.h"
#include "PictureWatch.h"
#include "SnapshotFiles.h"
#include "StringTable.h"
#include "Viewer.h"
#include "YuyvConvert.h"

namespace {

// The supply thread's own box text.
MessageText supplyMessage;

// The frame layouts the viewer shows: the frame header (SOF0, T.81 B.2.2) of a frame of the
// stream's size (the codec context's) with three components, luma sampled 2x1 (4:2:2) or 2x2
// (4:2:0, which many HD cameras send) and both chroma components 1x1. Another SOF marker,
// another component count or other sampling factors cannot be shown. The marker segments before
// the scan are walked by their lengths; a frame without SOF0 is left to the decoder.
bool LayoutSupported(const std::uint8_t* start, const std::uint8_t* end) {
  const std::uint8_t* p = start + 2;
  while (end - p >= 4 && p[0] == 0xFF) {
    const std::uint8_t marker = p[1];
    const std::size_t length = std::size_t{p[2]} << 8 | p[3];
    if (marker == 0xDA || length < 2 || static_cast<std::size_t>(end - p) < 2 + length) break;
    const bool frameHeader =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frameHeader) {
      const std::uint8_t* f = p + 4;
      if (marker != 0xC0 || length != 8 + 3 * 3 || f[0] != 8 || f[5] != 3) return false;
      if (f[7] != 0x21 && f[7] != 0x22) return false;
      if (f[10] != 0x11 || f[13] != 0x11) return false;
      // The decoder would take another size from the frame: the window, the snapshot files
      // and a YUYV frame's length all go by the stream's size.
      const std::uint32_t height = std::uint32_t{f[1]} << 8 | f[2];
      const std::uint32_t width = std::uint32_t{f[3]} << 8 | f[4];
      return width == codecContext.frameWidth && height == codecContext.frameHeight;
    }
    p += 2 + length;
  }
  return true;
}

// The box of a stream without a picture: said, with its reason, and left on screen while the
// thread goes on waiting for frames.
MessageText noPictureMessage;
std::atomic<bool> noPictureBoxOpen{false};

void TellNoPicture(std::optional<Rejection> reason) {
  if (supplyStopFlag.load(std::memory_order_acquire) != 0) return;
  // One box at a time: a stream that failed again while the last one is still open says nothing
  // new.
  if (noPictureBoxOpen.load(std::memory_order_relaxed)) return;
  // By Rejection, in its order.
  constexpr ULONG ReasonTexts[RejectionKinds] = {IDS_DAMAGED_FRAMES, IDS_HEADER_LENGTH, IDS_NO_APP0,
                                                 IDS_LAYOUT_ERROR};
  static_assert(static_cast<std::size_t>(Rejection::FrameLayout) == RejectionKinds - 1);
  const ULONG second =
      reason ? ReasonTexts[static_cast<std::size_t>(*reason)] : ULONG{IDS_NO_WHOLE_FRAME};
  ComposeTwoLines(noPictureMessage, IDS_NO_PICTURE, second);
  WinPostMessageBox(noPictureMessage.text, windowTitle, MB_OK | MB_WARNING | MB_MOVEABLE,
                    &noPictureBoxOpen);
}

// Reports `code` unless shutdown has begun, then ends the message loop.
void Fail(APIRET code) {
  if (supplyStopFlag.load(std::memory_order_acquire) != 0) return;
  NoteExitCause(ExitSupplyFailed);
  ComposeErrorText(supplyMessage, code, IDS_SUPPLY_ERROR);
  WinMessageBox(supplyMessage.text, windowTitle, StyleErrorBox);
  PostQuitMessage();
}

}  // namespace

PassOutcome ConvertFrame(ULONG formatTag, const std::uint8_t* start, const std::uint8_t* end,
                         RejectionCounts& rejections) {
  // A frame of another tag cannot be shown, so it does not count as shown either.
  if (!AcceptFrame(rejections, formatTag, start, end,
                   codecContext.frameWidth * codecContext.frameHeight * 2))
    return PassOutcome::Dropped;
  if (formatTag == FormatTagMjpeg && !LayoutSupported(start, end)) {
    rejections.Count(Rejection::FrameLayout);
    return PassOutcome::Unsupported;
  }
  std::lock_guard lock(displayBitmapLock);
  if (formatTag == FormatTagMjpeg) {
    if (DecodeMjpegFrame(codecContext, start, end) == DecodeOutcome::Shown)
      return PassOutcome::Shown;
    rejections.Count(Rejection::DamagedFrame);
    return PassOutcome::Dropped;
  }
  ConvertYuyvFrame(codecContext, start);
  return PassOutcome::Shown;
}

void SupplyThread(ULONG) {
  using Clock = PictureWatch::Clock;
  ViewerObserver* observer = CurrentViewerObserver();
  PictureWatch watch(captureEngine.rejections);
  for (;;) {
    watch.Follow(liveRun.load(std::memory_order_acquire), Clock::now());
    AcquireResult acquired = AcquireFrame(frameRing, watch.WaitLimitMs(Clock::now()));
    // The run live now, after the wait: a frame of one that ended meanwhile is not shown.
    const ULONG run = liveRun.load(std::memory_order_acquire);
    if (acquired.outcome == AcquireOutcome::Stop) return;
    if (acquired.outcome == AcquireOutcome::Failed) {
      // The wait is bounded only so that the watch is looked at: running out is no failure.
      if (acquired.code != ERROR_TIMEOUT) return Fail(acquired.code);
      if (const PictureWatch::Verdict verdict = watch.Check(Clock::now()); verdict.due)
        TellNoPicture(verdict.reason);
      continue;
    }
    const FrameSlot& slot = *acquired.slot;

    // A test shot takes the frame as it came, before any check.
    std::uint8_t expected = ShotTestshot;
    if (ShotRequest.compare_exchange_strong(expected, ShotNone, std::memory_order_acq_rel)) {
      WriteTestShot(slot.start, slot.end);
      if (observer != nullptr) observer->ShotDone(ShotKind::Testshot);
    }

    // A frame left from a stream that has ended is not shown (nor counted) by the next stream's
    // rules.
    PassOutcome outcome = PassOutcome::Dropped;
    if (slot.generation == run && run != 0)
      outcome = ConvertFrame(liveFormatTag.load(std::memory_order_relaxed), slot.start, slot.end,
                             captureEngine.rejections);
    if (outcome == PassOutcome::Unsupported &&
        unsupportedFrames.fetch_add(1, std::memory_order_relaxed) == 0) {
      // Said once; the frames are dropped and counted.
      ComposePlainText(supplyMessage, IDS_LAYOUT_ERROR);
      WinMessageBox(supplyMessage.text, windowTitle, MB_OK | MB_WARNING | MB_MOVEABLE);
      watch.Restart(Clock::now());
    }
    if (outcome == PassOutcome::Shown) {
      if (!InvalidateClientWindow()) return Fail(0);
      watch.Restart(Clock::now());
      // A snapshot waits for a frame that is shown, and saves exactly that picture.
      expected = ShotSnapshot;
      if (ShotRequest.compare_exchange_strong(expected, ShotNone, std::memory_order_acq_rel)) {
        TakeSnapshot(windowTitle);
        // The time the script and its box took is not the stream's.
        watch.Restart(Clock::now());
        if (observer != nullptr) observer->ShotDone(ShotKind::Snapshot);
      }
    }
    if (const PictureWatch::Verdict verdict = watch.Check(Clock::now()); verdict.due)
      TellNoPicture(verdict.reason);
    if (observer != nullptr) observer->PassDone(outcome);

    APIRET rc = ReleaseFrame(frameRing);  // 299 (already posted) counts as success
    if (rc != NO_ERROR) return Fail(rc);
  }
}
