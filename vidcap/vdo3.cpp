// capview: shows the live picture of a video capture device in an X window,
// with a Standard menu, a Zoom menu and a Quit button.
//
//   capview [-b] [--adapt[=FOURCC]] [device] [toolkit options]
#include <cstdio>
#include <cstring>
#include <deque>

#include "vdo.h"

// The viewer state, process-wide; the names below are views of it.
VIMAGE vimage;
V4L2 v4l2;
XWA xwa;
ViewerWidgets widgets;
std::deque<StdMenuItem> stditem;

int& vid = vimage.vid;
int& x_depth = xwa.xdepth;
capdrv::v4l2_format& fmt = v4l2.fmt;
XtAppContext& app = xwa.app;
Widget& w_toplevel = xwa.toplevel;
Widget& w_viewport = xwa.viewport;

constexpr ImgSize capturesize[] = {{160, 120}, {176, 144}, {192, 144}, {320, 240},
                                   {384, 288}, {640, 480}, {768, 576}, {1024, 768}};

uint32_t frame_buffer_format(Display* d, Window w) {
  return frame_buffer_format(d, w, &xwa);
}

int start_capturing() {
  return start_capturing(&vimage, &xwa, &v4l2);
}

void stop_capturing() {
  stop_capturing(&vimage);
}

void quit(Widget, XtPointer, XtPointer) {
  quit_viewer(&vimage);
}

int main(int argc, char** argv) {
  // Messages of a running viewer (failed restarts, the frame count) reach a
  // pipe or log file as they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char my_device[kDeviceNameSize] = "/dev/video0";
  AdaptOption adapt;
  for (int argi = 1; argi < argc; ++argi) {
    bool refused = false;
    if (std::strcmp(argv[argi], "-b") == 0)
      x_depth = 32;
    else if (parse_adapt(argv[argi], &adapt, &refused)) {
      if (refused) return 1;
    } else if (!set_device_path(my_device, argv[argi]))
      return 1;
  }

  viewer_open_device(my_device, &vimage, &v4l2, adapt);

  xwa.follow_display = true;
  Viewer viewer{&vimage, &v4l2, &xwa, &stditem, &widgets, {capturesize, "%d x %d", quit}, adapt};
  viewer_run(&viewer, &argc, argv);
}
