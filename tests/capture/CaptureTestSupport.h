// Helpers for the capture engine's tests: a host that records what the engine tells it, a
// builder of device reports (device descriptor, configuration block, UVC interfaces), and
// payload packets with a 12-byte UVC header.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CaptureEngine.h"
#include "FakeUsb.h"

using Bytes = std::vector<std::uint8_t>;

// Records every hook as one line ("code XXXXXXXX", "line TEXT", "failure <text> XXXXXXXX",
// "ask"), optionally into a log shared with the fake's calls, so that the order of USB calls and
// host output can be checked as one sequence.
class RecordingHost final : public CaptureHost {
 public:
  explicit RecordingHost(bool poll = false) { pollForCamera = poll; }

  // What ObtainThreadBegins answers (the viewer's set-up for its error box).
  bool setUpSucceeds = true;

  void ReportFailure(CaptureText text, APIRET code) override {
    char line[64];
    std::snprintf(line, sizeof line, "failure %s %08X",
                  text == CaptureText::FrameSize ? "frame-size" : "obtain-thread", code);
    Add(line);
  }
  bool AskRetry() override {
    Add("ask");
    std::function<bool()> answer;
    {
      std::lock_guard lock(mutex_);
      if (answers_.empty()) return false;
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
    return answer();
  }
  void TraceCode(ULONG value) override {
    char line[32];
    std::snprintf(line, sizeof line, "code %08X", value);
    Add(line);
  }
  void ConsoleLine(const char* text) override { Add(std::string("line ") + text); }
  bool ObtainThreadBegins() override {
    Add("begins");
    return setUpSucceeds;
  }
  void ObtainThreadEnds() override { Add("ends"); }

  // Answers to the Retry question, in order; each may change the fake first. No answer left
  // means Cancel.
  void Answer(std::function<bool()> answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }

  // Adds a line of the test's own to the log.
  void Note(std::string line) { Add(std::move(line)); }

  // Also appends the fake's calls, as "usb <description>", to the same log.
  void InterleaveUsbCalls() {
    FakeUsb::Instance().OnCall([this](const UsbCall& call) { Add("usb " + Describe(call)); });
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> Failures() const {
    std::vector<std::string> out;
    for (const auto& l : Lines())
      if (l.rfind("failure", 0) == 0) out.push_back(l);
    return out;
  }
  bool WaitForFailure(int timeoutMs = 30000) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const auto& l : lines_)
        if (l.rfind("failure", 0) == 0) return true;
      return false;
    });
  }

 private:
  void Add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::deque<std::function<bool()>> answers_;
};

inline void PutLe16(Bytes& b, ULONG v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void PutLe32(Bytes& b, ULONG v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A device report as the library delivers it: device descriptor, then the configuration
// descriptor and everything under it. Descriptors are appended in the order of the calls.
class ReportBuilder {
 public:
  ReportBuilder& Device(ULONG vendor = 0x1234, ULONG product = 0x5678, ULONG release = 0x0100,
                        std::uint8_t cls = 0xEF, std::uint8_t subclass = 0x02,
                        std::uint8_t protocol = 0x01) {
    Bytes d = {18, 0x01, 0x00, 0x02, cls, subclass, protocol, 64};
    PutLe16(d, vendor);
    PutLe16(d, product);
    PutLe16(d, release);
    d.insert(d.end(), {1, 2, 0, 1});
    return Raw(d);
  }
  ReportBuilder& Config() {
    configAt_ = bytes_.size();
    hasConfig_ = true;
    return Raw({9, 0x02, 0, 0, 2, 1, 0, 0x80, 250});
  }
  ReportBuilder& Interface(std::uint8_t number, std::uint8_t alternate, std::uint8_t cls,
                           std::uint8_t subclass, std::uint8_t endpoints = 1) {
    return Raw({9, 0x04, number, alternate, endpoints, cls, subclass, 0, 0});
  }
  ReportBuilder& VideoControl(std::uint8_t number = 0) {
    Interface(number, 0, 0x0E, 0x01);
    return Raw({13, 0x24, 0x01, 0x00, 0x01, 13, 0, 0x80, 0x8D, 0x5B, 0x00, 0x01, 1});
  }
  ReportBuilder& Streaming(std::uint8_t number, std::uint8_t alternate) {
    return Interface(number, alternate, 0x0E, 0x02, alternate == 0 ? 0 : 1);
  }
  ReportBuilder& InputHeader() { return Raw({14, 0x24, 0x01, 2, 0, 0, 0x81, 0, 3, 0, 0, 0, 1, 0}); }
  // VS_FORMAT_UNCOMPRESSED (YUY2 GUID) or VS_FORMAT_MJPEG.
  ReportBuilder& Format(std::uint8_t subtype, std::uint8_t index, std::uint8_t frames = 1) {
    if (subtype == 0x04) {
      Bytes d = {27,   0x24, 0x04, index, frames, 'Y',  'U',  'Y',  '2',
                 0x00, 0x00, 0x10, 0x00,  0x80,   0x00, 0x00, 0xAA, 0x00,
                 0x38, 0x9B, 0x71, 16,    1,      0,    0,    0,    0};
      return Raw(d);
    }
    return Raw({11, 0x24, subtype, index, frames, 1, 1, 0, 0, 0, 0});
  }
  // A frame descriptor with a discrete list of intervals.
  ReportBuilder& Frame(std::uint8_t subtype, std::uint8_t index, ULONG width, ULONG height,
                       ULONG defaultInterval, const std::vector<ULONG>& intervals) {
    Bytes d = FrameHead(subtype, index, width, height, defaultInterval);
    d.push_back(static_cast<std::uint8_t>(intervals.size()));
    for (ULONG v : intervals) PutLe32(d, v);
    d[0] = static_cast<std::uint8_t>(d.size());
    return Raw(d);
  }
  // A frame descriptor with a continuous range (bFrameIntervalType 0).
  ReportBuilder& FrameRange(std::uint8_t subtype, std::uint8_t index, ULONG width, ULONG height,
                            ULONG defaultInterval, ULONG min, ULONG max, ULONG step) {
    Bytes d = FrameHead(subtype, index, width, height, defaultInterval);
    d.push_back(0);
    PutLe32(d, min);
    PutLe32(d, max);
    PutLe32(d, step);
    d[0] = static_cast<std::uint8_t>(d.size());
    return Raw(d);
  }
  ReportBuilder& ColorMatching() { return Raw({6, 0x24, 0x0D, 1, 1, 4}); }
  ReportBuilder& Endpoint(std::uint8_t address, ULONG maxPacketSize) {
    Bytes d = {7, 0x05, address, 0x05};
    PutLe16(d, maxPacketSize);
    d.push_back(1);
    return Raw(d);
  }
  ReportBuilder& Raw(const Bytes& d) {
    bytes_.insert(bytes_.end(), d.begin(), d.end());
    return *this;
  }

  // wTotalLength of the configuration descriptor covers everything after it.
  Bytes Build() const {
    Bytes b = bytes_;
    if (hasConfig_) {
      const std::size_t total = b.size() - configAt_;
      b[configAt_ + 2] = static_cast<std::uint8_t>(total);
      b[configAt_ + 3] = static_cast<std::uint8_t>(total >> 8);
    }
    return b;
  }

 private:
  static Bytes FrameHead(std::uint8_t subtype, std::uint8_t index, ULONG width, ULONG height,
                         ULONG defaultInterval) {
    Bytes d = {0, 0x24, subtype, index, 0};
    PutLe16(d, width);
    PutLe16(d, height);
    PutLe32(d, 0x00100000);  // dwMinBitRate
    PutLe32(d, 0x00800000);  // dwMaxBitRate
    PutLe32(d, width * height * 2);
    PutLe32(d, defaultInterval);
    return d;
  }

  Bytes bytes_;
  std::size_t configAt_ = 0;
  bool hasConfig_ = false;
};

// A camera with one streaming interface: a YUYV and an MJPEG format with a 320 x 240 frame each
// and alternate settings with the given wMaxPacketSize values.
inline ReportBuilder TypicalCamera(std::vector<ULONG> packetSizes = {0x0080, 0x0B20, 0x1400}) {
  ReportBuilder b;
  b.Device().Config().VideoControl(0).Streaming(1, 0).InputHeader();
  b.Format(0x04, 1, 2)
      .Frame(0x05, 1, 640, 480, 333333, {333333, 666666})
      .Frame(0x05, 2, 320, 240, 333333, {333333, 666666});
  b.Format(0x06, 2, 2)
      .Frame(0x07, 1, 640, 480, 333333, {333333})
      .Frame(0x07, 2, 320, 240, 333333, {333333, 500000})
      .ColorMatching();
  std::uint8_t alt = 1;
  for (ULONG size : packetSizes) b.Streaming(1, alt++).Endpoint(0x81, size);
  return b;
}

// One payload packet: the 12-byte header (bHeaderLength 12, bmHeaderInfo, PTS, SCR) and the
// payload.
inline Bytes Packet(ULONG presentationTime, const Bytes& payload, std::uint8_t info = 0x0C) {
  Bytes p = {12, info};
  PutLe32(p, presentationTime);
  p.insert(p.end(), {1, 2, 3, 4, 5, 6});
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// n bytes of a pattern that differs per seed, so that misplaced payloads show.
inline Bytes Pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

inline void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// Puts a report into the engine as FindCamera would.
inline void LoadReport(CaptureEngine& engine, const Bytes& report) {
  engine.report.length =
      static_cast<ULONG>(std::min<std::size_t>(report.size(), DeviceReportCapacity));
  std::copy(report.begin(), report.begin() + engine.report.length, engine.report.bytes);
}
