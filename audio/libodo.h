// The sound module shared by audsend and audrecv.
//
// The sound device is a plain int that QX_ODO_initialize returns and the
// caller passes to every other call. Behind it sits either an Open Sound
// System device (the path opens: the descriptor is that device) or, where the
// path is missing, ALSA's default device for both directions (the int is then
// a placeholder descriptor that the module maps to its two ALSA streams).
// Either way the device plays and records unsigned 8-bit mono sound at 16000
// samples per second, one whole buffer per call.
#pragma once

#include <cstdlib>
#include <memory>

#include "params.h"

inline constexpr int kOdoRate = 16000;  // samples (bytes) per second

// Opens and configures the device at `path`; ends the process with status 1
// when no device can be opened.
int QX_ODO_initialize(const char* path);

// One blocking read of up to `size` bytes; the count read, or -1.
int QX_ODO_record(int fd, uchar* buf, int size);

// One blocking write of `size` bytes; the count written, or -1.
int QX_ODO_play(int fd, const uchar* buf, int size);

// Waits until everything played has been heard (SNDCTL_DSP_SYNC on an OSS
// device, a drain on ALSA). On failure reports "SOUND_PCM_SYNC ioctl failed"
// with the reason and returns -1; 0 otherwise.
int QX_ODO_sync(int fd);

struct OdoFree {
  void operator()(uchar* p) const { std::free(p); }
};
using OdoBuffer = std::unique_ptr<uchar[], OdoFree>;

// A sample buffer of `size` bytes; when there is no memory for it, prints
// "malloc fail: sizeof (buf) = <size>" and ends the process with status 1.
OdoBuffer odo_allocate(int size);

// The loopback self-test: record three seconds, play them back, for ever.
[[noreturn]] void odo_test_main();

// ---- for streams of short buffers and for programs that stop on a signal ----

// The device's queue for short buffers: fragments of `fragment_bytes` (a
// power of two) and at most `fragments` of them.
struct OdoQueue {
  int fragment_bytes;
  int fragments;
};

// QX_ODO_initialize, with the queue asked for before the set-up requests
// (SNDCTL_DSP_SETFRAGMENT; a refusal is reported and set-up goes on). With
// no queue it is QX_ODO_initialize.
int odo_initialize(const char* path, const OdoQueue* queue);

// The read of QX_ODO_record without its messages: the count, or -1.
int odo_read(int fd, uchar* buf, int size);

// The write of QX_ODO_play without its message: the count, or -1.
int odo_write(int fd, const uchar* buf, int size);

// The messages of QX_ODO_record for a read of `size` bytes that returned
// `count`.
void odo_report_short_read(int fd, int count);

// The playing side of the device at this moment.
struct OdoPlayState {
  int queued;    // bytes written and not yet heard (with any part held back)
  int room;      // bytes that a write takes now without waiting
  int playing;   // of them, bytes the device plays on its own
  int fragment;  // bytes that the device moves at a time
  bool dry;      // nothing left that the device plays on its own
};

// 0 with the state in `state`; -1 (with errno) when the device cannot tell.
int odo_play_state(int fd, OdoPlayState* state);

// Bytes recorded and waiting to be read (SNDCTL_DSP_GETISPACE), or -1
// (with errno) when the device cannot tell.
int odo_recorded(int fd);

// SNDCTL_DSP_SYNC without a message: 0, or -1 with errno (EINTR when a
// signal cut the wait short).
int odo_drain(int fd);
