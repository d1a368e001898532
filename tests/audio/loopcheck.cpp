#include "loopcheck.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

std::vector<LoopBlock> find_blocks(const std::string& feed, const std::string& out,
                                   std::size_t block) {
  constexpr std::size_t kKey = 32;
  std::vector<LoopBlock> blocks;
  if (feed.size() < kKey || block < kKey) return blocks;
  const std::string_view f(feed), o(out);
  std::unordered_map<std::string_view, std::size_t> where;
  where.reserve(feed.size());
  for (std::size_t q = 0; q + kKey <= f.size(); ++q) where.emplace(f.substr(q, kKey), q);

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
