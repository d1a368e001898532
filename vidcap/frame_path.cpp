// The path of a frame from the capture device into the window (see
// frame_path.h).
#include "frame_path.h"

#include <X11/StringDefs.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capture/adapt.h"
#include "capture/source.h"
#include "display/image.h"
#include "media/convert.h"

namespace capture = lanav::capture;
namespace display = lanav::display;
namespace media = lanav::media;

namespace {

constexpr capture::Fraction kAdaptedInterval{1, 10};
constexpr capture::Fraction kDeviceSizeInterval{1, 30};  // the device's own larger sizes
constexpr uint32_t kParmTicks = 10000000;                // the capture interval's unit: 100 ns
constexpr int kStreamBuffers = 4;
const char kBusyLine[] = "The device is busy: another program is capturing from it.\n";

// How frames get into the X images.
enum class Fill {
  read,       // read() into the first image's own storage
  streamed,   // the driver streams into the images' own storage (user pointers)
  converted,  // converted (or copied) from the source's buffers into the first image
};

// What carries the frames from the device into the window: a frame source,
// the X images with their storage, and (when the device's frames are not laid
// out as the image) the converter between them.
struct Pipeline {
  std::string device;  // path, for messages
  AdaptOption adapt;
  // The first image alone, or all of them when the driver streams into them.
  std::array<display::Image, kStreamBuffers> images;
  int on_screen = 0;  // the image shown last
  std::unique_ptr<capture::FrameSource> source;
  std::vector<uint8_t> frame_buffer;  // read() frames that are converted
  media::Converter converter;
  Fill fill = Fill::read;
  capture::Size asked{kStartWidth, kStartHeight};  // the picture size asked for
  capture::Fraction interval = kAdaptedInterval;   // between frames, as the device runs
  FrameHook branch = nullptr;                      // the frames' other way
  capdrv::v4l2_pix_format captured{};              // what the device delivers
  uint32_t shown = 0;                              // the image's layout
  bool gone = false;                               // the device failed for good
  int skipped = 0;                                 // frames that could not be shown
  bool format_refused = false;                     // the last start failed on the device's format
  std::string adapted;                             // the report line of an adapted start
};

Pipeline& pipeline() {
  static Pipeline p;
  return p;
}

void print_code(const char* what, uint32_t code) {
  std::printf("%s \"%4.4s\"", what, code_text(code).data());
}

// Whether two formats are the same memory layout ("BGR4" is also offered as
// "XR24").
bool same_layout(uint32_t a, uint32_t b) {
  auto plain = [](uint32_t c) { return c == capdrv::kPixXR24 ? capdrv::kPixBGR32 : c; };
  return plain(a) == plain(b);
}

// The depth of the images for the display's depth (32 means images of depth 24).
int image_depth(const XWA* xwa) {
  return xwa->xdepth == 32 ? 24 : xwa->xdepth;
}

// An image whose storage takes the driver's frames as they are.
display::ImageSpec frame_image(const XWA* xwa, const capdrv::v4l2_pix_format& pix) {
  return {image_depth(xwa),
          static_cast<int>(pix.width),
          static_cast<int>(pix.height),
          16,
          static_cast<int>(pix.bytesperline),
          pix.sizeimage};
}

// Lets `vimage` refer to the image of the picture on the screen.
void hand_over(VIMAGE* vimage, const display::Image& image) {
  vimage->data = image.data();
  vimage->size = image.size();
  vimage->ximage = image.ximage();
}

void release_capture(VIMAGE* vimage) {
  Pipeline& p = pipeline();
  // The driver lets go of the images' storage before it is freed.
  if (p.source) p.source->stop();
  p.source.reset();
  for (display::Image& image : p.images) image.release();
  p.on_screen = 0;
  vimage->data = nullptr;
  vimage->ximage = nullptr;
  vimage->size = 0;
}

// The depth of the picture area's window (0 when the server does not say).
int window_depth(Display* d, XWA* xwa) {
  XWindowAttributes window{};
  return XGetWindowAttributes(d, XtWindow(xwa->viewport), &window) ? window.depth : 0;
}

// Makes the image of `shape` for the picture area and hands its storage to
// `vimage`; false with the start's message when it cannot be had.
bool make_image(VIMAGE* vimage, XWA* xwa, const display::ImageSpec& shape, std::size_t want) {
  Display* d = XtDisplay(xwa->viewport);
  display::Image& image = pipeline().images[0];
  switch (image.create(d, DefaultVisual(d, 0), shape)) {
    case display::Made::no_memory:
      std::printf("malloc(%zu) failed\n", want);
      return false;
    case display::Made::no_image:
      // The storage stays with the image; the next stop releases it.
      vimage->data = image.data();
      vimage->size = image.size();
      std::printf("No XImage\n");
      return false;
    case display::Made::ok:
      break;
  }
  hand_over(vimage, image);
  const XImage* im = vimage->ximage;
  if (const int depth = window_depth(d, xwa); depth != 0 && depth != im->depth) {
    std::printf(
        "Images of depth %d cannot be shown in the window, whose depth is %d"
        " (the X server refuses them); not capturing\n",
        im->depth, depth);
    release_capture(vimage);
    return false;
  }
  return true;
}

// Says why a driver request failed; a busy device also says so plainly.
void request_failed(const char* request) {
  const int e = errno;
  std::printf("%s returned error %d\n", request, e);
  if (e == EBUSY) std::printf("%s", kBusyLine);
}

// The plain path: frames read straight into an image in the display's
// layout, at the size the driver grants.
int start_direct(VIMAGE* vimage, XWA* xwa, V4L2* v4l2) {
  Pipeline& p = pipeline();
  capdrv::v4l2_pix_format& pix = v4l2->fmt.fmt.pix;
  pix.pixelformat = xwa->pixelfmt;
  pix.width = p.asked.width;
  pix.height = p.asked.height;
  if (capdrv::s_fmt(vimage->vid, &v4l2->fmt) != 0) {
    request_failed("S_FMT");
    return 1;
  }
  if (pix.pixelformat != xwa->pixelfmt) {
    print_code("S_FMT granted", pix.pixelformat);
    print_code(" instead of", xwa->pixelfmt);
    std::printf("; not capturing\n");
    p.format_refused = true;
    return 1;
  }

  if (!make_image(vimage, xwa, frame_image(xwa, pix), pix.sizeimage)) return 1;
  const XImage* im = vimage->ximage;
  if (static_cast<uint32_t>(im->bits_per_pixel) != pix.depth) {
    print_code("Capture format", pix.pixelformat);
    std::printf(" has %u bits per pixel, the display's images %d; not capturing\n", pix.depth,
                im->bits_per_pixel);
    release_capture(vimage);
    return 1;
  }
  if (static_cast<uint64_t>(im->bytes_per_line) * im->height > pix.sizeimage) {
    std::printf(
        "Images of %d lines of %d bytes need more than the driver's %u bytes;"
        " not capturing\n",
        im->height, im->bytes_per_line, pix.sizeimage);
    release_capture(vimage);
    return 1;
  }

  p.captured = pix;
  p.shown = xwa->pixelfmt;
  p.fill = Fill::read;
  p.source = capture::read_source(vimage->vid, {vimage->data, pix.sizeimage});
  // The interval that the device was asked for when it was opened, as it
  // runs it.
  capdrv::v4l2_streamparm parm{};
  parm.type = capdrv::kBufTypeCapture;
  p.interval = kAdaptedInterval;
  if (capdrv::g_parm(vimage->vid, &parm) == 0 && parm.parm.capture.timeperframe != 0 &&
      parm.parm.capture.timeperframe < kParmTicks * 60UL)
    p.interval = {static_cast<uint32_t>(parm.parm.capture.timeperframe), kParmTicks};
  return 0;
}

// Asks for the listed frame interval nearest to the adapted one: for a
// picture beyond the fixed sizes, to the device's fastest up to 30 frames a
// second.
capture::Fraction ask_interval(int vid, uint32_t code, capture::Size size) {
  const capture::Size asked = pipeline().asked;
  const bool device_size = asked.width > static_cast<uint32_t>(kLargestFixedSize.width) ||
                           asked.height > static_cast<uint32_t>(kLargestFixedSize.height);
  const capture::Fraction interval =
      capture::choose_interval(capture::probe_intervals(vid, code, size),
                               device_size ? kDeviceSizeInterval : kAdaptedInterval);
  if (capture::set_interval(vid, interval) != 0) request_failed("S_PARM");
  return interval;
}

// Frames in the display's layout streamed straight into a few shared images:
// the driver writes each frame into an image's segment, the server reads it
// from there, and the image goes back to the driver once the server is done
// with it. Nothing copies a frame, neither here nor in the kernel. False,
// quietly and with nothing held, where the driver takes no user pointers, the
// server no segments, or the driver's rows are not the image's: the caller
// then takes another path.
bool start_streamed(VIMAGE* vimage, XWA* xwa, V4L2* v4l2, capture::Size size) {
  Pipeline& p = pipeline();
  capdrv::v4l2_pix_format& pix = v4l2->fmt.fmt.pix;
  pix.pixelformat = xwa->pixelfmt;
  pix.width = size.width;
  pix.height = size.height;
  if (capdrv::s_fmt(vimage->vid, &v4l2->fmt) != 0 || pix.pixelformat != xwa->pixelfmt ||
      capture::Size{pix.width, pix.height} != size)
    return false;

  Display* d = XtDisplay(xwa->viewport);
  const display::ImageSpec shape = frame_image(xwa, pix);
  std::array<std::span<uint8_t>, kStreamBuffers> storage;
  for (std::size_t i = 0; i < p.images.size(); ++i) {
    display::Image& image = p.images[i];
    if (image.create(d, DefaultVisual(d, 0), shape) != display::Made::ok ||
        image.storage() != display::Storage::shared) {
      release_capture(vimage);
      return false;
    }
    storage[i] = {image.data(), image.size()};
  }
  const XImage* im = p.images[0].ximage();
  const capture::Fraction interval = ask_interval(vimage->vid, pix.pixelformat, size);
  p.source = capture::stream_source(vimage->vid, storage);
  if (window_depth(d, xwa) != im->depth || static_cast<uint32_t>(im->bits_per_pixel) != pix.depth ||
      !p.source->start()) {
    release_capture(vimage);
    return false;
  }

  p.captured = pix;
  p.shown = xwa->pixelfmt;
  p.fill = Fill::streamed;
  hand_over(vimage, p.images[0]);
  const auto code = code_text(pix.pixelformat);
  char line[256];
  std::snprintf(line, sizeof line,
                "Adapted: %ux%u \"%4.4s\" by %s at %u/%u s, straight into the X images in shared "
                "memory\n",
                pix.width, pix.height, code.data(), p.source->how(), interval.numerator,
                interval.denominator);
  p.adapted = line;
  p.interval = interval;
  return true;
}

// The words of the report line that say what is done to each frame.
const char* treatment(const capdrv::v4l2_pix_format& from, uint32_t to, capture::Size size,
                      bool compressed) {
  const bool scaled = from.width != size.width || from.height != size.height;
  if (compressed) return scaled ? "decoded and scaled into" : "decoded into";
  if (same_layout(from.pixelformat, to)) return scaled ? "scaled into" : "copied into";
  return scaled ? "converted and scaled into" : "converted into";
}

// Adapted capture: the device's own format and size, streaming where the
// device offers it, each frame converted into an image of the asked size.
int start_adapted(VIMAGE* vimage, XWA* xwa, V4L2* v4l2, const capture::FormatOffer& format,
                  capture::Size size) {
  Pipeline& p = pipeline();
  const int vid = vimage->vid;
  capdrv::v4l2_pix_format& pix = v4l2->fmt.fmt.pix;
  pix.pixelformat = format.code;
  pix.width = size.width;
  pix.height = size.height;
  if (capdrv::s_fmt(vid, &v4l2->fmt) != 0) {
    request_failed("S_FMT");
    return 1;
  }
  if (!same_layout(pix.pixelformat, format.code)) {
    print_code("S_FMT granted", pix.pixelformat);
    print_code(" instead of", format.code);
    std::printf("; not capturing\n");
    return 1;
  }
  p.captured = pix;
  const capture::Fraction interval = ask_interval(vid, format.code, {pix.width, pix.height});

  const display::ImageSpec shape{image_depth(xwa), static_cast<int>(p.asked.width),
                                 static_cast<int>(p.asked.height)};
  if (!make_image(vimage, xwa, shape, 0)) return 1;

  const bool streaming = v4l2->cap.flags & capdrv::kCapStreaming;
  if (streaming) {
    p.source = capture::stream_source(vid, kStreamBuffers);
  } else {
    p.frame_buffer.assign(pix.sizeimage, 0);
    p.source = capture::read_source(vid, p.frame_buffer);
  }
  if (!p.source->start()) {
    request_failed(streaming ? "Streaming capture" : "read()");
    release_capture(vimage);
    return 1;
  }
  p.shown = xwa->pixelfmt;
  p.fill = Fill::converted;

  const auto from = code_text(pix.pixelformat);
  const auto to = code_text(p.shown);
  char line[256];
  std::snprintf(
      line, sizeof line,
      "Adapted: %ux%u \"%4.4s\" by %s at %u/%u s, %s %ux%u \"%4.4s\" images in %s\n", pix.width,
      pix.height, from.data(), p.source->how(), interval.numerator, interval.denominator,
      treatment(pix, p.shown, p.asked, format.compressed), p.asked.width, p.asked.height, to.data(),
      p.images[0].storage() == display::Storage::shared ? "shared memory" : "plain memory");
  p.adapted = line;
  p.interval = interval;
  return 0;
}

// Converts a frame into the image; false (counted, the first one said) when
// it cannot be shown.
bool convert_frame(const capture::CapturedFrame& f) {
  Pipeline& p = pipeline();
  const capdrv::v4l2_pix_format& c = p.captured;
  const display::Image& image = p.images[0];
  const XImage* im = image.ximage();
  const auto in =
      media::Frame::in_buffer(c.pixelformat, static_cast<int>(c.width), static_cast<int>(c.height),
                              static_cast<int>(c.bytesperline), {f.data, f.bytes});
  const media::Picture out{
      p.shown, im->width, im->height, im->bytes_per_line, {image.data(), image.size()}};
  if (in && p.converter.convert(*in, out)) return true;
  if (p.skipped++ == 0)
    std::printf("Skipping frames that cannot be shown (the first: %s)\n",
                in ? p.converter.error() : "shorter than its format and size need");
  return false;
}

// Waits for a frame or an X event; true when the device has a frame (or an
// error) to hand out.
bool frame_ready(Display* d, int vid) {
  pollfd fds[2] = {{vid, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
  // Events already read from the connection do not show on it.
  const int timeout = QLength(d) > 0 ? 0 : 100;
  if (poll(fds, 2, timeout) <= 0) return false;
  return fds[0].revents != 0;
}

// Whether the driver has another frame ready already.
bool another_ready(int vid) {
  pollfd fd{vid, POLLIN, 0};
  return poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN);
}

// Hands a frame to the other branch (the frame that the window shows, or
// one that it skips).
void branch_out(const capture::CapturedFrame& frame, std::chrono::steady_clock::time_point ready) {
  const Pipeline& p = pipeline();
  if (!p.branch) return;
  const capdrv::v4l2_pix_format& c = p.captured;
  // Where the frame is an image: that one.
  const int image = p.fill == Fill::converted ? 0 : frame.buffer;
  const XImage* im = p.images[image].ximage();
  CameraFrame f;
  f.format = c.pixelformat;
  f.width = static_cast<int>(c.width);
  f.height = static_cast<int>(c.height);
  f.bytesperline = static_cast<int>(c.bytesperline);
  f.data = frame.data;
  f.bytes = frame.bytes;
  if (p.fill != Fill::converted) {
    // The frame is the image.
    f.bytesperline = im->bytes_per_line;
    f.data = p.images[image].data();
    f.bytes = p.images[image].size();
  }
  f.ready = ready;
  f.interval_num = p.interval.numerator;
  f.interval_den = p.interval.denominator;
  f.shown_layout = p.shown;
  f.shown_width = im->width;
  f.shown_height = im->height;
  p.branch(f);
}

// Takes the next frame from the source and shows it; false when none was
// shown.
bool show_next(VIMAGE* vimage, XWA* xwa) {
  Pipeline& p = pipeline();
  if (p.fill != Fill::converted) {
    // The next frame lands in an image's own storage: the picture on the
    // screen may be written over once the server has read it (by read() at
    // once, by the driver once it has the image back).
    p.images[p.on_screen].wait_idle();
    p.source->done();
  }
  capture::CapturedFrame frame;
  auto ready = std::chrono::steady_clock::now();
  switch (p.source->next(frame)) {
    case capture::Next::gone: {
      const int e = errno;
      std::printf(
          "The device %s is gone (%s); the window keeps the last picture, Quit ends the "
          "program\n",
          p.device.c_str(), std::strerror(e));
      p.gone = true;
      p.source->stop();
      return false;
    }
    case capture::Next::skipped:
      // Nothing new: the picture on the screen is not shown (nor sent) again.
      return false;
    case capture::Next::frame:
      ++vimage->frames;
      // Frames queue up in the driver (the machine cannot show every one):
      // the window shows the latest and skips the rest, which go only to
      // the sender. At most a queue's worth, so that a picture comes.
      for (int queued = 1; p.fill != Fill::read && queued < kStreamBuffers &&
                           p.source->pollable() && another_ready(vimage->vid);
           ++queued) {
        branch_out(frame, ready);
        p.source->done();
        ready = std::chrono::steady_clock::now();
        // A device that fails says so at the next frame.
        if (p.source->next(frame) != capture::Next::frame) return false;
        ++vimage->frames;
      }
      if (p.fill == Fill::converted) {
        // The source's buffer goes back to the driver once both branches
        // have the frame.
        p.images[0].wait_idle();
        const bool ok = convert_frame(frame);
        if (ok) {
          p.images[0].put(XtWindow(xwa->viewport), xwa->gc);
          branch_out(frame, ready);
        }
        p.source->done();
        return ok;
      } else {
        p.on_screen = frame.buffer;
        hand_over(vimage, p.images[p.on_screen]);
      }
      break;
  }
  // The image's storage goes back to the driver (or takes the next read())
  // at the next frame, after the other branch has had it.
  p.images[p.on_screen].put(XtWindow(xwa->viewport), xwa->gc);
  branch_out(frame, ready);
  return true;
}

}  // namespace

void frame_path_setup(const char* device, const AdaptOption& adapt) {
  pipeline().device = device;
  pipeline().adapt = adapt;
}

std::vector<ImgSize> frame_path_device_sizes(int vid) {
  std::vector<ImgSize> sizes;
  if (!pipeline().adapt.on) return sizes;
  const capture::Size largest{static_cast<uint32_t>(kLargestFixedSize.width),
                              static_cast<uint32_t>(kLargestFixedSize.height)};
  for (const capture::Size& s : capture::sizes_above(capture::probe_formats(vid), largest))
    sizes.push_back({static_cast<int>(s.width), static_cast<int>(s.height)});
  return sizes;
}

void frame_path_ask_size(uint32_t width, uint32_t height) {
  pipeline().asked = {width, height};
}

void frame_path_branch(FrameHook hook) {
  pipeline().branch = hook;
}

bool frame_path_running(const VIMAGE* vimage) {
  const Pipeline& p = pipeline();
  return vimage->data && vimage->ximage && p.source && !p.gone;
}

bool frame_path_ready(Display* d, int vid) {
  return !pipeline().source->pollable() || frame_ready(d, vid);
}

bool frame_path_show(VIMAGE* vimage, XWA* xwa) {
  return show_next(vimage, xwa);
}

const char* frame_path_adapted() {
  return pipeline().adapted.c_str();
}

bool frame_path_format_refused() {
  return pipeline().format_refused;
}

int frame_path_skipped() {
  return pipeline().skipped;
}

namespace {

int start(VIMAGE* vimage, XWA* xwa, V4L2* v4l2) {
  Pipeline& p = pipeline();
  p.format_refused = false;
  if (p.gone) {
    // A device that went away does not come back on this descriptor.
    std::printf("The device %s is gone; not capturing\n", p.device.c_str());
    return 1;
  }
  Display* d = XtDisplay(xwa->viewport);
  if (xwa->follow_display) xwa->pixelfmt = frame_buffer_format(d, DefaultRootWindow(d), xwa);
  const AdaptOption& adapt = p.adapt;
  if (!adapt.on) return start_direct(vimage, xwa, v4l2);

  const uint32_t shown = xwa->pixelfmt;
  if (!display::pixel_layout(d, image_depth(xwa))) {
    std::printf("The display's depth %d has no pixel layout that frames can be converted into\n",
                xwa->xdepth);
    return 1;
  }
  const auto format = capture::choose_format(
      capture::probe_formats(vimage->vid), shown, adapt.format,
      [&](uint32_t code) { return same_layout(code, shown) || media::Converter::can_read(code); });
  if (!format) {
    if (adapt.format != 0)
      print_code("The device offers no", adapt.format);
    else
      std::printf("The device offers no");
    std::printf(" format that can be shown; not capturing\n");
    return 1;
  }
  const capture::Size size = capture::choose_size(*format, p.asked);
  // The device's frames as the display lays them out, at the asked size:
  // nothing to do but stream them into shared images, else read them into
  // the image.
  const bool as_shown = same_layout(format->code, shown) && size == p.asked;
  if (as_shown && (v4l2->cap.flags & capdrv::kCapStreaming) &&
      start_streamed(vimage, xwa, v4l2, size))
    return 0;
  if (as_shown && (v4l2->cap.flags & capdrv::kCapRead)) {
    const int r = start_direct(vimage, xwa, v4l2);
    if (r == 0) {
      const auto code = code_text(shown);
      p.adapted = "Adapted: " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                  " \"" + code.data() + "\" by read() straight into the X images in " +
                  (p.images[0].storage() == display::Storage::shared ? "shared" : "plain") +
                  " memory\n";
    }
    return r;
  }
  return start_adapted(vimage, xwa, v4l2, *format, size);
}

}  // namespace

std::optional<ImgSize> frame_path_start(VIMAGE* vimage, XWA* xwa, V4L2* v4l2) {
  if (start(vimage, xwa, v4l2) != 0) return std::nullopt;
  const XImage* im = vimage->ximage;
  return ImgSize{im->width, im->height};
}

void stop_capturing(VIMAGE* vimage) {
  if (vimage->vid < 0) return;
  release_capture(vimage);
}
