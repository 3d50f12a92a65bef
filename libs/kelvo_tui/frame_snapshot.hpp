// Frame snapshots: a drawn frame reduced to plain text and a SHA-256
// fingerprint of that text. The UI records one per drawn frame when frame
// recording is on; replay computes the same snapshot for the frames it draws
// and compares.
//
//   kelvo_api_transcript::RecordedFrame f = recorded_frame(buffer, true);
//   // f.text_hash == "sha256:" + 64 hexadecimal digits of *f.text
#pragma once

#include <string>
#include <string_view>

#include "kelvo_api_transcript/format.hpp"
#include "kelvo_term/buffer.hpp"

namespace kelvo_tui {

// Each row's symbols from the area's left to its right edge, without
// trailing spaces (U+0020 only: tabs and no-break spaces stay), trailing
// empty rows removed, joined by "\n" with no final line feed. A blank buffer
// gives "".
std::string normalized_frame_text(const kelvo_term::Buffer& buffer);

// "sha256:" followed by the lower-case hexadecimal SHA-256 of the text.
std::string frame_text_hash(std::string_view text);

// `text` with the credentials a frame may show replaced by "[redacted]":
// the token after "payload=", "kelvo-pair=", "token=", "Bearer " or
// "bearer.", also where a link wraps onto the rows below. Applying it again
// changes nothing.
std::string mask_frame_secrets(std::string text);

// The snapshot of a buffer: its area's size, the hash of its normalised and
// masked text, and that text when `include_text`.
kelvo_api_transcript::RecordedFrame recorded_frame(const kelvo_term::Buffer& buffer, bool include_text);

}  // namespace kelvo_tui
