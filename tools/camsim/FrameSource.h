// The pictures camsim streams: a moving test pattern with a frame counter, made directly as
// packed 4:2:2 (YUY2 or UYVY order) or encoded as baseline JPEG by libjpeg-turbo (4:2:2, JFIF
// APP0, one DQT segment per table, a restart interval of one MCU row); or pictures from files,
// sent byte for byte. One FrameSource per session thread; the file contents are shared
// read-only between sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Controls.h"
#include "Descriptors.h"

namespace camsim {

// A YUYV picture from a file: W x H x 2 bytes.
struct YuyvFile {
  FrameSize size;
  std::vector<std::uint8_t> bytes;
};

struct FrameFiles {
  std::vector<std::vector<std::uint8_t>> jpeg;  // files that begin with FF D8
  std::vector<YuyvFile> yuyv;                   // files of W x H x 2 bytes
};

// Reads and classifies the --frames files; on failure says why in `error`. A JPEG file (FF D8)
// is sent as it is, whatever the frame size committed; any other file is a YUYV picture whose
// size is in its name (NAME.WxH.yuyv), or else the first of the offered sizes whose W x H x 2 is
// the file's length, or else 320 x 240 for a file of 153,600 bytes.
bool LoadFrameFiles(const std::vector<std::string>& paths, const std::vector<FrameSize>& offered,
                    FrameFiles& out, std::string& error);

// The sizes of the model's uncompressed frames, in report order.
std::vector<FrameSize> UncompressedFrameSizes(const DeviceModel& model);

class FrameSource {
 public:
  // Brightness, contrast and saturation of `controls` are applied to every picture made: the
  // pattern, YUYV files, and JPEG files, which are decoded and encoded again for it only while
  // a control is off its default (else sent byte for byte).
  FrameSource(std::shared_ptr<const FrameFiles> files, int quality, const ControlValues& controls);
  ~FrameSource();
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  // Makes frame number `seq` (from 1) of the given format and frame into `out`. A format that
  // cannot be made (frame-based, or a zero size) gives an empty frame.
  void Make(const FormatInfo& format, const FrameInfo& frame, std::uint64_t seq,
            std::vector<std::uint8_t>& out);

 private:
  void Pattern(std::uint32_t width, std::uint32_t height, std::uint64_t seq);
  bool EncodeJpeg(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out);
  // A JPEG file into the planes (their size from the file); false when it cannot be decoded.
  bool DecodeJpeg(const std::vector<std::uint8_t>& file, std::uint32_t& width,
                  std::uint32_t& height);
  void AdjustPlanes(const PictureAdjustment& adjustment);

  std::shared_ptr<const FrameFiles> files_;
  int quality_;
  const ControlValues& controls_;
  std::size_t nextJpeg_ = 0;
  std::size_t nextYuyv_ = 0;
  // Planar 4:2:2 picture, padded to whole MCUs (16 x 8).
  std::uint32_t planeWidth_ = 0, planeHeight_ = 0;
  std::vector<std::uint8_t> y_, cb_, cr_;
  std::vector<std::uint8_t> row_;  // one decoded row of a JPEG file, Y'CbCr
};

}  // namespace camsim
