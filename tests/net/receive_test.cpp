// The receiver fed crafted datagrams over loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net_test_util.h"

namespace lanav::test {
namespace {

// A receive session on a free port and a socket that sends crafted
// datagrams to it.
class ReceiveTest : public testing::Test {
 protected:
  void SetUp() override {
    param_.reset(init_RxVidParam(0, nullptr));
    ASSERT_TRUE(param_);
    {
      UdpSink probe;  // find a free port, then let the receiver bind it
      param_->channel = probe.channel(kMediaAudio);
      port_ = probe.port();
    }
    rx_.reset(initialize_receive(param_.get(), kMediaAudio));
    ASSERT_TRUE(rx_);
    msg_ = std::make_unique<MsgType>();
    std::fill(std::begin(msg_->data), std::end(msg_->data), uchar{0xEE});
  }

  // Sends a datagram of `len` bytes: the header, then `fill` bytes.
  void send(PacketHeader h, uchar fill, std::size_t len = kPacketSize) {
    std::vector<uchar> d(len, fill);
    std::array<uchar, kHeaderSize> wire{};
    encode_header(h, wire);
    std::copy_n(wire.begin(), std::min(len, kHeaderSize), d.begin());
    const sockaddr_in to = loopback(port_);
    ASSERT_EQ(
        sendto(out_.get(), d.data(), len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(len));
  }
  void send_raw(const std::vector<uchar>& d) {
    const sockaddr_in to = loopback(port_);
    sendto(out_.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  static PacketHeader pkt(std::uint32_t session, std::uint32_t frame, unsigned k, unsigned n,
                          std::uint32_t size = 1000) {
    return PacketHeader{session,
                        frame,
                        size,
                        packet_flags(k, n),
                        static_cast<std::uint16_t>(k),
                        static_cast<std::uint16_t>(100 + k),
                        0};
  }
  int receive() { return QX_ODO_receive(rx_.get(), msg_.get()); }
  // The message's data as runs of (fill byte, length).
  std::vector<std::pair<uchar, std::size_t>> runs() const {
    std::vector<std::pair<uchar, std::size_t>> r;
    for (std::size_t i = 0; i < msg_->header.size; ++i) {
      if (r.empty() || r.back().first != msg_->data[i]) r.emplace_back(msg_->data[i], 0);
      ++r.back().second;
    }
    return r;
  }
  using Runs = std::vector<std::pair<uchar, std::size_t>>;

  RxParams param_;
  Receiver rx_;
  std::uint16_t port_ = 0;
  Fd out_{socket(AF_INET, SOCK_DGRAM, 0)};
  std::unique_ptr<MsgType> msg_;
};

TEST_F(ReceiveTest, AudioBufferRoundTripsThroughPacketizer) {
  TxParams tp(init_TxVidParam(0, nullptr));
  set_hosts(*tp, {"127.0.0.1"});
  tp->channel = param_->channel;
  Transmitter tx(initialize_transmit(tp.get(), kMediaAudio));
  ASSERT_TRUE(tx);
  std::vector<uchar> buf(80000);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uchar>(i % 253);
  QX_odo_packetize(buf.data(), 80000, tx.get(), tp.get());
  ASSERT_EQ(receive(), 0);
  EXPECT_EQ(msg_->header.size, 80000u);
  EXPECT_EQ(msg_->header.flags, 0xFFFE);
  EXPECT_EQ(msg_->header.session, static_cast<std::uint32_t>(getpid()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), msg_->data));
}

TEST_F(ReceiveTest, SinglePacketMessageKeepsItsHeader) {
  send({77, 9, 1234, 0x0000, 352, 288, 0}, 0x5A);
  ASSERT_EQ(receive(), 0);
  EXPECT_EQ(msg_->header.session, 77u);
  EXPECT_EQ(msg_->header.frame, 9u);
  EXPECT_EQ(msg_->header.flags, 0);
  EXPECT_EQ(msg_->header.x, 352);
  EXPECT_EQ(msg_->header.y, 288);
  EXPECT_EQ(runs(), (Runs{{0x5A, 1234}}));
  EXPECT_EQ(msg_->data[1234], 0xEE);
}

TEST_F(ReceiveTest, OutOfOrderAndDuplicatePacketsGiveThePacketOrder) {
  send(pkt(5, 3, 2, 3, 300), 0xC2);
  send(pkt(5, 3, 0, 3, 100), 0xA0);
  send(pkt(5, 3, 0, 3, 150), 0xA1);  // duplicate replaces the first packet 0
  send(pkt(5, 3, 1, 3, 200), 0xB1);
  ASSERT_EQ(receive(), 0);
  EXPECT_EQ(runs(), (Runs{{0xA1, 150}, {0xB1, 200}, {0xC2, 300}}));
  EXPECT_EQ(msg_->header.x, 0);  // packet 0's header
  EXPECT_EQ(msg_->header.y, 100);
  EXPECT_EQ(msg_->header.frame, 3u);
}

TEST_F(ReceiveTest, NewerFrameOrOtherSessionRestartsTheAssembly) {
  // Packets 0 and 1 of frame 5, then a newer frame: frame 5 is dropped.
  send(pkt(5, 5, 0, 3), 0x50);
  send(pkt(5, 5, 1, 3), 0x51);
  send(pkt(5, 6, 1, 2), 0x61);
  send(pkt(5, 5, 2, 3), 0x52);  // stale now: ends the call
  EXPECT_EQ(receive(), 1);
  EXPECT_EQ(msg_->data[0], 0xEE) << "a stale call leaves the message alone";

  // Another session mid-frame restarts with its frame, whatever its number.
  send(pkt(5, 8, 0, 2), 0x80);
  send(pkt(6, 2, 1, 2), 0x21);
  send(pkt(5, 8, 1, 2), 0x81);  // session 5 again: a restart, not a completion
  send(pkt(6, 2, 0, 2), 0x20);
  send(pkt(6, 2, 1, 2), 0x21);
  ASSERT_EQ(receive(), 0);
  EXPECT_EQ(msg_->header.session, 6u);
  EXPECT_EQ(msg_->header.frame, 2u);
  EXPECT_EQ(runs(), (Runs{{0x20, 1000}, {0x21, 1000}}));
}

TEST_F(ReceiveTest, StalePacketEndsTheCallAndSaysSoInVerboseMode) {
  send(pkt(5, 5, 0, 2), 0x50);
  send(pkt(5, 4, 1, 2), 0x41);
  Verbose on;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int r = receive();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, 1);
  EXPECT_EQ(err, "received stale packet 4, current frame 5\n");
  EXPECT_EQ(out, "receiving: 1000 bytes\nframe = 5\nreceiving: 1000 bytes\nframe = 4\n");
}

TEST_F(ReceiveTest, MalformedDatagramsAreDroppedWithTheirReason) {
  struct Case {
    const char* what;
    std::vector<uchar> datagram;
    const char* why;
  };
  auto wire = [](PacketHeader h, std::size_t len) {
    std::vector<uchar> d(len, 0x99);
    std::array<uchar, kHeaderSize> w{};
    encode_header(h, w);
    std::copy_n(w.begin(), std::min(len, kHeaderSize), d.begin());
    return d;
  };
  const Case cases[] = {
      {"empty", {}, "shorter than the 20-byte header"},
      {"one byte", {0x01}, "shorter than the 20-byte header"},
      {"header cut", wire({5, 1, 0, 0, 0, 0, 0}, 19), "shorter than the 20-byte header"},
      {"size above capacity", wire({5, 1, 32749, 0, 0, 0, 0}, kPacketSize),
       "declared size exceeds 32748 bytes"},
      {"huge size", wire({5, 1, 0xFFFFFFF0u, 0, 0, 0, 0}, kPacketSize),
       "declared size exceeds 32748 bytes"},
      {"size beyond bytes received", wire({5, 1, 100, 0, 0, 0, 0}, kHeaderSize + 99),
       "declared size exceeds the payload bytes received"},
      {"packet index 16", wire({5, 1, 10, 0xFFFF, 0, 0, 0}, kPacketSize),
       "flags 0xFFFF name no packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Packet 0 of a two-packet frame, the malformed datagram posing as packet
    // 1 where it can, then the real packet 1.
    send(pkt(5, 1, 0, 2, 10), 0x10);
    send_raw(c.datagram);
    send(pkt(5, 1, 1, 2, 20), 0x11);
    Verbose on;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int r = receive();
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(runs(), (Runs{{0x10, 10}, {0x11, 20}}));
    EXPECT_EQ(err, "Rx: dropped datagram of " + std::to_string(c.datagram.size()) +
                       " bytes: " + c.why + "\n");
  }
  // A datagram that declares more than it carries never completes a message.
  send(pkt(9, 1, 0, 2, 10), 0x10);
  send(pkt(9, 1, 1, 2, 32748), 0x11, kHeaderSize + 50);
  send(pkt(9, 1, 1, 2, 40), 0x12);
  ASSERT_EQ(receive(), 0);
  EXPECT_EQ(runs(), (Runs{{0x10, 10}, {0x12, 40}}));
}

TEST_F(ReceiveTest, ReusedSlotIsNeverTakenForTheDatagramItHeldBefore) {
  // Packet 0 lands in slot 0; fifteen dropped datagrams fill slots 1-15; a
  // 10-byte datagram then overwrites the front of slot 0. Packet 1 must not
  // complete the frame with that slot; the frame completes once packet 0
  // comes again.
  send(pkt(5, 1, 0, 2, 10), 0x10);
  for (int i = 0; i < 15; ++i) send_raw({1, 2, 3});
  send_raw(std::vector<uchar>(10, 0x77));
  send(pkt(5, 1, 1, 2, 20), 0x11);
  send(pkt(5, 1, 0, 2, 30), 0x12);
  ASSERT_EQ(receive(), 0);
  EXPECT_EQ(msg_->header.session, 5u);
  EXPECT_EQ(runs(), (Runs{{0x12, 30}, {0x11, 20}}));
}

TEST_F(ReceiveTest, SocketHasRoomForTwoLargestMessagesAndNoSecondBind) {
  int got = 0;
  socklen_t len = sizeof got;
  ASSERT_EQ(getsockopt(rx_->socket, SOL_SOCKET, SO_RCVBUF, &got, &len), 0);
  EXPECT_GE(got, 2 * 16 * 33600) << "room for two 16-datagram messages on loopback";
  EXPECT_EQ(rx_->name[0].sin_family, AF_INET);

  testing::internal::CaptureStderr();
  Receiver second(initialize_receive(param_.get(), kMediaAudio));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(second);
  EXPECT_EQ(err, "bind: Address already in use\n");
}

// ---- the lasting reassembly of receive_message -----------------------------

TEST_F(ReceiveTest, StreamHandsOutEachMessageOnceWhateverTheCopies) {
  // Two destination entries that name this host: every datagram comes twice.
  TxParams tp(init_TxVidParam(0, nullptr));
  ASSERT_EQ(set_destinations(tp.get(), "127.0.0.1,localhost"), 0);
  tp->channel = param_->channel;
  Transmitter tx(initialize_transmit(tp.get(), kMediaAudio));
  ASSERT_TRUE(tx);
  const std::size_t sizes[] = {80000, 320, 80000, 1};
  std::vector<std::vector<uchar>> sent;
  for (std::size_t size : sizes) {
    sent.emplace_back(size);
    for (std::size_t i = 0; i < size; ++i) sent.back()[i] = static_cast<uchar>(i * 7 + size);
    QX_odo_packetize(sent.back().data(), static_cast<int>(size), tx.get(), tp.get());
  }
  for (const auto& want : sent) {
    ASSERT_EQ(receive_message(rx_.get(), msg_.get(), 5000), 0);
    ASSERT_EQ(msg_->header.size, want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), msg_->data));
  }
  EXPECT_EQ(receive_message(rx_.get(), msg_.get(), 0), 1) << "a copy was handed out again";
  const ReceiveCounts c = receive_counts(rx_.get());
  EXPECT_EQ(c.messages, 4u);
  EXPECT_EQ(c.lost + c.incomplete + c.stale + c.malformed, 0u);
}

TEST_F(ReceiveTest, StreamCountsWhatWentMissingAndKeepsItsPlaceAcrossCalls) {
  std::vector<std::uint32_t> got;
  auto next = [&] {
    if (receive_message(rx_.get(), msg_.get(), 1000) != 0) return false;
    got.push_back(msg_->header.frame);
    return true;
  };
  send(pkt(7, 0, 0, 2), 0x00);
  send(pkt(7, 0, 1, 2), 0x01);
  ASSERT_TRUE(next());
  // Frame 1 never comes; of frame 2 only packet 0; frame 3 whole.
  send(pkt(7, 2, 0, 2), 0x20);
  send(pkt(7, 3, 1, 2), 0x31);
  send(pkt(7, 3, 0, 2), 0x30);
  ASSERT_TRUE(next());
  EXPECT_EQ(runs(), (Runs{{0x30, 1000}, {0x31, 1000}}));
  // Packet 1 of frame 2 comes late; a malformed datagram; then frame 4, of
  // which packet 0 alone is taken in one call and packet 1 in the next.
  send(pkt(7, 2, 1, 2), 0x21);
  send_raw({1, 2, 3});
  send(pkt(7, 4, 0, 2), 0x40);
  EXPECT_EQ(receive_message(rx_.get(), msg_.get(), 50), 1);
  send(pkt(7, 4, 1, 2), 0x41);
  ASSERT_TRUE(next());
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 3, 4}));
  const ReceiveCounts c = receive_counts(rx_.get());
  EXPECT_EQ(c.messages, 3u);
  EXPECT_EQ(c.lost, 1u);
  EXPECT_EQ(c.incomplete, 1u);
  EXPECT_EQ(c.stale, 1u);
  EXPECT_EQ(c.malformed, 1u);
}

TEST_F(ReceiveTest, StreamFollowsANewSessionAndASenderThatNumbersAfresh) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> got;  // session, frame
  for (auto [session, frame] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {7, 100}, {7, 40}, {7, 0}, {7, 1}, {9, 500}, {7, 2}}) {
    send(pkt(session, frame, 0, 1), 0x11);
  }
  // Frame 501 of session 9 begins; a copy of 7/2 and an older datagram of
  // session 7 in between change nothing (the last message handed out
  // outlasts the assembly); 9/501 completes.
  send(pkt(9, 501, 0, 2), 0x11);
  send(pkt(7, 2, 0, 1), 0x11);
  send(pkt(7, 1, 0, 1), 0x11);
  send(pkt(9, 501, 1, 2), 0x11);
  // Frame 700 begins (198 lost); a copy of 9/501, now far behind the frame
  // being assembled, is still a copy.
  send(pkt(9, 700, 0, 2), 0x11);
  send(pkt(9, 501, 0, 2), 0x11);
  send(pkt(9, 501, 1, 2), 0x11);
  while (receive_message(rx_.get(), msg_.get(), 100) == 0)
    got.emplace_back(msg_->header.session, msg_->header.frame);
  // Frame 40 is stale (60 back); frame 0 lies more than 64 back: afresh.
  using Got = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(got, (Got{{7, 100}, {7, 0}, {7, 1}, {9, 500}, {7, 2}, {9, 501}}));
  const ReceiveCounts c = receive_counts(rx_.get());
  EXPECT_EQ(c.messages, 6u);
  EXPECT_EQ(c.stale, 2u);
  EXPECT_EQ(c.lost, 198u);
  EXPECT_EQ(c.incomplete + c.malformed, 0u);
}

TEST_F(ReceiveTest, StreamKeptToOneSenderTakesTheNextOnceItFallsSilent) {
  receive_keep_sender(rx_.get(), 300);
  Fd other(socket(AF_INET, SOCK_DGRAM, 0));
  const sockaddr_in to = loopback(port_);
  auto send_from = [&](int fd, PacketHeader h) {
    std::vector<uchar> d(kHeaderSize + h.size, static_cast<uchar>(h.session));
    encode_header(h, WireHeader(d.data(), kHeaderSize));
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  using Got = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // session, frame
  auto take = [&] {
    Got got;
    while (receive_message(rx_.get(), msg_.get(), 100) == 0)
      got.emplace_back(msg_->header.session, msg_->header.frame);
    return got;
  };
  // Two-packet messages of two senders interleaved: the first one's all
  // arrive whole; the same session from another port is another sender.
  for (std::uint32_t f = 0; f < 3; ++f) {
    for (unsigned k = 0; k < 2; ++k) {
      send_from(out_.get(), pkt(7, f, k, 2));
      send_from(other.get(), pkt(9, 50 + f, k, 2));
      send_from(other.get(), pkt(7, 60 + f, k, 2));
    }
  }
  EXPECT_EQ(take(), (Got{{7, 0}, {7, 1}, {7, 2}}));
  EXPECT_EQ(receive_counts(rx_.get()).foreign, 12u);
  // Once the kept sender has been silent for the idle time, the next comes.
  usleep(400 * 1000);
  send_from(other.get(), pkt(9, 53, 0, 1));
  send_from(out_.get(), pkt(7, 3, 0, 1));
  EXPECT_EQ(take(), (Got{{9, 53}}));
  const ReceiveCounts c = receive_counts(rx_.get());
  EXPECT_EQ(c.foreign, 13u);
  EXPECT_EQ(c.messages, 4u);
  EXPECT_EQ(c.lost + c.incomplete + c.stale + c.malformed, 0u);
}

void on_alarm(int) {}

TEST_F(ReceiveTest, StreamWaitEndsAtItsTimeLimitOrWhenASignalComes) {
  EXPECT_EQ(receive_message(rx_.get(), msg_.get(), 0), 1);
  EXPECT_EQ(receive_message(rx_.get(), msg_.get(), 30), 1);
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_alarm;
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  const itimerval in50ms{{0, 0}, {0, 50000}};
  setitimer(ITIMER_REAL, &in50ms, nullptr);
  EXPECT_EQ(receive_message(rx_.get(), msg_.get(), -1), 1);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(receive_counts(rx_.get()).messages, 0u);
}

TEST(CreateMessage, StaysInsideDataWhateverTheSizesSay) {
  // Sixteen packets that each claim far more than their payload room.
  auto slots = std::make_unique<std::array<PacketType, kMaxPackets>>();
  std::array<PacketType*, kMaxPackets> list{};
  for (std::size_t i = 0; i < kMaxPackets; ++i) {
    encode_header({1, 1, 0xFFFFFFFFu, 0, 0, 0, 0}, (*slots)[i].header);
    (*slots)[i].payload.fill(static_cast<uchar>(i));
    list[i] = &(*slots)[i];
  }
  auto msg = std::make_unique<MsgType>();
  create_message(msg.get(), list.data());
  EXPECT_EQ(msg->header.size, kMaxMessage);
  EXPECT_EQ(msg->data[kMaxMessage - 1], 15);
}

}  // namespace
}  // namespace lanav::test
