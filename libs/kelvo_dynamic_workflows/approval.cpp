#include "kelvo_dynamic_workflows/approval.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "kelvo_base/text.hpp"

namespace kelvo_dynamic_workflows::approval {

std::string workflow_script_hash(std::string_view script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return kelvo_base::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace kelvo_dynamic_workflows::approval
