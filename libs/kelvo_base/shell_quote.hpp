// One word for a POSIX shell: the text in single quotes, each quote in it
// closed, escaped and reopened, so that the shell reads it back unchanged
// whatever it holds.
#pragma once

#include <string>
#include <string_view>

namespace kelvo_base {

std::string shell_quote(std::string_view text);

}  // namespace kelvo_base
