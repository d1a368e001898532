// capsend: the live capture viewer with session options and a video
// transmit session opened towards its destination hosts. It shows the
// picture locally; with --send it also sends every picture it shows.
//
//   capsend [-C codec] [-D device] [-i file] [-o file] [-r] [-s] [-v] [-x depth]
//           [--adapt[=FOURCC]] [--send] [--to HOST[,HOST...]] [toolkit options]
#include <algorithm>
#include <cstdio>
#include <deque>
#include <iterator>

#include "media/log.h"
#include "params.h"
#include "send_path.h"
#include "transceive.h"
#include "vdo.h"
#include "vdo4_options.h"

namespace {

// The capture image of main, for the Quit button (its callback gets no
// client data).
VIMAGE* quit_image = nullptr;

constexpr ImgSize kZoomSizes[kSendZoomSizes] = {{176, 144}, {192, 144}, {320, 240}, {384, 288},
                                                {640, 480}, {768, 576}, {1024, 768}};

}  // namespace

// The session records live as long as the process and are released only by
// its end; held here rather than on main's stack so that the leak checker
// of sanitized builds sees them as in use on every way out of main.
Parameters* param = nullptr;
TransceiveState* tstate = nullptr;  // open; nothing is sent on it without --send
SendOptions opts;                   // device path, image file, --send, --to

// Prints what was sent (--send) and the frame count, closes the capture
// device and ends with status 0.
void quit_w(Widget, XtPointer, XtPointer) {
  if (opts.send) send_path_summary();
  quit_viewer(quit_image);
}

int main(int argc, char** argv) {
  // Messages reach a pipe or log file as they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  VIMAGE vimage;
  V4L2 v4l2;
  XWA xwa;
  ViewerWidgets widgets;
  std::deque<StdMenuItem> stditem;

  std::copy(std::begin(kZoomSizes), std::end(kZoomSizes), xwa.capturesize);

  param = init_TxVidParam(argc, argv);
  if (!param) {
    std::printf("Cannot make the session parameters: out of memory\n");
    return 1;
  }
  // When the session cannot be opened the library has said why; nothing
  // needs it.
  if (param->transmit) tstate = initialize_transmit(param, kMediaVideo);

  xwa.xdepth = 16;
  xwa.pixelfmt = capdrv::kPixRGB565;
  switch (read_options(argc, argv, param, &xwa, &opts)) {
    case OptionsOutcome::run:
      break;
    case OptionsOutcome::unknown_codec:
      return 0;
    case OptionsOutcome::refused:
      return 1;
  }

  // --to names the destinations of this run: the session is opened again
  // towards them.
  if (opts.to) {
    close_transmit(tstate);
    tstate = initialize_transmit(param, kMediaVideo);
    if (tstate && tstate->nameknt == 0) {
      std::printf("None of the hosts of --to could be found, so nothing can be sent\n");
      return 1;
    }
  }
  if (opts.send && !send_path_setup(tstate, param, opts.wire)) return 1;

  // "-v" also lets the media libraries' own messages through (--adapt, the
  // codecs).
  if (verbose) lanav::media::set_library_log(lanav::media::print_library_line);

  viewer_open_device(opts.devname, &vimage, &v4l2, opts.adapt);

  quit_image = &vimage;
  Viewer viewer{&vimage,   &v4l2, &xwa, &stditem, &widgets, {xwa.capturesize, "%d", quit_w},
                opts.adapt};
  if (opts.send) viewer.frames = send_frame;
  viewer_run(&viewer, &argc, argv);
}
