// audsend: records buffers from the sound device (five seconds each, or
// shorter ones in the live mode) and sends each one over UDP to the session's
// destination hosts, recording on without a break in between.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libodo.h"
#include "params.h"
#include "program.h"
#include "rtp_stream.h"
#include "transceive.h"

using namespace lanav::odo;

namespace {

// A read that got no sound: -1 with errno, or 0 from a device at its end.
void report_device_failure(int recorded) {
  std::fprintf(stderr, "audsend: reading the sound device failed: %s\n",
               recorded < 0 ? std::strerror(errno) : "it has no more sound to give");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // one progress line at a time, also into a pipe
  char device[64] = "/dev/dsp";

  Options options;
  if (!parse_options(argc, argv, "audsend", true, &options)) return 1;
  const int size = options.buffer_bytes();  // 80000 bytes unless live

  OdoBuffer buffer = odo_allocate(size);

  std::unique_ptr<Parameters, decltype(&close_TxVidParam)> param(init_TxVidParam(argc, argv),
                                                                 &close_TxVidParam);
  if (!param) {
    std::fprintf(stderr, "audsend: no memory for the session parameters\n");
    return 1;
  }
  if (options.to != nullptr && set_destinations(param.get(), options.to) != 0) return 1;
  std::unique_ptr<TransceiveState, decltype(&close_transmit)> session(
      param->transmit ? initialize_transmit(param.get(), kMediaAudio) : nullptr, &close_transmit);
  TransceiveState* tstate = session.get();
  if (!tstate) {
    std::fprintf(stderr, "audsend: no transmit session, so nothing could be sent\n");
    return 1;
  }
  if (options.to != nullptr && tstate->nameknt == 0) {
    std::fprintf(stderr, "audsend: no host of --to could be found, so nothing could be sent\n");
    return 1;
  }

  std::unique_ptr<RtpSoundSender> rtp;
  if (options.rtp != RtpCoding::none) {
    rtp = RtpSoundSender::open(options, std::span(tstate->name, tstate->nameknt));
    if (!rtp) return 1;
  }

  const OdoQueue queue = live_queue(options);
  int fd = odo_initialize(device, options.live() ? &queue : nullptr);
  // In the live mode, sound recorded past the bound (this program fell
  // behind) is dropped, the oldest first, down to one buffer.
  OdoPlayState st{};
  const int bound =
      queueing_for(options, odo_play_state(fd, &st) == 0 ? st.fragment : 0).bound_bytes;

  // Buffer after buffer, nothing between two reads but sending: what the
  // device records meanwhile waits in its queue for the next read. A message
  // carries what the read got; a device that fails or has nothing more to
  // record ends the program.
  catch_stop_signals();
  std::uint64_t sent = 0, dropped = 0;
  bool device_failed = false;
  while (!stop_requested()) {
    const int behind = options.live() ? odo_recorded(fd) : 0;
    for (int drop = behind > bound ? behind - size : 0; drop > 0 && !stop_requested();) {
      const int n = odo_read(fd, buffer.get(), std::min(size, drop));
      if (n <= 0) break;  // the read below meets the same fault and reports it
      dropped += static_cast<std::uint64_t>(n);
      drop -= n;
    }
    errno = 0;  // so that a short read reports its own errno, not an earlier one
    const int recorded = odo_read(fd, buffer.get(), size);
    if (stop_requested()) break;  // a buffer cut short by the stop is not sent
    if (recorded < 0 && errno == EINTR) continue;
    if (recorded <= 0) {
      report_device_failure(recorded);
      device_failed = true;
      break;
    }
    if (recorded != size) odo_report_short_read(fd, recorded);
    std::printf("Recorded audio size is %d\n", recorded);
    if (rtp) {
      if (!rtp->send({buffer.get(), static_cast<std::size_t>(recorded)})) {
        device_failed = true;
        break;
      }
    } else {
      QX_odo_packetize(buffer.get(), recorded, tstate, param.get());
    }
    ++sent;
  }
  std::printf("audsend: %" PRIu64 " messages sent, %" PRIu64 " ms dropped\n", sent,
              dropped * 1000 / kOdoRate);
  return device_failed ? 1 : 0;
}
