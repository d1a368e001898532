// capsend --send: the path of a shown picture onto the LAN. Every picture
// that the viewer shows is encoded with the session's codec into one message
// and handed to the video packetizer with its coded width and height.
#pragma once

#include <chrono>
#include <cstdint>

#include "params.h"
#include "transceive.h"
#include "vdo.h"

// Sends on `tstate` (null: the session could not be opened; then each
// picture is passed over, which is said once) with the codec of `param`.
void send_path_setup(TransceiveState* tstate, Parameters* param);

// The viewer's ShownHook: encodes the picture and sends it. A frame larger
// than a message (say RAW at 640x480) still goes to the packetizer, which
// refuses it but numbers it, so that the receiver counts it as missing; the
// reason and the codecs that would fit are said once, until frames fit
// again. With -v, one line per frame gives its number, size and the moment
// the device had it ready (CLOCK_MONOTONIC seconds).
void send_shown(const VIMAGE* vimage, uint32_t layout, std::chrono::steady_clock::time_point ready);

// The line for Quit: how many frames were sent, and how many were not.
void send_path_summary();
