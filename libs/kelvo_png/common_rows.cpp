#include "kelvo_png/common_rows.hpp"

#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kelvo_png {

namespace {

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A pixel at a time: the left neighbours stay in registers, so the
// channels' chains run side by side instead of one byte after the other.
template <std::size_t N>
void unfilter_sub(std::uint8_t* __restrict cur, std::size_t length) {
  std::uint8_t left[N];
  for (std::size_t k = 0; k < N; ++k) left[k] = cur[k];
  for (std::size_t i = N; i + N <= length; i += N) {
    for (std::size_t k = 0; k < N; ++k) left[k] = cur[i + k] = static_cast<std::uint8_t>(cur[i + k] + left[k]);
  }
}

void unfilter_up(std::uint8_t* __restrict cur, const std::uint8_t* __restrict up, std::size_t length) {
  // Sixteen bytes at a time: the compiler does not vectorise this once it
  // is inlined.
  using Bytes = std::uint8_t __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    Bytes a, b;
    std::memcpy(&a, cur + i, 16);
    std::memcpy(&b, up + i, 16);
    a += b;
    std::memcpy(cur + i, &a, 16);
  }
  for (; i < length; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + up[i]);
}

template <std::size_t N>
void unfilter_average(std::uint8_t* __restrict cur, const std::uint8_t* __restrict up, std::size_t length) {
  std::uint8_t left[N];
  for (std::size_t k = 0; k < N; ++k) left[k] = cur[k] = static_cast<std::uint8_t>(cur[k] + (up[k] >> 1));
  for (std::size_t i = N; i + N <= length; i += N) {
    for (std::size_t k = 0; k < N; ++k) {
      left[k] = cur[i + k] = static_cast<std::uint8_t>(cur[i + k] + ((left[k] + up[i + k]) >> 1));
    }
  }
}

template <std::size_t N>
void unfilter_paeth(std::uint8_t* __restrict cur, const std::uint8_t* __restrict up, std::size_t length) {
  std::uint8_t left[N];
  for (std::size_t k = 0; k < N; ++k) left[k] = cur[k] = static_cast<std::uint8_t>(cur[k] + up[k]);
  for (std::size_t i = N; i + N <= length; i += N) {
    for (std::size_t k = 0; k < N; ++k) {
      const int a = left[k];
      const int u = up[i + k];
      const int c = up[i + k - N];
      const int pa = std::abs(u - c);
      const int pb = std::abs(a - c);
      const int pc = std::abs(a + u - 2 * c);
      const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? u : c);
      left[k] = cur[i + k] = static_cast<std::uint8_t>(cur[i + k] + pred);
    }
  }
}

template <std::size_t N>
bool unfilter(std::uint8_t filter, std::uint8_t* cur, const std::uint8_t* up, std::size_t length) {
  switch (filter) {
    case 0: return true;
    case 1: unfilter_sub<N>(cur, length); return true;
    case 2: unfilter_up(cur, up, length); return true;
    case 3: unfilter_average<N>(cur, up, length); return true;
    case 4: unfilter_paeth<N>(cur, up, length); return true;
    default: return false;
  }
}

}  // namespace

CommonRows read_common_rows(std::string_view bytes, std::size_t budget,
                            const std::function<bool(const CommonHeader&)>& accept,
                            const std::function<void(const std::uint8_t*)>& row) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 33 || be32(p + 8) != 13 || bytes.substr(12, 4) != "IHDR") return CommonRows::NotCommon;
  CommonHeader header;
  header.width = be32(p + 16);
  header.height = be32(p + 20);
  const std::uint8_t depth = p[24], colour = p[25];
  // Compression, filter method and interlacing all zero.
  if (header.width == 0 || header.height == 0 || depth != 8 || (colour != 2 && colour != 6) || p[26] != 0 ||
      p[27] != 0 || p[28] != 0) {
    return CommonRows::NotCommon;
  }
  header.channels = colour == 6 ? 4 : 3;
  const std::size_t length = std::size_t{header.width} * header.channels;
  const std::size_t raw_size = (length + 1) * header.height;
  if (raw_size > budget) return CommonRows::NotCommon;

  // The image data, gathered from its chunks; a colour key (tRNS) or a
  // damaged chunk list is left to libpng.
  std::string_view single;
  std::vector<std::uint8_t> joined;
  std::size_t idat_chunks = 0;
  bool idat_ended = false;
  for (std::size_t pos = 33;;) {
    if (bytes.size() - pos < 12) return CommonRows::NotCommon;
    const std::uint32_t chunk = be32(p + pos);
    const std::string_view type = bytes.substr(pos + 4, 4);
    if (chunk > bytes.size() - pos - 12) return CommonRows::NotCommon;
    if (type == "IEND") break;
    if (type == "tRNS") return CommonRows::NotCommon;
    if (type == "IDAT") {
      if (idat_ended) return CommonRows::NotCommon;
      const std::string_view data = bytes.substr(pos + 8, chunk);
      if (++idat_chunks == 1) {
        single = data;
      } else {
        if (joined.empty()) {
          if (raw_size + (bytes.size() - pos) > budget) return CommonRows::NotCommon;
          joined.assign(single.begin(), single.end());
        }
        joined.insert(joined.end(), data.begin(), data.end());
      }
    } else if (idat_chunks != 0) {
      idat_ended = true;
    }
    pos += 12 + std::size_t{chunk};
  }
  if (idat_chunks == 0) return CommonRows::NotCommon;
  if (!accept(header)) return CommonRows::Refused;
  const std::string_view compressed =
      joined.empty() ? single : std::string_view(reinterpret_cast<const char*>(joined.data()), joined.size());

  // Every byte is written by the inflate: no zeroing first.
  const auto raw = std::make_unique_for_overwrite<std::uint8_t[]>(raw_size);
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (!inflater) throw std::bad_alloc();
  std::size_t produced = 0;
  if (libdeflate_zlib_decompress(inflater.get(), compressed.data(), compressed.size(), raw.get(), raw_size,
                                 &produced) != LIBDEFLATE_SUCCESS ||
      produced != raw_size) {
    return CommonRows::Broken;
  }
  joined = {};

  const std::vector<std::uint8_t> zero(length, 0);
  const std::uint8_t* up = zero.data();
  for (std::uint32_t y = 0; y < header.height; ++y) {
    std::uint8_t* cur = raw.get() + std::size_t{y} * (length + 1) + 1;
    const bool ok = header.channels == 4 ? unfilter<4>(cur[-1], cur, up, length) : unfilter<3>(cur[-1], cur, up, length);
    if (!ok) return CommonRows::Broken;
    row(cur);
    up = cur;
  }
  return CommonRows::Done;
}

}  // namespace kelvo_png
