#pragma once
// Hex digits into and out of fixed buffers, with no string made per value:
// for hashes read and written by the hundred thousand. text.hpp's
// hex_encode and try_hex_decode are the same over strings.
#include <span>
#include <string_view>

namespace kelvo_base {

// The value of one hex digit of either case; -1 for any other character.
int hex_digit_value(char c) noexcept;

// `bytes` as lower-case hex into `out`, which holds 2 * bytes.size() characters.
void hex_encode_into(std::span<const unsigned char> bytes, char* out) noexcept;

// Exactly 2 * out.size() hex digits of `text` into `out`; false (with `out`
// partly written) for any other length or a character that is no digit.
// `lower_only` refuses upper-case digits: for a text that must be given
// back as it was read.
bool hex_decode_into(std::string_view text, std::span<unsigned char> out, bool lower_only = false) noexcept;

}  // namespace kelvo_base
