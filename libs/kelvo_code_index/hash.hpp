// Lower-case hexadecimal SHA-256, the form of every hash of the code index.
#pragma once

#include <string>
#include <string_view>

namespace kelvo_code_index {

std::string hex_sha256(std::string_view bytes);

}  // namespace kelvo_code_index
