// gst-rtx: GStreamer's rtpbin with retransmission (RFC 4588) as a sender or
// a receiver of one RTP stream, the reference peer of the benchmarks and
// tests. gst-launch-1.0 cannot connect rtpbin's auxiliary sender and receiver
// signals, which is all this program adds to a launch line.

#include <gst/gst.h>
#include <gst/net/gstnetaddressmeta.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <glib-unix.h>
#include <gio/gio.h>

#include <array>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Printed to standard output for --help or -h, and appended to the failure message when no mode is
// given at all.
constexpr std::string_view kUsage = R"(usage:
  gst-rtx send --to ADDR --port P [--ttl N] [--pt 96] [--rtx-pt 97] [--rtcp-port N] [-v]
               [--marks] -- SOURCE
  gst-rtx receive --port P [--group ADDR] [--latency MS] [--pt 96] [--rtx-pt 97] [-v]
                  [--marks] --caps CAPS -- SINK

GStreamer's rtpbin (rtp-profile=avpf) sending or receiving one RTP stream
with retransmission of lost packets (RFC 4588, rtprtxsend / rtprtxreceive,
payload type --rtx-pt for the retransmissions of --pt).

send: SOURCE is gst-launch syntax ending in an RTP payloader, e.g.
    'videotestsrc ! avenc_h263p ! rtph263ppay pt=96'
  RTP goes to ADDR:P, RTCP to ADDR:P+1; RTCP (receiver reports, NACK, PLI) is
  received on local port P+1 (--rtcp-port N: on N instead, for a receiver on
  the same host), and the reports go out from that port. --ttl: the hop limit
  of multicast packets (default 1).
receive: RTP is received on port P (--group ADDR: joins that multicast group),
  RTCP on P+1; CAPS are the stream's RTP caps, e.g.
    'application/x-rtp,media=video,encoding-name=H263-1998,clock-rate=90000,payload=96'
  SINK is gst-launch syntax from the depayloader on, e.g.
    'rtph263pdepay ! avdec_h263 ! fakesink'
  The jitter buffer waits --latency MS (default 200) and asks for lost packets
  again (NACK). RTCP goes to the address the sender's reports come from, or,
  before the first, to port P+1 of the host its RTP comes from (unless that
  is a loopback address: on one host the sender needs another RTCP port).

Both say 'gst-rtx: playing' on standard error once the pipeline plays (the
first start may spend a while building GStreamer's registry), and run until
SIGINT, SIGTERM or the end of the stream, then print one line:
  send:    gst-rtx: N packets sent, A retransmissions asked, X retransmitted
    N: RTP packets that left the payloader; A: retransmission requests
    (NACKed packets) that reached rtprtxsend; X: retransmissions it sent.
  receive: gst-rtx: R packets received, L lost, A retransmissions asked,
           X retransmitted packets received
    R: packets the jitter buffer passed on; L: packets it gave up as lost;
    A: retransmission requests it made (rtprtxreceive's count);
    X: retransmitted packets that arrived and matched a request.
-v: one line per frame, 'gst-rtx: frame TS at T': TS the RTP timestamp, T the
  moment in CLOCK_MONOTONIC seconds when its first packet left the payloader
  (send) or its buffer reached the sink's end (receive).
--marks: one line more per frame, for a benchmark's accounts:
  send:    'gst-rtx: coded TS B key' (or 'delta'): the frame's coded bytes as
           the payloader took them, and whether it stands alone;
  receive: 'gst-rtx: damaged from TS': packets went missing for good at or
           before the frame TS (after the last frame that ended whole).
Exit status 0, or 1 with the reason for a bad command line or a failed pipeline.
)";

// Counts from a system-wide clock, so -v lines from a sender and a receiver on the same host can
// be subtracted directly. For example, tv_sec 12 and tv_nsec 500000000 give 12.5.
double monotonic_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Writes the reason with the program's prefix and exits with status 1. Being noreturn lets make,
// parse_int and parse use it in place of a return value.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "gst-rtx: %s\n", why.c_str());
  std::exit(1);
}

// GStreamer's reference-counted objects, released with their owner.
struct ObjectUnref {
  // Drops the reference that a pad getter returned. unique_ptr never calls this for a null
  // pointer.
  void operator()(gpointer p) const { gst_object_unref(p); }
};
using Pad = std::unique_ptr<GstPad, ObjectUnref>;

// Callers never check for null, because a missing element ends the program here with the factory's
// name.
GstElement* make(const char* factory, const char* name = nullptr) {
  GstElement* e = gst_element_factory_make(factory, name);
  if (!e) fail(std::string("no GStreamer element ") + factory + " (is its plugin installed?)");
  return e;
}

// Succeeds only if from_chars consumes the whole text and the value lies in [low, high], both ends
// inclusive. "12x" fails because end stops before 'x'. A value too big for int fails through ec.
// "--pt 128" fails against 0..127.
int parse_int(std::string_view text, const char* what, int low, int high) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    fail(std::string(what) + " '" + std::string(text) + "' is not a number from " +
         std::to_string(low) + " to " + std::to_string(high));
  return value;
}

// Options are filled by parse. Only the sender reads to, ttl and rtcp_port, and only the receiver
// reads group, latency and caps.
struct Options {
  bool send = false;
  std::string to, group, caps, description;
  int port = 0;
  int rtcp_port = 0;  // 0: P + 1
  int ttl = 1;
  int latency = 200;
  int pt = 96;
  int rtx_pt = 97;
  bool verbose = false;
  bool marks = false;
};

// argv[1] picks the mode, and each option is accepted only in its mode. Everything after "--"
// becomes the gst-launch description. If "--" is missing, the loop reaches argc with the
// description empty, and parsing fails with "no SOURCE/SINK after --".
Options parse(int argc, char** argv) {
  if (argc < 2) fail(std::string("no mode given\n") + std::string(kUsage));
  Options o;
  const std::string_view mode = argv[1];
  if (mode == "--help" || mode == "-h") {
    std::fputs(kUsage.data(), stdout);
    std::exit(0);
  }
  if (mode != "send" && mode != "receive")
    fail("unknown mode '" + std::string(mode) + "' (send or receive)");
  o.send = mode == "send";
  int i = 2;
  // Moves i onto the option's value, so the loop's ++i then lands on the next option. An option in
  // last place fails instead of reading past argv.
  auto value = [&](std::string_view name) -> std::string_view {
    if (i + 1 >= argc) fail(std::string(name) + " needs a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      // Skips the "--" itself, so the joining loop below starts at the first word of the
      // description.
      ++i;
      break;
    }
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage.data(), stdout);
      std::exit(0);
    } else if (a == "-v") {
      o.verbose = true;
    } else if (a == "--marks") {
      o.marks = true;
    } else if (a == "--port") {
      // The upper bound is 65534, so RTCP's port P+1 is still a valid port; 65535 would make it
      // 65536.
      o.port = parse_int(value(a), "--port", 1, 65534);
    } else if (a == "--pt") {
      o.pt = parse_int(value(a), "--pt", 0, 127);
    } else if (a == "--rtx-pt") {
      o.rtx_pt = parse_int(value(a), "--rtx-pt", 0, 127);
    } else if (o.send && a == "--to") {
      o.to = value(a);
    } else if (o.send && a == "--ttl") {
      o.ttl = parse_int(value(a), "--ttl", 1, 255);
    } else if (o.send && a == "--rtcp-port") {
      // The upper bound is 65535, because this port is used as given, with no +1.
      o.rtcp_port = parse_int(value(a), "--rtcp-port", 1, 65535);
    } else if (!o.send && a == "--group") {
      o.group = value(a);
    } else if (!o.send && a == "--latency") {
      o.latency = parse_int(value(a), "--latency", 0, 60000);
    } else if (!o.send && a == "--caps") {
      o.caps = value(a);
    } else {
      fail("unknown option '" + std::string(a) + "' for " + std::string(mode));
    }
  }
  // Joins the remaining arguments with single spaces. ["videotestsrc", "!", "rtph263ppay"] becomes
  // "videotestsrc ! rtph263ppay", and an argument quoted as one word stays one word.
  for (; i < argc; ++i) o.description += std::string(o.description.empty() ? "" : " ") + argv[i];
  if (o.port == 0) fail("--port P is needed");
  if (o.send && o.to.empty()) fail("--to ADDR is needed");
  if (!o.send && o.caps.empty()) fail("--caps CAPS is needed");
  if (o.description.empty()) fail(o.send ? "no SOURCE after --" : "no SINK after --");
  // Retransmissions carry rtx_pt so that rtprtxreceive can tell them from the original packets;
  // equal values would leave the two indistinguishable.
  if (o.pt == o.rtx_pt) fail("--pt and --rtx-pt must differ");
  // Only build_sender reads this; the receiver always uses o.port + 1 for its RTCP socket.
  if (o.rtcp_port == 0) o.rtcp_port = o.port + 1;
  return o;
}

// The retransmission element inside rtpbin, in a bin with the pads that
// rtpbin's request-aux-sender / request-aux-receiver signals want.
GstElement* aux_bin(const char* factory, guint session, const Options& o, GstElement** out) {
  GstElement* bin = gst_bin_new(nullptr);
  GstElement* rtx = make(factory);
  // The map's field is named by the media payload type in decimal and holds the retransmission
  // type: with the defaults, field "96" holds 97.
  GstStructure* map = gst_structure_new("application/x-rtp-pt-map", std::to_string(o.pt).c_str(),
                                        G_TYPE_UINT, static_cast<guint>(o.rtx_pt), nullptr);
  g_object_set(rtx, "payload-type-map", map, nullptr);
  gst_structure_free(map);
  gst_bin_add(GST_BIN(bin), rtx);
  // The ghost pads are named by session, so session 0 gives the bin sink_0 and src_0 around the
  // rtx element.
  for (const char* dir : {"src", "sink"}) {
    // Pad releases the static pad's reference at the end of each pass; the ghost pad keeps its own
    // link to the target.
    Pad pad(gst_element_get_static_pad(rtx, dir));
    const std::string name = std::string(dir) + "_" + std::to_string(session);
    gst_element_add_pad(bin, gst_ghost_pad_new(name.c_str(), pad.get()));
  }
  *out = GST_ELEMENT(gst_object_ref(rtx));
  return bin;
}

// State shared by main, the bus watch and the pad probes, which run on streaming threads. mutex
// guards ts_of_pts and ts_next between the depayloader probe and the sink probe. rtcp_mutex guards
// the RTCP target, because RTP and RTCP arrive on separate threads.
struct App {
  Options options;
  GMainLoop* loop = nullptr;
  GstElement* pipeline = nullptr;
  GstElement* rtpbin = nullptr;
  GstElement* rtx = nullptr;     // rtprtxsend or rtprtxreceive, once rtpbin asked for it
  GstElement* jitter = nullptr;  // the receiver's jitter buffer, once made
  GstElement* rtcp_sink = nullptr;
  bool failed = false;
  bool said_playing = false;

  // Sender: packets and the timestamp of the last frame seen leaving the payloader.
  guint64 packets_sent = 0;
  // All packets of a frame carry one RTP timestamp, so a change of timestamp marks the first
  // packet of the next frame. Empty before the first packet.
  std::optional<guint32> last_sent_ts;
  // --marks: the payloader's last input, named by its first packet.
  std::optional<std::pair<gsize, bool>> coded;

  // Receiver: the RTP timestamp of each buffer time seen entering the
  // depayloader, so that a decoded frame at the sink's end can be named.
  std::mutex mutex;
  // A ring of (PTS, RTP timestamp) pairs. Once 512 distinct buffer times are stored, the oldest is
  // overwritten, and a frame that reaches the sink later than that prints nothing.
  std::array<std::pair<GstClockTime, guint32>, 512> ts_of_pts{};
  // The slot the next pair goes into; it wraps modulo 512.
  std::size_t ts_next = 0;
  // --marks: the last packet into the depayloader.
  std::optional<std::pair<guint16, bool>> last_in;  // sequence number, marker
  // The RTP timestamp of the packet in last_in, named as the damaged frame when a gap cuts that
  // frame short.
  guint32 last_in_ts = 0;
  std::mutex rtcp_mutex;
  // have_rtcp_target is set once any destination is known. rtcp_from_report is set once a sender
  // report fixed it, after which aim_rtcp changes nothing.
  bool have_rtcp_target = false;
  bool rtcp_from_report = false;
};

// Runs on the source bin's output, ahead of rtpbin, so retransmissions are never counted here.
// Each buffer counts as a packet even if it does not map as RTP. A coded size recorded by
// note_coded is printed against the timestamp of the first packet that follows it.
GstPadProbeReturn count_sent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& app = *static_cast<App*>(data);
  auto note = [&](GstBuffer* buffer) {
    ++app.packets_sent;
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    // A buffer that does not map as RTP is counted, but leaves the frame tracking untouched.
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
    const guint32 ts = gst_rtp_buffer_get_timestamp(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    // Prints on the first packet overall too, because an empty optional differs from every
    // timestamp.
    if (app.options.verbose && app.last_sent_ts != ts)
      std::printf("gst-rtx: frame %u at %.6f\n", ts, monotonic_seconds());
    if (app.coded) {
      std::printf("gst-rtx: coded %u %zu %s\n", ts, app.coded->first,
                  app.coded->second ? "key" : "delta");
      app.coded.reset();
    }
    app.last_sent_ts = ts;
  };
  // Registered for both buffers and buffer lists, so a list of three packets adds three to the
  // count, one buffer at a time.
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    note(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) note(gst_buffer_list_get(list, i));
  }
  // Flushed right away, so a caller reading through a pipe sees each line when it happens instead
  // of when the stdio buffer fills.
  if (app.options.verbose || app.options.marks) std::fflush(stdout);
  return GST_PAD_PROBE_OK;
}

// Runs on the payloader's input. A buffer without the DELTA_UNIT flag counts as a key frame. If a
// second input arrives before any packet leaves, it replaces the first.
GstPadProbeReturn note_coded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& app = *static_cast<App*>(data);
  if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info))
    app.coded = {gst_buffer_get_size(b), !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT)};
  return GST_PAD_PROBE_OK;
}

// Runs on the sink bin's input, after the jitter buffer. It skips buffers with no valid PTS or
// that do not map as RTP. Both --marks detection and the PTS ring are fed from here, and
// print_shown reads the ring.
GstPadProbeReturn note_timestamp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& app = *static_cast<App*>(data);
  auto note = [&](GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!GST_BUFFER_PTS_IS_VALID(buffer) || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
    const guint32 ts = gst_rtp_buffer_get_timestamp(&rtp);
    const guint16 sequence = gst_rtp_buffer_get_seq(&rtp);
    const bool marker = gst_rtp_buffer_get_marker(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    if (app.options.marks) {
      // A gap after a frame's last packet damages the next frame on, else
      // the frame it cut short.
      if (app.last_in && sequence != static_cast<guint16>(app.last_in->first + 1)) {
        std::printf("gst-rtx: damaged from %u\n", app.last_in->second ? ts : app.last_in_ts);
        std::fflush(stdout);
      }
      app.last_in = {sequence, marker};
      app.last_in_ts = ts;
    }
    std::lock_guard lock(app.mutex);
    // The slot written last, one before ts_next: ts_next 0 gives 511.
    const std::size_t last = (app.ts_next + app.ts_of_pts.size() - 1) % app.ts_of_pts.size();
    // A run of packets with one PTS takes a single slot, because repeats of the latest buffer time
    // are not stored again.
    if (app.ts_of_pts[last].first == GST_BUFFER_PTS(buffer)) return;
    app.ts_of_pts[app.ts_next] = {GST_BUFFER_PTS(buffer), ts};
    app.ts_next = (app.ts_next + 1) % app.ts_of_pts.size();
  };
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    note(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) note(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

// Runs on the sink element's input. It looks the buffer's PTS up in the ring, and if several slots
// match, the last one in array order wins. A buffer whose PTS is not there prints nothing.
GstPadProbeReturn print_shown(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& app = *static_cast<App*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  // Read before taking the lock, so time spent waiting for the depayloader probe is not part of
  // the reported moment.
  const double now = monotonic_seconds();
  std::optional<guint32> ts;
  {
    std::lock_guard lock(app.mutex);
    for (const auto& [pts, t] : app.ts_of_pts)
      if (pts == GST_BUFFER_PTS(buffer)) ts = t;
  }
  if (ts) {
    std::printf("gst-rtx: frame %u at %.6f\n", *ts, now);
    std::fflush(stdout);
  }
  return GST_PAD_PROBE_OK;
}

// The receiver learns where to send its RTCP: the address of the sender's
// reports, or before the first, port P+1 of the host its RTP comes from
// (unless that host is this one, where P+1 is our own port).
void aim_rtcp(App& app, GstBuffer* buffer, bool report) {
  // RTP and RTCP come on threads of their own.
  std::lock_guard lock(app.rtcp_mutex);
  // A target taken from a sender report is final. A target guessed from RTP is set only once, but
  // a later report may still replace it.
  if (app.rtcp_from_report || (app.have_rtcp_target && !report)) return;
  GstNetAddressMeta* meta = gst_buffer_get_net_address_meta(buffer);
  // Buffers without a network address give nothing to learn from.
  if (!meta || !G_IS_INET_SOCKET_ADDRESS(meta->addr)) return;
  if (report) {  // a sender report, not a receiver's (or our own, on one host)
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    // The second byte of an RTCP packet is its packet type, and 200 is a sender report (RTP's RFC
    // 3550). Only the first packet of a compound is checked.
    const bool sender_report = map.size >= 2 && map.data[1] == 200;
    gst_buffer_unmap(buffer, &map);
    if (!sender_report) return;
  }
  auto* address = G_INET_SOCKET_ADDRESS(meta->addr);
  GInetAddress* ip = g_inet_socket_address_get_address(address);
  // From a report, the sender's RTCP source port, which is its --rtcp-port. From RTP, the guessed
  // P+1 on the host the RTP came from.
  const int port = report ? g_inet_socket_address_get_port(address) : app.options.port + 1;
  // On one host, P+1 is this receiver's own rtcp_src port, so the guess would send RTCP to itself.
  if (!report && g_inet_address_get_is_loopback(ip)) return;  // that would be ourselves
  gchar* host = g_inet_address_to_string(ip);
  // Clearing first leaves exactly one destination, so a report's address replaces the guess made
  // from RTP instead of joining it.
  g_signal_emit_by_name(app.rtcp_sink, "clear");
  g_signal_emit_by_name(app.rtcp_sink, "add", host, port);
  g_free(host);
  app.have_rtcp_target = true;
  app.rtcp_from_report = report;
}
// Fed by the RTP udpsrc's output; it can only make the first guess.
GstPadProbeReturn learn_from_rtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info)) aim_rtcp(*static_cast<App*>(data), b, false);
  return GST_PAD_PROBE_OK;
}
// Fed by the RTCP udpsrc's output; only sender reports among these buffers set the target.
GstPadProbeReturn learn_from_rtcp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info)) aim_rtcp(*static_cast<App*>(data), b, true);
  return GST_PAD_PROBE_OK;
}

// rtpbin asks for this with the session number, and the rtx element is kept in app.rtx for the
// summary.
GstElement* on_aux_sender(GstElement*, guint session, gpointer data) {
  auto& app = *static_cast<App*>(data);
  return aux_bin("rtprtxsend", session, app.options, &app.rtx);
}
GstElement* on_aux_receiver(GstElement*, guint session, gpointer data) {
  auto& app = *static_cast<App*>(data);
  return aux_bin("rtprtxreceive", session, app.options, &app.rtx);
}
// Gives rtpbin the --caps for the media payload type and nothing for any other.
GstCaps* on_pt_map(GstElement*, guint, guint pt, gpointer data) {
  auto& app = *static_cast<App*>(data);
  if (static_cast<int>(pt) != app.options.pt) return nullptr;
  return gst_caps_from_string(app.options.caps.c_str());
}
void on_new_jitterbuffer(GstElement*, GstElement* jitter, guint, guint, gpointer data) {
  auto& app = *static_cast<App*>(data);
  // Only the first jitter buffer is kept, with its own reference, for the statistics in
  // print_summary.
  if (!app.jitter) app.jitter = GST_ELEMENT(gst_object_ref(jitter));
}

// rtpbin's receive pad appears with the stream: link it to the sink bin.
void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  // data is the SINK bin. Only rtpbin's receive pads are taken; once the sink is linked, later
  // pads, such as another stream's, stay unlinked. A failed link is reported but does not stop the
  // program.
  auto* sink = static_cast<GstElement*>(data);
  const gchar* name = GST_PAD_NAME(pad);
  if (!g_str_has_prefix(name, "recv_rtp_src_")) return;
  Pad target(gst_element_get_static_pad(sink, "sink"));
  if (gst_pad_is_linked(target.get())) return;
  if (gst_pad_link(pad, target.get()) != GST_PAD_LINK_OK)
    std::fprintf(stderr, "gst-rtx: linking rtpbin's %s to the sink failed\n", name);
}

// An end of stream quits the loop with status 0. An error prints the failing element and marks the
// run failed, so main exits with 1. Returning TRUE keeps the watch installed.
gboolean on_bus(GstBus*, GstMessage* message, gpointer data) {
  auto& app = *static_cast<App*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      g_main_loop_quit(app.loop);
      break;
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(message, &error, &debug);
      std::fprintf(stderr, "gst-rtx: %s failed: %s (%s)\n", GST_OBJECT_NAME(message->src),
                   error->message, debug ? debug : "");
      g_clear_error(&error);
      g_free(debug);
      app.failed = true;
      g_main_loop_quit(app.loop);
      break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
      // Said once, so that a caller can wait until the stream can flow
      // (a first start may spend a while building GStreamer's registry).
      GstState state = GST_STATE_NULL;
      gst_message_parse_state_changed(message, nullptr, &state, nullptr);
      // Child elements post their own state changes; only the pipeline's own transition to PLAYING
      // counts.
      if (GST_MESSAGE_SRC(message) == GST_OBJECT(app.pipeline) && state == GST_STATE_PLAYING &&
          !app.said_playing) {
        app.said_playing = true;
        std::fprintf(stderr, "gst-rtx: playing\n");
      }
      break;
    }
    default:
      break;
  }
  return TRUE;
}

// Quitting lets main print the summary before shutting down. Keeping the source means a second
// signal is handled the same way.
gboolean on_signal(gpointer data) {
  g_main_loop_quit(static_cast<App*>(data)->loop);
  return G_SOURCE_CONTINUE;
}

GstElement* parse_bin(const std::string& description, const char* what) {
  GError* error = nullptr;
  // TRUE ghosts the description's unlinked pads; build_sender and build_receiver then fetch them
  // as "src" and "sink".
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  if (!bin) {
    const std::string why = error ? error->message : "unknown reason";
    g_clear_error(&error);
    fail(std::string(what) + " '" + description + "' does not parse: " + why);
  }
  // A bin together with an error means parsing recovered, so the message is shown as a warning.
  if (error) {  // parsed, with a warning (e.g. a property unknown)
    std::fprintf(stderr, "gst-rtx: %s: %s\n", what, error->message);
    g_clear_error(&error);
  }
  return bin;
}

// A null pad name leaves the choice of pad to GStreamer, and the failure message then leaves that
// name out.
void link_or_fail(GstElement* from, const char* from_pad, GstElement* to, const char* to_pad) {
  if (!gst_element_link_pads(from, from_pad, to, to_pad))
    fail(std::string("linking ") + GST_ELEMENT_NAME(from) + (from_pad ? ":" : "") +
         (from_pad ? from_pad : "") + " to " + GST_ELEMENT_NAME(to) + ":" + (to_pad ? to_pad : "") +
         " failed");
}

// Brings a udpsrc to READY so that its socket exists, and returns the socket.
GSocket* opened_socket(GstElement* udpsrc, int port) {
  // The udpsrc binds its port when it enters READY, so a port already in use fails here, before
  // the pipeline starts.
  if (gst_element_set_state(udpsrc, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    fail("opening UDP port " + std::to_string(port) + " failed (in use?)");
  GSocket* socket = nullptr;
  // g_object_get hands over a reference to the socket, which the callers drop once the udpsink
  // holds the socket.
  g_object_get(udpsrc, "used-socket", &socket, nullptr);
  if (!socket) fail("UDP port " + std::to_string(port) + " has no socket");
  return socket;
}

// Data flows from SOURCE, through an optional capsfilter, into rtpbin's send_rtp_sink_0 and out to
// ADDR:P. rtpbin's RTCP goes to ADDR:P+1, and RTCP from the receiver enters on rtcp_port. The
// elements are added to the pipeline before opened_socket changes the state of rtcp_src.
void build_sender(App& app) {
  const Options& o = app.options;
  GstElement* source = parse_bin(o.description, "SOURCE");
  GstElement* rtp_sink = make("udpsink", "rtp_sink");
  // With sync off, packets leave as soon as they arrive instead of waiting for the clock. With
  // async off, the sink does not hold up the pipeline's start waiting for a first buffer.
  g_object_set(rtp_sink, "host", o.to.c_str(), "port", o.port, "ttl-mc", o.ttl, "sync", FALSE,
               "async", FALSE, nullptr);
  GstElement* rtcp_src = make("udpsrc", "rtcp_src");
  g_object_set(rtcp_src, "port", o.rtcp_port, nullptr);
  app.rtcp_sink = make("udpsink", "rtcp_sink");
  // The destination is always P+1 on ADDR; --rtcp-port changes only the local port.
  g_object_set(app.rtcp_sink, "host", o.to.c_str(), "port", o.port + 1, "ttl-mc", o.ttl, "sync",
               FALSE, "async", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(app.pipeline), source, app.rtpbin, rtp_sink, rtcp_src, app.rtcp_sink,
                   nullptr);
  // Reports leave from the port that the requests come to.
  GSocket* socket = opened_socket(rtcp_src, o.rtcp_port);
  // With close-socket off, the udpsink leaves the shared socket to rtcp_src, which opened it.
  g_object_set(app.rtcp_sink, "socket", socket, "close-socket", FALSE, nullptr);
  g_object_unref(socket);

  // Connected before any send pad is requested from rtpbin.
  g_signal_connect(app.rtpbin, "request-aux-sender", G_CALLBACK(on_aux_sender), &app);
  Pad out(gst_element_get_static_pad(source, "src"));
  if (!out) fail("SOURCE '" + o.description + "' has no free output (end it in a payloader)");
  GstElement* payloader = source;
  // The source bin's src is a ghost pad, and the parent of its target is the description's last
  // element, normally the payloader. The reference from get_parent_element is dropped below, and
  // Pad drops the target's.
  if (Pad target{gst_ghost_pad_get_target(GST_GHOST_PAD(out.get()))})
    if (GstElement* last = gst_pad_get_parent_element(target.get())) {
      // rtph263ppay does not settle its caps with rtpbin unless told f=1.
      GstElementFactory* factory = gst_element_get_factory(last);
      if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "rtph263ppay") {
        // The capsfilter now sits between SOURCE and rtpbin, so payloader names whatever element
        // links to send_rtp_sink_0.
        payloader = make("capsfilter");
        GstCaps* caps = gst_caps_from_string("application/x-rtp,f=(string)1");
        g_object_set(payloader, "caps", caps, nullptr);
        gst_caps_unref(caps);
        gst_bin_add(GST_BIN(app.pipeline), payloader);
        link_or_fail(source, "src", payloader, "sink");
      }
      if (o.marks) {
        // The payloader's input shows each coded frame once, before it is split into packets.
        Pad in(gst_element_get_static_pad(last, "sink"));
        if (in) gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_BUFFER, note_coded, &app, nullptr);
      }
      gst_object_unref(last);
    }
  // Placed on SOURCE's output, ahead of the capsfilter, so the count covers the payloader's
  // packets only.
  gst_pad_add_probe(
      out.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      count_sent, &app, nullptr);
  link_or_fail(payloader, "src", app.rtpbin, "send_rtp_sink_0");
  link_or_fail(app.rtpbin, "send_rtp_src_0", rtp_sink, "sink");
  link_or_fail(app.rtpbin, "send_rtcp_src_0", app.rtcp_sink, "sink");
  link_or_fail(rtcp_src, "src", app.rtpbin, "recv_rtcp_sink_0");
}

// Data flows from rtp_src on P, into recv_rtp_sink_0, through the jitter buffer and rtx, then,
// once on_pad_added links it, into SINK. rtcp_src on P+1 feeds recv_rtcp_sink_0. rtpbin's RTCP
// goes to the multiudpsink, whose destination aim_rtcp sets. All signals and probes are in place
// before the links are made.
void build_receiver(App& app) {
  const Options& o = app.options;
  GstCaps* caps = gst_caps_from_string(o.caps.c_str());
  if (!caps) fail("--caps '" + o.caps + "' does not parse");
  GstElement* sink = parse_bin(o.description, "SINK");
  GstElement* rtp_src = make("udpsrc", "rtp_src");
  GstElement* rtcp_src = make("udpsrc", "rtcp_src");
  // buffer-size asks for a 2 MiB (1 << 21) kernel receive buffer on the RTP socket.
  g_object_set(rtp_src, "port", o.port, "caps", caps, "buffer-size", 1 << 21, nullptr);
  g_object_set(rtcp_src, "port", o.port + 1, nullptr);
  gst_caps_unref(caps);
  if (!o.group.empty())
    for (GstElement* src : {rtp_src, rtcp_src})
      g_object_set(src, "address", o.group.c_str(), "auto-multicast", TRUE, nullptr);
  // No destination until the sender is known.
  app.rtcp_sink = make("multiudpsink", "rtcp_sink");
  g_object_set(app.rtcp_sink, "sync", FALSE, "async", FALSE, nullptr);
  // do-retransmission makes the jitter buffer send NACKs for missing packets; latency is in
  // milliseconds.
  g_object_set(app.rtpbin, "do-retransmission", TRUE, "latency", o.latency, nullptr);
  gst_bin_add_many(GST_BIN(app.pipeline), rtp_src, rtcp_src, app.rtpbin, app.rtcp_sink, sink,
                   nullptr);
  if (o.group.empty()) {
    // Reports and requests leave from P+1 (a multicast socket is bound to the group).
    GSocket* socket = opened_socket(rtcp_src, o.port + 1);
    g_object_set(app.rtcp_sink, "socket", socket, "close-socket", FALSE, nullptr);
    g_object_unref(socket);
  }

  g_signal_connect(app.rtpbin, "request-aux-receiver", G_CALLBACK(on_aux_receiver), &app);
  g_signal_connect(app.rtpbin, "request-pt-map", G_CALLBACK(on_pt_map), &app);
  g_signal_connect(app.rtpbin, "new-jitterbuffer", G_CALLBACK(on_new_jitterbuffer), &app);
  g_signal_connect(app.rtpbin, "pad-added", G_CALLBACK(on_pad_added), sink);

  // Each udpsrc's output teaches aim_rtcp where RTCP should go.
  for (auto [src, probe] : {std::pair<GstElement*, GstPadProbeCallback>{rtp_src, learn_from_rtp},
                            {rtcp_src, learn_from_rtcp}}) {
    Pad pad(gst_element_get_static_pad(src, "src"));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, probe, &app, nullptr);
  }
  Pad in(gst_element_get_static_pad(sink, "sink"));
  // The probe below sees every packet on its way into the depayloader.
  if (!in) fail("SINK '" + o.description + "' has no free input (start it with a depayloader)");
  gst_pad_add_probe(
      in.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      note_timestamp, &app, nullptr);
  if (o.verbose) {
    // The sink's end: the element of the bin flagged as a sink.
    GstIterator* it = gst_bin_iterate_sinks(GST_BIN(sink));
    GValue item = G_VALUE_INIT;
    // Only the first sink element found gets the probe. item holds a reference until it is unset,
    // so end stays valid while the probe is added.
    if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* end = GST_ELEMENT(g_value_get_object(&item));
      Pad pad(gst_element_get_static_pad(end, "sink"));
      if (pad) gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, print_shown, &app, nullptr);
      g_value_unset(&item);
    } else {
      std::fprintf(stderr, "gst-rtx: SINK has no sink element; -v prints nothing\n");
    }
    gst_iterator_free(it);
  }
  link_or_fail(rtp_src, "src", app.rtpbin, "recv_rtp_sink_0");
  link_or_fail(rtcp_src, "src", app.rtpbin, "recv_rtcp_sink_0");
  link_or_fail(app.rtpbin, "send_rtcp_src_0", app.rtcp_sink, "sink");
}

// Returns 0 for a missing element, for example when rtpbin never asked for an rtx element.
guint uint_property(GstElement* element, const char* name) {
  guint value = 0;
  if (element) g_object_get(element, name, &value, nullptr);
  return value;
}

void print_summary(App& app) {
  if (app.options.send) {
    std::printf("gst-rtx: %llu packets sent, %u retransmissions asked, %u retransmitted\n",
                static_cast<unsigned long long>(app.packets_sent),
                uint_property(app.rtx, "num-rtx-requests"),
                uint_property(app.rtx, "num-rtx-packets"));
    return;
  }
  // Stay 0 when no jitter buffer was made or it gave no statistics.
  guint64 pushed = 0, lost = 0;
  if (app.jitter) {
    GstStructure* stats = nullptr;
    g_object_get(app.jitter, "stats", &stats, nullptr);
    if (stats) {
      gst_structure_get_uint64(stats, "num-pushed", &pushed);
      gst_structure_get_uint64(stats, "num-lost", &lost);
      gst_structure_free(stats);
    }
  }
  std::printf(
      "gst-rtx: %llu packets received, %llu lost, %u retransmissions asked, %u retransmitted "
      "packets received\n",
      static_cast<unsigned long long>(pushed), static_cast<unsigned long long>(lost),
      uint_property(app.rtx, "num-rtx-requests"), uint_property(app.rtx, "num-rtx-assoc-packets"));
}

}  // namespace

int main(int argc, char** argv) {
  // GStreamer's own option parser would take the "--" before SOURCE or SINK.
  App app;
  app.options = parse(argc, argv);
  // Getting no arguments, GStreamer never sees argv, which parse has already handled.
  gst_init(nullptr, nullptr);
  app.loop = g_main_loop_new(nullptr, FALSE);
  app.pipeline = gst_pipeline_new("gst-rtx");
  app.rtpbin = make("rtpbin", "rtpbin");
  // rtp-profile is an enum property, so it is set from its string name.
  gst_util_set_object_arg(G_OBJECT(app.rtpbin), "rtp-profile", "avpf");
  if (app.options.send)
    build_sender(app);
  else
    build_receiver(app);

  GstBus* bus = gst_element_get_bus(app.pipeline);
  gst_bus_add_watch(bus, on_bus, &app);
  gst_object_unref(bus);
  // These handlers run from the main loop, not inside the signal handler, so quitting the loop
  // from on_signal is allowed.
  g_unix_signal_add(SIGINT, on_signal, &app);
  g_unix_signal_add(SIGTERM, on_signal, &app);

  // If the start fails, pending main-context work is drained, so the bus watch still prints the
  // elements' errors, and then the program exits with 1.
  if (gst_element_set_state(app.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::fprintf(stderr, "gst-rtx: the pipeline does not start\n");
    // The bus says why.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    gst_element_set_state(app.pipeline, GST_STATE_NULL);
    return 1;
  }
  g_main_loop_run(app.loop);
  // The summary is printed before the pipeline goes to NULL, while the jitter buffer and rtx
  // element still hold their counters.
  print_summary(app);
  std::fflush(stdout);
  gst_element_set_state(app.pipeline, GST_STATE_NULL);
  // These drop the references taken in aux_bin and on_new_jitterbuffer; the pipeline owns every
  // other element.
  if (app.rtx) gst_object_unref(app.rtx);
  if (app.jitter) gst_object_unref(app.jitter);
  gst_object_unref(app.pipeline);
  g_main_loop_unref(app.loop);
  return app.failed ? 1 : 0;
}
