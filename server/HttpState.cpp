// The state document (HttpState.h).
#include "HttpState.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "CaptureEngine.h"
#include "Controls.h"
#include "HttpServiceState.h"
#include "JsonWriter.h"

namespace http {

void FrameRateMeter::Sample(Clock::time_point now, std::uint64_t frames) {
  // Samples closer than a second to the newest are dropped, so a full array spans at least three
  // seconds. count_ is tested first because points_[newest_] holds no sample until one is stored.
  if (count_ > 0 && now - points_[newest_].at < std::chrono::seconds(1)) return;
  // The first sample lands in slot 1, as newest_ starts at 0. Rate counts back from newest_, so
  // where the ring begins does not matter.
  newest_ = (newest_ + 1) % Points;
  points_[newest_] = {now, frames};
  if (count_ < Points) ++count_;
}

double FrameRateMeter::Rate(Clock::time_point now, std::uint64_t frames) const {
  if (count_ == 0) return 0;
  // Steps back count_ - 1 slots from the newest. Points is added before the subtraction so that
  // the unsigned index cannot wrap below zero: with newest_ 0 and count_ 4, (0 + 4 + 1 - 4) % 4 is
  // slot 1, the one Sample overwrites next.
  const Point& oldest = points_[(newest_ + Points + 1 - count_) % Points];
  const double seconds = std::chrono::duration<double>(now - oldest.at).count();
  // Keeps the divisor away from zero and a tiny interval from giving a wild rate. Past this point,
  // 90 more frames over 3 s give 30.
  if (seconds < 1.0) return 0;
  // The subtraction is unsigned, so `frames` must not be lower than the count given to Sample
  // earlier.
  return static_cast<double>(frames - oldest.frames) / seconds;
}

std::uint64_t FramesCaptured(const HttpServiceState& state) {
  const CaptureEngine* capture = state.owner->capture;
  // Relaxed order is enough: the count is used as a figure alone, and no other data is read on the
  // strength of it.
  return capture == nullptr ? 0 : capture->framesCompleted.load(std::memory_order_relaxed);
}

namespace {

// "046d:082d": vendor and product as four hexadecimal digits each, as lsusb shows them.
std::string UsbId(ULONG vendor, ULONG product) {
  // The masks limit each number to four digits, so nine characters and the terminator always fit.
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", vendor & 0xFFFF, product & 0xFFFF);
  return text;
}

// The format tag's four letters, most significant byte first ("MJPG", "YUYV").
std::string FourCc(ULONG tag) {
  std::string text(4, ' ');
  // The shift runs 24, 16, 8, 0 and the cast keeps the low byte: 0x4D4A5047 gives 4D, 4A, 50, 47,
  // which is "MJPG".
  for (int i = 0; i < 4; ++i)
    text[static_cast<std::size_t>(i)] = static_cast<char>(tag >> (24 - 8 * i));
  return text;
}

void WriteCamera(JsonWriter& json, const std::optional<ServedCamera>& camera) {
  json.Key("camera");
  // The key is already out, so a value has to follow it even without a camera.
  if (!camera) return json.Null();
  json.BeginObject();
  json.Key("vendor_product");
  json.String(UsbId(camera->vendorId, camera->productId));
  json.Key("format");
  json.String(FourCc(camera->formatTag));
  json.Key("width");
  json.Number(std::uint64_t{camera->width});
  json.Key("height");
  json.Number(std::uint64_t{camera->height});
  json.Key("frame_interval_100ns");
  json.Number(std::uint64_t{camera->frameInterval});
  json.EndObject();
}

void WriteDropped(JsonWriter& json, const CaptureEngine* capture) {
  // Without a capture engine each count is 0, so the object keeps the same fields either way.
  const auto count = [&](Rejection r) -> std::uint64_t {
    return capture == nullptr ? 0 : capture->rejections.Of(r);
  };
  json.Key("frames_dropped");
  json.BeginObject();
  json.Key("damaged");
  json.Number(count(Rejection::DamagedFrame));
  json.Key("header_length");
  json.Number(count(Rejection::HeaderLength));
  json.Key("missing_app0");
  json.Number(count(Rejection::MissingApp0));
  json.Key("frame_layout");
  json.Number(count(Rejection::FrameLayout));
  json.Key("ring_full");
  json.Number(capture == nullptr ? 0
                                 : capture->framesDroppedByRing.load(std::memory_order_relaxed));
  json.EndObject();
}

}  // namespace

std::string StateDocument(HttpServiceState& state, Clock::time_point now) {
  HttpService& service = *state.owner;
  std::size_t snapshotClients = 0;
  for (const auto& connection : state.connections) {
    const Connection& c = *connection;
    // A snapshot client counts from its wait for a picture until the picture is sent. The picture
    // test leaves out clients that are being sent a page, JSON or an error; stream clients have
    // their own counter.
    if (c.phase == Phase::AwaitingPicture ||
        (c.phase == Phase::Sending && !c.streaming && c.picture != nullptr))
      ++snapshotClients;
  }
  // Read once, so that frames_captured and measured_fps rest on the same count.
  const std::uint64_t captured = FramesCaptured(state);
  const Clock::rep newest = state.exchange.newestFrameAt.load(std::memory_order_relaxed);

  JsonWriter json;
  json.BeginObject();
  WriteCamera(json, CameraServed(service));
  json.Key("frames_captured");
  json.Number(captured);
  WriteDropped(json, service.capture);
  json.Key("measured_fps");
  json.Number(state.frameRate.Rate(now, captured), 2);
  json.Key("newest_frame_age_ms");
  // Zero stands for no frame yet; anything else is the clock's raw tick count, made into a time
  // point again below.
  if (newest == 0) {
    json.Null();
  } else {
    const auto age = now - Clock::time_point{Clock::duration{newest}};
    json.Number(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(age).count()));
  }
  json.Key("stream_clients");
  json.Number(std::uint64_t{state.streamClients});
  json.Key("snapshot_clients");
  json.Number(std::uint64_t{snapshotClients});
  // The controls' last values read or set: GET /controls asks the camera afresh, which this
  // page, polled often, leaves alone.
  json.Key("controls");
  json.BeginObject();
  if (service.controls != nullptr)
    for (const auto& [name, value] : KnownControlValues(*service.controls)) {
      json.Key(name);
      // The double overload keeps the sign of a negative value, and zero decimals write it as a
      // whole number.
      json.Number(static_cast<double>(value), 0);
    }
  json.EndObject();
  json.Key("outages");
  json.Number(std::uint64_t{service.outages.load(std::memory_order_relaxed)});
  json.Key("uptime_seconds");
  json.Number(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - state.startedAt).count()));
  json.EndObject();
  return json.Text();
}

}  // namespace http
