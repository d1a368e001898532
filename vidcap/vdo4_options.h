// capsend's command line: eight options read in one fixed order per word.
#pragma once

#include <cstdio>

#include "params.h"
#include "send_path.h"
#include "vdo.h"

inline constexpr int kFileNameSize = 80;

// What capsend's options set besides the parameter record and the window
// attributes. Lives as long as the program.
struct SendOptions {
  char devname[kDeviceNameSize] = "/dev/video0";  // capture device path
  char fname[kFileNameSize] = "";                 // image file from "-i" or "-o"
  FILE* fp = nullptr;                             // that file, opened and kept
  int readable = 0;                               // "-i" given
  int writable = 0;                               // "-o" given
  AdaptOption adapt;                              // --adapt[=FOURCC]
  bool send = false;                              // --send: every shown frame is sent
  const char* to = nullptr;                       // --to LIST: the destinations of this run
  WireOptions wire;  // --wire, --port, --ttl, --mtu, --sdp: how frames go onto the LAN
};

enum class OptionsOutcome {
  run,            // go on with the viewer
  unknown_codec,  // "Specifiy your codec mode" printed: end with status 0
  refused,        // a message printed: end with status 1
};

// Reads the options "-C", "-D", "-i", "-o", "-r", "-s", "-v", "-x",
// "--adapt", "--send", "--to", "--wire", "--port", "--ttl", "--mtu" and
// "--sdp" from argv[1..argc-1]; every other word is
// passed over. The codec and the destinations of "--to" go into `param`, the
// depth and its pixel format into `xwa` (pixel format 0 when the depth was
// not recognised: the display decides then), "-v" sets `verbose`.
OptionsOutcome read_options(int argc, char** argv, Parameters* param, XWA* xwa, SendOptions* opts);
