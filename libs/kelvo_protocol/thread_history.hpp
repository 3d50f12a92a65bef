// Paged reading and resuming of a thread's history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_api/lifecycle.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/thread.hpp"

namespace kelvo_protocol {

// Refuses keys it does not know: a misspelt cursor key must not silently
// read the newest page again.
struct ThreadHistoryReadParams {
  std::string thread_id;
  // Takes the `before` of an earlier result, handed back unchanged; empty asks for the newest
  // page.
  std::optional<std::string> before;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> max_bytes;
  // The defaulted comparison goes through the members in order, so a new member joins it by itself
  // and must be comparable. Two empty optionals are equal; an empty and a set one are not.
  friend bool operator==(const ThreadHistoryReadParams&, const ThreadHistoryReadParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadHistoryReadParams>) {
  using kelvo_base::field;
  using P = ThreadHistoryReadParams;
  // Empty optionals leave their keys out: with just the thread id "t1" set, the record is written
  // as {"threadId":"t1"}.
  return kelvo_base::record<P>("ThreadHistoryReadParams", field("threadId", &P::thread_id),
                               field("before", &P::before).skip_if_absent(),
                               field("limit", &P::limit).skip_if_absent(),
                               field("maxBytes", &P::max_bytes).skip_if_absent())
      .deny_unknown_fields();
}

struct ThreadHistoryReadResult {
  std::optional<Thread> thread;
  std::optional<std::string> before;
  bool has_more = false;
  friend bool operator==(const ThreadHistoryReadResult&, const ThreadHistoryReadResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadHistoryReadResult>) {
  using kelvo_base::field;
  using R = ThreadHistoryReadResult;
  // No field here is skipped when empty, so a default result is written as
  // {"thread":null,"before":null,"hasMore":false} and a client can test values without first
  // testing for keys.
  return kelvo_base::record<R>("ThreadHistoryReadResult", field("thread", &R::thread), field("before", &R::before),
                               field("hasMore", &R::has_more));
}

// Takes the same two bounds as a history read but no cursor, so a resume cannot ask for an older
// page.
struct ThreadResumeParams {
  std::string thread_id;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> max_bytes;
  friend bool operator==(const ThreadResumeParams&, const ThreadResumeParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadResumeParams>) {
  using kelvo_base::field;
  using P = ThreadResumeParams;
  return kelvo_base::record<P>("ThreadResumeParams", field("threadId", &P::thread_id),
                               field("limit", &P::limit).skip_if_absent(),
                               field("maxBytes", &P::max_bytes).skip_if_absent());
}

struct ThreadResumeResult {
  std::optional<Thread> thread;
  std::optional<std::string> before;
  bool has_more = false;
  // Not optional, so the result carries a snapshot even when `thread` is empty.
  kelvo_api::lifecycle::TurnLifecycleSnapshot lifecycle;
  friend bool operator==(const ThreadResumeResult&, const ThreadResumeResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadResumeResult>) {
  using kelvo_base::field;
  using R = ThreadResumeResult;
  return kelvo_base::record<R>("ThreadResumeResult", field("thread", &R::thread), field("before", &R::before),
                               field("hasMore", &R::has_more), field("lifecycle", &R::lifecycle));
}

}  // namespace kelvo_protocol
