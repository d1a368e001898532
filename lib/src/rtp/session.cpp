/*
 * Runs the UDP side of RTP streams over IPv4. A Sender sends packets that the caller has built to
 * its destinations; a Receiver takes one sender's stream into a jitter buffer. Each binds an RTP
 * socket and a non-blocking RTCP socket on the next port, and the caller calls service() when
 * either socket is readable or at next_wakeup(). The Sender keeps sent packets in a history,
 * answers NACKs with retransmission copies and PLIs with a key-frame flag, and sends sender
 * reports. The Receiver follows one source address, unwraps retransmissions, asks for lost packets
 * and key frames, and sends receiver reports. Each sends a BYE when destroyed, but only once it
 * has started.
 */
#include "session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

namespace lanav::rtp {
namespace {

// A socket descriptor, closed with its owner.
class Fd {
 public:
  // A move-only descriptor: moving it gives -1 to the source, and move assignment swaps, so the
  // old descriptor closes when the moved-from Fd is destroyed.
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Must run before anything else can change errno.
std::string errno_text() {
  return std::strerror(errno);
}

// If inet_ntop fails, "?" stands in the text.
std::string address_text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// `port` is in host order.
sockaddr_in with_port(sockaddr_in a, int port) {
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// Compares the IPv4 address only; the port is ignored.
bool same_host(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr;
}
bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
  return same_host(a, b) && a.sin_port == b.sin_port;
}
bool is_multicast(const sockaddr_in& a) {
  return IN_MULTICAST(ntohl(a.sin_addr.s_addr));
}

// Each call opens a new random_device and takes one 32-bit value.
std::uint32_t random_ssrc() {
  std::random_device device;
  return device();
}

// Opens a UDP socket bound to `port` (0: any); on failure says why.
bool bind_socket(std::uint16_t port, bool reuse, Fd& out, std::string& error) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    error = "UDP socket failed: " + errno_text();
    return false;
  }
  const int one = 1;
  if (reuse && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    error = "SO_REUSEADDR failed: " + errno_text();
    return false;
  }
  // Room for a burst of packets: a large frame is many of them at once.
  const int buffer = 1 << 21;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  // The socket is bound to every local address.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    error = "bind of UDP port " + std::to_string(port) + " failed: " + errno_text();
    return false;
  }
  out = std::move(fd);
  return true;
}

// The bound port in host order.
std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

// Binds RTP to `port` and RTCP to the next port; for port 0 any free pair.
bool bind_pair(std::uint16_t port, bool reuse, Fd& rtp, Fd& rtcp, std::string& error) {
  if (port != 0) {
    if (port == 65535) {
      error = "UDP port 65535 leaves no port for RTCP";
      return false;
    }
    return bind_socket(port, reuse, rtp, error) &&
           bind_socket(static_cast<std::uint16_t>(port + 1), reuse, rtcp, error);
  }
  for (int attempt = 0; attempt < 32; ++attempt) {
    if (!bind_socket(0, reuse, rtp, error)) return false;
    const std::uint16_t p = local_port(rtp.get());
    if (p != 65535 && bind_socket(static_cast<std::uint16_t>(p + 1), reuse, rtcp, error))
      return true;
  }
  error = "no free pair of UDP ports found";
  return false;
}

// Receives one datagram into `buffer`; its length, 0 for one that did not
// fit (cut short), -1 when nothing is left (or a failure, said in `error`).
ssize_t receive(int fd, std::span<std::uint8_t> buffer, sockaddr_in& from, std::string& error) {
  socklen_t length = sizeof from;
  const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &length);
  if (n < 0) {
    // An empty queue or an interrupted call is not a failure; callers stop draining either way.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      error = "receive failed: " + errno_text();
    return -1;
  }
  return static_cast<std::size_t>(n) > buffer.size() ? 0 : n;
}

// Holds any UDP payload over IPv4, which is at most 65507 bytes.
constexpr std::size_t kMaxDatagram = 65536;
// Requests of a group's members for the same packet within this time get one
// retransmission; a member asks again only after longer (two round trips + 2 ms).
constexpr Duration kGroupResendSpacing = std::chrono::milliseconds(2);

}  // namespace

// --- Sender ---

struct Sender::State {
  SenderConfig config;
  Fd rtp, rtcp;
  SendHistory history;
  // Pairs a steady-clock instant with wall-clock time, so that at() gives an NTP time for any
  // Time.
  NtpClock ntp;
  bool any_multicast = false;
  bool started = false;
  std::uint32_t ssrc = 0;
  // Together with last_send, lets report() work out the RTP time of the present moment.
  std::uint32_t last_timestamp = 0;
  Time last_send{};
  // Retransmissions go out under their own random SSRC, with a sequence counter that starts at a
  // random value.
  std::uint32_t rtx_ssrc = random_ssrc();
  std::uint16_t rtx_sequence = static_cast<std::uint16_t>(random_ssrc());
  Time next_report{};
  bool key_frame = false;
  std::optional<Duration> round_trip;
  SenderCounts counts;
  std::string error;
  LogFunction log;
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kMaxDatagram);
  std::array<std::uint8_t, 2048> out{};

  State(const SenderConfig& c)
      : config(c),
        history(c.history_packets, c.max_packet),
        ntp(Clock::now(), std::chrono::system_clock::now()) {}

  void say(const std::string& line) {
    if (log) log(line);
  }
  // A send that writes fewer bytes than the packet counts as a failure; error keeps only the
  // latest failure.
  bool send_to(int fd, Bytes bytes, const sockaddr_in& to) {
    if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(bytes.size()))
      return true;
    ++counts.send_failures;
    error = "send to " + address_text(to) + " failed: " + errno_text();
    return false;
  }
  // The report's RTP timestamp is the last packet's timestamp plus the time since it, at the clock
  // rate. For example, 40 ms after a packet on a 90 kHz clock adds 40000 × 90000 / 1000000 = 3600.
  // The packet and octet counts are cut to RTCP's 32-bit fields, and the octets count payload
  // bytes only.
  std::size_t report(Time now) {
    SenderInfo info;
    info.ntp = ntp.at(now);
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - last_send);
    info.rtp_timestamp =
        last_timestamp + static_cast<std::uint32_t>(since.count() * config.clock_rate / 1'000'000);
    info.packet_count = static_cast<std::uint32_t>(counts.packets);
    info.octet_count = static_cast<std::uint32_t>(counts.octets);
    RtcpWriter w(out);
    w.sender_report(ssrc, info);
    w.cname(ssrc, config.cname);
    return w.size();
  }
  // RTCP goes to each destination's port + 1; the next report is due one report_interval later.
  void send_report(Time now) {
    const std::size_t n = report(now);
    for (const sockaddr_in& d : config.destinations)
      send_to(rtcp.get(), Bytes(out).first(n), with_port(d, ntohs(d.sin_port) + 1));
    next_report = now + config.report_interval;
  }
  void retransmit(std::uint16_t sequence, const sockaddr_in& asker, Time now) {
    const Bytes kept = history.find(sequence, now);
    RtpPacket original;
    if (kept.empty() || !parse_rtp(kept, original)) {
      ++counts.not_kept;
      say("packet " + std::to_string(sequence) + " asked again by " + address_text(asker) +
          " is no longer kept");
      return;
    }
    // A group hears one retransmission for all its members' requests.
    if (any_multicast && !history.note_resend(sequence, now, kGroupResendSpacing)) return;
    // The copy goes out under the retransmission payload type, with the next rtx_sequence and with
    // rtx_ssrc.
    const std::size_t n =
        rtx_wrap(original, config.rtx_payload_type, rtx_sequence++, rtx_ssrc, out);
    // To the group for multicast, else to the destination on the asking host
    // (or, if none, the RTP port beside the port the request came from).
    bool sent = false;
    for (const sockaddr_in& d : config.destinations)
      if (any_multicast ? is_multicast(d) : same_host(d, asker)) {
        send_to(rtp.get(), Bytes(out).first(n), d);
        sent = true;
      }
    // A request comes from an RTCP port, so the RTP port is one below it: 5005 gives 5004.
    if (!sent) send_to(rtp.get(), Bytes(out).first(n), with_port(asker, ntohs(asker.sin_port) - 1));
    ++counts.retransmitted;
    say("retransmitted packet " + std::to_string(sequence) + " asked by " + address_text(asker));
  }
  // Only report blocks about this sender's SSRC update the round trip, and only NACKs and PLIs
  // aimed at that SSRC are answered. Each sequence number a NACK lists is retransmitted on its
  // own. A PLI sets a flag that take_key_frame_request() hands out.
  void handle(const RtcpInfo& info, const sockaddr_in& from, Time now) {
    for (std::size_t i = 0; i < info.block_count; ++i)
      if (info.blocks[i].ssrc == ssrc)
        if (auto trip = lanav::rtp::round_trip(info.blocks[i], ntp.at(now))) round_trip = trip;
    if (info.nack_count > 0 && info.nack_media_ssrc == ssrc)
      for (std::size_t i = 0; i < info.nack_count; ++i)
        for_each_nacked(info.nacks[i], [&](std::uint16_t seq) { retransmit(seq, from, now); });
    if (info.pli && info.pli_media_ssrc == ssrc) {
      key_frame = true;
      ++counts.key_frames_asked;
      say("key frame asked by " + address_text(from));
    }
  }
};

Sender::Sender(std::unique_ptr<State> state) : s_(std::move(state)) {}

// Nothing is sent before the first packet. Otherwise, a last sender report and a BYE go out as one
// compound: the BYE is written into out just after the report.
Sender::~Sender() {
  if (!s_->started) return;
  const Time now = Clock::now();
  std::size_t n = s_->report(now);
  RtcpWriter bye(MutableBytes(s_->out).subspan(n));
  bye.bye(s_->ssrc);
  n += bye.size();
  for (const sockaddr_in& d : s_->config.destinations)
    s_->send_to(s_->rtcp.get(), Bytes(s_->out).first(n), with_port(d, ntohs(d.sin_port) + 1));
}

std::unique_ptr<Sender> Sender::open(const SenderConfig& config, std::string& error) {
  if (config.destinations.empty()) {
    error = "no destination to send RTP to";
    return nullptr;
  }
  auto s = std::make_unique<State>(config);
  // No address reuse here, so a sender never shares its ports.
  if (!bind_pair(config.local_port, false, s->rtp, s->rtcp, error)) return nullptr;
  s->any_multicast = std::any_of(config.destinations.begin(), config.destinations.end(),
                                 [](const sockaddr_in& d) { return is_multicast(d); });
  if (s->any_multicast) {
    // TTL, loopback and, when one is named, the outgoing interface are set on both sockets,
    // because reports leave from the RTCP one.
    const int ttl = config.ttl;
    const unsigned char loop = config.multicast_loop ? 1 : 0;
    for (int fd : {s->rtp.get(), s->rtcp.get()}) {
      if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
          ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
          (config.multicast_interface.s_addr != htonl(INADDR_ANY) &&
           ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &config.multicast_interface,
                        sizeof config.multicast_interface) != 0)) {
        error = "multicast settings (TTL " + std::to_string(ttl) + ") failed: " + errno_text();
        return nullptr;
      }
    }
  }
  // A destination may be a local network's broadcast address, which the
  // kernel refuses to a socket that has not asked for it.
  const int on = 1;
  for (int fd : {s->rtp.get(), s->rtcp.get()}) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      error = "broadcast permission failed: " + errno_text();
      return nullptr;
    }
  }
  return std::unique_ptr<Sender>(new Sender(std::move(s)));
}

int Sender::rtp_fd() const {
  return s_->rtp.get();
}
int Sender::rtcp_fd() const {
  return s_->rtcp.get();
}
std::uint16_t Sender::port() const {
  return local_port(s_->rtp.get());
}

// The packet must parse as RTP and fit in max_packet, the size of each history slot. Every
// destination is tried even after a failure, and the result is false if any send failed. The
// counts grow either way.
bool Sender::send(Bytes packet, Time now) {
  RtpPacket p;
  std::string_view why;
  if (!parse_rtp(packet, p, &why)) {
    s_->error = "not an RTP packet: " + std::string(why);
    return false;
  }
  if (packet.size() > s_->config.max_packet) {
    s_->error = "RTP packet of " + std::to_string(packet.size()) + " bytes is larger than " +
                std::to_string(s_->config.max_packet);
    return false;
  }
  // These are set before any report below, so a report sent now extrapolates by zero.
  s_->last_timestamp = p.timestamp;
  s_->last_send = now;
  // The first packet, or a packet with a new SSRC, starts a new stream, which is announced by a
  // report.
  if (!s_->started || p.ssrc != s_->ssrc) {
    // A report first, so that receivers know where to send theirs.
    s_->started = true;
    s_->ssrc = p.ssrc;
    s_->send_report(now);
  }
  s_->history.store(packet, now);
  bool ok = true;
  for (const sockaddr_in& d : s_->config.destinations) ok &= s_->send_to(s_->rtp.get(), packet, d);
  ++s_->counts.packets;
  s_->counts.octets += p.payload.size();
  return ok;
}

void Sender::service(Time now) {
  sockaddr_in from{};
  ssize_t n;
  // Nothing is meant to come to the RTP socket; whatever does is read and
  // passed over, so that a wait for the sockets does not stay ready for it.
  while (receive(s_->rtp.get(), s_->in, from, s_->error) >= 0) ++s_->counts.stray;
  // A truncated datagram reads as length 0 and is passed over.
  while ((n = receive(s_->rtcp.get(), s_->in, from, s_->error)) >= 0) {
    RtcpInfo info;
    if (n > 0 && parse_rtcp(Bytes(s_->in).first(static_cast<std::size_t>(n)), info))
      s_->handle(info, from, now);
  }
  if (s_->started && now >= s_->next_report) s_->send_report(now);
}

Time Sender::next_wakeup() const {
  // No reports are due before the first packet, so there is nothing to wake for.
  return s_->started ? s_->next_report : Time::max();
}
bool Sender::take_key_frame_request() {
  // Returns the flag and clears it, so a burst of PLIs yields one true until the next PLI.
  return std::exchange(s_->key_frame, false);
}
std::optional<Duration> Sender::round_trip() const {
  return s_->round_trip;
}
const SenderCounts& Sender::counts() const {
  return s_->counts;
}
const std::string& Sender::error() const {
  return s_->error;
}
void Sender::set_log(LogFunction log) {
  s_->log = std::move(log);
}

// --- Receiver ---

struct Receiver::State {
  ReceiverConfig config;
  Fd rtp, rtcp;
  JitterBuffer jitter;
  ReceiverStats stats;
  std::uint32_t own_ssrc = random_ssrc();
  bool have_sender = false;
  // The source address the receiver follows. sender_rtcp is set once a sender report has come from
  // that host.
  sockaddr_in sender_rtp{};
  Time last_heard{};
  bool have_sender_rtcp = false;
  sockaddr_in sender_rtcp{};
  // A sender report that came before any RTP (a sender reports first).
  bool have_early_report = false;
  sockaddr_in early_from{};
  std::uint32_t early_ssrc = 0;
  NtpTime early_ntp = 0;
  Time early_arrival{};
  bool have_media = false;
  std::uint32_t media_ssrc = 0;
  std::uint8_t media_payload_type = 0;
  Time next_report{};
  bool pli_sent = false;
  Time last_pli{};
  ReceiverCounts counts;
  std::string error;
  LogFunction log;
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kMaxDatagram);
  std::array<std::uint8_t, 1500> out{};
  // Room for the sequence numbers that one take_requests() call returns, and for the packed NACK
  // items they become.
  std::array<std::uint16_t, 256> missing{};
  std::array<NackItem, kMaxNackItems> items{};

  State(const ReceiverConfig& c) : config(c), jitter(video_jitter(c)), stats(c.clock_rate) {}

  // A video stream always ends frames with the marker bit; otherwise the configured jitter
  // settings hold.
  static JitterConfig video_jitter(const ReceiverConfig& c) {
    JitterConfig j = c.jitter;
    j.frames_end_with_marker |= c.video;
    return j;
  }

  void say(const std::string& line) {
    if (log) log(line);
  }
  sockaddr_in rtcp_target() const {
    // Until a sender report shows the sender's RTCP address, reports go to its RTP port + 1.
    return have_sender_rtcp ? sender_rtcp : with_port(sender_rtp, ntohs(sender_rtp.sin_port) + 1);
  }
  // Starts a compound with this receiver's report and name.
  void begin_report(RtcpWriter& w, Time now) {
    // One report block, about media_ssrc.
    const ReportBlock block = stats.report(media_ssrc, now);
    w.receiver_report(own_ssrc, std::span<const ReportBlock>(&block, 1));
    w.cname(own_ssrc, config.cname);
  }
  // Always sends out's bytes, so `w` must have written into out.
  void send_rtcp(const RtcpWriter& w) {
    const sockaddr_in to = rtcp_target();
    if (::sendto(rtcp.get(), out.data(), w.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) != static_cast<ssize_t>(w.size())) {
      ++counts.send_failures;
      error = "send to " + address_text(to) + " failed: " + errno_text();
    }
  }

  // A packet from another address is counted and dropped while the current sender was heard within
  // sender_timeout. After that silence, the new address takes over, and its RTCP address and media
  // state start anew.
  void take_rtp(Bytes bytes, const sockaddr_in& from, Time now) {
    RtpPacket p;
    if (!parse_rtp(bytes, p)) {
      ++counts.malformed;
      return;
    }
    if (!have_sender || !same_address(from, sender_rtp)) {
      if (have_sender && now - last_heard < config.sender_timeout) {
        ++counts.other_senders;
        return;
      }
      have_sender = true;
      have_sender_rtcp = false;
      have_media = false;
      sender_rtp = from;
      say("receiving RTP from " + address_text(from));
    }
    last_heard = now;
    // A packet with the retransmission type and an SSRC other than the media's is unwrapped into
    // the original. The unwrap needs the media's payload type and SSRC, hence have_media.
    // Retransmissions never reach stats.on_packet.
    if (p.payload_type == config.rtx_payload_type && have_media && p.ssrc != media_ssrc) {
      RtpPacket original;
      if (!rtx_unwrap(p, media_payload_type, media_ssrc, original)) {
        ++counts.malformed;
        return;
      }
      if (jitter.insert(original, now, true) == JitterBuffer::Arrival::kRecovered)
        say("packet " + std::to_string(original.sequence) + " recovered by retransmission");
      return;
    }
    // A new SSRC resets the statistics and schedules the first report one interval ahead. A sender
    // report that arrived earlier from the same host with this SSRC is applied with its own
    // arrival time.
    if (!have_media || p.ssrc != media_ssrc) {
      have_media = true;
      media_ssrc = p.ssrc;
      stats.reset();
      next_report = now + config.report_interval;
      if (have_early_report && early_ssrc == p.ssrc && same_host(early_from, from)) {
        stats.on_sender_report(early_ntp, early_arrival);
        sender_rtcp = early_from;
        have_sender_rtcp = true;
      }
    }
    // Kept up to date because unwrapping retransmissions needs it.
    media_payload_type = p.payload_type;
    stats.on_packet(p.sequence, p.timestamp, now);
    jitter.insert(p, now);
  }

  // Before media arrives, only a sender report is kept, the last one winning. Afterwards, RTCP
  // from any host but the sender's is ignored, and a sender report from the media SSRC fixes where
  // this receiver's reports go.
  void take_rtcp(Bytes bytes, const sockaddr_in& from, Time now) {
    RtcpInfo info;
    if (!parse_rtcp(bytes, info)) {
      ++counts.malformed;
      return;
    }
    if (!have_media) {
      if (info.has_sender_info) {
        have_early_report = true;
        early_from = from;
        early_ssrc = info.reporter_ssrc;
        early_ntp = info.sender.ntp;
        early_arrival = now;
      }
      return;
    }
    if (!same_host(from, sender_rtp)) return;
    if (info.has_sender_info && info.reporter_ssrc == media_ssrc) {
      stats.on_sender_report(info.sender.ntp, now);
      sender_rtcp = from;
      have_sender_rtcp = true;
    }
  }

  // take_requests() hands over the due requests even when there is no media yet, so they are used
  // up without being sent. The sequence numbers are packed into NACK items and sent behind a
  // receiver report.
  void ask_again(Time now) {
    const std::size_t n = jitter.take_requests(now, missing);
    if (n == 0 || !have_media) return;
    const std::size_t used = pack_nacks(std::span(missing).first(n), items);
    RtcpWriter w(out);
    begin_report(w, now);
    w.nack(own_ssrc, media_ssrc, std::span(items).first(used));
    send_rtcp(w);
    if (log)
      for (std::size_t i = 0; i < n; ++i)
        say("asked again for packet " + std::to_string(missing[i]));
  }
};

Receiver::Receiver(std::unique_ptr<State> state) : s_(std::move(state)) {}

// Sends a last receiver report and a BYE, but only once media has been heard.
Receiver::~Receiver() {
  if (!s_->have_media) return;
  RtcpWriter w(s_->out);
  s_->begin_report(w, Clock::now());
  w.bye(s_->own_ssrc);
  s_->send_rtcp(w);
}

std::unique_ptr<Receiver> Receiver::open(const ReceiverConfig& config, std::string& error) {
  auto s = std::make_unique<State>(config);
  // Address reuse is asked for only with a group, so several receivers on one host can bind the
  // same port for the group. The group is joined on both sockets.
  if (!bind_pair(config.port, config.group.has_value(), s->rtp, s->rtcp, error)) return nullptr;
  if (config.group) {
    ip_mreq join{};
    join.imr_multiaddr = *config.group;
    join.imr_interface = config.interface;
    for (int fd : {s->rtp.get(), s->rtcp.get()})
      if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        char ip[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &join.imr_multiaddr, ip, sizeof ip);
        error = "joining multicast group " + std::string(ip) + " failed: " + errno_text();
        return nullptr;
      }
  }
  return std::unique_ptr<Receiver>(new Receiver(std::move(s)));
}

int Receiver::rtp_fd() const {
  return s_->rtp.get();
}
int Receiver::rtcp_fd() const {
  return s_->rtcp.get();
}
std::uint16_t Receiver::port() const {
  return local_port(s_->rtp.get());
}

// Drains RTP, then RTCP, counting truncated datagrams as malformed; then sends any requests for
// lost packets and a report when one is due.
void Receiver::service(Time now) {
  sockaddr_in from{};
  ssize_t n;
  while ((n = receive(s_->rtp.get(), s_->in, from, s_->error)) >= 0) {
    if (n == 0)
      ++s_->counts.malformed;
    else
      s_->take_rtp(Bytes(s_->in).first(static_cast<std::size_t>(n)), from, now);
  }
  while ((n = receive(s_->rtcp.get(), s_->in, from, s_->error)) >= 0) {
    if (n == 0)
      ++s_->counts.malformed;
    else
      s_->take_rtcp(Bytes(s_->in).first(static_cast<std::size_t>(n)), from, now);
  }
  s_->ask_again(now);
  if (s_->have_media && now >= s_->next_report) {
    RtcpWriter w(s_->out);
    s_->begin_report(w, now);
    s_->send_rtcp(w);
    s_->next_report = now + s_->config.report_interval;
  }
}

Time Receiver::next_wakeup() const {
  // The earlier of the next report and the jitter buffer's own wakeup.
  Time wake = s_->have_media ? s_->next_report : Time::max();
  if (const auto j = s_->jitter.next_wakeup()) wake = std::min(wake, *j);
  return wake;
}

bool Receiver::next(Time now, Delivery& out, bool due) {
  if (!s_->jitter.next(now, out, due)) return false;
  // A gap in video means a broken picture, so a key frame is asked for; request_key_frame() limits
  // how often.
  if (out.gap && s_->config.video) request_key_frame(now);
  return true;
}

void Receiver::request_key_frame(Time now) {
  if (!s_->have_media) return;
  // PLIs are spaced by at least two round trips and never closer than 20 ms: a 15 ms round trip
  // gives 30 ms, a 5 ms one gives 20 ms.
  const Duration spacing =
      std::max<Duration>(2 * s_->jitter.round_trip(), std::chrono::milliseconds(20));
  if (s_->pli_sent && now - s_->last_pli < spacing) return;
  RtcpWriter w(s_->out);
  s_->begin_report(w, now);
  w.pli(s_->own_ssrc, s_->media_ssrc);
  s_->send_rtcp(w);
  s_->pli_sent = true;
  s_->last_pli = now;
  ++s_->counts.key_frames_asked;
  s_->say("asked for a key frame");
}

const JitterCounts& Receiver::jitter_counts() const {
  return s_->jitter.counts();
}
const ReceiverCounts& Receiver::counts() const {
  return s_->counts;
}
Duration Receiver::round_trip() const {
  return s_->jitter.round_trip();
}
void Receiver::set_latency_cap(Duration cap) {
  s_->jitter.set_latency_cap(cap);
}
const std::string& Receiver::error() const {
  return s_->error;
}
void Receiver::set_log(LogFunction log) {
  s_->log = std::move(log);
}

}  // namespace lanav::rtp
