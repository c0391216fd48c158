// UTF-8 checks and lossy repair for text from outside or from anywhere in the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utf8 {

// Length of the valid UTF-8 sequence at the start of `text` (1-4), or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are not valid).
std::size_t valid_sequence_length(std::string_view text);

bool is_valid(std::string_view text);

// The code point of `sequence`, which must be one valid sequence (as valid_sequence_length says).
char32_t code_point(std::string_view sequence);

// Whether `point` changes how the text around it is shown on a terminal rather than being shown:
// C0 and C1 controls and DEL (a terminal's escapes), the format characters (directional
// formatting that reorders a line, zero-width joiners, invisible operators, the byte order mark,
// interlinear annotation, tags), the line and paragraph separators that break it, and every
// character Unicode says may be shown as nothing (Default_Ignorable_Code_Point: soft hyphen,
// variation selectors, the Hangul fillers, ...), which make one text look like another.
bool disturbs_display(char32_t point);

// `text` with each maximal invalid subpart replaced by U+FFFD.
std::string make_valid(std::string_view text);

// Appends the encoding of `code_point` (up to U+10FFFF) to `out`. A surrogate is written as its
// three bytes, not refused: decoders of JSON escapes check pairing themselves.
void append(std::string& out, std::uint32_t code_point);

}  // namespace utf8
