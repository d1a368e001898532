// Copies of the packets a sender sent lately, for retransmission: a fixed
// number of slots made once, filed by sequence number; nothing is allocated
// per packet.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "stats.h"
#include "wire.h"

namespace lanav::rtp {

class SendHistory {
 public:
  // Room for `packets` packets (rounded up to a power of two, at most 32768)
  // of at most `packet_bytes` each; a packet older than `max_age` is not
  // handed out again.
  explicit SendHistory(std::size_t packets = 1024, std::size_t packet_bytes = 1500,
                       Duration max_age = std::chrono::seconds(1));

  // Keeps a copy of the RTP packet `rtp`, sent at `sent`, in place of the
  // oldest; false (not kept) when it is shorter than an RTP header or larger
  // than a slot.
  bool store(Bytes rtp, Time sent);

  // The kept packet with this sequence number, or nothing when it was never
  // kept, has been replaced, or is older than the age limit at `now`.
  Bytes find(std::uint16_t sequence, Time now) const;

  // Notes that the kept packet `sequence` is sent again at `now`; false (and
  // nothing noted) when it was already sent again less than `within` ago, as
  // when several receivers of a group ask for the same packet.
  bool note_resend(std::uint16_t sequence, Time now, Duration within);

 private:
  struct Slot {
    bool used = false;
    std::uint16_t sequence = 0;
    std::size_t length = 0;
    Time sent{};
    std::optional<Time> resent;
  };
  std::size_t packet_bytes_;
  Duration max_age_;
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> storage_;
};

}  // namespace lanav::rtp
