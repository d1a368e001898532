// The video programs' codec names (see codec_names.h).
#include "codec_names.h"

#include <array>
#include <cstring>

namespace {

struct CodecName {
  const char* word;  // as given on the command line
  codec_t codec;
  const char* cis_type;  // as stored in the parameter record
};
constexpr std::array kCodecs{
    CodecName{"H261", H261, "H261"}, CodecName{"H263", H263, "H263"},
    CodecName{"JPEG", JPEG, "Jpeg"}, CodecName{"MPEG", MPEG, "Mpeg1"},
    CodecName{"RAW", RAW, "RAW"},
};

}  // namespace

bool set_codec(Parameters* param, const char* word) {
  for (const CodecName& c : kCodecs) {
    if (std::strcmp(word, c.word) == 0) {
      param->codec = c.codec;
      param->cis_type = c.cis_type;
      return true;
    }
  }
  return false;
}

const char* cis_type_of(codec_t codec) {
  for (const CodecName& c : kCodecs)
    if (c.codec == codec) return c.cis_type;
  return "?";
}
