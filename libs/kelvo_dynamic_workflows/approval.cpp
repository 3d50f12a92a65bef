#include "kelvo_dynamic_workflows/approval.hpp"

#include <openssl/sha.h>

#include "kelvo_base/text.hpp"

namespace kelvo_dynamic_workflows::approval {

std::string workflow_script_hash(std::string_view script) {
  // The digest functions rather than the EVP layer, whose first use
  // initialises all of the library: the built-in workflow commands are hashed
  // while the program starts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, script.data(), script.size());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &context);
#pragma GCC diagnostic pop
  return kelvo_base::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace kelvo_dynamic_workflows::approval
