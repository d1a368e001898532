// Session parameter records: the sending and receiving defaults.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "params.h"
#include "revision.h"

int verbose = 0;

namespace {

constexpr std::size_t kWindowNameSize = 32;
constexpr std::size_t kCodecNameChars = 5;  // at most this much of cis_type goes into the title

// The record and its window-name storage live in one allocation, released
// together by close_*; the record is the first member so a Parameters* is
// also a pointer to its block.
struct ParamBlock {
  Parameters param;
  char windowname[kWindowNameSize];
};
static_assert(std::is_standard_layout_v<ParamBlock>);

void copy_limited(char* dst, std::size_t room, std::string_view src) {
  const std::size_t n = std::min(src.size(), room - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

Parameters* make_record(std::string_view title_prefix) {
  auto* block = static_cast<ParamBlock*>(std::calloc(1, sizeof(ParamBlock)));
  if (block == nullptr) return nullptr;
  Parameters* p = &block->param;

  p->cis_type = "H261";
  p->codec = H261;
  p->x = -1;
  p->y = -1;
  p->channel = 0;
  p->frames = 18000;
  p->preview = 1;
  p->devname = nullptr;
  p->error_out = 0;

  const std::string_view codec{p->cis_type};
  char* title = block->windowname;
  copy_limited(title, kWindowNameSize, title_prefix);
  const std::size_t used = std::strlen(title);
  copy_limited(title + used, kWindowNameSize - used, codec.substr(0, kCodecNameChars));
  p->windowname = title;

  p->hostnameknt = 0;
  for (std::string_view host : lanav::revision::kDefaultHosts) {
    if (p->hostnameknt >= kMaxHosts) break;
    copy_limited(p->hostname[p->hostnameknt], kHostNameSize, host);
    ++p->hostnameknt;
  }
  return p;
}

void release_record(Parameters* pblock) {
  // The window name is part of the block; freeing the block releases both.
  std::free(reinterpret_cast<ParamBlock*>(pblock));
}

}  // namespace

Parameters* init_TxVidParam(int /*argc*/, char** /*argv*/) {
  Parameters* p = make_record("Local Video : ");
  if (p == nullptr) return nullptr;
  p->width = -1;
  p->height = -1;
  p->scalex = 2;
  p->scaley = 2;
  p->whichinput = 1;
  p->image_skip = 0;
  p->max_buffer = 2;
  p->datafile = nullptr;
  p->transmit = 1;
  p->polling = 0;
  p->pattern = "IIII";
  p->h261_bitrate = 256;
  p->h261_maxquant = 10;
  return p;
}

Parameters* init_RxVidParam(int /*argc*/, char** /*argv*/) {
  Parameters* p = make_record("Remote Video : ");
  if (p == nullptr) return nullptr;
  p->width = 176;
  p->height = 144;
  p->scalex = 1;
  p->scaley = 1;
  p->whichinput = 0;
  p->receive = 1;
  return p;
}

void close_TxVidParam(Parameters* pblock) {
  release_record(pblock);
}

void close_RxVidParam(Parameters* pblock) {
  release_record(pblock);
}
