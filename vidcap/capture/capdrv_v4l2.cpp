// The capture-driver layer on the kernel's current interface. See capdrv.h
// for how each early record maps onto today's requests.
#include "capdrv.h"
#include "xioctl.h"

#include <linux/videodev2.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <string>

// The kernel's request numbers, taken here, outside namespace capdrv: inside
// it the request macros would size the early records of the same names.
namespace kreq {
constexpr unsigned long QUERYCAP = VIDIOC_QUERYCAP;
constexpr unsigned long ENUMINPUT = VIDIOC_ENUMINPUT;
constexpr unsigned long S_INPUT = VIDIOC_S_INPUT;
constexpr unsigned long ENUMSTD = VIDIOC_ENUMSTD;
constexpr unsigned long S_STD = VIDIOC_S_STD;
constexpr unsigned long ENUM_FMT = VIDIOC_ENUM_FMT;
constexpr unsigned long QUERYCTRL = VIDIOC_QUERYCTRL;
constexpr unsigned long G_PARM = VIDIOC_G_PARM;
constexpr unsigned long S_PARM = VIDIOC_S_PARM;
constexpr unsigned long G_FMT = VIDIOC_G_FMT;
constexpr unsigned long S_FMT = VIDIOC_S_FMT;
}  // namespace kreq

namespace capdrv {
namespace {

using lanav::capture::xioctl;

// Copies exactly N bytes of the kernel's name; the static_assert keeps the early field from being
// longer than the kernel's.
template <size_t N, size_t M>
void copy_name(char (&dst)[N], const unsigned char (&src)[M]) {
  static_assert(N <= M);
  std::memcpy(dst, src, N);
}

// 100 ns units per second
constexpr unsigned long kTicksPerSecond = 10000000;

struct BppEntry {
  uint32_t code;
  uint32_t bpp;
};
// Bits per pixel of packed formats; any format not listed, compressed ones included, gets 0 from
// bits_per_pixel().
constexpr std::array kBpp{
    BppEntry{V4L2_PIX_FMT_RGB555, 16},  BppEntry{V4L2_PIX_FMT_RGB565, 16},
    BppEntry{V4L2_PIX_FMT_RGB555X, 16}, BppEntry{V4L2_PIX_FMT_RGB565X, 16},
    BppEntry{V4L2_PIX_FMT_XRGB555, 16}, BppEntry{V4L2_PIX_FMT_ARGB555, 16},
    BppEntry{V4L2_PIX_FMT_BGR24, 24},   BppEntry{V4L2_PIX_FMT_RGB24, 24},
    BppEntry{V4L2_PIX_FMT_BGR32, 32},   BppEntry{V4L2_PIX_FMT_RGB32, 32},
    BppEntry{V4L2_PIX_FMT_XBGR32, 32},  BppEntry{V4L2_PIX_FMT_ABGR32, 32},
    BppEntry{V4L2_PIX_FMT_XRGB32, 32},  BppEntry{V4L2_PIX_FMT_ARGB32, 32},
    BppEntry{V4L2_PIX_FMT_YUYV, 16},    BppEntry{V4L2_PIX_FMT_UYVY, 16},
    BppEntry{V4L2_PIX_FMT_GREY, 8},
};

struct CtrlTypeEntry {
  uint32_t today;
  int early;
};
// Integer menus fold into plain menus; a type not listed here becomes an integer control in
// queryctrl().
constexpr std::array kCtrlTypes{
    CtrlTypeEntry{V4L2_CTRL_TYPE_INTEGER, kCtrlInteger},
    CtrlTypeEntry{V4L2_CTRL_TYPE_BOOLEAN, kCtrlBoolean},
    CtrlTypeEntry{V4L2_CTRL_TYPE_MENU, kCtrlMenu},
    CtrlTypeEntry{V4L2_CTRL_TYPE_INTEGER_MENU, kCtrlMenu},
    CtrlTypeEntry{V4L2_CTRL_TYPE_BUTTON, kCtrlButton},
};

void from_kernel(const ::v4l2_pix_format& k, v4l2_pix_format& pix) {
  pix.width = k.width;
  pix.height = k.height;
  // XR24 is reported under the early name BGR32, the reverse of the swap in s_fmt().
  pix.pixelformat = k.pixelformat == kPixXR24 ? kPixBGR32 : k.pixelformat;
  pix.depth = bits_per_pixel(k.pixelformat);
  // Formats outside the table get their depth from the row stride, e.g. bytesperline 1280 at width
  // 640 gives 16; a zero stride leaves 0.
  if (pix.depth == 0 && k.width != 0) pix.depth = k.bytesperline * 8 / k.width;
  pix.bytesperline = k.bytesperline;
  pix.sizeimage = k.sizeimage;
  pix.flags = 0;
  pix.priv = 0;
}

// Walks the whole format list on each call; s_fmt() calls it up to twice.
bool driver_offers(int fd, uint32_t code) {
  ::v4l2_fmtdesc d{};
  d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (d.index = 0; xioctl(fd, kreq::ENUM_FMT, &d) == 0; ++d.index)
    if (d.pixelformat == code) return true;
  return false;
}

// The nodes opened here, by descriptor.
struct OpenNode {
  std::string path;
  // Kept so that with_idle_queue() reopens the node in the same access mode.
  int flags;  // how it was opened
};
// A function-local static, filled by open_device() and emptied by close_device(); only descriptors
// found here can be reopened by with_idle_queue().
std::map<int, OpenNode>& open_paths() {
  static std::map<int, OpenNode> paths;
  return paths;
}

// Today's drivers refuse a new format or standard (EBUSY) once read() has
// started streaming on a descriptor, and only closing it stops that stream.
// The early interface allowed both between two reads, so the request is
// retried once on a fresh descriptor of the same node, moved to the same
// number. The driver keeps its input, standard, format and frame interval
// across the reopen.
int with_idle_queue(int fd, const std::function<int()>& request) {
  const int r = request();
  // Only EBUSY leads to a reopen; success and every other error are returned at once.
  if (r == 0 || errno != EBUSY) return r;
  const auto path = open_paths().find(fd);
  // Descriptors not opened through open_device() are not reopened, and the EBUSY result stands.
  if (path == open_paths().end()) return r;
  ::close(fd);  // stops the read() stream
  const int fresh = ::open(path->second.path.c_str(), path->second.flags);
  if (fresh < 0) return -1;
  // open() can hand back the number just closed, and then nothing moves; otherwise dup2 puts the
  // new descriptor at fd so callers holding fd keep working.
  if (fresh != fd) {
    if (::dup2(fresh, fd) < 0) {
      // errno is saved around close() so the caller sees why dup2 failed.
      const int e = errno;
      ::close(fresh);
      errno = e;
      return -1;
    }
    ::close(fresh);
  }
  // The second attempt is the last: its result is returned whatever it is.
  return request();
}

}  // namespace

uint32_t bits_per_pixel(uint32_t pixelformat) {
  auto it = std::find_if(kBpp.begin(), kBpp.end(),
                         [&](const BppEntry& e) { return e.code == pixelformat; });
  // 0 means the format is not in the table.
  return it == kBpp.end() ? 0 : it->bpp;
}

int open_device(const char* path, bool for_streaming) {
  int flags = O_RDWR;
  // Read-write is tried only for streaming; a failed or skipped read-write open falls back to
  // read-only, and the assignment inside the call records O_RDONLY for a later reopen.
  int fd = for_streaming ? ::open(path, flags) : -1;
  if (fd < 0) fd = ::open(path, flags = O_RDONLY);
  if (fd >= 0) open_paths()[fd] = {path, flags};
  return fd;
}

int close_device(int fd) {
  // Forgotten before closing, so a reused number is never reopened under the old path.
  open_paths().erase(fd);
  return ::close(fd);
}

ssize_t read_frame(int fd, void* buf, size_t len) {
  return ::read(fd, buf, len);
}

int querycap(int fd, v4l2_capability* cap) {
  ::v4l2_capability k{};
  if (xioctl(fd, kreq::QUERYCAP, &k) != 0) return -1;
  *cap = {};
  copy_name(cap->name, k.card);
  // When the driver sets DEVICE_CAPS, device_caps describes this node rather than the whole
  // device, so it is used instead.
  const uint32_t caps = (k.capabilities & V4L2_CAP_DEVICE_CAPS) ? k.device_caps : k.capabilities;
  const bool captures = caps & V4L2_CAP_VIDEO_CAPTURE;
  cap->type = captures ? kCaptureType : kNotCaptureType;
  uint32_t flags = 0;
  if (caps & V4L2_CAP_READWRITE) flags |= kCapRead;
  if (caps & V4L2_CAP_STREAMING) flags |= kCapStreaming;
  if (caps & V4L2_CAP_VIDEO_OVERLAY) flags |= kCapPreview;
  // Every capture device is flagged as selectable.
  if (captures) flags |= kCapSelect;
  if (caps & V4L2_CAP_TUNER) flags |= kCapTuner;
  cap->flags = flags;
  return 0;
}

int enuminput(int fd, v4l2_input* input) {
  ::v4l2_input k{};
  k.index = static_cast<uint32_t>(input->index);
  if (xioctl(fd, kreq::ENUMINPUT, &k) != 0) return -1;
  copy_name(input->name, k.name);
  // Only the tuner type is translated; other types pass through as their kernel numbers.
  input->type = k.type == V4L2_INPUT_TYPE_TUNER ? kInputTypeTuner : static_cast<int>(k.type);
  // Any associated audio input at all sets the audio flag.
  input->capability = k.audioset != 0 ? kInputAudio : 0;
  input->assoc_audio = 0;
  return 0;
}

int s_input(int fd, int* input) {
  return xioctl(fd, kreq::S_INPUT, input);
}

int enumstd(int fd, v4l2_enumstd* estd) {
  ::v4l2_standard k{};
  k.index = static_cast<uint32_t>(estd->index);
  if (xioctl(fd, kreq::ENUMSTD, &k) != 0) return -1;
  v4l2_standard& s = estd->std;
  copy_name(s.name, k.name);
  s.id = k.id;
  s.frameperiod = {k.frameperiod.numerator, k.frameperiod.denominator};
  s.framelines = k.framelines;
  // The early record's input and output masks are not filled from the kernel and are left 0.
  estd->inputs = 0;
  estd->outputs = 0;
  return 0;
}

int s_std(int fd, const v4l2_standard* std) {
  // The id is copied because the kernel request takes a v4l2_std_id, not the early record; the
  // request goes through with_idle_queue() as it may meet a running read() stream.
  v4l2_std_id id = std->id;
  return with_idle_queue(fd, [&] { return xioctl(fd, kreq::S_STD, &id); });
}

int enum_pixfmt(int fd, v4l2_fmtdesc* desc) {
  ::v4l2_fmtdesc k{};
  k.index = static_cast<uint32_t>(desc->index);
  k.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(fd, kreq::ENUM_FMT, &k) != 0) return -1;
  copy_name(desc->description, k.description);
  desc->pixelformat = k.pixelformat;
  desc->flags = (k.flags & V4L2_FMT_FLAG_COMPRESSED) ? kFmtCompressed : 0;
  desc->depth = bits_per_pixel(k.pixelformat);
  return 0;
}

int queryctrl(int fd, v4l2_queryctrl* qc) {
  ::v4l2_queryctrl k{};
  k.id = qc->id;
  if (xioctl(fd, kreq::QUERYCTRL, &k) != 0) return -1;
  copy_name(qc->name, k.name);
  qc->minimum = k.minimum;
  qc->maximum = k.maximum;
  qc->step = static_cast<unsigned>(k.step);
  qc->default_value = k.default_value;
  auto t = std::find_if(kCtrlTypes.begin(), kCtrlTypes.end(),
                        [&](const CtrlTypeEntry& e) { return e.today == k.type; });
  qc->type = t == kCtrlTypes.end() ? kCtrlInteger : t->early;
  qc->flags = k.flags;
  // The class control (first id of the class) carries the class's name.
  std::memset(qc->group, 0, sizeof qc->group);
  ::v4l2_queryctrl cls{};
  // V4L2_CTRL_ID2CLASS keeps the class part of the id, and adding 1 gives the class control's id;
  // if that query fails the group stays empty.
  cls.id = V4L2_CTRL_ID2CLASS(k.id) | 1;
  if (xioctl(fd, kreq::QUERYCTRL, &cls) == 0) copy_name(qc->group, cls.name);
  // category always mirrors group.
  std::memcpy(qc->category, qc->group, sizeof qc->category);
  return 0;
}

int g_parm(int fd, v4l2_streamparm* parm) {
  ::v4l2_streamparm k{};
  k.type = static_cast<uint32_t>(parm->type);
  if (xioctl(fd, kreq::G_PARM, &k) != 0) return -1;
  v4l2_captureparm& c = parm->parm.capture;
  const ::v4l2_captureparm& kc = k.parm.capture;
  c.capability = kc.capability;
  c.capturemode = kc.capturemode;
  // The kernel's fraction of seconds becomes 100 ns ticks through a 64-bit product: 1/30 gives
  // 10000000 / 30 = 333333; a zero denominator gives 0.
  c.timeperframe =
      kc.timeperframe.denominator == 0
          ? 0
          : static_cast<unsigned long>(static_cast<uint64_t>(kc.timeperframe.numerator) *
                                       kTicksPerSecond / kc.timeperframe.denominator);
  c.extendedmode = kc.extendedmode;
  c.readbuffers = kc.readbuffers;
  return 0;
}

int s_parm(int fd, v4l2_streamparm* parm) {
  ::v4l2_streamparm k{};
  k.type = static_cast<uint32_t>(parm->type);
  const v4l2_captureparm& c = parm->parm.capture;
  ::v4l2_captureparm& kc = k.parm.capture;
  // kCapTimePerFrame only tells this layer to read timeperframe; it is stripped from the mode the
  // kernel sees.
  kc.capturemode = c.capturemode & ~kCapTimePerFrame;
  // Without that flag, or with 0 ticks, the kernel's timeperframe stays zero.
  if ((c.capturemode & kCapTimePerFrame) && c.timeperframe != 0) {
    // The ticks are reduced by their gcd with the tick rate: 400000 gives 1/25, while 333333 stays
    // 333333/10000000.
    const unsigned long g = std::gcd(c.timeperframe, kTicksPerSecond);
    kc.timeperframe = {static_cast<uint32_t>(c.timeperframe / g),
                       static_cast<uint32_t>(kTicksPerSecond / g)};
  }
  kc.extendedmode = c.extendedmode;
  kc.readbuffers = c.readbuffers;
  return xioctl(fd, kreq::S_PARM, &k);
}

int g_fmt(int fd, v4l2_format* fmt) {
  ::v4l2_format k{};
  k.type = static_cast<uint32_t>(fmt->type);
  if (xioctl(fd, kreq::G_FMT, &k) != 0) return -1;
  from_kernel(k.fmt.pix, fmt->fmt.pix);
  return 0;
}

int s_fmt(int fd, v4l2_format* fmt) {
  // Everything the early record does not carry (field order, colour space)
  // stays as the driver has it.
  ::v4l2_format k{};
  k.type = static_cast<uint32_t>(fmt->type);
  // A failing G_FMT ends the call before anything is set.
  if (xioctl(fd, kreq::G_FMT, &k) != 0) return -1;
  v4l2_pix_format& pix = fmt->fmt.pix;
  uint32_t code = pix.pixelformat;
  // BGR32 is asked as XR24 only when the driver lacks BGR32 and offers XR24.
  if (code == kPixBGR32 && !driver_offers(fd, code) && driver_offers(fd, kPixXR24)) code = kPixXR24;
  k.fmt.pix.width = pix.width;
  k.fmt.pix.height = pix.height;
  k.fmt.pix.pixelformat = code;
  k.fmt.pix.bytesperline = 0;  // let the driver lay out rows of the new width
  k.fmt.pix.sizeimage = 0;
  // Restored before each attempt, so the retry sends the same request rather than whatever the
  // first call left in k.
  const ::v4l2_format asked = k;
  if (with_idle_queue(fd, [&] {
        k = asked;
        return xioctl(fd, kreq::S_FMT, &k);
      }) != 0)
    return -1;
  // The driver's adjusted format is converted back into the caller's record.
  from_kernel(k.fmt.pix, pix);
  return 0;
}

}  // namespace capdrv
