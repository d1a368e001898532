// caprecv: shows the live video that capsend --send sends, in a window like
// the viewer's (a Zoom menu that scales the picture, and Quit), titled with
// the receiving parameter record's window name.
//
//   caprecv [-C codec] [-v] [--port N] [--group ADDR] [--sdp FILE]
//           [--latency MS] [toolkit options]
//
// Two ways in at once, whichever comes: RTP on port 5004 (RTCP on 5005),
// through a jitter buffer that asks for lost packets again and for a key
// frame when a frame cannot be repaired in time, and the transport's
// datagrams on port 3752.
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
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "codec_names.h"
#include "depacketizer.h"
#include "display/image.h"
#include "long_options.h"
#include "media/log.h"
#include "params.h"
#include "receive_path.h"
#include "sdp.h"
#include "session.h"
#include "transceive.h"
#include "vdo.h"

namespace display = lanav::display;
namespace media = lanav::media;
namespace rtp = lanav::rtp;
namespace payload = lanav::rtp::payload;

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
  std::uint64_t rtp_incomplete = 0;  // RTP frames dropped for packets that never came
  std::uint64_t rtp_malformed = 0;   // RTP frames dropped as not of their format
};

// The largest frame taken over RTP (another program's JPEG may be large).
constexpr std::size_t kMaxRtpFrame = std::size_t{4} << 20;
// RTP stream numbers begin here, above every process id that numbers a
// datagram stream, so that the two never look like one stream.
constexpr std::uint32_t kRtpStreams = 0x80000000u;

// The RTP way in: the session, the stream's format (from --sdp, else from
// each packet's payload type) and its depacketizer.
struct RtpIn {
  std::unique_ptr<rtp::Receiver> receiver;
  std::optional<payload::SdpStream> described;  // --sdp
  std::unique_ptr<payload::Depacketizer> depacketizer;
  std::optional<payload::Encoding> encoding;  // the depacketizer's
  std::uint32_t stream = kRtpStreams;         // ReceivePath's session of the RTP stream
  std::uint32_t frames = 0;                   // whole frames taken, for -v
  std::uint64_t dropped = 0;                  // since the last frame taken
  bool after_gap = false;                     // the last delivery was a gap
  std::uint64_t foreign_payloads = 0;
};

// What the wire options of the command line say.
struct RtpOptions {
  std::optional<int> port;
  std::optional<in_addr> group;
  const char* sdp = nullptr;
  std::optional<int> latency_ms;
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
  RtpOptions rtp_options;
  RtpIn rtp;
  std::uint64_t reasm_fails = 0;  // the kernel's count at the start
  bool said_reasm = false;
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
      static_cast<unsigned long long>(c.lost),
      static_cast<unsigned long long>(c.incomplete + run->counts.rtp_incomplete),
      static_cast<unsigned long long>(c.malformed + run->counts.rtp_malformed),
      static_cast<unsigned long long>(run->counts.undecodable),
      static_cast<unsigned long long>(run->counts.held));
  if (c.foreign > 0)
    std::printf("Passed over %llu datagrams of other senders\n",
                static_cast<unsigned long long>(c.foreign));
  const rtp::JitterCounts& j = run->rtp.receiver->jitter_counts();
  std::printf("Repaired: %llu packets asked again, %llu recovered, %llu key frames asked\n",
              static_cast<unsigned long long>(j.asked),
              static_cast<unsigned long long>(j.recovered),
              static_cast<unsigned long long>(run->rtp.receiver->counts().key_frames_asked));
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

// Shows, holds or counts what ReceivePath made of frame `frame`.
void show_outcome(ReceivePath::Outcome outcome, std::uint32_t frame) {
  ReceivePath& path = *run->path;
  switch (outcome) {
    case ReceivePath::Outcome::held:
      ++run->counts.held;
      if (verbose) std::printf("caprecv: frame %u held until a key frame\n", frame);
      break;
    case ReceivePath::Outcome::undecodable:
      ++run->counts.undecodable;
      if (verbose) std::printf("caprecv: frame %u did not decode: %s\n", frame, path.error());
      break;
    case ReceivePath::Outcome::picture:
      if (!show_picture(run->screen, path)) {
        ++run->counts.undecodable;
        if (verbose) std::printf("caprecv: frame %u did not decode: %s\n", frame, path.error());
        break;
      }
      ++run->counts.shown;
      if (!run->codec) title_codec(path.codec());
      if (verbose) {
        // The moment the server has the picture (the same clock as capsend's
        // "ready at").
        XSync(run->screen.display, False);
        std::printf("caprecv: frame %u shown at %.6f s\n", frame, seconds_now());
      }
      break;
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
  show_outcome(outcome, h.frame);
}

// ---- RTP --------------------------------------------------------------------

// The format of a packet of payload type `type`: the description's, else
// the static types' and, for a dynamic one, H.263 (what capsend sends).
std::optional<payload::Encoding> encoding_of(std::uint8_t type) {
  const RtpIn& r = run->rtp;
  if (r.described) {
    if (type != r.described->payload_type) return std::nullopt;
    return r.described->encoding;
  }
  for (const payload::Encoding e : {payload::Encoding::jpeg, payload::Encoding::mpeg1}) {
    if (payload::static_payload_type(e) == type) return e;
  }
  if (type >= 96) return payload::Encoding::h263;
  return std::nullopt;
}

// A frame was dropped: it broke its format, or packets of it never came
// (the stream was first heard in the middle of it). What follows is held
// until a key frame, which is asked for.
void rtp_dropped(rtp::Time now, bool missing) {
  RtpIn& r = run->rtp;
  ++r.dropped;
  ++(missing ? run->counts.rtp_incomplete : run->counts.rtp_malformed);
  if (verbose) std::printf("caprecv: RTP frame dropped: %s\n", r.depacketizer->error());
  r.receiver->request_key_frame(now);
}

void take_rtp_frame() {
  RtpIn& r = run->rtp;
  ReceivePath& path = *run->path;
  const ReceivePath::Received frame{r.stream, r.depacketizer->frame(), 0, 0, 0, r.dropped};
  r.dropped = 0;
  const ReceivePath::Outcome outcome = path.take(frame);
  if (verbose && path.before().new_stream)
    std::printf("caprecv: showing an RTP stream of %s\n", payload::encoding_name(*r.encoding));
  show_outcome(outcome, r.frames++);
}

void take_delivery(const rtp::Delivery& d, rtp::Time now) {
  RtpIn& r = run->rtp;
  if (d.gap) {
    if (d.lost == 0) {
      // The sender started afresh: a new stream, whose numbers begin anew.
      ++r.stream;
      r.dropped = 0;
      r.depacketizer.reset();
      return;
    }
    // Whether or not a frame was in progress, what follows may build on
    // what went missing.
    if (r.depacketizer) r.depacketizer->gap();
    r.after_gap = true;
    ++r.dropped;
    ++run->counts.rtp_incomplete;
    if (verbose) std::printf("caprecv: %u RTP packets given up\n", d.lost);
    return;
  }
  const auto encoding = encoding_of(d.payload_type);
  if (!encoding) {
    ++r.foreign_payloads;
    return;
  }
  if (!r.depacketizer || r.encoding != encoding) {
    r.depacketizer = payload::Depacketizer::create(*encoding, 1, kMaxRtpFrame);
    r.encoding = encoding;
  }
  const payload::PayloadPacket packet{d.sequence, d.timestamp, d.marker, d.payload};
  const payload::Depacketizer::Outcome out = r.depacketizer->push(packet);
  // The packet after a gap drops again what the gap dropped: counted once.
  if (out.dropped && !r.after_gap) rtp_dropped(now, out.missing);
  r.after_gap = false;
  if (out.frame) take_rtp_frame();
}

void serve_rtp() {
  rtp::Receiver& receiver = *run->rtp.receiver;
  const rtp::Time now = rtp::Clock::now();
  receiver.service(now);
  rtp::Delivery d;
  while (receiver.next(now, d)) take_delivery(d, now);
}

// The kernel's count of datagrams whose fragments it gave up reassembling
// (ReasmFails in /proc/net/snmp); 0 when it cannot be read.
std::uint64_t reassembly_failures() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (!names.starts_with("Ip:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "ReasmFails") return std::strtoull(value.c_str(), nullptr, 10);
    }
  }
  return 0;
}

// Says once when fragments of datagrams time out.
void watch_reassembly() {
  if (run->said_reasm) return;
  if (reassembly_failures() <= run->reasm_fails) return;
  run->said_reasm = true;
  std::printf(
      "caprecv: fragments of datagrams are timing out (the kernel's ReasmFails rose): the "
      "datagram mode needs a link without loss; send with capsend's default, RTP\n");
}

// Opens the RTP session: --sdp's stream, or the port and group given.
bool open_rtp() {
  const RtpOptions& o = run->rtp_options;
  rtp::ReceiverConfig config;
  if (o.sdp) {
    std::ifstream file(o.sdp);
    if (!file) {
      std::printf("Cannot read the session description %s: %s\n", o.sdp, std::strerror(errno));
      return false;
    }
    std::string text(payload::kMaxSdpSize + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    std::string why;
    run->rtp.described = payload::parse_sdp(text, payload::Media::video, &why);
    if (!run->rtp.described) {
      std::printf("Nothing to receive in %s: %s\n", o.sdp, why.c_str());
      return false;
    }
    const payload::SdpStream& st = *run->rtp.described;
    config.port = static_cast<std::uint16_t>(st.port);
    if (st.multicast) {
      in_addr group{};
      if (inet_pton(AF_INET, st.address.c_str(), &group) == 1) config.group = group;
    }
    if (st.rtx_payload_type >= 0)
      config.rtx_payload_type = static_cast<std::uint8_t>(st.rtx_payload_type);
  }
  if (o.port) config.port = static_cast<std::uint16_t>(*o.port);
  if (o.group) config.group = o.group;
  if (o.latency_ms) config.jitter.latency_cap = std::chrono::milliseconds(*o.latency_ms);
  config.jitter.max_payload = 65536;
  std::string why;
  run->rtp.receiver = rtp::Receiver::open(config, why);
  if (!run->rtp.receiver) {
    std::printf("Cannot receive RTP: %s\n", why.c_str());
    return false;
  }
  if (verbose)
    run->rtp.receiver->set_log(
        [](const std::string& line) { std::printf("caprecv: %s\n", line.c_str()); });
  return true;
}

// The RTP options; false when one is refused (said).
bool read_rtp_option(int argc, char** argv, int* i) {
  RtpOptions& o = run->rtp_options;
  bool missing = false;
  if (const char* v = long_value(argc, argv, i, "--port", &missing)) {
    const auto n = rtp_port("--port", v);
    if (!n) return false;
    o.port = *n;
  } else if (const char* v = long_value(argc, argv, i, "--group", &missing)) {
    in_addr a{};
    if (inet_pton(AF_INET, v, &a) != 1 || !IN_MULTICAST(ntohl(a.s_addr))) {
      std::printf(
          "Option --group takes an IPv4 multicast address (224.0.0.0 to 239.255.255.255), "
          "not \"%s\"\n",
          v);
      return false;
    }
    o.group = a;
  } else if (const char* v = long_value(argc, argv, i, "--sdp", &missing)) {
    o.sdp = v;
  } else if (const char* v = long_value(argc, argv, i, "--latency", &missing)) {
    const auto n = number_in("--latency", v, 10, 10000);
    if (!n) return false;
    o.latency_ms = *n;
  }
  return !missing;
}

// Reads the options; false when the run ends here with `status`.
bool read_options(int argc, char** argv, int* status) {
  for (int i = 1; i < argc; ++i) {
    if (!read_rtp_option(argc, argv, &i)) {
      *status = 1;
      return false;
    }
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
  if (!open_rtp()) return 1;
  run->reasm_fails = reassembly_failures();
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

  rtp::Receiver& receiver = *run->rtp.receiver;
  auto next_watch = rtp::Clock::now();
  for (;;) {
    XFlush(d);
    std::array<pollfd, 4> fds{
        pollfd{run->rx->socket, POLLIN, 0}, pollfd{ConnectionNumber(d), POLLIN, 0},
        pollfd{receiver.rtp_fd(), POLLIN, 0}, pollfd{receiver.rtcp_fd(), POLLIN, 0}};
    // Events already read from the connection do not show on it. The wait
    // ends when the RTP session has something due, and at least once a
    // second for the watch on the kernel's reassembly.
    const rtp::Time now = rtp::Clock::now();
    const rtp::Time until = std::min(receiver.next_wakeup(), next_watch);
    const auto wait =
        QLength(d) > 0 ? rtp::Duration::zero() : std::max(rtp::Duration::zero(), until - now);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000),
                           static_cast<long>(ns % 1000000000)};
    ppoll(fds.data(), fds.size(), &timeout, &waiting);
    if (stop_signal) quit_run();
    if (fds[0].revents != 0) {
      for (int n = 0; n < kMessagesPerTurn && receive_message(run->rx, &run->message, 0) == 0; ++n)
        take_message();
    }
    serve_rtp();
    if (rtp::Clock::now() >= next_watch) {
      watch_reassembly();
      next_watch = rtp::Clock::now() + std::chrono::seconds(1);
    }
    viewer_dispatch(run->xwa.app);
  }
}
