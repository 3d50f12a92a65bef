// Params records that several methods share in shape but not in name. A
// decoding error names the record ("invalid type: ..., expected struct
// TasksGetParams"), and a client reads that name as its method's own, so each
// method gets a record of its own name over one shared layout.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// A record name as a template argument.
template <std::size_t N>
struct RecordName {
  char text[N]{};
  // Implicit, so that a string literal is the template argument.
  constexpr RecordName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// {"threadId": ...} and nothing else.
template <RecordName Name>
struct ThreadIdParamsOf {
  std::string thread_id;
  friend bool operator==(const ThreadIdParamsOf&, const ThreadIdParamsOf&) = default;
};
template <RecordName Name>
constexpr auto json_record(kelvo_base::JsonTag<ThreadIdParamsOf<Name>>) {
  using P = ThreadIdParamsOf<Name>;
  return kelvo_base::record<P>(Name.view(), kelvo_base::field("threadId", &P::thread_id));
}

}  // namespace kelvo_protocol
