// The service loop in process: the test is the frame ring's producer and the clients, the
// server thread runs RunPictureService on a free loopback port. The console (standard output)
// is read through a pipe, so that the tests can wait for "On-line." and see that faults of
// clients leave no message.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "InjectedFaults.h"
#include "JfifHeader.h"
#include "PictureService.h"
#include "ServiceTestSupport.h"

namespace {

class PictureServiceTest : public testing::Test {
 protected:
  void Start(ULONG formatTag) {
    port_ = PrepareService(service_, ring_, *codec_);
    service_.formatTag = formatTag;
    ASSERT_EQ(StartServerThread(service_), NO_ERROR);
    started_ = true;
    ASSERT_TRUE(console_.WaitForLine("On-line. Use Ctrl+Break to end."));
  }

  // Stops the thread the way the exit routine does, and checks that it said nothing more.
  void TearDown() override {
    if (!started_) return;
    service_.serverStopFlag.store(1);
    DosCloseEventSem(ring_.readyEvent);
    DosCloseEventSem(ring_.freeEvent);
    CloseListeningSocket(service_);
    WaitForServerThread(service_);
    EXPECT_EQ(console_.Lines(), expectedLines_);
  }

  // Publishes `frame`; while the consumer holds every other slot, waits for a release.
  void Publish(const Bytes& frame) {
    for (;;) {
      std::uint8_t* start = ring_.producerCursor->start;
      std::copy(frame.begin(), frame.end(), start);
      const PublishResult r = PublishFrame(ring_, start + frame.size());
      ASSERT_NE(r.outcome, PublishOutcome::Failed);
      if (r.outcome == PublishOutcome::Published) return;
      ASSERT_EQ(DosWaitEventSem(ring_.freeEvent, WaitMs), NO_ERROR);
    }
  }

  ConsoleCapture console_;
  // On the heap, as the codec context: the ring's slots make it large, and GoogleTest's
  // parameter interface must lie within 1 MiB of the fixture's start for the sanitizer.
  std::unique_ptr<FrameRing> ringStorage_ = std::make_unique<FrameRing>();
  FrameRing& ring_ = *ringStorage_;
  std::unique_ptr<CodecContext> codec_ = std::make_unique<CodecContext>();
  PictureService service_;
  bool started_ = false;
  std::vector<std::string> expectedLines_{"On-line. Use Ctrl+Break to end."};
  unsigned port_ = 0;
};

TEST_F(PictureServiceTest, FramesThatFailTheCheckAreNeverSent) {
  Start(FormatTagMjpeg);
  const int waiting = Connect(port_);  // in the backlog before any frame exists
  Bytes noApp0 = MjpegFrame(4000, 0x11);
  noApp0[3] = 0xDB;
  Bytes noEoi = MjpegFrame(4000, 0x22);
  noEoi.back() = 0x00;
  const Bytes good = MjpegFrame(5000, 0x33);
  Publish(noApp0);
  Publish(noEoi);
  Publish(Bytes{0xFF, 0xD8, 0xFF});  // shorter than any picture
  Publish(good);
  EXPECT_EQ(ReadAll(waiting), good);
  const Bytes next = MjpegFrame(6000, 0x44);
  Publish(noApp0);
  Publish(next);
  EXPECT_EQ(ReadAll(Connect(port_)), next);
}

TEST_F(PictureServiceTest, ClientsAtTheSameMomentGetDifferentFramesInTurn) {
  Start(FormatTagMjpeg);
  const int first = Connect(port_);
  const int second = Connect(port_);
  const int third = Connect(port_);
  const Bytes frames[] = {MjpegFrame(3000, 1), MjpegFrame(3000, 2), MjpegFrame(3000, 3)};
  // The request of a client is never read: it gets the same bytes as one that sends nothing.
  const char request[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(second, request, sizeof request - 1, 0), ssize_t{sizeof request - 1});
  for (const Bytes& f : frames) Publish(f);
  EXPECT_EQ(ReadAll(first), frames[0]);
  EXPECT_EQ(ReadAll(second), frames[1]);
  EXPECT_EQ(ReadAll(third), frames[2]);
}

TEST_F(PictureServiceTest, YuyvFramesBecomeJfifStreamsAndWrongLengthsAreDropped) {
  Start(FormatTagYuyv);
  const int client = Connect(port_);
  Bytes yuyv(320 * 240 * 2, 0x80);
  for (std::size_t i = 0; i < yuyv.size(); i += 2) yuyv[i] = static_cast<std::uint8_t>(i / 640);
  Publish(Bytes(yuyv.begin(), yuyv.end() - 2));  // two bytes short
  Publish(yuyv);
  const Bytes picture = ReadAll(client);
  ASSERT_GT(picture.size(), JfifHeaderSize + 2);
  const JfifHeader header = MakeJfifHeader(LensboxComment);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), picture.begin()));
  EXPECT_EQ(std::string(picture.begin() + JfifCommentOffset,
                        picture.begin() + JfifCommentOffset + JfifCommentLength),
            "Tev's Lensbox");
  EXPECT_EQ(picture[picture.size() - 2], 0xFF);
  EXPECT_EQ(picture[picture.size() - 1], 0xD9);
}

// The faults of a client: one resets the connection while its picture is on the way, others
// never read and never close. None of them holds the service: the patient client behind them is
// served while they still sit there, each idle client still finds its whole picture, ended in
// order, when it reads at last, and nothing is reported (checked in TearDown). The idle
// clients' small receive buffers leave most of each picture in the server's send buffer.
TEST_F(PictureServiceTest, ClientsThatResetOrNeverReadDoNotHoldTheService) {
  Start(FormatTagMjpeg);
  const int resetting = Connect(port_, 4096);
  int idle[3];
  for (int& s : idle) s = Connect(port_, 4096);
  const int patient = Connect(port_);
  std::vector<Bytes> frames;
  for (std::uint8_t i = 0; i < 5; ++i) frames.push_back(MjpegFrame(150000, 0x5A + i));
  const auto before = std::chrono::steady_clock::now();
  Publish(frames[0]);
  // Read a little, then reset while most of the picture is still on the way.
  std::uint8_t some[1024];
  pollfd p{resetting, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, WaitMs), 1);
  ASSERT_GT(recv(resetting, some, sizeof some, 0), 0);
  const linger abort{1, 0};
  setsockopt(resetting, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(resetting);
  for (std::size_t i = 1; i < frames.size(); ++i) Publish(frames[i]);
  EXPECT_EQ(ReadAll(patient), frames[4]);
  // Waiting for the idle clients to close, one after the other, would take 3 x LingerMs.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(LingerMs))
      << "the idle clients ahead held the service";
  for (std::size_t i = 0; i < 3; ++i) {
    bool reset = false;
    EXPECT_EQ(ReadAll(idle[i], &reset), frames[1 + i]) << "idle client " << i;
    EXPECT_FALSE(reset);
  }
}

// More clients linger (served, never closing) than the set holds: the one that has lingered
// longest is reset, so the set stays bounded; the others keep their whole pictures. The set
// also lets a connection go after LingerMs, so the filling has to be quicker than that.
TEST_F(PictureServiceTest, WhenTooManyLingerTheOldestIsReset) {
  Start(FormatTagMjpeg);
  std::vector<int> clients;
  std::vector<Bytes> frames;
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i <= MaxLingering; ++i) {
    clients.push_back(Connect(port_));
    frames.push_back(MjpegFrame(100 + i, static_cast<std::uint8_t>(i)));
    Publish(frames.back());
  }
  pollfd oldest{clients[0], POLLIN, 0};
  const bool resetSeen = [&] {
    for (;;) {  // POLLERR comes with the reset; the picture and the half-close come before it
      if (poll(&oldest, 1, WaitMs) != 1) return false;
      if ((oldest.revents & POLLERR) != 0) return true;
      std::uint8_t buffer[4096];
      if (recv(clients[0], buffer, sizeof buffer, MSG_DONTWAIT) == 0) {
        oldest.events = 0;  // at its end: only an error can come now
      }
    }
  }();
  if (std::chrono::steady_clock::now() - began > std::chrono::milliseconds(LingerMs / 2))
    GTEST_SKIP() << "the machine was too slow to fill the set before the first left it";
  EXPECT_TRUE(resetSeen) << "the oldest lingering connection was not reset";
  close(clients[0]);
  for (std::size_t i = 1; i < clients.size(); ++i) {
    bool reset = false;
    EXPECT_EQ(ReadAll(clients[i], &reset), frames[i]) << "client " << i;
    EXPECT_FALSE(reset) << "client " << i;
  }
}

// The stream ends and another begins, as the main thread of lensbox declares them. While none
// runs a client is answered at once by a close without data; afterwards no frame from before
// the outage is sent, neither the one the server held for a client nor one that waited in the
// ring.
TEST_F(PictureServiceTest, AfterAnOutageOnlyFramesOfTheNewStreamAreSent) {
  service_.liveGeneration = 1;
  ring_.producerGeneration = 1;
  Start(FormatTagMjpeg);
  Publish(MjpegFrame(3000, 1));  // taken, and held while the server waits for a client
  Publish(MjpegFrame(3000, 2));  // waits in the ring

  service_.liveGeneration = NoStream;
  WakePictureService(service_);
  ring_.producerGeneration = NoStream;
  ASSERT_NE(PublishFrame(ring_, ring_.producerCursor->start).outcome, PublishOutcome::Failed);
  bool reset = false;
  EXPECT_EQ(ReadAll(Connect(port_), &reset), Bytes{}) << "a picture from before the outage";
  EXPECT_EQ(ReadAll(Connect(port_), &reset), Bytes{});

  ring_.producerGeneration = 2;
  service_.liveGeneration = 2;
  WakePictureService(service_);
  const int after = Connect(port_);
  const Bytes fresh = MjpegFrame(4000, 3);
  Publish(fresh);
  EXPECT_EQ(ReadAll(after), fresh);
}

// The exit routine's step leaves the listening socket to the server thread, which closes it once
// it has stopped: a number closed while the thread may still poll it can already name another
// descriptor by the time the thread looks.
TEST_F(PictureServiceTest, TheListeningSocketIsClosedByTheServerThreadOnceItHasStopped) {
  Start(FormatTagMjpeg);  // on-line, and waiting for a frame
  const int listener = service_.listeningSocket.load();
  struct stat made {};
  ASSERT_EQ(fstat(listener, &made), 0);
  service_.serverStopFlag.store(1);
  CloseListeningSocket(service_);
  struct stat meanwhile {};
  ASSERT_EQ(fstat(listener, &meanwhile), 0) << "closed under the server thread";
  EXPECT_EQ(meanwhile.st_ino, made.st_ino);
  ASSERT_EQ(DosCloseEventSem(ring_.readyEvent), NO_ERROR);  // wakes the thread, which ends
  WaitForServerThread(service_);
  struct stat after {};
  EXPECT_TRUE(fstat(listener, &after) != 0 || after.st_ino != made.st_ino)
      << "the listening socket outlived the server thread";
}

// Failures in the loop that the exit routine did not cause: the code, the report, and the
// thread ends by itself.
TEST_F(PictureServiceTest, AcceptFailureIsReportedAndEndsTheThread) {
  Start(FormatTagMjpeg);
  ASSERT_EQ(shutdown(service_.listeningSocket.load(), SHUT_RDWR), 0);  // accept now fails
  Publish(MjpegFrame(1000, 1));
  ASSERT_TRUE(console_.WaitForLine("accept: Invalid argument"));
  WaitForServerThread(service_);
  expectedLines_.push_back("[FFFFFFFF]");
  expectedLines_.push_back("accept: Invalid argument");
}

TEST_F(PictureServiceTest, RingFailureIsReportedAndEndsTheThread) {
  Start(FormatTagMjpeg);
  ASSERT_EQ(DosCloseEventSem(ring_.readyEvent), NO_ERROR);  // wakes the waiting server thread
  WaitForServerThread(service_);
  // The thread has written its line; the pipe reader may not have collected it yet.
  ASSERT_TRUE(console_.WaitForLineCount(2));
  const std::vector<std::string> lines = console_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size(), 10u);
  EXPECT_EQ(lines[1].front(), '[');
  EXPECT_NE(lines[1], "[00000000]");
  expectedLines_.push_back(lines[1]);
}

// Failures of accept and send, injected through the system-call seam. A failure that belongs to
// one client (it went away in the backlog, the send to it failed or stopped short) costs only
// that client: nothing is reported and the next client gets its picture. Running out of
// descriptors or memory, which clients can bring about by holding connections, pauses
// accepting: the waiting client is served afterwards. Any other accept failure is the
// service's own: the code, the report, and the thread ends by itself.
struct SocketFault {
  const char* name;
  sys::Call call;
  sys::Fault fault;
  bool servesOn;  // false: the service reports the failure and ends
};

class PictureServiceFaultTest : public PictureServiceTest,
                                public testing::WithParamInterface<SocketFault> {};

TEST_P(PictureServiceFaultTest, OnlyTheServicesOwnFailuresEndIt) {
  const SocketFault& c = GetParam();
  Start(FormatTagMjpeg);
  InjectedFaults faults({{c.call, c.fault, 0, 1}});
  const int first = Connect(port_);
  const Bytes frame = MjpegFrame(20000, 0x61);
  Publish(frame);
  if (!c.servesOn) {
    const std::string report = std::string("accept: ") + std::strerror(c.fault.error);
    ASSERT_TRUE(console_.WaitForLine(report));
    WaitForServerThread(service_);
    expectedLines_.push_back("[FFFFFFFF]");
    expectedLines_.push_back(report);
    EXPECT_EQ(faults.Injected(), 1);
    close(first);
    return;
  }
  bool reset = false;
  const Bytes got = ReadAll(first, &reset);
  if (c.call == sys::Call::Send) {
    // The client must not take a piece for a whole picture: the connection is reset.
    EXPECT_TRUE(reset);
    EXPECT_LT(got.size(), frame.size());
    const Bytes next = MjpegFrame(21000, 0x62);
    const int second = Connect(port_);
    Publish(next);
    EXPECT_EQ(ReadAll(second), next);
  } else {
    EXPECT_EQ(got, frame);  // the next accept takes the client
  }
  EXPECT_EQ(faults.Injected(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    InjectedFaults, PictureServiceFaultTest,
    testing::Values(SocketFault{"AcceptAborted", sys::Call::Accept, sys::Fault{ECONNABORTED}, true},
                    SocketFault{"AcceptProtocolError", sys::Call::Accept, sys::Fault{EPROTO}, true},
                    SocketFault{"AcceptOutOfFiles", sys::Call::Accept, sys::Fault{EMFILE}, true},
                    SocketFault{"AcceptSystemOutOfFiles", sys::Call::Accept, sys::Fault{ENFILE},
                                true},
                    SocketFault{"AcceptOutOfMemory", sys::Call::Accept, sys::Fault{ENOMEM}, true},
                    SocketFault{"AcceptOutOfBuffers", sys::Call::Accept, sys::Fault{ENOBUFS}, true},
                    SocketFault{"AcceptBadListener", sys::Call::Accept, sys::Fault{EBADF}, false},
                    SocketFault{"SendReset", sys::Call::Send, sys::Fault{ECONNRESET}, true},
                    SocketFault{"SendTimedOut", sys::Call::Send, sys::Fault{EAGAIN}, true},
                    SocketFault{"SendStopsShort", sys::Call::Send, sys::Fault{0, 1000}, true}),
    [](const testing::TestParamInfo<SocketFault>& param) { return std::string(param.param.name); });

}  // namespace
