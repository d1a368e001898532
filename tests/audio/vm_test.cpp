// audsend and audrecv on real sound drivers: inside the test VM, snd-aloop
// with snd-pcm-oss gives /dev/dsp. A known signal is played into the loop
// that audsend records from; what audrecv plays into the other loop is
// recorded and compared with it (vm_link.sh does the guest side).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "loopcheck.h"
#include "support.h"

namespace {

using lanav::test::read_file;
using lanav::test::TempDir;
using lanav::test::write_file;

constexpr std::size_t kBuffer = 80000;
constexpr std::size_t kRate = 16000;
constexpr unsigned kBuffers = 2;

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

std::size_t count_of(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

TEST(AudioVm, BuffersCrossTheSoundLoopWholeAndInOrder) {
  TempDir dir;
  // Enough signal for the programs' start in the (slow) VM and the buffers.
  const std::string feed = signal((kBuffers + 6) * 5 * kRate);
  write_file(dir / "feed.raw", feed);
  // One boot for the three guest scripts: the link, what audsend sends
  // alone, then the busy device.
  const std::string dirs = std::string(BUILD_DIR) + " " + dir.path().string();
  const std::string n = " " + std::to_string(kBuffers);
  const std::string guest = std::string("sh ") + VM_LINK + " " + dirs + n + " && sh " + VM_SENT +
                            " " + dirs + n + " && sh " + VM_BUSY + " " + dirs;
  const std::string cmd = std::string(VMRUN) + " --timeout 300 --share " + dir.path().string() +
                          " -- '" + guest + "' >" + (dir / "vm.out").string() + " 2>" +
                          (dir / "vm.err").string();
  int st = std::system(cmd.c_str());
  int rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (rc == 77) GTEST_SKIP() << "the test VM cannot start here: " << read_file(dir / "vm.err");
  ASSERT_EQ(rc, 0) << read_file(dir / "vm.err") << read_file(dir / "events.log");

  const std::string sent = read_file(dir / "send.out"), played = read_file(dir / "recv.out");
  EXPECT_GE(count_of(sent, "Recorded audio size is 80000\n"), kBuffers + 1) << sent;
  EXPECT_THAT(played, testing::StartsWith("Initialized audio devices\nPlay size is 80000\n"));
  EXPECT_EQ(read_file(dir / "send.err"), "");
  EXPECT_EQ(read_file(dir / "check.err"), "odo-loopcheck: running\n");

  // What audsend sends is exactly what it recorded: whole buffers of the
  // signal, in order, every byte.
  const auto caught = find_blocks(feed, read_file(dir / "sent.raw"), kBuffer);
  ASSERT_EQ(caught.size(), kBuffers);
  for (unsigned k = 0; k < kBuffers; ++k) {
    EXPECT_EQ(caught[k].exact, kBuffer) << "sent buffer " << k;
    EXPECT_EQ(caught[k].out, k * kBuffer);
    if (k > 0) {
      EXPECT_GE(caught[k].feed, caught[k - 1].feed + kBuffer) << "sent buffer " << k;
    }
  }

  // With every substream of /dev/dsp taken, audsend says so and ends.
  EXPECT_EQ(read_file(dir / "held"), "8\n");
  EXPECT_EQ(read_file(dir / "busy.rc"), "1\n");
  EXPECT_EQ(read_file(dir / "busy.err"),
            "open of /dev/dsp failed: " + std::string(std::strerror(EBUSY)) + "\n");
  EXPECT_EQ(read_file(dir / "busy.out"), "");

  // Each buffer comes out whole: 80000 bytes equal to a stretch of the
  // signal, each stretch later than the one before. Between buffers the
  // sender records nothing for a moment (the drain request stops recording),
  // so a stretch may start a little after the previous one ended, never
  // before.
  const std::string out = read_file(dir / "out.raw");
  const auto blocks = find_blocks(feed, out, kBuffer);
  ASSERT_GE(blocks.size(), kBuffers);
  for (unsigned k = 0; k < kBuffers; ++k) {
    const LoopBlock& b = blocks[k];
    if (k > 0) {
      EXPECT_GE(b.feed, blocks[k - 1].feed + kBuffer) << "buffer " << k;
    }
    ASSERT_LE(b.out + kBuffer, out.size());
    // The one difference seen: a run of silence in place of the signal, in
    // whole ticks of snd-aloop's timer (64 samples at HZ 250), of up to 2112
    // bytes so far, with as many bytes of older sound turning up between
    // this buffer and the next. It comes from the loop that records
    // audrecv: when audrecv's playing starts or stops, snd-aloop under the
    // VM's emulated clock hands some ticks to the recording end late. What
    // audsend sends has no such run (checked above); every other byte
    // arrives as recorded.
    std::size_t first = kBuffer, last = 0;
    for (std::size_t i = 0; i < kBuffer; ++i) {
      if (out[b.out + i] == feed[b.feed + i]) continue;
      EXPECT_EQ(static_cast<unsigned char>(out[b.out + i]), 0x80u)
          << "buffer " << k << " byte " << i << " is neither the signal nor silence";
      first = std::min(first, i);
      last = i;
    }
    if (first == kBuffer) continue;
    EXPECT_LE(last - first + 1, 4096u) << "buffer " << k;
    EXPECT_EQ(kBuffer - b.exact, last - first + 1) << "buffer " << k << ": more than one run";
  }
}

}  // namespace
