// SHA-256 (FIPS 180-4) of a byte string, as 64 lowercase hex digits.
// Item signatures hash a few hundred bytes each; OpenSSL's first digest
// loads its configuration and providers, which cost a short-lived process
// (one `kelvo exec`) milliseconds. Internal to this library.
#pragma once

#include <string>
#include <string_view>

namespace kelvo_ext_jsonl_thread_store::history {

std::string sha256_hex(std::string_view bytes);

}  // namespace kelvo_ext_jsonl_thread_store::history
