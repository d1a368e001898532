// The codec names of the video programs' "-C" option, and the names that the
// parameter record stores for them.
#pragma once

#include "params.h"

// Sets param->codec and param->cis_type for the word given with "-C"
// ("H261", "H263", "JPEG", "MPEG" or "RAW", in capitals); false for any
// other word.
bool set_codec(Parameters* param, const char* word);

// The name the parameter record stores for `codec`: "H261", "H263", "Jpeg",
// "Mpeg1" or "RAW".
const char* cis_type_of(codec_t codec);
