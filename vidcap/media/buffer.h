// A buffer of our own that only grows, so that a steady stream allocates
// nothing once it has seen its largest frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace lanav::media {

class Buffer {
 public:
  // The first n bytes, their contents undefined (kept when no larger
  // buffer was needed).
  std::span<std::uint8_t> get(std::size_t n) {
    if (n > size_) {
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
      size_ = n;
    }
    return {data_.get(), n};
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace lanav::media
