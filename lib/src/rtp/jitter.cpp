/*
 * Extends each 16-bit sequence number to the 64-bit one nearest the newest seen, and holds packets
 * from next_ (handed out next) up to end_ (one past the newest) in slots picked by the low bits.
 * insert files arrivals and marks skipped numbers missing, each with a request time and a give-up
 * time. take_requests then asks for missing packets, next hands out packets or gaps in order, and
 * next_wakeup tells the caller when to call them again.
 */
#include "jitter.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace lanav::rtp {
namespace {

// Extended sequence numbers start here, so that they stay positive.
constexpr std::int64_t kFirstExtended = std::int64_t{1} << 32;

}  // namespace

JitterBuffer::JitterBuffer(const JitterConfig& config)
    : config_(config),
      slots_(std::bit_ceil(std::clamp<std::size_t>(config.capacity, 2, 32768))),
      storage_(slots_.size() * config.max_payload) {}

void JitterBuffer::restart(std::uint32_t ssrc, std::uint16_t sequence) {
  // The first start emits no gap; a later one queues a gap with lost 0 for next.
  if (started_) {
    restart_gap_ = true;
    ++counts_.restarts;
  }
  std::fill(slots_.begin(), slots_.end(), Slot{});
  started_ = true;
  ssrc_ = ssrc;
  // With next_ and end_ both at the first packet's number, insert's extension of that packet gives
  // exactly end_, so the packet is filed as the newest.
  next_ = end_ = kFirstExtended + sequence;
  stray_.reset();
  newest_marker_ = true;
}

Duration JitterBuffer::retry_interval() const {
  // With the default 10 ms round trip this is 22 ms.
  return 2 * round_trip() + std::chrono::milliseconds(2);
}

Duration JitterBuffer::give_up_after() const {
  // With the defaults: 3 ms + 3 × 22 ms = 69 ms, above the 20 ms floor and below the 200 ms cap.
  return std::min(config_.latency_cap,
                  std::max(config_.give_up_floor,
                           config_.reorder_wait + config_.max_requests * retry_interval()));
}

void JitterBuffer::mark_missing(std::int64_t from, std::int64_t to, Time since) {
  for (std::int64_t e = from; e < to; ++e) {
    Slot& m = slot(e);
    m = Slot{};
    m.ext = e;
    m.state = State::kMissing;
    m.next_request = since + config_.reorder_wait;
    m.give_up_at = since + give_up_after();
  }
}

std::optional<Time> JitterBuffer::tail_due() const {
  // Not while the buffer is full: the packet after it would not fit.
  if (!config_.frames_end_with_marker || !started_ || newest_marker_ ||
      end_ - next_ >= static_cast<std::int64_t>(slots_.size()))
    return std::nullopt;
  return newest_arrival_ + config_.reorder_wait;
}

void JitterBuffer::add_round_trip(Duration sample) {
  if (sample < Duration::zero()) return;
  // A moving average that gives the new sample one eighth: 10 ms followed by an 18 ms sample gives
  // 11 ms.
  round_trip_ = round_trip_ ? (7 * *round_trip_ + sample) / 8 : sample;
}

void JitterBuffer::store(Slot& s, std::int64_t ext, const RtpPacket& packet) {
  const std::size_t index = static_cast<std::size_t>(ext) & (slots_.size() - 1);
  if (!packet.payload.empty())
    std::memcpy(storage_.data() + index * config_.max_payload, packet.payload.data(),
                packet.payload.size());
  s.ext = ext;
  s.state = State::kPresent;
  s.marker = packet.marker;
  s.payload_type = packet.payload_type;
  s.timestamp = packet.timestamp;
  s.length = packet.payload.size();
}

JitterBuffer::Arrival JitterBuffer::insert(const RtpPacket& packet, Time now, bool retransmission) {
  if (packet.payload.size() > config_.max_payload) {
    ++counts_.too_large;
    return Arrival::kTooLarge;
  }
  if (!started_ || packet.ssrc != ssrc_) restart(packet.ssrc, packet.sequence);
  // Picks the extended number nearest the newest through the signed 16-bit difference: newest low
  // bits 65535 and sequence 2 differ by 3, so the number crosses the wrap to base + 3.
  auto extend = [&] {
    const std::int64_t base = end_ - 1;
    return base + static_cast<std::int16_t>(packet.sequence - static_cast<std::uint16_t>(base));
  };
  std::int64_t ext = extend();
  const auto window = static_cast<std::int64_t>(slots_.size());
  if (ext >= next_ + window || ext < next_ - window) {
    // Far from the stream: a stray packet, or the first of a sender that
    // began its numbers again, which the next one in sequence confirms.
    if (!stray_ || static_cast<std::uint16_t>(*stray_ + 1) != packet.sequence) {
      stray_ = packet.sequence;
      ++counts_.late;
      return Arrival::kLate;
    }
    restart(ssrc_, packet.sequence);
    ext = extend();
  }
  stray_.reset();

  // Behind next_: a duplicate if its slot still shows it handed out, otherwise late, as for one
  // given up.
  if (ext < next_) {
    const Slot& s = slot(ext);
    if (s.ext == ext && s.state == State::kDone) {
      ++counts_.duplicates;
      return Arrival::kDuplicate;
    }
    ++counts_.late;
    return Arrival::kLate;
  }
  if (ext >= end_) {
    // Every number skipped between the old end and this packet becomes missing from now.
    mark_missing(end_, ext, now);
    end_ = ext + 1;
    store(slot(ext), ext, packet);
    newest_marker_ = packet.marker;
    newest_arrival_ = now;
    return Arrival::kAccepted;
  }
  Slot& s = slot(ext);
  // Between next_ and end_, anything but a missing slot means the packet is already held.
  if (s.ext != ext || s.state != State::kMissing) {
    ++counts_.duplicates;
    return Arrival::kDuplicate;
  }
  const bool asked = s.requests > 0;
  // Only an answer to a single request tells which request it answers.
  if (retransmission && s.requests == 1) add_round_trip(now - s.last_request);
  store(s, ext, packet);
  if (!asked) return Arrival::kAccepted;
  ++counts_.recovered;
  return Arrival::kRecovered;
}

bool JitterBuffer::next(Time now, Delivery& out, bool due) {
  if (restart_gap_) {
    restart_gap_ = false;
    out = Delivery{};
    out.gap = true;
    out.sequence = static_cast<std::uint16_t>(next_);
    return true;
  }
  if (next_ == end_) return false;
  Slot& s = slot(next_);
  if (s.state == State::kPresent) {
    const std::size_t index = static_cast<std::size_t>(next_) & (slots_.size() - 1);
    out = Delivery{};
    out.sequence = static_cast<std::uint16_t>(next_);
    out.timestamp = s.timestamp;
    out.marker = s.marker;
    out.payload_type = s.payload_type;
    out.payload = Bytes(storage_.data() + index * config_.max_payload, s.length);
    s.state = State::kDone;
    ++next_;
    ++counts_.delivered;
    return true;
  }
  // Without `due`, a missing packet waits here until its give-up time.
  if (!due && now < s.give_up_at) return false;
  out = Delivery{};
  out.gap = true;
  out.sequence = static_cast<std::uint16_t>(next_);
  // Consecutive missing packets past their time join one gap, with at most 65535 of them so that
  // the count fits lost.
  while (next_ < end_ && out.lost < 0xFFFF) {
    Slot& m = slot(next_);
    if (m.state != State::kMissing || (!due && now < m.give_up_at)) break;
    m.state = State::kEmpty;  // a latecomer now counts as late
    ++next_;
    ++out.lost;
    ++counts_.given_up;
  }
  return true;
}

std::size_t JitterBuffer::take_requests(Time now, std::span<std::uint16_t> out) {
  // A due tail counts one more number past the newest as missing, timed from the newest packet's
  // arrival.
  if (const auto tail = tail_due(); tail && now >= *tail) {
    mark_missing(end_, end_ + 1, newest_arrival_);
    ++end_;
    newest_marker_ = true;  // asked for once; a later packet starts over
  }
  std::size_t n = 0;
  for (std::int64_t e = next_; e < end_ && n < out.size(); ++e) {
    Slot& s = slot(e);
    // A packet is asked for only while it is missing, under the request limit, at or after its
    // retry time and before its give-up time.
    if (s.state != State::kMissing || s.requests >= config_.max_requests || now < s.next_request ||
        now >= s.give_up_at)
      continue;
    if (s.requests++ == 0) ++counts_.asked;
    ++counts_.requests;
    s.last_request = now;
    s.next_request = now + retry_interval();
    out[n++] = static_cast<std::uint16_t>(e);
  }
  return n;
}

std::optional<Time> JitterBuffer::next_wakeup() const {
  std::optional<Time> wake;
  auto consider = [&](Time t) {
    if (!wake || t < *wake) wake = t;
  };
  if (restart_gap_) consider(Time::min());
  if (const auto tail = tail_due()) consider(*tail);
  for (std::int64_t e = next_; e < end_; ++e) {
    const Slot& s = slot(e);
    if (s.state != State::kMissing) continue;
    consider(s.give_up_at);
    if (s.requests < config_.max_requests) consider(s.next_request);
  }
  return wake;
}

}  // namespace lanav::rtp
