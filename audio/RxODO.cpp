// audrecv: receives the audio buffers that audsend sends and plays them on
// the sound device one after the other, without a break in between.
#include <poll.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libodo.h"
#include "network.h"
#include "params.h"
#include "player.h"
#include "program.h"
#include "rtp_stream.h"
#include "transceive.h"

using namespace lanav::odo;

namespace {

constexpr uchar kSilence = 0x80;  // unsigned 8-bit samples rest at mid-scale

struct FreeMsg {
  void operator()(MsgType* msg) const { std::free(msg); }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // one progress line at a time, also into a pipe
  char device[64] = "/dev/dsp";

  Options options;
  if (!parse_options(argc, argv, "audrecv", false, &options)) return 1;
  const int play_size = options.buffer_bytes();  // 80000 bytes unless live

  OdoBuffer play = odo_allocate(play_size);
  std::unique_ptr<MsgType, FreeMsg> msg(static_cast<MsgType*>(std::malloc(sizeof(MsgType))));
  if (!msg) {
    std::printf("malloc fail: sizeof (msg) = %zu\n", sizeof(MsgType));
    return 1;
  }
  msg->header = PacketHeader{};

  std::unique_ptr<Parameters, decltype(&close_RxVidParam)> param(init_RxVidParam(argc, argv),
                                                                 &close_RxVidParam);
  if (!param) {
    std::fprintf(stderr, "audrecv: no memory for the session parameters\n");
    return 1;
  }

  const OdoQueue queue = live_queue(options);
  int fd = odo_initialize(device, options.live() ? &queue : nullptr);
  std::printf("Initialized audio devices\n");

  OdoPlayState st{};
  const Queueing q = queueing_for(options, odo_play_state(fd, &st) == 0 ? st.fragment : 0);
  // Sound over RTP comes in beside the datagrams.
  const auto rtp = RtpSoundReceiver::open(options, q.margin_bytes / kBytesPerMs);
  if (!rtp) return 1;

  std::unique_ptr<TransceiveState, decltype(&close_receive)> receive_session(
      initialize_receive(param.get(), kMediaAudio), &close_receive);
  TransceiveState* rx = receive_session.get();
  if (!rx) {
    std::fprintf(stderr, "audrecv: no receive session, so nothing could be received\n");
    return 1;
  }

  catch_stop_signals();
  Player player(fd, PlayerTiming{q.margin_bytes, q.bound_bytes, options.live(), options.live(),
                                 options.verbose});
  bool first = true;
  std::uint32_t session = 0;
  while (!stop_requested()) {
    std::array<pollfd, 3> fds{
        {{rx->socket, POLLIN, 0}, {rtp->rtp_fd(), POLLIN, 0}, {rtp->rtcp_fd(), POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), std::min(player.serve(), rtp->wait_ms())) < 0) continue;
    rtp->serve(player);
    if (fds[0].revents == 0) continue;
    const std::uint64_t lost = receive_counts(rx).lost;
    if (receive_message(rx, msg.get(), 0) != 0) continue;
    const bool continues = !first && msg->header.session == session;
    first = false;
    session = msg->header.session;
    const std::size_t arrived = std::min<std::size_t>(msg->header.size, play_size);
    if (options.live()) {
      // Each message plays its own length.
      player.add({msg->data, arrived}, continues, receive_counts(rx).lost - lost);
    } else {
      // A whole buffer, silence past a shorter message.
      std::memcpy(play.get(), msg->data, arrived);
      std::memset(play.get() + arrived, kSilence, play_size - arrived);
      player.add({play.get(), static_cast<std::size_t>(play_size)}, continues, 0);
    }
  }
  // What arrived is heard before the program ends (a second signal ends the
  // wait).
  player.drain();
  const ReceiveCounts c = receive_counts(rx);
  std::printf("audrecv: %" PRIu64 " messages played, %" PRIu64 " lost, %" PRIu64
              " incomplete, %" PRIu64 " stale, %" PRIu64 " malformed, %" PRIu64
              " underruns, %" PRIu64 " ms dropped",
              player.played(), c.lost, c.incomplete, c.stale, c.malformed, player.underruns(),
              player.dropped_ms());
  // When sound came over RTP, the line ends with what its repair did.
  if (rtp->received()) {
    std::printf(", %" PRIu64 " repaired, %" PRIu64 " concealed", rtp->repaired(), rtp->concealed());
  }
  std::printf("\n");
  return 0;
}
