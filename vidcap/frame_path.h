// The path of a frame from the capture device: a frame source (capture/)
// and two branches, the window's (the display's image, display/, and with
// --adapt the converter, media/, between them) and another one for whoever
// else wants the device's frames (the sender). frame_path_start and
// stop_capturing (vdo.h) set it up and take it down; the viewer's loop
// drives it. Nothing here calls back into the viewer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "vdo.h"

// The size every capture starts at.
inline constexpr int kStartWidth = 176;
inline constexpr int kStartHeight = 144;

// A four-character code as text.
inline std::array<char, 5> code_text(uint32_t code) {
  return {static_cast<char>(code), static_cast<char>(code >> 8), static_cast<char>(code >> 16),
          static_cast<char>(code >> 24), 0};
}

// Before the first start: the device's path (for messages) and --adapt.
void frame_path_setup(const char* device, const AdaptOption& adapt);
// The largest of the Zoom menus' fixed sizes.
inline constexpr ImgSize kLargestFixedSize{1024, 768};
// With --adapt, the device's own sizes beyond the fixed ones (wider or
// taller), smallest first: the Zoom menu's further entries. Pictures of
// these sizes are captured at the device's own rate, up to 30 frames a
// second, where the fixed sizes are asked for at 10.
std::vector<ImgSize> frame_path_device_sizes(int vid);
// The picture size that a Zoom choice asks for; the next start asks for it.
void frame_path_ask_size(uint32_t width, uint32_t height);
// The other branch: called with each frame that the window shows (nullptr:
// none).
void frame_path_branch(FrameHook hook);

// Starts capturing (the work of start_capturing): the size of the picture
// that the window shows, nothing (with a message) when capture did not start.
std::optional<ImgSize> frame_path_start(VIMAGE* vimage, XWA* xwa, V4L2* v4l2);

// Whether frames flow: an image and a source, and a device that is still there.
bool frame_path_running(const VIMAGE* vimage);
// Waits for a frame or an X event, whichever comes first; true when a frame
// can be taken.
bool frame_path_ready(Display* d, int vid);
// Takes the next frame from the source and shows it; false when none was
// shown (a read that brought nothing, a frame that did not convert, a device
// that went away or whose read() failed).
bool frame_path_show(VIMAGE* vimage, XWA* xwa);

// The report line of an adapted start ("" before one).
const char* frame_path_adapted();
// Whether the last start failed because the device does not deliver the
// display's layout (--adapt would show it).
bool frame_path_format_refused();
// Frames that could not be shown (did not convert).
int frame_path_skipped();
