// The long options that the video programs take beside their own: the value
// of `--name VALUE` or `--name=VALUE`, and the checks of a number's value.
// Each refusal is said on standard output with its reason.
#pragma once

#include <optional>
#include <string_view>

// The value of the long option `name` at argv[*i]: "--name VALUE" (moving
// *i on to the value) or "--name=VALUE". Nothing when the word is another;
// `missing` set (and said) when the value is.
const char* long_value(int argc, char** argv, int* i, std::string_view name, bool* missing);

// A whole decimal number within lo..hi, or nothing (said with its reason).
std::optional<int> number_in(const char* option, const char* text, int lo, int hi);

// An RTP port: an even number from 2 to 65534 (RTCP takes the next one), or
// nothing (said with its reason).
std::optional<int> rtp_port(const char* option, const char* text);
