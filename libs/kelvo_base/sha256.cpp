#include "kelvo_base/sha256.hpp"

#include <openssl/sha.h>

#include <new>
#include <type_traits>

namespace kelvo_base {

// The digest functions themselves, not the EVP layer: a first EVP digest
// initialises the library (configuration file, providers, error strings),
// some 2 MB of code and tables paged in while a short-lived program starts,
// and every EVP call fetches the algorithm again. These run the same
// assembly (SHA extensions where the processor has them).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

SHA256_CTX* context(unsigned char* state) { return std::launder(reinterpret_cast<SHA256_CTX*>(state)); }

}  // namespace

Sha256Stream::Sha256Stream() {
  static_assert(sizeof(SHA256_CTX) <= kStateBytes && alignof(SHA256_CTX) <= kStateAlign);
  static_assert(std::is_trivially_destructible_v<SHA256_CTX>);
  SHA256_Init(::new (static_cast<void*>(state_)) SHA256_CTX);
}

void Sha256Stream::assign(const Sha256Stream& other) {
  *context(state_) = *std::launder(reinterpret_cast<const SHA256_CTX*>(other.state_));
}

void Sha256Stream::reset() { SHA256_Init(context(state_)); }

void Sha256Stream::update(std::string_view bytes) { SHA256_Update(context(state_), bytes.data(), bytes.size()); }

std::array<unsigned char, 32> Sha256Stream::digest() {
  static_assert(SHA256_DIGEST_LENGTH == 32);
  std::array<unsigned char, 32> out;
  SHA256_Final(out.data(), context(state_));
  return out;
}

#pragma GCC diagnostic pop

std::string Sha256Stream::hex() {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::array<unsigned char, 32> bytes = digest();
  std::string out(64, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::string hex_sha256(std::string_view bytes) {
  Sha256Stream hash;
  hash.update(bytes);
  return hash.hex();
}

}  // namespace kelvo_base
