// Transmitter: resolution of destination entries and the verbose listing.
// Only loopback and names that resolve locally are used here; subnet and
// local-network destinations are exercised between network namespaces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_test_util.h"

namespace lanav::test {
namespace {

// Formats the address as a dotted quad; the zeroed buffer makes a failed conversion come out as an
// empty string.
std::string dotted(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

// A transmitter together with whatever its initialization wrote to stderr.
struct Opened {
  Transmitter tx;
  std::string err;
};

// Starts from the default parameters, replaces the host list and channel, and captures stderr only
// around initialize_transmit, so messages from the parameter setup are not counted.
Opened open_with(const std::vector<std::string>& hosts, int channel = 0, int media = 1) {
  TxParams p(init_TxVidParam(0, nullptr));
  set_hosts(*p, hosts);
  p->channel = channel;
  testing::internal::CaptureStderr();
  Transmitter tx(initialize_transmit(p.get(), media));
  return {std::move(tx), testing::internal::GetCapturedStderr()};
}

TEST(Transmit, EntriesResolveInListOrderAndBadOnesAreSkipped) {
  struct Case {
    std::vector<std::string> hosts;
    std::vector<std::string> want;
    std::string err;
  };
  // Bad entries are skipped and the rest keep list order; a repeated name such as localhost yields
  // a repeated destination.
  const Case cases[] = {
      {{"127.0.0.1", "localhost", "127.1.2.3"}, {"127.0.0.1", "127.0.0.1", "127.1.2.3"}, ""},
      // The dotted parser's shortened form.
      {{"10.1.2"}, {"10.1.0.2"}, ""},
      {{"255.255.255.255"}, {"255.255.255.255"}, ""},
      {{"127.0.0.2", "1.2.3.x", "127.0.0.3"},
       {"127.0.0.2", "127.0.0.3"},
       "Transmit address '1.2.3.x' is no dotted IPv4 address; entry skipped\n"},
      {{"9lives"}, {}, "Transmit address '9lives' is no dotted IPv4 address; entry skipped\n"},
      {{"localhost", "no-such-host-lanav.invalid", "127.0.0.9", "localhost"},
       {"127.0.0.1", "127.0.0.9", "127.0.0.1"},
       "Transmit gethostbyname 'no-such-host-lanav.invalid'  Unknown host\n"},
  };
  for (const Case& c : cases) {
    // Labels a failing case by its first entry.
    SCOPED_TRACE(c.hosts.front());
    const Opened o = open_with(c.hosts);
    ASSERT_TRUE(o.tx) << "an entry list that resolves to nothing still opens";
    EXPECT_EQ(o.err, c.err);
    ASSERT_EQ(o.tx->nameknt, static_cast<int>(c.want.size()));
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(dotted(o.tx->name[i]), c.want[i]);
      EXPECT_EQ(o.tx->name[i].sin_family, AF_INET);
      // 3753 is the base 3752 plus channel 0 plus the default medium 1.
      EXPECT_EQ(ntohs(o.tx->name[i].sin_port), 3753);
    }
    // The session number is the process id.
    EXPECT_EQ(o.tx->session, static_cast<std::uint32_t>(getpid()));
  }
}

TEST(Transmit, PortIsBasePlusChannelPlusMediumIn16Bits) {
  struct Case {
    int channel, media, port;
  };
  // The last case wraps: 3752 + 65541 + 1 = 69294, and 69294 - 65536 = 3758.
  for (const Case c :
       {Case{0, 0, 3752}, Case{0, 1, 3753}, Case{2, 0, 3754}, Case{65536 + 5, 1, 3758}}) {
    const Opened o = open_with({"127.0.0.1"}, c.channel, c.media);
    ASSERT_TRUE(o.tx);
    EXPECT_EQ(ntohs(o.tx->name[0].sin_port), c.port);
  }
}

TEST(Transmit, VerboseListingNamesEveryDestination) {
  Verbose on;
  const Opened o = open_with({"localhost", "10.1.2.0", "127.0.0.99"});
  ASSERT_TRUE(o.tx);
  const std::string pid = std::to_string(getpid());
  // 127.0.0.99 has no name: perror's line, then the label.
  const std::string want = "Session number = " + pid +
                           "\nSending to 127.0.0.1\t\tlocalhost\n"
                           "Sending to 10.1.2.0\t\tSUBNET\n";
  // Only the prefix is compared exactly, because the perror text after it depends on the resolver.
  EXPECT_EQ(o.err.substr(0, want.size()), want);
  // std::min keeps substr from throwing when the output is shorter than the expected prefix.
  const std::string tail = o.err.substr(std::min(want.size(), o.err.size()));
  // rfind with position 0 tests that the tail starts with the perror label.
  EXPECT_EQ(tail.rfind("gethostbyaddr: ", 0), 0u) << tail;
  EXPECT_TRUE(tail.ends_with("\nSending to 127.0.0.99\t\tCAN NOT FIND\n")) << tail;
}

}  // namespace
}  // namespace lanav::test
