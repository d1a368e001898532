// The transmitter and the video packetizer.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>

#include "net_internal.h"
#include "revision.h"

namespace lanav::detail {
namespace {

// TxState is made with calloc, released with free, and handed out only as a pointer to its `pub`
// member, from which tx_state finds the whole again; the layout check backs that pointer handling.
static_assert(std::is_standard_layout_v<TxState>);

constexpr int kHostNameRoom = 65;

bool is_loopback(in_addr a) {
  return (ntohl(a.s_addr) >> 24) == 127;
}

// The directed broadcast address of the local network that holds `addr`:
// the broadcast address of the interface whose subnet contains it, or, when
// `addr` is a loopback address or no interface holds it, that of the first
// up, broadcast-capable, non-loopback IPv4 interface.
std::optional<in_addr> local_broadcast(in_addr addr) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    std::perror("Transmit getifaddrs");
    return std::nullopt;
  }
  std::optional<in_addr> holder;
  std::optional<in_addr> first;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_BROADCAST) == 0) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0 || i->ifa_netmask == nullptr) continue;
    if (i->ifa_broadaddr == nullptr) continue;
    const auto* own = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
    const in_addr bcast = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr;
    // The first qualifying interface is kept as the fallback, whatever its subnet.
    if (!first) first = bcast;
    if (!holder && !is_loopback(addr) &&
        (own->sin_addr.s_addr & mask->sin_addr.s_addr) == (addr.s_addr & mask->sin_addr.s_addr)) {
      holder = bcast;
    }
  }
  freeifaddrs(list);
  return holder ? holder : first;
}

void print_octets(std::FILE* out, in_addr a) {
  const std::uint32_t h = ntohl(a.s_addr);
  std::fprintf(out, "%u.%u.%u.%u", h >> 24, (h >> 16) & 0xFF, (h >> 8) & 0xFF, h & 0xFF);
}

void list_destinations(const TransceiveState& t, const std::array<bool, kMaxDestinations>& subnet) {
  std::fprintf(stderr, "Session number = %d\n", static_cast<int>(t.session));
  for (int i = 0; i < t.nameknt; ++i) {
    const in_addr a = t.name[i].sin_addr;
    const char* label = "SUBNET";
    // Subnet entries, and addresses whose last octet is zero, are labelled SUBNET without a
    // reverse lookup.
    if (!subnet[i] && (ntohl(a.s_addr) & 0xFF) != 0) {
      const hostent* h = gethostbyaddr(&a, sizeof a, AF_INET);
      if (h != nullptr) {
        label = h->h_name;
      } else {
        std::perror("gethostbyaddr");
        label = "CAN NOT FIND";
      }
    }
    std::fprintf(stderr, "Sending to ");
    print_octets(stderr, a);
    std::fprintf(stderr, "\t\t%s\n", label);
  }
}

// Resolves one destination entry (after any "S"): a dotted address when it
// begins with a digit, a host name otherwise. Prints why when it cannot.
std::optional<in_addr> resolve_entry(const char* entry) {
  // The cast keeps isdigit defined for bytes above 127; an entry that starts with a digit never
  // falls back to a name lookup.
  if (std::isdigit(static_cast<unsigned char>(entry[0])) != 0) {
    in_addr a{};
    if (inet_aton(entry, &a) == 0) {
      std::fprintf(stderr, "Transmit address '%s' is no dotted IPv4 address; entry skipped\n",
                   entry);
      return std::nullopt;
    }
    return a;
  }
  const hostent* h = gethostbyname(entry);
  if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr) {
    std::fprintf(stderr, "Transmit gethostbyname '%s'  %s\n", entry, hstrerror(h_errno));
    return std::nullopt;
  }
  in_addr a{};
  std::memcpy(&a, h->h_addr_list[0], sizeof a);
  return a;
}

// perror runs first so that it reads the errno of the failed step before close can change it; tx
// is freed, so the caller must return at once.
void fail_open(TxState* tx, const char* step) {
  std::perror(step);
  if (tx->pub.socket >= 0) close(tx->pub.socket);
  std::free(tx);
}

void pause_ms(int ms) {
  // poll with no descriptors only waits out the timeout.
  if (ms > 0) poll(nullptr, 0, ms);
}

void report_send_failure(const sockaddr_in& to, ssize_t sent, int err) {
  std::fprintf(stderr, "Transmit sendto ");
  print_octets(stderr, to.sin_addr);
  std::fprintf(stderr, ":%u: ", ntohs(to.sin_port));
  // A negative count means the call failed and `err` holds its errno; otherwise the datagram went
  // out short.
  if (sent < 0) {
    std::fprintf(stderr, "%s\n", std::strerror(err));
  } else {
    std::fprintf(stderr, "sent only %zd of %zu bytes\n", sent, kPacketSize);
  }
}

}  // namespace

// Sends one datagram to each destination, retrying a destination until the whole datagram leaves
// or the attempts run out; `failing` allows one report per run of failures, since only a success
// clears it.
void send_datagram(TransceiveState* transmitter, std::span<const iovec> parts) {
  TxState* tx = tx_state(transmitter);
  constexpr int attempts = lanav::revision::kEarly ? 1 : kSendAttempts;
  // Only a send of exactly kPacketSize bytes counts as success; a shorter one is retried like an
  // error.
  constexpr auto whole = static_cast<ssize_t>(kPacketSize);
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(parts.data());
  msg.msg_iovlen = parts.size();
  msg.msg_namelen = sizeof(sockaddr_in);
  for (int i = 0; i < transmitter->nameknt; ++i) {
    msg.msg_name = &transmitter->name[i];
    ssize_t sent = -1;
    int err = 0;
    for (int a = 0; a < attempts; ++a) {
      ++tx->send_calls;
      sent = sendmsg(transmitter->socket, &msg, 0);
      if (sent == whole) break;
      err = errno;
    }
    if (sent == whole) {
      tx->failing[i] = false;
    } else if (!tx->failing[i]) {
      tx->failing[i] = true;
      report_send_failure(transmitter->name[i], sent, err);
    }
  }
}

// Cuts a message into datagrams of at most kPayloadSize bytes each, sends each to all destinations
// and pauses between them; a message of zero bytes sends nothing.
void packetize(Medium medium, std::uint32_t frame, const uchar* data, int msg_sz, int width,
               int height, TransceiveState* tstate, const Parameters* param) {
  const bool video = medium == Medium::video;
  // Each datagram leaves in one gathering send: the header, the message's
  // own bytes, and zeros up to the full datagram length.
  static constexpr std::array<uchar, kPayloadSize> zeros{};
  std::array<uchar, kHeaderSize> header{};
  PacketHeader h{};
  h.frame = frame;
  // Video datagrams carry the session with kVideoSessionBit set, audio ones without it.
  h.session = video ? (tstate->session | kVideoSessionBit) : tstate->session;
  if (video) {
    h.x = static_cast<std::uint16_t>(width);
    h.y = static_cast<std::uint16_t>(height);
    std::printf("Tx: The %dth image frame w/ size of %d bytes\n", static_cast<int>(frame), msg_sz);
  }
  // A message over kMaxMessage bytes is dropped whole, not sent in part.
  if (static_cast<unsigned>(msg_sz) > kMaxMessage) {
    if (verbose) {
      std::fprintf(stderr, "Not sending frame %d due to size (%d) > maximum\n",
                   static_cast<int>(frame), msg_sz);
    }
    return;
  }
  std::size_t left = static_cast<std::size_t>(msg_sz);
  // Rounds up: a message of 2 * kPayloadSize + 1 bytes takes 3 packets, the last carrying 1 byte
  // followed by kPayloadSize - 1 zeros.
  const auto packets = static_cast<unsigned>((left + kPayloadSize - 1) / kPayloadSize);
  unsigned count = 0;
  while (left > 0) {
    const bool last = left <= kPayloadSize;
    const std::size_t cur = last ? left : kPayloadSize;
    h.flags = packet_flags(count, packets);
    // The last packet of a video frame that spans several packets carries width and height 0; a
    // frame of one packet keeps them.
    if (video && last && count > 0) {
      h.x = 0;
      h.y = 0;
    }
    h.size = static_cast<std::uint32_t>(cur);
    ++count;
    left -= cur;
    encode_header(h, header);
    const std::array<iovec, 3> parts{iovec{header.data(), header.size()},
                                     iovec{const_cast<uchar*>(data), cur},
                                     iovec{const_cast<uchar*>(zeros.data()), kPayloadSize - cur}};
    data += cur;
    if (!video && verbose) std::printf("Tx: AUDIO w/ size %d\n", static_cast<int>(left));
    // A full payload needs no padding, so the zeros part is left out of the send.
    send_datagram(tstate, std::span<const iovec>(parts.data(), cur < kPayloadSize ? 3 : 2));
    pause_ms(param->polling);  // a negative pause counts as none
  }
}

}  // namespace lanav::detail

using lanav::detail::TxState;

TransceiveState* initialize_transmit(Parameters* param, int media_type) {
  // calloc zeroes the state, so nameknt starts at 0 and no destination is marked failing.
  auto* tx = static_cast<TxState*>(std::calloc(1, sizeof(TxState)));
  if (tx == nullptr) return nullptr;
  TransceiveState& t = tx->pub;
  t.socket = socket(AF_INET, SOCK_DGRAM, 0);
  if (t.socket < 0) {
    lanav::detail::fail_open(tx, "Transmit socket");
    return nullptr;
  }
  const int on = 1;
  // SO_BROADCAST must be set before the socket may send to broadcast addresses.
  if (setsockopt(t.socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    lanav::detail::fail_open(tx, "Transmit setsockopt");
    return nullptr;
  }
  // One port per channel and medium: channel 2 with media_type 1 gives kBasePort + 3, in network
  // byte order.
  const auto port = htons(static_cast<std::uint16_t>(kBasePort + param->channel + media_type));
  std::array<bool, kMaxDestinations> subnet{};
  auto add = [&](in_addr a, bool is_subnet) {
    sockaddr_in& d = t.name[t.nameknt];
    d.sin_family = AF_INET;
    d.sin_port = port;
    d.sin_addr = a;
    subnet[t.nameknt] = is_subnet;
    ++t.nameknt;
  };

  // Without destinations, the sender broadcasts on the local network of the address its own host
  // name resolves to.
  if (param->hostnameknt == 0) {
    char self[lanav::detail::kHostNameRoom] = {};
    // The size is one byte short of the buffer, so the zero at the end survives a truncated name.
    if (gethostname(self, sizeof self - 1) != 0) {
      lanav::detail::fail_open(tx, "Transmit gethostname");
      return nullptr;
    }
    if (verbose) std::fprintf(stderr, "Broadcasting on local net from %s\n", self);
    const hostent* h = gethostbyname(self);
    // gethostbyname reports through h_errno, not errno, so fail_open's perror would not fit here.
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr) {
      std::fprintf(stderr, "Transmit gethostbyname: %s\n", hstrerror(h_errno));
      close(t.socket);
      std::free(tx);
      return nullptr;
    }
    in_addr own{};
    std::memcpy(&own, h->h_addr_list[0], sizeof own);
    const auto bcast = lanav::detail::local_broadcast(own);
    if (!bcast) {
      std::fprintf(stderr,
                   "Transmit local network: no up, broadcast-capable IPv4 interface to send on\n");
      close(t.socket);
      std::free(tx);
      return nullptr;
    }
    add(*bcast, true);
  } else {
    const int entries = std::min(param->hostnameknt, kMaxHosts);
    for (int i = 0; i < entries; ++i) {
      char entry[kHostNameSize];
      // Copied and cut at kHostNameSize - 1, so the entry is terminated even when the parameter
      // fills its field.
      std::memcpy(entry, param->hostname[i], kHostNameSize);
      entry[kHostNameSize - 1] = '\0';
      const bool is_subnet = entry[0] == 'S';
      const char* rest = is_subnet ? entry + 1 : entry;
      auto a = lanav::detail::resolve_entry(rest);
      // Unresolvable entries are skipped, so there may be fewer destinations than entries, even
      // none.
      if (!a) continue;
      if (is_subnet) {
        a = lanav::detail::local_broadcast(*a);
        if (!a) {
          std::fprintf(stderr,
                       "Transmit subnet '%s': no up, broadcast-capable IPv4 interface; entry "
                       "skipped\n",
                       rest);
          continue;
        }
      }
      add(*a, is_subnet);
    }
  }
  t.session = static_cast<std::uint32_t>(getpid());
  if (verbose) lanav::detail::list_destinations(t, subnet);
  return &t;
}

int transmit_packet(TransceiveState* transmitter, const PacketType* packet) {
  // The whole packet struct goes out as one part; the result is 1 whatever the sends did.
  const iovec whole{const_cast<PacketType*>(packet), sizeof *packet};
  lanav::detail::send_datagram(transmitter, std::span<const iovec>(&whole, 1));
  return 1;
}

void close_transmit(TransceiveState* transmitter) {
  if (transmitter == nullptr) return;
  close(transmitter->socket);
  std::free(lanav::detail::tx_state(transmitter));
}

void QX_packetize_vdoframe(const uchar* data, int msg_sz, int width, int height,
                           TransceiveState* tstate, Parameters* param) {
  // One counter serves all callers and advances even for frames that are refused or empty.
  static std::uint32_t frame = 0;
  lanav::detail::packetize(lanav::detail::Medium::video, frame++, data, msg_sz, width, height,
                           tstate, param);
}
