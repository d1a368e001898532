// caprecv: shows the live video that capsend --send sends, in a window like
// the viewer's (a Zoom menu that scales the picture, and Quit), titled with
// the receiving parameter record's window name.
//
//   caprecv [-C codec] [-v] [toolkit options]
//
// One sender at a time: the first sender heard is shown, and the datagrams
// of any other are passed over until it has sent nothing for two seconds;
// then the next sender heard is shown. Frames that went missing, messages
// left incomplete and frames that do not decode never show a broken
// picture: the last good one stays until the stream is whole again (its
// next key frame).
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <poll.h>
#include <signal.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>

#include "codec_names.h"
#include "display/image.h"
#include "media/log.h"
#include "params.h"
#include "receive_path.h"
#include "transceive.h"
#include "vdo.h"

namespace display = lanav::display;
namespace media = lanav::media;

namespace {

// A sender is shown until it has been silent this long.
constexpr int kKeepSenderMs = 2000;
// Messages taken in one go before the window's events have their turn.
constexpr int kMessagesPerTurn = 16;

// The Zoom menu: the picture as it comes, or scaled to one of capview's sizes.
constexpr ImgSize kZoomSizes[] = {{0, 0},     {160, 120}, {176, 144}, {192, 144}, {320, 240},
                                  {384, 288}, {640, 480}, {768, 576}, {1024, 768}};

struct Counts {
  std::uint64_t shown = 0;
  std::uint64_t undecodable = 0;
  std::uint64_t held = 0;
};

// The picture area's two images: the one on the screen keeps the last good
// picture while the next one is written into the other.
struct PictureArea {
  Display* display = nullptr;
  XWA* xwa = nullptr;
  int depth = 0;
  std::uint32_t layout = 0;
  std::array<display::Image, 2> images;
  int front = -1;            // the image on the screen; -1: none yet
  ImgSize zoom{0, 0};        // 0 x 0: the picture's own size
  media::Size natural;       // of the last picture shown
  media::Size area;          // what the picture area was sized for
  media::Converter rescale;  // the shown picture into another size (Zoom)
  bool said_no_image = false;
};

// What the run holds; lives as long as the process (released by its end,
// and seen by the leak checker of sanitized builds as in use).
struct Run {
  Parameters* param = nullptr;
  TransceiveState* rx = nullptr;
  std::optional<codec_t> codec;  // -C
  std::optional<ReceivePath> path;
  MsgType message{};
  PictureArea screen;
  Counts counts;
  VIMAGE vimage;
  V4L2 v4l2;
  XWA xwa;
  ViewerWidgets widgets;
  std::deque<StdMenuItem> stditem;
};

Run* run = nullptr;
volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int) {
  stop_signal = 1;
}

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void quit_run() {
  const ReceiveCounts c = receive_counts(run->rx);
  std::printf("Shown %llu frames\n", static_cast<unsigned long long>(run->counts.shown));
  std::printf(
      "Lost: %llu missing by number, %llu incomplete, %llu malformed datagrams, %llu undecodable, "
      "%llu held until a key frame\n",
      static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.incomplete),
      static_cast<unsigned long long>(c.malformed),
      static_cast<unsigned long long>(run->counts.undecodable),
      static_cast<unsigned long long>(run->counts.held));
  if (c.foreign > 0)
    std::printf("Passed over %llu datagrams of other senders\n",
                static_cast<unsigned long long>(c.foreign));
  std::exit(0);
}

void quit_callback(Widget, XtPointer, XtPointer) {
  quit_run();
}

// The window's title: the record's window name, whose codec part (after
// "Remote Video : ") follows the stream's codec. The name is the record's
// 32-byte buffer, built with at most five characters of a codec name.
void title_codec(codec_t codec) {
  constexpr std::size_t kCodecChars = 5;
  char* name = run->param->windowname;
  char* colon = std::strstr(name, ": ");
  if (!colon) return;
  char* at = colon + 2;
  char part[kCodecChars + 1] = {};
  std::snprintf(part, sizeof part, "%s", cis_type_of(codec));
  if (std::strcmp(at, part) == 0) return;
  std::strcpy(at, part);
  if (run->xwa.toplevel) XtVaSetValues(run->xwa.toplevel, XtNtitle, name, nullptr);
}

// ---- the picture area -----------------------------------------------------

display::Image& back(PictureArea& s) {
  return s.images[s.front == 0 ? 1 : 0];
}

media::Picture picture_of(const PictureArea& s, const display::Image& image) {
  const XImage* im = image.ximage();
  return {s.layout, im->width, im->height, im->bytes_per_line, {image.data(), image.size()}};
}

// The image that is not on the screen, shaped for w x h; nullptr (said once)
// when it cannot be had. Its storage only grows: a picture that fits in it
// takes it as it is, so pictures of sizes that alternate make nothing new.
// What one picture makes is bounded by its own size (at most kMaxShownSide
// square, or a Zoom size), at the display's bytes per pixel.
display::Image* back_image(PictureArea& s, media::Size size) {
  display::Image& b = back(s);
  b.wait_idle();  // the server may still read its last picture
  if (b.reshape(size.width, size.height)) return &b;
  const display::ImageSpec shape{s.depth, size.width, size.height};
  if (b.create(s.display, DefaultVisual(s.display, DefaultScreen(s.display)), shape) ==
      display::Made::ok) {
    return &b;
  }
  b.release();
  if (!s.said_no_image) {
    std::printf("No image of %dx%d for the picture: not shown\n", size.width, size.height);
    s.said_no_image = true;
  }
  return nullptr;
}

// Puts the back image on the screen: it becomes the front one.
void put_back(PictureArea& s) {
  display::Image& b = back(s);
  b.put(XtWindow(s.xwa->viewport), s.xwa->gc);
  s.front = &b == &s.images[0] ? 0 : 1;
  const media::Size size{b.ximage()->width, b.ximage()->height};
  if (!(size == s.area)) {
    size_picture_area(s.xwa, static_cast<std::uint32_t>(size.width),
                      static_cast<std::uint32_t>(size.height));
    s.area = size;
  }
}

media::Size target_size(const PictureArea& s, media::Size natural) {
  if (s.zoom.width == 0) return natural;
  return {s.zoom.width, s.zoom.height};
}

// Shows the picture of the message just taken; false when it does not
// convert.
bool show_picture(PictureArea& s, ReceivePath& path) {
  const media::Size natural = path.size();
  display::Image* b = back_image(s, target_size(s, natural));
  if (!b) return true;  // said; nothing to count against the stream
  if (!path.show(picture_of(s, *b))) return false;
  put_back(s);
  s.natural = natural;
  return true;
}

void zoom_callback(Widget, XtPointer client, XtPointer) {
  PictureArea& s = run->screen;
  s.zoom = kZoomSizes[reinterpret_cast<std::size_t>(client)];
  if (s.front < 0) return;
  // The picture on the screen again at the new size, until the next comes.
  const display::Image& front = s.images[static_cast<std::size_t>(s.front)];
  const media::Picture shown = picture_of(s, front);
  const auto frame = media::Frame::in_buffer(shown.format, shown.width, shown.height,
                                             shown.bytesperline, shown.bytes);
  display::Image* b = back_image(s, target_size(s, s.natural));
  if (frame && b && s.rescale.convert(*frame, picture_of(s, *b))) put_back(s);
}

void expose_handler(Widget, XtPointer, XEvent* event, Boolean*) {
  PictureArea& s = run->screen;
  if (event->type == Expose && event->xexpose.count == 0 && s.front >= 0)
    s.images[static_cast<std::size_t>(s.front)].put(XtWindow(s.xwa->viewport), s.xwa->gc);
}

// ---- the stream -----------------------------------------------------------

void say_sender(const PacketHeader& h) {
  const sockaddr_in& from = run->rx->name[0];
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
  std::printf("caprecv: showing session %u from %s port %u\n", h.session, address,
              ntohs(from.sin_port));
}

// What went missing before frame `frame`.
void say_missing(std::uint32_t frame, const ReceivePath::Before& b) {
  if (b.missing == 1) {
    std::printf("caprecv: frame %u missing (%s)\n", frame - 1,
                b.never > 0 ? "never arrived" : "incomplete");
  } else {
    std::printf("caprecv: frames %u to %u missing (%llu never arrived, %llu incomplete)\n",
                frame - b.missing, frame - 1, static_cast<unsigned long long>(b.never),
                static_cast<unsigned long long>(b.incomplete));
  }
}

void take_message() {
  const PacketHeader& h = run->message.header;
  ReceivePath& path = *run->path;
  const ReceivePath::Outcome outcome = path.take(run->message, receive_counts(run->rx));
  if (verbose) {
    if (path.before().new_stream) say_sender(h);
    if (path.before().missing > 0) say_missing(h.frame, path.before());
  }
  switch (outcome) {
    case ReceivePath::Outcome::held:
      ++run->counts.held;
      if (verbose) std::printf("caprecv: frame %u held until a key frame\n", h.frame);
      break;
    case ReceivePath::Outcome::undecodable:
      ++run->counts.undecodable;
      if (verbose) std::printf("caprecv: frame %u did not decode: %s\n", h.frame, path.error());
      break;
    case ReceivePath::Outcome::picture:
      if (!show_picture(run->screen, path)) {
        ++run->counts.undecodable;
        if (verbose) std::printf("caprecv: frame %u did not decode: %s\n", h.frame, path.error());
        break;
      }
      ++run->counts.shown;
      if (!run->codec) title_codec(path.codec());
      if (verbose) {
        // The moment the server has the picture (the same clock as capsend's
        // "ready at").
        XSync(run->screen.display, False);
        std::printf("caprecv: frame %u shown at %.6f s\n", h.frame, seconds_now());
      }
      break;
  }
}

// Reads the options; false when the run ends here with `status`.
bool read_options(int argc, char** argv, int* status) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-C") == 0) {
      if (i + 1 >= argc) {
        std::printf("Option -C needs an argument\n");
        *status = 1;
        return false;
      }
      if (!set_codec(run->param, argv[++i])) {
        std::printf("Specifiy your codec mode\n");
        *status = 0;
        return false;
      }
      run->codec = run->param->codec;
    } else if (std::strcmp(argv[i], "-v") == 0) {
      verbose = 1;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  static Run the_run;
  run = &the_run;

  run->param = init_RxVidParam(argc, argv);
  if (!run->param) {
    std::printf("Cannot make the session parameters: out of memory\n");
    return 1;
  }
  if (int status = 0; !read_options(argc, argv, &status)) return status;
  // "-v" lets the codec libraries' own messages through too.
  if (verbose) media::set_library_log(media::print_library_line);
  if (run->codec) title_codec(*run->codec);

  run->rx = initialize_receive(run->param, kMediaVideo);
  if (!run->rx) return 1;  // the library has said why
  receive_keep_sender(run->rx, kKeepSenderMs);
  run->path.emplace(run->codec);

  Viewer viewer{&run->vimage,
                &run->v4l2,
                &run->xwa,
                &run->stditem,
                &run->widgets,
                ViewerFlavour{kZoomSizes, "%d x %d", quit_callback, zoom_callback, false, "1:1",
                              run->param->windowname},
                AdaptOption{}};
  viewer_window(&viewer, &argc, argv);
  PictureArea& s = run->screen;
  s.display = XtDisplay(run->xwa.viewport);
  s.xwa = &run->xwa;
  Display* d = s.display;
  const std::uint32_t layout = frame_buffer_format(d, DefaultRootWindow(d), &run->xwa);
  s.depth = run->xwa.xdepth == 32 ? 24 : run->xwa.xdepth;
  if (!display::pixel_layout(d, s.depth)) {
    std::printf("The display's depth %d has no pixel layout that pictures can be converted into\n",
                run->xwa.xdepth);
    return 1;
  }
  s.layout = layout;
  XtAddEventHandler(run->xwa.viewport, ExposureMask, False, expose_handler, nullptr);

  // SIGINT and SIGTERM end the run as Quit does. They are held back except
  // while the loop waits, so that one cannot slip in before the wait.
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  sigset_t held{}, waiting{};
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGTERM);
  sigprocmask(SIG_BLOCK, &held, &waiting);

  for (;;) {
    XFlush(d);
    pollfd fds[2] = {{run->rx->socket, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
    // Events already read from the connection do not show on it.
    const timespec now{0, 0};
    ppoll(fds, 2, QLength(d) > 0 ? &now : nullptr, &waiting);
    if (stop_signal) quit_run();
    if (fds[0].revents != 0) {
      for (int n = 0; n < kMessagesPerTurn && receive_message(run->rx, &run->message, 0) == 0; ++n)
        take_message();
    }
    viewer_dispatch(run->xwa.app);
  }
}
