/*
 * Locates a known 8-bit signal (`feed`) in a recording of it (`out`), where 16 bytes make a
 * millisecond. find_blocks and find_runs look up each 32-byte stretch of the recording in a hash
 * index of the signal and then compare bytes. report_stream turns the runs into gaps, repeats and
 * latencies. For recordings that are not exact copies, find_lags and find_resampled search by
 * normalised correlation of samples taken about 128 instead. drift_latency combines an exact first
 * run with a correlated match near the end.
 */
#include "loopcheck.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

namespace {

constexpr std::size_t kKey = 32;

// Where each 32-byte stretch of the signal starts.
std::unordered_map<std::string_view, std::size_t> index_of(std::string_view f) {
  std::unordered_map<std::string_view, std::size_t> where;
  where.reserve(f.size());
  // emplace keeps the first offset for a repeated stretch, so a key that occurs more than once in
  // the signal always maps to its earliest occurrence.
  for (std::size_t q = 0; q + kKey <= f.size(); ++q) where.emplace(f.substr(q, kKey), q);
  return where;
}

}  // namespace

std::vector<LoopBlock> find_blocks(const std::string& feed, const std::string& out,
                                   std::size_t block) {
  std::vector<LoopBlock> blocks;
  // An empty result also covers a signal too short to index and blocks shorter than the 32-byte
  // key.
  if (feed.size() < kKey || block < kKey) return blocks;
  const std::string_view f(feed), o(out);
  const auto where = index_of(f);

  std::size_t fresh = 0;  // signal before this was in an earlier block
  for (std::size_t p = 0; p + kKey <= o.size();) {
    auto it = where.find(o.substr(p, kKey));
    // Matches behind `fresh` are passed over one byte at a time, so a driver's repeat of older
    // sound cannot start a block.
    if (it == where.end() || it->second < fresh) {
      ++p;
      continue;
    }
    const std::size_t q = it->second;
    // The comparison stops at whichever of the recording or the signal ends first, so `exact` can
    // cover fewer than `block` bytes at the end.
    const std::size_t n = std::min({block, o.size() - p, f.size() - q});
    std::size_t exact = 0;
    for (std::size_t i = 0; i < n; ++i) exact += o[p + i] == f[q + i];
    blocks.push_back({p, q, exact});
    // The whole block is skipped even where its bytes differ, and the next block must map to the
    // signal at `q + block` or later.
    p += block;
    fresh = q + block;
  }
  return blocks;
}

std::vector<LoopRun> find_runs(const std::string& feed, const std::string& out) {
  std::vector<LoopRun> runs;
  if (feed.size() < kKey) return runs;
  const std::string_view f(feed), o(out);
  const auto where = index_of(f);
  for (std::size_t p = 0; p + kKey <= o.size();) {
    auto it = where.find(o.substr(p, kKey));
    if (it == where.end()) {
      ++p;
      continue;
    }
    const std::size_t q = it->second;
    std::size_t n = kKey;
    while (p + n < o.size() && q + n < f.size() && o[p + n] == f[q + n]) ++n;
    runs.push_back({p, q, n});
    // Runs never overlap in the recording, because the scan resumes after each run's last equal
    // byte.
    p += n;
  }
  return runs;
}

StreamReport report_stream(const std::vector<LoopRun>& runs, std::size_t tail) {
  StreamReport r;
  // Where the tail begins in the signal: `tail` bytes before the end of the
  // last run that goes forward.
  std::size_t end = 0;
  for (const LoopRun& x : runs) end = std::max(end, x.feed + x.length);
  // Example: runs ending in the signal at 50000 with `tail` 16000 give tail_from 34000, so breaks
  // before runs from there on count as the end gap.
  const std::size_t tail_from = end > tail ? end - tail : 0;
  auto ms = [](double bytes) { return bytes / 16.0; };
  auto latency = [&](const LoopRun& x) {
    return ms(static_cast<double>(x.out) - static_cast<double>(x.feed));
  };
  const LoopRun* prev = nullptr;  // the last run that went forward
  for (const LoopRun& x : runs) {
    r.exact += x.length;
    // A run that starts inside or before the previous forward run is counted in `exact` and
    // `repeats` but gives no gap or latency.
    if (prev != nullptr && x.feed < prev->feed + prev->length) {
      ++r.repeats;  // older sound again: a driver's leftovers, not the stream
      continue;
    }
    if (prev == nullptr) {
      r.latency_first_ms = r.latency_max_ms = latency(x);
    } else {
      // Example: the previous run at feed 0, out 3200, length 1600, then a run at feed 2000, out
      // 5200: the sender gap is (2000 - 1600) / 16 = 25 ms, the receiver gap (5200 - 4800) / 16 =
      // 25 ms.
      const double sender = ms(static_cast<double>(x.feed - prev->feed - prev->length));
      const double receiver = ms(static_cast<double>(x.out - prev->out - prev->length));
      if (x.feed >= tail_from && tail > 0) {
        r.end_gap_ms = std::max({r.end_gap_ms, sender, receiver});
      } else {
        r.sender_gap_ms = std::max(r.sender_gap_ms, sender);
        r.receiver_gap_ms = std::max(r.receiver_gap_ms, receiver);
      }
    }
    r.latency_last_ms = latency(x);
    r.latency_max_ms = std::max(r.latency_max_ms, latency(x));
    prev = &x;
  }
  r.runs = runs.size();
  if (!runs.empty()) {
    r.span_ms = ms(static_cast<double>(runs.back().out + runs.back().length - runs.front().out));
  }
  return r;
}

namespace {

// Correlation of one window of the signal with the recording at the lags
// from `first` to `last`; the best one, if any lag fits in the recording.
struct Best {
  std::size_t lag = 0;
  // -2 lies below any correlation, so a window with no usable lag never passes a minimum.
  double correlation = -2;
};

Best best_lag(std::span<const float> f, std::span<const float> o, std::span<const double> energy,
              std::size_t q, std::size_t window, std::size_t first, std::size_t last) {
  Best best;
  double fe = 0;
  for (std::size_t j = 0; j < window; ++j) fe += double{f[q + j]} * f[q + j];
  // A silent signal window has no defined correlation; it returns the -2 result, and find_lags
  // then drops it.
  if (fe == 0) return best;
  for (std::size_t lag = first; lag <= last && q + lag + window <= o.size(); ++lag) {
    const std::size_t p = q + lag;
    // The prefix sums give the recording window's energy in one subtraction rather than a loop per
    // lag.
    const double oe = energy[p + window] - energy[p];
    if (oe <= 0) continue;
    float sum = 0;
    for (std::size_t j = 0; j < window; ++j) sum += f[q + j] * o[p + j];
    const double c = sum / std::sqrt(fe * oe);
    if (c > best.correlation) best = {lag, c};
  }
  return best;
}

std::vector<float> centred(const std::string& s) {
  std::vector<float> v(s.size());
  std::transform(s.begin(), s.end(), v.begin(),
                 [](char c) { return static_cast<float>(static_cast<unsigned char>(c)) - 128.0f; });
  return v;
}

}  // namespace

std::vector<LoopLag> find_lags(const std::string& feed, const std::string& out, std::size_t window,
                               std::size_t max_lag, double min_correlation) {
  std::vector<LoopLag> lags;
  if (window == 0) return lags;
  const std::vector<float> f = centred(feed), o = centred(out);
  // energy[i]: the recording's squared samples before i.
  std::vector<double> energy(o.size() + 1, 0.0);
  for (std::size_t i = 0; i < o.size(); ++i) energy[i + 1] = energy[i] + double{o[i]} * o[i];
  // A window's search around the last lag found: 30 ms either way.
  constexpr std::size_t kTrack = 480;
  std::optional<std::size_t> last;
  // Windows step by their own length and stop where either the signal or the recording runs out.
  for (std::size_t q = 0; q + window <= f.size() && q + window <= o.size(); q += window) {
    Best b;
    if (last) {
      // Example: a last lag of 1600 searches lags 1120 to 2080 only, unless max_lag is lower.
      b = best_lag(f, o, energy, q, window, *last > kTrack ? *last - kTrack : 0,
                   std::min(*last + kTrack, max_lag));
    }
    // The full search runs when there was no earlier lag or tracking found nothing above the
    // minimum.
    if (b.correlation < min_correlation) b = best_lag(f, o, energy, q, window, 0, max_lag);
    if (b.correlation < min_correlation) continue;
    lags.push_back({q, b.lag, b.correlation});
    last = b.lag;
  }
  return lags;
}

long find_resampled(const std::string& feed, const std::string& out, std::size_t at,
                    std::size_t window, std::size_t max_latency) {
  if (at + window > out.size() || window == 0) return -1;
  auto centred = [](const std::string& s, std::size_t from, std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(s[from + i]) - 128.0;
    return v;
  };
  const std::vector<double> o = centred(out, at, window);
  double oo = 0;
  for (double x : o) oo += x * x;
  long best = -1;
  // Starting at 0 means only positive correlations can be chosen.
  double best_score = 0;
  // The search range is clamped at the start of the signal, and q never passes `at`, so the signal
  // may only lead the recording.
  const std::size_t first = at > max_latency ? at - max_latency : 0;
  for (std::size_t q = first; q <= at && q + window <= feed.size(); ++q) {
    double of = 0, ff = 0;
    for (std::size_t i = 0; i < window; ++i) {
      const double f = static_cast<unsigned char>(feed[q + i]) - 128.0;
      of += o[i] * f;
      ff += f * f;
    }
    const double score = oo > 0 && ff > 0 ? of / std::sqrt(oo * ff) : 0;
    if (score > best_score) {
      best_score = score;
      best = static_cast<long>(q);
    }
  }
  // Random sound matches itself resampled at well over 0.5, anything else
  // at about 1 / sqrt(window).
  return best_score >= 0.5 ? best : -1;
}

std::optional<DriftLatency> drift_latency(const std::string& feed, const std::string& out,
                                          double ppm, std::size_t before_end) {
  const auto runs = find_runs(feed, out);
  // The end is the last byte that is not silence; trailing silence is ignored.
  const auto end = out.find_last_not_of('\x80');
  // There must be at least two `before_end` spans between the first run and the end, else nothing
  // is reported.
  if (runs.empty() || end == std::string::npos || end < runs.front().out + 2 * before_end) {
    return std::nullopt;
  }
  const double rate = 1 + ppm * 1e-6;
  // Recording offsets are divided by the clock ratio to put them on the signal's clock: with ppm
  // 100, out 160000 and feed 150000 give (159984 - 150000) / 16 ≈ 624 ms.
  auto ms = [&](double at_out, double at_feed) { return (at_out / rate - at_feed) / 16.0; };
  const std::size_t at = end - before_end;
  // A 4096-byte window is searched up to 16000 bytes (one second) back in the signal.
  const long feed_at = find_resampled(feed, out, at, 4096, 16000);
  if (feed_at < 0) return std::nullopt;
  return DriftLatency{
      ms(static_cast<double>(runs.front().out), static_cast<double>(runs.front().feed)),
      ms(static_cast<double>(at), static_cast<double>(feed_at))};
}
