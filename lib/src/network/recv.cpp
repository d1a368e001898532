// The receiver and message reassembly.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>

#include "net_internal.h"

namespace lanav::detail {
namespace {

static_assert(std::is_standard_layout_v<RxState>);

// Memory the kernel charges for one queued 32768-byte datagram: about 33.6 KB
// on loopback, about 52 KB between hosts on a 1500-byte link (23 fragments).
constexpr int kChargePerDatagram = 53248;
// The receive buffer holds at least two of the largest messages.
constexpr int kWantedRcvbuf = 2 * static_cast<int>(kMaxPackets) * kChargePerDatagram;

// Pause after a failed receive before the next one, so that a socket that
// keeps failing does not spin the processor.
constexpr int kFailedReceivePauseMs = 10;

void reset(Assembly& a) {
  a.packetlist.fill(nullptr);
  a.myflags = 0xFFFF;
}

void drop(const char* why, ssize_t len) {
  if (verbose) std::fprintf(stderr, "Rx: dropped datagram of %zd bytes: %s\n", len, why);
}

void size_receive_buffer(int sock) {
  int want = kWantedRcvbuf;
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) != 0) {
    std::perror("Receive setsockopt SO_RCVBUF");
    return;
  }
  int got = 0;
  socklen_t len = sizeof got;
  if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) {
    std::perror("Receive getsockopt SO_RCVBUF");
    return;
  }
  if (got < kWantedRcvbuf) {
    std::fprintf(stderr,
                 "Receive buffer is %d bytes, less than the %d bytes that two of the largest "
                 "messages need (the system caps it: raise net.core.rmem_max); datagrams may be "
                 "lost\n",
                 got, kWantedRcvbuf);
  }
}

// Why the datagram of `len` (>= 0) bytes in `slot` is malformed, or nullptr.
const char* malformation(const PacketType* slot, ssize_t len) {
  if (static_cast<std::size_t>(len) < kHeaderSize) return "shorter than the 20-byte header";
  const PacketHeader h = decode_header(slot->header);
  if (h.size > kPayloadSize) return "declared size exceeds 32748 bytes";
  if (h.size > static_cast<std::size_t>(len) - kHeaderSize)
    return "declared size exceeds the payload bytes received";
  if (packetnum(h.flags) >= static_cast<int>(kMaxPackets)) return "flags 0xFFFF name no packet";
  return nullptr;
}

// The header of the datagram of `len` bytes in `slot`, or nothing when the
// receive failed or the datagram is malformed (verbose says why).
std::optional<PacketHeader> well_formed(const PacketType* slot, ssize_t len) {
  if (len < 0) {
    if (verbose) std::fprintf(stderr, "Rx: receive failed: %s\n", std::strerror(errno));
    return std::nullopt;
  }
  if (const char* why = malformation(slot, len)) {
    drop(why, len);
    return std::nullopt;
  }
  return decode_header(slot->header);
}

// Files a well-formed datagram of the current frame under its packet index;
// true when that completes the frame, whose message is then in `message`.
bool file_packet(Assembly& a, PacketType* slot, const PacketHeader& h, MsgType* message) {
  a.packetlist[static_cast<std::size_t>(packetnum(h.flags))] = slot;
  a.myflags &= h.flags;
  if (a.myflags != 0) return false;
  create_message(message, a.packetlist.data());
  return true;
}

// One receive into `packet` with the sender's address into name[0].
ssize_t receive_into(TransceiveState* receiver, PacketType* packet, int flags) {
  iovec iov{packet, sizeof *packet};
  msghdr msg{};
  msg.msg_name = &receiver->name[0];
  msg.msg_namelen = sizeof receiver->name[0];
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t n = recvmsg(receiver->socket, &msg, flags);
  if (n < 0) return -1;
  if (verbose) {
    if (static_cast<std::size_t>(n) >= kHeaderSize) {
      const PacketHeader h = decode_header(packet->header);
      std::printf("receiving: %d bytes\n", static_cast<int>(h.size));
      std::printf("frame = %d\n", static_cast<int>(h.frame));
    }
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
      std::fprintf(stderr, "Rx: datagram longer than %zu bytes, cut\n", kPacketSize);
    }
  }
  return n;
}

}  // namespace

PacketType* next_slot(Assembly& a, std::span<PacketType, kMaxPackets> ring) {
  PacketType* slot = &ring[static_cast<std::size_t>(a.packetcnt)];
  a.packetcnt = (a.packetcnt + 1) % static_cast<int>(kMaxPackets);
  bool withdrawn = false;
  for (PacketType*& entry : a.packetlist) {
    if (entry == slot) {
      entry = nullptr;
      withdrawn = true;
    }
  }
  if (withdrawn) {
    // The mask is the AND of the flags of the packets still in the list.
    a.myflags = 0xFFFF;
    for (const PacketType* entry : a.packetlist) {
      if (entry != nullptr) a.myflags &= decode_header(entry->header).flags;
    }
  }
  return slot;
}

Step take_datagram(Assembly& a, PacketType* slot, ssize_t len, MsgType* message) {
  const auto h = well_formed(slot, len);
  if (!h) return Step::more;
  if (h->session != a.currentsession) {
    reset(a);
    a.currentframe = h->frame;
    a.currentsession = h->session;
  }
  if (h->frame < a.currentframe) {
    if (verbose) {
      std::fprintf(stderr, "received stale packet %d, current frame %d\n",
                   static_cast<int>(h->frame), static_cast<int>(a.currentframe));
    }
    return Step::stale;
  }
  if (h->frame > a.currentframe) {
    reset(a);
    a.currentframe = h->frame;
  }
  return file_packet(a, slot, *h, message) ? Step::complete : Step::more;
}

Step take_stream_datagram(Stream& s, PacketType* slot, ssize_t len, MsgType* message) {
  const auto h = well_formed(slot, len);
  if (!h) {
    if (len >= 0) ++s.counts.malformed;
    return Step::more;
  }
  Assembly& a = s.a;
  auto begin = [&](std::uint32_t frame) {
    if (s.started && !s.delivered) ++s.counts.incomplete;
    reset(a);
    a.currentframe = frame;
    s.delivered = false;
  };
  const bool same = s.started && h->session == a.currentsession;
  if (same && h->frame == a.currentframe) {
    if (s.delivered) return Step::more;  // a copy of what was handed out
  } else if (same && h->frame > a.currentframe) {
    s.counts.lost += h->frame - a.currentframe - 1;
    begin(h->frame);
  } else if (same && a.currentframe - h->frame <= kStaleWindow) {
    ++s.counts.stale;
    return Step::more;
  } else if (s.handed_out && h->session == s.last_session && h->frame <= s.last_frame &&
             s.last_frame - h->frame <= kStaleWindow) {
    // Not far enough behind the last message handed out to begin afresh: a
    // copy of it, or older.
    if (h->frame != s.last_frame) ++s.counts.stale;
    return Step::more;
  } else {  // the first datagram, another session, or numbers begun afresh
    begin(h->frame);
    a.currentsession = h->session;
    s.started = true;
  }
  if (!file_packet(a, slot, *h, message)) return Step::more;
  s.delivered = true;
  s.handed_out = true;
  s.last_session = h->session;
  s.last_frame = h->frame;
  ++s.counts.messages;
  return Step::complete;
}

bool from_other_sender(Stream& s, const sockaddr_in& from, const PacketType* slot, ssize_t len,
                       std::chrono::steady_clock::time_point now) {
  KeptSender& k = s.kept;
  if (k.idle_ms < 0 || len < 0 || malformation(slot, len) != nullptr) return false;
  const std::uint32_t session = decode_header(slot->header).session;
  if (k.held && now - k.heard > std::chrono::milliseconds(k.idle_ms)) k.held = false;
  if (!k.held) {
    k.held = true;
    k.session = session;
    k.port = from.sin_port;
  } else if (session != k.session || from.sin_port != k.port) {
    ++s.counts.foreign;
    return true;
  }
  k.heard = now;
  return false;
}

}  // namespace lanav::detail

using lanav::detail::RxState;

TransceiveState* initialize_receive(Parameters* param, int media_type) {
  auto* rx = static_cast<RxState*>(std::calloc(1, sizeof(RxState)));
  if (rx == nullptr) return nullptr;
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) {
    std::perror("socket");
    std::free(rx);
    return nullptr;
  }
  lanav::detail::size_receive_buffer(sock);
  sockaddr_in& bind_addr = rx->pub.name[0];
  bind_addr.sin_family = AF_INET;
  bind_addr.sin_addr.s_addr = 0;
  bind_addr.sin_port = htons(static_cast<std::uint16_t>(kBasePort + param->channel + media_type));
  if (bind(sock, reinterpret_cast<const sockaddr*>(&bind_addr), sizeof bind_addr) != 0) {
    std::perror("bind");
    close(sock);
    std::free(rx);
    return nullptr;
  }
  rx->pub.socket = sock;
  rx->stream = lanav::detail::Stream{};
  return &rx->pub;
}

int receive_packet(TransceiveState* receiver, PacketType* packet) {
  return static_cast<int>(lanav::detail::receive_into(receiver, packet, 0));
}

void close_receive(TransceiveState* receiver) {
  if (receiver == nullptr) return;
  close(receiver->socket);
  std::free(lanav::detail::rx_state(receiver));
}

int packetnum(unsigned short flag) {
  int count = 0;
  while ((flag & 1u) != 0) {
    ++count;
    flag = static_cast<unsigned short>(flag >> 1);
  }
  return count;
}

void create_message(MsgType* msg, PacketType** packetlist) {
  msg->header = decode_header(packetlist[0]->header);
  std::size_t total = 0;
  for (std::size_t i = 0; i < kMaxPackets; ++i) {
    const PacketType* p = packetlist[i];
    if (p == nullptr) continue;
    // A packet never holds more than its payload room, and the message's
    // data has room for sixteen full payloads.
    const std::size_t n = std::min<std::size_t>(decode_header(p->header).size, kPayloadSize);
    std::memcpy(msg->data + total, p->payload.data(), n);
    total += n;
  }
  msg->header.size = static_cast<std::uint32_t>(total);
}

int QX_ODO_receive(TransceiveState* RxState, MsgType* message) {
  auto& ring = lanav::detail::rx_state(RxState)->ring;
  lanav::detail::Assembly a;
  for (;;) {
    PacketType* slot = lanav::detail::next_slot(a, ring);
    const ssize_t len = receive_packet(RxState, slot);
    const int err = errno;
    if (len < 0 && err != EINTR)
      poll(nullptr, 0, lanav::detail::kFailedReceivePauseMs);  // no busy loop
    errno = err;
    switch (lanav::detail::take_datagram(a, slot, len, message)) {
      case lanav::detail::Step::more:
        break;
      case lanav::detail::Step::complete:
        return 0;
      case lanav::detail::Step::stale:
        return 1;
    }
  }
}

int receive_message(TransceiveState* receiver, MsgType* message, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  RxState* rx = lanav::detail::rx_state(receiver);
  lanav::detail::Stream& stream = rx->stream;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  auto ms_left = [&] {
    if (timeout_ms < 0) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  };
  for (;;) {
    // The slot is taken only once a datagram is in it.
    PacketType* slot = &rx->ring[static_cast<std::size_t>(stream.a.packetcnt)];
    const ssize_t len = lanav::detail::receive_into(receiver, slot, MSG_DONTWAIT);
    if (len >= 0 &&
        lanav::detail::from_other_sender(stream, receiver->name[0], slot, len, Clock::now())) {
      if (ms_left() == 0) return 1;
      continue;
    }
    if (len >= 0) {
      lanav::detail::next_slot(stream.a, rx->ring);
      if (lanav::detail::take_stream_datagram(stream, slot, len, message) ==
          lanav::detail::Step::complete) {
        return 0;
      }
      if (ms_left() == 0) return 1;
      continue;
    }
    const int err = errno;
    const int left = ms_left();
    if (err == EINTR || left == 0) return 1;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd ready{receiver->socket, POLLIN, 0};
      if (poll(&ready, 1, left) <= 0) return 1;  // time is up, or a signal came
    } else {
      if (verbose) std::fprintf(stderr, "Rx: receive failed: %s\n", std::strerror(err));
      const int pause = lanav::detail::kFailedReceivePauseMs;
      if (poll(nullptr, 0, left < 0 ? pause : std::min(left, pause)) < 0) return 1;
    }
  }
}

ReceiveCounts receive_counts(const TransceiveState* receiver) {
  return lanav::detail::rx_state(receiver)->stream.counts;
}

void receive_keep_sender(TransceiveState* receiver, int idle_ms) {
  lanav::detail::KeptSender& k = lanav::detail::rx_state(receiver)->stream.kept;
  k.idle_ms = idle_ms;
  k.held = false;
}
