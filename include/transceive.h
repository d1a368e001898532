// UDP sessions: the transmitter, the frame packetizers and the receiver.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "network.h"
#include "params.h"

inline constexpr int kMaxDestinations = 64;
inline constexpr int kBasePort = 3752;  // + channel + media type
inline constexpr int kMediaVideo = 0;
inline constexpr int kMediaAudio = 1;

struct TransceiveState {
  int socket;
  int nameknt;                         // destinations in use (transmitter)
  std::uint32_t session;               // process id (transmitter)
  sockaddr_in name[kMaxDestinations];  // destinations, or bind address / last sender
};

// Transmitter.
TransceiveState* initialize_transmit(Parameters* param, int media_type);
int transmit_packet(TransceiveState* transmitter, const PacketType* packet);
void close_transmit(TransceiveState* transmitter);

// Packetizers.
void QX_packetize_vdoframe(const uchar* data, int msg_sz, int width, int height,
                           TransceiveState* tstate, Parameters* param);
void QX_odo_packetize(const uchar* data, int msg_sz, TransceiveState* tstate, Parameters* param);

// Receiver.
TransceiveState* initialize_receive(Parameters* param, int media_type);
int receive_packet(TransceiveState* receiver, PacketType* packet);
void close_receive(TransceiveState* receiver);
int packetnum(unsigned short flag);
void create_message(MsgType* msg, PacketType** packetlist);
int QX_ODO_receive(TransceiveState* RxState, MsgType* message);

// What a receive session served by receive_message has seen so far.
struct ReceiveCounts {
  std::uint64_t messages;    // whole messages handed out
  std::uint64_t lost;        // message numbers skipped: not one datagram of them arrived
  std::uint64_t incomplete;  // messages begun but given up for a newer one
  std::uint64_t stale;       // datagrams of a message older than the current one
  std::uint64_t malformed;   // datagrams dropped as malformed
  std::uint64_t foreign;     // datagrams of other senders passed over (receive_keep_sender)
};

// The receiver for programs that run for long. Its reassembly lasts from call
// to call (QX_ODO_receive's starts afresh in each): a message is handed out
// once however many copies of its datagrams arrive (each destination entry
// that names this host sends one), and the message numbers of a session tell
// what went missing (ReceiveCounts). Datagrams of older messages are passed
// over as stale, unless they lie more than 64 numbers back: the sender then
// numbers afresh (a restarted program with the same process id), and the
// stream follows it, as it follows a new session.
//
// Waits at most `timeout_ms` milliseconds (negative: without limit; 0: takes
// what has arrived) and returns early when a signal arrives, so that the
// caller can also serve its window, its device or a stop request.
// 0: a whole message is in `message`; 1: none yet.
// A session is served either by QX_ODO_receive or by receive_message.
int receive_message(TransceiveState* receiver, MsgType* message, int timeout_ms);
ReceiveCounts receive_counts(const TransceiveState* receiver);

// Keeps receive_message to one sender at a time, for a program that shows
// one stream: the sender of the first well-formed datagram is kept, and
// datagrams of any other sender (another session, or another source port)
// are passed over and counted as foreign, until the kept sender has sent
// nothing for `idle_ms` milliseconds; then the next sender is kept. Without
// this call (or with a negative `idle_ms`) the stream follows every new
// session as it comes.
void receive_keep_sender(TransceiveState* receiver, int idle_ms);
