// Header codec, parameter records and the packetizers on real UDP.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "net_test_util.h"

namespace lanav::test {
namespace {

// ---- header and flags codec ----------------------------------------------

TEST(Codec, FlagsOfEveryPacketMatchTheLayoutAndReadBackAsTheirIndex) {
  // Each case pairs a packet count n with the flags expected for packets 0 to n-1; the index read
  // back from a flags value is the position of its lowest clear bit, e.g. 0xFFFD clears bit 1 and
  // 0x0003 first clears bit 2.
  struct Case {
    unsigned n;
    std::vector<std::uint16_t> flags;
  };
  const Case cases[] = {
      {1, {0x0000}},
      {2, {0xFFFE, 0x0001}},
      {3, {0xFFFE, 0xFFFD, 0x0003}},
      {16,
       {0xFFFE, 0xFFFD, 0xFFFB, 0xFFF7, 0xFFEF, 0xFFDF, 0xFFBF, 0xFF7F, 0xFEFF, 0xFDFF, 0xFBFF,
        0xF7FF, 0xEFFF, 0xDFFF, 0xBFFF, 0x7FFF}},
  };
  for (const Case& c : cases) {
    // ANDing the flags of a frame reaches zero only once every packet has been seen: for n=3,
    // 0xFFFE & 0xFFFD leaves 0xFFFC, and 0x0003 then clears it.
    std::uint16_t mask = 0xFFFF;
    for (unsigned k = 0; k < c.n; ++k) {
      SCOPED_TRACE("n=" + std::to_string(c.n) + " k=" + std::to_string(k));
      EXPECT_EQ(packet_flags(k, c.n), c.flags[k]);
      EXPECT_EQ(packetnum(c.flags[k]), static_cast<int>(k));
      // Checked before the AND, so a zero mask at any packet but the last fails here.
      EXPECT_NE(mask, 0) << "complete before the last packet";
      mask &= c.flags[k];
    }
    EXPECT_EQ(mask, 0);
  }
  // 0xFFFF has no clear bit among the 16, so it reads back as index 16, one past the last packet.
  EXPECT_EQ(packetnum(0xFFFF), 16);
}

TEST(Codec, HeaderTravelsLittleEndianFieldByField) {
  // 32748 is 0x7FEC, 352 is 0x0160 and 288 is 0x0120, so the expected bytes show each field
  // written lowest byte first in the order session, frame, size, flags, x, y and the last field.
  const PacketHeader h{0x11223344, 0x55667788, 32748, 0xFFFD, 352, 288, 0xABCD};
  std::array<uchar, kHeaderSize> wire{};
  encode_header(h, wire);
  const std::array<uchar, kHeaderSize> want{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66,
                                            0x55, 0xEC, 0x7F, 0x00, 0x00, 0xFD, 0xFF,
                                            0x60, 0x01, 0x20, 0x01, 0xCD, 0xAB};
  EXPECT_EQ(wire, want);
  const PacketHeader back = decode_header(wire);
  EXPECT_EQ(back.session, h.session);
  EXPECT_EQ(back.frame, h.frame);
  EXPECT_EQ(back.size, h.size);
  EXPECT_EQ(back.flags, h.flags);
  EXPECT_EQ(back.x, h.x);
  EXPECT_EQ(back.y, h.y);
}

// ---- parameter records ---------------------------------------------------

TEST(Params, SendingAndReceivingDefaults) {
  // The unique_ptr deleters call the matching close function when the test ends, even after a
  // failed assertion.
  TxParams tx(init_TxVidParam(0, nullptr));
  RxParams rx(init_RxVidParam(0, nullptr));
  ASSERT_TRUE(tx && rx);
  EXPECT_STREQ(tx->windowname, "Local Video : H261");
  EXPECT_STREQ(rx->windowname, "Remote Video : H261");
  EXPECT_STREQ(tx->cis_type, "H261");
  EXPECT_EQ(tx->codec, H261);
  EXPECT_EQ(tx->hostnameknt, 2);
  EXPECT_EQ(rx->hostnameknt, 2);
  for (int i = 0; i < 2; ++i) EXPECT_STREQ(tx->hostname[i], rx->hostname[i]);
  EXPECT_STREQ(tx->pattern, "IIII");
  // Listed in the same order as tx_got below, so std::equal compares field by field.
  const int tx_want[] = {-1, -1, -1, -1, 2, 2, 0, 18000, 1, 1, 0, 2, 1, 0, 0, 256, 10};
  const int tx_got[] = {
      tx->x,        tx->y,       tx->width,     tx->height,       tx->scalex,       tx->scaley,
      tx->channel,  tx->frames,  tx->preview,   tx->whichinput,   tx->image_skip,   tx->max_buffer,
      tx->transmit, tx->polling, tx->error_out, tx->h261_bitrate, tx->h261_maxquant};
  EXPECT_TRUE(std::equal(std::begin(tx_want), std::end(tx_want), std::begin(tx_got)));
  const int rx_want[] = {-1, -1, 176, 144, 1, 1, 0, 18000, 1, 0, 1, 0};
  const int rx_got[] = {rx->x,       rx->y,          rx->width,   rx->height,
                        rx->scalex,  rx->scaley,     rx->channel, rx->frames,
                        rx->preview, rx->whichinput, rx->receive, rx->error_out};
  EXPECT_TRUE(std::equal(std::begin(rx_want), std::end(rx_want), std::begin(rx_got)));
  EXPECT_EQ(tx->devname, nullptr);
  EXPECT_EQ(tx->datafile, nullptr);
}

// ---- packetizers into real UDP -------------------------------------------

// A transmitter towards one loopback sink, for one medium.
struct Loop {
  // Members are built in declaration order, so sink exists and has its port before the body picks
  // the channel; the channel subtracts kBasePort and the medium so the library lands on that port.
  explicit Loop(int media) : param(init_TxVidParam(0, nullptr)) {
    set_hosts(*param, {"127.0.0.1"});
    param->channel = sink.channel(media);
    tx.reset(initialize_transmit(param.get(), media));
    if (!tx) throw std::runtime_error("initialize_transmit failed");
  }
  UdpSink sink;
  TxParams param;
  Transmitter tx;
};

// The i/251 term shifts the 7-step sequence once every 251 bytes, so byte 256 is 1 while byte 0 is
// 0 and a payload copied from the wrong offset does not match by accident.
std::vector<uchar> pattern(std::size_t n) {
  std::vector<uchar> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uchar>(i * 7 + i / 251);
  return v;
}

// Checks every datagram against the message it was cut from.
void expect_datagrams(const std::vector<std::vector<uchar>>& got, const std::vector<uchar>& msg,
                      const std::vector<std::uint32_t>& sizes,
                      const std::vector<std::uint16_t>& flags) {
  // Datagrams must arrive in sending order, one per expected size.
  ASSERT_EQ(got.size(), sizes.size());
  std::size_t offset = 0;
  for (std::size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE("packet " + std::to_string(k));
    // Every datagram is sent at the full packet length, whatever its payload size.
    ASSERT_EQ(got[k].size(), kPacketSize);
    const PacketHeader h = header_of(got[k]);
    EXPECT_EQ(h.size, sizes[k]);
    EXPECT_EQ(h.flags, flags[k]);
    // All packets of one message share the frame number of the first.
    EXPECT_EQ(h.frame, header_of(got[0]).frame);
    EXPECT_TRUE(std::equal(got[k].begin() + kHeaderSize, got[k].begin() + kHeaderSize + h.size,
                           msg.begin() + static_cast<std::ptrdiff_t>(offset)));
    EXPECT_TRUE(std::all_of(got[k].begin() + kHeaderSize + h.size, got[k].end(), [](uchar b) {
      return b == 0;
    })) << "bytes beyond size carry nothing of other messages";
    // Payloads are consecutive slices, so after the last packet offset must equal the message
    // length.
    offset += h.size;
  }
  EXPECT_EQ(offset, msg.size());
}

TEST(Packetizer, AudioMessagesAreCutIntoPacketsByteForByte) {
  struct Case {
    std::size_t n;
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint16_t> flags;
  };
  // 16 packets of 32748 bytes give 523968 bytes, the largest message; one byte more is refused
  // below.
  std::vector<std::uint32_t> full16(16, 32748);
  std::vector<std::uint16_t> flags16;
  for (unsigned k = 0; k < 16; ++k) flags16.push_back(packet_flags(k, 16));
  // 80000 splits as 32748 + 32748 + 14504, and 32749 needs a second packet for its last byte.
  const Case cases[] = {
      {1, {1}, {0x0000}},
      {32748, {32748}, {0x0000}},
      {32749, {32748, 1}, {0xFFFE, 0x0001}},
      {80000, {32748, 32748, 14504}, {0xFFFE, 0xFFFD, 0x0003}},
      {523968, full16, flags16},
  };
  // One transmitter serves all cases; draining after each case leaves the sink empty for the next.
  Loop loop(kMediaAudio);
  for (const Case& c : cases) {
    SCOPED_TRACE("message of " + std::to_string(c.n) + " bytes");
    const auto msg = pattern(c.n);
    QX_odo_packetize(msg.data(), static_cast<int>(c.n), loop.tx.get(), loop.param.get());
    const auto got = loop.sink.drain();
    expect_datagrams(got, msg, c.sizes, c.flags);
    for (const auto& d : got) {
      const PacketHeader h = header_of(d);
      EXPECT_EQ(h.session, static_cast<std::uint32_t>(getpid()));
      EXPECT_EQ(h.x, 0);
      EXPECT_EQ(h.y, 0);
    }
  }
}

// Sends of 523969 and -5 bytes are refused with a message and a zero-byte send is silent, yet each
// of the three takes a frame number, so the next audio frame is first + 4.
TEST(Packetizer, RefusedAndEmptyMessagesSendNothingButTakeANumber) {
  Loop audio(kMediaAudio);
  Loop video(kMediaVideo);
  const auto msg = pattern(kMaxMessage + 1);
  // Sends a one-byte message and returns the frame of its single datagram, or 0 when nothing
  // arrived.
  auto frame_of_next_audio = [&] {
    QX_odo_packetize(msg.data(), 1, audio.tx.get(), audio.param.get());
    const auto got = audio.sink.drain();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? 0u : header_of(got[0]).frame;
  };
  const std::uint32_t first = frame_of_next_audio();
  {
    Verbose on;
    testing::internal::CaptureStderr();
    QX_odo_packetize(msg.data(), static_cast<int>(kMaxMessage + 1), audio.tx.get(),
                     audio.param.get());
    QX_odo_packetize(msg.data(), -5, audio.tx.get(), audio.param.get());
    QX_odo_packetize(msg.data(), 0, audio.tx.get(), audio.param.get());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Not sending frame " + std::to_string(first + 1) +
                       " due to size (523969) > maximum\nNot sending frame " +
                       std::to_string(first + 2) + " due to size (-5) > maximum\n");
  }
  EXPECT_TRUE(audio.sink.drain().empty());
  // Video messages in between do not move the audio numbers.
  QX_packetize_vdoframe(msg.data(), 10, 4, 4, video.tx.get(), video.param.get());
  EXPECT_EQ(frame_of_next_audio(), first + 4);
}

// 38016 bytes split as 32748 + 5268; only the first packet carries the image width and height in x
// and y.
TEST(Packetizer, VideoCarriesSizeSessionBitAndPrintsEveryFrame) {
  Loop video(kMediaVideo);
  Loop audio(kMediaAudio);
  const auto msg = pattern(kMaxMessage + 1);

  // The "Tx: The ...th image frame" line is printed without Verbose, once for every video frame.
  testing::internal::CaptureStdout();
  QX_packetize_vdoframe(msg.data(), 38016, 176, 144, video.tx.get(), video.param.get());
  std::string out = testing::internal::GetCapturedStdout();
  auto got = video.sink.drain();
  ASSERT_EQ(got.size(), 2u);
  const std::uint32_t frame = header_of(got[0]).frame;
  EXPECT_EQ(out, "Tx: The " + std::to_string(frame) + "th image frame w/ size of 38016 bytes\n");
  const std::vector<uchar> first(msg.begin(), msg.begin() + 38016);
  expect_datagrams(got, first, {32748, 5268}, {0xFFFE, 0x0001});
  EXPECT_EQ(header_of(got[0]).x, 176);
  EXPECT_EQ(header_of(got[0]).y, 144);
  EXPECT_EQ(header_of(got[1]).x, 0);
  EXPECT_EQ(header_of(got[1]).y, 0);

  // One-packet frame keeps its size; sizes are cut to 16 bits.
  QX_packetize_vdoframe(msg.data(), 100, 0x10160, 288, video.tx.get(), video.param.get());
  got = video.sink.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(header_of(got[0]).x, 0x160);
  EXPECT_EQ(header_of(got[0]).y, 288);
  EXPECT_EQ(header_of(got[0]).frame, frame + 1);

  // Refused frame: the line is printed anyway, nothing leaves.
  {
    Verbose on;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The refused frame still takes frame + 2, so the next video frame is frame + 3.
    QX_packetize_vdoframe(msg.data(), static_cast<int>(kMaxMessage + 1), 1, 1, video.tx.get(),
                          video.param.get());
    const std::string err = testing::internal::GetCapturedStderr();
    out = testing::internal::GetCapturedStdout();
    const std::string n = std::to_string(frame + 2);
    EXPECT_EQ(out, "Tx: The " + n + "th image frame w/ size of 523969 bytes\n");
    EXPECT_EQ(err, "Not sending frame " + n + " due to size (523969) > maximum\n");
  }
  EXPECT_TRUE(video.sink.drain().empty());

  // Video and audio sessions differ only in bit 28.
  QX_packetize_vdoframe(msg.data(), 10, 1, 1, video.tx.get(), video.param.get());
  QX_odo_packetize(msg.data(), 10, audio.tx.get(), audio.param.get());
  const auto v = video.sink.drain();
  const auto a = audio.sink.drain();
  ASSERT_EQ(v.size(), 1u);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(header_of(v[0]).frame, frame + 3);
  // The XOR of the two session values leaves only bit 28 set.
  EXPECT_EQ(header_of(v[0]).session ^ header_of(a[0]).session, 0x10000000u);
}

// Each line gives the bytes still to send after that packet: 80000 - 32748 = 47252, minus 32748 =
// 14504, minus 14504 = 0.
TEST(Packetizer, VerboseAudioLinesCountDownTheBytesLeft) {
  Loop audio(kMediaAudio);
  const auto msg = pattern(80000);
  Verbose on;
  testing::internal::CaptureStdout();
  QX_odo_packetize(msg.data(), 80000, audio.tx.get(), audio.param.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Tx: AUDIO w/ size 47252\nTx: AUDIO w/ size 14504\nTx: AUDIO w/ size 0\n");
  EXPECT_EQ(audio.sink.drain().size(), 3u);
}

TEST(Packetizer, PollingPausesAndANegativePauseCountsAsNone) {
  Loop audio(kMediaAudio);
  const auto msg = pattern(80000);
  // A large negative pause and a one-unit pause must produce the same three datagrams.
  for (int polling : {-1000000, 1}) {
    SCOPED_TRACE("polling " + std::to_string(polling));
    audio.param->polling = polling;
    QX_odo_packetize(msg.data(), 80000, audio.tx.get(), audio.param.get());
    expect_datagrams(audio.sink.drain(), msg, {32748, 32748, 14504}, {0xFFFE, 0xFFFD, 0x0003});
  }
}

}  // namespace
}  // namespace lanav::test
