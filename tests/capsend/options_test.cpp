// What capsend's options store where the running program cannot show it: the
// codec in the parameter record, "verbose", the depth and its pixel format.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "vdo4_options.h"

namespace {

// The outcome, the printed text and the records of one read_options call, together with the global
// verbose as it stood right after that call.
struct Parsed {
  OptionsOutcome outcome;
  std::string out;
  Parameters param;
  XWA xwa;
  SendOptions opts;
  int verbose;
  // The command line, kept as a program keeps its argv: options may point
  // into it (--sdp's file name).
  std::vector<std::string> words;
};

// read_options on a fresh record with capsend's start-up values.
Parsed parse(std::vector<std::string> words) {
  // Parsed p{} value-initialises every record, so any field read_options does not set starts at
  // its own default.
  Parsed p{};
  p.words = std::move(words);
  // The program name goes first because read_options takes argc and argv as main receives them,
  // with argv[0] being the program.
  p.words.insert(p.words.begin(), "capsend");
  std::vector<char*> argv;
  // argv holds pointers into the strings in p.words, followed by a null entry as argv[argc].
  for (std::string& w : p.words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // These are the start-up values every test compares against: H261 with cis_type "H261", and
  // depth 16 with RGB565. A refused or absent option leaves them as they are.
  p.param.codec = H261;
  p.param.cis_type = "H261";
  p.xwa.xdepth = 16;
  p.xwa.pixelfmt = capdrv::kPixRGB565;
  // verbose is a global that read_options sets, so it is reset before each parse and copied out
  // afterwards.
  verbose = 0;
  // Stdout is captured so that any message read_options prints can be compared word for word.
  testing::internal::CaptureStdout();
  p.outcome =
      read_options(static_cast<int>(p.words.size()), argv.data(), &p.param, &p.xwa, &p.opts);
  p.out = testing::internal::GetCapturedStdout();
  p.verbose = verbose;
  return p;
}

struct CodecCase {
  const char* word;
  codec_t codec;
  const char* cis_type;
};

TEST(CapsendOptions, CodecNamesAndTheNamesStored) {
  // Each case first selects a different codec (MPEG before RAW, RAW before the rest), so the
  // expected value can only come from the second -C.
  for (const CodecCase& c : {CodecCase{"H261", H261, "H261"}, CodecCase{"H263", H263, "H263"},
                             CodecCase{"JPEG", JPEG, "Jpeg"}, CodecCase{"MPEG", MPEG, "Mpeg1"},
                             CodecCase{"RAW", RAW, "RAW"}}) {
    // Start from another codec so that each case shows its own effect.
    const Parsed p = parse({"-C", c.word == std::string("RAW") ? "MPEG" : "RAW", "-C", c.word});
    EXPECT_EQ(p.outcome, OptionsOutcome::run) << c.word;
    EXPECT_EQ(p.param.codec, c.codec) << c.word;
    EXPECT_STREQ(p.param.cis_type, c.cis_type) << c.word;
    // A recognised codec prints nothing.
    EXPECT_EQ(p.out, "");
  }
  // The codec word must match exactly: lower case, a dotted form, an empty word and another
  // option's name are all refused.
  for (const char* bad : {"jpeg", "H.261", "", "-D"}) {
    // The "-x 24" after the bad codec shows that parsing stops at the refusal, because xdepth
    // stays at its start-up 16.
    const Parsed p = parse({"-C", bad, "-x", "24"});
    EXPECT_EQ(p.outcome, OptionsOutcome::unknown_codec) << bad;
    EXPECT_EQ(p.out, "Specifiy your codec mode\n") << bad;
    EXPECT_EQ(p.xwa.xdepth, 16) << "nothing after the codec is read";
  }
}

// An option's argument is taken, and then that same word is still compared against the options
// that come later in the order. "-D -v" therefore names the device "-v" and also sets verbose.
TEST(CapsendOptions, ComparisonsGoOnWithTheArgumentOfAnOption) {
  Parsed p = parse({"-D", "-v"});
  EXPECT_STREQ(p.opts.devname, "-v");
  EXPECT_EQ(p.verbose, 1);

  // "-C" comes before "-D" in the order, so "-D -C" names the device "-C"
  // and nothing takes "-C" as an option in that pass.
  p = parse({"-D", "-C", "RAW"});
  EXPECT_EQ(p.outcome, OptionsOutcome::run);
  EXPECT_STREQ(p.opts.devname, "-C");
  EXPECT_EQ(p.param.codec, H261);

  // "-x" comes after "-D" in the order, so the device name "-x" is also read as the depth option
  // with 24.
  p = parse({"-D", "-x", "24"});
  EXPECT_STREQ(p.opts.devname, "-x");
  EXPECT_EQ(p.xwa.xdepth, 24);
}

TEST(CapsendOptions, OtherWordsArePassedOverAndRepeatsReplace) {
  // Words the parser does not know are passed over, including "-V", which does not count as "-v"
  // because verbose stays 0.
  Parsed p = parse({"/dev/video3", "-r", "-s", "-display", ":3", "-V", "-d"});
  EXPECT_EQ(p.outcome, OptionsOutcome::run);
  // Without -D the device stays at "/dev/video0".
  EXPECT_STREQ(p.opts.devname, "/dev/video0");
  EXPECT_EQ(p.verbose, 0);
  EXPECT_EQ(p.xwa.xdepth, 16);
  EXPECT_EQ(p.xwa.pixelfmt, capdrv::kPixRGB565);
  EXPECT_EQ(p.param.codec, H261);
  EXPECT_EQ(p.out, "");

  // A repeated option replaces the earlier value, and the pixel format follows the last depth: 15
  // gives RGB555.
  p = parse({"-D", "/dev/video1", "-x", "32", "-D", "/dev/video2", "-x", "15"});
  EXPECT_STREQ(p.opts.devname, "/dev/video2");
  EXPECT_EQ(p.xwa.xdepth, 15);
  EXPECT_EQ(p.xwa.pixelfmt, capdrv::kPixRGB555);
}

TEST(CapsendOptions, AdaptIsComparedLastLikeTheOthers) {
  // A bare --adapt turns adapting on with format 0, meaning no format was asked for.
  Parsed p = parse({"--adapt"});
  EXPECT_EQ(p.outcome, OptionsOutcome::run);
  EXPECT_TRUE(p.opts.adapt.on);
  EXPECT_EQ(p.opts.adapt.format, 0u);
  EXPECT_STREQ(p.opts.devname, "/dev/video0");

  p = parse({"-D", "--adapt=MJPG"});
  EXPECT_STREQ(p.opts.devname, "--adapt=MJPG");
  EXPECT_TRUE(p.opts.adapt.on);
  // The four characters after "=" are stored as their fourcc.
  EXPECT_EQ(p.opts.adapt.format, capdrv::fourcc('M', 'J', 'P', 'G'));

  // Only the exact word --adapt or the --adapt= form counts, so "--adapted" leaves adapt off.
  p = parse({"--adapted"});
  EXPECT_FALSE(p.opts.adapt.on);

  // A two-character format is refused, and the "-v" after it is never read, so verbose stays 0.
  p = parse({"--adapt=YU", "-v"});
  EXPECT_EQ(p.outcome, OptionsOutcome::refused);
  EXPECT_EQ(p.out, "--adapt=YU: a capture format is four characters, such as YUYV or MJPG\n");
  EXPECT_EQ(p.verbose, 0);
}

TEST(CapsendOptions, SendAndDestinations) {
  // The --to list is split at commas into hostname, with the count in hostnameknt. Names are kept
  // as written.
  Parsed p = parse({"--send", "--to", "h1,Sh2"});
  EXPECT_EQ(p.outcome, OptionsOutcome::run);
  EXPECT_TRUE(p.opts.send);
  ASSERT_EQ(p.param.hostnameknt, 2);
  EXPECT_STREQ(p.param.hostname[0], "h1");
  EXPECT_STREQ(p.param.hostname[1], "Sh2");

  // The "--to=list" form works like "--to list", and --to alone does not turn send on.
  p = parse({"--to=10.1.2.38"});
  EXPECT_FALSE(p.opts.send);
  ASSERT_EQ(p.param.hostnameknt, 1);
  EXPECT_STREQ(p.param.hostname[0], "10.1.2.38");

  // Compared last like the other long options: "-D --to h3" names the
  // device "--to" and the destination h3.
  p = parse({"-D", "--to", "h3"});
  EXPECT_STREQ(p.opts.devname, "--to");
  ASSERT_EQ(p.param.hostnameknt, 1);
  EXPECT_STREQ(p.param.hostname[0], "h3");

  p = parse({"--send", "--to"});
  EXPECT_EQ(p.outcome, OptionsOutcome::refused);
  EXPECT_EQ(p.out, "Option --to needs an argument\n");
  // An empty entry between commas refuses the whole list, and nothing is stored.
  p = parse({"--to", "a,,b"});
  EXPECT_EQ(p.outcome, OptionsOutcome::refused);
  EXPECT_EQ(p.param.hostnameknt, 0) << "a refused list changes nothing";
}

TEST(CapsendOptions, WireOptionsAndTheirLimits) {
  // These are the wire defaults when no wire option is given.
  Parsed p = parse({"--send", "--to", "239.1.2.3"});
  EXPECT_TRUE(p.opts.wire.rtp) << "RTP by default";
  EXPECT_EQ(p.opts.wire.port, 5004);
  EXPECT_EQ(p.opts.wire.ttl, 1);
  EXPECT_EQ(p.opts.wire.mtu, 1200u);
  EXPECT_EQ(p.opts.wire.sdp, nullptr);

  // Every wire option takes its value either as the next word or after "=".
  p = parse({"--wire=datagram", "--port", "6000", "--ttl=16", "--mtu", "1472", "--sdp", "a.sdp"});
  EXPECT_EQ(p.outcome, OptionsOutcome::run);
  EXPECT_FALSE(p.opts.wire.rtp);
  EXPECT_EQ(p.opts.wire.port, 6000);
  EXPECT_EQ(p.opts.wire.ttl, 16);
  EXPECT_EQ(p.opts.wire.mtu, 1472u);
  EXPECT_STREQ(p.opts.wire.sdp, "a.sdp");

  // Compared last: "-D --port 6002" names the device "--port" and the port.
  p = parse({"-D", "--port", "6002"});
  EXPECT_STREQ(p.opts.devname, "--port");
  EXPECT_EQ(p.opts.wire.port, 6002);

  // Refusals are 6001 (while 6000 and 6002 pass), 0 and 65536, trailing characters, ttl 256, mtu
  // 577 and 1473 (1472 passes), --wire with no value, an unknown wire, and --sdp with no file
  // name.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--port", "6001"},
                                              {"--port=0"},
                                              {"--port", "65536"},
                                              {"--port", "12x"},
                                              {"--ttl", "256"},
                                              {"--mtu=577"},
                                              {"--mtu", "1473"},
                                              {"--wire"},
                                              {"--wire=udp"},
                                              {"--sdp"}}) {
    p = parse(bad);
    EXPECT_EQ(p.outcome, OptionsOutcome::refused) << bad[0];
    // Each refusal prints its reason.
    EXPECT_NE(p.out, "") << bad[0] << ": the reason is said";
  }
}

struct DepthCase {
  const char* word;
  int depth;
  // A pixelfmt of 0 here also means the depth was reported as unrecognised.
  uint32_t pixelfmt;  // 0: the display decides
};

TEST(CapsendOptions, DepthTable) {
  // Only 15, 16, 24 and 32 map to a format. Leading digits are read, so "24bit" gives 24. "deep"
  // gives 0, and a number too big for an int is stored as INT_MAX.
  for (const DepthCase& c :
       {DepthCase{"15", 15, capdrv::kPixRGB555}, DepthCase{"16", 16, capdrv::kPixRGB565},
        DepthCase{"24", 24, capdrv::kPixBGR24}, DepthCase{"32", 32, capdrv::kPixBGR32},
        DepthCase{"24bit", 24, capdrv::kPixBGR24}, DepthCase{"8", 8, 0}, DepthCase{"deep", 0, 0},
        DepthCase{"99999999999", INT_MAX, 0}}) {
    const Parsed p = parse({"-x", c.word});
    EXPECT_EQ(p.xwa.xdepth, c.depth) << c.word;
    EXPECT_EQ(p.xwa.pixelfmt, c.pixelfmt) << c.word;
    EXPECT_EQ(p.out, c.pixelfmt ? "" : "Unrecognized display depth. Type correct depth\n")
        << c.word;
  }
  // A later good depth replaces an unrecognised one.
  const Parsed p = parse({"-x", "8", "-x", "24"});
  EXPECT_EQ(p.xwa.pixelfmt, capdrv::kPixBGR24);
}

}  // namespace
