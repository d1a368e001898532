/*
 * Converts between the steady clock, NTP wall time and RTCP's 1/65536 s units, and keeps one
 * stream's receive statistics. on_packet extends the 16-bit sequence number and smooths the
 * jitter, on_sender_report keeps the last report's middle 32 bits and its arrival, and report
 * turns all of it into a report block, closing the interval for the fraction lost. The sender
 * reads such a block back with round_trip.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>

namespace lanav::rtp {
namespace {

// Seconds between 1900 (NTP) and 1970 (Unix).
constexpr std::uint64_t kNtpUnixOffset = 2208988800u;
// A jump of the sequence number this far ahead starts the count afresh;
// anything closer behind is a late or duplicate packet.
constexpr std::uint16_t kMaxDropout = 3000;

// Whole seconds go to the upper 32 bits and the remainder becomes 2^-32 s fractions; 500,000,000
// ns gives 0x80000000. Only meant for ns >= 0.
NtpTime ntp_from_ns(std::int64_t ns) {
  const std::uint64_t seconds = static_cast<std::uint64_t>(ns / 1'000'000'000);
  const std::uint64_t rest = static_cast<std::uint64_t>(ns % 1'000'000'000);
  return seconds << 32 | (rest << 32) / 1'000'000'000;
}

}  // namespace

NtpClock::NtpClock(Time anchor, std::chrono::system_clock::time_point wall) : anchor_(anchor) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch());
  // The offset is added in the seconds field to move from the Unix epoch to 1900.
  anchor_ntp_ = ntp_from_ns(ns.count()) + (kNtpUnixOffset << 32);
}

NtpTime NtpClock::at(Time t) const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - anchor_).count();
  // A time before the anchor is converted by its magnitude and subtracted, so ntp_from_ns never
  // sees a negative count.
  return ns >= 0 ? anchor_ntp_ + ntp_from_ns(ns) : anchor_ntp_ - ntp_from_ns(-ns);
}

std::uint32_t to_short_ntp(Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us <= 0) return 0;
  // One second, 1,000,000 us, gives 65536 units; zero or negative durations give 0.
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(us) << 16) / 1'000'000);
}

Duration from_short_ntp(std::uint32_t units) {
  return std::chrono::duration_cast<Duration>(
      std::chrono::microseconds{(std::uint64_t{units} * 1'000'000) >> 16});
}

std::optional<Duration> round_trip(const ReportBlock& block, NtpTime now) {
  if (block.last_sr == 0) return std::nullopt;
  // All three are 1/65536 s values and wrap mod 2^32. With LSR 0x10000, DLSR 0x8000 and now
  // 0x20000, the trip is 0x8000, half a second.
  const std::uint32_t units = ntp_middle(now) - block.last_sr - block.delay_since_last_sr;
  // A difference above 2^31 is a small negative one that has wrapped.
  if (units > 0x80000000u) return Duration::zero();  // clocks a hair apart: no negative trips
  return from_short_ntp(units);
}

void ReceiverStats::reset() {
  *this = ReceiverStats(clock_rate_);
}

void ReceiverStats::on_packet(std::uint16_t sequence, std::uint32_t timestamp, Time arrival) {
  if (!started_) {
    started_ = true;
    max_seq_ = sequence;
    cycles_ = 0;
    base_seq_ = sequence;
  } else {
    // delta is the forward distance mod 65536. With max 65530, sequence 5 gives delta 11 and adds
    // a cycle. A packet up to 100 behind is late or a duplicate: counted, max unchanged.
    const auto delta = static_cast<std::uint16_t>(sequence - max_seq_);
    if (delta < kMaxDropout) {
      if (sequence < max_seq_) cycles_ += 65536;
      max_seq_ = sequence;
    } else if (delta <= 65536 - 100) {  // a jump: the sender started its numbers afresh
      // Saved before *this is overwritten.
      const std::uint32_t clock_rate = clock_rate_;
      *this = ReceiverStats(clock_rate);
      started_ = true;
      max_seq_ = sequence;
      base_seq_ = sequence;
    }
  }
  ++received_;
  // Interarrival jitter: the change of transit time, smoothed by 1/16.
  const auto ticks =
      std::chrono::duration_cast<std::chrono::microseconds>(arrival.time_since_epoch()).count() *
      clock_rate_ / 1'000'000;
  // Arrival in clock ticks minus the RTP timestamp, mod 2^32; the int32 difference keeps wraps
  // small.
  const std::uint32_t transit = static_cast<std::uint32_t>(ticks) - timestamp;
  if (have_transit_) {
    const auto d = static_cast<std::int32_t>(transit - transit_);
    jitter_ += (std::abs(static_cast<double>(d)) - jitter_) / 16;
  }
  have_transit_ = true;
  transit_ = transit;
}

void ReceiverStats::on_sender_report(NtpTime ntp, Time arrival) {
  last_sr_ = ntp_middle(ntp);
  last_sr_arrival_ = arrival;
}

ReportBlock ReceiverStats::report(std::uint32_t ssrc, Time now) {
  ReportBlock block;
  block.ssrc = ssrc;
  if (!started_) return block;
  const std::int64_t expected_interval = expected() - expected_prior_;
  const std::int64_t received_interval = received_ - received_prior_;
  expected_prior_ = expected();
  received_prior_ = received_;
  const std::int64_t lost_interval = expected_interval - received_interval;
  // Loss per 256 expected, capped at 255; 10 lost of 100 gives 25. Duplicates make the loss
  // negative, which leaves 0.
  if (expected_interval > 0 && lost_interval > 0)
    block.fraction_lost = static_cast<std::uint8_t>(
        std::min<std::int64_t>((lost_interval << 8) / expected_interval, 255));
  block.cumulative_lost =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(lost(), -0x800000, 0x7FFFFF));
  block.highest_sequence = extended_highest();
  block.jitter = static_cast<std::uint32_t>(jitter_);
  // Until a sender report arrives, LSR and DLSR stay 0, which round_trip reads as no trip.
  if (last_sr_ != 0) {
    block.last_sr = last_sr_;
    block.delay_since_last_sr = to_short_ntp(now - last_sr_arrival_);
  }
  return block;
}

}  // namespace lanav::rtp
