// The live capture viewer shared by capview and capsend (see vdo.h).
#include "vdo.h"

#include <X11/StringDefs.h>
#include <X11/Xaw3d/Box.h>
#include <X11/Xaw3d/Command.h>
#include <X11/Xaw3d/MenuButton.h>
#include <X11/Xaw3d/Porthole.h>
#include <X11/Xaw3d/SimpleMenu.h>
#include <X11/Xaw3d/SmeBSB.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/adapt.h"
#include "capture/source.h"
#include "display/image.h"
#include "media/convert.h"

using capdrv::v4l2_capability;
using capdrv::v4l2_queryctrl;

namespace capture = lanav::capture;
namespace display = lanav::display;
namespace media = lanav::media;

namespace {

// The viewer whose menus and Quit button are on the screen.
Viewer* active = nullptr;

constexpr std::array<uint32_t, 4> kReportControls{capdrv::kCidBrightness, capdrv::kCidContrast,
                                                  capdrv::kCidSaturation, capdrv::kCidHue};

struct FlagWord {
  uint32_t bit;
  const char* word;
};
constexpr std::array kFlagWords{
    FlagWord{capdrv::kCapRead, " capture via read();"},
    FlagWord{capdrv::kCapStreaming, " streaming capture;"},
    FlagWord{capdrv::kCapPreview, " automatic preview;"},
    FlagWord{capdrv::kCapSelect, " select() call;"},
    FlagWord{capdrv::kCapTuner, " tuner;"},
    FlagWord{capdrv::kCapMonochrome, " monochrome only;"},
};

constexpr int kStartWidth = 176;
constexpr int kStartHeight = 144;
constexpr unsigned kMinAreaWidth = 160;
constexpr unsigned kMinAreaHeight = 120;
constexpr unsigned long kFrameInterval = 1000000;  // 100 ns units: 0.1 s
constexpr capture::Fraction kAdaptedInterval{1, 10};
constexpr int kStreamBuffers = 4;
constexpr std::string_view kAdaptOption = "--adapt";

const char kAdaptHint[] =
    "Try --adapt: it captures by streaming and converts the device's own formats for the "
    "display.\n";
const char kBusyLine[] = "The device is busy: another program is capturing from it.\n";

// What carries the frames from the device into the window: a frame source,
// the X image with its storage, and (when the device's frames are not laid
// out as the image) the converter between them.
struct Pipeline {
  std::string device;  // path, for messages
  display::Image image;
  std::unique_ptr<capture::FrameSource> source;
  std::vector<uint8_t> frame_buffer;  // read() frames that are converted
  media::Converter converter;
  bool into_image = false;                         // frames land in the image's storage itself
  capture::Size asked{kStartWidth, kStartHeight};  // the picture size asked for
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

// A fixed-width name field, printed to its first zero byte or its width.
template <size_t N>
int field_len(const char (&name)[N]) {
  return static_cast<int>(strnlen(name, N));
}

// A four-character code as text.
std::array<char, 5> code_text(uint32_t code) {
  return {static_cast<char>(code), static_cast<char>(code >> 8), static_cast<char>(code >> 16),
          static_cast<char>(code >> 24), 0};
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

void release_capture(VIMAGE* vimage) {
  Pipeline& p = pipeline();
  if (p.source) p.source->stop();
  p.source.reset();
  p.image.release();
  vimage->data = nullptr;
  vimage->ximage = nullptr;
  vimage->size = 0;
}

// Makes the image of `spec` for the picture area and hands its storage to
// `vimage`; false with the start's message when it cannot be had.
bool make_image(VIMAGE* vimage, XWA* xwa, const display::ImageSpec& spec, std::size_t want) {
  Display* d = XtDisplay(xwa->viewport);
  Pipeline& p = pipeline();
  switch (p.image.create(d, DefaultVisual(d, 0), spec)) {
    case display::Made::no_memory:
      std::printf("malloc(%zu) failed\n", want);
      return false;
    case display::Made::no_image:
      // The storage stays with the image; the next stop releases it.
      vimage->data = p.image.data();
      vimage->size = p.image.size();
      std::printf("No XImage\n");
      return false;
    case display::Made::ok:
      break;
  }
  vimage->data = p.image.data();
  vimage->size = p.image.size();
  vimage->ximage = p.image.ximage();
  const XImage* im = vimage->ximage;
  XWindowAttributes window{};
  if (XGetWindowAttributes(d, XtWindow(xwa->viewport), &window) && window.depth != im->depth) {
    std::printf(
        "Images of depth %d cannot be shown in the window, whose depth is %d"
        " (the X server refuses them); not capturing\n",
        im->depth, window.depth);
    release_capture(vimage);
    return false;
  }
  return true;
}

// Sizes the picture area for a picture of w x h.
void size_area(XWA* xwa, uint32_t w, uint32_t h) {
  XtVaSetValues(xwa->viewport, XtNwidth, static_cast<XtArgVal>(std::max(w, kMinAreaWidth)),
                XtNheight, static_cast<XtArgVal>(std::max(h, kMinAreaHeight)), nullptr);
  XtRealizeWidget(xwa->toplevel);
}

// Says why a driver request failed; a busy device also says so plainly.
void request_failed(const char* request) {
  const int e = errno;
  std::printf("%s returned error %d\n", request, e);
  if (e == EBUSY) std::printf("%s", kBusyLine);
}

// The spec's path: frames read straight into an image in the display's
// layout, at the size the driver grants.
int start_direct(VIMAGE* vimage, XWA* xwa, V4L2* v4l2) {
  Pipeline& p = pipeline();
  capdrv::v4l2_pix_format& pix = v4l2->fmt.fmt.pix;
  pix.pixelformat = xwa->pixelfmt;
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

  const int depth = xwa->xdepth == 32 ? 24 : xwa->xdepth;
  const display::ImageSpec spec{
      depth, static_cast<int>(pix.width),        static_cast<int>(pix.height),
      16,    static_cast<int>(pix.bytesperline), pix.sizeimage};
  if (!make_image(vimage, xwa, spec, pix.sizeimage)) return 1;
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
  p.into_image = true;
  p.source = capture::read_source(vimage->vid, {vimage->data, pix.sizeimage});
  size_area(xwa, pix.width, pix.height);
  return 0;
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
  const capture::Size granted{pix.width, pix.height};
  const capture::Fraction interval = capture::choose_interval(
      capture::probe_intervals(vid, format.code, granted), kAdaptedInterval);
  if (capture::set_interval(vid, interval) != 0) request_failed("S_PARM");

  const int depth = xwa->xdepth == 32 ? 24 : xwa->xdepth;
  const display::ImageSpec spec{depth, static_cast<int>(p.asked.width),
                                static_cast<int>(p.asked.height)};
  if (!make_image(vimage, xwa, spec, 0)) return 1;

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
  p.into_image = false;

  const auto from = code_text(pix.pixelformat);
  const auto to = code_text(p.shown);
  char line[256];
  std::snprintf(line, sizeof line,
                "Adapted: %ux%u \"%4.4s\" by %s at %u/%u s, %s %ux%u \"%4.4s\" images in %s\n",
                pix.width, pix.height, from.data(), p.source->how(), interval.numerator,
                interval.denominator, treatment(pix, p.shown, p.asked, format.compressed),
                p.asked.width, p.asked.height, to.data(),
                p.image.storage() == display::Storage::shared ? "shared memory" : "plain memory");
  p.adapted = line;
  size_area(xwa, p.asked.width, p.asked.height);
  return 0;
}

// Converts a frame into the image; false (counted, the first one said) when
// it cannot be shown.
bool convert_frame(const capture::CapturedFrame& f) {
  Pipeline& p = pipeline();
  const capdrv::v4l2_pix_format& c = p.captured;
  const XImage* im = p.image.ximage();
  const auto in =
      media::Frame::in_buffer(c.pixelformat, static_cast<int>(c.width), static_cast<int>(c.height),
                              static_cast<int>(c.bytesperline), {f.data, f.bytes});
  const media::Picture out{
      p.shown, im->width, im->height, im->bytes_per_line, {p.image.data(), p.image.size()}};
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

// Takes the next frame from the source and shows it.
void show_next(VIMAGE* vimage, XWA* xwa) {
  Pipeline& p = pipeline();
  // The server may still be reading the last picture out of a shared image.
  if (p.into_image) p.image.wait_idle();
  capture::CapturedFrame frame;
  switch (p.source->next(frame)) {
    case capture::Next::gone: {
      const int e = errno;
      std::printf(
          "The device %s is gone (%s); the window keeps the last picture, Quit ends the "
          "program\n",
          p.device.c_str(), std::strerror(e));
      p.gone = true;
      p.source->stop();
      return;
    }
    case capture::Next::skipped:
      // A short read() shows what it brought (the rest keeps the last frame).
      if (!p.into_image) return;
      break;
    case capture::Next::frame:
      ++vimage->frames;
      if (!p.into_image) {
        p.image.wait_idle();
        const bool ok = convert_frame(frame);
        p.source->done();
        if (!ok) return;
      }
      break;
  }
  p.image.put(XtWindow(xwa->viewport), xwa->gc);
}

void build_window(Viewer* v) {
  ViewerWidgets& w = *v->widgets;
  XWA* xwa = v->xwa;
  w.w_topbox = XtVaCreateManagedWidget("topbox", boxWidgetClass, xwa->toplevel, XtNorientation,
                                       XtorientVertical, XtNborderWidth, 0, XtNhSpace, 0, XtNvSpace,
                                       0, nullptr);
  w.w_menubox = XtVaCreateManagedWidget("menubox", boxWidgetClass, w.w_topbox, XtNorientation,
                                        XtorientHorizontal, XtNborderWidth, 0, XtNhSpace, 4,
                                        XtNvSpace, 1, nullptr);
  w.w_stdbutton =
      XtVaCreateManagedWidget("menubutton", menuButtonWidgetClass, w.w_menubox, XtNlabel,
                              "Standard", "menuName", "standard", XtNborderWidth, 0, nullptr);
  w.w_stdmenu = XtVaCreatePopupShell("standard", simpleMenuWidgetClass, w.w_stdbutton, nullptr);

  // Every standard the driver lists gets an entry, however many there are.
  capdrv::v4l2_enumstd estd{};
  for (estd.index = 0; capdrv::enumstd(v->vimage->vid, &estd) == 0; ++estd.index) {
    StdMenuItem& item = v->stditem->emplace_back(StdMenuItem{nullptr, estd.std});
    char name[sizeof estd.std.name + 1] = {};
    std::memcpy(name, estd.std.name, sizeof estd.std.name);
    item.w_item =
        XtVaCreateManagedWidget(name, smeBSBObjectClass, w.w_stdmenu, XtNlabel, name, nullptr);
    XtAddCallback(item.w_item, XtNcallback, std_menu_callback, &item);
  }

  w.w_sizebutton =
      XtVaCreateManagedWidget("menubutton", menuButtonWidgetClass, w.w_menubox, XtNlabel, "Zoom",
                              "menuName", "Zoom", XtNborderWidth, 0, nullptr);
  w.w_sizemenu = XtVaCreatePopupShell("Zoom", simpleMenuWidgetClass, w.w_sizebutton, nullptr);
  const auto& sizes = v->flavour.sizes;
  for (size_t i = 0; i < sizes.size(); ++i) {
    char label[32];
    std::snprintf(label, sizeof label, v->flavour.size_label, sizes[i].width, sizes[i].height);
    Widget entry =
        XtVaCreateManagedWidget(label, smeBSBObjectClass, w.w_sizemenu, XtNlabel, label, nullptr);
    XtAddCallback(entry, XtNcallback, size_menu_callback, reinterpret_cast<XtPointer>(i));
  }

  w.w_quit =
      XtVaCreateManagedWidget("Quit!", commandWidgetClass, w.w_menubox, XtNborderWidth, 0, nullptr);
  XtAddCallback(w.w_quit, XtNcallback, v->flavour.quit, nullptr);

  xwa->viewport =
      XtVaCreateManagedWidget("port", portholeWidgetClass, w.w_topbox, XtNwidth,
                              XtArgVal{kStartWidth}, XtNheight, XtArgVal{kStartHeight}, nullptr);
}

}  // namespace

bool set_device_path(char (&dst)[kDeviceNameSize], const char* arg) {
  if (std::strlen(arg) >= sizeof dst) {
    std::printf("Device name too long (at most %d characters): \"%s\"\n", kDeviceNameSize - 1, arg);
    return false;
  }
  std::strcpy(dst, arg);
  return true;
}

void printctrl(const v4l2_queryctrl* qc) {
  const char* type = qc->type == capdrv::kCtrlMenu      ? "(menu)"
                     : qc->type == capdrv::kCtrlBoolean ? "(bool)"
                                                        : "(int)";
  std::printf("  %-12.*s %-6s %8d %8d %7d %8d  %.*s\n", field_len(qc->name), qc->name, type,
              qc->minimum, qc->maximum, static_cast<int>(qc->step), qc->default_value,
              field_len(qc->group), qc->group);
}

void report_device(int vid, const char* path, const v4l2_capability* cap) {
  std::printf("Device node:  %s\n", path);
  std::printf("Device:       %.*s\n", field_len(cap->name), cap->name);
  std::printf("Capabilities:");
  for (const FlagWord& f : kFlagWords)
    if (cap->flags & f.bit) std::printf("%s", f.word);
  std::printf("\n");
  if (cap->type != capdrv::kCaptureType) {
    std::printf("Not a capture device.\n");
    std::exit(1);
  }

  std::printf("Video inputs on this device:\n");
  capdrv::v4l2_input input{};
  for (input.index = 0; capdrv::enuminput(vid, &input) == 0; ++input.index)
    std::printf("  %d: \"%.*s\" is a%s, %s audio\n", input.index, field_len(input.name), input.name,
                input.type == capdrv::kInputTypeTuner ? "TV tuner" : "n analog input",
                (input.capability & capdrv::kInputAudio) ? "has" : "no");

  int first = 0;
  if (capdrv::s_input(vid, &first) != 0) std::printf("S_INPUT returned error %d\n", errno);

  std::printf("Video standards supported:");
  capdrv::v4l2_enumstd estd{};
  for (estd.index = 0; capdrv::enumstd(vid, &estd) == 0; ++estd.index)
    std::printf("%c %.*s", estd.index == 0 ? ' ' : ',', field_len(estd.std.name), estd.std.name);
  std::printf("\n");

  std::printf("Video capture image formats supported:\n");
  capdrv::v4l2_fmtdesc desc{};
  for (desc.index = 0; capdrv::enum_pixfmt(vid, &desc) == 0; ++desc.index)
    std::printf("  %d: %.*s  (%s)\n", desc.index, field_len(desc.description), desc.description,
                (desc.flags & capdrv::kFmtCompressed) ? "compressed" : "uncompressed");

  std::printf("Controls supported:\n");
  std::printf("  Label        type    Minimum  Maximum    Step  Default Category\n");
  v4l2_queryctrl qc{};
  for (uint32_t id : kReportControls) {
    qc.id = id;
    if (capdrv::queryctrl(vid, &qc) == 0) printctrl(&qc);
  }
}

bool parse_adapt(const char* word, AdaptOption* adapt, bool* refused) {
  const std::string_view w(word);
  if (!w.starts_with(kAdaptOption)) return false;
  const std::string_view rest = w.substr(kAdaptOption.size());
  if (rest.empty()) {
    adapt->on = true;
    return true;
  }
  if (rest[0] != '=') return false;
  const std::string_view code = rest.substr(1);
  if (code.size() != 4) {
    std::printf("%s: a capture format is four characters, such as YUYV or MJPG\n", word);
    *refused = true;
    return true;
  }
  adapt->on = true;
  adapt->format = capdrv::fourcc(code[0], code[1], code[2], code[3]);
  return true;
}

void viewer_open_device(const char* path, VIMAGE* vimage, V4L2* v4l2, const AdaptOption& adapt) {
  pipeline().device = path;
  vimage->vid = capdrv::open_device(path, adapt.on);
  if (vimage->vid < 0) {
    std::printf("No video device \"%s\"\n", path);
    std::exit(1);
  }
  const int vid = vimage->vid;
  if (capdrv::querycap(vid, &v4l2->cap) != 0) {
    std::printf("QUERYCAP returned error %d\n", errno);
    std::exit(1);
  }
  report_device(vid, path, &v4l2->cap);
  const uint32_t flags = v4l2->cap.flags;
  if (!(flags & capdrv::kCapRead) && !(adapt.on && (flags & capdrv::kCapStreaming))) {
    std::printf("Device does not support the read() call.\n");
    if (adapt.on)
      std::printf("Nor does it support streaming capture: there is no way to take its frames.\n");
    else if (flags & capdrv::kCapStreaming)
      std::printf("%s", kAdaptHint);
    std::exit(1);
  }

  v4l2->parm.type = capdrv::kBufTypeCapture;
  capdrv::g_parm(vid, &v4l2->parm);
  v4l2->parm.parm.capture.capturemode |= capdrv::kCapTimePerFrame;
  v4l2->parm.parm.capture.timeperframe = kFrameInterval;
  if (capdrv::s_parm(vid, &v4l2->parm) != 0) std::printf("S_PARM returned error %d\n", errno);

  v4l2->fmt.type = capdrv::kBufTypeCapture;
  capdrv::g_fmt(vid, &v4l2->fmt);
  v4l2->fmt.fmt.pix.width = kStartWidth;
  v4l2->fmt.fmt.pix.height = kStartHeight;
  capdrv::s_fmt(vid, &v4l2->fmt);
}

uint32_t frame_buffer_format(Display* d, Window w, XWA* xwa) {
  XWindowAttributes attr{};
  XGetWindowAttributes(d, w, &attr);
  xwa->xdepth = attr.depth;
  if (const auto code = display::pixel_layout(d, attr.depth)) return *code;
  std::printf("Unrecognized display depth. You may get an X Windows error.\n");
  return capdrv::kPixRGB565;
}

uint32_t fit_pixel_format(Display* d, int depth, uint32_t pixelfmt) {
  return display::pixel_layout(d, depth == 32 ? 24 : depth).value_or(pixelfmt);
}

int start_capturing(VIMAGE* vimage, XWA* xwa, V4L2* v4l2) {
  Pipeline& p = pipeline();
  p.format_refused = false;
  if (p.gone) {
    // A device that went away does not come back on this descriptor.
    std::printf("The device %s is gone; not capturing\n", p.device.c_str());
    return 1;
  }
  Display* d = XtDisplay(xwa->viewport);
  if (xwa->follow_display) xwa->pixelfmt = frame_buffer_format(d, DefaultRootWindow(d), xwa);
  if (!active || !active->adapt.on) return start_direct(vimage, xwa, v4l2);

  const AdaptOption& adapt = active->adapt;
  const uint32_t shown = xwa->pixelfmt;
  if (!display::pixel_layout(d, xwa->xdepth == 32 ? 24 : xwa->xdepth)) {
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
  // The device's frames as the display lays them out, at the asked size,
  // by read(): nothing to do but read them into the image.
  if ((v4l2->cap.flags & capdrv::kCapRead) && same_layout(format->code, shown) && size == p.asked) {
    v4l2->fmt.fmt.pix.width = size.width;
    v4l2->fmt.fmt.pix.height = size.height;
    const int r = start_direct(vimage, xwa, v4l2);
    if (r == 0) {
      const auto code = code_text(shown);
      p.adapted = "Adapted: " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                  " \"" + code.data() + "\" by read() straight into the X images in " +
                  (p.image.storage() == display::Storage::shared ? "shared" : "plain") +
                  " memory\n";
    }
    return r;
  }
  return start_adapted(vimage, xwa, v4l2, *format, size);
}

void stop_capturing(VIMAGE* vimage) {
  if (vimage->vid < 0) return;
  release_capture(vimage);
}

void quit_viewer(VIMAGE* vimage) {
  if (vimage->vid >= 0) {
    const Pipeline& p = pipeline();
    if (p.skipped > 0) std::printf("Skipped %d frames that could not be shown\n", p.skipped);
    std::printf("Captured %d frames\n", vimage->frames);
    stop_capturing(vimage);
    capdrv::close_device(vimage->vid);
  }
  std::exit(0);
}

void std_menu_callback(Widget, XtPointer client, XtPointer) {
  const auto* item = static_cast<const StdMenuItem*>(client);
  stop_capturing(active->vimage);
  capdrv::s_std(active->vimage->vid, &item->std);
  start_capturing(active->vimage, active->xwa, active->v4l2);
}

void size_menu_callback(Widget, XtPointer client, XtPointer) {
  const ImgSize& size = active->flavour.sizes[reinterpret_cast<size_t>(client)];
  capdrv::v4l2_format& fmt = active->v4l2->fmt;
  fmt.fmt.pix.width = static_cast<uint32_t>(size.width);
  fmt.fmt.pix.height = static_cast<uint32_t>(size.height);
  pipeline().asked = {fmt.fmt.pix.width, fmt.fmt.pix.height};
  stop_capturing(active->vimage);
  capdrv::s_fmt(active->vimage->vid, &fmt);
  start_capturing(active->vimage, active->xwa, active->v4l2);
}

void viewer_run(Viewer* viewer, int* argc, char** argv) {
  active = viewer;
  XWA* xwa = viewer->xwa;
  VIMAGE* vimage = viewer->vimage;
  const capdrv::v4l2_pix_format& pix = viewer->v4l2->fmt.fmt.pix;
  Pipeline& p = pipeline();

  xwa->toplevel =
      XtAppInitialize(&xwa->app, "xfenlar", nullptr, 0, argc, argv, nullptr, nullptr, 0);
  // Let the window follow the picture area when a Zoom choice resizes it.
  XtVaSetValues(xwa->toplevel, XtNallowShellResize, True, nullptr);
  build_window(viewer);
  XtRealizeWidget(xwa->toplevel);

  Display* d = XtDisplay(xwa->viewport);
  xwa->gc = XCreateGC(d, XtWindow(xwa->viewport), 0, nullptr);
  if (!xwa->gc) {
    std::printf("XCreateGC failed.\n");
    std::exit(1);
  }
  if (!xwa->follow_display)
    xwa->pixelfmt = xwa->pixelfmt == 0 ? frame_buffer_format(d, DefaultRootWindow(d), xwa)
                                       : fit_pixel_format(d, xwa->xdepth, xwa->pixelfmt);
  if (start_capturing(vimage, xwa, viewer->v4l2) != 0) {
    if (p.format_refused && !viewer->adapt.on) std::printf("%s", kAdaptHint);
    std::exit(1);
  }

  std::printf("Capturing %dx%dx%d \"%4.4s\" images\n", pix.width, pix.height, pix.depth,
              code_text(pix.pixelformat).data());
  std::printf("Images are %d bytes each\n", pix.sizeimage);
  if (viewer->adapt.on) std::printf("%s", p.adapted.c_str());

  XEvent event;
  for (;;) {
    // A failed restart leaves no image or no source, a device that went
    // away no frames: the picture pauses, the window stays.
    if (XtIsRealized(xwa->viewport) && vimage->data && vimage->ximage && p.source && !p.gone) {
      if (!p.source->pollable() || frame_ready(d, vimage->vid)) show_next(vimage, xwa);
    } else {
      XtAppPeekEvent(xwa->app, &event);
    }
    while (XtAppPending(xwa->app)) {
      XtAppNextEvent(xwa->app, &event);
      XtDispatchEvent(&event);
    }
  }
}
