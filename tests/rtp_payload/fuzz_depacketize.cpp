// libFuzzer target: the depacketizers on arbitrary packets in any order,
// with gaps and small frame limits (fuzz_input.h). Each packet's payload is
// a copy of its own size, so a read past it is caught; a whole frame must
// fit its limit, a refusal must say why, and a rebuilt JPEG goes through
// the JPEG check.
#include <cstdlib>
#include <vector>

#include "depacketizer.h"
#include "fuzz_input.h"
#include "jpeg.h"

using namespace lanav::rtp::payload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzzing::Input in = fuzzing::parse_input({data, size});
  auto d = Depacketizer::create(in.encoding, in.channels, in.max_frame);
  for (const fuzzing::Record& r : in.records) {
    if (r.gap) d->gap();
    const std::vector<std::uint8_t> payload(r.packet.payload.begin(), r.packet.payload.end());
    PayloadPacket packet = r.packet;
    packet.payload = payload;
    const Depacketizer::Outcome out = d->push(packet);
    if (out.dropped && d->error()[0] == '\0') std::abort();
    if (!out.frame) continue;
    if (d->frame().empty() || d->frame().size() > in.max_frame) std::abort();
    if (in.encoding == Encoding::jpeg) {
      const JpegFit fit = jpeg_fits_rtp(d->frame());
      if (!fit.fits && fit.why.empty()) std::abort();
    }
  }
  return 0;
}
