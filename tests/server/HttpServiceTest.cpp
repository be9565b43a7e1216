// The HTTP mode in process: the frame thread and the network thread run on a free loopback port,
// a thread of the test plays the camera (one MJPEG frame published every 10 ms, as a camera at
// 100 fps would), and the clients are real sockets. Failures of accept and of the send are
// injected through the system-call seam, and every test checks what the clients get.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CaptureEngine.h"
#include "FreePort.h"
#include "HttpService.h"
#include "InjectedFaults.h"
#include "ServiceTestSupport.h"

namespace {

using sys::Call;
using sys::Fault;

struct Response {
  std::string head;  // status line and fields, up to the empty line
  Bytes body;
  bool reset = false;
};

Response Split(const Bytes& bytes, bool reset) {
  Response r;
  r.reset = reset;
  const std::string text(bytes.begin(), bytes.end());
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) {
    r.head = text;
    return r;
  }
  r.head = text.substr(0, end + 2);
  r.body.assign(bytes.begin() + static_cast<std::ptrdiff_t>(end + 4), bytes.end());
  return r;
}

std::string StatusLine(const Response& r) { return r.head.substr(0, r.head.find("\r\n")); }

// The head without its Date field, which changes from second to second.
std::string HeadWithoutDate(const Response& r) {
  std::string head = r.head;
  const std::size_t date = head.find("Date: ");
  if (date != std::string::npos) head.erase(date, head.find("\r\n", date) + 2 - date);
  return head;
}

class HttpServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    port_ = PrepareService(service_, ring_, *codec_);
    service_.formatTag = FormatTagMjpeg;
    ASSERT_EQ(StartHttpService(service_), NO_ERROR);
    started_ = true;
    ASSERT_TRUE(console_.WaitForLine("On-line. Use Ctrl+Break to end."));
    camera_ = std::thread([this] { RunCamera(); });
  }

  // Stops the camera, then the service the way the exit routine does; nothing else was said.
  void TearDown() override {
    if (camera_.joinable()) {
      {
        std::lock_guard lock(cameraMutex_);
        cameraStop_ = true;
      }
      cameraWake_.notify_all();
      camera_.join();
    }
    if (!started_) return;
    service_.serverStopFlag.store(1);
    DosCloseEventSem(ring_.readyEvent);
    DosCloseEventSem(ring_.freeEvent);
    StopHttpService(service_);
    EXPECT_EQ(console_.Lines(), std::vector<std::string>{"On-line. Use Ctrl+Break to end."});
  }

  // The ring's producer, at the pace of a camera: a frame the ring has no room for is dropped,
  // as the obtain thread drops it.
  void RunCamera() {
    std::unique_lock lock(cameraMutex_);
    while (!cameraStop_) {
      std::uint8_t* start = ring_.producerCursor->start;
      std::copy(frame_.begin(), frame_.end(), start);
      if (PublishFrame(ring_, start + frame_.size()).outcome == PublishOutcome::Failed) return;
      cameraWake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return cameraStop_; });
    }
  }

  // One request on a new connection, and everything up to the server's close.
  Response Fetch(const std::string& request) {
    const int s = Connect(port_);
    EXPECT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    bool reset = false;
    const Bytes bytes = ReadAll(s, &reset);
    return Split(bytes, reset);
  }

  ConsoleCapture console_;
  // On the heap, as the codec context: the ring's slots make it large, and GoogleTest's
  // parameter interface must lie within 1 MiB of the fixture's start for the sanitizer.
  std::unique_ptr<FrameRing> ringStorage_ = std::make_unique<FrameRing>();
  FrameRing& ring_ = *ringStorage_;
  std::unique_ptr<CodecContext> codec_ = std::make_unique<CodecContext>();
  HttpService service_;
  bool started_ = false;
  unsigned port_ = 0;
  const Bytes frame_ = MjpegFrame(150000, 0x3C);  // more than a socket takes in one send
  std::thread camera_;
  std::mutex cameraMutex_;
  std::condition_variable cameraWake_;
  bool cameraStop_ = false;  // under cameraMutex_
};

// A failed accept passes over nothing: a client that failed in the backlog is the kernel's
// matter, and running out of descriptors pauses accepting for a moment. Either way the client
// gets the same page as one accepted at the first try.
class HttpAcceptFaultTest : public HttpServiceTest, public testing::WithParamInterface<int> {};

TEST_P(HttpAcceptFaultTest, TheClientIsServedAfterwards) {
  const Response expected = Fetch("GET / HTTP/1.0\r\n\r\n");
  ASSERT_EQ(StatusLine(expected), "HTTP/1.1 200 OK");
  InjectedFaults faults({{Call::Accept, Fault{GetParam()}, 0, 1}});
  const Response got = Fetch("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(faults.Injected(), 1);
  EXPECT_FALSE(got.reset);
  EXPECT_EQ(HeadWithoutDate(got), HeadWithoutDate(expected));
  EXPECT_EQ(got.body, expected.body);
}

INSTANTIATE_TEST_SUITE_P(InjectedFaults, HttpAcceptFaultTest,
                         testing::Values(ECONNABORTED, EPROTO, EMFILE, ENFILE, ENOBUFS, ENOMEM),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::string(strerrorname_np(param.param));
                         });

// The send of a snapshot (a head and a picture of 150,000 bytes in one sendmsg). A send that
// the socket refuses for now, or takes only in part, or that is interrupted, goes on where it
// stopped, so the client gets every byte in order; a send that fails resets that connection
// only, and the next client is served.
struct SendFault {
  const char* name;
  std::vector<InjectedFaults::Rule> rules;
  bool whole;  // false: the connection is reset
};

class HttpSendFaultTest : public HttpServiceTest, public testing::WithParamInterface<SendFault> {};

TEST_P(HttpSendFaultTest, ASnapshotArrivesWholeOrTheConnectionIsReset) {
  const SendFault& c = GetParam();
  const std::string request = "GET /snapshot.jpg HTTP/1.0\r\n\r\n";
  const Response expected = Fetch(request);
  ASSERT_EQ(StatusLine(expected), "HTTP/1.1 200 OK");
  ASSERT_EQ(expected.body, frame_);
  Response got;
  {
    InjectedFaults faults(c.rules);
    got = Fetch(request);
    EXPECT_GT(faults.Injected(), 0);
  }
  if (c.whole) {
    EXPECT_FALSE(got.reset);
    EXPECT_EQ(HeadWithoutDate(got), HeadWithoutDate(expected));
    EXPECT_EQ(got.body, frame_);
  } else {
    EXPECT_TRUE(got.reset);
    EXPECT_NE(got.body, frame_);
    const Response next = Fetch(request);
    EXPECT_EQ(StatusLine(next), "HTTP/1.1 200 OK");
    EXPECT_EQ(next.body, frame_);
  }
}

INSTANTIATE_TEST_SUITE_P(
    InjectedFaults, HttpSendFaultTest,
    testing::Values(
        SendFault{"WouldBlock", {{Call::SendMsg, Fault{EAGAIN}, 0, 3}}, true},
        SendFault{"Interrupted", {{Call::SendMsg, Fault{EINTR}, 0, 3}}, true},
        SendFault{"SevenBytesAtATime", {{Call::SendMsg, Fault{0, 7}}}, true},
        SendFault{"EverySecondSendShort", {{Call::SendMsg, Fault{0, 100}, 0, 0, 2}}, true},
        SendFault{"ShortThenBlocked",
                  {{Call::SendMsg, Fault{0, 1000}, 0, 1}, {Call::SendMsg, Fault{EAGAIN}, 0, 1}},
                  true},
        SendFault{"Reset", {{Call::SendMsg, Fault{ECONNRESET}, 0, 1}}, false},
        SendFault{"ResetAfterAPiece",
                  {{Call::SendMsg, Fault{0, 1000}, 0, 1}, {Call::SendMsg, Fault{EPIPE}, 0, 1}},
                  false}),
    [](const testing::TestParamInfo<SendFault>& param) { return std::string(param.param.name); });

// A stream part is three pieces (part head, picture, CR LF): sent 100 bytes at a time, the
// first part still arrives whole, followed by its CR LF and the next part's boundary.
TEST_F(HttpServiceTest, StreamPartsSentInSmallPiecesArriveWhole) {
  InjectedFaults faults({{Call::SendMsg, Fault{0, 100}}});
  const int s = Connect(port_);
  const std::string request = "GET /stream HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string got;
  const std::string partHead = "--lensboxframe\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                               std::to_string(frame_.size()) + "\r\n\r\n";
  const std::string nextBoundary = "\r\n--lensboxframe\r\n";
  std::size_t partAt = std::string::npos;
  char buffer[16384];
  while (partAt == std::string::npos ||
         got.size() < partAt + partHead.size() + frame_.size() + nextBoundary.size()) {
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, WaitMs), 1) << "the stream stopped";
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << "the stream ended";
    got.append(buffer, static_cast<std::size_t>(n));
    if (partAt == std::string::npos) partAt = got.find(partHead);
  }
  close(s);
  ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const std::size_t body = partAt + partHead.size();
  EXPECT_EQ(Bytes(got.begin() + static_cast<std::ptrdiff_t>(body),
                  got.begin() + static_cast<std::ptrdiff_t>(body + frame_.size())),
            frame_);
  EXPECT_EQ(got.substr(body + frame_.size(), nextBoundary.size()), nextBoundary);
  EXPECT_GT(faults.Injected(), static_cast<int>(frame_.size() / 100));
}

}  // namespace
