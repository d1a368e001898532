// Frame sources: where the viewer's frames come from. A source hands out one
// frame at a time and takes it back before the next; what it hands out stays
// valid until then. Three sources stand behind the one interface:
// - read(): one blocking read() per frame into a buffer the caller owns; when
//   that buffer is the X image's own storage, nothing else is done to a frame.
// - streaming: a few buffers that the driver fills and that are mapped into
//   this process (queue, dequeue, show, queue again).
// - streaming into the caller's buffers (user pointers): the driver fills
//   memory the caller owns, such as a few X images' own storage, so a frame
//   is shown where it lands.
// None allocates anything per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace lanav::capture {

struct CapturedFrame {
  const std::uint8_t* data = nullptr;
  std::size_t bytes = 0;  // bytes of the frame (a compressed frame's length)
  int buffer = 0;         // which of the caller's buffers holds it (0 for read())
};

enum class Next {
  frame,    // a frame is handed out; give it back with done()
  skipped,  // nothing this time (a read that brought nothing, a frame the driver marked bad)
  gone,     // the device failed for good (unplugged, a read() that fails); errno says why
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Starts capturing; false with errno set when the driver refuses.
  virtual bool start() = 0;
  // Waits for the next frame.
  virtual Next next(CapturedFrame& frame) = 0;
  // Gives the frame of the last next() back to the driver.
  virtual void done() = 0;
  // Stops capturing and releases the driver's buffers; start() may follow.
  virtual void stop() = 0;
  // Whether next() returns at once after poll() said the descriptor is readable.
  virtual bool pollable() const = 0;
  // How frames arrive, for the report ("read()", "streaming, 4 buffers").
  virtual const char* how() const = 0;
};

// One read() per frame into `into`.
std::unique_ptr<FrameSource> read_source(int fd, std::span<std::uint8_t> into);

// Streaming capture through `buffers` driver buffers mapped into memory.
std::unique_ptr<FrameSource> stream_source(int fd, int buffers);

// Streaming capture into `into`, memory of the caller's that outlives the
// source (each span at least a frame's size). start() fails with errno set
// where the driver takes no user pointers.
std::unique_ptr<FrameSource> stream_source(int fd, std::span<const std::span<std::uint8_t>> into);

}  // namespace lanav::capture
