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
