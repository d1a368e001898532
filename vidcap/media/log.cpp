#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace lanav::media {

void count_library_error();

namespace {

std::atomic<LibraryLogSink> g_sink{nullptr};
thread_local LibraryErrorCount* t_error_count = nullptr;

void library_callback(void* avcl, int level, const char* fmt, std::va_list args) {
  // Some messages at error level are warnings and say so ("warning: first
  // frame is no keyframe", which the H.261 decoder says of every stream).
  if (level <= AV_LOG_ERROR && std::strncmp(fmt, "warning", 7) != 0) count_library_error();
  if (level > AV_LOG_INFO) return;
  const LibraryLogSink sink = g_sink.load(std::memory_order_relaxed);
  if (sink == nullptr) return;
  // The libraries build one line from several calls; a call's part that
  // does not end a line is printed as a line of its own, which is rare and
  // harmless.
  char line[512];
  int print_prefix = 1;
  av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &print_prefix);
  std::size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  if (n > 0) sink(line);
}

}  // namespace

void count_library_error() {
  for (LibraryErrorCount* c = t_error_count; c != nullptr; c = c->outer_) ++c->count_;
}

LibraryErrorCount::LibraryErrorCount() : outer_(t_error_count) {
  route_library_log();
  t_error_count = this;
}

LibraryErrorCount::~LibraryErrorCount() {
  t_error_count = outer_;
}

void route_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(library_callback); });
}

void set_library_log(LibraryLogSink sink) {
  route_library_log();
  g_sink.store(sink, std::memory_order_relaxed);
}

void print_library_line(const char* line) {
  std::fprintf(stderr, "media: %s\n", line);
}

}  // namespace lanav::media
