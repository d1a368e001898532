// A capture device faked at the kernel's ioctl level, preloaded into the real
// capview (LD_PRELOAD) for what a real driver cannot show on demand.
//
// Environment:
//   FAKEV4L2_PATH   the node that is faked (default /dev/fakevideo0)
//   FAKEV4L2        comma-separated faults:
//     long_names    card, input, standard, format and control names fill their fields
//     enum_fail1    every enumeration fails at index 1 but answers index 2
//     no_read       no read() capture
//     sparm_fail    S_PARM is refused (EINVAL)
//     not_capture   an output node
//     other_fmt     S_FMT grants RGBP whatever is asked
//     short_image   sizeimage one line short
//     pad           rows padded with 64 bytes
//     fail_big      S_FMT refused (EBUSY) for widths of 640 and more
//     camera        a USB camera: streaming only, YUYV at 176x144, 352x288
//                   and 640x480 and MJPEG at 640x480, intervals 1/30, 1/15
//                   and 1/10 s, one input, no standards
//     vanish=N      after N streamed frames the device is gone (ENODEV)
//     read_fail=N   after N frames read() fails (EIO) at once, every time
//     bad_jpeg=N    every Nth MJPEG frame is broken: cut short, or its
//                   header overwritten, in turn
//     busy          another program streams from the device: S_FMT, S_PARM
//                   and REQBUFS fail with EBUSY
//   FAKEV4L2_LOG    file that gets a line per S_STD ("S_STD <id>"), per
//                   S_PARM ("S_PARM <num>/<den>") and, at close,
//                   "frames <count>" and, when read() failed, "failed reads <count>"
//
// As with today's drivers, once read() has started, S_FMT and S_STD fail
// with EBUSY until the descriptor is closed; the device keeps its settings
// from one open to the next. Streaming buffers are mapped with mmap() on the
// device's descriptor.
// Frames are four vertical bars, red, green, blue, white, paced at the frame
// interval; row padding is filled with black. YUYV frames carry the bars'
// studio-range YUV values, MJPEG frames the bars compressed with TurboJPEG.
#include <linux/videodev2.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Faults {
  bool long_names, enum_fail1, no_read, sparm_fail, not_capture, other_fmt, short_image, pad,
      fail_big, camera, busy;
  int vanish, bad_jpeg, read_fail;
};

Faults read_faults() {
  Faults f{};
  const char* e = std::getenv("FAKEV4L2");
  std::string s = e ? e : "";
  auto has = [&](const char* w) {
    std::string padded = "," + s + ",";
    return padded.find(std::string(",") + w + ",") != std::string::npos;
  };
  f.long_names = has("long_names");
  f.enum_fail1 = has("enum_fail1");
  f.no_read = has("no_read");
  f.sparm_fail = has("sparm_fail");
  f.not_capture = has("not_capture");
  f.other_fmt = has("other_fmt");
  f.short_image = has("short_image");
  f.pad = has("pad");
  f.fail_big = has("fail_big");
  f.camera = has("camera");
  f.busy = has("busy");
  auto number = [&](const char* w) {
    const std::string key = std::string(",") + w + "=";
    const auto at = ("," + s).find(key);
    return at == std::string::npos ? 0 : std::atoi(("," + s).c_str() + at + key.size());
  };
  f.vanish = number("vanish");
  f.bad_jpeg = number("bad_jpeg");
  f.read_fail = number("read_fail");
  if (f.camera) f.no_read = true;
  return f;
}

struct Format {
  uint32_t code;
  uint32_t bpp;
  const char* desc;
  bool compressed;
};
constexpr std::array kFormats{
    Format{V4L2_PIX_FMT_RGB555, 16, "RGB555", false},
    Format{V4L2_PIX_FMT_RGB565, 16, "RGB565", false},
    Format{V4L2_PIX_FMT_BGR24, 24, "BGR24", false},
    Format{V4L2_PIX_FMT_XBGR32, 32, "32-bit BGRX 8-8-8-8", false},
    Format{V4L2_PIX_FMT_MJPEG, 0, "Motion-JPEG", true},
};

constexpr std::array kCameraFormats{
    Format{V4L2_PIX_FMT_YUYV, 16, "YUYV 4:2:2", false},
    Format{V4L2_PIX_FMT_MJPEG, 0, "Motion-JPEG", true},
};
struct FrameSize {
  uint32_t code, width, height;
};
constexpr std::array kCameraSizes{
    FrameSize{V4L2_PIX_FMT_YUYV, 176, 144},
    FrameSize{V4L2_PIX_FMT_YUYV, 352, 288},
    FrameSize{V4L2_PIX_FMT_YUYV, 640, 480},
    FrameSize{V4L2_PIX_FMT_MJPEG, 640, 480},
};
constexpr std::array kCameraIntervals{v4l2_fract{1, 30}, v4l2_fract{1, 15}, v4l2_fract{1, 10}};

constexpr int kStandards = 12;
constexpr std::array<const char*, 3> kInputNames{"Composite", "Television", "S-Video"};
constexpr int kMaxBuffers = 8;
constexpr off_t kBufferStride = 1 << 24;  // buffer i is mapped at offset i * stride

struct Device {
  int fd = -1;
  Faults faults{};
  uint32_t width = 320, height = 240, code = V4L2_PIX_FMT_YUYV;
  uint32_t bpl = 640, size = 640 * 240;
  v4l2_fract interval{1, 25};
  int frames = 0;
  int failed_reads = 0;
  bool streaming = false;  // read() started: format and standard are locked
  // Streaming I/O
  struct Buffer {
    std::vector<unsigned char> memory;  // what the driver fills
    unsigned char* mapped = nullptr;    // where the program mapped it
    bool queued = false;
    uint32_t sequence = 0;
  };
  std::vector<Buffer> buffers;
  bool stream_on = false;
  bool gone = false;  // vanished: every request fails with ENODEV
  uint32_t sequence = 0;
  double last_frame = 0;            // CLOCK_MONOTONIC seconds when the last frame came
  std::vector<unsigned char> jpeg;  // the bars, compressed at the current size
};
Device dev;

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const char* fake_path() {
  const char* p = std::getenv("FAKEV4L2_PATH");
  return p ? p : "/dev/fakevideo0";
}

void log_line(const char* fmt, ...) {
  const char* path = std::getenv("FAKEV4L2_LOG");
  if (!path) return;
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
  std::fclose(f);
}

template <size_t N>
void set_name(unsigned char (&field)[N], const char* text, bool fill) {
  std::memset(field, 0, N);
  if (fill) {
    for (size_t i = 0; i < N; ++i) field[i] = static_cast<unsigned char>('A' + i % 26);
  } else {
    std::memcpy(field, text, std::min(std::strlen(text), N - 1));
  }
}

// Enumerations answer index 0 and (unless enum_fail1) 1..count-1; with
// enum_fail1 index 1 fails and index 2 answers.
bool enum_ok(uint32_t index, uint32_t count) {
  if (index >= count) return false;
  return !(dev.faults.enum_fail1 && index == 1);
}

const Format* find_format(uint32_t code) {
  for (const Format& f : kFormats)
    if (f.code == code && !f.compressed) return &f;
  return nullptr;
}

const Format* find_camera_format(uint32_t code) {
  for (const Format& f : kCameraFormats)
    if (f.code == code) return &f;
  return &kCameraFormats[0];
}

uint64_t distance(const FrameSize& s, uint32_t w, uint32_t h) {
  const int64_t d = int64_t{s.width} * s.height - int64_t{w} * h;
  return static_cast<uint64_t>(d < 0 ? -d : d);
}

// As a USB camera does: the listed size of the format nearest to the asked one.
void apply_camera_format(v4l2_pix_format& p) {
  const Format* f = find_camera_format(p.pixelformat);
  const FrameSize* best = nullptr;
  for (const FrameSize& s : kCameraSizes)
    if (s.code == f->code &&
        (!best || distance(s, p.width, p.height) < distance(*best, p.width, p.height)))
      best = &s;
  p.width = best->width;
  p.height = best->height;
  p.pixelformat = f->code;
  p.field = V4L2_FIELD_NONE;
  p.bytesperline = f->compressed ? 0 : p.width * 2;
  p.sizeimage = p.width * p.height * 2;
  p.colorspace = V4L2_COLORSPACE_SRGB;
}

void apply_format(v4l2_pix_format& p) {
  if (dev.faults.camera) return apply_camera_format(p);
  const Format* f =
      dev.faults.other_fmt ? find_format(V4L2_PIX_FMT_RGB565) : find_format(p.pixelformat);
  if (!f) f = find_format(V4L2_PIX_FMT_RGB565);
  p.width = std::clamp<uint32_t>(p.width, 16, 1024);
  p.height = std::clamp<uint32_t>(p.height, 16, 768);
  p.pixelformat = f->code;
  p.field = V4L2_FIELD_NONE;
  p.bytesperline = p.width * f->bpp / 8 + (dev.faults.pad ? 64 : 0);
  p.sizeimage = p.bytesperline * p.height - (dev.faults.short_image ? p.bytesperline : 0);
  p.colorspace = V4L2_COLORSPACE_SRGB;
}

constexpr int kBars[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
// The bars in studio-range BT.601 YUV.
constexpr unsigned char kBarsYuv[4][3] = {
    {81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};

// The bars compressed at the current size, made once per format.
void make_jpeg() {
  std::vector<unsigned char> rgb(size_t{dev.width} * dev.height * 3);
  for (uint32_t y = 0; y < dev.height; ++y)
    for (uint32_t x = 0; x < dev.width; ++x)
      std::memcpy(
          &rgb[(size_t{y} * dev.width + x) * 3],
          std::array<unsigned char, 3>{static_cast<unsigned char>(kBars[x * 4 / dev.width][0]),
                                       static_cast<unsigned char>(kBars[x * 4 / dev.width][1]),
                                       static_cast<unsigned char>(kBars[x * 4 / dev.width][2])}
              .data(),
          3);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), static_cast<int>(dev.width), 0, static_cast<int>(dev.height),
              TJPF_RGB, &out, &size, TJSAMP_422, 90, 0);
  dev.jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(tj);
}

void get_format(v4l2_pix_format& p) {
  p = {};
  p.width = dev.width;
  p.height = dev.height;
  p.pixelformat = dev.code;
  p.field = V4L2_FIELD_NONE;
  p.bytesperline = dev.bpl;
  p.sizeimage = dev.size;
  p.colorspace = V4L2_COLORSPACE_SRGB;
}

int fail(int e) {
  errno = e;
  return -1;
}

void fill_frame(unsigned char* out, size_t len);

double monotonic_s() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double interval_s() {
  return static_cast<double>(dev.interval.numerator) / dev.interval.denominator;
}

// Frames come one interval apart.
void wait_frame_interval() {
  const double seconds = interval_s();
  timespec ts{static_cast<time_t>(seconds),
              static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
  nanosleep(&ts, nullptr);
  dev.last_frame = monotonic_s();
}

// The next streamed frame into the oldest queued buffer, paced at the
// frame interval.
int dequeue(v4l2_buffer* b) {
  if (!dev.stream_on) return fail(EINVAL);
  Device::Buffer* next = nullptr;
  for (Device::Buffer& buf : dev.buffers)
    if (buf.queued && (!next || buf.sequence < next->sequence)) next = &buf;
  if (!next) return fail(EAGAIN);
  if (dev.faults.vanish > 0 && dev.frames >= dev.faults.vanish) {
    dev.gone = true;
    return fail(ENODEV);
  }
  wait_frame_interval();

  unsigned char* mem = next->mapped ? next->mapped : next->memory.data();
  size_t used = dev.size;
  if (dev.code == V4L2_PIX_FMT_MJPEG) {
    used = std::min(dev.jpeg.size(), next->memory.size());
    std::memcpy(mem, dev.jpeg.data(), used);
    const int n = dev.faults.bad_jpeg;
    if (n > 0 && (dev.frames + 1) % n == 0) {
      if (((dev.frames + 1) / n) % 2 == 1)
        used /= 3;  // cut short
      else
        std::memset(mem + 2, 0, std::min<size_t>(used - 2, 64));  // no markers after SOI
    }
  } else {
    fill_frame(mem, dev.size);
  }
  next->queued = false;
  const auto index = static_cast<uint32_t>(next - dev.buffers.data());
  *b = {};
  b->index = index;
  b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b->memory = V4L2_MEMORY_MMAP;
  b->bytesused = static_cast<uint32_t>(used);
  b->length = static_cast<uint32_t>(next->memory.size());
  b->m.offset = static_cast<uint32_t>(index * kBufferStride);
  b->sequence = dev.sequence++;
  b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE;
  ++dev.frames;
  return 0;
}

int fake_ioctl(unsigned long req, void* arg) {
  const Faults& f = dev.faults;
  if (dev.gone) return fail(ENODEV);
  switch (req) {
    case VIDIOC_QUERYCAP: {
      auto* c = static_cast<v4l2_capability*>(arg);
      *c = {};
      set_name(c->driver, "fake", false);
      set_name(c->card, f.camera ? "Fake camera" : "Fake capture card", f.long_names);
      uint32_t caps = f.not_capture ? V4L2_CAP_VIDEO_OUTPUT
                      : f.camera    ? V4L2_CAP_VIDEO_CAPTURE
                                    : V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_TUNER;
      caps |= V4L2_CAP_STREAMING;
      if (!f.no_read) caps |= V4L2_CAP_READWRITE;
      c->device_caps = caps;
      c->capabilities = caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUMINPUT: {
      auto* in = static_cast<v4l2_input*>(arg);
      if (!enum_ok(in->index, f.camera ? 1 : kInputNames.size())) return fail(EINVAL);
      const uint32_t i = in->index;
      *in = {};
      in->index = i;
      set_name(in->name, f.camera ? "Camera 1" : kInputNames[i], f.long_names && i == 0);
      in->type = i == 1 ? V4L2_INPUT_TYPE_TUNER : V4L2_INPUT_TYPE_CAMERA;
      in->audioset = i == 0 ? 1 : 0;
      return 0;
    }
    case VIDIOC_S_INPUT:
      return *static_cast<int*>(arg) < static_cast<int>(kInputNames.size()) ? 0 : fail(EINVAL);
    case VIDIOC_ENUMSTD: {
      auto* s = static_cast<v4l2_standard*>(arg);
      if (f.camera) return fail(ENOTTY);
      if (!enum_ok(s->index, kStandards)) return fail(EINVAL);
      const uint32_t i = s->index;
      *s = {};
      s->index = i;
      s->id = v4l2_std_id{1} << i;
      char name[24];
      std::snprintf(name, sizeof name, "STD-%u", i);
      set_name(s->name, name, f.long_names && i == 0);
      s->frameperiod = {1, 25};
      s->framelines = 625;
      return 0;
    }
    case VIDIOC_S_STD:
      if (f.camera) return fail(ENOTTY);
      if (dev.streaming) return fail(EBUSY);
      log_line("S_STD %llu\n", static_cast<unsigned long long>(*static_cast<v4l2_std_id*>(arg)));
      return 0;
    case VIDIOC_ENUM_FMT: {
      auto* d = static_cast<v4l2_fmtdesc*>(arg);
      const size_t count = f.camera ? kCameraFormats.size() : kFormats.size();
      if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !enum_ok(d->index, count)) return fail(EINVAL);
      const Format& fm = f.camera ? kCameraFormats[d->index] : kFormats[d->index];
      const uint32_t i = d->index;
      *d = {};
      d->index = i;
      d->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      set_name(d->description, fm.desc, f.long_names && i == 0);
      d->pixelformat = fm.code;
      d->flags = fm.compressed ? V4L2_FMT_FLAG_COMPRESSED : 0;
      return 0;
    }
    case VIDIOC_QUERYCTRL: {
      auto* q = static_cast<v4l2_queryctrl*>(arg);
      const uint32_t id = q->id;
      *q = {};
      q->id = id;
      switch (id) {
        case V4L2_CID_USER_CLASS:
          set_name(q->name, "User Controls", false);
          q->type = V4L2_CTRL_TYPE_CTRL_CLASS;
          return 0;
        case V4L2_CID_BRIGHTNESS:
          *q = {id, V4L2_CTRL_TYPE_INTEGER, {}, -128, 127, 1, 0, 0, {}};
          set_name(q->name, "Brightness", f.long_names);
          return 0;
        case V4L2_CID_CONTRAST:
          *q = {id, V4L2_CTRL_TYPE_BOOLEAN, {}, 0, 1, 1, 1, 0, {}};
          set_name(q->name, "Contrast", false);
          return 0;
        case V4L2_CID_SATURATION:
          *q = {id, V4L2_CTRL_TYPE_INTEGER_MENU, {}, 0, 3, 1, 2, 0, {}};
          set_name(q->name, "Saturation", false);
          return 0;
        default:
          return fail(EINVAL);
      }
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* fs = static_cast<v4l2_frmsizeenum*>(arg);
      if (!f.camera) {
        if (fs->index != 0) return fail(EINVAL);
        fs->type = V4L2_FRMSIZE_TYPE_CONTINUOUS;
        fs->stepwise = {16, 1024, 1, 16, 768, 1};
        return 0;
      }
      uint32_t n = 0;
      for (const FrameSize& size : kCameraSizes) {
        if (size.code != fs->pixel_format) continue;
        if (n++ == fs->index) {
          fs->type = V4L2_FRMSIZE_TYPE_DISCRETE;
          fs->discrete = {size.width, size.height};
          return 0;
        }
      }
      return fail(EINVAL);
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* fi = static_cast<v4l2_frmivalenum*>(arg);
      if (!f.camera) return fail(ENOTTY);
      if (fi->index >= kCameraIntervals.size()) return fail(EINVAL);
      fi->type = V4L2_FRMIVAL_TYPE_DISCRETE;
      fi->discrete = kCameraIntervals[fi->index];
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto* p = static_cast<v4l2_streamparm*>(arg);
      if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      if (req == VIDIOC_S_PARM) {
        if (f.sparm_fail) return fail(EINVAL);
        if (f.busy) return fail(EBUSY);
        v4l2_fract& asked = p->parm.capture.timeperframe;
        if (f.camera && asked.denominator != 0) {
          // the listed interval nearest to the asked one
          const double want = static_cast<double>(asked.numerator) / asked.denominator;
          v4l2_fract best = kCameraIntervals[0];
          for (const v4l2_fract& i : kCameraIntervals)
            if (std::abs(static_cast<double>(i.numerator) / i.denominator - want) <
                std::abs(static_cast<double>(best.numerator) / best.denominator - want))
              best = i;
          asked = best;
        }
        if (asked.denominator != 0) dev.interval = asked;
        log_line("S_PARM %u/%u\n", dev.interval.numerator, dev.interval.denominator);
      }
      p->parm.capture = {};
      p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      p->parm.capture.timeperframe = dev.interval;
      p->parm.capture.readbuffers = 2;
      return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
      auto* fm = static_cast<v4l2_format*>(arg);
      if (fm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      if (req == VIDIOC_G_FMT) {
        get_format(fm->fmt.pix);
        return 0;
      }
      if (req == VIDIOC_S_FMT && (dev.streaming || !dev.buffers.empty() || f.busy ||
                                  (f.fail_big && fm->fmt.pix.width >= 640)))
        return fail(EBUSY);
      apply_format(fm->fmt.pix);
      if (req == VIDIOC_S_FMT) {
        dev.width = fm->fmt.pix.width;
        dev.height = fm->fmt.pix.height;
        dev.code = fm->fmt.pix.pixelformat;
        dev.bpl = fm->fmt.pix.bytesperline;
        dev.size = fm->fmt.pix.sizeimage;
        if (dev.code == V4L2_PIX_FMT_MJPEG) make_jpeg();
      }
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* r = static_cast<v4l2_requestbuffers*>(arg);
      if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP)
        return fail(EINVAL);
      if (f.busy || dev.streaming) return fail(EBUSY);
      if (dev.stream_on) return fail(EBUSY);
      dev.buffers.clear();
      r->count = std::min<uint32_t>(r->count, kMaxBuffers);
      dev.buffers.resize(r->count);
      for (Device::Buffer& b : dev.buffers) b.memory.assign(dev.size, 0);
      return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= dev.buffers.size())
        return fail(EINVAL);
      Device::Buffer& buf = dev.buffers[b->index];
      if (req == VIDIOC_QBUF) {
        if (buf.queued) return fail(EINVAL);
        buf.queued = true;
        buf.sequence = dev.sequence + static_cast<uint32_t>(dev.buffers.size()) * 2 + b->index;
      }
      b->length = static_cast<uint32_t>(buf.memory.size());
      b->m.offset = static_cast<uint32_t>(b->index * kBufferStride);
      b->memory = V4L2_MEMORY_MMAP;
      return 0;
    }
    case VIDIOC_DQBUF:
      return dequeue(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_STREAMON:
      if (dev.buffers.empty()) return fail(EINVAL);
      dev.stream_on = true;
      return 0;
    case VIDIOC_STREAMOFF:
      dev.stream_on = false;
      for (Device::Buffer& b : dev.buffers) b.queued = false;
      return 0;
    default:
      return fail(ENOTTY);
  }
}

// One pixel of a bar colour in the current format.
size_t put_pixel(unsigned char* p, int r, int g, int b) {
  switch (dev.code) {
    case V4L2_PIX_FMT_RGB555: {
      const unsigned v = (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3);
      p[0] = v & 0xff;
      p[1] = v >> 8;
      return 2;
    }
    case V4L2_PIX_FMT_RGB565: {
      const unsigned v = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
      p[0] = v & 0xff;
      p[1] = v >> 8;
      return 2;
    }
    case V4L2_PIX_FMT_BGR24:
      p[0] = b, p[1] = g, p[2] = r;
      return 3;
    case V4L2_PIX_FMT_XBGR32:
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
      return 4;
    default:
      p[0] = p[1] = 0x80;
      return 2;
  }
}

// The bars in the current uncompressed format into `out`.
void fill_frame(unsigned char* out, size_t n) {
  if (dev.code == V4L2_PIX_FMT_YUYV) {
    for (size_t row = 0; row * dev.bpl < n; ++row) {
      unsigned char* line = out + row * dev.bpl;
      for (uint32_t x = 0; x + 1 < dev.width && (x + 2) * 2 <= n - row * dev.bpl; x += 2) {
        const unsigned char* c = kBarsYuv[x * 4 / dev.width];
        line[2 * x] = c[0], line[2 * x + 1] = c[1], line[2 * x + 2] = c[0], line[2 * x + 3] = c[2];
      }
    }
    return;
  }
  std::array<unsigned char, 4> px{};
  for (size_t row = 0; row * dev.bpl < n; ++row) {
    unsigned char* line = out + row * dev.bpl;
    const size_t avail = std::min<size_t>(dev.bpl, n - row * dev.bpl);
    std::memset(line, 0, avail);
    for (uint32_t x = 0, off = 0; x < dev.width; ++x) {
      const int* c = kBars[x * 4 / dev.width];
      const size_t k = put_pixel(px.data(), c[0], c[1], c[2]);
      if (off + k > avail) break;
      std::memcpy(line + off, px.data(), k);
      off += static_cast<uint32_t>(k);
    }
  }
}

ssize_t fake_read(void* buf, size_t len) {
  if (dev.faults.no_read) return fail(EINVAL);
  if (dev.faults.read_fail > 0 && dev.frames >= dev.faults.read_fail) {
    ++dev.failed_reads;
    return fail(EIO);
  }
  wait_frame_interval();
  const size_t n = std::min<size_t>(len, dev.size);
  fill_frame(static_cast<unsigned char*>(buf), n);
  ++dev.frames;
  dev.streaming = true;
  return static_cast<ssize_t>(n);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
  va_end(ap);
  static auto real_open = real<int (*)(const char*, int, ...)>("open");
  if (std::strcmp(path, fake_path()) == 0) {
    // Like a driver, the device keeps its settings from one open to the next.
    static bool first = true;
    if (dev.fd >= 0) return fail(EBUSY);
    if (first) dev.faults = read_faults();
    first = false;
    dev.streaming = false;
    dev.fd = real_open("/dev/null", O_RDONLY);
    return dev.fd;
  }
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
  va_end(ap);
  return open(path, flags, mode);
}

int ioctl(int fd, unsigned long req, ...) {
  va_list ap;
  va_start(ap, req);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (fd >= 0 && fd == dev.fd) return fake_ioctl(req, arg);
  static auto real_ioctl = real<int (*)(int, unsigned long, ...)>("ioctl");
  return real_ioctl(fd, req, arg);
}

// While streaming, the device is readable once the next frame is due (an
// interval after the last one), as a driver's queue of done buffers is.
int poll(pollfd* fds, nfds_t n, int timeout) {
  static auto real_poll = real<int (*)(pollfd*, nfds_t, int)>("poll");
  pollfd* fake = nullptr;
  for (nfds_t i = 0; i < n; ++i)
    if (fds[i].fd >= 0 && fds[i].fd == dev.fd) fake = &fds[i];
  if (!fake || !dev.stream_on || dev.gone) return real_poll(fds, n, timeout);
  const double due = std::max(0.0, dev.last_frame + interval_s() - monotonic_s());
  const int due_ms = static_cast<int>(due * 1000 + 0.999);
  const int wait = timeout < 0 ? due_ms : std::min(timeout, due_ms);
  fake->fd = -1;  // left out of the real poll
  int r = real_poll(fds, n, wait);
  fake->fd = dev.fd;
  fake->revents = 0;
  if (r >= 0 && monotonic_s() >= dev.last_frame + interval_s() && (fake->events & POLLIN)) {
    fake->revents = POLLIN;
    ++r;
  }
  return r;
}

ssize_t read(int fd, void* buf, size_t len) {
  if (fd >= 0 && fd == dev.fd) return fake_read(buf, len);
  static auto real_read = real<ssize_t (*)(int, void*, size_t)>("read");
  return real_read(fd, buf, len);
}

ssize_t __read_chk(int fd, void* buf, size_t len, size_t) {
  return read(fd, buf, len);
}

// The driver's buffers, mapped on the device's descriptor.
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  static auto real_mmap = real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  if (fd < 0 || fd != dev.fd) return real_mmap(addr, len, prot, flags, fd, off);
  const auto index = static_cast<size_t>(off / kBufferStride);
  if (off % kBufferStride != 0 || index >= dev.buffers.size() ||
      len > dev.buffers[index].memory.size()) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // A mapping of its own, so that the program's munmap() is harmless.
  void* at = real_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at != MAP_FAILED) dev.buffers[index].mapped = static_cast<unsigned char*>(at);
  return at;
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  return mmap(addr, len, prot, flags, fd, off);
}

int dup2(int oldfd, int newfd) {
  static auto real_dup2 = real<int (*)(int, int)>("dup2");
  const int r = real_dup2(oldfd, newfd);
  if (r >= 0 && oldfd == dev.fd) dev.fd = newfd;
  return r;
}

int close(int fd) {
  if (fd >= 0 && fd == dev.fd) {
    log_line("frames %d\n", dev.frames);
    if (dev.failed_reads > 0) log_line("failed reads %d\n", dev.failed_reads);
    dev.fd = -1;
    dev.streaming = false;
    dev.stream_on = false;
    dev.buffers.clear();
  }
  static auto real_close = real<int (*)(int)>("close");
  return real_close(fd);
}

}  // extern "C"
