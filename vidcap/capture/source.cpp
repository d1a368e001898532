// The read() and streaming frame sources (see source.h).
#include "source.h"
#include "xioctl.h"

#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace lanav::capture {
namespace {

class ReadSource final : public FrameSource {
 public:
  ReadSource(int fd, std::span<std::uint8_t> into) : fd_(fd), into_(into) {}
  bool start() override { return true; }
  Next next(CapturedFrame& frame) override {
    // A short read leaves the rest of the buffer as it was. A read that
    // fails for any reason but a signal is the device failing: it would
    // fail again at once.
    const ssize_t n = ::read(fd_, into_.data(), into_.size());
    frame = {into_.data(), into_.size()};
    if (n > 0) return Next::frame;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return Next::gone;
    return Next::skipped;
  }
  void done() override {}
  void stop() override {}
  bool pollable() const override { return false; }
  const char* how() const override { return "read()"; }

 private:
  int fd_;
  std::span<std::uint8_t> into_;
};

// Streaming through buffers of the driver's, mapped into memory, or through
// the caller's memory (user pointers); only where the buffers come from and
// how they go differ.
class StreamSource final : public FrameSource {
 public:
  StreamSource(int fd, int buffers) : fd_(fd), memory_(V4L2_MEMORY_MMAP), wanted_(buffers) {
    std::snprintf(how_, sizeof how_, "streaming, %d buffers", buffers);
  }
  StreamSource(int fd, std::span<const std::span<std::uint8_t>> into)
      : fd_(fd), memory_(V4L2_MEMORY_USERPTR), wanted_(static_cast<int>(into.size())) {
    for (const auto& span : into) users_.push_back({span.data(), span.size()});
    std::snprintf(how_, sizeof how_, "streaming, %d buffers", wanted_);
  }
  ~StreamSource() override { stop(); }

  bool start() override {
    stop();
    v4l2_requestbuffers req{};
    req.count = static_cast<uint32_t>(wanted_);
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = memory_;
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) != 0) return false;
    requested_ = true;
    if (req.count == 0) {
      errno = ENOMEM;
      return fail();
    }
    // The driver may grant more buffers than the caller has: those stay idle.
    const std::size_t count = user() ? std::min<std::size_t>(req.count, users_.size()) : req.count;
    maps_.assign(count, Map{});
    for (uint32_t i = 0; i < count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = memory_;
      b.index = i;
      if (user()) {
        maps_[i] = users_[i];
        b.m.userptr = reinterpret_cast<unsigned long>(users_[i].data);
        b.length = static_cast<uint32_t>(users_[i].length);
      } else {
        if (xioctl(fd_, VIDIOC_QUERYBUF, &b) != 0) return fail();
        void* at = ::mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd_, b.m.offset);
        if (at == MAP_FAILED) return fail();
        maps_[i] = {static_cast<const std::uint8_t*>(at), b.length};
      }
      if (xioctl(fd_, VIDIOC_QBUF, &b) != 0) return fail();
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) return fail();
    streaming_ = true;
    std::snprintf(how_, sizeof how_, "streaming, %zu buffers", maps_.size());
    return true;
  }

  Next next(CapturedFrame& frame) override {
    current_ = {};
    current_.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    current_.memory = memory_;
    if (xioctl(fd_, VIDIOC_DQBUF, &current_) != 0) {
      held_ = false;
      // ENODEV: the device went away; EIO: the driver ended the stream on
      // an error (a camera being unplugged gives this first).
      return errno == ENODEV || errno == EIO ? Next::gone : Next::skipped;
    }
    held_ = true;
    if (current_.index >= maps_.size() || (current_.flags & V4L2_BUF_FLAG_ERROR)) {
      done();
      return Next::skipped;
    }
    const Map& m = maps_[current_.index];
    frame = {m.data, current_.bytesused <= m.length ? current_.bytesused : m.length,
             static_cast<int>(current_.index)};
    return Next::frame;
  }

  void done() override {
    if (!held_) return;
    held_ = false;
    xioctl(fd_, VIDIOC_QBUF, &current_);
  }

  void stop() override {
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      xioctl(fd_, VIDIOC_STREAMOFF, &type);
      streaming_ = false;
    }
    held_ = false;
    if (!user())
      for (const Map& m : maps_)
        if (m.data) ::munmap(const_cast<std::uint8_t*>(m.data), m.length);
    maps_.clear();
    if (requested_) {
      v4l2_requestbuffers req{};
      req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      req.memory = memory_;
      xioctl(fd_, VIDIOC_REQBUFS, &req);  // count 0: the driver frees them (or lets go of ours)
      requested_ = false;
    }
  }

  bool pollable() const override { return true; }
  const char* how() const override { return how_; }

 private:
  struct Map {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
  };

  bool user() const { return memory_ == V4L2_MEMORY_USERPTR; }

  // Undoes a half-made start, keeping the errno of what failed.
  bool fail() {
    const int e = errno;
    stop();
    errno = e;
    return false;
  }

  int fd_;
  v4l2_memory memory_;
  int wanted_;
  std::vector<Map> users_;  // the caller's memory (user pointers)
  std::vector<Map> maps_;   // the buffers in use, by the driver's index
  v4l2_buffer current_{};
  bool held_ = false;
  bool requested_ = false;
  bool streaming_ = false;
  char how_[40] = "";
};

}  // namespace

std::unique_ptr<FrameSource> read_source(int fd, std::span<std::uint8_t> into) {
  return std::make_unique<ReadSource>(fd, into);
}

std::unique_ptr<FrameSource> stream_source(int fd, int buffers) {
  return std::make_unique<StreamSource>(fd, buffers);
}

std::unique_ptr<FrameSource> stream_source(int fd, std::span<const std::span<std::uint8_t>> into) {
  return std::make_unique<StreamSource>(fd, into);
}

}  // namespace lanav::capture
