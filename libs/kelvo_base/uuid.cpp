#include "kelvo_base/uuid.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include "kelvo_base/text.hpp"

namespace kelvo_base {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void fill_random(unsigned char* bytes, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = getrandom(bytes + filled, size - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == size) {
    return;
  }
  // Only without getrandom (an old kernel or a seccomp filter): the C++
  // library's device reads /dev/urandom or the CPU's generator.
  std::random_device device;
  for (; filled < size; ++filled) {
    bytes[filled] = static_cast<unsigned char>(device());
  }
}

// Ids are drawn from the kernel in blocks: one system call per 256 ids
// instead of one per id (streamed events take one each). A forked child
// throws its copy of the block away, so parent and child never share ids.
std::atomic<unsigned> g_fork_generation{0};

void count_fork_in_child() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

bool take_pooled_random(unsigned char* out, std::size_t size) {
  static const bool fork_safe = ::pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
  if (!fork_safe) return false;
  struct Pool {
    std::array<unsigned char, 4096> bytes{};
    std::size_t used = sizeof(bytes);
    unsigned generation = 0;
  };
  thread_local Pool pool;
  const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation || pool.used + size > pool.bytes.size()) {
    std::size_t filled = 0;
    while (filled < pool.bytes.size()) {
      const ssize_t n = getrandom(pool.bytes.data() + filled, pool.bytes.size() - filled, 0);
      if (n > 0) {
        filled += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        pool.used = pool.bytes.size();
        return false;
      }
    }
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(out, pool.bytes.data() + pool.used, size);
  // Handed-out bytes are not kept around.
  std::memset(pool.bytes.data() + pool.used, 0, size);
  pool.used += size;
  return true;
}

}  // namespace

std::string new_uuid_v4() {
  unsigned char bytes[16];
  if (!take_pooled_random(bytes, sizeof bytes)) fill_random(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (unsigned char byte : bytes) {
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
    out[at++] = kHex[byte >> 4];
    out[at++] = kHex[byte & 0x0F];
  }
  return out;
}

bool is_uuid(std::string_view text) noexcept {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_here ? text[i] != '-' : !is_hex_digit(text[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace kelvo_base
