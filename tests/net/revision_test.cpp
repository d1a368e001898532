// What differs between the two library revisions, built once against each:
// the default hosts, the repeats of a failed send and the audio packetizer.
#include <gtest/gtest.h>

#include <string>

#include "net_internal.h"
#include "net_test_util.h"
#include "revision.h"

// Present only where the revision has it.
__attribute__((weak)) void QX_odo_packetize(const uchar* data, int msg_sz, TransceiveState* tstate,
                                            Parameters* param);

namespace lanav::test {
namespace {

constexpr bool kEarly = revision::kEarly;

TEST(Revision, DefaultHostsAndAudioPacketizer) {
  TxParams tx(init_TxVidParam(0, nullptr));
  RxParams rx(init_RxVidParam(0, nullptr));
  const int want = kEarly ? 5 : 2;
  EXPECT_EQ(tx->hostnameknt, want);
  EXPECT_EQ(rx->hostnameknt, want);
  for (int i = 0; i < want; ++i) EXPECT_EQ(tx->hostname[i], revision::kDefaultHosts[i]);
  // The built-in defaults resolve here, so a transmitter on them has them all.
  Transmitter t(initialize_transmit(tx.get(), kMediaVideo));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->nameknt, want);
  EXPECT_EQ(&QX_odo_packetize == nullptr, kEarly);
}

TEST(Revision, FailedSendIsRepeatedBoundedlyAndReportedOncePerDestination) {
  // A channel that wraps the port to 0: every send fails with EINVAL.
  TxParams p(init_TxVidParam(0, nullptr));
  set_hosts(*p, {"127.0.0.1", "127.0.0.2"});
  p->channel = 65536 - kBasePort - kMediaVideo;
  Transmitter t(initialize_transmit(p.get(), kMediaVideo));
  ASSERT_TRUE(t);
  auto packet = std::make_unique<PacketType>();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(transmit_packet(t.get(), packet.get()), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  const int attempts = kEarly ? 1 : detail::kSendAttempts;
  EXPECT_EQ(detail::tx_state(t.get())->send_calls, static_cast<std::uint64_t>(2 * 3 * attempts));
  EXPECT_EQ(err,
            "Transmit sendto 127.0.0.1:0: Invalid argument\n"
            "Transmit sendto 127.0.0.2:0: Invalid argument\n");
}

}  // namespace
}  // namespace lanav::test
