/*
 * Launches programs under a private Xvfb server, finds a viewer window by its class hint and
 * widget tree, drives it with xdotool, and reads back pixels to check what it draws. Child forks a
 * process whose stdout and stderr go to a temporary file, which output() reads once the process
 * has ended; wait, wait_usage and the destructor share reaped_ so the process is reaped at most
 * once. An Xvfb comes first: its display name is passed to the xdotool calls, and its Display is
 * queried by find_viewer, Shot and choose_menu_entry. wait_until polls its predicate every 20 ms
 * and sets the pace of every wait here.
 */
#include "harness.h"

#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace cvtest {
namespace {

using Clock = std::chrono::steady_clock;

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Runs only in a forked child: env is laid over the inherited environment, then argv[0] is looked
// up on PATH. On exec failure it reports to the child's stderr and leaves through _exit(127), so
// no parent atexit handlers or destructors run in the child.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const Env& env) {
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
  _exit(127);
}

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};

// Returns w's direct children, bottom of the stacking order first, or an empty list if the query
// fails; the list is copied before the holder frees the Xlib buffer.
std::vector<Window> children(Display* d, Window w) {
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return {};
  std::unique_ptr<Window, XFreeDeleter> hold(kids);
  return std::vector<Window>(kids, kids + n);
}

// Gives the top-left of w in root coordinates together with its inside width and height, which is
// the space Shot and xdotool use.
Rect root_rect(Display* d, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

// Popup menus show up as viewable override-redirect top-level windows; choose_menu_entry compares
// two snapshots of this set to find the new one.
std::set<Window> mapped_popups(Display* d) {
  std::set<Window> out;
  for (Window w : children(d, DefaultRootWindow(d))) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, w, &a) && a.override_redirect && a.map_state == IsViewable)
      out.insert(w);
  }
  return out;
}

// Shifts the field down to bit 0 and scales it to 0..255. For example, mask 0xF800 gives shift 11
// and max 31, so a field value of 16 becomes 16*255/31 = 131. A zero mask returns 0 before the
// shift loop can run.
int channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  const unsigned long max = mask >> shift;
  return static_cast<int>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

// mkstemp fills in the XXXXXX. The child sends both stdout and stderr to the file, and the parent
// closes its copy of the descriptor.
Child::Child(const std::vector<std::string>& argv, const Env& env) {
  char name[] = "/tmp/cvtest-out-XXXXXX";
  const int fd = mkstemp(name);
  outfile_ = name;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    exec_child(argv, env);
  }
  close(fd);
}

// A process that has already been reaped is not signalled. The output file is removed in every
// case.
Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(outfile_.c_str());
}

// Non-blocking check. Once the child is reaped, status_ keeps its status and later calls return
// false without calling waitpid.
bool Child::alive() {
  if (reaped_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

// Returns the exit code, or -2 if a signal ended the child, or -1 if it was still running after
// the given seconds, in which case it is killed and reaped.
int Child::wait(double seconds) {
  wait_until([&] { return !alive(); }, seconds);
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    reaped_ = true;
    return -1;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -2;
}

// Blocks and fills usage with the child's resource use. Returns -3 if the child was already
// reaped, since its status cannot be collected twice.
int Child::wait_usage(struct rusage* usage) {
  if (reaped_) return -3;
  wait4(pid_, &status_, 0, usage);
  reaped_ = true;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -2;
}

std::string Child::output() const {
  std::ifstream in(outfile_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads the output before c goes out of scope, because the destructor deletes the file.
RunResult run(const std::vector<std::string>& argv, const Env& env, double seconds) {
  Child c(argv, env);
  const int status = c.wait(seconds);
  return {status, c.output()};
}

// cond is checked before the deadline, so it runs at least once even when seconds is 0.
bool wait_until(const std::function<bool()>& cond, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (cond()) return true;
    if (Clock::now() > end) return false;
    sleep_ms(20);
  }
}

// With -displayfd, Xvfb picks a free display number and writes it, ending in a newline, to fds[1].
// If the pipe fails or nothing is written, the constructor returns with no display name.
Xvfb::Xvfb(int depth, int width, int height, const std::vector<std::string>& extra) {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::vector<std::string> argv{
        "Xvfb",
        "-displayfd",
        std::to_string(fds[1]),
        "-screen",
        "0",
        std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth),
        "-nolisten",
        "tcp"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    exec_child(argv, {});
  }
  // The parent closes its write end so that the read loop reaches EOF if Xvfb exits without
  // writing a number.
  close(fds[1]);
  std::string number;
  char c;
  // Xvfb writes the display number once it accepts clients (seconds in the VM).
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return;
  name_ = ":" + number;
  display_ = XOpenDisplay(name_.c_str());
}

// Closes the client connection before the server is terminated.
Xvfb::~Xvfb() {
  if (display_) XCloseDisplay(display_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// Accepts a viewable top-level of class "xfenlar" shaped shell -> one box -> two boxes, where one
// box holds exactly count buttons and the other is the picture area. If the first box has no
// children, the two are swapped. Buttons are sorted by x, so index 0 is the leftmost menu. The
// XSync makes sure that windows from requests already sent are visible.
std::optional<ViewerWindow> find_viewer(Display* d, std::size_t count) {
  XSync(d, False);
  for (Window w : children(d, DefaultRootWindow(d))) {
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) continue;
    const bool ours = hint.res_class && std::strcmp(hint.res_class, "xfenlar") == 0;
    XFree(hint.res_name);
    XFree(hint.res_class);
    XWindowAttributes a{};
    if (!ours || !XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) continue;
    auto top = children(d, w);  // topbox
    if (top.size() != 1) continue;
    auto boxes = children(d, top[0]);  // the menu bar and the picture area
    if (boxes.size() != 2) continue;
    auto buttons = children(d, boxes[0]);
    if (buttons.empty()) {
      std::swap(boxes[0], boxes[1]);
      buttons = children(d, boxes[0]);
    }
    if (buttons.size() != count) continue;
    ViewerWindow v;
    v.shell = root_rect(d, w);
    v.port = root_rect(d, boxes[1]);
    v.window = w;
    for (Window b : buttons) v.buttons.push_back(root_rect(d, b));
    std::sort(v.buttons.begin(), v.buttons.end(),
              [](const Rect& a, const Rect& b) { return a.x < b.x; });
    return v;
  }
  return std::nullopt;
}

std::string window_title(Display* d, const ViewerWindow& v) {
  char* name = nullptr;
  if (!XFetchName(d, v.window, &name) || !name) return "";
  std::string title = name;
  XFree(name);
  return title;
}

// True when the picture area starts at or below the bottom edge of every button and lies within 2
// px of the shell's left edge, meaning the menu bar sits above the picture and not beside it.
bool picture_below_menu(const ViewerWindow& v) {
  for (const Rect& b : v.buttons)
    if (v.port.y < b.y + b.h) return false;
  return v.port.x - v.shell.x <= 2;
}

// The XSync flushes drawing that is still pending before the grab. The grab is taken from the root
// window, so r is in the root coordinates that root_rect returns.
Shot::Shot(Display* d, Rect r) {
  XSync(d, False);
  image_ = XGetImage(d, DefaultRootWindow(d), r.x, r.y, static_cast<unsigned>(r.w),
                     static_cast<unsigned>(r.h), AllPlanes, ZPixmap);
  visual_ = DefaultVisual(d, DefaultScreen(d));
}

Shot::~Shot() {
  if (image_) XDestroyImage(image_);
}

// x and y are relative to the captured rectangle.
Rgb Shot::at(int x, int y) const {
  const unsigned long p = XGetPixel(image_, x, y);
  return {channel(p, visual_->red_mask), channel(p, visual_->green_mask),
          channel(p, visual_->blue_mask)};
}

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// Gives xdotool 30 seconds on the given display and succeeds only on exit status 0.
bool xdotool(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, {{"DISPLAY", display}}, 30).status == 0;
}

bool click(const std::string& display, Rect r) {
  return xdotool(display,
                 {"mousemove", std::to_string(r.cx()), std::to_string(r.cy()), "click", "1"});
}

// Presses on the button, waits up to 30 s for a new popup, then releases over the middle of the
// index-th of count equal bands. For example, with the popup at y 100, height 60, count 3 and
// index 1, the release is at 100 + 3*60/6 = 130.
bool choose_menu_entry(Display* d, const std::string& display, Rect button, int index, int count) {
  const auto before = mapped_popups(d);
  xdotool(display, {"mousemove", std::to_string(button.cx()), std::to_string(button.cy()),
                    "mousedown", "1"});
  Window popup = 0;
  const bool shown = wait_until(
      [&] {
        for (Window w : mapped_popups(d))
          if (!before.count(w)) popup = w;
        return popup != 0;
      },
      30);
  if (!shown) {
    xdotool(display, {"mouseup", "1"});
    return false;
  }
  const Rect m = root_rect(d, popup);
  const int y = m.y + (2 * index + 1) * m.h / (2 * count);
  xdotool(display, {"mousemove", std::to_string(m.cx()), std::to_string(y), "mouseup", "1"});
  // The popup goes away once the choice has been dispatched. On a slow
  // machine the release can reach the menu before it is ready; it then stays
  // up and a click on the entry chooses it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (wait_until([&] { return !mapped_popups(d).count(popup); }, 10)) return true;
    xdotool(display, {"mousemove", std::to_string(m.cx()), std::to_string(y), "click", "1"});
  }
  return wait_until([&] { return !mapped_popups(d).count(popup); }, 10);
}

// The picture area must measure w by h but at least 160 by 120, so a 64x48 stream expects 160x120.
// The check samples the top, middle and bottom rows at the centres of four column bands, which for
// w 320 gives x = 40, 120, 200 and 280, and compares each sample with kFakeBars.
bool shows_fake_bars(Display* d, int w, int h, int tolerance) {
  const auto v = find_viewer(d);
  if (!v || v->port.w != std::max(w, 160) || v->port.h != std::max(h, 120)) return false;
  Shot shot(d, v->port);
  if (!shot.ok()) return false;
  for (int y : {0, h / 2, h - 1})
    for (int k = 0; k < 4; ++k)
      if (!near(shot.at((2 * k + 1) * w / 8, y), kFakeBars[k], tolerance)) return false;
  return true;
}

// The kernel lists System V shared memory mappings with a path starting "/SYSV".
bool maps_shared_segment(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/SYSV") != std::string::npos) return true;
  return false;
}

// Reads the last "Captured N frames" and requires a newline right after "frames", so a last line
// that is cut short gives nullopt.
std::optional<int> captured_frames(const std::string& out) {
  const auto at = out.rfind("Captured ");
  int frames = 0;
  char end = 0;
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at, "Captured %d frames%c", &frames, &end) != 2 || end != '\n')
    return std::nullopt;
  return frames;
}

}  // namespace cvtest
