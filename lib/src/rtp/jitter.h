// The jitter buffer of one incoming stream and its repair logic.
//
// Packets go in in any order (sequence numbers wrap; copies, retransmitted
// packets and latecomers are told apart) and come out in order. A packet that
// is missing when a later one arrives is asked for again after a short wait
// for reordering, asked again after each round trip while still missing, and
// given up at a deadline: a few round trips (at least a floor), never more
// than the latency cap.
// A packet given up comes out as a gap, so that the consumer can conceal it
// (sound) or ask for a key frame (video). A packet of another SSRC starts the
// stream afresh, and so does a run of sequence numbers far from the current
// ones (a sender that began its numbers again).
//
// Time is always passed in; `next_wakeup()` says when the buffer next has
// something to do. The slots and their payload storage are made once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "stats.h"
#include "wire.h"

namespace lanav::rtp {

struct JitterConfig {
  std::size_t capacity = 1024;     // packets held at most (rounded up to a power of two)
  std::size_t max_payload = 1500;  // larger payloads are refused
  Duration reorder_wait = std::chrono::milliseconds(3);   // before a missing packet is asked for
  Duration latency_cap = std::chrono::milliseconds(200);  // longest wait for a missing packet
  Duration default_round_trip = std::chrono::milliseconds(10);  // before any measurement
  // The shortest wait before giving up (within the cap): a scheduling stall
  // of either program must not cost a packet that a repair still brings.
  Duration give_up_floor = std::chrono::milliseconds(20);
  int max_requests = 3;  // a missing packet is asked for at most this often
  // Video: every frame ends with a marker packet, sent right after the rest
  // of the frame. When the newest packet has no marker and nothing follows
  // within the reorder wait, the next one is taken as missing, so that a lost
  // last packet of a frame is asked for at once, not when the next frame comes.
  bool frames_end_with_marker = false;
};

struct JitterCounts {
  std::uint64_t delivered = 0;   // packets handed out
  std::uint64_t asked = 0;       // missing packets asked for (each once, however often asked)
  std::uint64_t requests = 0;    // sequence numbers put into requests, repeats included
  std::uint64_t recovered = 0;   // asked-for packets that arrived in time
  std::uint64_t given_up = 0;    // packets handed out as gaps
  std::uint64_t duplicates = 0;  // copies of packets held or handed out
  std::uint64_t late = 0;        // arrived after they were given up, or far from the stream
  std::uint64_t too_large = 0;   // payload larger than a slot
  std::uint64_t restarts = 0;    // the stream started afresh (new SSRC or numbers)
};

// One thing handed out. For a packet, `payload` points into the buffer and
// stays valid until the next insert().
struct Delivery {
  bool gap = false;
  std::uint16_t sequence = 0;  // a gap's first missing packet
  std::uint16_t lost = 0;      // a gap's count of missing packets; 0: the stream started afresh
  std::uint32_t timestamp = 0;
  bool marker = false;
  std::uint8_t payload_type = 0;
  Bytes payload;
};

class JitterBuffer {
 public:
  explicit JitterBuffer(const JitterConfig& config = {});

  enum class Arrival { kAccepted, kRecovered, kDuplicate, kLate, kTooLarge };
  // Takes a packet that arrived at `now`; `retransmission` when it came
  // restored from a retransmission packet (its arrival then also measures the
  // round trip of a single request).
  Arrival insert(const RtpPacket& packet, Time now, bool retransmission = false);

  // The next packet or gap in order, if one is due at `now`. With `due`
  // (the consumer's own playout deadline for the next packet has come, as
  // for sound), missing packets before the next held one are given up now.
  bool next(Time now, Delivery& out, bool due = false);

  // The sequence numbers to ask for at `now` (in order; at most out.size()).
  std::size_t take_requests(Time now, std::span<std::uint16_t> out);

  // When a request or a give-up is next due; nothing while no packet is missing.
  std::optional<Time> next_wakeup() const;

  // A round-trip measurement from elsewhere (RTCP); repairs add their own.
  void add_round_trip(Duration sample);
  Duration round_trip() const { return round_trip_.value_or(config_.default_round_trip); }
  void set_latency_cap(Duration cap) { config_.latency_cap = cap; }

  const JitterCounts& counts() const { return counts_; }
  bool started() const { return started_; }
  std::uint32_t ssrc() const { return ssrc_; }

 private:
  enum class State : std::uint8_t { kEmpty, kPresent, kMissing, kDone };
  struct Slot {
    std::int64_t ext = -1;
    State state = State::kEmpty;
    std::uint8_t requests = 0;
    bool marker = false;
    std::uint8_t payload_type = 0;
    std::uint32_t timestamp = 0;
    std::size_t length = 0;
    Time next_request{};
    Time last_request{};
    Time give_up_at{};
  };

  Slot& slot(std::int64_t ext) {
    return slots_[static_cast<std::size_t>(ext) & (slots_.size() - 1)];
  }
  const Slot& slot(std::int64_t ext) const {
    return slots_[static_cast<std::size_t>(ext) & (slots_.size() - 1)];
  }
  void restart(std::uint32_t ssrc, std::uint16_t sequence);
  void store(Slot& s, std::int64_t ext, const RtpPacket& packet);
  Duration retry_interval() const;
  Duration give_up_after() const;
  void mark_missing(std::int64_t from, std::int64_t to, Time since);
  // When an unfinished frame's next packet counts as missing, if it may.
  std::optional<Time> tail_due() const;

  JitterConfig config_;
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> storage_;
  JitterCounts counts_;
  bool started_ = false;
  bool restart_gap_ = false;  // a "started afresh" gap is due before the next packet
  std::uint32_t ssrc_ = 0;
  std::int64_t next_ = 0;               // extended sequence number handed out next
  std::int64_t end_ = 0;                // one past the highest extended sequence number seen
  std::optional<std::uint16_t> stray_;  // last packet far from the stream
  std::optional<Duration> round_trip_;
  bool newest_marker_ = true;  // the newest packet's marker bit
  Time newest_arrival_{};      // and when it arrived
};

}  // namespace lanav::rtp
