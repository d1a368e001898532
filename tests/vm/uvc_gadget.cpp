// The userspace half of the test VM's UVC camera. It builds a USB gadget with
// the kernel's UVC function in configfs and binds it to the emulated
// controller, whose host side then shows a uvcvideo camera; it answers the
// host's class requests (format negotiation, a few controls) and streams the
// test picture (uvc_pattern.h), one frame per negotiated interval.
//
//   uvc-gadget [-v]      -v: log every request and stream change on stderr
//
// Offers YUYV at 176x144, 352x288 and 640x480 and MJPEG at 640x480 and
// 1280x720, each at 1/30, 1/15 and 1/10 s, and YUYV at 1280x720 at 1/10 and
// 1/5 s (what a high-speed link carries). Prints "output /dev/videoN" (the function's own
// node) once the camera is on the bus, then runs until SIGTERM or SIGINT:
// it closes that node (the camera leaves the bus), removes the gadget and
// exits 0. Failures: a message on stderr and exit status 1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <linux/usb/ch9.h>
#include <linux/usb/g_uvc.h>
#include <linux/usb/video.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "uvc_pattern.h"

namespace {

namespace fs = std::filesystem;

const fs::path kGadget = "/sys/kernel/config/usb_gadget/lanav-camera";
constexpr const char* kUdc = "dummy_udc.0";
constexpr const char* kFunction = "uvc.0";
// High speed, three 1024-byte transactions per microframe; at full speed
// (the emulated controller loaded with is_high_speed=0) one of 1023 bytes
// per frame.
constexpr std::uint32_t kMaxPayload = 3072;
constexpr std::uint32_t kFullSpeedPayload = 1023;
constexpr int kBuffers = 3;
constexpr int kJpegQuality = 90;

enum class Coding { yuyv, mjpeg };

// Frame intervals in 100 ns units, shortest first; the default is the first.
constexpr std::array<std::uint32_t, 3> kIntervals{333333, 666666, 1000000};
constexpr std::array<std::uint32_t, 2> kSlowIntervals{1000000, 2000000};

struct Size {
  int width, height;
  std::span<const std::uint32_t> intervals = kIntervals;
};

struct Format {
  Coding coding;
  const char* dir;  // streaming/<dir>: uncompressed/yuyv or mjpeg/mjpeg
  std::uint32_t fourcc;
  std::span<const Size> sizes;
};

constexpr std::array<Size, 4> kYuyvSizes{
    {{176, 144}, {352, 288}, {640, 480}, {1280, 720, kSlowIntervals}}};
constexpr std::array<Size, 2> kMjpegSizes{{{640, 480}, {1280, 720}}};
// Format index = position + 1 (the order of the links in the streaming
// header), frame index = position in sizes + 1 (the order of creation).
constexpr std::array<Format, 2> kFormats{{
    {Coding::yuyv, "uncompressed/yuyv", V4L2_PIX_FMT_YUYV, kYuyvSizes},
    {Coding::mjpeg, "mjpeg/mjpeg", V4L2_PIX_FMT_MJPEG, kMjpegSizes},
}};
// Largest frame of a size: YUYV's exact size; MJPEG gets as much room.
constexpr std::uint32_t frame_bytes(Size s) {
  return static_cast<std::uint32_t>(s.width * s.height * 2);
}

bool verbose = false;

template <typename... Args>
void trace(const char* fmt, Args... args) {
  if (verbose) {
    std::fprintf(stderr, "uvc-gadget: ");
    std::fprintf(stderr, fmt, args...);
    std::fputc('\n', stderr);
  }
}

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// configfs ------------------------------------------------------------------

void write_file(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) fail_errno("open " + path.string());
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  errno = err;
  if (n != static_cast<ssize_t>(text.size()))
    fail_errno("write '" + text + "' to " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void make_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0) fail_errno("mkdir " + path.string());
}

void make_link(const fs::path& target, const fs::path& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) fail_errno("symlink " + link.string());
}

// Removes a gadget tree: unbinds it, removes every link, then the folders
// from the leaves up. The kernel's own folders inside go with their parents
// (removing them alone fails, which is ignored).
void remove_gadget(const fs::path& top) {
  std::error_code ec;
  if (!fs::exists(top, ec)) return;
  if (fs::exists(top / "UDC")) {
    int fd = ::open((top / "UDC").c_str(), O_WRONLY);
    if (fd >= 0) {
      (void)!::write(fd, "\n", 1);
      ::close(fd);
    }
  }
  std::vector<fs::path> dirs;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_symlink(ec)) {
      ::unlink(it->path().c_str());
    } else if (it->is_directory(ec)) {
      dirs.push_back(it->path());
    }
  }
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const fs::path& d : dirs) ::rmdir(d.c_str());
  if (::rmdir(top.c_str()) != 0 && errno != ENOENT) fail_errno("rmdir " + top.string());
}

// The gadget in configfs, bound to the emulated controller while it lives.
class Gadget {
 public:
  Gadget() {
    remove_gadget(kGadget);  // what a killed daemon left
    try {
      build();
    } catch (...) {
      remove_gadget(kGadget);
      throw;
    }
  }
  ~Gadget() {
    try {
      remove_gadget(kGadget);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "uvc-gadget: %s\n", e.what());
    }
  }
  Gadget(const Gadget&) = delete;
  Gadget& operator=(const Gadget&) = delete;

  void bind() { write_file(kGadget / "UDC", kUdc); }

 private:
  static void build() {
    const fs::path& g = kGadget;
    make_dir(g);
    write_file(g / "idVendor", "0x1d6b");
    write_file(g / "idProduct", "0x0102");
    write_file(g / "bcdUSB", "0x0200");
    // Interface association: the class triple of a composite video device.
    write_file(g / "bDeviceClass", "0xef");
    write_file(g / "bDeviceSubClass", "0x02");
    write_file(g / "bDeviceProtocol", "0x01");
    make_dir(g / "strings/0x409");
    write_file(g / "strings/0x409/manufacturer", "lanav");
    write_file(g / "strings/0x409/product", "Test Camera");
    write_file(g / "strings/0x409/serialnumber", "0001");
    make_dir(g / "configs/c.1");
    write_file(g / "configs/c.1/MaxPower", "100");

    const fs::path f = g / "functions" / kFunction;
    make_dir(f);
    write_file(f / "streaming_maxpacket", std::to_string(kMaxPayload));
    make_dir(f / "control/header/h");
    make_link(f / "control/header/h", f / "control/class/fs/h");
    make_link(f / "control/header/h", f / "control/class/ss/h");

    make_dir(f / "streaming/header/h");
    for (const Format& format : kFormats) {
      const fs::path dir = f / "streaming" / format.dir;
      make_dir(dir);
      for (Size s : format.sizes) {
        const fs::path frame = dir / (std::to_string(s.width) + "x" + std::to_string(s.height));
        make_dir(frame);
        write_file(frame / "wWidth", std::to_string(s.width));
        write_file(frame / "wHeight", std::to_string(s.height));
        // The host takes an uncompressed frame's size from this one.
        write_file(frame / "dwMaxVideoFrameBufferSize", std::to_string(frame_bytes(s)));
        std::string intervals;
        for (std::uint32_t i : s.intervals) intervals += std::to_string(i) + "\n";
        write_file(frame / "dwFrameInterval", intervals);
        write_file(frame / "dwDefaultFrameInterval", std::to_string(s.intervals[0]));
      }
      make_link(dir, f / "streaming/header/h" / dir.filename());
    }
    for (const char* speed : {"fs", "hs", "ss"}) {
      make_link(f / "streaming/header/h", f / "streaming/class" / speed / "h");
    }
    // The descriptors must list the frames in the order this daemon counts.
    for (std::size_t i = 0; i < kFormats.size(); ++i) {
      const fs::path dir = f / "streaming" / kFormats[i].dir;
      for (std::size_t j = 0; j < kFormats[i].sizes.size(); ++j) {
        Size s = kFormats[i].sizes[j];
        const fs::path frame = dir / (std::to_string(s.width) + "x" + std::to_string(s.height));
        if (read_file(frame / "bFrameIndex") != std::to_string(j + 1)) {
          throw std::runtime_error("frame " + frame.string() + " is not number " +
                                   std::to_string(j + 1));
        }
      }
    }
    make_link(f, g / "configs/c.1" / kFunction);
  }
};

// The function's V4L2 output node, found by its function name.
std::string output_node() {
  for (const auto& dev : fs::directory_iterator("/sys/class/video4linux")) {
    if (read_file(dev.path() / "function_name") == kFunction) {
      return "/dev/" + dev.path().filename().string();
    }
  }
  throw std::runtime_error(std::string("no video node of function ") + kFunction +
                           " after binding to " + kUdc);
}

// A file descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

// JPEG frames ----------------------------------------------------------------

// Where the entropy-coded data of a JPEG image starts: after its start of
// scan.
std::size_t scan_start(std::span<const std::uint8_t> jpeg) {
  for (std::size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xff;) {
    const std::uint8_t marker = jpeg[i + 1];
    i += 2 + static_cast<std::size_t>(jpeg[i + 2] << 8 | jpeg[i + 3]);
    if (marker == 0xda) return i;
  }
  throw std::runtime_error("JPEG image without a scan");
}

// Where the n-th restart marker from offset `from` on ends.
std::size_t after_restarts(std::span<const std::uint8_t> jpeg, std::size_t from, int n) {
  for (std::size_t i = from; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xff || jpeg[i + 1] == 0x00) continue;  // data, or a stuffed 0xff
    if (jpeg[i + 1] >= 0xd0 && jpeg[i + 1] <= 0xd7 && --n == 0) return i + 2;
    ++i;
  }
  throw std::runtime_error("JPEG image with too few restart markers");
}

// MJPEG frames of the picture, at a fraction of the cost of encoding each:
// with a restart marker after every row of MCUs, the rows are independent
// pieces of the entropy-coded data. The bars below the counter band never
// change, so the whole picture is encoded once; each frame encodes only the
// counter band and puts its rows in place of the first ones. (Under
// emulation a whole 640x480 frame took about 20 ms, beyond what 30 frames/s
// leave to the rest.)
class JpegFrames {
 public:
  static constexpr int kMcuRows = 8;  // of 4:2:2 subsampling

  // The counter band: the top quarter of the picture, rounded up to whole
  // MCU rows (the rows below it are bars of the whole picture either way).
  explicit JpegFrames(Size size)
      : size_(size), band_rows_((size.height / 4 + kMcuRows - 1) / kMcuRows) {
    ::setenv("TJ_RESTART", "1", 1);  // a restart marker after each MCU row
    handle_ = tjInitCompress();
    if (!handle_)
      throw std::runtime_error(std::string("tjInitCompress: ") + tjGetErrorStr2(nullptr));
    const std::size_t luma = static_cast<std::size_t>(size.width) * size.height;
    planes_.resize(luma * 2);
    encoded_.resize(luma * 2);
    std::span<const std::uint8_t> whole = encode(0, size.height);
    const std::size_t start = scan_start(whole);
    head_.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(start));
    const std::size_t bars = after_restarts(whole, start, band_rows_);
    tail_.assign(whole.begin() + static_cast<std::ptrdiff_t>(bars), whole.end());
  }
  ~JpegFrames() { tjDestroy(handle_); }
  JpegFrames(const JpegFrames&) = delete;
  JpegFrames& operator=(const JpegFrames&) = delete;

  // The frame with this counter into out; its length.
  std::size_t frame(std::uint16_t counter, std::span<std::uint8_t> out) {
    std::span<const std::uint8_t> band = encode(counter, band_rows_ * kMcuRows);
    const std::size_t start = scan_start(band);
    // The band's data ends with its end-of-image marker; in the whole
    // picture its last row is followed by the restart marker of its number.
    std::span<const std::uint8_t> rows = band.subspan(start, band.size() - 2 - start);
    const std::array<std::uint8_t, 2> restart{
        0xff, static_cast<std::uint8_t>(0xd0 + (band_rows_ - 1) % 8)};
    const std::size_t total = head_.size() + rows.size() + restart.size() + tail_.size();
    if (total > out.size()) throw std::runtime_error("JPEG frame larger than its buffer");
    std::uint8_t* p = out.data();
    for (std::span<const std::uint8_t> piece :
         {std::span<const std::uint8_t>(head_), rows, std::span<const std::uint8_t>(restart),
          std::span<const std::uint8_t>(tail_)}) {
      p = std::copy(piece.begin(), piece.end(), p);
    }
    return total;
  }

 private:
  // The first `rows` rows of the picture with this counter, encoded.
  std::span<const std::uint8_t> encode(std::uint16_t counter, int rows) {
    const int w = size_.width, h = size_.height;
    const std::size_t luma = static_cast<std::size_t>(w) * h;
    std::span<std::uint8_t> y(planes_.data(), luma);
    std::span<std::uint8_t> cb(y.data() + luma, luma / 2), cr(cb.data() + luma / 2, luma / 2);
    uvc_pattern::fill_jfif_422(y, cb, cr, w, h, counter);
    const unsigned char* planes[3] = {y.data(), cb.data(), cr.data()};
    const int strides[3] = {w, w / 2, w / 2};
    unsigned char* data = encoded_.data();
    unsigned long length = encoded_.size();
    if (tjCompressFromYUVPlanes(handle_, planes, w, strides, rows, TJSAMP_422, &data, &length,
                                kJpegQuality, TJFLAG_NOREALLOC) != 0) {
      throw std::runtime_error(std::string("tjCompressFromYUVPlanes: ") + tjGetErrorStr2(handle_));
    }
    return std::span<const std::uint8_t>(encoded_).first(length);
  }

  Size size_;
  int band_rows_;  // MCU rows of the counter band
  tjhandle handle_;
  std::vector<std::uint8_t> planes_, encoded_, head_, tail_;
};
static_assert(std::all_of(kMjpegSizes.begin(), kMjpegSizes.end(),
                          [](Size s) {
                            return s.height % JpegFrames::kMcuRows == 0 && s.width % 16 == 0;
                          }),
              "an MJPEG size must be whole MCUs");

// The camera's side of the conversation --------------------------------------

struct Choice {
  int format = 1;  // 1-based, as on the bus
  int frame = 1;
  std::uint32_t interval = kIntervals[0];
};

const Format& format_of(const Choice& c) {
  return kFormats[static_cast<std::size_t>(c.format - 1)];
}
Size size_of(const Choice& c) {
  return format_of(c).sizes[static_cast<std::size_t>(c.frame - 1)];
}

// What the host asked for, brought into what this camera offers: indices
// clamped, the nearest listed interval.
Choice clamp(const uvc_streaming_control& in) {
  Choice c;
  c.format = std::clamp<int>(in.bFormatIndex, 1, static_cast<int>(kFormats.size()));
  c.frame = std::clamp<int>(in.bFrameIndex, 1, static_cast<int>(format_of(c).sizes.size()));
  if (in.dwFrameInterval != 0) {
    auto distance = [&](std::uint32_t i) {
      return i > in.dwFrameInterval ? i - in.dwFrameInterval : in.dwFrameInterval - i;
    };
    const auto intervals = size_of(c).intervals;
    c.interval = *std::min_element(intervals.begin(), intervals.end(),
                                   [&](auto a, auto b) { return distance(a) < distance(b); });
  } else {
    c.interval = size_of(c).intervals[0];
  }
  return c;
}

// The most that one packet carries at the speed the camera is connected at.
std::uint32_t max_payload() {
  return read_file(fs::path("/sys/class/udc") / kUdc / "current_speed") == "full-speed"
             ? kFullSpeedPayload
             : kMaxPayload;
}

uvc_streaming_control control_of(const Choice& c) {
  uvc_streaming_control s{};
  s.bmHint = 1;  // the interval is kept
  s.bFormatIndex = static_cast<std::uint8_t>(c.format);
  s.bFrameIndex = static_cast<std::uint8_t>(c.frame);
  s.dwFrameInterval = c.interval;
  s.dwMaxVideoFrameSize = frame_bytes(size_of(c));
  s.dwMaxPayloadTransferSize = max_payload();
  s.dwClockFrequency = 48000000;
  s.bmFramingInfo = 3;
  s.bPreferedVersion = 1;
  s.bMinVersion = 1;
  s.bMaxVersion = 1;
  return s;
}

// Controls of the default descriptors (read-only in configfs) that the host
// asks about, and the request error code that it reads after a stall.
struct Control {
  std::uint8_t entity, selector, length, info;
  std::int32_t min, max, res, def, cur;
};
constexpr std::uint8_t kErrorNone = 0x00, kErrorInvalidControl = 0x06, kErrorInvalidRequest = 0x07;

class Camera {
 public:
  Camera(int fd, int timer) : fd_(fd), timer_(timer) {}
  ~Camera() { stop_stream(); }
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  void subscribe() {
    // SETUP last: subscribing to it puts the camera on the bus.
    for (std::uint32_t type : {UVC_EVENT_CONNECT, UVC_EVENT_DISCONNECT, UVC_EVENT_STREAMON,
                               UVC_EVENT_STREAMOFF, UVC_EVENT_DATA, UVC_EVENT_SETUP}) {
      v4l2_event_subscription sub{};
      sub.type = type;
      if (xioctl(fd_, VIDIOC_SUBSCRIBE_EVENT, &sub) < 0) fail_errno("VIDIOC_SUBSCRIBE_EVENT");
    }
  }

  void on_event() {
    v4l2_event ev{};
    while (xioctl(fd_, VIDIOC_DQEVENT, &ev) == 0) {
      const auto& uvc = *reinterpret_cast<const uvc_event*>(ev.u.data);
      switch (ev.type) {
        case UVC_EVENT_SETUP:
          on_setup(uvc.req);
          break;
        case UVC_EVENT_DATA:
          on_data(uvc.data);
          break;
        case UVC_EVENT_STREAMON:
          start_stream();
          break;
        case UVC_EVENT_STREAMOFF:
        case UVC_EVENT_DISCONNECT:
          stop_stream();
          break;
        case UVC_EVENT_CONNECT:
          trace("connected");
          break;
        default:
          break;
      }
    }
    if (errno != ENOENT) fail_errno("VIDIOC_DQEVENT");
  }

  // Timer expiries: take back what went out, then queue a frame for each
  // interval that passed. When the machine ran late (an emulated one is
  // starved now and then), the frames it owes follow at once, so the rate
  // holds on average; intervals that no free buffer can take are skipped.
  void on_tick() {
    std::uint64_t expiries = 0;
    if (::read(timer_, &expiries, sizeof expiries) < 0) {
      if (errno == EAGAIN) return;
      fail_errno("read timer");
    }
    if (!streaming_) return;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    b.memory = V4L2_MEMORY_MMAP;
    while (xioctl(fd_, VIDIOC_DQBUF, &b) == 0) free_.push_back(b.index);
    if (errno != EAGAIN) fail_errno("VIDIOC_DQBUF");
    for (; expiries > 0 && !free_.empty(); --expiries) {
      unsigned index = free_.back();
      free_.pop_back();
      queue_frame(index);
    }
  }

 private:
  enum class Target { none, probe, commit, control };

  void respond(std::span<const std::uint8_t> data, std::uint16_t asked) {
    uvc_request_data r{};
    r.length =
        static_cast<std::int32_t>(std::min<std::size_t>({data.size(), asked, sizeof r.data}));
    std::memcpy(r.data, data.data(), static_cast<std::size_t>(r.length));
    send(r);
  }
  void respond_value(std::int32_t value, std::uint8_t length, std::uint16_t asked) {
    std::array<std::uint8_t, 4> le{};
    for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
    respond(std::span(le).first(length), asked);
  }
  // The data stage of a SET_CUR: the data arrives as a DATA event.
  void accept(std::uint16_t asked, Target target) {
    uvc_request_data r{};
    r.length = asked;
    pending_ = target;
    send(r);
  }
  void stall(std::uint8_t error) {
    uvc_request_data r{};
    r.length = -1;
    error_ = error;
    send(r);
  }
  void send(const uvc_request_data& r) {
    if (xioctl(fd_, UVCIOC_SEND_RESPONSE, const_cast<uvc_request_data*>(&r)) < 0) {
      fail_errno("UVCIOC_SEND_RESPONSE");
    }
  }

  void on_setup(const usb_ctrlrequest& req) {
    const int interface = req.wIndex & 0xff;
    const int entity = req.wIndex >> 8;
    const int selector = req.wValue >> 8;
    trace("setup: request 0x%02x interface %d entity %d selector %d length %d", req.bRequest,
          interface, entity, selector, req.wLength);
    if ((req.bRequestType & USB_RECIP_MASK) != USB_RECIP_INTERFACE)
      return stall(kErrorInvalidRequest);
    if (interface == 1) return on_streaming(req, selector);
    if (interface == 0) return on_control(req, entity, selector);
    stall(kErrorInvalidRequest);
  }

  void on_streaming(const usb_ctrlrequest& req, int selector) {
    if (selector != UVC_VS_PROBE_CONTROL && selector != UVC_VS_COMMIT_CONTROL) {
      return stall(kErrorInvalidControl);
    }
    const bool probe = selector == UVC_VS_PROBE_CONTROL;
    auto reply = [&](const uvc_streaming_control& s) {
      error_ = kErrorNone;
      respond(std::span(reinterpret_cast<const std::uint8_t*>(&s), sizeof s), req.wLength);
    };
    switch (req.bRequest) {
      case UVC_SET_CUR:
        error_ = kErrorNone;
        return accept(req.wLength, probe ? Target::probe : Target::commit);
      case UVC_GET_CUR:
        return reply(control_of(probe ? probe_ : commit_));
      case UVC_GET_DEF:
      case UVC_GET_MIN:
        return reply(control_of(Choice{}));
      case UVC_GET_MAX: {
        Choice last;
        last.format = static_cast<int>(kFormats.size());
        last.frame = static_cast<int>(kFormats.back().sizes.size());
        last.interval = size_of(last).intervals.back();
        return reply(control_of(last));
      }
      case UVC_GET_RES:
        return reply(uvc_streaming_control{});
      case UVC_GET_LEN:
        error_ = kErrorNone;
        return respond_value(sizeof(uvc_streaming_control), 2, req.wLength);
      case UVC_GET_INFO:
        error_ = kErrorNone;
        return respond_value(UVC_CONTROL_CAP_GET | UVC_CONTROL_CAP_SET, 1, req.wLength);
      default:
        return stall(kErrorInvalidRequest);
    }
  }

  void on_control(const usb_ctrlrequest& req, int entity, int selector) {
    auto it = std::find_if(controls_.begin(), controls_.end(), [&](const Control& c) {
      return c.entity == entity && c.selector == selector;
    });
    if (it == controls_.end()) return stall(kErrorInvalidControl);
    Control& c = *it;
    const bool settable = c.info & UVC_CONTROL_CAP_SET;
    if (req.bRequest == UVC_SET_CUR && settable) {
      error_ = kErrorNone;
      control_ = static_cast<std::size_t>(it - controls_.begin());
      return accept(req.wLength, Target::control);
    }
    std::optional<std::int32_t> value;
    std::uint8_t length = c.length;
    switch (req.bRequest) {
      case UVC_GET_CUR:
        value = c.entity == 0 ? error_ : c.cur;
        break;
      case UVC_GET_INFO:
        value = c.info;
        length = 1;
        break;
      case UVC_GET_LEN:
        value = c.length;
        length = 2;
        break;
      case UVC_GET_MIN:
        if (settable) value = c.min;
        break;
      case UVC_GET_MAX:
        if (settable) value = c.max;
        break;
      case UVC_GET_RES:
        if (settable) value = c.res;
        break;
      case UVC_GET_DEF:
        if (settable) value = c.def;
        break;
      default:
        break;
    }
    if (!value) return stall(kErrorInvalidRequest);
    error_ = kErrorNone;
    respond_value(*value, length, req.wLength);
  }

  void on_data(const uvc_request_data& data) {
    const Target target = pending_;
    pending_ = Target::none;
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(data.length, 0)), sizeof data.data);
    if (target == Target::probe || target == Target::commit) {
      uvc_streaming_control s{};
      std::memcpy(&s, data.data, std::min(n, sizeof s));
      Choice c = clamp(s);
      (target == Target::probe ? probe_ : commit_) = c;
      trace("%s: format %d frame %d interval %u", target == Target::probe ? "probe" : "commit",
            c.format, c.frame, c.interval);
    } else if (target == Target::control) {
      Control& c = controls_[control_];
      std::int32_t v = 0;
      for (std::size_t i = 0; i < std::min<std::size_t>(n, c.length); ++i) {
        v |= static_cast<std::int32_t>(data.data[i]) << (8 * i);
      }
      c.cur = std::clamp(v, c.min, c.max);
    }
  }

  void start_stream() {
    stop_stream();
    const Choice c = commit_;
    const Format& format = format_of(c);
    const Size size = size_of(c);
    trace("stream on: format %d frame %d (%dx%d) interval %u", c.format, c.frame, size.width,
          size.height, c.interval);

    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    f.fmt.pix.width = static_cast<std::uint32_t>(size.width);
    f.fmt.pix.height = static_cast<std::uint32_t>(size.height);
    f.fmt.pix.pixelformat = format.fourcc;
    f.fmt.pix.field = V4L2_FIELD_NONE;
    f.fmt.pix.sizeimage = frame_bytes(size);
    if (xioctl(fd_, VIDIOC_S_FMT, &f) < 0) fail_errno("VIDIOC_S_FMT");

    v4l2_requestbuffers rb{};
    rb.count = kBuffers;
    rb.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    rb.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &rb) < 0) fail_errno("VIDIOC_REQBUFS");
    for (unsigned i = 0; i < rb.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) fail_errno("VIDIOC_QUERYBUF");
      void* p = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
      if (p == MAP_FAILED) fail_errno("mmap");
      buffers_.push_back({static_cast<std::uint8_t*>(p), b.length});
      free_.push_back(i);
    }
    size_ = size;
    coding_ = format.coding;
    counter_ = 0;
    if (coding_ == Coding::mjpeg) jpeg_.emplace(size);
    streaming_ = true;

    // The host waits for the first frame; the rest follow the timer.
    unsigned first = free_.back();
    free_.pop_back();
    queue_frame(first);
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) fail_errno("VIDIOC_STREAMON");
    const long ns = static_cast<long>(c.interval) * 100;
    itimerspec t{};
    t.it_interval = {ns / 1000000000, ns % 1000000000};
    t.it_value = t.it_interval;
    if (::timerfd_settime(timer_, 0, &t, nullptr) < 0) fail_errno("timerfd_settime");
  }

  void stop_stream() {
    if (!streaming_) return;
    trace("stream off after %u frames", static_cast<unsigned>(counter_));
    streaming_ = false;
    itimerspec t{};
    ::timerfd_settime(timer_, 0, &t, nullptr);
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    xioctl(fd_, VIDIOC_STREAMOFF, &type);
    for (auto& b : buffers_) ::munmap(b.data(), b.size());
    buffers_.clear();
    free_.clear();
    v4l2_requestbuffers rb{};
    rb.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    rb.memory = V4L2_MEMORY_MMAP;
    xioctl(fd_, VIDIOC_REQBUFS, &rb);
  }

  void queue_frame(unsigned index) {
    std::span<std::uint8_t> out = buffers_[index];
    std::size_t used = 0;
    if (coding_ == Coding::yuyv) {
      uvc_pattern::fill_yuyv(out, size_.width, size_.height, counter_);
      used = static_cast<std::size_t>(size_.width) * size_.height * 2;
    } else {
      used = jpeg_->frame(counter_, out);
    }
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = index;
    b.bytesused = static_cast<std::uint32_t>(used);
    b.field = V4L2_FIELD_NONE;
    if (xioctl(fd_, VIDIOC_QBUF, &b) < 0) {
      // The host went away between two frames: the stream ends by event.
      if (errno == ENODEV || errno == ESHUTDOWN) return;
      fail_errno("VIDIOC_QBUF");
    }
    ++counter_;
  }

 private:
  int fd_, timer_;
  Choice probe_, commit_;
  Target pending_ = Target::none;
  std::size_t control_ = 0;
  std::uint8_t error_ = kErrorNone;
  std::array<Control, 3> controls_{{
      // request error code (of the interface itself): read only
      {0, UVC_VC_REQUEST_ERROR_CODE_CONTROL, 1, UVC_CONTROL_CAP_GET, 0, 0, 0, 0, 0},
      // camera terminal: auto-exposure mode, manual only
      {1, UVC_CT_AE_MODE_CONTROL, 1, UVC_CONTROL_CAP_GET | UVC_CONTROL_CAP_SET, 1, 1, 1, 1, 1},
      // processing unit: brightness
      {2, UVC_PU_BRIGHTNESS_CONTROL, 2, UVC_CONTROL_CAP_GET | UVC_CONTROL_CAP_SET, 0, 255, 1, 128,
       128},
  }};
  bool streaming_ = false;
  std::vector<std::span<std::uint8_t>> buffers_;
  std::vector<unsigned> free_;
  Size size_{0, 0};
  Coding coding_ = Coding::yuyv;
  std::uint16_t counter_ = 0;
  std::optional<JpegFrames> jpeg_;
};

int run() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) fail_errno("sigprocmask");
  Fd sig(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (sig.get() < 0) fail_errno("signalfd");
  Fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (timer.get() < 0) fail_errno("timerfd_create");

  Gadget gadget;
  gadget.bind();
  const std::string node = output_node();
  // devtmpfs makes the node a moment after the device.
  int raw = -1;
  for (int i = 0; i < 100 && raw < 0; ++i) {
    raw = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0 && errno == ENOENT) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Fd fd(raw);
  if (fd.get() < 0) fail_errno("open " + node);
  {
    Camera camera(fd.get(), timer.get());
    camera.subscribe();
    std::printf("output %s\n", node.c_str());
    std::fflush(stdout);

    std::array<pollfd, 3> fds{
        {{fd.get(), POLLPRI, 0}, {timer.get(), POLLIN, 0}, {sig.get(), POLLIN, 0}}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        fail_errno("poll");
      }
      if (fds[2].revents) break;
      if (fds[0].revents & POLLPRI) camera.on_event();
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        throw std::runtime_error("poll on " + node + " reports an error");
      }
      if (fds[1].revents & POLLIN) camera.on_tick();
    }
    trace("stopping");
  }
  // Closing the node takes the camera off the bus; then the gadget goes.
  fd.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else {
      std::fprintf(stderr, "usage: uvc-gadget [-v]\n");
      return 2;
    }
  }
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "uvc-gadget: %s\n", e.what());
    return 1;
  }
}
