// libFuzzer target: caprecv's path from datagrams to the picture in its
// window, without the socket and the X server. The datagrams (fuzz_input.h)
// go through the receiver's lasting reassembly, kept to one sender as
// caprecv keeps it, and every whole message through ReceivePath; each
// picture is written into a buffer of the window's layout, at its own size or
// a Zoom size, that ends at an inaccessible page. Whatever the datagrams
// hold (sizes, codecs, frame numbers, senders), nothing reads or writes out
// of bounds and every refusal says why.
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "media_test_util.h"
#include "net_internal.h"
#include "receive_path.h"

int verbose = 0;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using lanav::detail::Step;
using lanav::media::Picture;
using lanav::media::picture_size;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<rxfuzz::Input> in = rxfuzz::parse({data, size});
  if (!in) return 0;
  static std::array<PacketType, kMaxPackets> ring;  // as a receive state holds them
  static MsgType message;
  lanav::detail::Stream stream;
  stream.kept.idle_ms = 2000;
  ReceivePath path(in->codec);
  std::array<sockaddr_in, 2> senders{};
  senders[0].sin_port = htons(40000);
  senders[1].sin_port = htons(40001);
  // Datagrams come 50 ms apart: forty of them make a sender fall silent.
  std::chrono::steady_clock::time_point now{};

  std::span<const std::uint8_t> rest = in->datagrams, d;
  int sender = 0;
  while (rxfuzz::next_datagram(rest, d, sender)) {
    PacketType* slot = &ring[static_cast<std::size_t>(stream.a.packetcnt)];
    const std::size_t n = std::min(d.size(), kPacketSize);
    std::memcpy(slot, d.data(), n);
    now += std::chrono::milliseconds(50);
    const auto len = static_cast<ssize_t>(n);
    if (lanav::detail::from_other_sender(stream, senders[static_cast<std::size_t>(sender)], slot,
                                         len, now)) {
      continue;
    }
    lanav::detail::next_slot(stream.a, ring);
    if (lanav::detail::take_stream_datagram(stream, slot, len, &message) != Step::complete)
      continue;
    switch (path.take(message, stream.counts)) {
      case ReceivePath::Outcome::held:
        break;
      case ReceivePath::Outcome::undecodable:
        check(path.error()[0] != '\0');
        break;
      case ReceivePath::Outcome::picture: {
        const lanav::media::Size own = path.size();
        check(own.width > 0 && own.height > 0 && own.width <= kMaxShownSide &&
              own.height <= kMaxShownSide);
        const int w = in->zoom.width > 0 ? in->zoom.width : own.width;
        const int h = in->zoom.width > 0 ? in->zoom.height : own.height;
        lanav::media::testing::GuardedBuffer window(picture_size(in->window, w, h));
        if (!path.show(Picture{in->window, w, h, 0, window.bytes()}))
          check(path.error()[0] != '\0');
        break;
      }
    }
  }
  return 0;
}
