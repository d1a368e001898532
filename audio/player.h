// How audrecv plays a stream of messages: each one goes to the device as
// soon as it arrives, behind what is still playing, so the device never idles
// while the next one is on its way.
//
// Playing starts a margin after the first message arrives, so that a message
// that comes a little late still finds sound queued before it. The queue is
// bounded: sound past the bound (a burst after a stall, a sender whose clock
// runs fast) is dropped, the oldest first. A device that runs dry is drained
// (so that anything it holds back is heard) and playing starts again, with
// the margin, at the next message; when that message continues the stream,
// the device has run dry in the middle of it: an underrun.
//
// In the live mode the player also keeps the queue at its level against the
// drift between the sender's sound clock and this device's (drift.h): what
// is queued is stretched or squeezed by the measured drift; without drift it
// passes as it came.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "drift.h"
#include "libodo.h"

namespace lanav::odo {

struct PlayerTiming {
  int margin_bytes;         // sound held back before playing starts
  int bound_bytes;          // most sound queued at any time (device and player)
  bool fill_lost;           // lost messages become silence of their length
  bool compensate = false;  // keeps the queue's level against the clocks' drift
  bool verbose = false;     // says the measured drift now and then on standard error
};

class Player {
 public:
  Player(int fd, PlayerTiming timing);

  // A whole message: its sound; whether it continues the stream of the one
  // before (the same session); how many messages went missing in between.
  void add(std::span<const uchar> sound, bool continues, std::uint64_t lost_before);

  // Sound in place of some that never came (concealment, silence), within a
  // stream: queued like a message's but not counted as one.
  void fill(std::span<const uchar> sound);

  // Milliseconds of sound ahead of what is heard now (queued here and in the
  // device) while playing; -1 while waiting for the margin or idle.
  int ahead_ms();

  // Writes what the device takes now and looks after it. Returns how many
  // milliseconds the caller may wait for the next message before calling
  // again.
  int serve();

  // Hands all that is queued to the device and waits until it has been
  // heard (a signal cuts that short).
  void drain();

  std::uint64_t played() const { return played_; }  // messages of which sound was played
  std::uint64_t underruns() const { return underruns_; }
  std::uint64_t dropped_ms() const { return dropped_bytes_ * 1000 / kOdoRate; }
  const DriftControl& drift() const { return drift_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class State { idle, priming, playing };
  struct Entry {
    std::size_t left;  // bytes of it still in the queue
    int written;       // bytes of it handed to the device
    bool message;      // false: silence for lost messages
  };

  // Queues sound, stretched against the drift where the player compensates.
  void push(std::span<const uchar> sound, bool message);
  // Queues sound as it is.
  void queue(std::span<const uchar> sound, bool message);
  void drop(std::size_t bytes);
  void finish(const Entry& e);
  void start_priming(std::chrono::milliseconds wait);
  std::size_t queued() const { return sound_.size() - head_; }
  // Writes up to `room` bytes of the queue; false on a failed write.
  bool write(std::size_t room, bool quietly);
  // A look at the queue for the drift's control, while playing.
  void watch_drift(std::size_t in_device);

  int fd_;
  PlayerTiming timing_;
  State state_ = State::idle;
  Clock::time_point prime_until_;
  bool fresh_ = false;    // playing, and nothing written since priming
  bool ran_dry_ = false;  // the device ran dry and nothing was queued
  std::vector<uchar> sound_;
  std::size_t head_ = 0;  // sound_[head_..] is queued
  std::deque<Entry> entries_;
  std::size_t last_size_ = 0;
  std::uint64_t played_ = 0;
  std::uint64_t underruns_ = 0;
  std::uint64_t dropped_bytes_ = 0;
  DriftControl drift_;
  Compensator compensator_;
  std::vector<uchar> stretched_;
};

}  // namespace lanav::odo
