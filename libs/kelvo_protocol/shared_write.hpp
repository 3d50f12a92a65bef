// Writing a tree that stands for another with a shared value at one of its
// members (as a notification's params stand for the whole params), for a
// reader that builds its own tree from the params and passes the value on.
#pragma once

#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo_protocol {

// Appends the compact text of `value` with `shared` standing at its path
// (which `value` holds null): byte for byte what the tree writer gives for
// the tree that holds the value there. Through `spill` when there is one.
void append_with_shared(std::string& out, const kelvo_base::Json& value, const SharedParamsValue& shared,
                        const kelvo_base::detail::JsonSpill* spill);

}  // namespace kelvo_protocol
