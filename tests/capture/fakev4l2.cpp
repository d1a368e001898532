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
//   FAKEV4L2_LOG    file that gets a line per S_STD ("S_STD <id>") and, at
//                   close, "frames <count>"
//
// As with today's drivers, once read() has started, S_FMT and S_STD fail
// with EBUSY until the descriptor is closed; the device keeps its settings
// from one open to the next.
// Frames are four vertical bars, red, green, blue, white, paced at the frame
// interval; row padding is filled with black.
#include <linux/videodev2.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Faults {
  bool long_names, enum_fail1, no_read, sparm_fail, not_capture, other_fmt, short_image, pad,
      fail_big;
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

constexpr int kStandards = 12;
constexpr std::array<const char*, 3> kInputNames{"Composite", "Television", "S-Video"};

struct Device {
  int fd = -1;
  Faults faults{};
  uint32_t width = 320, height = 240, code = V4L2_PIX_FMT_YUYV;
  uint32_t bpl = 640, size = 640 * 240;
  v4l2_fract interval{1, 25};
  int frames = 0;
  bool streaming = false;  // read() started: format and standard are locked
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

void apply_format(v4l2_pix_format& p) {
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

int fake_ioctl(unsigned long req, void* arg) {
  const Faults& f = dev.faults;
  switch (req) {
    case VIDIOC_QUERYCAP: {
      auto* c = static_cast<v4l2_capability*>(arg);
      *c = {};
      set_name(c->driver, "fake", false);
      set_name(c->card, "Fake capture card", f.long_names);
      uint32_t caps =
          f.not_capture ? V4L2_CAP_VIDEO_OUTPUT : V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_TUNER;
      caps |= V4L2_CAP_STREAMING;
      if (!f.no_read) caps |= V4L2_CAP_READWRITE;
      c->device_caps = caps;
      c->capabilities = caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUMINPUT: {
      auto* in = static_cast<v4l2_input*>(arg);
      if (!enum_ok(in->index, kInputNames.size())) return fail(EINVAL);
      const uint32_t i = in->index;
      *in = {};
      in->index = i;
      set_name(in->name, kInputNames[i], f.long_names && i == 0);
      in->type = i == 1 ? V4L2_INPUT_TYPE_TUNER : V4L2_INPUT_TYPE_CAMERA;
      in->audioset = i == 0 ? 1 : 0;
      return 0;
    }
    case VIDIOC_S_INPUT:
      return *static_cast<int*>(arg) < static_cast<int>(kInputNames.size()) ? 0 : fail(EINVAL);
    case VIDIOC_ENUMSTD: {
      auto* s = static_cast<v4l2_standard*>(arg);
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
      if (dev.streaming) return fail(EBUSY);
      log_line("S_STD %llu\n", static_cast<unsigned long long>(*static_cast<v4l2_std_id*>(arg)));
      return 0;
    case VIDIOC_ENUM_FMT: {
      auto* d = static_cast<v4l2_fmtdesc*>(arg);
      if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !enum_ok(d->index, kFormats.size()))
        return fail(EINVAL);
      const Format& fm = kFormats[d->index];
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
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto* p = static_cast<v4l2_streamparm*>(arg);
      if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      if (req == VIDIOC_S_PARM) {
        if (f.sparm_fail) return fail(EINVAL);
        if (p->parm.capture.timeperframe.denominator != 0)
          dev.interval = p->parm.capture.timeperframe;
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
      if (req == VIDIOC_S_FMT && (dev.streaming || (f.fail_big && fm->fmt.pix.width >= 640)))
        return fail(EBUSY);
      apply_format(fm->fmt.pix);
      if (req == VIDIOC_S_FMT) {
        dev.width = fm->fmt.pix.width;
        dev.height = fm->fmt.pix.height;
        dev.code = fm->fmt.pix.pixelformat;
        dev.bpl = fm->fmt.pix.bytesperline;
        dev.size = fm->fmt.pix.sizeimage;
      }
      return 0;
    }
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

ssize_t fake_read(void* buf, size_t len) {
  if (dev.faults.no_read) return fail(EINVAL);
  const double seconds = static_cast<double>(dev.interval.numerator) / dev.interval.denominator;
  timespec ts{static_cast<time_t>(seconds),
              static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
  nanosleep(&ts, nullptr);

  static constexpr int kBars[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  const size_t n = std::min<size_t>(len, dev.size);
  auto* out = static_cast<unsigned char*>(buf);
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

ssize_t read(int fd, void* buf, size_t len) {
  if (fd >= 0 && fd == dev.fd) return fake_read(buf, len);
  static auto real_read = real<ssize_t (*)(int, void*, size_t)>("read");
  return real_read(fd, buf, len);
}

ssize_t __read_chk(int fd, void* buf, size_t len, size_t) {
  return read(fd, buf, len);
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
    dev.fd = -1;
    dev.streaming = false;
  }
  static auto real_close = real<int (*)(int)>("close");
  return real_close(fd);
}

}  // extern "C"
