// The system-call seam: injected faults meet every call, the sleep included, and a short count
// of a message in pieces is cut across its pieces.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "InjectedFaults.h"
#include "Sys.h"

namespace {

using Clock = std::chrono::steady_clock;
using sys::Call;
using sys::Fault;

TEST(SysTest, AnInterruptedSleepSleepsOnForTheWholeDuration) {
  // The last number is how many sleeps are interrupted, matching the count checked at the end.
  InjectedFaults faults({{Call::Sleep, Fault{EINTR}, 0, 3}});
  const auto start = Clock::now();
  sys::Sleep(timespec{0, 20'000'000});
  // Only a lower bound is checked, as a busy machine may oversleep.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(faults.Injected(), 3);
}

TEST(SysTest, ASleepThatFailsEndsAtOnce) {
  InjectedFaults faults({{Call::Sleep, Fault{EINVAL}, 0, 1}});
  const auto start = Clock::now();
  // The long duration separates the outcomes: retrying after EINVAL as after EINTR would sleep the
  // full 30 seconds and miss the limit below.
  sys::Sleep(timespec{30, 0});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(faults.Injected(), 1);
}

TEST(SysTest, AnInterruptedEpollWaitWaitsOnAndReports) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  const int event = eventfd(1, EFD_CLOEXEC);  // readable from the start
  epoll_event watch{};
  watch.events = EPOLLIN;
  ASSERT_EQ(epoll_ctl(epoll, EPOLL_CTL_ADD, event, &watch), 0);
  InjectedFaults faults({{Call::EpollWait, Fault{EINTR}, 0, 2}});
  epoll_event ready[1];
  // The event is already readable, so once both interruptions are used up the real wait reports it
  // without nearing the 60-second time-out.
  EXPECT_EQ(sys::EpollWait(epoll, ready, 1, 60000), 1);
  EXPECT_EQ(faults.Injected(), 2);
  close(event);
  close(epoll);
}

// A message of three pieces sent with a short count: the peer gets exactly the first bytes.
class SendMsgShortTest : public testing::TestWithParam<std::size_t> {};

TEST_P(SendMsgShortTest, TheFirstBytesGoAcrossThePieces) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string pieces[] = {"head:", "picture-bytes", "\r\n"};
  const std::string whole = pieces[0] + pieces[1] + pieces[2];
  iovec iov[3];
  for (int i = 0; i < 3; ++i) iov[i] = iovec{const_cast<char*>(pieces[i].data()), pieces[i].size()};
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = 3;
  const std::size_t most = GetParam();
  // A count beyond the message is clipped: 100 becomes 20, the full length.
  const std::size_t expected = std::min(most, whole.size());
  {
    // An error of 0 with a count asks for a short send rather than a failure. The block limits the
    // fault to this one call.
    InjectedFaults faults({{Call::SendMsg, Fault{0, most}, 0, 1}});
    EXPECT_EQ(sys::SendMsg(pair[0], &message, MSG_NOSIGNAL), static_cast<ssize_t>(expected));
  }
  // Closing the sending end lets the read loop finish with 0 after the queued bytes; otherwise it
  // would block.
  close(pair[0]);
  std::string got(64, '\0');
  std::size_t length = 0;
  for (ssize_t n; (n = read(pair[1], got.data() + length, got.size() - length)) > 0;)
    length += static_cast<std::size_t>(n);
  close(pair[1]);
  EXPECT_EQ(got.substr(0, length), whole.substr(0, expected));
}

// The pieces hold 5, 13 and 2 bytes. The counts therefore cut at nothing, inside the first piece,
// at its end, one byte into the second, between \r and \n, at the full 20 and beyond it.
INSTANTIATE_TEST_SUITE_P(Counts, SendMsgShortTest, testing::Values(0, 3, 5, 6, 19, 20, 100),
                         [](const testing::TestParamInfo<std::size_t>& param) {
                           // GoogleTest wants unique names of letters and digits, hence Bytes6.
                           return "Bytes" + std::to_string(param.param);
                         });

}  // namespace
