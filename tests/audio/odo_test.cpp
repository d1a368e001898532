// The sound module against real files and ALSA's file plugin, and against a
// double for the driver answers no real device here gives.
#include <alsa/asoundlib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/soundcard.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libodo.h"
#include "sound_backend.h"
#include "support.h"

namespace {

namespace fs = lanav::test::fs;
using lanav::test::alsa_file_config;
using lanav::test::read_file;
using lanav::test::TempDir;
using lanav::test::write_file;
using testing::HasSubstr;

std::string reason(int err) {
  return std::strerror(err);
}

// Points ALSA's default device at a new configuration for this process.
void use_alsa_config(const lanav::test::fs::path& conf) {
  setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  snd_config_update_free_global();
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// A driver that grants other values than asked, refuses requests, or moves
// fewer bytes than asked.
struct Answer {
  int rc = 0;        // result of the request
  int granted = -1;  // value written back, -1: the one asked
  int err = 0;       // errno with a failed request
};
struct FakeDriver final : lanav::odo::SoundBackend {
  std::map<unsigned long, Answer> answers;
  std::vector<std::pair<unsigned long, int>> asked;
  ssize_t moved = -1;  // bytes per transfer, -1: all
  int request(unsigned long req, void* arg) override {
    int* value = static_cast<int*>(arg);
    asked.emplace_back(req, value ? *value : 0);
    Answer a = answers[req];
    if (value && a.granted != -1) *value = a.granted;
    errno = a.err;
    return a.rc;
  }
  ssize_t read(void*, std::size_t size) override {
    return moved < 0 ? static_cast<ssize_t>(size) : moved;
  }
  ssize_t write(const void*, std::size_t size) override {
    return moved < 0 ? static_cast<ssize_t>(size) : moved;
  }
};

struct SetupCase {
  const char* name;
  std::map<unsigned long, Answer> answers;
  std::vector<std::string> messages;  // standard error, in order
};

void PrintTo(const SetupCase& c, std::ostream* os) {
  *os << c.name;
}

class SetupRequests : public testing::TestWithParam<SetupCase> {};

TEST_P(SetupRequests, ReportRefusalsAndGoOn) {
  auto driver = std::make_unique<FakeDriver>();
  FakeDriver* d = driver.get();
  d->answers = GetParam().answers;
  int fd = lanav::odo::adopt(std::move(driver));
  ASSERT_GT(fd, 0);
  testing::internal::CaptureStderr();
  lanav::odo::configure(fd);
  std::string err = testing::internal::GetCapturedStderr();
  std::string want;
  for (const auto& m : GetParam().messages) want += m + "\n";
  EXPECT_EQ(err, want);
  // All three requests are made, in order, with the wanted values.
  std::vector<std::pair<unsigned long, int>> expected{
      {SOUND_PCM_WRITE_BITS, 8}, {SOUND_PCM_WRITE_CHANNELS, 1}, {SOUND_PCM_WRITE_RATE, 16000}};
  EXPECT_EQ(d->asked, expected);
}

const std::string kPerm = reason(EPERM), kInval = reason(EINVAL), kBusy = reason(EBUSY);
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupRequests,
    testing::Values(
        SetupCase{"AllGranted", {}, {}},
        SetupCase{"RateOtherThanAskedIsAccepted", {{SOUND_PCM_WRITE_RATE, {0, 11025, 0}}}, {}},
        // A driver without 8-bit samples keeps its own format; errno is
        // whatever it happens to be (here the driver left EPERM behind).
        SetupCase{"SixteenBitsOnly",
                  {{SOUND_PCM_WRITE_BITS, {0, AFMT_S16_LE, EPERM}}},
                  {"unable to set sample size: " + kPerm}},
        SetupCase{"StereoOnly",
                  {{SOUND_PCM_WRITE_CHANNELS, {0, 2, 0}}},
                  {"unable to set number of channels: Success"}},
        SetupCase{
            "EveryRequestRefused",
            {{SOUND_PCM_WRITE_BITS, {-1, 16, EINVAL}},
             {SOUND_PCM_WRITE_CHANNELS, {-1, -1, EBUSY}},
             {SOUND_PCM_WRITE_RATE, {-1, 8000, EINVAL}}},
            {"SOUND_PCM_WRITE_BITS ioctl failed: " + kInval, "unable to set sample size: " + kInval,
             "SOUND_PCM_WRITE_CHANNELS ioctl failed: " + kBusy,
             "SOUND_PCM_WRITE_WRITE ioctl failed: " + kInval}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OdoTransfer, ShortTransfersAreReportedAndReturned) {
  auto driver = std::make_unique<FakeDriver>();
  driver->moved = 1234;
  int fd = lanav::odo::adopt(std::move(driver));
  std::vector<uchar> buf(80000);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  errno = EINTR;
  EXPECT_EQ(QX_ODO_record(fd, buf.data(), 80000), 1234);
  EXPECT_EQ(QX_ODO_play(fd, buf.data(), 80000), 1234);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "fd = " + std::to_string(fd) +
                     ", status = 1234, and errno = " + std::to_string(EINTR) + "\n");
  EXPECT_EQ(err, "read wrong number of bytes: " + reason(EINTR) +
                     "\nwrote wrong number of bytes: " + reason(EINTR) + "\n");
}

// A path that opens but is no sound device: a real file. The kernel refuses
// every request, set-up goes on, and a read gets only what the file holds.
TEST(OdoOss, NonSoundFileIsRefusedButUsed) {
  TempDir dir;
  write_file(dir / "dsp", pattern(1000, 1));
  testing::internal::CaptureStderr();
  int fd = QX_ODO_initialize((dir / "dsp").c_str());
  std::string setup = testing::internal::GetCapturedStderr();
  const std::string notty = reason(ENOTTY);
  EXPECT_EQ(setup, "SOUND_PCM_WRITE_BITS ioctl failed: " + notty +
                       "\nSOUND_PCM_WRITE_CHANNELS ioctl failed: " + notty +
                       "\nSOUND_PCM_WRITE_WRITE ioctl failed: " + notty + "\n");

  std::vector<uchar> buf(80000);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(QX_ODO_record(fd, buf.data(), 80000), 1000);
  EXPECT_EQ(QX_ODO_sync(fd), -1);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(out,
              testing::StartsWith("fd = " + std::to_string(fd) + ", status = 1000, and errno = "));
  EXPECT_THAT(err, testing::StartsWith("read wrong number of bytes: "));
  EXPECT_THAT(err, HasSubstr("\nSOUND_PCM_SYNC ioctl failed: " + notty + "\n"));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 1000), pattern(1000, 1));
  close(fd);
}

TEST(OdoOpen, NeitherOssNorAlsaEndsWithStatusOne) {
  TempDir dir;
  write_file(dir / "asound.conf", "# no devices at all\n");
  use_alsa_config(dir / "asound.conf");
  const std::string path = (dir / "missing").string();
  EXPECT_EXIT(QX_ODO_initialize(path.c_str()), testing::ExitedWithCode(1),
              "^open of " + path + " failed: .+\n$");
}

TEST(OdoOpen, ExistingButUnusablePathIsNotReplacedByAlsa) {
  TempDir dir;
  write_file(dir / "asound.conf", alsa_file_config("/dev/null", ""));
  use_alsa_config(dir / "asound.conf");
  fs::create_directory(dir / "dsp");  // opens, but not for writing
  const std::string path = (dir / "dsp").string();
  EXPECT_EXIT(QX_ODO_initialize(path.c_str()), testing::ExitedWithCode(1),
              "^open of " + path + " failed: " + reason(EISDIR) + "\n$");
}

// Where the path is missing, ALSA's default device records and plays whole
// buffers and drains.
TEST(OdoAlsa, DefaultDeviceRecordsAndPlaysWholeBuffers) {
  TempDir dir;
  const std::string input = pattern(160000, 7);
  write_file(dir / "in.raw", input);
  write_file(dir / "asound.conf", alsa_file_config(dir / "out.raw", dir / "in.raw"));
  use_alsa_config(dir / "asound.conf");

  testing::internal::CaptureStderr();
  int fd = QX_ODO_initialize((dir / "missing").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::vector<uchar> buf(80000);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(QX_ODO_record(fd, buf.data(), 80000), 80000);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), input.substr(i * 80000, 80000));
    ASSERT_EQ(QX_ODO_play(fd, buf.data(), 80000), 80000);
    ASSERT_EQ(QX_ODO_sync(fd), 0);
    EXPECT_EQ(read_file(dir / "out.raw"), input.substr(0, (i + 1) * 80000));
  }
}

// ALSA's file plugin reports whole reads past the end of its input but
// writes nothing there: what a read leaves unwritten is silence, not the
// sound of the read before.
TEST(OdoAlsa, ReadPastTheRecordingGetsSilenceNotEarlierSound) {
  TempDir dir;
  const std::string input = pattern(1000, 3);
  write_file(dir / "in.raw", input);
  write_file(dir / "asound.conf", alsa_file_config("/dev/null", dir / "in.raw"));
  use_alsa_config(dir / "asound.conf");

  int fd = QX_ODO_initialize((dir / "missing").c_str());
  std::vector<uchar> buf(800);
  ASSERT_EQ(odo_read(fd, buf.data(), 800), 800);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), input.substr(0, 800));
  ASSERT_EQ(odo_read(fd, buf.data(), 800), 800);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), input.substr(800) + std::string(600, '\x80'));
  ASSERT_EQ(odo_read(fd, buf.data(), 800), 800);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(800, '\x80'));
}

}  // namespace
