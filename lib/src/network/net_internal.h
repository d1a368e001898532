// Private parts of the transport library, shared by its sources, its tests,
// the fuzz target and the benchmark. Programs use only transceive.h.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "network.h"
#include "params.h"
#include "transceive.h"

namespace lanav::detail {

// ---- transmitter ----------------------------------------------------------

// How often the current revision tries one datagram towards one destination
// before it gives up on that datagram and goes on to the next destination.
inline constexpr int kSendAttempts = 3;

// The transmitter's record: the public state first, so a TransceiveState*
// handed out by initialize_transmit is also a pointer to this.
struct TxState {
  TransceiveState pub;
  std::array<bool, kMaxDestinations> failing;  // failure reported, no success since
  std::uint64_t send_calls;                    // sendto calls made, all destinations
};

inline TxState* tx_state(TransceiveState* t) {
  return reinterpret_cast<TxState*>(t);
}

// Session bit that marks video packets.
inline constexpr std::uint32_t kVideoSessionBit = 0x10000000u;

// Sends one 32768-byte datagram, gathered from `parts`, to every destination
// in list order: the send behind transmit_packet and the packetizers.
void send_datagram(TransceiveState* transmitter, std::span<const iovec> parts);

enum class Medium { video, audio };

// The one packetizer behind QX_packetize_vdoframe and QX_odo_packetize.
void packetize(Medium medium, std::uint32_t frame, const uchar* data, int msg_sz, int width,
               int height, TransceiveState* tstate, const Parameters* param);

// ---- receiver -------------------------------------------------------------

// Reassembly state: of one QX_ODO_receive call, or lasting in a Stream.
struct Assembly {
  int packetcnt = 0;                                  // next ring slot
  std::array<PacketType*, kMaxPackets> packetlist{};  // current frame by packet index
  std::uint32_t currentsession = 0;
  std::uint32_t currentframe = 0;
  std::uint16_t myflags = 0xFFFF;
};

// The one sender that receive_message keeps to (receive_keep_sender).
struct KeptSender {
  int idle_ms = -1;  // negative: every new session is followed
  bool held = false;
  std::uint32_t session = 0;
  in_port_t port = 0;                           // source port, network order
  std::chrono::steady_clock::time_point heard;  // its last datagram
};

// The lasting reassembly of receive_message.
struct Stream {
  Assembly a;
  bool started = false;    // a session is being followed
  bool delivered = false;  // the current message has been handed out
  // The last message handed out, which may outlast the assembly (a datagram
  // of another session, or one far behind, took its place): its copies and
  // the datagrams of its session up to kStaleWindow behind it are passed
  // over whatever the assembly holds.
  bool handed_out = false;
  std::uint32_t last_session = 0;
  std::uint32_t last_frame = 0;
  ReceiveCounts counts{};
  KeptSender kept;
};

// How far back (in message numbers) a datagram of the current session still
// counts as stale; further back, its sender has started numbering afresh.
inline constexpr std::uint32_t kStaleWindow = 64;

// The receiver's record: the public state first, then the 16-slot ring that
// every datagram is received into, kept here so that no call allocates, and
// the lasting reassembly.
struct RxState {
  TransceiveState pub;
  std::array<PacketType, kMaxPackets> ring;
  Stream stream;
};

inline RxState* rx_state(TransceiveState* t) {
  return reinterpret_cast<RxState*>(t);
}
inline const RxState* rx_state(const TransceiveState* t) {
  return reinterpret_cast<const RxState*>(t);
}

enum class Step { more, complete, stale };

// Takes the next ring slot for a datagram. Any list entry that still points
// at that slot is withdrawn first, so a message is never built from a slot
// that a later datagram has overwritten.
PacketType* next_slot(Assembly& a, std::span<PacketType, kMaxPackets> ring);

// Files the datagram of `len` bytes (the receive's result, -1 when it failed)
// that now sits in `slot`, as one QX_ODO_receive call does. Malformed
// datagrams are dropped (verbose says why). On Step::complete the message has
// been built into `message`.
Step take_datagram(Assembly& a, PacketType* slot, ssize_t len, MsgType* message);

// The same for the lasting reassembly of receive_message, which counts what
// it drops and hands out each message once; never Step::stale.
Step take_stream_datagram(Stream& s, PacketType* slot, ssize_t len, MsgType* message);

// Whether the datagram of `len` bytes in `slot`, received from `from` at
// `now`, is passed over because another sender is kept (counted as foreign
// then). A well-formed datagram while no sender is kept makes its sender the
// kept one; a malformed one is left to take_stream_datagram.
bool from_other_sender(Stream& s, const sockaddr_in& from, const PacketType* slot, ssize_t len,
                       std::chrono::steady_clock::time_point now);

}  // namespace lanav::detail
