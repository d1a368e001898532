// libFuzzer target: the receiver's handling of arbitrary datagrams.
//
// The input is a sequence of datagrams, each a 2-byte little-endian length
// followed by that many bytes (0xFFFF stands for a failed receive). They go
// through the same ring, filing and reassembly as QX_ODO_receive, without a
// socket. A completed message must consist only of bytes that arrived.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "net_internal.h"

int verbose = 0;

namespace {

using lanav::detail::Assembly;
using lanav::detail::Step;

struct World {
  std::array<PacketType, kMaxPackets> ring{};
  std::array<ssize_t, kMaxPackets> received{};  // bytes that arrived in each slot
  MsgType message{};
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world_storage;  // lives for the whole run, like a receive state
  World* const world = &world_storage;
  Assembly a;
  while (size >= 2) {
    const std::size_t declared = data[0] | (std::size_t{data[1]} << 8);
    data += 2;
    size -= 2;
    PacketType* slot = lanav::detail::next_slot(a, world->ring);
    const auto index = static_cast<std::size_t>(slot - world->ring.data());
    ssize_t len = -1;
    if (declared != 0xFFFF) {
      const std::size_t n = std::min({declared, size, kPacketSize});
      std::memcpy(slot, data, n);  // a short datagram leaves the rest of the slot as it was
      data += n;
      size -= n;
      len = static_cast<ssize_t>(n);
    }
    world->received[index] = len;
    const Step step = lanav::detail::take_datagram(a, slot, len, &world->message);
    if (step == Step::more) continue;
    if (step == Step::complete) {
      std::size_t total = 0;
      for (const PacketType* p : a.packetlist) {
        if (p == nullptr) continue;
        const auto at = static_cast<std::size_t>(p - world->ring.data());
        const std::uint32_t n = decode_header(p->header).size;
        check(world->received[at] >= static_cast<ssize_t>(kHeaderSize + n));
        check(std::memcmp(world->message.data + total, p->payload.data(), n) == 0);
        total += n;
      }
      check(world->message.header.size == total && total <= kMaxMessage);
      check(a.packetlist[0] != nullptr);
    }
    a = Assembly{};  // the next call starts afresh
  }
  return 0;
}
