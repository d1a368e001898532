// The live capture viewer shared by capview and capsend (see vdo.h).
#include "vdo.h"

#include <X11/Shell.h>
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
#include <string_view>
#include <vector>

#include "display/image.h"
#include "frame_path.h"

using capdrv::v4l2_capability;
using capdrv::v4l2_queryctrl;

namespace display = lanav::display;

namespace {

// The viewer whose menus and Quit button are on the screen.
Viewer* active = nullptr;

// The only controls report_device asks about, in this order; a control the driver rejects through
// queryctrl is left out of the table.
constexpr std::array<uint32_t, 4> kReportControls{capdrv::kCidBrightness, capdrv::kCidContrast,
                                                  capdrv::kCidSaturation, capdrv::kCidHue};

// Pairs a capability bit with the text report_device prints after "Capabilities:" when that bit is
// set in the device's flags.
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

constexpr unsigned long kFrameInterval = 1000000;  // 100 ns units: 0.1 s
// Floor for the picture area in size_picture_area: an 80x60 picture still gets a 160x120 area,
// which keeps the window from shrinking to almost nothing.
constexpr uint32_t kMinAreaWidth = 160;
constexpr uint32_t kMinAreaHeight = 120;
// parse_adapt takes this alone or followed by "=" and a four-character format code.
constexpr std::string_view kAdaptOption = "--adapt";

const char kAdaptHint[] =
    "Try --adapt: it captures by streaming and converts the device's own formats for the "
    "display.\n";

// A fixed-width name field, printed to its first zero byte or its width.
template <size_t N>
int field_len(const char (&name)[N]) {
  // Bounding the length by N lets a name that fills its whole field, with no zero byte, print at
  // full width through "%.*s".
  return static_cast<int>(strnlen(name, N));
}

// With --adapt, the Zoom menu's entries after the fixed sizes: the device's
// own larger sizes.
std::vector<ImgSize> device_sizes;

// Stacks the menu bar and then the porthole inside a vertical box, so the bar sits above the
// picture area. It needs xwa->toplevel, so viewer_window calls it only after XtAppInitialize. It
// also adds a Standard menu when the flavour asks for one.
void build_window(Viewer* v) {
  ViewerWidgets& w = *v->widgets;
  XWA* xwa = v->xwa;
  w.w_topbox = XtVaCreateManagedWidget("topbox", boxWidgetClass, xwa->toplevel, XtNorientation,
                                       XtorientVertical, XtNborderWidth, 0, XtNhSpace, 0, XtNvSpace,
                                       0, nullptr);
  w.w_menubox = XtVaCreateManagedWidget("menubox", boxWidgetClass, w.w_topbox, XtNorientation,
                                        XtorientHorizontal, XtNborderWidth, 0, XtNhSpace, 4,
                                        XtNvSpace, 1, nullptr);
  if (v->flavour.standards) {
    w.w_stdbutton =
        XtVaCreateManagedWidget("menubutton", menuButtonWidgetClass, w.w_menubox, XtNlabel,
                                "Standard", "menuName", "standard", XtNborderWidth, 0, nullptr);
    w.w_stdmenu = XtVaCreatePopupShell("standard", simpleMenuWidgetClass, w.w_stdbutton, nullptr);

    // Every standard the driver lists gets an entry, however many there are.
    capdrv::v4l2_enumstd estd{};
    // The loop stops at the first index for which enumstd returns nonzero. Each entry's callback
    // is given the address of its StdMenuItem in v->stditem.
    for (estd.index = 0; capdrv::enumstd(v->vimage->vid, &estd) == 0; ++estd.index) {
      StdMenuItem& item = v->stditem->emplace_back(StdMenuItem{nullptr, estd.std});
      // One byte longer than the field and zero-filled, so the copy always ends in a zero byte,
      // even when the standard's name fills its field.
      char name[sizeof estd.std.name + 1] = {};
      std::memcpy(name, estd.std.name, sizeof estd.std.name);
      item.w_item =
          XtVaCreateManagedWidget(name, smeBSBObjectClass, w.w_stdmenu, XtNlabel, name, nullptr);
      XtAddCallback(item.w_item, XtNcallback, std_menu_callback, &item);
    }
  }

  w.w_sizebutton =
      XtVaCreateManagedWidget("menubutton", menuButtonWidgetClass, w.w_menubox, XtNlabel, "Zoom",
                              "menuName", "Zoom", XtNborderWidth, 0, nullptr);
  w.w_sizemenu = XtVaCreatePopupShell("Zoom", simpleMenuWidgetClass, w.w_sizebutton, nullptr);
  // Zoom entries are numbered with the fixed sizes first and the device sizes after them.
  // size_menu_callback relies on this order: with three fixed sizes, entry 4 means
  // device_sizes[1].
  std::vector<ImgSize> sizes(v->flavour.sizes.begin(), v->flavour.sizes.end());
  // The device's sizes are asked for only when a device is open; otherwise the menu holds just the
  // flavour's fixed sizes.
  if (v->vimage->vid >= 0) {
    device_sizes = frame_path_device_sizes(v->vimage->vid);
    sizes.insert(sizes.end(), device_sizes.begin(), device_sizes.end());
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    char label[32];
    // A 0x0 size is shown with the flavour's natural label instead of its numbers.
    if (sizes[i].width == 0 && sizes[i].height == 0)
      std::snprintf(label, sizeof label, "%s", v->flavour.natural_label);
    else
      std::snprintf(label, sizeof label, v->flavour.size_label, sizes[i].width, sizes[i].height);
    Widget entry =
        XtVaCreateManagedWidget(label, smeBSBObjectClass, w.w_sizemenu, XtNlabel, label, nullptr);
    // The entry's index travels as the client pointer itself, and size_menu_callback turns it back
    // into a size_t.
    XtAddCallback(entry, XtNcallback, v->flavour.zoom, reinterpret_cast<XtPointer>(i));
  }

  w.w_quit =
      XtVaCreateManagedWidget("Quit!", commandWidgetClass, w.w_menubox, XtNborderWidth, 0, nullptr);
  XtAddCallback(w.w_quit, XtNcallback, v->flavour.quit, nullptr);

  xwa->viewport =
      XtVaCreateManagedWidget("port", portholeWidgetClass, w.w_topbox, XtNwidth,
                              XtArgVal{kStartWidth}, XtNheight, XtArgVal{kStartHeight}, nullptr);
}

}  // namespace

// The copy is made only when the argument and its zero byte fit in dst, so at most kDeviceNameSize
// - 1 characters. Otherwise dst is left as it was and false is returned.
bool set_device_path(char (&dst)[kDeviceNameSize], const char* arg) {
  if (std::strlen(arg) >= sizeof dst) {
    std::printf("Device name too long (at most %d characters): \"%s\"\n", kDeviceNameSize - 1, arg);
    return false;
  }
  std::strcpy(dst, arg);
  return true;
}

// Prints one row under the header that report_device prints. Any type that is neither menu nor
// boolean is shown as "(int)".
void printctrl(const v4l2_queryctrl* qc) {
  const char* type = qc->type == capdrv::kCtrlMenu      ? "(menu)"
                     : qc->type == capdrv::kCtrlBoolean ? "(bool)"
                                                        : "(int)";
  std::printf("  %-12.*s %-6s %8d %8d %7d %8d  %.*s\n", field_len(qc->name), qc->name, type,
              qc->minimum, qc->maximum, static_cast<int>(qc->step), qc->default_value,
              field_len(qc->group), qc->group);
}

// Prints the device name and capabilities first, then exits with status 1 if the device is not a
// capture type. After that it lists inputs, standards, formats and the four report controls.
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

  // Selects input 0 before the standards are listed. A failure is printed with errno but does not
  // stop the report.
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

// Returns false when the word is not this option, leaving adapt and refused untouched. It returns
// true when the word is consumed. For example, "--adapt=MJPG" sets on and format, "--adaptx"
// returns false, and "--adapt=YUV" prints a notice, sets refused and leaves adapt alone.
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
  // frame_path_setup runs before the device is opened. The open then depends on whether adapt is
  // on.
  frame_path_setup(path, adapt);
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
  // The device is accepted if it supports read(), or if adapt is on and it can stream. The --adapt
  // hint is printed only when adapt is off and streaming would have worked.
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
  // Sets the time-per-frame mode on top of whatever capture mode bits g_parm returned. A failed
  // S_PARM is only reported.
  v4l2->parm.parm.capture.capturemode |= capdrv::kCapTimePerFrame;
  v4l2->parm.parm.capture.timeperframe = kFrameInterval;
  if (capdrv::s_parm(vid, &v4l2->parm) != 0) std::printf("S_PARM returned error %d\n", errno);

  v4l2->fmt.type = capdrv::kBufTypeCapture;
  // Reads the current format first, so the fields not set here keep the driver's values when s_fmt
  // sends the start size.
  capdrv::g_fmt(vid, &v4l2->fmt);
  v4l2->fmt.fmt.pix.width = kStartWidth;
  v4l2->fmt.fmt.pix.height = kStartHeight;
  capdrv::s_fmt(vid, &v4l2->fmt);
}

// Records the window's depth in xwa->xdepth and maps it to a pixel code through
// display::pixel_layout. A depth it does not know falls back to RGB565 after a warning.
uint32_t frame_buffer_format(Display* d, Window w, XWA* xwa) {
  XWindowAttributes attr{};
  XGetWindowAttributes(d, w, &attr);
  xwa->xdepth = attr.depth;
  if (const auto code = display::pixel_layout(d, attr.depth)) return *code;
  std::printf("Unrecognized display depth. You may get an X Windows error.\n");
  return capdrv::kPixRGB565;
}

uint32_t fit_pixel_format(Display* d, int depth, uint32_t pixelfmt) {
  // Depth 32 is looked up as 24. When the display gives no layout, the caller's format is kept.
  return display::pixel_layout(d, depth == 32 ? 24 : depth).value_or(pixelfmt);
}

// Always exits with status 0. The frame counts are printed and the capture stopped and closed only
// when a device is open.
void quit_viewer(VIMAGE* vimage) {
  if (vimage->vid >= 0) {
    if (const int skipped = frame_path_skipped(); skipped > 0)
      std::printf("Skipped %d frames that could not be shown\n", skipped);
    std::printf("Captured %d frames\n", vimage->frames);
    stop_capturing(vimage);
    capdrv::close_device(vimage->vid);
  }
  std::exit(0);
}

// Capture is stopped before the standard changes and started again after it, always on the global
// active viewer.
void std_menu_callback(Widget, XtPointer client, XtPointer) {
  const auto* item = static_cast<const StdMenuItem*>(client);
  stop_capturing(active->vimage);
  capdrv::s_std(active->vimage->vid, &item->std);
  start_capturing(active->vimage, active->xwa, active->v4l2);
}

void size_menu_callback(Widget, XtPointer client, XtPointer) {
  const auto entry = reinterpret_cast<size_t>(client);
  const auto fixed = active->flavour.sizes;
  // Reverses the numbering used in build_window: indexes past the fixed sizes select from
  // device_sizes.
  const ImgSize& size = entry < fixed.size() ? fixed[entry] : device_sizes[entry - fixed.size()];
  // The size is requested before the stop and restart that follow.
  frame_path_ask_size(static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height));
  stop_capturing(active->vimage);
  start_capturing(active->vimage, active->xwa, active->v4l2);
}

// Returns 1 when frame_path_start yields no picture, leaving the area as it was. Otherwise it fits
// the area to the picture and returns 0.
int start_capturing(VIMAGE* vimage, XWA* xwa, V4L2* v4l2) {
  const std::optional<ImgSize> picture = frame_path_start(vimage, xwa, v4l2);
  if (!picture) return 1;
  size_picture_area(xwa, static_cast<uint32_t>(picture->width),
                    static_cast<uint32_t>(picture->height));
  return 0;
}

void size_picture_area(XWA* xwa, uint32_t w, uint32_t h) {
  XtVaSetValues(xwa->viewport, XtNwidth, static_cast<XtArgVal>(std::max(w, kMinAreaWidth)),
                XtNheight, static_cast<XtArgVal>(std::max(h, kMinAreaHeight)), nullptr);
  // A smaller picture would leave the shell at its old size, where the box
  // lays the picture area out beside the menu bar: the shell is sized for
  // the menu bar above the picture area.
  XtWidgetGeometry bar{};
  XtQueryGeometry(active->widgets->w_menubox, nullptr, &bar);
  Dimension bar_border = 0, area_border = 0, area_width = 0, area_height = 0;
  XtVaGetValues(active->widgets->w_menubox, XtNborderWidth, &bar_border, nullptr);
  XtVaGetValues(xwa->viewport, XtNborderWidth, &area_border, XtNwidth, &area_width, XtNheight,
                &area_height, nullptr);
  // Width is the wider of the bar and the area, borders included; height is their sum. A 300x30
  // bar with no border over a 160x120 area with a 1-pixel border gives a shell of 300x152.
  const int width = std::max(bar.width + 2 * bar_border, area_width + 2 * area_border);
  const int height = bar.height + 2 * bar_border + area_height + 2 * area_border;
  XtVaSetValues(xwa->toplevel, XtNwidth, XtArgVal{width}, XtNheight, XtArgVal{height}, nullptr);
  XtRealizeWidget(xwa->toplevel);
}

// active is set first because the menu callbacks and size_picture_area read it. The GC is made
// only after realizing, when the porthole has a window.
void viewer_window(Viewer* viewer, int* argc, char** argv) {
  active = viewer;
  XWA* xwa = viewer->xwa;
  xwa->toplevel =
      XtAppInitialize(&xwa->app, "xfenlar", nullptr, 0, argc, argv, nullptr, nullptr, 0);
  // Let the window follow the picture area when a Zoom choice resizes it.
  XtVaSetValues(xwa->toplevel, XtNallowShellResize, True, nullptr);
  if (viewer->flavour.title) XtVaSetValues(xwa->toplevel, XtNtitle, viewer->flavour.title, nullptr);
  build_window(viewer);
  XtRealizeWidget(xwa->toplevel);

  xwa->gc = XCreateGC(XtDisplay(xwa->viewport), XtWindow(xwa->viewport), 0, nullptr);
  if (!xwa->gc) {
    std::printf("XCreateGC failed.\n");
    std::exit(1);
  }
}

// Handles only the events already pending and returns without waiting for more.
void viewer_dispatch(XtAppContext app) {
  XEvent event;
  while (XtAppPending(app)) {
    XtAppNextEvent(app, &event);
    XtDispatchEvent(&event);
  }
}

void viewer_run(Viewer* viewer, int* argc, char** argv) {
  XWA* xwa = viewer->xwa;
  VIMAGE* vimage = viewer->vimage;
  const capdrv::v4l2_pix_format& pix = viewer->v4l2->fmt.fmt.pix;

  viewer_window(viewer, argc, argv);
  frame_path_branch(viewer->frames);
  Display* d = XtDisplay(xwa->viewport);
  // With follow_display unset, a zero pixel format is taken from the root window. A format already
  // given is instead matched to the stored depth.
  if (!xwa->follow_display)
    xwa->pixelfmt = xwa->pixelfmt == 0 ? frame_buffer_format(d, DefaultRootWindow(d), xwa)
                                       : fit_pixel_format(d, xwa->xdepth, xwa->pixelfmt);
  if (start_capturing(vimage, xwa, viewer->v4l2) != 0) {
    // The --adapt hint is printed only when the frame path refused the format and adapt is not
    // already on.
    if (frame_path_format_refused() && !viewer->adapt.on) std::printf("%s", kAdaptHint);
    std::exit(1);
  }

  std::printf("Capturing %dx%dx%d \"%4.4s\" images\n", pix.width, pix.height, pix.depth,
              code_text(pix.pixelformat).data());
  std::printf("Images are %d bytes each\n", pix.sizeimage);
  if (viewer->adapt.on) std::printf("%s", frame_path_adapted());

  XEvent event;
  // This loop never returns; Quit ends the program through exit. While capture runs, a ready frame
  // is shown each pass. Otherwise XtAppPeekEvent blocks until an event arrives, so the loop does
  // not spin.
  for (;;) {
    // A failed restart leaves no image or no source, a device that went
    // away no frames: the picture pauses, the window stays.
    if (XtIsRealized(xwa->viewport) && frame_path_running(vimage)) {
      if (frame_path_ready(d, vimage->vid)) frame_path_show(vimage, xwa);
    } else {
      XtAppPeekEvent(xwa->app, &event);
    }
    viewer_dispatch(xwa->app);
  }
}
