// Messages of the media libraries (libavcodec, libswscale, libavutil). They
// go through one function of ours and are dropped unless the program asks for
// them (its -v): a warning from a codec about a damaged frame is the
// program's business to count, not the library's to print.
#pragma once

namespace lanav::media {

// Receives one message line of a library, without its trailing newline.
using LibraryLogSink = void (*)(const char* line);

// Sends the libraries' messages to `sink`, or drops them (nullptr, the
// state every converter and codec starts the libraries in). Safe to call
// from any thread.
void set_library_log(LibraryLogSink sink);

// A sink that prints each line on standard error, prefixed "media: ".
void print_library_line(const char* line);

// Counts the libraries' error messages on this thread while it lives (each
// of several that live at once counts them all); those that call themselves
// warnings do not count. Some damage libavcodec
// reports only there: its H.261 decoder returns a picture from a truncated frame and says so only
// in a message.
class LibraryErrorCount {
 public:
  LibraryErrorCount();
  ~LibraryErrorCount();
  LibraryErrorCount(const LibraryErrorCount&) = delete;
  LibraryErrorCount& operator=(const LibraryErrorCount&) = delete;

  int count() const { return count_; }

 private:
  friend void count_library_error();
  int count_ = 0;
  LibraryErrorCount* outer_;
};

// Puts our message route in place (done by every converter and codec; a
// program needs it only to silence the libraries before it makes either).
void route_library_log();

}  // namespace lanav::media
