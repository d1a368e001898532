// audsend and audrecv on real sound drivers: inside the test VM, snd-aloop
// with snd-pcm-oss gives /dev/dsp and ALSA's loop devices. A known signal is
// played into the loop that audsend records from; what audrecv plays into the
// other loop is recorded and compared with it (vm_stream.sh does the guest
// side).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "loopcheck.h"
#include "support.h"

namespace {

using lanav::test::read_file;
using lanav::test::TempDir;
using lanav::test::write_file;
namespace fs = lanav::test::fs;

constexpr std::size_t kRate = 16000;
constexpr int kDefaultSeconds = 65;  // the sender stops after this much has played
constexpr int kLiveSeconds = 20;

// Random sound without the silence value, so that silence never matches it.
std::string signal(std::size_t bytes) {
  std::mt19937 rng(20261215);
  std::string s(bytes, '\0');
  for (auto& c : s) {
    auto v = static_cast<unsigned char>(rng());
    c = static_cast<char>(v == 0x80 ? 0x81 : v);
  }
  return s;
}

// Boots the VM once for `guest` (a shell command line); its exit status,
// 77 when the VM cannot start here.
int run_vm(const TempDir& dir, const std::string& guest, int timeout) {
  const std::string cmd = std::string(VMRUN) + " --timeout " + std::to_string(timeout) +
                          " --share " + dir.path().string() + " -- '" + guest + "' >" +
                          (dir / "vm.out").string() + " 2>" + (dir / "vm.err").string();
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One run of vm_stream.sh in its own folder, with the signal in place.
struct GuestRun {
  fs::path dir;
  std::string feed;
  std::string guest;  // the command that makes it
};

GuestRun prepare(const TempDir& dir, const std::string& name, const std::string& args,
                 const std::string& env = "", int feed_seconds = kDefaultSeconds + 25) {
  GuestRun r{dir / name, signal(static_cast<std::size_t>(feed_seconds) * kRate), ""};
  fs::create_directory(r.dir);
  write_file(r.dir / "feed.raw", r.feed);
  r.guest = env + " sh " VM_STREAM " " BUILD_DIR " " + r.dir.string() + " " + args;
  return r;
}

struct Summary {
  std::uint64_t played, lost, incomplete, stale, malformed, underruns, dropped_ms;
  // Over RTP: packets repaired, and packets played as concealment or silence.
  std::uint64_t repaired = 0, concealed = 0;
  bool rtp = false;
};

std::optional<Summary> summary_of(const std::string& out) {
  const auto at = out.rfind("audrecv: ");
  if (at == std::string::npos) return std::nullopt;
  Summary s{};
  if (std::sscanf(out.c_str() + at,
                  "audrecv: %" SCNu64 " messages played, %" SCNu64 " lost, %" SCNu64
                  " incomplete, %" SCNu64 " stale, %" SCNu64 " malformed, %" SCNu64
                  " underruns, %" SCNu64 " ms dropped\n",
                  &s.played, &s.lost, &s.incomplete, &s.stale, &s.malformed, &s.underruns,
                  &s.dropped_ms) != 7) {
    return std::nullopt;
  }
  const auto tail = out.find(" ms dropped, ", at);
  s.rtp =
      tail != std::string::npos &&
      std::sscanf(out.c_str() + tail, " ms dropped, %" SCNu64 " repaired, %" SCNu64 " concealed",
                  &s.repaired, &s.concealed) == 2;
  return s;
}

// The runs of the signal that go forward in it: the stream as heard. Between
// two of them, `gaps` has the silence (or anything else) in the recording.
struct Heard {
  std::vector<LoopRun> forward;
  std::vector<std::size_t> gaps;  // bytes
  StreamReport report;
};

Heard heard(const GuestRun& r) {
  Heard h;
  const auto runs = find_runs(r.feed, read_file(r.dir / "out.raw"));
  h.report = report_stream(runs);
  for (const LoopRun& x : runs) {
    if (!h.forward.empty()) {
      const LoopRun& prev = h.forward.back();
      if (x.feed < prev.feed + prev.length) continue;  // a driver's leftovers
      if (x.out > prev.out + prev.length) h.gaps.push_back(x.out - prev.out - prev.length);
    }
    h.forward.push_back(x);
  }
  return h;
}

std::string lines(const std::string& line, std::uint64_t n) {
  std::string s;
  for (std::uint64_t i = 0; i < n; ++i) s += line;
  return s;
}

std::uint64_t count_of(const std::string& text, const std::string& line) {
  std::uint64_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// The programs ended cleanly; how many buffers audsend recorded, each of
// them a line `recorded`.
std::uint64_t expect_clean_run(const GuestRun& r, const std::string& recorded) {
  EXPECT_EQ(read_file(r.dir / "send.rc"), "0\n") << "audsend after SIGINT";
  EXPECT_EQ(read_file(r.dir / "recv.rc"), "0\n") << "audrecv after SIGINT";
  EXPECT_EQ(read_file(r.dir / "send.err"), "");
  EXPECT_EQ(read_file(r.dir / "recv.err"), "");
  EXPECT_EQ(read_file(r.dir / "check.err"), "odo-loopcheck: running\n");
  return count_of(read_file(r.dir / "send.out"), recorded);
}

// The default five-second buffers, continuous: what audsend records, buffer
// after buffer, comes out of audrecv as one unbroken, bit-exact stretch of
// the signal for more than a minute, at one latency, on /dev/dsp and on
// ALSA. Then the busy device: with every substream of /dev/dsp taken,
// audsend says so and ends.
TEST(AudioVm, DefaultModeIsContinuousOnBothSoundPaths) {
  TempDir dir;
  const GuestRun runs[] = {prepare(dir, "oss", "oss " + std::to_string(kDefaultSeconds)),
                           prepare(dir, "alsa", "alsa " + std::to_string(kDefaultSeconds))};
  const std::string guest = runs[0].guest + " && " + runs[1].guest +
                            " && sh " VM_BUSY " " BUILD_DIR " " + dir.path().string();
  const int rc = run_vm(dir, guest, 900);
  if (rc == 77) GTEST_SKIP() << "the test VM cannot start here: " << read_file(dir / "vm.err");
  ASSERT_EQ(rc, 0) << read_file(dir / "vm.err");

  for (const GuestRun& r : runs) {
    SCOPED_TRACE(r.dir.filename());
    const std::uint64_t n = expect_clean_run(r, "Recorded audio size is 80000\n");
    const std::string sent = read_file(r.dir / "send.out");
    EXPECT_GE(n, 13u);
    EXPECT_EQ(sent, lines("Recorded audio size is 80000\n", n) + "audsend: " + std::to_string(n) +
                        " messages sent, 0 ms dropped\n");
    EXPECT_EQ(read_file(r.dir / "recv.out"),
              "Initialized audio devices\n" + lines("Play size is 80000\n", n) +
                  "audrecv: " + std::to_string(n) +
                  " messages played, 0 lost, 0 incomplete, 0 stale, 0 malformed, 0 underruns, 0 "
                  "ms dropped\n")
        << read_file(r.dir / "events.log");

    // One run of the signal holds all but the end of the stream, where the
    // devices' stopping may leave a trace (OSS plays the part of the last
    // fragment that it held back once it is drained).
    const Heard h = heard(r);
    ASSERT_FALSE(h.forward.empty()) << "the signal never came out";
    const LoopRun& first = h.forward.front();
    EXPECT_GE(first.length, (n - 1) * 80000) << "a gap after " << first.length / 16 << " ms";
    EXPECT_GE(first.length, 60 * kRate);
    std::cout << "[ measured ] " << r.dir.filename().string() << ": " << first.length / 16
              << " ms unbroken, latency " << h.report.latency_first_ms << " ms\n";
  }

  EXPECT_EQ(read_file(dir / "held"), "8\n");
  EXPECT_EQ(read_file(dir / "busy.rc"), "1\n");
  EXPECT_EQ(read_file(dir / "busy.err"),
            "open of /dev/dsp failed: " + std::string(std::strerror(EBUSY)) + "\n");
  EXPECT_EQ(read_file(dir / "busy.out"), "");
}

// Checks a live-mode run: sound and counts agree. Every forward run is
// bit-exact by construction; what lies between runs must be accounted for:
// each underrun is a gap in what plays (so there are at least as many
// gaps), a long gap is an underrun or a lost message, and where nothing was
// dropped, lost or underrun the stream is one run.
void expect_live_stream(const GuestRun& r, const Summary& s, std::uint64_t sent) {
  const Heard h = heard(r);
  ASSERT_FALSE(h.forward.empty()) << "the signal never came out";
  std::size_t exact = 0;
  for (const LoopRun& x : h.forward) exact += x.length;
  std::size_t long_gaps = 0;
  for (std::size_t g : h.gaps) long_gaps += g > 20 * 16;
  const std::uint64_t lost = s.lost + s.concealed;  // messages or RTP packets
  std::cout << "[ measured ] " << r.dir.filename().string() << ": " << sent << " sent, " << s.played
            << " played, " << lost << " lost, " << s.underruns << " underruns, " << s.dropped_ms
            << " ms dropped; " << h.gaps.size() << " gaps (" << long_gaps
            << " over 20 ms), latency " << h.report.latency_first_ms << " ms at the start, "
            << h.report.latency_last_ms << " ms at the end\n";
  EXPECT_LE(s.underruns, h.gaps.size()) << "an underrun that left no gap";
  if (long_gaps > 0) {
    EXPECT_GT(s.underruns + lost, 0u) << "a long gap that nothing counted";
  }
  if (s.underruns == 0 && lost == 0 && s.dropped_ms == 0) {
    EXPECT_LE(h.report.receiver_gap_ms, 8.0);
    EXPECT_LE(h.report.sender_gap_ms, 8.0);
  }
  // What played is the sound that was sent, less what was dropped or lost.
  // Each break in the stream may cost the recording a little more: a part of
  // a fragment the device held back, a tick of the loop, a piece shorter
  // than the 32 bytes that a run needs to be found.
  const std::uint64_t want = (sent - lost) * 320 - s.dropped_ms * 16;
  EXPECT_GE(exact + 1600 + 256 * h.gaps.size(), want) << "played sound missing from the recording";
  // Latency stays bounded: the margin, the bound and the devices' own.
  EXPECT_LE(h.report.latency_last_ms, 250.0);
}

// Buffers of 20 ms, one datagram each, played as they come, on /dev/dsp and
// on ALSA.
TEST(AudioVm, LiveModeAtTwentyMillisecondsOnBothSoundPaths) {
  TempDir dir;
  const std::string args = std::to_string(kLiveSeconds) + " --buffer 20";
  const GuestRun runs[] = {prepare(dir, "oss20", "oss " + args),
                           prepare(dir, "alsa20", "alsa " + args)};
  const int rc = run_vm(dir, runs[0].guest + " && " + runs[1].guest, 600);
  if (rc == 77) GTEST_SKIP() << "the test VM cannot start here: " << read_file(dir / "vm.err");
  ASSERT_EQ(rc, 0) << read_file(dir / "vm.err");

  for (const GuestRun& r : runs) {
    SCOPED_TRACE(r.dir.filename());
    const std::uint64_t n = expect_clean_run(r, "Recorded audio size is 320\n");
    const std::string sent = read_file(r.dir / "send.out");
    EXPECT_GE(n, kLiveSeconds * 50u);
    // A sender that falls behind drops the oldest of what it recorded.
    EXPECT_THAT(sent, testing::MatchesRegex(lines("Recorded audio size is 320\n", n) +
                                            "audsend: " + std::to_string(n) +
                                            " messages sent, [0-9]+ ms dropped\n"));
    const auto s = summary_of(read_file(r.dir / "recv.out"));
    ASSERT_TRUE(s) << read_file(r.dir / "recv.out");
    EXPECT_EQ(s->lost + s->incomplete + s->stale + s->malformed, 0u);
    EXPECT_EQ(count_of(read_file(r.dir / "recv.out"), "Play size is "), s->played);
    expect_live_stream(r, *s, n);
  }
}

// Loss between two hosts: netem drops some of the IP fragments that the
// sending host sends (a 32768-byte datagram is 23 of them on this link).
// Every lost message is counted (never more than netem dropped), the stream
// goes on, and latency stays bounded.
TEST(AudioVm, LostMessagesAreCountedAndTheStreamGoesOn) {
  TempDir dir;
  const GuestRun r = prepare(dir, "lossy", "oss " + std::to_string(kLiveSeconds) + " --buffer 20",
                             "RECV_NS=la2 SEND_NS=la1 SEND_ARGS=\"--to la2\"");
  const std::string lab = std::string(NETNS_LAB);
  const std::string guest =
      lab + " up la 2 && ip netns exec la1 tc qdisc add dev eth0 root netem loss 0.3% && " +
      r.guest + " && ip netns exec la1 tc -s qdisc show dev eth0 >" + (r.dir / "qdisc").string();
  const int rc = run_vm(dir, guest, 600);
  if (rc == 77) GTEST_SKIP() << "the test VM cannot start here: " << read_file(dir / "vm.err");
  ASSERT_EQ(rc, 0) << read_file(dir / "vm.err");

  const std::uint64_t n = expect_clean_run(r, "Recorded audio size is 320\n");
  const auto s = summary_of(read_file(r.dir / "recv.out"));
  ASSERT_TRUE(s) << read_file(r.dir / "recv.out");
  unsigned long dropped = 0;
  const std::string qdisc = read_file(r.dir / "qdisc");
  const auto at = qdisc.find("(dropped ");
  ASSERT_NE(at, std::string::npos) << qdisc;
  dropped = std::stoul(qdisc.substr(at + 9));
  EXPECT_GT(s->lost, 0u) << "netem dropped " << dropped << " fragments";
  EXPECT_LE(s->lost, dropped);
  EXPECT_EQ(s->incomplete + s->stale + s->malformed, 0u);
  expect_live_stream(r, *s, n);
}

// ---- over RTP ----

// Two tones whose pitches leap every 50 ms, the phase kept: sound that Opus
// codes faithfully (random bytes are noise to it) and that lines up with
// itself at one shift only.
std::string leaping_tones(std::size_t bytes) {
  std::mt19937 rng(20261218);
  std::uniform_real_distribution<double> pitch(150, 3000);
  std::string s(bytes, '\0');
  double f1 = 0, f2 = 0, p1 = 0, p2 = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    if (i % 800 == 0) f1 = pitch(rng), f2 = pitch(rng);
    p1 += 2 * M_PI * f1 / kRate;
    p2 += 2 * M_PI * f2 / kRate;
    s[i] = static_cast<char>(std::lround(128 + 127 * (0.3 * std::sin(p1) + 0.2 * std::sin(p2))));
  }
  return s;
}

// How well what played follows the signal: each 100 ms piece of the
// recording within the stream (from its first to its last piece of sound)
// is compared with the signal at the shift (up to half a second: the
// latency) where it fits best, looked for near the last piece's shift first.
struct Likeness {
  std::vector<double> pieces;  // normalized correlation of each
  double latency_last_ms = 0;
};

Likeness likeness(const std::string& feed, const std::string& out) {
  constexpr std::size_t kPiece = kRate / 10, kMaxShift = kRate / 2, kNear = kRate / 50;
  auto sample = [](const std::string& x, std::size_t i) {
    return static_cast<unsigned char>(x[i]) - 128.0;
  };
  const std::size_t size = std::min(out.size(), feed.size());
  std::size_t begin = size, end = 0;
  for (std::size_t at = 0; at + kPiece <= size; at += kPiece) {
    double energy = 0;
    for (std::size_t i = at; i < at + kPiece; ++i) energy += sample(out, i) * sample(out, i);
    if (energy < kPiece * 64.0) continue;  // quieter than 8 steps of 128
    begin = std::min(begin, at);
    end = at + kPiece;
  }
  Likeness l;
  std::size_t shift = 0;
  for (std::size_t at = std::max(begin, kMaxShift); at + kPiece <= end; at += kPiece) {
    // The best shift from `from` to `to`, and its correlation.
    auto best = [&](std::size_t from, std::size_t to) {
      std::pair<double, std::size_t> b{-2, from};
      for (std::size_t d = from; d <= to; ++d) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = at; i < at + kPiece; ++i) {
          const double x = sample(out, i), y = sample(feed, i - d);
          xy += x * y;
          xx += x * x;
          yy += y * y;
        }
        const double c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
        if (c > b.first) b = {c, d};
      }
      return b;
    };
    auto b = best(shift > kNear ? shift - kNear : 0, std::min(shift + kNear, kMaxShift));
    if (b.first < 0.9) b = best(0, kMaxShift);
    shift = b.second;
    l.pieces.push_back(b.first);
  }
  l.latency_last_ms = static_cast<double>(shift) * 1000 / kRate;
  return l;
}

// What an audrecv that took RTP says (its output `recv`.out), against the
// `sent` messages of 20 ms: the datagrams' counts stay at zero, and the
// counts of packets add up: each packet sent is played, concealed, rebuilt
// from the next one's redundancy (Opus) or dropped at the bound (the last
// one may be lost unseen).
Summary rtp_summary(const GuestRun& r, const std::string& recv, std::uint64_t sent) {
  const std::string out = read_file(r.dir / (recv + ".out"));
  const auto s = summary_of(out);
  EXPECT_TRUE(s && s->rtp) << out;
  if (!s) return {};
  EXPECT_EQ(s->lost + s->incomplete + s->stale + s->malformed, 0u);
  EXPECT_EQ(count_of(out, "Play size is "), s->played);
  EXPECT_LE(s->played + s->concealed, sent);
  EXPECT_GE(s->played + s->concealed + s->repaired + (s->dropped_ms + 19) / 20 + 1, sent);
  return *s;
}

// A live-mode run over RTP: both programs ended cleanly, the counts add up.
std::pair<Summary, std::uint64_t> expect_rtp_run(const GuestRun& r) {
  const std::uint64_t n = expect_clean_run(r, "Recorded audio size is 320\n");
  EXPECT_GE(n, kLiveSeconds * 50u);
  return {rtp_summary(r, "recv", n), n};
}

// On a clean link between two hosts, 16-bit samples over RTP in 20 ms
// packets: what plays is bit for bit what was recorded, on /dev/dsp, and on
// ALSA to a multicast group of two receivers, the second one playing into a
// file (ALSA's file plugin) that must hold exactly what was sent.
TEST(AudioVm, RtpL16IsBitExactOnBothSoundPathsAndToAGroupOfTwo) {
  TempDir dir;
  const std::string args = std::to_string(kLiveSeconds) + " --buffer 20";
  const std::string group = "239.255.0.11";
  const GuestRun runs[] = {prepare(dir, "rtp-oss", "oss " + args,
                                   "RECV_NS=la2 SEND_NS=la1 SEND_ARGS=\"--rtp --to la2\""),
                           prepare(dir, "rtp-group-alsa", "alsa " + args,
                                   "RECV_NS=la2 RECV2_NS=la3 SEND_NS=la1 SEND_ARGS=\"--rtp --to " +
                                       group + "\" RECV_ARGS=\"--group " + group + "\"")};
  std::string guest = std::string(NETNS_LAB) + " up la 3";
  for (const char* host : {"la1", "la2", "la3"})
    guest += std::string(" && ip netns exec ") + host + " ip route add 224.0.0.0/4 dev eth0";
  for (const GuestRun& r : runs) guest += " && " + r.guest;
  const int rc = run_vm(dir, guest, 600);
  if (rc == 77) GTEST_SKIP() << "the test VM cannot start here: " << read_file(dir / "vm.err");
  ASSERT_EQ(rc, 0) << read_file(dir / "vm.err");

  for (const GuestRun& r : runs) {
    SCOPED_TRACE(r.dir.filename());
    const auto [s, n] = expect_rtp_run(r);
    EXPECT_EQ(s.repaired + s.concealed, 0u) << "a clean link";
    expect_live_stream(r, s, n);
  }

  // The group's second receiver: every packet bit for bit, in order, less
  // what its bound dropped (a burst after the sender fell behind, which the
  // first receiver drops alike).
  const GuestRun& r = runs[1];
  EXPECT_EQ(read_file(r.dir / "recv2.rc"), "0\n");
  EXPECT_EQ(read_file(r.dir / "recv2.err"), "");
  const std::string sent = read_file(r.dir / "send.out");
  const Summary s = rtp_summary(r, "recv2", count_of(sent, "Recorded audio size is 320\n"));
  EXPECT_EQ(s.repaired + s.concealed, 0u);
  const std::string played = read_file(r.dir / "out2.raw");
  EXPECT_NEAR(static_cast<double>(played.size() + s.dropped_ms * 16),
              static_cast<double>(count_of(sent, "Recorded audio size is 320\n") * 320), 16);
  const auto found = find_runs(r.feed, played);
  ASSERT_FALSE(found.empty()) << "the signal never came out";
  std::size_t exact = 0, at = 0;
  for (const LoopRun& x : found) {
    EXPECT_EQ(x.out, at) << "something else than the signal played";
    at = x.out + x.length;
    exact += x.length;
  }
  EXPECT_EQ(exact, played.size());
  if (s.dropped_ms == 0 && sent.find(", 0 ms dropped\n") != std::string::npos) {
    EXPECT_EQ(found.size(), 1u);
  }
}

// netem drops packets on the sending host's link. 16-bit samples at 1 %
// and 3 % loss, on /dev/dsp and on ALSA: lost packets are asked for and
// sent again (repaired), what stays missing plays as silence (concealed),
// never more than netem dropped, and the stream goes on within the live
// mode's latency. Opus through a link with a 50 ms delay, longer than the
// margin, so that a retransmission always comes too late, and losses in
// bursts (about 4 %): the last packet of a burst is rebuilt from the next
// one's redundancy (repaired), the others are concealed, and what plays
// follows the signal.
TEST(AudioVm, RtpThroughALossyLinkIsRepairedCountedAndBounded) {
  struct Case {
    const char* name;
    const char* path;
    const char* rtp;
    const char* netem;
  };
  const Case cases[] = {{"rtp-oss-1", "oss", "--rtp", "loss 1%"},
                        {"rtp-alsa-3", "alsa", "--rtp", "loss 3%"},
                        {"opus-oss-bursts", "oss", "--rtp=opus", "delay 50ms loss gemodel 2% 50%"}};
  TempDir dir;
  std::vector<GuestRun> runs;
  std::string guest = std::string(NETNS_LAB) + " up la 2";
  for (const Case& c : cases) {
    runs.push_back(prepare(
        dir, c.name, std::string(c.path) + " " + std::to_string(kLiveSeconds) + " --buffer 20",
        std::string("RECV_NS=la2 SEND_NS=la1 SEND_ARGS=\"") + c.rtp + " --to la2\""));
    GuestRun& r = runs.back();
    if (std::string(c.rtp) == "--rtp=opus") {
      r.feed = leaping_tones(r.feed.size());
      write_file(r.dir / "feed.raw", r.feed);
    }
    guest += std::string(" && ip netns exec la1 tc qdisc add dev eth0 root netem ") + c.netem +
             " && " + r.guest + " && ip netns exec la1 tc -s qdisc show dev eth0 >" +
             (r.dir / "qdisc").string() + " && ip netns exec la1 tc qdisc del dev eth0 root";
  }
  const int rc = run_vm(dir, guest, 600);
  if (rc == 77) GTEST_SKIP() << "the test VM cannot start here: " << read_file(dir / "vm.err");
  ASSERT_EQ(rc, 0) << read_file(dir / "vm.err");

  for (std::size_t i = 0; i < runs.size(); ++i) {
    const GuestRun& r = runs[i];
    SCOPED_TRACE(r.dir.filename());
    const std::string qdisc = read_file(r.dir / "qdisc");
    const auto at = qdisc.find("(dropped ");
    ASSERT_NE(at, std::string::npos) << qdisc;
    const std::uint64_t dropped = std::stoul(qdisc.substr(at + 9));
    const auto [s, n] = expect_rtp_run(r);
    std::cout << "[ measured ] " << r.dir.filename().string() << ": netem dropped " << dropped
              << ", " << s.repaired << " repaired, " << s.concealed << " concealed, " << s.underruns
              << " underruns\n";
    EXPECT_GT(s.repaired, 0u) << "netem dropped " << dropped;
    EXPECT_LE(s.repaired + s.concealed, dropped);
    if (std::string(cases[i].rtp) == "--rtp") {
      expect_live_stream(r, s, n);
      continue;
    }
    EXPECT_GT(s.concealed, 0u);
    const Likeness l = likeness(r.feed, read_file(r.dir / "out.raw"));
    ASSERT_GE(l.pieces.size(), (kLiveSeconds - 2u) * 10);
    auto sorted = l.pieces;
    std::sort(sorted.begin(), sorted.end());
    const auto alike =
        std::count_if(sorted.begin(), sorted.end(), [](double c) { return c >= 0.9; });
    std::cout << "[ measured ] " << r.dir.filename().string() << ": " << sorted.size()
              << " pieces of 100 ms, correlation median " << sorted[sorted.size() / 2] << ", "
              << alike << " at 0.9 or more; latency " << l.latency_last_ms << " ms at the end\n";
    // Opus at this rate keeps 0.97-0.99 of this signal in a piece that
    // nothing disturbed (the median over three runs: 0.979-0.982). A break
    // (an underrun, a packet concealed or rebuilt, sound dropped at a bound)
    // spoils the piece or two across it: measured 12-25 % of the pieces
    // below 0.9, with 11-22 underruns and 14-28 packets concealed in 21 s.
    // Wrong samples (rate, order, decoder) or noise correlate near 0.
    EXPECT_GE(sorted[sorted.size() / 2], 0.95);
    EXPECT_LE(sorted.size() - static_cast<std::size_t>(alike),
              2 * (s.underruns + s.concealed + s.repaired) + 10);
    EXPECT_LE(l.latency_last_ms, 250.0);
  }
}

// Two sound clocks: the loop that audrecv plays into (and that records what
// it plays) runs 200 parts per million fast, then as much slow, for two
// minutes each; live mode at 20 ms over RTP (L16). audrecv measures the drift
// and stretches the sound against it: nothing dropped, no underrun, and the
// latency at the end within 10 ms of what it was at the start.
TEST(AudioVm, ClockDriftEitherWayKeepsTheLatencySteady) {
  constexpr int kSeconds = 120;
  struct Shift {
    const char* name;
    int control;  // snd-aloop's rate, in parts of 100000
    double ppm;
  };
  // A higher rate shift makes the loop run slower.
  const Shift shifts[] = {{"fast", 99980, 200}, {"slow", 100020, -200}};
  TempDir dir;
  std::vector<GuestRun> runs;
  std::string guest;
  for (const Shift& shift : shifts) {
    runs.push_back(prepare(dir, shift.name, "alsa " + std::to_string(kSeconds) + " --buffer 20 -v",
                           "RATE_SHIFT=" + std::to_string(shift.control) + " SEND_ARGS=--rtp",
                           kSeconds + 40));
    guest += (guest.empty() ? "" : " && ") + runs.back().guest;
  }
  const int rc = run_vm(dir, guest, 900);
  if (rc == 77) GTEST_SKIP() << "the test VM cannot start here: " << read_file(dir / "vm.err");
  ASSERT_EQ(rc, 0) << read_file(dir / "vm.err");

  for (std::size_t i = 0; i < runs.size(); ++i) {
    const GuestRun& r = runs[i];
    const double ppm = shifts[i].ppm;
    SCOPED_TRACE(r.dir.filename());
    EXPECT_EQ(read_file(r.dir / "send.rc"), "0\n");
    EXPECT_EQ(read_file(r.dir / "recv.rc"), "0\n");
    EXPECT_EQ(read_file(r.dir / "send.err"), "");
    // -v: every ten seconds the measured drift and how far the queue is
    // from its level. Once the drift is known (within a minute), the queue
    // holds its level.
    const std::string said = read_file(r.dir / "recv.err");
    constexpr std::string_view kReport = "audrecv: clock drift ";
    double measured = 0;
    int reports = 0;
    for (auto at = said.find(kReport); at != std::string::npos; at = said.find(kReport, at + 1)) {
      double drift = 0, compensating = 0, queue = 0;
      if (std::sscanf(said.c_str() + at + kReport.size(),
                      "%lf ppm, compensating %lf ppm, queue %lf ms from its level", &drift,
                      &compensating, &queue) != 3)
        continue;
      measured = drift;
      ++reports;
      if (reports > 6) {
        EXPECT_LE(std::abs(queue), 6.0) << said;
      }
    }
    EXPECT_GE(reports, 8) << said;
    EXPECT_NEAR(measured, ppm, 40) << said;

    const auto s = summary_of(read_file(r.dir / "recv.out"));
    ASSERT_TRUE(s) << read_file(r.dir / "recv.out");
    EXPECT_EQ(s->lost + s->incomplete + s->stale + s->malformed, 0u);
    // The latency where the stream starts (before any compensation, so bit
    // for bit) and near its end (stretched: found by correlation); the
    // recording runs on the shifted clock.
    const auto latency = drift_latency(r.feed, read_file(r.dir / "out.raw"), ppm);
    ASSERT_TRUE(latency) << "the signal is not found at the start or near the end";
    // The drift neither drops sound nor runs the device dry, and the latency
    // stays. A guest that stalls for longer than the margin makes the device
    // run dry (and the sender fall behind, then send what it kept in a burst)
    // whatever the clocks, and playing starts again at another level: the
    // emulated machine does so now and then. Only a run without a stall
    // shows the drift alone.
    const bool stalled =
        read_file(r.dir / "send.out").find(" messages sent, 0 ms dropped\n") == std::string::npos;
    std::cout << "[ measured ] " << r.dir.filename().string() << ": drift " << measured
              << " ppm, latency " << latency->first_ms << " ms at the start, " << latency->last_ms
              << " ms at the end; " << s->underruns << " underruns, " << s->dropped_ms
              << " ms dropped" << (stalled ? " (the guest stalled)" : "") << "\n";
    if (!stalled) {
      EXPECT_EQ(s->underruns, 0u);
      EXPECT_EQ(s->dropped_ms, 0u);
      EXPECT_NEAR(latency->last_ms, latency->first_ms, 10.0);
    }
  }
}

}  // namespace
