// audrecv: receives the audio buffers that audsend sends and plays each one
// on the sound device.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libodo.h"
#include "network.h"
#include "params.h"
#include "transceive.h"

namespace {

constexpr uchar kSilence = 0x80;  // unsigned 8-bit samples rest at mid-scale

struct FreeMsg {
  void operator()(MsgType* msg) const { std::free(msg); }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // one progress line at a time, also into a pipe
  char device[64] = "/dev/dsp";
  constexpr int kPlaySize = 5 * kOdoRate;  // 80000 bytes

  OdoBuffer play = odo_allocate(kPlaySize);
  std::unique_ptr<MsgType, FreeMsg> msg(static_cast<MsgType*>(std::malloc(sizeof(MsgType))));
  if (!msg) {
    std::printf("malloc fail: sizeof (msg) = %zu\n", sizeof(MsgType));
    return 1;
  }
  msg->header = PacketHeader{};
  std::memset(msg->data, kSilence, sizeof msg->data);

  std::unique_ptr<Parameters, decltype(&close_RxVidParam)> param(init_RxVidParam(argc, argv),
                                                                 &close_RxVidParam);
  if (!param) {
    std::fprintf(stderr, "audrecv: no memory for the session parameters\n");
    return 1;
  }

  int fd = QX_ODO_initialize(device);
  std::printf("Initialized audio devices\n");

  TransceiveState* rx = initialize_receive(param.get(), kMediaAudio);
  if (!rx) {
    std::fprintf(stderr, "audrecv: no receive session, so nothing could be received\n");
    return 1;
  }

  for (;;) {
    // A stale datagram ends the call without a new message: nothing to play.
    if (QX_ODO_receive(rx, msg.get()) != 0) continue;
    // Only what arrived is played; the rest of the buffer is silence.
    std::size_t arrived = std::min<std::size_t>(msg->header.size, kPlaySize);
    std::memcpy(play.get(), msg->data, arrived);
    std::memset(play.get() + arrived, kSilence, kPlaySize - arrived);
    std::printf("Play size is %d\n", QX_ODO_play(fd, play.get(), kPlaySize));
    QX_ODO_sync(fd);
  }
}
