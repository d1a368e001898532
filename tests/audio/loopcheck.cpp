#include "loopcheck.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace {

constexpr std::size_t kKey = 32;

// Where each 32-byte stretch of the signal starts.
std::unordered_map<std::string_view, std::size_t> index_of(std::string_view f) {
  std::unordered_map<std::string_view, std::size_t> where;
  where.reserve(f.size());
  for (std::size_t q = 0; q + kKey <= f.size(); ++q) where.emplace(f.substr(q, kKey), q);
  return where;
}

}  // namespace

std::vector<LoopBlock> find_blocks(const std::string& feed, const std::string& out,
                                   std::size_t block) {
  std::vector<LoopBlock> blocks;
  if (feed.size() < kKey || block < kKey) return blocks;
  const std::string_view f(feed), o(out);
  const auto where = index_of(f);

  std::size_t fresh = 0;  // signal before this was in an earlier block
  for (std::size_t p = 0; p + kKey <= o.size();) {
    auto it = where.find(o.substr(p, kKey));
    if (it == where.end() || it->second < fresh) {
      ++p;
      continue;
    }
    const std::size_t q = it->second;
    const std::size_t n = std::min({block, o.size() - p, f.size() - q});
    std::size_t exact = 0;
    for (std::size_t i = 0; i < n; ++i) exact += o[p + i] == f[q + i];
    blocks.push_back({p, q, exact});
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
    p += n;
  }
  return runs;
}

StreamReport report_stream(const std::vector<LoopRun>& runs) {
  StreamReport r;
  auto ms = [](double bytes) { return bytes / 16.0; };
  auto latency = [&](const LoopRun& x) {
    return ms(static_cast<double>(x.out) - static_cast<double>(x.feed));
  };
  const LoopRun* prev = nullptr;  // the last run that went forward
  for (const LoopRun& x : runs) {
    r.exact += x.length;
    if (prev != nullptr && x.feed < prev->feed + prev->length) {
      ++r.repeats;  // older sound again: a driver's leftovers, not the stream
      continue;
    }
    if (prev == nullptr) {
      r.latency_first_ms = r.latency_max_ms = latency(x);
    } else {
      r.sender_gap_ms =
          std::max(r.sender_gap_ms, ms(static_cast<double>(x.feed - prev->feed - prev->length)));
      r.receiver_gap_ms =
          std::max(r.receiver_gap_ms, ms(static_cast<double>(x.out - prev->out - prev->length)));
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
