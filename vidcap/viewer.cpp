// The live capture viewer shared by capview and capsend (see vdo.h).
#include "vdo.h"

#include <X11/StringDefs.h>
#include <X11/Xaw3d/Box.h>
#include <X11/Xaw3d/Command.h>
#include <X11/Xaw3d/MenuButton.h>
#include <X11/Xaw3d/Porthole.h>
#include <X11/Xaw3d/SimpleMenu.h>
#include <X11/Xaw3d/SmeBSB.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

using capdrv::v4l2_capability;
using capdrv::v4l2_queryctrl;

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

// Capture layout for a display depth stored at a number of bits per pixel.
struct PixelLayout {
  int depth;
  int bpp;
  uint32_t code;
};
constexpr std::array kLayouts{
    PixelLayout{15, 16, capdrv::kPixRGB555}, PixelLayout{16, 16, capdrv::kPixRGB565},
    PixelLayout{24, 24, capdrv::kPixBGR24},  PixelLayout{24, 32, capdrv::kPixBGR32},
    PixelLayout{32, 32, capdrv::kPixBGR32},
};

constexpr int kStartWidth = 176;
constexpr int kStartHeight = 144;
constexpr unsigned kMinAreaWidth = 160;
constexpr unsigned kMinAreaHeight = 120;
constexpr unsigned long kFrameInterval = 1000000;  // 100 ns units: 0.1 s

// A fixed-width name field, printed to its first zero byte or its width.
template <size_t N>
int field_len(const char (&name)[N]) {
  return static_cast<int>(strnlen(name, N));
}

// Bits per pixel that the display stores for a depth; 0 when it has none.
int display_bpp(Display* d, int depth) {
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(d, &count);
  int bpp = 0;
  for (int i = 0; i < count; ++i)
    if (formats[i].depth == depth) bpp = formats[i].bits_per_pixel;
  if (formats) XFree(formats);
  return bpp;
}

// The capture layout in which the display stores pixels of `depth`.
std::optional<uint32_t> display_layout(Display* d, int depth) {
  const int bpp = display_bpp(d, depth);
  for (const PixelLayout& l : kLayouts)
    if (l.depth == depth && l.bpp == bpp) return l.code;
  return std::nullopt;
}

void drop_image(VIMAGE* vimage) {
  if (vimage->ximage) {
    vimage->ximage->data = nullptr;  // the frame buffer is freed on its own
    XDestroyImage(vimage->ximage);
    vimage->ximage = nullptr;
  }
}

void print_code(const char* what, uint32_t code) {
  char text[5] = {static_cast<char>(code), static_cast<char>(code >> 8),
                  static_cast<char>(code >> 16), static_cast<char>(code >> 24), 0};
  std::printf("%s \"%4.4s\"", what, text);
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

void viewer_open_device(const char* path, VIMAGE* vimage, V4L2* v4l2) {
  vimage->vid = capdrv::open_device(path);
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
  if (!(v4l2->cap.flags & capdrv::kCapRead)) {
    std::printf("Device does not support the read() call.\n");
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
  if (const auto code = display_layout(d, attr.depth)) return *code;
  std::printf("Unrecognized display depth. You may get an X Windows error.\n");
  return capdrv::kPixRGB565;
}

uint32_t fit_pixel_format(Display* d, int depth, uint32_t pixelfmt) {
  return display_layout(d, depth == 32 ? 24 : depth).value_or(pixelfmt);
}

int start_capturing(VIMAGE* vimage, XWA* xwa, V4L2* v4l2) {
  Display* d = XtDisplay(xwa->viewport);
  if (xwa->follow_display) xwa->pixelfmt = frame_buffer_format(d, DefaultRootWindow(d), xwa);
  capdrv::v4l2_pix_format& pix = v4l2->fmt.fmt.pix;
  pix.pixelformat = xwa->pixelfmt;
  if (capdrv::s_fmt(vimage->vid, &v4l2->fmt) != 0) {
    std::printf("S_FMT returned error %d\n", errno);
    return 1;
  }
  if (pix.pixelformat != xwa->pixelfmt) {
    print_code("S_FMT granted", pix.pixelformat);
    print_code(" instead of", xwa->pixelfmt);
    std::printf("; not capturing\n");
    return 1;
  }

  vimage->data = static_cast<uchar*>(std::malloc(pix.sizeimage));
  if (!vimage->data) {
    std::printf("malloc(%d) failed\n", static_cast<int>(pix.sizeimage));
    return 1;
  }
  vimage->size = pix.sizeimage;

  const int depth = xwa->xdepth == 32 ? 24 : xwa->xdepth;
  vimage->ximage =
      XCreateImage(d, DefaultVisual(d, 0), depth, ZPixmap, 0, reinterpret_cast<char*>(vimage->data),
                   pix.width, pix.height, 16, static_cast<int>(pix.bytesperline));
  if (!vimage->ximage) {
    std::printf("No XImage\n");
    return 1;
  }
  const XImage* im = vimage->ximage;
  XWindowAttributes window{};
  if (XGetWindowAttributes(d, XtWindow(xwa->viewport), &window) && window.depth != im->depth) {
    std::printf(
        "Images of depth %d cannot be shown in the window, whose depth is %d"
        " (the X server refuses them); not capturing\n",
        im->depth, window.depth);
    drop_image(vimage);
    return 1;
  }
  if (static_cast<uint32_t>(im->bits_per_pixel) != pix.depth) {
    print_code("Capture format", pix.pixelformat);
    std::printf(" has %u bits per pixel, the display's images %d; not capturing\n", pix.depth,
                im->bits_per_pixel);
    drop_image(vimage);
    return 1;
  }
  if (static_cast<uint64_t>(im->bytes_per_line) * im->height > pix.sizeimage) {
    std::printf(
        "Images of %d lines of %d bytes need more than the driver's %u bytes;"
        " not capturing\n",
        im->height, im->bytes_per_line, pix.sizeimage);
    drop_image(vimage);
    return 1;
  }

  XtVaSetValues(xwa->viewport, XtNwidth, static_cast<XtArgVal>(std::max(pix.width, kMinAreaWidth)),
                XtNheight, static_cast<XtArgVal>(std::max(pix.height, kMinAreaHeight)), nullptr);
  XtRealizeWidget(xwa->toplevel);
  return 0;
}

void stop_capturing(VIMAGE* vimage) {
  if (vimage->vid < 0) return;
  drop_image(vimage);
  std::free(vimage->data);
  vimage->data = nullptr;
  vimage->size = 0;
}

void quit_viewer(VIMAGE* vimage) {
  if (vimage->vid >= 0) {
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
  stop_capturing(active->vimage);
  capdrv::s_fmt(active->vimage->vid, &fmt);
  start_capturing(active->vimage, active->xwa, active->v4l2);
}

void viewer_run(Viewer* viewer, int* argc, char** argv) {
  active = viewer;
  XWA* xwa = viewer->xwa;
  VIMAGE* vimage = viewer->vimage;
  const capdrv::v4l2_pix_format& pix = viewer->v4l2->fmt.fmt.pix;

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
  if (start_capturing(vimage, xwa, viewer->v4l2) != 0) std::exit(1);

  const char code[4] = {static_cast<char>(pix.pixelformat), static_cast<char>(pix.pixelformat >> 8),
                        static_cast<char>(pix.pixelformat >> 16),
                        static_cast<char>(pix.pixelformat >> 24)};
  std::printf("Capturing %dx%dx%d \"%4.4s\" images\n", pix.width, pix.height, pix.depth, code);
  std::printf("Images are %d bytes each\n", pix.sizeimage);

  XEvent event;
  for (;;) {
    // A failed restart leaves no buffer or no image: the picture pauses
    // until a later menu choice succeeds.
    if (XtIsRealized(xwa->viewport) && vimage->data && vimage->ximage) {
      const size_t len = std::min<size_t>(pix.sizeimage, vimage->size);
      if (capdrv::read_frame(vimage->vid, vimage->data, len) > 0) ++vimage->frames;
      XPutImage(d, XtWindow(xwa->viewport), xwa->gc, vimage->ximage, 0, 0, 0, 0,
                static_cast<unsigned>(vimage->ximage->width),
                static_cast<unsigned>(vimage->ximage->height));
    } else {
      XtAppPeekEvent(xwa->app, &event);
    }
    while (XtAppPending(xwa->app)) {
      XtAppNextEvent(xwa->app, &event);
      XtDispatchEvent(&event);
    }
  }
}
