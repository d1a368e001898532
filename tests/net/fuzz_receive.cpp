// libFuzzer target: the receiver's handling of arbitrary datagrams.
//
// The input is a sequence of datagrams, each a 2-byte little-endian length
// followed by that many bytes (0xFFFF stands for a failed receive). They go
// through the same ring, filing and reassembly as QX_ODO_receive, without a
// socket, and then through the lasting reassembly of receive_message. A
// completed message must consist only of bytes that arrived; the lasting one
// hands out the same message twice in a row only after its sender began its
// numbers afresh, and counts what it hands out.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "net_internal.h"

int verbose = 0;

namespace {

using lanav::detail::Assembly;
using lanav::detail::Step;
using lanav::detail::Stream;

struct World {
  std::array<PacketType, kMaxPackets> ring{};
  std::array<ssize_t, kMaxPackets> received{};  // bytes that arrived in each slot
  MsgType message{};
};

void check(bool ok) {
  if (!ok) std::abort();
}

// Feeds the input's datagrams to `take` (which returns the step and the
// assembly that filed the datagram) and checks every completed message.
template <typename Take>
void feed(World* world, const std::uint8_t* data, std::size_t size, Take take) {
  while (size >= 2) {
    const std::size_t declared = data[0] | (std::size_t{data[1]} << 8);
    data += 2;
    size -= 2;
    auto [slot, step, a] = take([&](PacketType* into) {
      const auto index = static_cast<std::size_t>(into - world->ring.data());
      ssize_t len = -1;
      if (declared != 0xFFFF) {
        const std::size_t n = std::min({declared, size, kPacketSize});
        std::memcpy(into, data, n);  // a short datagram leaves the rest of the slot as it was
        data += n;
        size -= n;
        len = static_cast<ssize_t>(n);
      }
      world->received[index] = len;
      return len;
    });
    if (step != Step::complete) continue;
    std::size_t total = 0;
    for (const PacketType* p : a->packetlist) {
      if (p == nullptr) continue;
      const auto at = static_cast<std::size_t>(p - world->ring.data());
      const std::uint32_t n = decode_header(p->header).size;
      check(world->received[at] >= static_cast<ssize_t>(kHeaderSize + n));
      check(std::memcmp(world->message.data + total, p->payload.data(), n) == 0);
      total += n;
    }
    check(world->message.header.size == total && total <= kMaxMessage);
    check(a->packetlist[0] != nullptr);
  }
}

struct Taken {
  PacketType* slot;
  Step step;
  const Assembly* a;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world_storage;  // lives for the whole run, like a receive state
  World* const world = &world_storage;

  Assembly a;
  feed(world, data, size, [&](auto receive) {
    a = Assembly{};  // each call of QX_ODO_receive starts afresh
    PacketType* slot = lanav::detail::next_slot(a, world->ring);
    const ssize_t len = receive(slot);
    return Taken{slot, lanav::detail::take_datagram(a, slot, len, &world->message), &a};
  });

  Stream s;
  std::uint64_t handed_out = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last;  // session, frame
  bool afresh = false;  // since then, a datagram of its session far behind it
  feed(world, data, size, [&](auto receive) {
    PacketType* slot = &world->ring[static_cast<std::size_t>(s.a.packetcnt)];
    const ssize_t len = receive(slot);
    if (len >= 0) lanav::detail::next_slot(s.a, world->ring);
    if (last && len >= static_cast<ssize_t>(kHeaderSize)) {
      const PacketHeader h = decode_header(slot->header);
      afresh = afresh || (h.session == last->first && h.frame < last->second &&
                          last->second - h.frame > lanav::detail::kStaleWindow);
    }
    const Step step = lanav::detail::take_stream_datagram(s, slot, len, &world->message);
    check(step != Step::stale);
    if (step == Step::complete) {
      const std::pair<std::uint32_t, std::uint32_t> id{world->message.header.session,
                                                       world->message.header.frame};
      // The same message twice in a row only where its sender began its
      // numbers afresh in between.
      check(last != id || afresh);
      last = id;
      afresh = false;
      ++handed_out;
    }
    return Taken{slot, step, &s.a};
  });
  check(s.counts.messages == handed_out);
  return 0;
}
