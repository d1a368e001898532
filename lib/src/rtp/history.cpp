/*
 * Keeps each sent RTP packet in the slot picked by the low bits of its sequence number, so a later
 * packet with the same low bits overwrites it; find checks the full number and the age before
 * returning a view into the shared buffer, and note_resend limits repeats with a mark that store
 * clears when it refills the slot.
 */
#include "history.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace lanav::rtp {

SendHistory::SendHistory(std::size_t packets, std::size_t packet_bytes, Duration max_age)
    : packet_bytes_(packet_bytes),
      max_age_(max_age),
      slots_(std::bit_ceil(std::clamp<std::size_t>(packets, 1, 32768))),
      storage_(slots_.size() * packet_bytes) {}

bool SendHistory::store(Bytes rtp, Time sent) {
  if (rtp.size() < kRtpHeaderSize || rtp.size() > packet_bytes_) return false;
  const std::uint16_t sequence = peek_sequence(rtp);
  // With 1024 slots, sequences 1025 and 1 both land in slot 1.
  const std::size_t index = sequence & (slots_.size() - 1);
  std::memcpy(storage_.data() + index * packet_bytes_, rtp.data(), rtp.size());
  slots_[index] = {true, sequence, rtp.size(), sent, std::nullopt};
  return true;
}

Bytes SendHistory::find(std::uint16_t sequence, Time now) const {
  const std::size_t index = sequence & (slots_.size() - 1);
  const Slot& slot = slots_[index];
  if (!slot.used || slot.sequence != sequence || now - slot.sent > max_age_) return {};
  return Bytes(storage_.data() + index * packet_bytes_, slot.length);
}

bool SendHistory::note_resend(std::uint16_t sequence, Time now, Duration within) {
  Slot& slot = slots_[sequence & (slots_.size() - 1)];
  if (slot.resent && now - *slot.resent < within) return false;
  slot.resent = now;
  return true;
}

}  // namespace lanav::rtp
