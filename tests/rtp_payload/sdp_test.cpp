// Session descriptions: what the writer says of each format, read back by
// our parser, and the parser on other programs' descriptions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packetizer.h"
#include "sdp.h"

namespace lanav::rtp::payload {
namespace {

// Opens a 352x288 stream whose packets are dropped; only write_sdp uses the packetizer.
// EXPECT_TRUE is used instead of ASSERT_TRUE because gtest's ASSERT macros need a function that
// returns void.
std::unique_ptr<Packetizer> open_stream(Encoding encoding) {
  Stream stream;
  stream.encoding = encoding;
  stream.width = 352;
  stream.height = 288;
  std::string why;
  auto p = Packetizer::open(
      stream, [](std::span<const std::uint8_t>) {}, &why);
  EXPECT_TRUE(p) << why;
  return p;
}

// Each format's description names its type, encoding, clock and the
// feedback and retransmission lines; our parser reads back what was meant.
TEST(Sdp, WrittenDescriptionsReadBack) {
  struct Case {
    Encoding encoding;
    int payload_type;
    const char* rtpmap;  // nullptr: a static type without one
  };
  // JPEG and MPEG-1 go on their static types 26 and 32 without an rtpmap. H.263, L16 and Opus take
  // the dynamic type 96, and retransmission is always on 97.
  const std::vector<Case> cases{{Encoding::h263, 96, "a=rtpmap:96 H263-2000/90000"},
                                {Encoding::jpeg, 26, nullptr},
                                {Encoding::mpeg1, 32, nullptr},
                                {Encoding::l16, 96, "a=rtpmap:96 L16/16000/1"},
                                {Encoding::opus, 96, "a=rtpmap:96 opus/48000/2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(encoding_name(c.encoding));
    auto packetizer = open_stream(c.encoding);
    SdpOptions options;
    // A multicast group with ttl 4 must appear as the "/4" suffix on the c= line, and it must read
    // back as multicast with ttl 4.
    options.address = "239.1.2.3";
    options.port = 6000;
    options.ttl = 4;
    options.rtx_payload_type = 97;
    std::string why;
    const auto sdp = write_sdp(*packetizer, options, &why);
    ASSERT_TRUE(sdp) << why;
    const std::string media = media_of(c.encoding) == Media::video ? "video" : "audio";
    // Because feedback is on by default, the profile is RTP/AVPF. The format list is the stream's
    // type followed by the retransmission type 97.
    EXPECT_NE(
        sdp->find("m=" + media + " 6000 RTP/AVPF " + std::to_string(c.payload_type) + " 97\r\n"),
        std::string::npos)
        << *sdp;
    EXPECT_NE(sdp->find("c=IN IP4 239.1.2.3/4\r\n"), std::string::npos) << *sdp;
    if (c.rtpmap) {
      EXPECT_NE(sdp->find(c.rtpmap), std::string::npos) << *sdp;
    }
    const std::string pt = std::to_string(c.payload_type);
    // Both feedback lines must sit together in this order: plain nack first, then nack pli.
    EXPECT_NE(sdp->find("a=rtcp-fb:" + pt + " nack\r\na=rtcp-fb:" + pt + " nack pli\r\n"),
              std::string::npos)
        << *sdp;
    // The retransmission type is tied to the stream's type through apt, with a 200 ms history.
    EXPECT_NE(sdp->find("a=fmtp:97 apt=" + pt + ";rtx-time=200\r\n"), std::string::npos) << *sdp;

    // The description is parsed back for the media its encoding belongs to, so an audio
    // description is read as audio.
    const auto stream = parse_sdp(*sdp, media_of(c.encoding), &why);
    ASSERT_TRUE(stream) << why << "\n" << *sdp;
    EXPECT_EQ(stream->encoding, c.encoding);
    EXPECT_EQ(stream->payload_type, c.payload_type);
    EXPECT_EQ(stream->port, 6000);
    EXPECT_EQ(stream->address, "239.1.2.3");
    EXPECT_TRUE(stream->multicast);
    EXPECT_EQ(stream->ttl, 4);
    EXPECT_TRUE(stream->avpf && stream->nack && stream->pli);
    EXPECT_EQ(stream->rtx_payload_type, 97);
    EXPECT_EQ(stream->rtx_time_ms, 200);
    // The 16000 matches the L16 sample rate that the rtpmap line above gives.
    EXPECT_EQ(stream->clock_rate, clock_rate(c.encoding, 16000));
  }

  // Unicast without feedback: the plain profile, no TTL.
  auto packetizer = open_stream(Encoding::jpeg);
  SdpOptions plain;
  plain.nack = false;
  const auto sdp = write_sdp(*packetizer, plain, nullptr);
  ASSERT_TRUE(sdp);
  EXPECT_NE(sdp->find("m=video 5004 RTP/AVP 26\r\n"), std::string::npos) << *sdp;
  EXPECT_NE(sdp->find("c=IN IP4 127.0.0.1\r\n"), std::string::npos) << *sdp;
  EXPECT_EQ(sdp->find("rtcp-fb"), std::string::npos) << *sdp;
}

// Descriptions as other programs write them, and what we refuse.
TEST(Sdp, ParsesOtherProgramsDescriptionsAndRefusesWhatWeCannotReceive) {
  // When a case is refused, reason is a substring expected in the refusal; when it is received,
  // reason is the exact address expected.
  struct Case {
    const char* what;
    const char* sdp;
    Media media;
    const char* encoding;  // nullptr: refused
    const char* reason;    // in the refusal, or the address when received
  };
  // The accepted cases cover CRLF and bare LF line ends, lower-case encoding names, a
  // session-level c= line, static types without an rtpmap, picking the second format when the
  // first is not receivable, and picking the audio section beside a video one.
  const std::vector<Case> cases{
      {"GStreamer-like H.263+ on a dynamic type, session-level address",
       "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 H263-1998/90000\r\na=fmtp:96 f=1\r\n",
       Media::video, "H263-1998", "127.0.0.1"},
      {"H263-2000, lower case, LF line ends",
       "v=0\nc=IN IP6 ff02::1\nm=video 5000 RTP/AVP 100\na=rtpmap:100 h263-2000/90000\n",
       Media::video, "h263-2000", "ff02::1"},
      {"JPEG on its static type, no rtpmap", "v=0\r\nm=video 5000 RTP/AVP 26\r\n", Media::video,
       "JPEG", ""},
      {"first format not ours, second ours",
       "v=0\r\nm=video 5000 RTP/AVP 96 32\r\na=rtpmap:96 H264/90000\r\n", Media::video, "MPV", ""},
      {"audio beside video",
       "v=0\r\nm=video 5000 RTP/AVP 26\r\nm=audio 5002 RTP/AVP 97\r\na=rtpmap:97 L16/16000\r\n",
       Media::audio, "L16", ""},
      {"H.264", "v=0\r\nm=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", Media::video,
       nullptr, "H264/90000"},
      {"encrypted", "v=0\r\nm=video 5000 RTP/SAVP 26\r\n", Media::video, nullptr, "RTP/SAVP"},
      {"no video", "v=0\r\nm=audio 5000 RTP/AVP 11\r\n", Media::video, nullptr, "no video"},
      {"dynamic type without rtpmap", "v=0\r\nm=video 5000 RTP/AVP 96\r\n", Media::video, nullptr,
       "no rtpmap"},
      {"MPEG-1 on a dynamic type", "v=0\r\nm=video 5000 RTP/AVP 96\r\na=rtpmap:96 MPV/90000\r\n",
       Media::video, nullptr, "travels on 32"},
      {"video clock other than 90 kHz",
       "v=0\r\nm=video 5000 RTP/AVP 96\r\na=rtpmap:96 JPEG/8000\r\n", Media::video, nullptr,
       "clock rate"},
      {"unreadable rtpmap", "v=0\r\nm=video 5000 RTP/AVP 96\r\na=rtpmap:96 JPEG/x\r\n",
       Media::video, nullptr, "unreadable"},
      {"disabled stream", "v=0\r\nm=video 0 RTP/AVP 26\r\n", Media::video, nullptr, "no video"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    const auto stream = parse_sdp(c.sdp, c.media, &why);
    if (c.encoding == nullptr) {
      EXPECT_FALSE(stream);
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    } else {
      ASSERT_TRUE(stream) << why;
      EXPECT_EQ(stream->encoding_name, c.encoding);
      // With no c= line at all, the parsed address is expected to be empty.
      EXPECT_EQ(stream->address, c.reason);
    }
  }
  // Input one byte over kMaxSdpSize is refused whatever it holds. The nullptr shows that the
  // parser also accepts no place for its reason.
  EXPECT_FALSE(parse_sdp(std::string(kMaxSdpSize + 1, 'a'), Media::video, nullptr));
}

}  // namespace
}  // namespace lanav::rtp::payload
