// Session parameter records: the sending and receiving defaults, and a
// destination list given by the user.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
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

// Why `entry` cannot stand in a destination list, or nullptr when it can.
// Entries that begin with a digit must be dotted addresses (after any "S"),
// as the transmitter reads them.
const char* entry_fault(std::string_view entry) {
  if (entry.empty()) return "is empty";
  if (entry.size() >= kHostNameSize) return "is longer than 63 characters";
  for (char c : entry) {
    if (std::isgraph(static_cast<unsigned char>(c)) == 0)
      return "holds a blank or control character";
  }
  const std::string_view host = entry.front() == 'S' ? entry.substr(1) : entry;
  if (host.empty()) return "names no host after the S";
  in_addr unused{};
  if (std::isdigit(static_cast<unsigned char>(host.front())) != 0 &&
      inet_aton(std::string(host).c_str(), &unused) == 0) {
    return "is no dotted IPv4 address";
  }
  return nullptr;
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

int set_destinations(Parameters* param, const char* list) {
  const std::string_view text = list != nullptr ? list : "";
  auto refuse = [&](const std::string& why) {
    std::fprintf(stderr, "Destination list '%.*s': %s\n", static_cast<int>(text.size()),
                 text.data(), why.c_str());
    return 1;
  };
  if (text.empty()) return refuse("no host named");
  std::vector<std::string_view> entries;
  for (std::size_t at = 0;;) {
    const std::size_t comma = text.find(',', at);
    entries.push_back(text.substr(at, comma == std::string_view::npos ? comma : comma - at));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  if (entries.size() > static_cast<std::size_t>(kMaxHosts)) {
    return refuse("more than " + std::to_string(kMaxHosts) + " hosts");
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (const char* fault = entry_fault(entries[i])) {
      return refuse("entry " + std::to_string(i + 1) + " '" + std::string(entries[i]) + "' " +
                    fault);
    }
  }
  param->hostnameknt = 0;
  for (std::string_view entry : entries) {
    copy_limited(param->hostname[param->hostnameknt], kHostNameSize, entry);
    ++param->hostnameknt;
  }
  return 0;
}
