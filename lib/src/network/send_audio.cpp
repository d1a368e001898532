// The audio packetizer (current revision only).
#include "net_internal.h"

void QX_odo_packetize(const uchar* data, int msg_sz, TransceiveState* tstate, Parameters* param) {
  static std::uint32_t frame = 0;
  lanav::detail::packetize(lanav::detail::Medium::audio, frame++, data, msg_sz, 0, 0, tstate,
                           param);
}
