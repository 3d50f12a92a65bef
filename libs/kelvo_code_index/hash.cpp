/*
 * Computes SHA-256 as 64 lower-case hex digits, in one call or over a stream fed in pieces, and
 * reads files in pieces that can feed such a stream. Both ways run the same OpenSSL init, update
 * and final steps and share one hex routine, so equal bytes give equal text however they are cut.
 */
#include "kelvo_code_index/hash.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_code_index {

// The digest functions themselves, not the EVP layer: a first EVP digest
// initialises the library (configuration file, providers, error strings),
// some 2 MB of code and tables paged in while the program starts, and every
// call fetches the algorithm again. These run the same assembly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

std::string hex_digest(const unsigned char (&digest)[SHA256_DIGEST_LENGTH]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(SHA256_DIGEST_LENGTH * 2);
  for (unsigned char byte : digest) {
    // High half first: byte 0x3a gives '3', then 'a'.
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

}  // namespace

std::string hex_sha256(std::string_view bytes) {
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &context);
  return hex_digest(digest);
}

struct Sha256Stream::State {
  SHA256_CTX context;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) { SHA256_Init(&state_->context); }

// Copies the whole running context, so both streams then continue independently; what this one was
// fed before is dropped.
void Sha256Stream::assign(const Sha256Stream& other) { *state_ = *other.state_; }

void Sha256Stream::reset() { SHA256_Init(&state_->context); }

// Defined here because the unique_ptr needs State complete to delete it.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) { SHA256_Update(&state_->context, bytes.data(), bytes.size()); }

// Finalizing ends the context, so call reset or assign before feeding this stream again.
std::string Sha256Stream::hex() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &state_->context);
  return hex_digest(digest);
}

#pragma GCC diagnostic pop

void read_file_pieces(const std::filesystem::path& path, std::string_view doing,
                      const std::function<bool(std::string_view)>& take) {
  const auto fail = [&](int error) {
    kelvo_base::Error failure(kelvo_base::os_error_message(error));
    failure.context(std::string(doing) + kelvo_base::from_utf8_lossy(path.native()));
    return failure;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw fail(error);
    }
    // The view points into buffer, which the next read overwrites, so take must copy what it
    // keeps.
    if (got == 0 || !take(std::string_view(buffer, static_cast<std::size_t>(got)))) break;
  }
  ::close(fd);
}

}  // namespace kelvo_code_index
