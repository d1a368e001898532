// The live capture viewer shared by capview and capsend: the viewer records,
// the device report, capture start and stop into an X image, the window with
// its Standard and Zoom menus and Quit, and the display loop. caprecv shares
// the window (without the Standard menu) for the pictures it receives.
//
// One viewer state is held in three records (VIMAGE, V4L2, XWA) plus the
// widgets and the Standard menu's entries. capview holds them in process-wide
// variables, capsend as locals of its main; both hand them to the functions
// below through a Viewer, so the code is the same for both.
#pragma once

#include <X11/Intrinsic.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "capdrv.h"

using uchar = unsigned char;

// The capture image: the frame buffer and the X image laid over it. Where
// frames are streamed straight into a few images (--adapt), `data`, `size`
// and `ximage` follow the picture on the screen from frame to frame; each
// stays as it is until the next frame is taken.
struct VIMAGE {
  int vid = -1;                  // capture device descriptor
  uchar* data = nullptr;         // frame buffer, `size` bytes: the pixel storage of `ximage`
  XImage* ximage = nullptr;      // image whose pixel storage is `data`
  capdrv::v4l2_buffer vidbuf{};  // unused: the streaming source keeps its own
  size_t size = 0;               // bytes allocated in `data`
  int frames = 0;                // frames read since start-up
};

// The capture driver state.
struct V4L2 {
  capdrv::v4l2_capability cap{};
  capdrv::v4l2_requestbuffers req{};  // unused: no streaming capture
  capdrv::v4l2_format fmt{};          // format the driver last accepted
  capdrv::v4l2_standard std{};        // unused
  capdrv::v4l2_streamparm parm{};
};

// A capture size (a Zoom menu entry).
struct ImgSize {
  int width;
  int height;
};

inline constexpr int kSendZoomSizes = 7;

// The viewer's X window attributes.
struct XWA {
  int xdepth = 0;         // depth of the display as used for the image
  uint32_t pixelfmt = 0;  // capture pixel format for the display; 0: ask the display once
  GC gc = nullptr;
  XtAppContext app = nullptr;
  ImgSize capturesize[kSendZoomSizes]{};  // capsend's Zoom sizes
  Widget viewport = nullptr;              // the picture area "port"
  Widget toplevel = nullptr;              // the application shell
  bool follow_display = false;            // choose the pixel format from the display on every start
};

// One entry of the Standard menu.
struct StdMenuItem {
  Widget w_item;
  capdrv::v4l2_standard std;
};

// The widgets of the window besides the shell and the picture area (in XWA).
struct ViewerWidgets {
  Widget w_topbox = nullptr;
  Widget w_menubox = nullptr;
  Widget w_stdbutton = nullptr;
  Widget w_stdmenu = nullptr;
  Widget w_sizebutton = nullptr;
  Widget w_sizemenu = nullptr;
  Widget w_quit = nullptr;
};

// --adapt: show any camera (streaming capture, the camera's own formats and
// sizes, converted for the display). `format`, from --adapt=FOURCC, is the
// capture format the user wants; 0 lets the viewer choose.
struct AdaptOption {
  bool on = false;
  uint32_t format = 0;
};

// Reads --adapt or --adapt=FOURCC into `adapt`. False when `word` is not
// that option; a malformed FOURCC is refused with a message (`refused` set).
bool parse_adapt(const char* word, AdaptOption* adapt, bool* refused);

void std_menu_callback(Widget w, XtPointer client, XtPointer call);
void size_menu_callback(Widget w, XtPointer client, XtPointer call);

// What differs between the programs' viewers.
struct ViewerFlavour {
  std::span<const ImgSize> sizes;  // the Zoom table
  const char* size_label;          // printf format of a Zoom label, given width and height
  XtCallbackProc quit;             // the Quit button's callback
  // A Zoom entry's callback, given the entry's index; by default it
  // captures at that size.
  XtCallbackProc zoom = size_menu_callback;
  bool standards = true;           // a Standard menu of the capture device's standards
  const char* natural_label = "";  // label of a 0 x 0 Zoom entry: the picture's own size
  const char* title = nullptr;     // the window's title; nullptr: the program's name
};

// A frame as the capture device delivered it, handed to a branch of the
// frame path other than the window (the sender) once the window has it and
// before the frame's buffer goes back to the driver; `data` is valid only
// for the call. On the plain path the device's frame is the window's image.
struct CameraFrame {
  uint32_t format = 0;  // the device's layout (four-character code), 'MJPG' for a compressed one
  int width = 0;
  int height = 0;
  int bytesperline = 0;  // of the first plane; 0 for a compressed frame
  const uchar* data = nullptr;
  size_t bytes = 0;                             // of the frame (a compressed frame's length)
  std::chrono::steady_clock::time_point ready;  // when the device had it ready
  uint32_t interval_num = 1;                    // seconds between frames, as the capture runs
  uint32_t interval_den = 10;
  uint32_t shown_layout = 0;  // the window's picture: layout and size (the Zoom choice)
  int shown_width = 0;
  int shown_height = 0;
};

// Called with each captured frame that the window shows.
using FrameHook = void (*)(const CameraFrame& frame);

// A viewer: where its state lives and how it looks.
struct Viewer {
  VIMAGE* vimage;
  V4L2* v4l2;
  XWA* xwa;
  std::deque<StdMenuItem>* stditem;  // entries keep their address for the whole run
  ViewerWidgets* widgets;
  ViewerFlavour flavour;
  AdaptOption adapt;
  FrameHook frames = nullptr;  // the frame path's other branch
};

inline constexpr int kDeviceNameSize = 64;

// Copies a device argument into a 64-character buffer. A longer one is
// refused with a message; returns false then.
bool set_device_path(char (&dst)[kDeviceNameSize], const char* arg);

// One control row of the report.
void printctrl(const capdrv::v4l2_queryctrl* qc);

// The device report; selects input 0. Ends the process with status 1 when the
// device does not capture.
void report_device(int vid, const char* path, const capdrv::v4l2_capability* cap);

// Start-up up to the window: opens the device, prints the report, checks
// read() capture (with --adapt: read() or streaming), asks for one frame
// every 0.1 s and 176 x 144. Ends the process with status 1 on the failures
// that stop start-up.
void viewer_open_device(const char* path, VIMAGE* vimage, V4L2* v4l2,
                        const AdaptOption& adapt = {});

// The capture pixel format for the display's depth of `w`; stores the depth.
uint32_t frame_buffer_format(Display* d, Window w, XWA* xwa);

// The layout of a depth's pixels as the display stores them (24 at 32 bits
// per pixel: "BGR4"; depth 32 means an image of depth 24); `pixelfmt` when the
// display has no pixmap format for that depth.
uint32_t fit_pixel_format(Display* d, int depth, uint32_t pixelfmt);

// Stores the format in the driver, allocates the frame buffer and lays an X
// image over it (the frame path), then sizes the picture area for the
// picture that came out. 0 on success, 1 (with a message) on failure; the
// picture then stays paused.
int start_capturing(VIMAGE* vimage, XWA* xwa, V4L2* v4l2);

// Releases the frame buffer and the image.
void stop_capturing(VIMAGE* vimage);

// Prints the frame count, releases the capture and ends with status 0.
[[noreturn]] void quit_viewer(VIMAGE* vimage);

// Sizes the picture area for a picture of w x h (at least 160 x 120).
void size_picture_area(XWA* xwa, uint32_t w, uint32_t h);

// The window, from the toolkit's start: the shell (class "xfenlar"), the
// menus, Quit and the picture area, realized, and its graphics context in
// xwa->gc. Ends the process with status 1 when there is no graphics context.
void viewer_window(Viewer* viewer, int* argc, char** argv);

// Handles every X event that has arrived; menu choices and Quit run here.
void viewer_dispatch(XtAppContext app);

// Start-up from the toolkit on, then the display loop; returns never.
[[noreturn]] void viewer_run(Viewer* viewer, int* argc, char** argv);
