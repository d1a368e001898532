// The X image and its storage (see image.h).
#include "image.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>

namespace lanav::display {
namespace {

struct Layout {
  int depth;
  int bpp;
  Fourcc code;
};
constexpr Fourcc fourcc(char a, char b, char c, char d) {
  return static_cast<Fourcc>(a) | static_cast<Fourcc>(b) << 8 | static_cast<Fourcc>(c) << 16 |
         static_cast<Fourcc>(d) << 24;
}
constexpr std::array kLayouts{
    Layout{15, 16, fourcc('R', 'G', 'B', 'O')}, Layout{16, 16, fourcc('R', 'G', 'B', 'P')},
    Layout{24, 24, fourcc('B', 'G', 'R', '3')}, Layout{24, 32, fourcc('B', 'G', 'R', '4')},
    Layout{32, 32, fourcc('B', 'G', 'R', '4')},
};

struct PixmapFormat {
  int bpp = 0;
  int pad = 0;
};

PixmapFormat pixmap_format(Display* d, int depth) {
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(d, &count);
  PixmapFormat f;
  for (int i = 0; i < count; ++i)
    if (formats[i].depth == depth) f = {formats[i].bits_per_pixel, formats[i].scanline_pad};
  if (formats) XFree(formats);
  return f;
}

// Bytes of a row of `width` pixels of `bpp` bits, aligned to `pad` bits.
std::size_t row_bytes(int width, int bpp, int pad) {
  return (static_cast<std::size_t>(width) * bpp + pad - 1) / pad * (pad / 8);
}

// Set by the error handler while a segment is being attached.
bool attach_failed = false;
int note_attach_error(Display*, XErrorEvent*) {
  attach_failed = true;
  return 0;
}

}  // namespace

std::optional<Fourcc> pixel_layout(Display* d, int depth) {
  const int bpp = pixmap_format(d, depth).bpp;
  for (const Layout& l : kLayouts)
    if (l.depth == depth && l.bpp == bpp) return l.code;
  return std::nullopt;
}

bool server_shares(Display* d) {
  if (!XShmQueryExtension(d)) return false;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(ConnectionNumber(d), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  return addr.ss_family == AF_UNIX;
}

Image::~Image() {
  release();
}

bool Image::attach(std::size_t size) {
  segment_ = {};
  segment_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (segment_.shmid < 0) return false;
  void* at = shmat(segment_.shmid, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    return false;
  }
  segment_.shmaddr = static_cast<char*>(at);
  segment_.readOnly = True;
  // A server that cannot reach the segment answers with an error; it is
  // caught here and the image falls back to plain memory.
  XSync(display_, False);
  attach_failed = false;
  XErrorHandler previous = XSetErrorHandler(note_attach_error);
  const Bool sent = XShmAttach(display_, &segment_);
  XSync(display_, False);
  XSetErrorHandler(previous);
  // Both sides are attached now (or never will be): the segment goes away
  // with the last of them, however this process ends.
  shmctl(segment_.shmid, IPC_RMID, nullptr);
  if (!sent || attach_failed) {
    shmdt(segment_.shmaddr);
    segment_ = {};
    return false;
  }
  return true;
}

Made Image::create(Display* d, Visual* visual, const ImageSpec& shape, bool share) {
  release();
  display_ = d;
  // Rows as the image will have them, to size the storage.
  const PixmapFormat format = pixmap_format(d, shape.depth);
  const int bpp = format.bpp > 0 ? format.bpp : shape.depth;
  const int pad = shape.bitmap_pad > 0 ? shape.bitmap_pad : 32;
  const std::size_t bpl = shape.bytes_per_line > 0 ? static_cast<std::size_t>(shape.bytes_per_line)
                                                   : row_bytes(shape.width, bpp, pad);
  std::size_t size = bpl * static_cast<std::size_t>(shape.height);
  if (shape.min_size > size) size = shape.min_size;
  if (size == 0) size = 1;

  // The server reads a shared image's rows at its own alignment for the
  // image's width: padded rows of another length go through plain memory.
  server_pad_ = format.pad > 0 ? format.pad : 32;
  const bool rows_fit = bpl == row_bytes(shape.width, bpp, server_pad_);
  shared_ = share && rows_fit && server_shares(d) && attach(size);
  if (shared_) {
    data_ = reinterpret_cast<std::uint8_t*>(segment_.shmaddr);
  } else {
    data_ = static_cast<std::uint8_t*>(std::malloc(size));
    if (!data_) return Made::no_memory;
  }
  size_ = size;

  image_ = XCreateImage(d, visual, static_cast<unsigned>(shape.depth), ZPixmap, 0,
                        reinterpret_cast<char*>(data_), static_cast<unsigned>(shape.width),
                        static_cast<unsigned>(shape.height), pad, shape.bytes_per_line);
  if (!image_) return Made::no_image;
  if (shared_) image_->obdata = reinterpret_cast<char*>(&segment_);
  return Made::ok;
}

bool Image::reshape(int width, int height) {
  if (!image_ || width <= 0 || height <= 0) return false;
  const int pad = image_->bitmap_pad;
  const std::size_t bpl = row_bytes(width, image_->bits_per_pixel, pad);
  if (bpl * static_cast<std::size_t>(height) > size_) return false;
  if (shared_ && bpl != row_bytes(width, image_->bits_per_pixel, server_pad_)) return false;
  const XImage before = *image_;
  image_->width = width;
  image_->height = height;
  image_->bytes_per_line = static_cast<int>(bpl);
  if (XInitImage(image_) == 0) {
    *image_ = before;
    return false;
  }
  return true;
}

void Image::release() {
  if (!display_) return;
  if (image_) {
    // The storage and the segment record are ours, not the X library's.
    image_->data = nullptr;
    image_->obdata = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
  }
  if (shared_) {
    wait_idle();
    XShmDetach(display_, &segment_);
    XSync(display_, False);
    shmdt(segment_.shmaddr);
    segment_ = {};
    shared_ = false;
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  put_serial_ = 0;
}

void Image::put(Drawable w, GC gc) {
  const auto width = static_cast<unsigned>(image_->width);
  const auto height = static_cast<unsigned>(image_->height);
  if (!shared_) {
    XPutImage(display_, w, gc, image_, 0, 0, 0, 0, width, height);
    return;
  }
  put_serial_ = NextRequest(display_);
  XShmPutImage(display_, w, gc, image_, 0, 0, 0, 0, width, height, True);
  XFlush(display_);
}

void Image::wait_idle() {
  if (put_serial_ == 0) return;
  const unsigned long serial = put_serial_;
  put_serial_ = 0;
  // Anything the server sent after the put (the completion event that the
  // toolkit may already have taken, a reply, an error) shows it is done.
  if (LastKnownRequestProcessed(display_) >= serial) return;
  const int completion = XShmGetEventBase(display_) + ShmCompletion;
  struct Wanted {
    int type;
    unsigned long serial;
  } wanted{completion, serial};
  XEvent event;
  XIfEvent(
      display_, &event,
      [](Display*, XEvent* e, XPointer arg) -> Bool {
        const auto* want = reinterpret_cast<const Wanted*>(arg);
        return e->type == want->type && e->xany.serial >= want->serial;
      },
      reinterpret_cast<XPointer>(&wanted));
}

}  // namespace lanav::display
