/*
 * Checks how a spent retry budget is marked on a stored exception without losing its kind or
 * context, and how the wait before a retry is computed and bounded.
 */
#include <gtest/gtest.h>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_http_kit/provider_send.hpp"

namespace {

namespace pe = kelvo_api::provider_error;

TEST(MarkRetriesExhausted, MarksTheFailureAndKeepsItsContext) {
  pe::ProviderFailureError error(pe::ProviderFailure::make(pe::ProviderFailureKind::Transport, "connection reset"));
  error.context("sending the turn");
  auto marked = kelvo_http_kit::mark_retries_exhausted(std::make_exception_ptr(error));
  try {
    std::rethrow_exception(marked);
  } catch (const pe::ProviderFailureError& e) {
    EXPECT_TRUE(e.failure().retry_budget_exhausted);
    EXPECT_EQ(e.failure().kind, pe::ProviderFailureKind::Transport);
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"sending the turn", "connection reset"}));
  }

  // Equality of exception_ptr is identity, so the very same exception object must come back, not a
  // copy or a wrapper.
  auto plain = std::make_exception_ptr(kelvo_base::Error("not a provider failure"));
  EXPECT_EQ(kelvo_http_kit::mark_retries_exhausted(plain), plain);
}

TEST(ProviderBackoff, FollowsThePolicyWithoutOverflowing) {
  kelvo_api::reliability::ReliabilityRequestPolicy policy;
  EXPECT_EQ(kelvo_http_kit::provider_backoff(policy, 2), std::chrono::milliseconds(2000));
  // The largest unsigned 64-bit value does not fit a signed millisecond count; the expected wait
  // is a bound of 2^40 ms instead.
  policy.provider_retry_initial_backoff_ms = ~0ull;
  EXPECT_EQ(kelvo_http_kit::provider_backoff(policy, 1), std::chrono::milliseconds(1ll << 40));
}

}  // namespace
