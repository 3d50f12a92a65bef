#include "kelvo_base/growing_text.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>

namespace kelvo_base {

namespace {

// Copied, then handed back, a piece at a time.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

std::uintptr_t page_size() {
  static const std::uintptr_t size = [] {
    const long got = ::sysconf(_SC_PAGESIZE);
    return got > 0 ? static_cast<std::uintptr_t>(got) : std::uintptr_t{4096};
  }();
  return size;
}

}  // namespace

namespace {

// Appends text's first bytes to `out` a piece at a time, handing back each
// whole page of text once it is copied. Only whole pages inside the text
// are handed back: the allocator's own words around the buffer share its
// first and last pages, and it reads them when the buffer is freed. The
// bytes of a handed-back page read as zero afterwards; nothing reads them,
// the buffer is freed next.
void copy_releasing(std::string& out, const std::string& text) {
  const char* const old = text.data();
  const std::uintptr_t page = page_size();
  const auto start = reinterpret_cast<std::uintptr_t>(old);
  std::uintptr_t released = (start + page - 1) / page * page;
  for (std::size_t at = 0; at < text.size(); at += kCopyPiece) {
    const std::size_t n = std::min(kCopyPiece, text.size() - at);
    out.append(old + at, n);
    const std::uintptr_t copied = (start + at + n) / page * page;
    if (copied > released) {
      // Advice only: a refusal leaves the page resident until the free.
      (void)::madvise(reinterpret_cast<void*>(released), copied - released, MADV_DONTNEED);
      released = copied;
    }
  }
}

}  // namespace

void release_pages(void* data, std::size_t bytes) noexcept {
  const std::uintptr_t page = page_size();
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t from = (start + page - 1) / page * page;
  const std::uintptr_t to = (start + bytes) / page * page;
  // Advice only: a refusal leaves the pages resident until the free.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

std::string take_at_size(std::string& text) {
  std::string out;
  if (text.capacity() - text.size() <= text.size() / 8) {
    out = std::move(text);
  } else if (text.size() < kCopyPiece) {
    out = std::string(text);
  } else {
    out.reserve(text.size());
    copy_releasing(out, text);
  }
  text = std::string();
  return out;
}

void append_growing(std::string& text, std::string_view more) {
  const std::size_t needed = text.size() + more.size();
  const char* const old = text.data();
  // A piece of the text itself would be handed back before it is read.
  const bool inside = !more.empty() && std::greater_equal<const char*>()(more.data(), old) &&
                      std::less<const char*>()(more.data(), old + text.capacity() + 1);
  if (needed <= text.capacity() || text.size() < kCopyPiece || inside) {
    text.append(more);
    return;
  }
  std::string bigger;
  bigger.reserve(std::max(needed, 2 * text.capacity()));
  copy_releasing(bigger, text);
  bigger.append(more);
  text = std::move(bigger);
}

}  // namespace kelvo_base
