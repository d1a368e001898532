// The sent-packet history and the jitter buffer's repair logic on a fake clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history.h"
#include "jitter.h"

namespace lanav::rtp {
namespace {

using std::chrono::milliseconds;
const Time t0{};
Time at(int ms) {
  return t0 + milliseconds(ms);
}

TEST(SendHistory, FindsRecentPacketsBySequence) {
  SendHistory history(4, 64, std::chrono::seconds(1));
  std::vector<std::uint8_t> packet(20, 0x80);
  auto store = [&](std::uint16_t seq, Time t) {
    packet[2] = static_cast<std::uint8_t>(seq >> 8);
    packet[3] = static_cast<std::uint8_t>(seq);
    packet[19] = static_cast<std::uint8_t>(seq);
    return history.store(packet, t);
  };
  for (std::uint16_t seq = 65533; seq != 3; ++seq) ASSERT_TRUE(store(seq, at(seq == 2 ? 500 : 0)));
  // 65533 .. 2 were stored; four slots keep the last four.
  EXPECT_TRUE(history.find(65533, at(0)).empty());
  EXPECT_TRUE(history.find(65534, at(0)).empty());
  for (std::uint16_t seq : {65535, 0, 1, 2}) {
    const Bytes b = history.find(seq, at(900));
    ASSERT_EQ(b.size(), 20u) << seq;
    EXPECT_EQ(b[19], static_cast<std::uint8_t>(seq));
  }
  // Past the age limit only the packet sent later is handed out.
  EXPECT_TRUE(history.find(1, at(1200)).empty());
  EXPECT_FALSE(history.find(2, at(1200)).empty());
  // Too large or too short for a slot: not kept.
  EXPECT_FALSE(history.store(std::vector<std::uint8_t>(65, 0x80), at(0)));
  EXPECT_FALSE(history.store(std::vector<std::uint8_t>(11, 0x80), at(0)));
}

// A jitter buffer with payloads named after their sequence numbers.
struct JitterTest : ::testing::Test {
  JitterConfig config;
  std::optional<JitterBuffer> jb;
  std::vector<std::string> payloads;

  JitterBuffer& buffer() {
    if (!jb) jb.emplace(config);
    return *jb;
  }
  JitterBuffer::Arrival put(std::uint16_t seq, Time t, bool rtx = false,
                            std::uint32_t ssrc = 0x1234, bool marker = false) {
    payloads.push_back("p" + std::to_string(seq));
    RtpPacket p;
    p.sequence = seq;
    p.timestamp = seq * 3000u;
    p.ssrc = ssrc;
    p.payload_type = 96;
    p.marker = marker;
    p.payload = Bytes(reinterpret_cast<const std::uint8_t*>(payloads.back().data()),
                      payloads.back().size());
    return buffer().insert(p, t, rtx);
  }
  // Everything due at `t`, as "p<seq>" for packets and "gap<seq>+<lost>".
  std::vector<std::string> drain(Time t) {
    std::vector<std::string> out;
    Delivery d;
    while (buffer().next(t, d)) {
      if (d.gap)
        out.push_back("gap" + std::to_string(d.sequence) + "+" + std::to_string(d.lost));
      else
        out.emplace_back(d.payload.begin(), d.payload.end());
    }
    return out;
  }
  std::vector<int> requests(Time t) {
    std::array<std::uint16_t, 32> seqs{};
    const std::size_t n = buffer().take_requests(t, seqs);
    return std::vector<int>(seqs.begin(), seqs.begin() + n);
  }
};

using V = std::vector<std::string>;
using I = std::vector<int>;

TEST_F(JitterTest, ReordersWithoutAskingWithinTheReorderWait) {
  put(1, at(0));
  put(3, at(0));
  EXPECT_EQ(drain(at(0)), V{"p1"});
  EXPECT_EQ(requests(at(2)), I{});
  put(2, at(2));
  put(4, at(2));
  EXPECT_EQ(drain(at(2)), (V{"p2", "p3", "p4"}));
  EXPECT_EQ(buffer().next_wakeup(), std::nullopt);
  EXPECT_EQ(buffer().counts().asked, 0u);
  EXPECT_EQ(buffer().counts().delivered, 4u);
}

TEST_F(JitterTest, AsksAgainEachRoundTripUntilRetransmissionArrives) {
  // Default round trip 10 ms: a request after 3 ms, again every 2 * 10 + 2 ms.
  put(10, at(0));
  put(12, at(0));
  put(13, at(0));
  EXPECT_EQ(drain(at(0)), V{"p10"});
  EXPECT_EQ(buffer().next_wakeup(), at(3));
  EXPECT_EQ(requests(at(2)), I{});
  EXPECT_EQ(requests(at(3)), I{11});
  EXPECT_EQ(requests(at(10)), I{});
  EXPECT_EQ(buffer().next_wakeup(), at(25));
  EXPECT_EQ(requests(at(25)), I{11});
  EXPECT_EQ(put(11, at(30), true), JitterBuffer::Arrival::kRecovered);
  EXPECT_EQ(drain(at(30)), (V{"p11", "p12", "p13"}));
  // Two requests: the answer measures nothing.
  EXPECT_EQ(buffer().round_trip(), milliseconds(10));

  // A second loss answered after one request sets the round trip, which then
  // paces the next requests.
  put(15, at(40));
  EXPECT_EQ(requests(at(43)), I{14});
  put(14, at(45), true);
  EXPECT_EQ(buffer().round_trip(), milliseconds(2));
  put(17, at(50));
  EXPECT_EQ(requests(at(53)), I{16});
  EXPECT_EQ(requests(at(58)), I{});
  EXPECT_EQ(requests(at(59)), I{16});

  const JitterCounts& c = buffer().counts();
  EXPECT_EQ(c.asked, 3u);
  EXPECT_EQ(c.requests, 5u);
  EXPECT_EQ(c.recovered, 2u);
  EXPECT_EQ(c.given_up, 0u);
}

TEST_F(JitterTest, GivesUpAtTheDeadlineAndHandsOutAGap) {
  const struct {
    int cap_ms, round_trip_ms;
    int give_up_ms;  // 3 ms + 3 requests * (2 round trips + 2 ms), within floor and cap
  } cases[] = {{200, 10, 69}, {30, 10, 30}, {200, 1, 20}};
  for (const auto& c : cases) {
    config.latency_cap = milliseconds(c.cap_ms);
    config.default_round_trip = milliseconds(c.round_trip_ms);
    jb.reset();
    put(1, at(0));
    put(4, at(0));
    EXPECT_EQ(drain(at(0)), V{"p1"});
    for (int step = 0; step < 10; ++step) {
      const auto wake = buffer().next_wakeup();
      if (!wake || *wake >= at(c.give_up_ms)) break;
      requests(*wake);
    }
    EXPECT_EQ(buffer().next_wakeup(), at(c.give_up_ms)) << c.cap_ms;
    EXPECT_EQ(drain(at(c.give_up_ms - 1)), V{}) << c.cap_ms;
    EXPECT_EQ(drain(at(c.give_up_ms)), (V{"gap2+2", "p4"})) << c.cap_ms;
    EXPECT_EQ(put(2, at(c.give_up_ms + 1), true), JitterBuffer::Arrival::kLate);
    EXPECT_EQ(buffer().counts().given_up, 2u);
    EXPECT_EQ(buffer().counts().late, 1u);
    EXPECT_EQ(buffer().counts().asked, 2u);
    EXPECT_LE(buffer().counts().requests, 6u);
  }
}

TEST_F(JitterTest, GivesUpAtOnceWhenTheConsumerSaysTheNextPacketIsDue) {
  put(1, at(0));
  put(3, at(0));
  put(6, at(0));
  EXPECT_EQ(drain(at(1)), V{"p1"});
  Delivery d;
  // The playout deadline of 2 has come: the gap now, then 3 is there.
  ASSERT_TRUE(buffer().next(at(1), d, true));
  EXPECT_TRUE(d.gap);
  EXPECT_EQ(d.sequence, 2);
  EXPECT_EQ(d.lost, 1);
  EXPECT_EQ(drain(at(1)), V{"p3"});  // 4 and 5 still have time
  ASSERT_TRUE(buffer().next(at(2), d, true));
  EXPECT_EQ(d.sequence, 4);
  EXPECT_EQ(d.lost, 2);
  EXPECT_EQ(drain(at(2)), V{"p6"});
  EXPECT_EQ(buffer().counts().given_up, 3u);
}

TEST_F(JitterTest, AsksForTheLastPacketOfAnUnfinishedFrame) {
  for (const bool video : {true, false}) {
    config.frames_end_with_marker = video;
    jb.reset();
    put(1, at(0));  // a frame's first packet; its last (2, marker) is lost
    EXPECT_EQ(requests(at(2)), I{});
    EXPECT_EQ(buffer().next_wakeup(), video ? std::optional(at(3)) : std::nullopt);
    EXPECT_EQ(requests(at(3)), video ? I{2} : I{});
    if (!video) continue;
    EXPECT_EQ(put(2, at(4), true, 0x1234, true), JitterBuffer::Arrival::kRecovered);
    EXPECT_EQ(drain(at(4)), (V{"p1", "p2"}));
    // A frame that ended: nothing more is asked for.
    EXPECT_EQ(buffer().next_wakeup(), std::nullopt);
    EXPECT_EQ(requests(at(100)), I{});
  }
}

TEST_F(JitterTest, FollowsTheWrapAndCountsCopies) {
  put(65534, at(0));
  put(65535, at(0));
  put(1, at(0));
  EXPECT_EQ(put(1, at(0)), JitterBuffer::Arrival::kDuplicate);  // held
  put(0, at(1));
  EXPECT_EQ(drain(at(1)), (V{"p65534", "p65535", "p0", "p1"}));
  EXPECT_EQ(put(65535, at(2)), JitterBuffer::Arrival::kDuplicate);  // handed out
  EXPECT_EQ(buffer().counts().duplicates, 2u);
  EXPECT_EQ(buffer().counts().asked, 0u);
}

TEST_F(JitterTest, StartsAfreshOnANewSourceOrNewNumbers) {
  put(100, at(0));
  put(102, at(0));  // 101 missing, held behind it
  EXPECT_EQ(drain(at(0)), V{"p100"});
  put(7, at(1), false, 0x9999);  // another SSRC: the old stream is dropped
  EXPECT_EQ(drain(at(1)), (V{"gap7+0", "p7"}));
  EXPECT_EQ(buffer().ssrc(), 0x9999u);

  // The same SSRC numbering afresh: one stray packet far away is refused, a
  // second in sequence after it starts the stream again.
  EXPECT_EQ(put(30000, at(2), false, 0x9999), JitterBuffer::Arrival::kLate);
  put(8, at(2), false, 0x9999);
  EXPECT_EQ(drain(at(2)), V{"p8"});
  EXPECT_EQ(put(40000, at(3), false, 0x9999), JitterBuffer::Arrival::kLate);
  put(40001, at(3), false, 0x9999);
  EXPECT_EQ(drain(at(3)), (V{"gap40001+0", "p40001"}));
  EXPECT_EQ(buffer().counts().restarts, 2u);
  EXPECT_EQ(buffer().next_wakeup(), std::nullopt);
}

TEST_F(JitterTest, RefusesPayloadsLargerThanASlot) {
  config.max_payload = 2;
  EXPECT_EQ(put(10, at(0)), JitterBuffer::Arrival::kTooLarge);
  EXPECT_EQ(buffer().counts().too_large, 1u);
  EXPECT_FALSE(buffer().started());
}

}  // namespace
}  // namespace lanav::rtp
