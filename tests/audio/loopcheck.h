// Finding the blocks of a known signal in a recording of a sound loop.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// One block of the recording that starts where a stretch of the signal does.
struct LoopBlock {
  std::size_t out;    // offset in the recording
  std::size_t feed;   // offset in the signal
  std::size_t exact;  // bytes of the block equal to the signal from `feed` on
};

// Scans `out` for blocks of `block` bytes, each starting where the signal
// `feed` (which holds no silence byte 0x80) has the same 32 bytes, later in
// the signal than the block before (bits of older sound that a sound driver
// repeats between blocks are passed over); a block's bytes are then compared
// with the signal and the scan goes on after it.
std::vector<LoopBlock> find_blocks(const std::string& feed, const std::string& out,
                                   std::size_t block);

// A stretch of the recording equal to a stretch of the signal, as long as
// it goes.
struct LoopRun {
  std::size_t out;     // offset in the recording
  std::size_t feed;    // offset in the signal
  std::size_t length;  // bytes
};

// The runs of the signal in `out`, in recording order: wherever 32 bytes of
// the recording equal 32 bytes of the signal (which holds no silence byte
// 0x80), a run starts and goes on while the bytes stay equal.
std::vector<LoopRun> find_runs(const std::string& feed, const std::string& out);

// What the runs of a continuous stream tell. Between two runs, a jump in the
// signal is sound that never came out (not recorded, lost or dropped), a jump
// in the recording is something else played in its place (silence). A run
// that goes back in the signal (older sound that a driver plays again when a
// stream stops) counts as a repeat and stands outside the rest. Breaks in the
// last `tail` bytes of the stream (where the devices stop) count apart, as
// the end gap. Times in milliseconds at 16 bytes per millisecond.
struct StreamReport {
  std::size_t runs = 0;
  std::size_t exact = 0;        // bytes in runs
  double span_ms = 0;           // recording from the first run's start to the last's end
  double sender_gap_ms = 0;     // longest jump in the signal
  double receiver_gap_ms = 0;   // longest jump in the recording
  double end_gap_ms = 0;        // longest jump of either kind in the tail
  std::size_t repeats = 0;      // runs that go back in the signal
  double latency_first_ms = 0;  // recording minus signal offset, first run
  double latency_last_ms = 0;   // the same, last run
  double latency_max_ms = 0;
};
StreamReport report_stream(const std::vector<LoopRun>& runs, std::size_t tail = 0);

// Where the signal is in a recording that does not carry it bit for bit (a
// lossy codec on the way): the recording is cut into windows of `window`
// bytes of the signal, and each window's lag (its offset in the recording
// minus its offset in the signal, 0 to `max_lag` bytes) is where the
// normalised correlation of the two, samples taken about the silence value,
// is highest. A window's search starts around the previous window's lag and
// looks at every lag only when that finds nothing; windows whose best
// correlation stays under `min_correlation` (the sound was not there) are
// left out.
struct LoopLag {
  std::size_t feed;    // offset of the window in the signal
  std::size_t lag;     // bytes
  double correlation;  // -1 to 1
};
std::vector<LoopLag> find_lags(const std::string& feed, const std::string& out, std::size_t window,
                               std::size_t max_lag, double min_correlation = 0.2);
// Where the signal is in a recording of it that was resampled (stretched
// against a clock's drift), so that no run of it is found bit for bit: the
// offset in `feed` whose `window` bytes match best (by correlation) the
// `window` bytes of `out` from `at` on, searched from `at - max_latency` to
// `at`. -1 when the match is too weak to be the signal.
long find_resampled(const std::string& feed, const std::string& out, std::size_t at,
                    std::size_t window, std::size_t max_latency);

// The latency of a stream that was stretched against a clock's drift, the
// recording made on a clock `ppm` parts per million off the signal's: at its
// start (the first run of the signal, before any stretching) and `before_end`
// bytes before its end (the last sound that is not silence), found by
// correlation. Milliseconds on the signal's clock; nothing when the signal
// is not found.
struct DriftLatency {
  double first_ms;
  double last_ms;
};
std::optional<DriftLatency> drift_latency(const std::string& feed, const std::string& out,
                                          double ppm, std::size_t before_end = 5 * 16000);
