// What audsend and audrecv share beyond the sound module: their options, the
// device queue of the live mode, and stopping on a signal.
#pragma once

#include "libodo.h"

namespace lanav::odo {

// Buffer length of the default mode: five seconds, 80000 bytes.
inline constexpr int kDefaultBufferMs = 5000;
inline constexpr int kMinBufferMs = 20;
inline constexpr int kBytesPerMs = kOdoRate / 1000;

// How sound travels over RTP (--rtp[=l16|opus]).
enum class RtpCoding { none, l16, opus };

inline constexpr int kRtpPort = 5006;

struct Options {
  int buffer_ms = kDefaultBufferMs;  // --buffer MS
  const char* to = nullptr;          // --to HOST[,HOST...] (audsend)
  RtpCoding rtp = RtpCoding::none;   // --rtp[=l16|opus] (audsend)
  int port = kRtpPort;               // --port N: RTP's port, RTCP on the next
  int ttl = 1;                       // --ttl N: hops of multicast packets (audsend)
  const char* group = nullptr;       // --group ADDR: a multicast group to join (audrecv)
  const char* sdp = nullptr;  // --sdp FILE: written (audsend), or the stream to play (audrecv)
  bool verbose = false;       // -v: a line for each repair and concealment
  // Any other length than the default's is the live mode: every buffer goes
  // out as soon as it is recorded and plays as soon as it arrives.
  bool live() const { return buffer_ms != kDefaultBufferMs; }
  int buffer_bytes() const { return buffer_ms * kBytesPerMs; }
};

// Reads the long options that `program` takes (`--buffer MS`, `--port N`,
// `--sdp FILE`, `-v`; with `takes_to` (the sender) also `--to LIST`,
// `--rtp[=l16|opus]` and `--ttl N`, else `--group ADDR`; either as one word
// `--name=VALUE` too). Other
// words are left alone, as they always were. On a bad or missing value it
// prints why on standard error and returns false.
bool parse_options(int argc, char** argv, const char* program, bool takes_to, Options* out);

// The device queue for the live mode: fragments of about a quarter of a
// buffer, so that a read returns soon after the buffer is recorded and a
// write is heard soon; room for at least a second, so that a program busy
// elsewhere for a moment loses nothing.
OdoQueue live_queue(const Options& options);

// How much sound a program keeps queued for buffers of `options` on a device
// that moves `fragment` bytes at a time. The margin: what a receiver waits
// for before it starts playing, so that a message that comes late still finds
// sound queued before it. It covers the sender's device, which hands out
// whole fragments, so that its reads end up to one fragment late (taken to be
// of this device's size); this device, which may hold back up to a fragment
// of a write until the next one; and the scheduling of both programs and the
// network. The bound: the most sound queued at either end; past it the
// oldest is dropped, so that latency stays bounded.
struct Queueing {
  int margin_bytes;
  int bound_bytes;
};
Queueing queueing_for(const Options& options, int fragment);

// From now on SIGINT and SIGTERM ask the program to stop: they cut short
// the blocking call in progress (a read, a write, a wait), and
// stop_requested() tells.
void catch_stop_signals();
bool stop_requested();

}  // namespace lanav::odo
