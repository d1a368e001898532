// Test harness for capview: runs the real binary, a real X server (Xvfb),
// drives the window with xdotool as a user would and reads the screen back.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cvtest {

using Env = std::map<std::string, std::string>;

// A child process whose stdout and stderr go to a file; killed (by its pid)
// when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Env& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool alive();
  // Exit status, or -1 if it had to be killed after `seconds`; -2 for a signal.
  int wait(double seconds);
  // Waits for the end without a limit; fills `usage` with its resource use.
  int wait_usage(struct rusage* usage);
  std::string output() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::string outfile_;
};

struct RunResult {
  int status;
  std::string out;
};
RunResult run(const std::vector<std::string>& argv, const Env& env = {}, double seconds = 60);

// Polls `cond` every 20 ms until it holds or `seconds` pass.
bool wait_until(const std::function<bool()>& cond, double seconds);

// An Xvfb server on a free display number; stopped when the object goes.
// `extra` are further server options (e.g. "-extension", "MIT-SHM").
class Xvfb {
 public:
  Xvfb(int depth, int width = 1280, int height = 1024, const std::vector<std::string>& extra = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ok() const { return display_ != nullptr; }
  const std::string& name() const { return name_; }
  Display* display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  Display* display_ = nullptr;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

struct Rgb {
  int r, g, b;
};

// The parts of a capview window found on the screen.
struct ViewerWindow {
  Rect shell;
  Rect port;                  // picture area, root coordinates
  std::vector<Rect> buttons;  // Standard, Zoom, Quit!, left to right (caprecv: Zoom, Quit!)
  Window window = 0;          // the shell's window
};

// The window of application class "xfenlar" with `buttons` buttons in its
// menu bar (3: capview or capsend; 2: caprecv), if mapped.
std::optional<ViewerWindow> find_viewer(Display* d, std::size_t buttons = 3);

// The window's title ("" when it has none).
std::string window_title(Display* d, const ViewerWindow& v);

// Whether the picture area lies below the menu bar, at the window's left.
bool picture_below_menu(const ViewerWindow& v);

// A screenshot of a root-window rectangle.
class Shot {
 public:
  Shot(Display* d, Rect r);
  ~Shot();
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;
  bool ok() const { return image_ != nullptr; }
  Rgb at(int x, int y) const;  // 8 bits per channel
  unsigned long raw(int x, int y) const { return XGetPixel(image_, x, y); }

 private:
  XImage* image_ = nullptr;
  Visual* visual_ = nullptr;
};

bool near(Rgb a, Rgb b, int tolerance);

// Runs xdotool on a display; true on exit status 0.
bool xdotool(const std::string& display, const std::vector<std::string>& args);

// Presses a menu button, waits for its popup, moves to entry `index` of
// `count` and releases there. Returns false if the popup never showed.
bool choose_menu_entry(Display* d, const std::string& display, Rect button, int index, int count);

// Clicks the middle of a rectangle.
bool click(const std::string& display, Rect r);

// The fake device's picture: four vertical bars, red, green, blue and white.
inline constexpr Rgb kFakeBars[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

// True when the viewer's picture area holds a w x h picture of the fake
// device's bars (on its first, middle and last rows) in its top left corner,
// each colour within `tolerance`; the area itself is never smaller than
// 160 x 120.
bool shows_fake_bars(Display* d, int w, int h, int tolerance = 8);

// True when process `pid` has a System V shared memory segment mapped.
bool maps_shared_segment(pid_t pid);

// The count of a viewer's last line, "Captured %d frames".
std::optional<int> captured_frames(const std::string& out);

}  // namespace cvtest
