// The small expression language of "calc" and of "${" items in a series:
// evaluated while it is parsed, no syntax tree, every step charged to the
// resolver's budget. Any failure yields no value.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_a2ui/binding.hpp"

namespace kelvo_a2ui::calc {

using kelvo_base::Json;

inline constexpr std::size_t MAX_EXPRESSION = 4096;

class Parser {
 public:
  Parser(std::string_view input, const Json& args, binding::Resolver& resolver,
         std::optional<binding::Variable> local = std::nullopt)
      : input_(input), args_(args), resolver_(resolver), local_(local) {}

  std::optional<Json> expr(int min_level, std::size_t depth, bool live);
  // Skips white space and consumes `c` when it comes next.
  bool eat(char c);
  std::string_view rest() const noexcept { return input_; }

 private:
  std::optional<Json> operand(std::size_t depth, bool live);
  std::optional<Json> variable(std::string_view token);

  std::string_view input_;
  const Json& args_;
  binding::Resolver& resolver_;
  std::optional<binding::Variable> local_;
};

std::optional<Json> evaluate(std::string_view expression, const Json& args, binding::Resolver& resolver);
std::optional<Json> math(std::string_view name, const std::vector<double>& args);
// Whole floats within 2^53 become integers; infinities and NaN fail.
std::optional<Json> scalar(double value);
// The calculation text up to the first "}" outside quotes, and what follows
// that "}".
std::optional<std::pair<std::string_view, std::string_view>> series_expression(std::string_view text);

}  // namespace kelvo_a2ui::calc
