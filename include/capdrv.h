// The capture-driver layer: the records and requests the viewer speaks, and
// their mapping onto the kernel's current video capture interface (done in
// vidcap/capture/capdrv_v4l2.cpp; only the capture layer sees <linux/videodev2.h>).
//
// Every request returns 0 on success and -1 with errno set on failure, as an
// ioctl does. Name fields are fixed-width and need not end in a zero byte.
//
// Mapping choices:
// - v4l2_capability.type is kCaptureType (0) when the node captures single-plane
//   video (its device_caps where the driver sets them); anything else is
//   kNotCaptureType.
// - The flag "select()" is set for every capture node: every current capture
//   driver supports poll(). "monochrome only" is never set: the kernel has no
//   such capability.
// - v4l2_queryctrl.type uses the early numbering (0 integer, 1 boolean,
//   2 menu, 3 button); integer menus count as menus and every other current
//   type as an integer. `group` holds the name of the control's class.
// - v4l2_captureparm.timeperframe counts 100 ns units; the kernel's fraction
//   is converted both ways.
// - v4l2_pix_format.depth is the format's bits per pixel. "BGR4" is asked for
//   as 'BGR4' where the driver lists it, else as 'XR24' (the same memory
//   layout); either is reported back as "BGR4".
// - There are no performance counters: the viewer counts the frames it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace capdrv {

// A four-character code, first character in the lowest byte.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<unsigned char>(a)) |
         static_cast<uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(c)) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d)) << 24;
}

inline constexpr uint32_t kPixRGB555 = fourcc('R', 'G', 'B', 'O');
inline constexpr uint32_t kPixRGB565 = fourcc('R', 'G', 'B', 'P');
inline constexpr uint32_t kPixBGR24 = fourcc('B', 'G', 'R', '3');
inline constexpr uint32_t kPixBGR32 = fourcc('B', 'G', 'R', '4');
inline constexpr uint32_t kPixXR24 = fourcc('X', 'R', '2', '4');

inline constexpr int kCaptureType = 0;
inline constexpr int kNotCaptureType = 1;

// v4l2_capability.flags
inline constexpr int kCapRead = 0x01;
inline constexpr int kCapStreaming = 0x04;
inline constexpr int kCapPreview = 0x08;
inline constexpr int kCapSelect = 0x10;
inline constexpr int kCapTuner = 0x20;
inline constexpr int kCapMonochrome = 0x40;

inline constexpr int kInputTypeTuner = 1;
inline constexpr uint32_t kInputAudio = 0x1;
inline constexpr uint32_t kFmtCompressed = 0x1;
inline constexpr int kBufTypeCapture = 1;
inline constexpr uint32_t kCapTimePerFrame = 0x1000;  // capturemode flag

inline constexpr int kCtrlInteger = 0;
inline constexpr int kCtrlBoolean = 1;
inline constexpr int kCtrlMenu = 2;
inline constexpr int kCtrlButton = 3;

inline constexpr uint32_t kCidBrightness = 0x980900;
inline constexpr uint32_t kCidContrast = 0x980901;
inline constexpr uint32_t kCidSaturation = 0x980902;
inline constexpr uint32_t kCidHue = 0x980903;

struct v4l2_capability {
  char name[32];
  int type;
  int inputs;
  int outputs;
  int audios;
  int maxwidth;
  int maxheight;
  int minwidth;
  int minheight;
  int maxframerate;
  uint32_t flags;
  uint32_t reserved[4];
};

struct v4l2_input {
  int index;
  char name[32];
  int type;
  uint32_t capability;
  int assoc_audio;
  uint32_t reserved[4];
};

struct v4l2_fract {
  uint32_t numerator;
  uint32_t denominator;
};

struct v4l2_standard {
  char name[24];
  uint64_t id;  // the kernel's v4l2_std_id: how the standard is set again
  v4l2_fract frameperiod;
  uint32_t framelines;
  uint32_t reserved[4];
};

struct v4l2_enumstd {
  int index;
  v4l2_standard std;
  uint32_t inputs;
  uint32_t outputs;
  uint32_t reserved[2];
};

struct v4l2_fmtdesc {
  int index;
  char description[32];
  uint32_t pixelformat;
  uint32_t flags;
  uint32_t depth;
  uint32_t reserved[2];
};

struct v4l2_queryctrl {
  uint32_t id;
  char name[32];
  int minimum;
  int maximum;
  unsigned int step;
  int default_value;
  int type;
  uint32_t flags;
  char category[32];
  char group[32];
  uint32_t reserved[2];
};

struct v4l2_captureparm {
  uint32_t capability;
  uint32_t capturemode;
  unsigned long timeperframe;  // 100 ns units
  uint32_t extendedmode;
  uint32_t readbuffers;
  uint32_t reserved[4];
};

struct v4l2_streamparm {
  int type;
  union {
    v4l2_captureparm capture;
    unsigned char raw_data[200];
  } parm;
};

struct v4l2_pix_format {
  uint32_t width;
  uint32_t height;
  uint32_t depth;  // bits per pixel
  uint32_t pixelformat;
  uint32_t flags;
  uint32_t bytesperline;  // 0: rows packed
  uint32_t sizeimage;
  uint32_t priv;
};

struct v4l2_format {
  int type;
  union {
    v4l2_pix_format pix;
    unsigned char raw_data[200];
  } fmt;
};

// Declared for the viewer records; no request uses them (no streaming capture).
struct v4l2_requestbuffers {
  int count;
  int type;
  uint32_t reserved[2];
};

struct v4l2_buffer {
  int index;
  int type;
  uint32_t offset;
  uint32_t length;
  uint32_t bytesused;
  uint32_t flags;
  int64_t timestamp;
  uint32_t sequence;
  uint32_t reserved[3];
};

// The device node, opened read-only and blocking; -1 with errno on failure.
// `for_streaming` opens it for reading and writing where the permissions
// allow, as mapping a driver's buffers needs (read-only otherwise).
int open_device(const char* path, bool for_streaming = false);
int close_device(int fd);
// One blocking read() of a frame.
ssize_t read_frame(int fd, void* buf, size_t len);

int querycap(int fd, v4l2_capability* cap);
int enuminput(int fd, v4l2_input* input);
int s_input(int fd, int* input);
int enumstd(int fd, v4l2_enumstd* estd);
int s_std(int fd, const v4l2_standard* std);
int enum_pixfmt(int fd, v4l2_fmtdesc* desc);
int queryctrl(int fd, v4l2_queryctrl* qc);
int g_parm(int fd, v4l2_streamparm* parm);
int s_parm(int fd, v4l2_streamparm* parm);
int g_fmt(int fd, v4l2_format* fmt);
int s_fmt(int fd, v4l2_format* fmt);

// Bits per pixel of a packed RGB or YUV layout; 0 when not known.
uint32_t bits_per_pixel(uint32_t pixelformat);

}  // namespace capdrv
