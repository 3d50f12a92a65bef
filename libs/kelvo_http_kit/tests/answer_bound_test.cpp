#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_http_kit/answer_bound.hpp"

namespace {

namespace pe = kelvo_api::provider_error;
using kelvo_http_kit::AnswerSizeBound;

TEST(AnswerSizeBound, FailsOnceTheAnswerPassesTheBoundAndStaysFailed) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t bound;
    std::vector<std::uint64_t> chunks;
    std::optional<std::size_t> first_failing;  // index into chunks
  };
  const Case cases[] = {
      {10, {4, 6}, std::nullopt},  // exactly the bound is allowed
      {10, {4, 6, 1}, 2},
      {10, {11}, 0},
      {10, {0, 0, 10, 0}, std::nullopt},
      {kMax, {kMax - 1, 1}, std::nullopt},  // no wrap-around at the top
      {kMax, {kMax, 1}, 1},
      {kMax - 5, {kMax - 10, kMax - 10}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.chunks) + " within " + std::to_string(c.bound));
    AnswerSizeBound bound("Responses", "fake", "KELVO_RESPONSES_MAX_ANSWER_BYTES", c.bound);
    std::optional<std::size_t> failed;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      auto failure = bound.add(c.chunks[i]);
      if (failure && !failed) failed = i;
      // Past the bound every later chunk fails too, an empty one included.
      EXPECT_EQ(failure.has_value(), failed.has_value()) << i;
    }
    EXPECT_EQ(failed, c.first_failing);
    if (failed) {
      EXPECT_TRUE(bound.add(0).has_value());
    }
  }
}

TEST(AnswerSizeBound, NamesTheProviderTheBoundAndItsVariableAndIsNotRetried) {
  AnswerSizeBound named("Messages", "Anthropic", "KELVO_ANTHROPIC_MAX_ANSWER_BYTES", 3);
  auto failure = named.add(4);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, pe::ProviderFailureKind::Protocol);
  EXPECT_EQ(failure->message,
            "Messages answer from Anthropic exceeded 3 bytes (KELVO_ANTHROPIC_MAX_ANSWER_BYTES); the stream was dropped");

  AnswerSizeBound unnamed("Chat Completions", "", "KELVO_CHAT_COMPLETIONS_MAX_ANSWER_BYTES", 1);
  failure = unnamed.add(2);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message.rfind("Chat Completions answer from the provider exceeded 1 bytes", 0), 0u)
      << failure->message;
}

TEST(AnswerSizeBound, TakesItsBoundFromTheEnvironment) {
  const char* variable = "KELVO_TEST_ANSWER_BOUND_BYTES";
  struct Case {
    const char* value;  // null: unset
    std::uint64_t expected;
  };
  constexpr std::uint64_t kDefault = kelvo_http_kit::kDefaultMaxAnswerBytes;
  const Case cases[] = {
      {nullptr, kDefault},  {"", kDefault},     {"0", kDefault},       {"1000000", 1000000},
      {" 12", kDefault},    {"12 ", kDefault},  {"-12", kDefault},     {"12k", kDefault},
      {"1.5", kDefault},    {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv(variable, c.value, 1);
    } else {
      ::unsetenv(variable);
    }
    EXPECT_EQ(kelvo_http_kit::max_answer_bytes_from_env(variable), c.expected);
    EXPECT_EQ(AnswerSizeBound("Responses", "fake", variable).max_bytes(), c.expected);
  }
  ::unsetenv(variable);
}

}  // namespace
