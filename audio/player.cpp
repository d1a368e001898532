#include "player.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace lanav::odo {
namespace {

constexpr uchar kSilence = 0x80;
// Longest wait between two looks at the device.
constexpr int kLongestWaitMs = 200;
// Seconds between two reports of the measured drift (-v).
constexpr std::uint64_t kDriftReportSteps = 10;

int ms_of(std::size_t bytes) {
  return static_cast<int>(bytes * 1000 / kOdoRate);
}

}  // namespace

Player::Player(int fd, PlayerTiming timing) : fd_(fd), timing_(timing) {}

void Player::add(std::span<const uchar> sound, bool continues, std::uint64_t lost_before) {
  if (ran_dry_ && continues) ++underruns_;
  ran_dry_ = false;
  if (timing_.fill_lost && continues && lost_before > 0 && state_ != State::idle) {
    const std::uint64_t gap = lost_before * last_size_;
    const std::vector<uchar> silence(
        static_cast<std::size_t>(std::min<std::uint64_t>(gap, timing_.bound_bytes)), kSilence);
    push(silence, false);
  }
  push(sound, true);
  last_size_ = sound.size();
  if (state_ == State::idle) start_priming(std::chrono::milliseconds(ms_of(timing_.margin_bytes)));

  // The bound: the oldest sound goes first, down to the margin and one
  // message. What the device holds already cannot be taken back.
  OdoPlayState st{};
  const bool known = state_ == State::playing && odo_play_state(fd_, &st) == 0;
  const std::size_t in_device = known ? static_cast<std::size_t>(st.queued) : 0;
  const auto bound = static_cast<std::size_t>(timing_.bound_bytes);
  if (in_device + queued() > bound) {
    const std::size_t target = static_cast<std::size_t>(timing_.margin_bytes) + sound.size();
    drop(std::min(queued(), in_device + queued() - std::min(target, bound)));
    drift_.restart();
  } else if (known) {
    watch_drift(in_device);
  }
}

void Player::watch_drift(std::size_t in_device) {
  if (!timing_.compensate) return;
  const bool stepped =
      drift_.observe(Clock::now(), static_cast<int>(in_device + queued()), compensator_.added());
  if (stepped && timing_.verbose && drift_.holding() && drift_.steps() % kDriftReportSteps == 0) {
    std::fprintf(stderr,
                 "audrecv: clock drift %+.0f ppm, compensating %+.0f ppm, queue %+.1f ms from its "
                 "level\n",
                 drift_.drift_ppm(), drift_.compensation_ppm(),
                 drift_.error_samples() * 1000 / kOdoRate);
  }
}

void Player::fill(std::span<const uchar> sound) {
  if (ran_dry_) ++underruns_;
  ran_dry_ = false;
  push(sound.subspan(0, std::min(sound.size(), static_cast<std::size_t>(timing_.bound_bytes))),
       false);
  if (state_ == State::idle) start_priming(std::chrono::milliseconds(ms_of(timing_.margin_bytes)));
}

int Player::ahead_ms() {
  OdoPlayState st{};
  if (state_ != State::playing || odo_play_state(fd_, &st) != 0) return -1;
  return ms_of(static_cast<std::size_t>(st.queued) + queued());
}

int Player::serve() {
  if (state_ == State::idle) return kLongestWaitMs;
  if (state_ == State::priming) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(prime_until_ - Clock::now()).count();
    if (left > 0) return static_cast<int>(std::min<decltype(left)>(left, kLongestWaitMs));
    state_ = State::playing;
    fresh_ = true;
  }
  OdoPlayState st{};
  if (odo_play_state(fd_, &st) != 0) {
    // A device that cannot tell its queue takes everything, waiting if it must.
    write(queued(), false);
    return kLongestWaitMs;
  }
  if (st.dry && !fresh_) {
    if (queued() > 0) {
      // Sound was waiting but came too late to the device: start afresh,
      // with what is queued counting towards the margin.
      ++underruns_;
      drift_.restart();
      start_priming(
          std::chrono::milliseconds(std::max(ms_of(timing_.margin_bytes) - ms_of(queued()), 0)));
      return serve();
    }
    // Whatever the device holds back is heard now: the stream has ended, or
    // its next message is late.
    odo_drain(fd_);
    state_ = State::idle;
    ran_dry_ = true;
    // What the resampler still holds came too late to be heard in its place.
    stretched_.clear();
    compensator_.flush(stretched_);
    drift_.restart();
    return kLongestWaitMs;
  }
  const std::size_t before = queued();
  if (before > 0) {
    write(static_cast<std::size_t>(st.room), false);
    if (queued() < before) fresh_ = false;
    // Wait until the device has room for a fragment more.
    if (queued() > 0)
      return std::clamp(ms_of(static_cast<std::size_t>(st.fragment)), 1, kLongestWaitMs);
  }
  // Look again when the device runs out of what it plays on its own (then
  // anything held back is drained at once), unless a message comes first.
  const std::size_t ahead = static_cast<std::size_t>(st.playing) + before;
  return std::clamp(ms_of(ahead), 2, kLongestWaitMs);
}

void Player::drain() {
  stretched_.clear();
  compensator_.flush(stretched_);
  queue(stretched_, false);
  if (queued() > 0 && !write(queued(), true)) return;
  if (state_ != State::idle) odo_drain(fd_);
  state_ = State::idle;
}

void Player::push(std::span<const uchar> sound, bool message) {
  if (timing_.compensate) {
    stretched_.clear();
    const bool failed_before = !compensator_.error().empty();
    if (!compensator_.run(sound, drift_.compensation_ppm(), stretched_) && !failed_before) {
      std::fprintf(stderr, "audrecv: %s\n", compensator_.error().c_str());
    }
    sound = stretched_;
  }
  queue(sound, message);
}

void Player::queue(std::span<const uchar> sound, bool message) {
  if (sound.empty()) return;
  if (head_ > 0 && head_ >= sound_.size() / 2) {
    sound_.erase(sound_.begin(), sound_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  sound_.insert(sound_.end(), sound.begin(), sound.end());
  entries_.push_back(Entry{sound.size(), 0, message});
}

void Player::drop(std::size_t bytes) {
  dropped_bytes_ += bytes;
  head_ += bytes;
  while (bytes > 0) {
    Entry& e = entries_.front();
    const std::size_t take = std::min(bytes, e.left);
    e.left -= take;
    bytes -= take;
    if (e.left == 0) {
      finish(e);
      entries_.pop_front();
    }
  }
}

void Player::finish(const Entry& e) {
  if (!e.message || e.written == 0) return;
  if (e.written > 0) ++played_;
  std::printf("Play size is %d\n", e.written);
}

bool Player::write(std::size_t room, bool quietly) {
  while (room > 0 && !entries_.empty()) {
    Entry& e = entries_.front();
    const int size = static_cast<int>(std::min(room, e.left));
    const uchar* at = sound_.data() + head_;
    const int n = quietly ? odo_write(fd_, at, size) : QX_ODO_play(fd_, at, size);
    if (n <= 0) {
      // The device refused this part: the rest of the entry goes.
      if (e.written == 0) e.written = n;
      drop(e.left);
      return false;
    }
    e.written += n;
    e.left -= static_cast<std::size_t>(n);
    head_ += static_cast<std::size_t>(n);
    room -= static_cast<std::size_t>(n);
    if (e.left == 0) {
      finish(e);
      entries_.pop_front();
    } else if (n < size) {
      return true;  // the device took less than it had room for
    }
  }
  return true;
}

void Player::start_priming(std::chrono::milliseconds wait) {
  state_ = State::priming;
  prime_until_ = Clock::now() + wait;
}

}  // namespace lanav::odo
