// The display platform layer: an X image in a window's pixel layout, its pixel
// storage and the one call that shows it.
//
// The storage is a shared memory segment (MIT-SHM) where the X server offers
// the extension, runs on this machine (a Unix-socket connection) and attaches
// the segment; plain memory otherwise. Either way the caller fills data() and
// calls put(); the picture on the screen is the same. A shared segment is read
// by the server after put() returns, so wait_idle() must come before the
// storage is written again.
//
// Nothing here knows about capture: a program that receives pictures can own
// a window's image the same way.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lanav::display {

using Fourcc = std::uint32_t;

// The four-character layout in which the display stores pixels of `depth`
// ("RGBO" 15, "RGBP" 16, "BGR3" 24 at 24 bits per pixel, "BGR4" 24 or 32 at 32);
// empty when the display stores none of these.
std::optional<Fourcc> pixel_layout(Display* d, int depth);

// True when the server can read this process's shared segments: it offers
// MIT-SHM and the connection is a local (Unix) socket. A TCP connection may
// lead to another machine (a forwarded display) and never shares.
bool server_shares(Display* d);

enum class Storage { plain, shared };

struct ImageSpec {
  int depth = 0;  // the window's depth
  int width = 0;
  int height = 0;
  int bitmap_pad = 32;       // row alignment in bits when bytes_per_line is 0
  int bytes_per_line = 0;    // 0: rows as the X library lays them out
  std::size_t min_size = 0;  // at least this much storage (a capture driver's frame size)
};

enum class Made {
  ok,
  no_memory,  // the storage could not be had
  no_image,   // the X library made no image of this kind
};

class Image {
 public:
  Image() = default;
  ~Image();
  // The image refers to its own segment record: it stays where it is made.
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Releases what the image held, then makes a new one on `d`. Shared storage
  // when `share` is set and the server can take it, plain memory otherwise.
  Made create(Display* d, Visual* visual, const ImageSpec& shape, bool share = true);
  void release();

  // Makes the image width x height within the storage it has, rows as the
  // X library lays them out, without allocating: a smaller picture in a
  // larger image's storage. False, the image unchanged, when the storage is
  // too small (or a shared image's rows would not be the server's).
  bool reshape(int width, int height);

  XImage* ximage() const { return image_; }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  Storage storage() const { return shared_ ? Storage::shared : Storage::plain; }

  // Shows the whole image at 0,0 of `w`.
  void put(Drawable w, GC gc);
  // Returns once the server has read the last put (at once for plain memory,
  // which the X library has copied by then).
  void wait_idle();

 private:
  bool attach(std::size_t size);

  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool shared_ = false;
  int server_pad_ = 32;  // the server's row alignment in bits for the image's depth
  XShmSegmentInfo segment_{};
  unsigned long put_serial_ = 0;  // request number of the last shared put; 0: none pending
};

}  // namespace lanav::display
