// Sound over RTP: audsend's sending session (`--rtp`) and audrecv's
// receiving one, which runs beside the datagrams of the default wire.
//
// The sender encodes what is recorded (L16 or Opus), cuts it into packets of
// at most 20 ms and sends them to every destination; a thread of its own
// answers requests for lost packets with retransmissions at once.
//
// The receiver puts the packets through the transport's jitter buffer,
// which asks for what is missing while the margin leaves time; what stays
// missing is rebuilt from the next Opus packet's redundancy where it can be,
// else concealed (Opus) or played as silence of its length (L16). The
// packets' timestamps, not their arrival, say how long a gap lasts.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "jitter.h"
#include "program.h"

namespace lanav::odo {

class Player;

class RtpSoundSender {
 public:
  // The session to `destinations` (their addresses; the port is --port's),
  // with the description written to --sdp's file. Nothing, after saying why
  // on standard error, when it cannot be had.
  static std::unique_ptr<RtpSoundSender> open(const Options& options,
                                              std::span<const sockaddr_in> destinations);
  ~RtpSoundSender();

  // Encodes and sends one recorded buffer. False, after saying why, when it
  // could not be sent.
  bool send(std::span<const uchar> sound);

  struct State;

 private:
  explicit RtpSoundSender(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

class RtpSoundReceiver {
 public:
  // Receives on --port (or the port of --sdp's stream), joining --group (or
  // the description's group). `margin_ms` bounds the wait for a repair.
  // Nothing, after saying why on standard error, when it cannot be had.
  static std::unique_ptr<RtpSoundReceiver> open(const Options& options, int margin_ms);
  ~RtpSoundReceiver();

  int rtp_fd() const;
  int rtcp_fd() const;
  // Milliseconds until the session next has something to do.
  int wait_ms() const;

  // Reads what arrived, asks for what is missing, and hands the sound that
  // is due to `player`.
  void serve(Player& player);

  bool received() const;            // whether any packet came
  std::uint64_t repaired() const;   // packets rebuilt (retransmission or redundancy)
  std::uint64_t concealed() const;  // packets played as concealment or silence

  struct State;

 private:
  explicit RtpSoundReceiver(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace lanav::odo
