// Time as this library sees it, and what a receiver measures of one incoming
// stream for its report blocks (sequence extension, loss, interarrival
// jitter, the last sender report), with the sender's round trip from a
// report block.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "wire.h"

namespace lanav::rtp {

// Every function takes the time from its caller (a program's poll loop, or a
// test's fake clock); nothing here reads a clock.
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = Clock::duration;

// Maps this library's time onto NTP wall-clock time, anchored once.
class NtpClock {
 public:
  NtpClock(Time anchor, std::chrono::system_clock::time_point wall);
  NtpTime at(Time t) const;

 private:
  Time anchor_;
  NtpTime anchor_ntp_;
};

// A duration in the 1/65536 s units of RTCP's delay fields, and back.
std::uint32_t to_short_ntp(Duration d);
Duration from_short_ntp(std::uint32_t units);

// The round trip that a report block shows its sender, who received it at
// `now` (its own NTP time); nothing when the block carries no sender report.
std::optional<Duration> round_trip(const ReportBlock& block, NtpTime now);

class ReceiverStats {
 public:
  explicit ReceiverStats(std::uint32_t clock_rate) : clock_rate_(clock_rate) {}

  // Starts over (a new stream).
  void reset();
  // A packet of the stream as it arrived from the network (retransmissions
  // are left out: they would hide the loss and distort the jitter).
  void on_packet(std::uint16_t sequence, std::uint32_t timestamp, Time arrival);
  // A sender report of the stream arrived.
  void on_sender_report(NtpTime ntp, Time arrival);
  // The report block on `ssrc` as of `now`; starts the next interval for the
  // fraction lost.
  ReportBlock report(std::uint32_t ssrc, Time now);

  bool started() const { return started_; }
  std::uint32_t extended_highest() const { return cycles_ + max_seq_; }
  std::int64_t expected() const { return std::int64_t{extended_highest()} - base_seq_ + 1; }
  std::int64_t lost() const { return started_ ? expected() - received_ : 0; }
  double jitter() const { return jitter_; }  // timestamp units

 private:
  std::uint32_t clock_rate_;
  bool started_ = false;
  std::uint16_t max_seq_ = 0;
  std::uint32_t cycles_ = 0;
  std::uint32_t base_seq_ = 0;
  std::int64_t received_ = 0;
  std::int64_t expected_prior_ = 0;
  std::int64_t received_prior_ = 0;
  bool have_transit_ = false;
  std::uint32_t transit_ = 0;
  double jitter_ = 0;
  std::uint32_t last_sr_ = 0;
  Time last_sr_arrival_{};
};

}  // namespace lanav::rtp
