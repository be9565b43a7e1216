// The HTTP mode in process: the frame thread and the network thread run on a free loopback port,
// a thread of the test plays the camera (one MJPEG frame published every 10 ms, as a camera at
// 100 fps would), and the clients are real sockets. Failures of accept and of the send are
// injected through the system-call seam, and every test checks what the clients get. Access:
// requests as a table against a service with users, allowed names and origins, and the limits
// of the password checks under a flood of wrong passwords.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CaptureEngine.h"
#include "FreePort.h"
#include "HttpService.h"
#include "InjectedFaults.h"
#include "JfifHeader.h"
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

// The value of a field of the head ("" when it has none); names as the server writes them.
std::string Field(const Response& r, const std::string& name) {
  const std::size_t at = r.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const std::size_t start = at + name.size() + 4;
  return r.head.substr(start, r.head.find("\r\n", start) - start);
}

// The status lines of every response in `bytes`, in order (bodies told by Content-Length).
std::vector<std::string> StatusLines(const Bytes& bytes) {
  std::vector<std::string> lines;
  const std::string text(bytes.begin(), bytes.end());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    Response r;
    r.head = text.substr(at, end + 2 - at);
    lines.push_back(StatusLine(r));
    const std::string length = Field(r, "Content-Length");
    at = end + 4 + (length.empty() ? 0 : std::stoul(length));
  }
  return lines;
}

// The head without its Date field, which changes from second to second, and the picture's
// capture time.
std::string HeadWithoutTimes(const Response& r) {
  std::string head = r.head;
  for (const char* name : {"\r\nDate: ", "\r\nX-Timestamp: "}) {
    const std::size_t at = head.find(name);
    if (at != std::string::npos) head.erase(at + 2, head.find("\r\n", at + 2) + 2 - (at + 2));
  }
  return head;
}

// A listening socket on every address, on a port the kernel chose (into `port`).
int ListenOnAnyPort(unsigned& port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(s, 4096) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  port = ntohs(address.sin_port);
  return s;
}

class HttpServiceTest : public testing::Test {
 protected:
  // Settings of the service before it starts (access, in the tests of access).
  virtual void Configure() {}

  void SetUp() override {
    (void)PrepareService(service_, ring_, *codec_);
    // The listener is made here, on a port the kernel picks, and handed over as a service
    // manager would hand it: a port chosen free beforehand may be taken by another test's
    // client before the service binds it.
    service_.passedSockets[0] = ListenOnAnyPort(port_);
    ASSERT_GE(service_.passedSockets[0], 0);
    service_.passedSocketCount = 1;
    Configure();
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
      if (cameraPaused_) {
        cameraWake_.wait(lock, [this] { return cameraStop_ || !cameraPaused_; });
        continue;
      }
      const Bytes& frame = nextFrame_.empty() ? frame_ : nextFrame_;
      std::uint8_t* start = ring_.producerCursor->start;
      std::copy(frame.begin(), frame.end(), start);
      if (PublishFrame(ring_, start + frame.size()).outcome == PublishOutcome::Failed) return;
      if (capture_ != nullptr) capture_->framesCompleted.fetch_add(1, std::memory_order_relaxed);
      cameraWake_.wait_for(lock, std::chrono::milliseconds(cameraIntervalMs_),
                           [this] { return cameraStop_; });
    }
  }

  // The camera goes away (no frame comes any more) or comes back as a new stream of `frame`.
  void PauseCamera() {
    std::lock_guard lock(cameraMutex_);
    cameraPaused_ = true;
  }
  void ResumeCameraAsNewStream(ULONG generation, const Bytes& frame) {
    {
      std::lock_guard lock(cameraMutex_);
      ring_.producerGeneration = generation;  // no producer runs while paused
      nextFrame_ = frame;
      cameraPaused_ = false;
    }
    cameraWake_.notify_all();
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
  int cameraIntervalMs_ = 10;
  std::thread camera_;
  std::mutex cameraMutex_;
  std::condition_variable cameraWake_;
  bool cameraStop_ = false;    // under cameraMutex_
  bool cameraPaused_ = false;  // under cameraMutex_
  Bytes nextFrame_;            // under cameraMutex_: instead of frame_ when not empty
  // Counts the camera's frames as the obtain thread does, when a test gives the service one.
  std::unique_ptr<CaptureEngine> capture_;
};

// A /stream client: the response head, then one part after the other.
class StreamClient {
 public:
  explicit StreamClient(unsigned port) : s_(Connect(port)) {
    const std::string request = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(send(s_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    head_ = Until("\r\n\r\n");
  }
  ~StreamClient() { close(s_); }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  const std::string& Head() const { return head_; }

  // The next part's picture; empty when the stream ended or stalled.
  Bytes Part() {
    const std::string head = Until("\r\n\r\n");
    const std::string length = "Content-Length: ";
    const std::size_t at = head.find(length);
    if (head.rfind("--lensboxframe\r\n", 0) != 0 || at == std::string::npos) return {};
    const std::size_t size = std::stoul(head.substr(at + length.size()));
    const std::string picture = Exactly(size);
    if (picture.size() != size || Exactly(2) != "\r\n") return {};
    return Bytes(picture.begin(), picture.end());
  }

 private:
  bool Fill() {
    pollfd p{s_, POLLIN, 0};
    if (poll(&p, 1, WaitMs) != 1) return false;
    char chunk[65536];
    const ssize_t n = recv(s_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::string Until(const std::string& mark) {
    std::size_t at;
    while ((at = buffer_.find(mark)) == std::string::npos)
      if (!Fill()) return {};
    std::string data = buffer_.substr(0, at + mark.size());
    buffer_.erase(0, at + mark.size());
    return data;
  }
  std::string Exactly(std::size_t n) {
    while (buffer_.size() < n)
      if (!Fill()) return {};
    std::string data = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return data;
  }

  int s_;
  std::string buffer_;
  std::string head_;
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
  EXPECT_EQ(HeadWithoutTimes(got), HeadWithoutTimes(expected));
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
    EXPECT_EQ(HeadWithoutTimes(got), HeadWithoutTimes(expected));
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

// While no stream runs a stream viewer keeps its connection and gets the placeholder (our own
// JFIF stream, the same picture every second) and a snapshot gets 503; once a new stream runs,
// the viewer gets its frames and never again a frame from before the outage.
TEST_F(HttpServiceTest, AStreamShowsThePlaceholderThroughAnOutageThenOnlyTheNewStream) {
  StreamClient stream(port_);
  ASSERT_EQ(stream.Head().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ASSERT_EQ(stream.Part(), frame_);

  PauseCamera();
  service_.liveGeneration.store(NoStream);  // as the obtain thread does when the stream is lost
  WakeHttpService(service_);
  Bytes placeholder;
  do {
    placeholder = stream.Part();
    ASSERT_FALSE(placeholder.empty()) << "the stream ended";
  } while (placeholder == frame_);  // parts already on their way
  const std::string comment = "Tev's Lensbox";
  ASSERT_GT(placeholder.size(), JfifHeaderSize);
  EXPECT_EQ(std::string(placeholder.begin() + 24, placeholder.begin() + 37), comment);
  EXPECT_EQ(stream.Part(), placeholder);
  const Response refused = Fetch("GET /snapshot.jpg HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(refused.head.find("\r\nRetry-After: 1\r\n"), std::string::npos);

  const Bytes newFrame = MjpegFrame(120000, 0x5A);
  ResumeCameraAsNewStream(1, newFrame);
  service_.liveGeneration.store(1);
  WakeHttpService(service_);
  Bytes part;
  do {
    part = stream.Part();
  } while (part == placeholder);
  EXPECT_EQ(part, newFrame);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stream.Part(), newFrame);
}

// A stream part is three pieces (part head, picture, CR LF): sent 100 bytes at a time, the
// first part still arrives whole, followed by its CR LF and the next part's boundary.
TEST_F(HttpServiceTest, StreamPartsSentInSmallPiecesArriveWhole) {
  InjectedFaults faults({{Call::SendMsg, Fault{0, 100}}});
  const int s = Connect(port_);
  const std::string request = "GET /stream HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string got;
  // The part head up to its capture time, which differs per part, and then the empty line.
  const std::string partHead = "--lensboxframe\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                               std::to_string(frame_.size()) + "\r\nX-Timestamp: ";
  const std::string nextBoundary = "\r\n--lensboxframe\r\n";
  std::size_t body = std::string::npos;
  char buffer[16384];
  while (body == std::string::npos || got.size() < body + frame_.size() + nextBoundary.size()) {
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, WaitMs), 1) << "the stream stopped";
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << "the stream ended";
    got.append(buffer, static_cast<std::size_t>(n));
    const std::size_t partAt = got.find(partHead);
    const std::size_t headEnd =
        partAt == std::string::npos ? std::string::npos : got.find("\r\n\r\n", partAt);
    if (body == std::string::npos && headEnd != std::string::npos) body = headEnd + 4;
  }
  close(s);
  ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(Bytes(got.begin() + static_cast<std::ptrdiff_t>(body),
                  got.begin() + static_cast<std::ptrdiff_t>(body + frame_.size())),
            frame_);
  EXPECT_EQ(got.substr(body + frame_.size(), nextBoundary.size()), nextBoundary);
  EXPECT_GT(faults.Injected(), static_cast<int>(frame_.size() / 100));
}

// "open sesame" for user "viewer", as mkpasswd -m bcrypt made it: bcrypt at cost 5 checks in
// milliseconds, so a test can ask for many checks.
constexpr const char* ViewerHash = "$2b$05$59rKowL/ViNDlS4oU/QjUOa.aT41K.UWd7XJRBK4ooZv7fTOlsR8q";

std::string BasicOf(const std::string& userAndPassword) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < userAndPassword.size(); i += 3) {
    std::uint32_t group = 0;
    const std::size_t n = std::min<std::size_t>(3, userAndPassword.size() - i);
    for (std::size_t k = 0; k < 3; ++k)
      group = group << 8 |
              (k < n ? static_cast<std::uint8_t>(userAndPassword[i + k]) : std::uint32_t{0});
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? digits[group >> (18 - 6 * k) & 0x3F] : '=';
  }
  return "Authorization: Basic " + out + "\r\n";
}

// The value of a field of a response head, or nullopt.
std::optional<std::string> FieldOf(const Response& r, const std::string& name) {
  const std::string marker = "\r\n" + name + ": ";
  const std::size_t at = r.head.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + marker.size();
  return r.head.substr(start, r.head.find("\r\n", start) - start);
}

class HttpAccessTest : public HttpServiceTest {
 protected:
  void Configure() override {
    service_.access.users = {{"viewer", ViewerHash}};
    service_.access.allowedHosts = {"camera.example.org"};
    service_.access.allowedOrigins = {"https://app.example"};
    // The flood of wrong passwords comes from the good user's address, with more connections
    // at once than an address's default share: the password checks are tested here, not that.
    service_.connectionsPerAddress = 64;
  }
  std::string Request(const std::string& firstLine, const std::string& fields) {
    return firstLine + " HTTP/1.1\r\n" + fields + "Connection: close\r\n\r\n";
  }
};

struct AccessCase {
  const char* name;
  const char* firstLine;
  std::string fields;
  int status;
  std::vector<std::pair<std::string, std::string>> present;  // fields with these values
  std::vector<std::string> absent;                           // fields not there
};

const std::string Local = "Host: 127.0.0.1\r\n";
const std::string Good = BasicOf("viewer:open sesame");
const std::string Challenge = "Basic realm=\"lensbox\", charset=\"UTF-8\"";
const std::string FromApp = "Origin: https://app.example\r\n";

const AccessCase AccessCases[] = {
    // With a credentials file, every URL asks for a user, and only a user of it passes.
    {"NoCredentials", "GET /snapshot.jpg", Local, 401, {{"WWW-Authenticate", Challenge}}, {}},
    {"NoCredentialsUnknownPath", "GET /nothing", Local, 401, {{"WWW-Authenticate", Challenge}}, {}},
    {"NoCredentialsHead", "HEAD /stream", Local, 401, {{"WWW-Authenticate", Challenge}}, {}},
    {"GoodCredentials",
     "GET /",
     Local + Good,
     200,
     {{"Content-Type", "text/html; charset=utf-8"}},
     {"WWW-Authenticate"}},
    {"GoodCredentialsSnapshot",
     "GET /snapshot.jpg",
     Local + Good,
     200,
     {{"Content-Type", "image/jpeg"}},
     {}},
    {"GoodCredentialsUnknownPath", "GET /nothing", Local + Good, 404, {}, {"WWW-Authenticate"}},
    {"WrongPassword",
     "GET /",
     Local + BasicOf("viewer:open sesame!"),
     401,
     {{"WWW-Authenticate", Challenge}},
     {}},
    {"UnknownUser",
     "GET /",
     Local + BasicOf("admin:open sesame"),
     401,
     {{"WWW-Authenticate", Challenge}},
     {}},
    {"UserInOtherCase", "GET /", Local + BasicOf("Viewer:open sesame"), 401, {}, {}},
    {"MalformedBase64",
     "GET /",
     Local + "Authorization: Basic dmlld2V!\r\n",
     401,
     {{"WWW-Authenticate", Challenge}},
     {}},
    {"OtherScheme",
     "GET /",
     Local + "Authorization: Bearer dmlld2VyOm9wZW4gc2VzYW1l\r\n",
     401,
     {},
     {}},
    // The name a request is for is checked first: a rebound name learns nothing, not even
    // that a password would be asked for.
    {"RebindingName",
     "GET /snapshot.jpg",
     "Host: attacker.example:14225\r\n" + Good,
     421,
     {},
     {"WWW-Authenticate"}},
    {"RebindingNameNoCredentials",
     "GET /",
     "Host: attacker.example\r\n",
     421,
     {},
     {"WWW-Authenticate"}},
    {"OtherAddress", "GET /", "Host: 192.0.2.1:14225\r\n" + Good, 421, {}, {}},
    {"AllowedName", "GET /", "Host: camera.example.org:14225\r\n" + Good, 200, {}, {}},
    {"LocalhostOnEveryAddress", "GET /", "Host: localhost:14225\r\n" + Good, 200, {}, {}},
    {"AbsoluteFormNamesTheHost", "GET http://attacker.example/", Local + Good, 421, {}, {}},
    // CORS: the allowed origin is named back, with credentials; others only learn that the
    // answer varies by origin.
    {"AllowedOrigin",
     "GET /",
     Local + Good + FromApp,
     200,
     {{"Access-Control-Allow-Origin", "https://app.example"},
      {"Access-Control-Allow-Credentials", "true"},
      {"Vary", "Origin"}},
     {}},
    {"OtherOrigin",
     "GET /",
     Local + Good + "Origin: https://attacker.example\r\n",
     200,
     {{"Vary", "Origin"}},
     {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials"}},
    {"AllowedOriginRefused",
     "GET /",
     Local + FromApp,
     401,
     {{"Access-Control-Allow-Origin", "https://app.example"}, {"WWW-Authenticate", Challenge}},
     {}},
    // A preflight carries no credentials and is answered for the allowed origin only.
    {"Preflight",
     "OPTIONS /snapshot.jpg",
     Local + FromApp +
         "Access-Control-Request-Method: GET\r\n"
         "Access-Control-Request-Headers: authorization\r\n",
     204,
     {{"Access-Control-Allow-Origin", "https://app.example"},
      {"Access-Control-Allow-Methods", "GET, HEAD"},
      {"Access-Control-Allow-Headers", "Authorization"},
      {"Vary", "Origin"}},
     {"WWW-Authenticate", "Content-Length"}},
    {"PreflightOfOtherOrigin",
     "OPTIONS /snapshot.jpg",
     Local + "Origin: https://attacker.example\r\nAccess-Control-Request-Method: GET\r\n",
     401,
     {},
     {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods"}},
    {"PreflightOfRebindingName",
     "OPTIONS /snapshot.jpg",
     "Host: attacker.example\r\n" + FromApp + "Access-Control-Request-Method: GET\r\n",
     421,
     {},
     {"Access-Control-Allow-Methods"}},
    {"OptionsWithCredentials", "OPTIONS /", Local + Good, 405, {}, {}},
};

class HttpAccessTableTest : public HttpAccessTest,
                            public testing::WithParamInterface<AccessCase> {};

TEST_P(HttpAccessTableTest, AnswersAsTheRulesSay) {
  const AccessCase& c = GetParam();
  const Response got = Fetch(Request(c.firstLine, c.fields));
  EXPECT_EQ(StatusLine(got).substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << got.head;
  for (const auto& [name, value] : c.present) EXPECT_EQ(FieldOf(got, name), value) << name;
  for (const std::string& name : c.absent) EXPECT_EQ(FieldOf(got, name), std::nullopt) << name;
  if (c.status == 200 && std::string(c.firstLine) == "GET /snapshot.jpg") {
    EXPECT_EQ(got.body, frame_);
  }
}

INSTANTIATE_TEST_SUITE_P(Access, HttpAccessTableTest, testing::ValuesIn(AccessCases),
                         [](const testing::TestParamInfo<AccessCase>& p) {
                           return std::string(p.param.name);
                         });

// Without access options: no password, no CORS field at all, and still no rebound name.
TEST_F(HttpServiceTest, WithoutAccessOptionsNoCorsAndStillNoRebinding) {
  const Response page = Fetch(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://app.example\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(page), "HTTP/1.1 200 OK");
  EXPECT_EQ(page.head.find("Access-Control-"), std::string::npos) << page.head;
  EXPECT_EQ(FieldOf(page, "Vary"), std::nullopt);
  const Response rebound =
      Fetch("GET /snapshot.jpg HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(rebound), "HTTP/1.1 421 Misdirected Request");
}

// Many wrong passwords at once from one address: a few are checked, the others are refused
// with 429 at once; a user whose password was checked before keeps being let in meanwhile, and
// a wrong password sent again is refused from memory, never checked again.
TEST_F(HttpAccessTest, AFloodOfWrongPasswordsIsBoundedAndTheGoodUserStays) {
  const auto status = [](const Response& r) { return StatusLine(r).substr(9, 3); };
  ASSERT_EQ(status(Fetch(Request("GET /", Local + Good))), "200");

  constexpr int Flood = 40;
  std::vector<int> sockets;
  for (int i = 0; i < Flood; ++i) {
    const int s = Connect(port_);
    const std::string request =
        Request("GET /", Local + BasicOf("viewer:guess" + std::to_string(i)));
    EXPECT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    sockets.push_back(s);
  }
  // While the checks run, the checked user goes on.
  EXPECT_EQ(status(Fetch(Request("GET /", Local + Good))), "200");
  int refused = 0, limited = 0;
  for (int s : sockets) {
    const Response r = Split(ReadAll(s), false);
    const std::string code = status(r);
    if (code == "401") ++refused;
    if (code == "429") {
      ++limited;
      EXPECT_EQ(FieldOf(r, "Retry-After"), "1");
    }
    EXPECT_TRUE(code == "401" || code == "429" || code == "503") << r.head;
  }
  EXPECT_GE(refused, 1);
  EXPECT_GE(limited, Flood / 2) << "at most a few checks are started for one address";
  EXPECT_EQ(status(Fetch(Request("GET /snapshot.jpg", Local + Good))), "200");
}

TEST_F(HttpAccessTest, AWrongPasswordSentAgainIsRefusedWithoutACheck) {
  const auto status = [](const Response& r) { return StatusLine(r).substr(9, 3); };
  const std::string wrong = Request("GET /", Local + BasicOf("viewer:stale"));
  ASSERT_EQ(status(Fetch(wrong)), "401");
  // Far more than an address may start checks for: each one is remembered as wrong.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(status(Fetch(wrong)), "401") << i;
}

// What arrives on `s` until `mark` has come, or until the connection ends (then without it).
std::string ReadUntil(int s, const std::string& mark) {
  std::string got;
  char buffer[4096];
  while (got.find(mark) == std::string::npos) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, WaitMs) != 1) {
      ADD_FAILURE() << "no " << mark << " in time";
      break;
    }
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

void SendRequest(int s, const std::string& request) {
  EXPECT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
}

// The limits on connections at once: holders are stream clients from 127.0.0.1 (each admitted
// once its first part has come), kept reading by a thread of the test so that none is cut
// off; then a snapshot from 127.0.0.1 and one from 127.0.0.2 are either served or turned
// away with a whole 503 and a close.
struct LimitCase {
  const char* name;
  std::size_t maxConnections;
  std::size_t perAddress;
  std::size_t holders;
  bool sameAddressServed;
  bool otherAddressServed;
};

class HttpLimitTest : public HttpServiceTest, public testing::WithParamInterface<LimitCase> {
 protected:
  void Configure() override {
    service_.maxConnections = GetParam().maxConnections;
    service_.connectionsPerAddress = GetParam().perAddress;
    cameraIntervalMs_ = 100;  // the holders' reading stays light
  }

  void TearDown() override {
    StopHolders();
    HttpServiceTest::TearDown();
  }

  // A stream client from `source` whose first part has begun to arrive.
  int Hold(const char* source) {
    const int s = Connect(port_, 0, source);
    SendRequest(s, "GET /stream HTTP/1.0\r\n\r\n");
    const std::string got = ReadUntil(s, "--lensboxframe");
    EXPECT_NE(got.find("--lensboxframe"), std::string::npos)
        << "a holder was turned away: " << got.substr(0, got.find("\r\n"));
    return s;
  }

  void StartHolders(std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) holders_.push_back(Hold("127.0.0.1"));
    drain_ = std::thread([this] {
      std::vector<pollfd> fds;
      for (int s : holders_) fds.push_back(pollfd{s, POLLIN, 0});
      char buffer[65536];
      while (!drainStop_.load()) {
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (pollfd& p : fds)
          if (p.revents != 0 && recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) p.fd = -1;
      }
    });
  }

  void StopHolders() {
    drainStop_.store(true);
    if (drain_.joinable()) drain_.join();
    for (int s : holders_) close(s);
    holders_.clear();
  }

  Response SnapshotFrom(const char* source) {
    const int s = Connect(port_, 0, source);
    SendRequest(s, "GET /snapshot.jpg HTTP/1.0\r\n\r\n");
    bool reset = false;
    const Bytes bytes = ReadAll(s, &reset);
    return Split(bytes, reset);
  }

  void ExpectServed(const Response& r, bool served, const char* who) {
    EXPECT_FALSE(r.reset) << who;
    if (served) {
      EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK") << who;
      EXPECT_EQ(r.body, frame_) << who;
    } else {
      EXPECT_EQ(StatusLine(r), "HTTP/1.1 503 Service Unavailable") << who;
      EXPECT_NE(r.head.find("Retry-After: 1\r\n"), std::string::npos) << who;
      EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "503 Service Unavailable\n") << who;
    }
  }

  std::vector<int> holders_;
  std::thread drain_;
  std::atomic<bool> drainStop_{false};
};

TEST_P(HttpLimitTest, AClientIsServedOrTurnedAwayWithA503) {
  const LimitCase& c = GetParam();
  StartHolders(c.holders);
  ExpectServed(SnapshotFrom("127.0.0.1"), c.sameAddressServed, "127.0.0.1");
  ExpectServed(SnapshotFrom("127.0.0.2"), c.otherAddressServed, "127.0.0.2");
  // Once the holders have gone, their address counts nothing any more: served again, as soon
  // as the service has seen them close.
  StopHolders();
  Response again = SnapshotFrom("127.0.0.1");
  for (int tries = 0; StatusLine(again) != "HTTP/1.1 200 OK" && tries < 600; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    again = SnapshotFrom("127.0.0.1");
  }
  ExpectServed(again, true, "127.0.0.1 after the holders closed");
}

INSTANTIATE_TEST_SUITE_P(
    Limits, HttpLimitTest,
    testing::Values(LimitCase{"BelowBoth", 8, 4, 3, true, true},
                    LimitCase{"OverItsAddressShare", 8, 3, 3, false, true},
                    LimitCase{"LastFreeConnectionKeptForANewAddress", 4, 8, 3, false, true},
                    LimitCase{"OneAtATime", 1, 1, 0, true, true}),
    [](const testing::TestParamInfo<LimitCase>& param) { return std::string(param.param.name); });

// Waits for the end of connection `s` without reading what it holds (events 0: poll reports
// only the end), and tells whether the service reset it.
bool EndsInReset(int s) {
  pollfd p{s, 0, 0};
  if (poll(&p, 1, WaitMs) != 1) {
    ADD_FAILURE() << "the connection was never cut off";
    return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length), 0);
  return error == ECONNRESET;
}

// A stream client that takes no byte is reset once the service has waited for it long enough,
// and the next client is served.
TEST_F(HttpServiceTest, AStreamClientThatTakesNothingIsReset) {
  const int stalled = Connect(port_, 4096);
  SendRequest(stalled, "GET /stream HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(EndsInReset(stalled));
  close(stalled);
  const Response next = Fetch("GET /snapshot.jpg HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(next), "HTTP/1.1 200 OK");
}

// The deadline runs from the last byte the socket took, not from the last time it reported
// room: here it reports room all the time (the client reads everything) but every send after
// the response head is refused, and the connection must still be reset.
TEST_F(HttpServiceTest, AStreamWhoseSendsTakeNothingIsResetThoughTheSocketHasRoom) {
  InjectedFaults faults(
      {{Call::SendMsg, Fault{0, 1000}, 0, 1}, {Call::SendMsg, Fault{EAGAIN}, 0, 0}});
  const int s = Connect(port_);
  SendRequest(s, "GET /stream HTTP/1.0\r\n\r\n");
  const std::string got = ReadUntil(s, "\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_TRUE(EndsInReset(s));
  close(s);
  EXPECT_GT(faults.Injected(), 1);
}

// An X-Timestamp value, "seconds.microseconds" with six digits behind the point, in
// microseconds since the epoch; -1 when it has another form.
long long TimestampMicros(const std::string& value) {
  const std::size_t point = value.find('.');
  if (point == std::string::npos || point == 0 || value.size() - point - 1 != 6) return -1;
  for (std::size_t i = 0; i < value.size(); ++i)
    if (i != point && (value[i] < '0' || value[i] > '9')) return -1;
  return std::stoll(value.substr(0, point)) * 1000000 + std::stoll(value.substr(point + 1));
}

long long NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every picture says when its frame was complete, on the wall clock: a snapshot in its response
// head, each part of the stream in its part head. Each is a frame completed after its request,
// so its time lies between the request and the answer, and the parts' times go forward.
TEST_F(HttpServiceTest, EveryPictureCarriesItsCaptureTime) {
  const long long beforeSnapshot = NowMicros();
  const Response snapshot = Fetch("GET /snapshot.jpg HTTP/1.0\r\n\r\n");
  const long long afterSnapshot = NowMicros();
  ASSERT_EQ(snapshot.body, frame_);
  const long long taken = TimestampMicros(Field(snapshot, "X-Timestamp"));
  EXPECT_GE(taken, beforeSnapshot) << snapshot.head;
  EXPECT_LE(taken, afterSnapshot) << snapshot.head;

  const long long beforeStream = NowMicros();
  const int s = Connect(port_);
  const std::string request = "GET /stream HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string got;
  std::vector<long long> times;
  std::size_t at = 0;  // where the next part's boundary is looked for
  char buffer[16384];
  while (times.size() < 3) {
    const std::size_t part = got.find("--lensboxframe\r\n", at);
    const std::size_t headEnd =
        part == std::string::npos ? std::string::npos : got.find("\r\n\r\n", part);
    if (headEnd != std::string::npos) {
      Response head;
      head.head = got.substr(part, headEnd + 2 - part);
      times.push_back(TimestampMicros(Field(head, "X-Timestamp")));
      at = headEnd + 4 + std::stoul(Field(head, "Content-Length"));
      continue;
    }
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, WaitMs), 1) << "the stream stopped";
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << "the stream ended";
    got.append(buffer, static_cast<std::size_t>(n));
  }
  const long long afterStream = NowMicros();
  close(s);
  EXPECT_GE(times[0], beforeStream);
  EXPECT_LT(times[0], times[1]);
  EXPECT_LT(times[1], times[2]);
  EXPECT_LE(times[2], afterStream);
}

// What each request gets, as a table: the status, the connection's end, the fields that matter.
// Unknown methods are 501 whatever the path, a known one the resource does not take 405; a body
// whose end cannot be found is 400 and a close; the other names of the snapshot and the stream.
struct ServiceCase {
  const char* name;
  std::string request;
  const char* status;
  const char* connection;                                        // the Connection field
  std::vector<std::pair<const char*, const char*>> fields = {};  // more fields the head must hold
  bool picture = false;                                          // the body is the camera's frame
};

class HttpServiceTableTest : public HttpServiceTest,
                             public testing::WithParamInterface<ServiceCase> {};

TEST_P(HttpServiceTableTest, AnswersAsTheTableSays) {
  const ServiceCase& c = GetParam();
  const Response got = Fetch(c.request);
  EXPECT_FALSE(got.reset);
  EXPECT_EQ(StatusLine(got), c.status);
  EXPECT_EQ(Field(got, "Connection"), c.connection);
  for (const auto& [name, value] : c.fields) EXPECT_EQ(Field(got, name), value) << name;
  if (c.picture) {
    EXPECT_EQ(got.body, frame_);
  }
}

const std::string Close = "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Http, HttpServiceTableTest,
    testing::Values(
        ServiceCase{"UnknownMethod", "BREW / HTTP/1.1\r\n" + Close, "HTTP/1.1 501 Not Implemented",
                    "close"},
        ServiceCase{"UnknownMethodOnAnUnknownPath", "BREW /nothing HTTP/1.1\r\n" + Close,
                    "HTTP/1.1 501 Not Implemented", "close"},
        ServiceCase{"NineThousandByteMethod", std::string(9000, 'M') + " / HTTP/1.1\r\n" + Close,
                    "HTTP/1.1 501 Not Implemented", "close"},
        ServiceCase{"KnownMethodNotTaken",
                    "DELETE /snapshot.jpg HTTP/1.1\r\n" + Close,
                    "HTTP/1.1 405 Method Not Allowed",
                    "close",
                    {{"Allow", "GET, HEAD"}}},
        ServiceCase{"KnownMethodOnAnUnknownPath", "DELETE /nothing HTTP/1.1\r\n" + Close,
                    "HTTP/1.1 404 Not Found", "close"},
        // No Connection: close in these two: the server ends the connection by itself.
        ServiceCase{"GzipBody",
                    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\nxxxxxxxx",
                    "HTTP/1.1 400 Bad Request", "close"},
        ServiceCase{"ChunkedBodyIsAnsweredAndTheConnectionClosed",
                    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n",
                    "HTTP/1.1 200 OK",
                    "close",
                    {{"Content-Type", "text/html; charset=utf-8"}}},
        ServiceCase{"SnapshotWithoutSuffix",
                    "GET /snapshot HTTP/1.1\r\n" + Close,
                    "HTTP/1.1 200 OK",
                    "close",
                    {{"Content-Type", "image/jpeg"}},
                    true},
        ServiceCase{"ActionSnapshot",
                    "GET /?action=snapshot HTTP/1.1\r\n" + Close,
                    "HTTP/1.1 200 OK",
                    "close",
                    {{"Content-Type", "image/jpeg"}},
                    true},
        ServiceCase{"StreamMjpgHead",
                    "HEAD /stream.mjpg HTTP/1.1\r\n" + Close,
                    "HTTP/1.1 200 OK",
                    "close",
                    {{"Content-Type", "multipart/x-mixed-replace; boundary=lensboxframe"}}},
        ServiceCase{"ActionStreamHead",
                    "HEAD /?action=stream HTTP/1.1\r\n" + Close,
                    "HTTP/1.1 200 OK",
                    "close",
                    {{"Content-Type", "multipart/x-mixed-replace; boundary=lensboxframe"}}},
        ServiceCase{"OtherAction", "GET /?action=command HTTP/1.1\r\n" + Close,
                    "HTTP/1.1 404 Not Found", "close"}),
    [](const testing::TestParamInfo<ServiceCase>& param) { return std::string(param.param.name); });

// A client that sends several requests and then shuts its side gets an answer to each, in
// order, and then the close; the snapshot among them waits for a frame while the end of the
// client's input is already known.
class HttpHalfCloseTest : public HttpServiceTest,
                          public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(HttpHalfCloseTest, EveryRequestBeforeTheEndIsAnswered) {
  const std::vector<std::string>& paths = GetParam();
  std::string requests;
  for (const std::string& path : paths)
    requests += "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const int s = Connect(port_);
  ASSERT_EQ(send(s, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  ASSERT_EQ(shutdown(s, SHUT_WR), 0);
  bool reset = false;
  const Bytes answer = ReadAll(s, &reset);
  EXPECT_FALSE(reset);
  EXPECT_EQ(StatusLines(answer), std::vector<std::string>(paths.size(), "HTTP/1.1 200 OK"));
}

INSTANTIATE_TEST_SUITE_P(Http, HttpHalfCloseTest,
                         testing::Values(std::vector<std::string>{"/snapshot.jpg", "/", "/"},
                                         std::vector<std::string>{"/", "/snapshot.jpg", "/",
                                                                  "/snapshot.jpg"}),
                         [](const testing::TestParamInfo<std::vector<std::string>>& param) {
                           return "Pipeline" + std::to_string(param.index);
                         });

// The time a request has runs from its first byte, not from the accept: a connection may be
// idle first (up to its own limit, after which it is closed without an answer) and then send a
// whole request in time. Each case shortens one limit and leaves the other at a minute.
class HttpTimeoutTest : public HttpServiceTest {
 protected:
  void Configure() override {
    const bool idle =
        std::string(testing::UnitTest::GetInstance()->current_test_info()->name()).find("Idle") !=
        std::string::npos;
    service_.idleTimeoutMs = idle ? 300 : 60000;
    service_.requestTimeoutMs = idle ? 60000 : 300;
  }
};

TEST_F(HttpTimeoutTest, IdleConnectionsAreClosedWithoutAnAnswer) {
  bool reset = false;
  EXPECT_EQ(ReadAll(Connect(port_), &reset), Bytes{});  // a connection that never sends
  EXPECT_FALSE(reset);
  // One kept open after its answer: the answer, then the quiet close.
  const int s = Connect(port_);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_EQ(StatusLines(ReadAll(s, &reset)), std::vector<std::string>{"HTTP/1.1 200 OK"});
  EXPECT_FALSE(reset);
}

TEST_F(HttpTimeoutTest, TheRequestTimeRunsFromItsFirstByte) {
  const int s = Connect(port_);
  // Longer than a request may take, spent before the request begins: the scene, not a wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const std::string request = "GET / HTTP/1.1\r\n" + Close;
  ASSERT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_EQ(StatusLines(ReadAll(s)), std::vector<std::string>{"HTTP/1.1 200 OK"});
  // A request that begins and does not end in time is told so.
  EXPECT_EQ(StatusLine(Fetch("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")),
            "HTTP/1.1 408 Request Timeout");
}

// The state document: the camera described by the main thread (or none), the frames counted
// by the capture engine and by the service's own check, the measured rate, the clients.
class HttpStateTest : public HttpServiceTest {
 protected:
  void Configure() override {
    capture_ = std::make_unique<CaptureEngine>();
    service_.capture = capture_.get();
    DescribeCamera(service_, ServedCamera{0x046D, 0x82D, FormatTagMjpeg, 640, 480, 333333});
  }

  std::string State() {
    const Response r = Fetch("GET /state HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
    EXPECT_EQ(Field(r, "Content-Type"), "application/json");
    EXPECT_EQ(Field(r, "Content-Length"), std::to_string(r.body.size()));
    return std::string(r.body.begin(), r.body.end());
  }

  // The number behind "key": in the document, or -1 when there is none.
  static double NumberOf(const std::string& document, const std::string& key) {
    const std::size_t at = document.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    const char* start = document.c_str() + at + key.size() + 3;
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    return end == start ? -1 : value;
  }

  // Documents until one satisfies `done`, or the last after the wide limit.
  template <typename Done>
  std::string StateWhen(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    std::string document = State();
    while (!done(document) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      document = State();
    }
    return document;
  }
};

TEST_F(HttpStateTest, TellsTheCameraItsFramesAndItsClients) {
  capture_->rejections.Count(Rejection::DamagedFrame);
  capture_->rejections.Count(Rejection::DamagedFrame);
  capture_->framesDroppedByRing.store(3);
  service_.outages.store(1);
  // A stream client, counted once it has its first part.
  const int stream = Connect(port_);
  const std::string request = "GET /stream HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(stream, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char first[256];
  pollfd p{stream, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, WaitMs), 1);
  ASSERT_GT(recv(stream, first, sizeof first, 0), 0);
  // Frames of another layout are counted by the service's check, as the camera's own are.
  Bytes noApp0 = frame_;
  noApp0[3] = 0xDB;
  {
    std::lock_guard lock(cameraMutex_);
    nextFrame_ = noApp0;
  }
  const std::string document = StateWhen([](const std::string& d) {
    return NumberOf(d, "missing_app0") >= 1 && NumberOf(d, "measured_fps") > 0;
  });
  {
    std::lock_guard lock(cameraMutex_);
    nextFrame_.clear();
  }
  EXPECT_NE(document.find(R"("camera":{"vendor_product":"046d:082d","format":"MJPG",)"
                          R"("width":640,"height":480,"frame_interval_100ns":333333})"),
            std::string::npos)
      << document;
  EXPECT_EQ(NumberOf(document, "damaged"), 2) << document;
  EXPECT_GE(NumberOf(document, "missing_app0"), 1) << document;
  EXPECT_EQ(NumberOf(document, "header_length"), 0) << document;
  EXPECT_EQ(NumberOf(document, "frame_layout"), 0) << document;
  EXPECT_EQ(NumberOf(document, "ring_full"), 3) << document;
  EXPECT_GE(NumberOf(document, "frames_captured"), 2) << document;
  // The camera sends a frame every 10 ms at most.
  EXPECT_LE(NumberOf(document, "measured_fps"), 110) << document;
  EXPECT_GE(NumberOf(document, "newest_frame_age_ms"), 0) << document;
  EXPECT_EQ(NumberOf(document, "stream_clients"), 1) << document;
  EXPECT_EQ(NumberOf(document, "snapshot_clients"), 0) << document;
  EXPECT_EQ(NumberOf(document, "outages"), 1) << document;
  EXPECT_GE(NumberOf(document, "uptime_seconds"), 0) << document;
  EXPECT_NE(document.find(R"("controls":{},"outages":)"), std::string::npos) << document;
  close(stream);

  // No camera runs: the camera is null, and so is nothing else.
  DescribeCamera(service_, std::nullopt);
  const std::string without = State();
  EXPECT_NE(without.find(R"({"camera":null,"frames_captured":)"), std::string::npos) << without;
  // HEAD: the head alone, with the document's length.
  const Response head = Fetch("HEAD /state HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Field(head, "Content-Type"), "application/json");
  EXPECT_GT(std::stoul(Field(head, "Content-Length")), 0u);
  EXPECT_TRUE(head.body.empty());
}

}  // namespace
