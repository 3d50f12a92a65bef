// The bound on one streamed model answer, read the same way by every engine
// and backend that streams one: a decimal byte count in an environment
// variable, else 512 MiB.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace kelvo_base {

inline constexpr std::uint64_t kDefaultMaxAnswerBytes = std::uint64_t{512} << 20;

// `variable` as a decimal byte count above 0 (digits only); `fallback` when it
// is unset or anything else.
inline std::uint64_t max_answer_bytes_from_env(const char* variable,
                                               std::uint64_t fallback = kDefaultMaxAnswerBytes) {
  const char* raw = std::getenv(variable);
  if (raw == nullptr || *raw == '\0') return fallback;
  std::uint64_t value = 0;
  const std::string_view text(raw);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return fallback;
  return value;
}

}  // namespace kelvo_base
