// capsend --send: the frame path's other branch, onto the LAN. Every frame
// that the window shows is encoded from the device's own frame, as the
// picture the window shows (its size, the Zoom choice), with the session's
// codec into one message and handed to the video packetizer with its coded
// width and height.
#pragma once

#include <cstddef>
#include <cstdint>

#include "params.h"
#include "transceive.h"
#include "vdo.h"

// How the frames go onto the LAN: RTP packets (by default) or the
// transport's datagrams (--wire=datagram, port 3752).
struct WireOptions {
  bool rtp = true;
  int port = 5004;            // RTP's; RTCP on the next one
  int ttl = 1;                // hops of multicast packets
  std::size_t mtu = 1200;     // the largest packet, RTP header included
  const char* sdp = nullptr;  // where the session description goes
};

// Sends on `tstate` (null: the session could not be opened; then each
// picture is passed over, which is said once) with the codec of `param`. Over
// RTP the frames go to the RTP port of the session's destinations; false
// (with a message) when the codec has no RTP format, the RTP sockets do not
// open or the description file cannot be written.
bool send_path_setup(TransceiveState* tstate, Parameters* param, const WireOptions& wire);

// The viewer's FrameHook: encodes the frame and sends it. A frame larger
// than a message (say RAW at 640x480) still goes to the packetizer, which
// refuses it but numbers it, so that the receiver counts it as missing; the
// reason and the codecs that would fit are said once, until frames fit
// again. With -v, one line per frame gives its number, size and the moment
// the device had it ready (CLOCK_MONOTONIC seconds).
// The key frames follow the frame interval that the capture runs at.
void send_frame(const CameraFrame& frame);

// The line for Quit: how many frames were sent, and how many were not.
void send_path_summary();
