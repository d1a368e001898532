// Finding the blocks of a known signal in a recording of a sound loop.
#pragma once

#include <cstddef>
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
