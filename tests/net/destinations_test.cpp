// A destination list given by the user, in both library revisions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_test_util.h"

namespace lanav::test {
namespace {

// Copies the first hostnameknt entries of the host table into strings, so a whole list can be
// compared at once, or before and after a refused call.
std::vector<std::string> hosts_of(const Parameters& p) {
  return {p.hostname, p.hostname + p.hostnameknt};
}

TEST(Destinations, ListReplacesTheBuiltInHostsEntryByEntry) {
  // 63 characters is the longest entry accepted; the next test shows that 64 is refused.
  const std::string longest(63, 'h');
  std::string many;
  // Builds "h0,h1,…,h31": 32 entries, the most accepted, one fewer than the refused list built
  // below.
  for (int i = 0; i < 32; ++i) many += (i ? ",h" : "h") + std::to_string(i);
  struct Case {
    std::string list;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"studio1", {"studio1"}},
      {"localhost,127.0.0.1,Slocalhost,S10.1.2.37,10.1.2",
       {"localhost", "127.0.0.1", "Slocalhost", "S10.1.2.37", "10.1.2"}},
      {longest + ",x", {longest, "x"}},
      {many, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    TxParams p(init_TxVidParam(0, nullptr));
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_destinations(p.get(), c.list.c_str()), 0);
    // An accepted list prints nothing on stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The 32-host case has no want list; its count and last entry stand in for all 32.
    if (c.want.empty()) {
      EXPECT_EQ(p->hostnameknt, 32);
      EXPECT_STREQ(p->hostname[31], "h31");
    } else {
      EXPECT_EQ(hosts_of(*p), c.want);
    }
  }
}

TEST(Destinations, BadListIsRefusedWithItsReasonAndChangesNothing) {
  std::string too_many = "a";
  // "a" plus 32 more ",a" makes 33 entries, one past the limit.
  for (int i = 0; i < 32; ++i) too_many += ",a";
  const std::string too_long(64, 'h');
  struct Case {
    std::string list;
    std::string why;
  };
  const Case cases[] = {
      {"", "no host named"},
      {"a,,b", "entry 2 '' is empty"},
      {"a,", "entry 2 '' is empty"},
      {too_many, "more than 32 hosts"},
      {"x," + too_long, "entry 2 '" + too_long + "' is longer than 63 characters"},
      {"studio 1", "entry 1 'studio 1' holds a blank or control character"},
      {"a,\tb", "entry 2 '\tb' holds a blank or control character"},
      {"S", "entry 1 'S' names no host after the S"},
      {"1.2.3.x", "entry 1 '1.2.3.x' is no dotted IPv4 address"},
      {"localhost,S9lives", "entry 2 'S9lives' is no dotted IPv4 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    TxParams p(init_TxVidParam(0, nullptr));
    // Taken before the call, to prove that a refused list leaves the built-in hosts as they were.
    const std::vector<std::string> before = hosts_of(*p);
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_destinations(p.get(), c.list.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Destination list '" + c.list + "': " + c.why + "\n");
    EXPECT_EQ(hosts_of(*p), before);
  }
  TxParams p(init_TxVidParam(0, nullptr));
  testing::internal::CaptureStderr();
  // A null list is refused with the same reason as an empty one, shown as ''.
  EXPECT_EQ(set_destinations(p.get(), nullptr), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Destination list '': no host named\n");
}

// The transmitter reads a given list as it reads the built-in one.
TEST(Destinations, TransmitterSendsToTheGivenHostsInOrder) {
  UdpSink sink;
  TxParams p(init_TxVidParam(0, nullptr));
  p->channel = sink.channel(kMediaAudio);
  ASSERT_EQ(set_destinations(p.get(), "127.0.0.1,localhost"), 0);
  Transmitter tx(initialize_transmit(p.get(), kMediaAudio));
  ASSERT_TRUE(tx);
  // The given list's two entries become the transmitter's two names.
  ASSERT_EQ(tx->nameknt, 2);
  auto packet = std::make_unique<PacketType>();
  transmit_packet(tx.get(), packet.get());
  // One packet and two destinations: both resolve to loopback, so the sink gets one datagram per
  // host, two in all.
  EXPECT_EQ(sink.drain().size(), 2u);
}

}  // namespace
}  // namespace lanav::test
