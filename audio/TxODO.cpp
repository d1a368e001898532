// audsend: records five-second buffers from the sound device and sends each
// one over UDP to the session's destination hosts.
#include <cstdio>
#include <memory>

#include "libodo.h"
#include "params.h"
#include "transceive.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // one progress line at a time, also into a pipe
  char device[64] = "/dev/dsp";
  constexpr int kBufferSize = 5 * kOdoRate;  // 80000 bytes

  OdoBuffer buffer = odo_allocate(kBufferSize);

  std::unique_ptr<Parameters, decltype(&close_TxVidParam)> param(init_TxVidParam(argc, argv),
                                                                 &close_TxVidParam);
  if (!param) {
    std::fprintf(stderr, "audsend: no memory for the session parameters\n");
    return 1;
  }
  TransceiveState* tstate =
      param->transmit ? initialize_transmit(param.get(), kMediaAudio) : nullptr;
  if (!tstate) {
    std::fprintf(stderr, "audsend: no transmit session, so nothing could be sent\n");
    return 1;
  }

  int fd = QX_ODO_initialize(device);

  for (;;) {
    int recorded = QX_ODO_record(fd, buffer.get(), kBufferSize);
    std::printf("Recorded audio size is %d\n", recorded);
    QX_odo_packetize(buffer.get(), kBufferSize, tstate, param.get());
    QX_ODO_sync(fd);
  }
}
