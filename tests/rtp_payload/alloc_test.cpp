// Once set up, neither the packetizer (with libavformat's muxer under it) nor
// a depacketizer allocates per frame or packet: counted over a whole stream
// sent and received again after a first pass.
#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "depacketizer.h"
#include "packetizer.h"
#include "payload_test_util.h"

namespace lanav::rtp::payload {
namespace {

TEST(Allocations, NoneInASteadyStream) {
  const std::vector<std::pair<codec_t, Encoding>> cases{
      {H263, Encoding::h263}, {JPEG, Encoding::jpeg}, {MPEG, Encoding::mpeg1}};
  for (const auto& [codec, encoding] : cases) {
    SCOPED_TRACE(encoding_name(encoding));
    const auto frames = testing::encode_frames(codec, 320, 240, 6);
    ASSERT_FALSE(frames.empty());
    Stream stream;
    stream.encoding = encoding;
    stream.width = frames[0].width;
    stream.height = frames[0].height;
    auto depacketizer = Depacketizer::create(encoding);
    std::size_t packets = 0;
    std::size_t whole = 0;
    auto packetizer = Packetizer::open(
        stream,
        [&](std::span<const std::uint8_t> p) {
          ++packets;
          whole += depacketizer->push(testing::payload_of(p)).frame;
        },
        nullptr);
    ASSERT_TRUE(packetizer);
    auto send_all = [&](int pass) {
      for (std::size_t f = 0; f < frames.size(); ++f) {
        const auto at = static_cast<std::int64_t>(pass * frames.size() + f) * 3600;
        ASSERT_TRUE(packetizer->send(frames[f].bytes, at, frames[f].key));
      }
    };
    send_all(0);
    const long before = allocations();
    send_all(1);
    EXPECT_EQ(allocations() - before, 0) << "over " << packets / 2 << " packets";
    EXPECT_EQ(whole, 2 * frames.size()) << depacketizer->error();
  }
}

}  // namespace
}  // namespace lanav::rtp::payload
