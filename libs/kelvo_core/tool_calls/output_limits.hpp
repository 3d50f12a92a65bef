// Limits on the tool output a model sees: a cap of 200 lines and 20,000
// characters (head and tail kept), and the summary shown in place of an
// output that was stored whole as a context artifact. Characters are Unicode
// scalar values; lines split at LF with a CR before it dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo_core::tool_calls {

inline constexpr std::size_t kToolOutputLineCap = 200;
inline constexpr std::size_t kToolOutputCharCap = 20000;
inline constexpr std::size_t kArtifactExcerptChars = 6000;

inline constexpr std::string_view kContinuationNote =
    "No continuation cursor is available for this capped aggregate output; rerun the original tool with narrower "
    "pagination or filters when available.";

// Lines as the standard split counts them: no empty last line after a final LF.
std::size_t count_lines(std::string_view text) noexcept;

// At most 200 lines (then a truncation line) and at most 20,000 characters.
std::string cap_tool_output_lines(std::string output);

// At most `budget` characters: head, a marker, tail.
std::string truncate_middle_chars(std::string_view text, std::size_t budget);

// Whether an output is over either cap (and so goes to an artifact when the
// runtime stores large outputs).
bool exceeds_inline_limits(std::string_view output) noexcept;

// The text the model sees for an output stored as a context artifact.
std::string artifact_backed_tool_output(std::string_view output, std::string_view reference, std::string_view label);

// The pointer to a stored artifact that the summary carries.
std::string artifact_reference(std::string_view kind, std::string_view label, std::uint64_t line_count,
                               std::uint64_t byte_count, std::string_view id);

}  // namespace kelvo_core::tool_calls
