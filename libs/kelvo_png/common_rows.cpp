#include "kelvo_png/common_rows.hpp"

#include <isa-l/igzip_lib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "kelvo_base/thread.hpp"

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

#if defined(__SSE2__)
// Average and Paeth a pixel at a time in SSE2 registers, as libpng does:
// each pixel needs the one left of it, so its channels are the parallel
// part, and the choices run without branches.
// Three bytes are put together in registers: a three-byte copy through the
// stack would stall every pixel on store forwarding.
template <std::size_t N>
__m128i load_pixel(const std::uint8_t* p) {
  if constexpr (N == 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(v));
  } else {
    std::uint16_t low;
    std::memcpy(&low, p, 2);
    return _mm_cvtsi32_si128(static_cast<int>(std::uint32_t{low} | std::uint32_t{p[2]} << 16));
  }
}
template <std::size_t N>
void store_pixel(std::uint8_t* p, __m128i v) {
  const auto w = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  if constexpr (N == 4) {
    std::memcpy(p, &w, 4);
  } else {
    const auto low = static_cast<std::uint16_t>(w);
    std::memcpy(p, &low, 2);
    p[2] = static_cast<std::uint8_t>(w >> 16);
  }
}

template <std::size_t N>
void unfilter_average(std::uint8_t* __restrict cur, const std::uint8_t* __restrict up, std::size_t length) {
  const __m128i ones = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();
  for (std::size_t i = 0; i + N <= length; i += N) {
    const __m128i b = load_pixel<N>(up + i);
    // (a + b) / 2 rounded down: pavgb rounds up, less the odd bit.
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), ones));
    a = _mm_add_epi8(load_pixel<N>(cur + i), mean);
    store_pixel<N>(cur + i, a);
  }
}

template <std::size_t N>
void unfilter_paeth(std::uint8_t* __restrict cur, const std::uint8_t* __restrict up, std::size_t length) {
  const __m128i zero = _mm_setzero_si128();
  const auto abs16 = [&zero](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
  // Left (a), above (b) and above-left (c), widened to 16 bits.
  __m128i a = zero, c = zero;
  for (std::size_t i = 0; i + N <= length; i += N) {
    const __m128i b = _mm_unpacklo_epi8(load_pixel<N>(up + i), zero);
    const __m128i x = _mm_unpacklo_epi8(load_pixel<N>(cur + i), zero);
    const __m128i db = _mm_sub_epi16(b, c);  // |p - a| before abs, p = a + b - c
    const __m128i da = _mm_sub_epi16(a, c);  // |p - b|
    const __m128i pa = abs16(db), pb = abs16(da), pc = abs16(_mm_add_epi16(db, da));
    const __m128i least = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
    const __m128i is_a = _mm_cmpeq_epi16(least, pa), is_b = _mm_cmpeq_epi16(least, pb);
    const __m128i b_or_c = _mm_or_si128(_mm_and_si128(is_b, b), _mm_andnot_si128(is_b, c));
    const __m128i nearest = _mm_or_si128(_mm_and_si128(is_a, a), _mm_andnot_si128(is_a, b_or_c));
    // Bytes wrap on their own; the high halves stay zero.
    a = _mm_add_epi8(x, nearest);
    store_pixel<N>(cur + i, _mm_packus_epi16(a, a));
    c = b;
  }
}
#else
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

#endif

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

// The zlib stream of the image data, fed chunk by chunk to a streaming
// inflate and written into whichever block of rows it is handed: nothing
// holds the whole image, and the compressed bytes are never joined.
class Inflater {
 public:
  explicit Inflater(const std::vector<std::string_view>& chunks) : chunks_(chunks), state_(new inflate_state) {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_ZLIB;  // the zlib header and the Adler-32 checked
  }

  // Writes up to `n` bytes to `out`; fewer means the data is broken or
  // ends early.
  std::size_t fill(std::uint8_t* out, std::size_t n) {
    std::size_t written = 0;
    while (written < n && !failed_) {
      state_->next_out = out + written;
      state_->avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(n - written, std::size_t{1} << 30));
      const bool moved = step();
      written += static_cast<std::size_t>(state_->next_out - (out + written));
      if (!moved || state_->block_state == ISAL_BLOCK_FINISH) break;
    }
    if (written < n) failed_ = true;
    return written;
  }

  // Once every byte is out: the stream must end there, with its checksum.
  bool finish() {
    std::uint8_t extra = 0;
    while (!failed_ && state_->block_state != ISAL_BLOCK_FINISH) {
      state_->next_out = &extra;
      state_->avail_out = 1;
      if (!step() || state_->avail_out == 0) failed_ = true;  // more data than rows
    }
    return !failed_;
  }

 private:
  // One call of the decoder, given the next chunk when this one is used
  // up; false (and failed) on an error or when nothing moved, which is how
  // a stream cut short ends.
  bool step() {
    if (state_->avail_in == 0 && next_ < chunks_.size()) {
      const std::string_view chunk = chunks_[next_++];
      state_->next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(chunk.data()));
      state_->avail_in = static_cast<std::uint32_t>(chunk.size());
    }
    const std::uint32_t in = state_->avail_in, out = state_->avail_out;
    const int bits = state_->read_in_length, held = state_->tmp_in_size;
    const isal_block_state block = state_->block_state;
    if (isal_inflate(state_.get()) != ISAL_DECOMP_OK ||
        (state_->avail_in == in && state_->avail_out == out && state_->read_in_length == bits &&
         state_->tmp_in_size == held && state_->block_state == block)) {
      failed_ = true;
      return false;
    }
    return true;
  }

  const std::vector<std::string_view>& chunks_;
  std::size_t next_ = 0;
  bool failed_ = false;
  std::unique_ptr<inflate_state> state_;
};

// Blocks of whole rows between the inflate and the unfiltering. A big
// picture is inflated on a thread of its own while this one unfilters the
// blocks before it, so the two halves of the work overlap; the ring of
// blocks is all either side holds.
constexpr std::size_t kBlockTarget = 128 * 1024;
constexpr std::uint32_t kRingBlocks = 8;
constexpr std::size_t kOverlapFrom = 1024 * 1024;  // smaller pictures stay on one thread

struct Pipeline {
  Inflater inflater;
  std::size_t block_bytes;
  std::uint32_t slots;
  std::unique_ptr<std::uint8_t[]> data;
  std::vector<std::size_t> filled;  // per slot, written before `produced` moves
  std::atomic<std::uint32_t> produced{0};
  std::atomic<std::uint32_t> consumed{0};
  std::atomic<bool> stop{false};
  bool failed = false;  // published with the last block

  Pipeline(const std::vector<std::string_view>& chunks, std::size_t block, std::uint32_t ring)
      : inflater(chunks),
        block_bytes(block),
        slots(ring),
        data(std::make_unique_for_overwrite<std::uint8_t[]>(block * ring)),
        filled(ring, 0) {}

  std::uint8_t* slot(std::uint32_t block) { return data.get() + std::size_t{block % slots} * block_bytes; }

  // Inflates block `index` of `count`, `want` bytes; false once broken.
  bool produce(std::uint32_t index, std::uint32_t count, std::size_t want) {
    const std::size_t got = inflater.fill(slot(index), want);
    filled[index % slots] = got;
    return got == want && (index + 1 < count || inflater.finish());
  }

  void run_producer(std::uint32_t count, std::size_t raw_size) {
    for (std::uint32_t i = 0; i < count; ++i) {
      for (std::uint32_t done = consumed.load(std::memory_order_acquire); i - done >= slots;
           done = consumed.load(std::memory_order_acquire)) {
        if (stop.load(std::memory_order_acquire)) return;
        consumed.wait(done, std::memory_order_acquire);
      }
      if (stop.load(std::memory_order_acquire)) return;
      const std::size_t want = std::min(block_bytes, raw_size - std::size_t{i} * block_bytes);
      const bool ok = produce(i, count, want);
      if (!ok) failed = true;
      produced.store(i + 1, std::memory_order_release);
      produced.notify_one();
      if (!ok) return;
    }
  }
};

// Stops and joins the inflating thread however the reading ends.
struct ProducerThread {
  Pipeline& pipeline;
  std::optional<kelvo_base::Thread> thread;
  ~ProducerThread() {
    if (!thread) return;
    pipeline.stop.store(true, std::memory_order_release);
    // A changed value, so that a waiting producer wakes to see `stop`.
    pipeline.consumed.fetch_add(1, std::memory_order_release);
    pipeline.consumed.notify_all();
    thread->join();
  }
};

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
  const std::size_t stride = length + 1;
  const std::size_t raw_size = stride * header.height;
  if (raw_size > budget) return CommonRows::NotCommon;

  // The image data's chunks, in order; a colour key (tRNS) or a damaged
  // chunk list is left to libpng.
  std::vector<std::string_view> chunks;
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
      if (chunk != 0) chunks.push_back(bytes.substr(pos + 8, chunk));
    } else if (!chunks.empty()) {
      idat_ended = true;
    }
    pos += 12 + std::size_t{chunk};
  }
  if (chunks.empty()) return CommonRows::NotCommon;
  if (!accept(header)) return CommonRows::Refused;

  const std::size_t rows_per_block = std::max<std::size_t>(1, kBlockTarget / stride);
  const std::size_t block_bytes = rows_per_block * stride;
  const auto count = static_cast<std::uint32_t>((header.height + rows_per_block - 1) / rows_per_block);
  const bool overlap = raw_size >= kOverlapFrom && count > 1;
  Pipeline pipeline(chunks, block_bytes, overlap ? kRingBlocks : 1);
  ProducerThread producer{pipeline, std::nullopt};
  if (overlap) {
    try {
      producer.thread.emplace(kelvo_base::ThreadOptions{"kelvo-inflate", 0},
                              [&pipeline, count, raw_size] { pipeline.run_producer(count, raw_size); });
    } catch (const std::system_error&) {
      producer.thread.reset();  // no thread to be had: all on this one
    }
  }
  const bool threaded = producer.thread.has_value();

  // The row above the first of each block, kept past its block's reuse.
  std::vector<std::uint8_t> above(length, 0);
  const std::uint8_t* up = above.data();
  std::uint32_t y = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t want = std::min(block_bytes, raw_size - std::size_t{i} * block_bytes);
    bool ok = true;
    if (threaded) {
      for (std::uint32_t ready = pipeline.produced.load(std::memory_order_acquire); ready <= i;
           ready = pipeline.produced.load(std::memory_order_acquire)) {
        pipeline.produced.wait(ready, std::memory_order_acquire);
      }
      ok = pipeline.filled[i % pipeline.slots] == want && !(i + 1 == count && pipeline.failed);
    } else {
      ok = pipeline.produce(i, count, want);
    }
    // A block that came up short holds broken data.
    if (!ok) return CommonRows::Broken;
    std::uint8_t* block = pipeline.slot(i);
    for (std::size_t at = 0; at < want; at += stride, ++y) {
      std::uint8_t* cur = block + at + 1;
      const bool known = header.channels == 4 ? unfilter<4>(cur[-1], cur, up, length)
                                              : unfilter<3>(cur[-1], cur, up, length);
      if (!known) return CommonRows::Broken;
      row(cur);
      up = cur;
    }
    std::memcpy(above.data(), up, length);
    up = above.data();
    pipeline.consumed.store(i + 1, std::memory_order_release);
    pipeline.consumed.notify_one();
  }
  return CommonRows::Done;
}

}  // namespace kelvo_png
