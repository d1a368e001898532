// Session parameters: the one record of settings that a sending or receiving
// program builds at start-up and hands to the transmitter, the receiver and
// the packetizers.
#pragma once

#include "codec.h"

using uchar = unsigned char;

inline constexpr int kMaxHosts = 32;
inline constexpr int kHostNameSize = 64;

struct Parameters {
  char hostname[kMaxHosts][kHostNameSize];  // destinations; "S" prefix = subnet
  int hostnameknt;                          // entries in use, 0..32
  const char* cis_type;                     // codec name, constant text
  codec_t codec;
  int x;
  int y;
  int width;
  int height;
  int scalex;
  int scaley;
  int channel;  // added to the base UDP port
  int frames;
  int preview;
  int whichinput;
  char* devname;
  char* windowname;  // 32-byte buffer owned by the record
  int image_skip;
  int max_buffer;
  char* datafile;
  int data_via_file;
  int transmit;  // non-zero: open a transmitter
  int receive;
  int polling;  // pause after every sent packet, milliseconds
  int error_out;
  const char* pattern;
  int h261_bitrate;
  int h261_maxquant;
  int argc;
  char** argv;
};

// Non-zero enables the transport library's diagnostic lines.
extern int verbose;

Parameters* init_TxVidParam(int argc, char** argv);
Parameters* init_RxVidParam(int argc, char** argv);
void close_TxVidParam(Parameters* pblock);
void close_RxVidParam(Parameters* pblock);

// Replaces the destination list with the hosts of `list`: comma-separated
// entries in the syntax of the built-in ones (a host name or a dotted IPv4
// address, either one after an "S" for the local network that holds it), at
// most 32 entries of at most 63 characters. A bad list is refused: the reason
// goes to standard error, the record stays as it was, and the result is 1;
// otherwise 0. Names are looked up later, when a transmitter is opened.
int set_destinations(Parameters* param, const char* list);
