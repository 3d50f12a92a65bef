#include "kelvo_evals/runner/markdown.hpp"

#include <algorithm>
#include <cstdio>

namespace kelvo_evals::runner::markdown {

double metric(const std::vector<trace::EvalMetric>& metrics, std::string_view name) {
  for (const trace::EvalMetric& m : metrics) {
    if (m.name == name) return m.value;
  }
  return 0;
}

namespace {
std::string printed(const char* format, double value) {
  // printf rounds the exact binary value, so exact halves go to even. The
  // largest double takes 310 characters with one decimal.
  char buffer[400];
  const int n = std::snprintf(buffer, sizeof buffer, format, value);
  return n > 0 ? std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1))
               : std::string();
}
}  // namespace

std::string fixed0(double value) { return printed("%.0f", value); }
std::string fixed1(double value) { return printed("%.1f", value); }

std::optional<std::string> tag_rest(const std::vector<std::string>& tags, std::string_view prefix) {
  for (const std::string& tag : tags) {
    if (tag.starts_with(prefix)) return tag.substr(prefix.size());
  }
  return std::nullopt;
}

}  // namespace kelvo_evals::runner::markdown
