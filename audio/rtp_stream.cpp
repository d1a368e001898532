/*
 * Builds audsend's RTP sender and audrecv's RTP receiver. The sender's open assembles a State
 * holding the session, packetizer and encoder; send encodes a recorded buffer, passes each frame
 * to the packetizer, and the packetizer's packets go out through the session. A background thread
 * services the session's RTCP, and State's mutex keeps that thread and send from using the session
 * at the same time. The receiver's open configures its session from the options or a description
 * file; serve services the session, counts the jitter buffer's recoveries, and feeds its
 * deliveries through RtpSoundPath to the Player.
 */
#include "rtp_stream.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "packetizer.h"
#include "player.h"
#include "rtp_sound.h"
#include "rtp_sound_path.h"
#include "sdp.h"
#include "session.h"

namespace lanav::odo {
namespace {

using rtp::Clock;
using rtp::payload::Encoding;

constexpr std::size_t kPacketBytes = 1200;  // never cut into IP fragments
// A missing packet is given up when the sound before it is about to run out.
constexpr int kDueMs = 10;

// If inet_ntop fails, the text stays "?".
std::string address_text(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

// ---- sending ----

struct RtpSoundSender::State {
  // The session's RTCP is answered at once, also while the program waits for
  // the device: a thread of its own serves it.
  std::mutex mutex;
  // Declared before session, so member destruction alone would end the session while the thread
  // still runs; the destructor stops the thread first.
  std::jthread server;
  std::unique_ptr<rtp::Sender> session;
  std::unique_ptr<rtp::payload::Packetizer> packetizer;
  std::unique_ptr<SoundEncoder> encoder;
  // The RTP clock rate divided by kOdoRate, in whole numbers: a clock of 48000 would give 3.
  int clock_per_sample = 1;  // RTP clock ticks per recorded sample
  bool failed = false;
};

RtpSoundSender::RtpSoundSender(std::unique_ptr<State> state) : s_(std::move(state)) {
  // Stop signals are the main thread's: they cut its wait for the device short.
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // The thread inherits the mask it is created with, so it never takes these signals; the old mask
  // is restored right after.
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  State* s = s_.get();
  s->server = std::jthread([s](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd fd{s->session->rtcp_fd(), POLLIN, 0};
      int wait = 50;
      {
        const std::lock_guard lock(s->mutex);
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(s->session->next_wakeup() - Clock::now());
        // Waits until the session's next wakeup, rounded up and kept between 0 and 50 ms, so a
        // stop request is seen within about 50 ms.
        wait = static_cast<int>(std::clamp<decltype(left.count())>(left.count(), 0, 50));
      }
      // Polls without the lock so that send is not held up; RTCP data or the timeout wakes the
      // thread, which then services the session under the lock.
      poll(&fd, 1, wait);
      const std::lock_guard lock(s->mutex);
      s->session->service(Clock::now());
    }
  });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

RtpSoundSender::~RtpSoundSender() {
  if (s_) s_->server = {};  // stopped and joined before the session goes
}

std::unique_ptr<RtpSoundSender> RtpSoundSender::open(const Options& options,
                                                     std::span<const sockaddr_in> destinations) {
  // Returning nullptr converts to any of the unique_ptr return types.
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "audsend: no RTP session: %s\n", why.c_str());
    return nullptr;
  };
  const bool opus = options.rtp == RtpCoding::opus;
  const Encoding encoding = opus ? Encoding::opus : Encoding::l16;
  auto s = std::make_unique<State>();
  s->clock_per_sample = rtp::payload::clock_rate(encoding, kOdoRate) / kOdoRate;

  rtp::SenderConfig config;
  // Every destination gets --port; a second destination with the same address is dropped, and the
  // first one is kept.
  for (sockaddr_in d : destinations) {
    d.sin_port = htons(static_cast<std::uint16_t>(options.port));
    const bool known =
        std::any_of(config.destinations.begin(), config.destinations.end(),
                    [&](const sockaddr_in& o) { return o.sin_addr.s_addr == d.sin_addr.s_addr; });
    if (!known) config.destinations.push_back(d);
  }
  if (config.destinations.empty()) return fail("no destination");
  config.ttl = options.ttl;
  config.clock_rate = static_cast<std::uint32_t>(rtp::payload::clock_rate(encoding, kOdoRate));
  config.rtx_payload_type = kRtxPayloadType;
  config.max_packet = kPacketBytes + 2;  // a retransmission's two bytes more
  std::string why;
  s->session = rtp::Sender::open(config, why);
  if (!s->session) return fail(why);

  std::random_device random;
  rtp::payload::Stream stream;
  stream.encoding = encoding;
  stream.sample_rate = kOdoRate;
  stream.payload_type = opus ? kOpusPayloadType : kL16PayloadType;
  stream.ssrc = random();
  stream.first_sequence = static_cast<std::uint16_t>(random());
  stream.mtu = kPacketBytes;
  State* state = s.get();
  s->packetizer = rtp::payload::Packetizer::open(
      stream,
      [state](std::span<const std::uint8_t> packet) {
        // When called from send, this runs with the mutex held. A failure only sets failed, which
        // send reads after encoding.
        if (!state->session->send(packet, Clock::now())) {
          std::fprintf(stderr, "audsend: sending an RTP packet failed: %s\n",
                       state->session->error().c_str());
          state->failed = true;
        }
      },
      &why);
  if (!s->packetizer) return fail(why);
  // For Opus, --buffer_ms chooses the frame length.
  s->encoder = SoundEncoder::open(encoding, options.buffer_ms, &why);
  if (!s->encoder) return fail(why);

  if (options.sdp != nullptr) {
    rtp::payload::SdpOptions sdp;
    // The description names only the first destination.
    sdp.address = address_text(config.destinations.front());
    sdp.port = options.port;
    sdp.ttl = options.ttl;
    sdp.rtx_payload_type = kRtxPayloadType;
    sdp.session_name = "audsend";
    const auto text = rtp::payload::write_sdp(*s->packetizer, sdp, &why);
    if (!text) return fail("no session description: " + why);
    std::ofstream file(options.sdp, std::ios::trunc);
    file << *text;
    file.close();
    // Checking after close also catches writes that failed on flush.
    if (!file) {
      return fail(std::string("writing ") + options.sdp + " failed: " + std::strerror(errno));
    }
  }
  // The constructor is private, hence new; it starts the RTCP thread only once everything opened.
  return std::unique_ptr<RtpSoundSender>(new RtpSoundSender(std::move(s)));
}

bool RtpSoundSender::send(std::span<const uchar> sound) {
  State& s = *s_;
  const std::lock_guard lock(s.mutex);
  const bool encoded =
      s.encoder->encode(sound, [&](std::span<const std::uint8_t> frame, std::int64_t first) {
        // first counts samples at kOdoRate; clock_per_sample turns it into RTP ticks.
        if (!s.packetizer->send(frame, first * s.clock_per_sample, true)) {
          std::fprintf(stderr, "audsend: the RTP packetizer refused the sound: %s\n",
                       s.packetizer->error());
          return false;
        }
        // Returning false stops the encoder once a packet failed to go out.
        return !s.failed;
      });
  // Reports only encoder failures: a failed send was already reported by the packet callback.
  if (!encoded && !s.failed && !s.encoder->error().empty()) {
    std::fprintf(stderr, "audsend: encoding the sound failed: %s\n", s.encoder->error().c_str());
  }
  return encoded && !s.failed;
}

// ---- receiving ----

struct RtpSoundReceiver::State {
  std::unique_ptr<rtp::Receiver> session;
  std::optional<rtp::payload::SdpStream> described;  // --sdp's stream
  bool verbose = false;
  std::optional<RtpSoundPath> path;
  // The jitter buffer's count is cumulative; serve adds only what grew since the last call.
  std::uint64_t recovered_seen = 0;  // the jitter buffer's repairs already counted
  std::uint64_t retransmitted = 0;
};

namespace {

// The player as the sound path's output.
class PlayerOut final : public SoundOut {
 public:
  explicit PlayerOut(Player& player) : player_(player) {}
  void add(std::span<const uchar> sound, bool continues) override {
    player_.add(sound, continues, 0);
  }
  void fill(std::span<const uchar> sound) override { player_.fill(sound); }

 private:
  Player& player_;
};

}  // namespace

RtpSoundReceiver::RtpSoundReceiver(std::unique_ptr<State> state) : s_(std::move(state)) {}
RtpSoundReceiver::~RtpSoundReceiver() = default;

std::unique_ptr<RtpSoundReceiver> RtpSoundReceiver::open(const Options& options, int margin_ms) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "audrecv: no RTP session: %s\n", why.c_str());
    return nullptr;
  };
  auto s = std::make_unique<State>();
  s->verbose = options.verbose;
  rtp::ReceiverConfig config;
  config.port = static_cast<std::uint16_t>(options.port);
  config.video = false;
  config.rtx_payload_type = kRtxPayloadType;
  config.clock_rate = kOdoRate;
  // The margin bounds the wait for a repair, but never below 20 ms.
  config.jitter.latency_cap = std::chrono::milliseconds(std::max(margin_ms, 20));
  std::string group = options.group != nullptr ? options.group : "";
  std::string why;
  if (options.sdp != nullptr) {
    std::ifstream file(options.sdp);
    if (!file)
      return fail(std::string("reading ") + options.sdp + " failed: " + std::strerror(errno));
    // Reads one byte more than the limit: if that byte arrives, the file is too large.
    std::string text(rtp::payload::kMaxSdpSize + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > rtp::payload::kMaxSdpSize) {
      return fail(std::string(options.sdp) + " is larger than a session description can be");
    }
    s->described = rtp::payload::parse_sdp(text, rtp::payload::Media::audio, &why);
    if (!s->described) return fail(std::string(options.sdp) + ": " + why);
    // The description overrides the port, the clock rate and the retransmission type; its group is
    // joined only when --group was not given.
    config.port = static_cast<std::uint16_t>(s->described->port);
    config.clock_rate = static_cast<std::uint32_t>(s->described->clock_rate);
    if (s->described->rtx_payload_type >= 0) {
      config.rtx_payload_type = static_cast<std::uint8_t>(s->described->rtx_payload_type);
    }
    if (group.empty() && s->described->multicast) group = s->described->address;
  }
  if (!group.empty()) {
    in_addr a{};
    // The group must parse as IPv4 and lie in the multicast range.
    if (inet_pton(AF_INET, group.c_str(), &a) != 1 || !IN_MULTICAST(ntohl(a.s_addr))) {
      return fail("'" + group + "' is no IPv4 multicast group");
    }
    config.group = a;
  }
  s->session = rtp::Receiver::open(config, why);
  if (!s->session) return fail(why);
  s->path.emplace(s->described, s->verbose);
  if (s->verbose) {
    s->session->set_log(
        [](const std::string& line) { std::fprintf(stderr, "audrecv: %s\n", line.c_str()); });
  }
  return std::unique_ptr<RtpSoundReceiver>(new RtpSoundReceiver(std::move(s)));
}

int RtpSoundReceiver::rtp_fd() const {
  return s_->session->rtp_fd();
}
int RtpSoundReceiver::rtcp_fd() const {
  return s_->session->rtcp_fd();
}
int RtpSoundReceiver::wait_ms() const {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(s_->session->next_wakeup() - Clock::now());
  // Kept between 0 and 1000 ms, so the caller wakes at least once a second.
  return static_cast<int>(std::clamp<decltype(left.count())>(left.count(), 0, 1000));
}
bool RtpSoundReceiver::received() const {
  return s_->path->received();
}
std::uint64_t RtpSoundReceiver::repaired() const {
  // Retransmissions counted by serve plus the path's redundancy repairs.
  return s_->retransmitted + s_->path->repaired();
}
std::uint64_t RtpSoundReceiver::concealed() const {
  return s_->path->concealed();
}

void RtpSoundReceiver::serve(Player& player) {
  State& s = *s_;
  const auto now = Clock::now();
  s.session->service(now);
  const std::uint64_t recovered = s.session->jitter_counts().recovered;
  if (recovered > s.recovered_seen) {
    if (s.verbose) {
      std::fprintf(stderr, "audrecv: %llu packets repaired by retransmission\n",
                   static_cast<unsigned long long>(recovered - s.recovered_seen));
    }
    s.retransmitted += recovered - s.recovered_seen;
    s.recovered_seen = recovered;
  }
  const int ahead = player.ahead_ms();
  // Due when the player holds at most kDueMs of sound; a negative ahead is never due.
  const bool due = ahead >= 0 && ahead <= kDueMs;
  // Being due is passed to next for the whole loop; a gap it leaves pending is then played by
  // play_due.
  PlayerOut out(player);
  rtp::Delivery d;
  while (s.session->next(now, d, due)) s.path->take(d, out);
  // At the deadline, what is still missing is heard as concealment now.
  if (due) s.path->play_due(out);
}

}  // namespace lanav::odo
