// Sender and receiver sessions over real UDP sockets on loopback. Loss is
// made by a relay between them that drops the datagrams a test picks.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "relay.h"
#include "session.h"

namespace lanav::rtp {
namespace {

using test::loopback;
using test::Relay;
using test::Socket;

using std::chrono::milliseconds;

constexpr std::uint32_t kSsrc = 0xABC;
constexpr std::uint16_t kFirstSequence = 65000;  // the stream crosses the wrap

// The i-th packet of the test stream: 10 packets a frame, marker on the last.
std::vector<std::uint8_t> make_packet(int i, std::uint32_t ssrc = kSsrc) {
  const std::string payload = "packet " + std::to_string(i) + std::string(100, 'x');
  RtpPacket p;
  p.ssrc = ssrc;
  p.payload_type = 96;
  p.sequence = static_cast<std::uint16_t>(kFirstSequence + i);
  p.timestamp = 3000u * static_cast<std::uint32_t>(i / 10);
  p.marker = i % 10 == 9;
  p.payload = Bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  std::vector<std::uint8_t> out(1500);
  out.resize(build_rtp(p, out));
  return out;
}

// The packet index an RTP datagram carries (original or retransmission).
struct Carried {
  bool retransmission;
  int index;
};
Carried carried(Bytes b) {
  RtpPacket p;
  if (!parse_rtp(b, p)) return {false, -1};
  const bool rtx = p.payload_type == 97;
  const std::uint16_t seq =
      rtx ? static_cast<std::uint16_t>(p.payload[0] << 8 | p.payload[1]) : p.sequence;
  return {rtx, static_cast<std::uint16_t>(seq - kFirstSequence)};
}

struct SessionTest : ::testing::Test {
  std::unique_ptr<Receiver> receiver;
  std::unique_ptr<Sender> sender;
  std::unique_ptr<Relay> relay;
  std::vector<std::string> got;  // "packet N" or "gap N+L"
  std::function<void(int)> on_send = [](int) {};
  std::uint32_t ssrc = kSsrc;  // of the packets run() sends

  // The floor keeps a stall of this busy test machine from giving up packets
  // that a repair would still bring.
  void open(Duration latency_cap, Duration give_up_floor = milliseconds(20),
            Duration sender_timeout = std::chrono::seconds(2)) {
    std::string error;
    ReceiverConfig rc;
    rc.port = 0;
    rc.sender_timeout = sender_timeout;
    rc.jitter.latency_cap = latency_cap;
    rc.jitter.give_up_floor = give_up_floor;
    rc.report_interval = milliseconds(50);
    receiver = Receiver::open(rc, error);
    ASSERT_TRUE(receiver) << error;
    relay = std::make_unique<Relay>(receiver->port());
    ASSERT_TRUE(relay->bound());
    SenderConfig sc;
    sc.destinations = {loopback(relay->port())};
    sc.report_interval = milliseconds(50);
    sender = Sender::open(sc, error);
    ASSERT_TRUE(sender) << error;
  }

  // Runs everything, sending `count` packets (a frame of 10 at once every
  // 5 ms), and collects what the receiver hands out until it has handed out
  // `expect` more (by default `count`), for at least `ms` milliseconds and at
  // most 5 s.
  void run(int count, int ms, int expect = -1) {
    const std::size_t goal = got.size() + static_cast<std::size_t>(expect < 0 ? count : expect);
    const Time start = Clock::now();
    int sent = 0;
    for (Time now = start; now - start < std::chrono::seconds(5); now = Clock::now()) {
      if (now - start >= milliseconds(ms) && got.size() >= goal) break;
      while (sent < count && now - start >= milliseconds(sent / 10 * 5)) {
        on_send(sent);
        ASSERT_TRUE(sender->send(make_packet(sent++, ssrc), now)) << sender->error();
      }
      std::array<pollfd, 4> fds{{{sender->rtcp_fd(), POLLIN, 0},
                                 {receiver->rtp_fd(), POLLIN, 0},
                                 {receiver->rtcp_fd(), POLLIN, 0},
                                 {sender->rtp_fd(), 0, 0}}};
      ::poll(fds.data(), fds.size(), 1);
      now = Clock::now();
      if (relay) relay->pump();
      sender->service(now);
      if (relay) relay->pump();
      receiver->service(now);
      Delivery d;
      while (receiver->next(now, d)) {
        if (d.gap)
          got.push_back("gap " +
                        std::to_string(static_cast<std::uint16_t>(d.sequence - kFirstSequence)) +
                        "+" + std::to_string(d.lost));
        else
          got.emplace_back(d.payload.begin(), d.payload.begin() + (d.payload.size() - 100));
      }
    }
  }
};

std::vector<std::string> expected_packets(int count) {
  std::vector<std::string> v;
  for (int i = 0; i < count; ++i) v.push_back("packet " + std::to_string(i));
  return v;
}

TEST_F(SessionTest, RepairsLossSoEveryPacketArrivesInOrder) {
  open(std::chrono::seconds(2), std::chrono::seconds(1));
  // Every 25th packet, a burst of five, and one whose first retransmission
  // is lost as well.
  int dropped = 0, rtx_of_400 = 0;
  relay->drop = [&](Bytes b) {
    const Carried c = carried(b);
    if (c.retransmission) return c.index == 400 && rtx_of_400++ == 0;
    const bool drop = c.index % 25 == 7 || (c.index >= 300 && c.index < 305) || c.index == 400;
    dropped += drop;
    return drop;
  };
  // A second sender, straight to the receiver, is passed over.
  Socket stranger;
  on_send = [&](int i) {
    if (i != 300) return;
    RtpPacket p;
    p.ssrc = 0x999;
    p.sequence = static_cast<std::uint16_t>(kFirstSequence + 300);
    std::array<std::uint8_t, 64> b{};
    stranger.send(Bytes(b).first(build_rtp(p, b)), loopback(receiver->port()));
  };
  run(600, 500);

  EXPECT_EQ(got, expected_packets(600));
  const JitterCounts& j = receiver->jitter_counts();
  EXPECT_EQ(dropped, 24 + 5 + 1);
  EXPECT_EQ(j.asked, static_cast<std::uint64_t>(dropped));
  EXPECT_EQ(j.recovered, j.asked);
  EXPECT_EQ(j.given_up, 0u);
  EXPECT_EQ(j.late, 0u);
  EXPECT_GE(j.requests, j.asked + 1);  // 400 was asked twice
  // Every request was answered once, from the history.
  EXPECT_EQ(sender->counts().retransmitted, j.requests);
  EXPECT_EQ(sender->counts().not_kept, 0u);
  EXPECT_EQ(receiver->counts().other_senders, 1u);
  EXPECT_EQ(receiver->counts().key_frames_asked, 0u);
  EXPECT_FALSE(sender->take_key_frame_request());
  // Receiver reports came back through the relay: the sender knows the round trip.
  ASSERT_TRUE(sender->round_trip());
  EXPECT_LT(*sender->round_trip(), milliseconds(100));
  EXPECT_LT(receiver->round_trip(), milliseconds(10));  // measured from the repairs
}

// A datagram that comes to the sender's RTP port is read and passed over:
// left there, it would keep a wait on the sender's sockets ready for ever.
TEST_F(SessionTest, SenderPassesOverWhatComesToItsRtpPort) {
  open(milliseconds(100));
  Socket stranger;
  const std::array<std::uint8_t, 4> b{1, 2, 3, 4};
  stranger.send(b, loopback(sender->port()));
  pollfd ready{sender->rtp_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 1000), 1);
  sender->service(Clock::now());
  EXPECT_EQ(::poll(&ready, 1, 0), 0);
  EXPECT_EQ(sender->counts().stray, 1u);
}

TEST_F(SessionTest, UnrepairablePacketBecomesAGapAndAsksForAKeyFrame) {
  open(milliseconds(100));
  relay->drop = [&](Bytes b) { return carried(b).index == 50; };  // with every retransmission
  run(100, 150);

  std::vector<std::string> expected = expected_packets(100);
  expected[50] = "gap 50+1";
  EXPECT_EQ(got, expected);
  EXPECT_EQ(receiver->jitter_counts().given_up, 1u);
  EXPECT_EQ(receiver->jitter_counts().recovered, 0u);
  EXPECT_EQ(receiver->counts().key_frames_asked, 1u);
  EXPECT_EQ(sender->counts().key_frames_asked, 1u);
  EXPECT_TRUE(sender->take_key_frame_request());
  EXPECT_FALSE(sender->take_key_frame_request());
}

TEST_F(SessionTest, KeepsToTheFirstSenderUntilItFallsSilent) {
  open(milliseconds(100), milliseconds(20), milliseconds(100));
  run(10, 20);
  std::string error;
  SenderConfig sc;
  sc.destinations = {loopback(receiver->port())};
  std::unique_ptr<Sender> first = std::exchange(sender, Sender::open(sc, error));
  ASSERT_TRUE(sender) << error;
  relay.reset();
  ssrc = 0xDEF;
  run(1, 20, 0);  // the first sender was heard just now: passed over
  EXPECT_EQ(receiver->counts().other_senders, 1u);
  run(0, 150);
  run(10, 20);  // silent long enough: the second is taken, a new stream
  std::vector<std::string> expected = expected_packets(10);
  expected.push_back("gap 0+0");
  for (const std::string& p : expected_packets(10)) expected.push_back(p);
  EXPECT_EQ(got, expected);
}

TEST_F(SessionTest, MulticastReachesTheGroupAndRetransmitsToIt) {
  std::string error;
  ReceiverConfig rc;
  rc.port = 0;
  rc.group = loopback(0, "239.255.42.42").sin_addr;
  rc.interface = loopback(0).sin_addr;
  rc.report_interval = milliseconds(20);
  receiver = Receiver::open(rc, error);
  if (!receiver) GTEST_SKIP() << "no multicast on loopback here: " << error;
  SenderConfig sc;
  sc.destinations = {loopback(receiver->port(), "239.255.42.42")};
  sc.multicast_interface = loopback(0).sin_addr;
  sc.report_interval = milliseconds(20);
  sender = Sender::open(sc, error);
  ASSERT_TRUE(sender) << error;
  run(0, 50);  // nothing to hand out yet; let a failed send show
  run(20, 100);
  if (got.empty()) GTEST_SKIP() << "multicast on loopback delivers nothing here";
  EXPECT_EQ(got, expected_packets(20));
  ASSERT_TRUE(sender->round_trip());  // the receiver's reports reached the sender

  // A request from some host of the group is answered to the whole group,
  // once for two members asking at the same time.
  Socket asker, other;
  std::array<std::uint8_t, 64> b{};
  RtcpWriter w(b);
  w.receiver_report(0x5555);
  const NackItem item{static_cast<std::uint16_t>(kFirstSequence + 5), 0};
  w.nack(0x5555, kSsrc, std::span<const NackItem>(&item, 1));
  asker.send(Bytes(b).first(w.size()), loopback(static_cast<std::uint16_t>(sender->port() + 1)));
  other.send(Bytes(b).first(w.size()), loopback(static_cast<std::uint16_t>(sender->port() + 1)));
  run(0, 100);
  EXPECT_EQ(sender->counts().retransmitted, 1u);
  EXPECT_EQ(receiver->jitter_counts().duplicates, 1u);
}

}  // namespace
}  // namespace lanav::rtp
