// Codecs that a session may name.
#pragma once

enum codec_t { RAW = 0, H261 = 1, H263 = 2, JPEG = 3, MPEG = 4 };
