#include "kelvo_code_index/term_index.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <numeric>
#include <unordered_map>

#include "kelvo_base/check_hash.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/guarded_mapping.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_code_index/sqlite.hpp"
#include "kelvo_search/find.hpp"
#include "kelvo_search/walker.hpp"

namespace kelvo_code_index {

namespace fs = std::filesystem;

namespace {

// The file's first bytes; the digit is its layout's version. 3: the checks
// of its blocks at its end (a file of version 2 is made again, once).
constexpr std::string_view kMagic = "KCITERM3";
// The bytes before the checks are cut into blocks of this size, each with
// the check_hash of its bytes (seeded with its number) at the file's end: a
// flipped bit that keeps the layout sound would otherwise change answers.
// A page: a search that reads a few postings compares little more.
constexpr std::size_t kCheckBlock = 4096;
constexpr std::size_t kHashChars = 64;
constexpr std::size_t kHeaderWords = 12;  // the magic, then eleven counts
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

std::size_t padded(std::size_t bytes) { return (bytes + 7) & ~static_cast<std::size_t>(7); }

std::size_t check_blocks(std::size_t body) { return (body + kCheckBlock - 1) / kCheckBlock; }

std::uint64_t block_check(std::string_view body, std::size_t block) {
  return kelvo_base::check_hash(body.substr(block * kCheckBlock, kCheckBlock), block);
}

}  // namespace

// The checks of a mapped file's blocks and what is known of each: 0 not yet
// compared, 1 holds, 2 fails.
struct TermIndex::Checks {
  std::string_view body;
  const char* stored;
  std::size_t blocks;
  std::unique_ptr<std::atomic<std::uint8_t>[]> state;
  std::atomic<bool> failed{false};

  Checks(std::string_view bytes, std::size_t body_bytes)
      : body(bytes.substr(0, body_bytes)),
        stored(bytes.data() + body_bytes),
        blocks(check_blocks(body_bytes)),
        state(new std::atomic<std::uint8_t>[blocks]) {
    for (std::size_t b = 0; b < blocks; ++b) state[b].store(0, std::memory_order_relaxed);
  }
  // Two threads may compare one block at once: both find the same.
  void compare(std::size_t block) noexcept {
    if (state[block].load(std::memory_order_acquire) != 0) return;
    std::uint64_t expected;
    std::memcpy(&expected, stored + block * 8, 8);
    const bool holds = block_check(body, block) == expected;
    if (!holds) failed.store(true, std::memory_order_release);
    state[block].store(holds ? 1 : 2, std::memory_order_release);
  }
  void compare_range(std::size_t offset, std::size_t bytes) noexcept {
    if (bytes == 0 || offset >= body.size()) return;
    const std::size_t last = std::min(offset + bytes, body.size()) - 1;
    for (std::size_t block = offset / kCheckBlock; block <= last / kCheckBlock; ++block) compare(block);
  }
  // The blocks of `wanted` (by number), shared among threads: the parts of
  // a large tree's index that every search reads are megabytes.
  void compare_all(const std::vector<std::size_t>& wanted) {
    constexpr std::size_t kBlocksPerPart = 256;
    const auto parts = static_cast<unsigned>(
        std::clamp<std::size_t>(wanted.size() / kBlocksPerPart, 1, kelvo_search::walk_threads(0)));
    kelvo_search::run_parts(parts, [&](unsigned part) {
      const std::size_t end = wanted.size() * (part + 1) / parts;
      for (std::size_t i = wanted.size() * part / parts; i < end && !failed.load(std::memory_order_relaxed); ++i) {
        compare(wanted[i]);
      }
    });
  }
};

namespace {

// The parts of one index, before they are laid out as bytes. Strings are
// views into what the caller keeps alive.
struct Parts {
  std::string_view key;
  std::vector<std::string_view> paths;  // distinct, in load order
  std::vector<std::uint32_t> chunk_path;
  std::vector<std::string_view> hashes;
  std::vector<std::string_view> terms;  // ascending, distinct
  std::vector<std::uint32_t> posting_start{0};
  std::vector<std::uint32_t> postings;  // per term, ascending
  const DeltaOf* delta = nullptr;
};

void put_u64(std::string& out, std::uint64_t value) { out.append(reinterpret_cast<const char*>(&value), 8); }
void put_u32s(std::string& out, const std::vector<std::uint32_t>& values) {
  out.append(reinterpret_cast<const char*>(values.data()), values.size() * 4);
  out.resize(padded(out.size()), '\0');
}
void put_text(std::string& out, std::string_view text) {
  out += text;
  out.resize(padded(out.size()), '\0');
}

// Equal scores go in path order, component by component, then in load
// order: each chunk's place in that order, worked out once per index.
std::vector<std::uint32_t> chunk_ranks(const std::vector<std::string_view>& paths,
                                       const std::vector<std::uint32_t>& chunk_path) {
  const std::size_t chunks = chunk_path.size();
  std::vector<std::uint32_t> path_order(paths.size());
  std::iota(path_order.begin(), path_order.end(), 0u);
  std::stable_sort(path_order.begin(), path_order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return kelvo_search::walk_order_less(paths[a], paths[b]);
  });
  std::vector<std::uint32_t> path_rank(paths.size());
  for (std::size_t i = 0; i < path_order.size(); ++i) path_rank[path_order[i]] = static_cast<std::uint32_t>(i);
  path_order = {};
  std::vector<std::uint32_t> chunk_order(chunks);
  std::iota(chunk_order.begin(), chunk_order.end(), 0u);
  std::stable_sort(chunk_order.begin(), chunk_order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return path_rank[chunk_path[a]] < path_rank[chunk_path[b]];
  });
  std::vector<std::uint32_t> chunk_rank(chunks);
  for (std::size_t i = 0; i < chunks; ++i) chunk_rank[chunk_order[i]] = static_cast<std::uint32_t>(i);
  return chunk_rank;
}

std::string lay_out(const Parts& parts) {
  const std::size_t chunks = parts.chunk_path.size();
  const std::vector<std::uint32_t> chunk_rank = chunk_ranks(parts.paths, parts.chunk_path);

  std::vector<std::uint32_t> path_start{0};
  std::string path_text;
  for (auto path : parts.paths) {
    path_text += path;
    path_start.push_back(static_cast<std::uint32_t>(path_text.size()));
  }
  // Each term followed by "\n", which no query token holds: a token found
  // in the text lies within one term.
  std::vector<std::uint32_t> term_start{0};
  std::string term_text;
  for (auto term : parts.terms) {
    term_text += term;
    term_text += '\n';
    term_start.push_back(static_cast<std::uint32_t>(term_text.size()));
  }
  std::vector<std::uint32_t> gone_start{0};
  std::string gone_text;
  std::string_view base_key;
  if (parts.delta != nullptr) {
    base_key = parts.delta->base_key;
    for (const auto& path : parts.delta->gone) {
      gone_text += path;
      gone_start.push_back(static_cast<std::uint32_t>(gone_text.size()));
    }
  }
  if (path_text.size() >= kNone || term_text.size() >= kNone || parts.postings.size() >= kNone ||
      gone_text.size() >= kNone) {
    throw kelvo_base::Error("code index term file too large");
  }

  std::string out;
  out.reserve(padded(parts.key.size()) + chunks * (8 + kHashChars) + path_text.size() + term_text.size() +
              (parts.postings.size() + term_start.size() * 2) * 4 + 256);
  out += kMagic;
  put_u64(out, parts.key.size());
  put_u64(out, chunks);
  put_u64(out, parts.paths.size());
  put_u64(out, parts.terms.size());
  put_u64(out, path_text.size());
  put_u64(out, term_text.size());
  put_u64(out, parts.postings.size());
  put_u64(out, 0);
  put_u64(out, base_key.size());
  put_u64(out, gone_start.size() - 1);
  put_u64(out, gone_text.size());
  put_text(out, parts.key);
  put_u32s(out, parts.chunk_path);
  put_u32s(out, chunk_rank);
  for (auto hash : parts.hashes) {
    std::string fixed(hash.substr(0, kHashChars));
    fixed.resize(kHashChars, '\0');
    out += fixed;
  }
  put_u32s(out, path_start);
  put_text(out, path_text);
  put_u32s(out, term_start);
  put_text(out, term_text);
  put_u32s(out, parts.posting_start);
  put_u32s(out, parts.postings);
  put_text(out, base_key);
  put_u32s(out, gone_start);
  put_text(out, gone_text);
  const std::string_view body = out;
  std::string checks;
  checks.reserve(check_blocks(body.size()) * 8);
  for (std::size_t block = 0; block < check_blocks(body.size()); ++block) put_u64(checks, block_check(body, block));
  out += checks;
  return out;
}

}  // namespace

fs::path term_index_path(const fs::path& store) { return fs::path(store.native() + "-terms"); }

fs::path term_delta_path(const fs::path& store) { return fs::path(store.native() + "-terms-delta"); }

fs::path file_record_path(const fs::path& store) { return fs::path(store.native() + "-files"); }

TermIndex::~TermIndex() {
  // The thread comparing the checks reads the mapping: it ends first.
  if (eager_.valid()) eager_.wait();
}

namespace {

// Entry `i` of a text cut at the offsets `starts`, kept within the text's
// `bytes`: a file changed under its mapping may no longer hold the rising
// offsets that bind checked.
std::string_view entry_of(const char* text, std::size_t bytes, const std::uint32_t* starts, std::size_t i) {
  const std::size_t begin = std::min<std::size_t>(starts[i], bytes);
  const std::size_t end = std::clamp<std::size_t>(starts[i + 1], begin, bytes);
  return {text + begin, end - begin};
}

}  // namespace

namespace {

std::int64_t stamp_nanos(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

std::unique_ptr<const MappedFile> MappedFile::open(const fs::path& file) {
  // Without waiting for a writer, should a FIFO stand in the file's place.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  const auto* data = static_cast<const char*>(map);
  const Stamp stamp{size, stamp_nanos(st.st_mtim), stamp_nanos(st.st_ctim)};
  return std::unique_ptr<const MappedFile>(new MappedFile(data, size, kelvo_base::guard_mapping(data, size), fd, stamp));
}

MappedFile::~MappedFile() {
  kelvo_base::release_mapping(slot_);
  ::munmap(const_cast<char*>(data_), size_);
  ::close(fd_);
}

bool MappedFile::damaged() const noexcept {
  if (kelvo_base::mapping_damaged(slot_)) return true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return true;
  return Stamp{static_cast<std::uint64_t>(st.st_size), stamp_nanos(st.st_mtim), stamp_nanos(st.st_ctim)} != stamp_;
}

bool TermIndex::bind(std::string_view bytes, std::string_view key) {
  if (bytes.size() < kHeaderWords * 8 || bytes.substr(0, kMagic.size()) != kMagic) return false;
  std::uint64_t header[kHeaderWords - 1];
  std::memcpy(header, bytes.data() + 8, sizeof header);
  const auto [key_len, chunks, paths, terms, path_bytes, term_bytes, postings, reserved, base_len, gone, gone_bytes] =
      std::to_array(header);
  (void)reserved;
  // Counts this large cannot be real: they would overflow the sizes below.
  for (std::uint64_t count : {key_len, chunks, paths, terms, path_bytes, term_bytes, postings, base_len, gone,
                              gone_bytes}) {
    if (count >= kNone) return false;
  }
  const std::size_t expected = kHeaderWords * 8 + padded(key_len) + padded(chunks * 4) * 2 + chunks * kHashChars +
                               padded((paths + 1) * 4) + padded(path_bytes) + padded((terms + 1) * 4) +
                               padded(term_bytes) + padded((terms + 1) * 4) + padded(postings * 4) +
                               padded(base_len) + padded((gone + 1) * 4) + padded(gone_bytes);
  if (bytes.size() != expected + check_blocks(expected) * 8) return false;
  body_bytes_ = expected;
  std::size_t at = kHeaderWords * 8;
  const auto take = [&](std::size_t size) {
    const char* here = bytes.data() + at;
    at += padded(size);
    return here;
  };
  key_ = std::string_view(take(key_len), key_len);
  if (key_ != key) return false;
  chunk_path_ = reinterpret_cast<const std::uint32_t*>(take(chunks * 4));
  chunk_rank_ = reinterpret_cast<const std::uint32_t*>(take(chunks * 4));
  chunk_hashes_ = bytes.data() + at;
  at += chunks * kHashChars;
  path_start_ = reinterpret_cast<const std::uint32_t*>(take((paths + 1) * 4));
  path_text_ = take(path_bytes);
  term_start_ = reinterpret_cast<const std::uint32_t*>(take((terms + 1) * 4));
  term_text_ = take(term_bytes);
  posting_start_ = reinterpret_cast<const std::uint32_t*>(take((terms + 1) * 4));
  postings_ = reinterpret_cast<const std::uint32_t*>(take(postings * 4));
  base_key_ = std::string_view(take(base_len), base_len);
  gone_start_ = reinterpret_cast<const std::uint32_t*>(take((gone + 1) * 4));
  gone_text_ = take(gone_bytes);
  gone_ = gone;
  chunks_ = chunks;
  paths_ = paths;
  terms_ = terms;
  term_bytes_ = term_bytes;
  path_bytes_ = path_bytes;
  posting_count_ = postings;
  gone_bytes_ = gone_bytes;
  // The offsets must rise to their texts' ends and every chunk name a path,
  // so that no lookup leaves the bytes, whatever the file holds.
  const auto rises = [](const std::uint32_t* starts, std::size_t count, std::uint64_t end) {
    if (starts[0] != 0 || starts[count] != end) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (starts[i] > starts[i + 1]) return false;
    }
    return true;
  };
  if (!rises(path_start_, paths, path_bytes) || !rises(term_start_, terms, term_bytes) ||
      !rises(posting_start_, terms, postings) || !rises(gone_start_, gone, gone_bytes)) {
    return false;
  }
  for (std::size_t i = 0; i < chunks; ++i) {
    if (chunk_path_[i] >= paths) return false;
  }
  bytes_ = bytes;
  return true;
}

std::shared_ptr<const TermIndex> TermIndex::open(const fs::path& file, std::string_view key) {
  auto mapped = MappedFile::open(file);
  if (!mapped) return nullptr;
  std::shared_ptr<TermIndex> index(new TermIndex());
  index->mapped_ = std::move(mapped);
  if (!index->bind(index->mapped_->bytes(), key)) return nullptr;
  // The blocks every search reads (all but those wholly within the postings
  // and the chunks' hashes, which a search reads a few of) are compared
  // beside the first search, which waits for them before it answers
  // (damaged()); the others as they are read. Until then every read is kept
  // in bounds, as for a file changed under its mapping.
  index->checks_ = std::make_unique<Checks>(index->bytes_, index->body_bytes_);
  const auto offset = [&](const void* at) { return static_cast<std::size_t>(static_cast<const char*>(at) - index->bytes_.data()); };
  const std::pair<std::size_t, std::size_t> lazy[] = {
      {offset(index->chunk_hashes_), offset(index->chunk_hashes_) + index->chunks_ * kHashChars},
      {offset(index->postings_), offset(index->postings_) + index->posting_count_ * 4}};
  std::vector<std::size_t> wanted;
  for (std::size_t block = 0; block < index->checks_->blocks; ++block) {
    const std::size_t begin = block * kCheckBlock;
    const std::size_t end = std::min(begin + kCheckBlock, index->body_bytes_);
    const bool within_lazy = std::any_of(std::begin(lazy), std::end(lazy), [&](const auto& range) {
      return begin >= range.first && end <= range.second;
    });
    if (!within_lazy) wanted.push_back(block);
  }
  Checks* checks = index->checks_.get();
  try {
    index->eager_ = std::async(std::launch::async, [checks, wanted = std::move(wanted)] { checks->compare_all(wanted); }).share();
  } catch (const std::system_error&) {
    checks->compare_all(wanted);  // no thread to spare: compared here
  }
  return index;
}

bool TermIndex::checks_fail() const {
  if (!checks_) return false;
  if (eager_.valid()) eager_.wait();
  return checks_->failed.load(std::memory_order_acquire);
}

bool TermIndex::holds_whole() const {
  if (!checks_) return true;
  for (std::size_t block = 0; block < checks_->blocks; ++block) checks_->compare(block);
  return !checks_fail();
}

void TermIndex::vouch(const void* at, std::size_t bytes) const noexcept {
  if (checks_) checks_->compare_range(static_cast<std::size_t>(static_cast<const char*>(at) - bytes_.data()), bytes);
}

std::shared_ptr<const TermIndex> TermIndex::build(std::string key, const std::vector<SearchChunk>& chunks,
                                                  const DeltaOf* delta) {
  Parts parts;
  parts.key = key;
  parts.delta = delta;
  for (const auto& chunk : chunks) {
    if (parts.paths.empty() || parts.paths.back() != chunk.chunk.path) parts.paths.push_back(chunk.chunk.path);
    parts.chunk_path.push_back(static_cast<std::uint32_t>(parts.paths.size() - 1));
    parts.hashes.push_back(chunk.chunk.chunk_hash);
  }
  // A chunk's terms are its stored terms and the identifier runs of its
  // lowered path and symbol. Each run of chunks, on a thread of its own,
  // numbers each distinct term as it is first met and notes each (term,
  // chunk) pair once; the numbers are then made one, and the pairs put in
  // term order by counting, run by run, which keeps each term's chunks
  // ascending.
  struct Run {
    std::unordered_map<std::string_view, std::uint32_t> numbers;
    std::vector<std::string_view> names;
    std::vector<std::uint32_t> last_chunk;  // per term, the last chunk noted, plus one
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::deque<std::string> store;  // the terms of paths and symbols, which are no views into the chunks
  };
  const auto run_count = static_cast<unsigned>(
      std::clamp<std::size_t>(chunks.size() / 4096, 1, kelvo_search::walk_threads(0)));
  std::vector<Run> runs(run_count);
  kelvo_search::run_parts(run_count, [&](unsigned part) {
    Run& run = runs[part];
    const auto note = [&](std::string_view term, std::uint32_t chunk) {
      auto [at, added] = run.numbers.try_emplace(term, static_cast<std::uint32_t>(run.names.size()));
      if (added) {
        run.names.push_back(term);
        run.last_chunk.push_back(0);
      }
      const std::uint32_t number = at->second;
      if (run.last_chunk[number] == chunk + 1) return;
      run.last_chunk[number] = chunk + 1;
      run.pairs.emplace_back(number, chunk);
    };
    const auto note_tokens = [&](std::string_view text, std::uint32_t chunk) {
      for (const auto& piece : tokenize(text)) {
        auto found = run.numbers.find(piece);
        note(found != run.numbers.end() ? found->first : std::string_view(run.store.emplace_back(piece)), chunk);
      }
    };
    const std::size_t end = chunks.size() * (part + 1) / run_count;
    for (std::size_t i = chunks.size() * part / run_count; i < end; ++i) {
      const auto& chunk = chunks[i];
      const auto number = static_cast<std::uint32_t>(i);
      const std::string_view terms = chunk.terms;
      for (std::size_t at = 0; at < terms.size();) {
        std::size_t space = terms.find(' ', at);
        if (space == std::string_view::npos) space = terms.size();
        if (space > at) note(terms.substr(at, space - at), number);
        at = space + 1;
      }
      note_tokens(chunk.chunk.path, number);
      if (chunk.chunk.symbol_hint) note_tokens(*chunk.chunk.symbol_hint, number);
    }
    run.numbers = {};
    run.last_chunk = {};
  });
  std::unordered_map<std::string_view, std::uint32_t> numbers;
  std::vector<std::string_view> names;
  std::vector<std::vector<std::uint32_t>> renumber(run_count);
  for (unsigned part = 0; part < run_count; ++part) {
    renumber[part].reserve(runs[part].names.size());
    for (const auto name : runs[part].names) {
      auto [at, added] = numbers.try_emplace(name, static_cast<std::uint32_t>(names.size()));
      if (added) names.push_back(name);
      renumber[part].push_back(at->second);
    }
  }
  numbers = {};
  std::vector<std::uint32_t> order(names.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
  // Each term's place in the postings, in term order; the pairs are then
  // counted straight into place, run by run.
  std::vector<std::uint32_t> counts(names.size(), 0);
  for (unsigned part = 0; part < run_count; ++part) {
    for (const auto& pair : runs[part].pairs) ++counts[renumber[part][pair.first]];
  }
  std::vector<std::uint32_t> fill(names.size(), 0);
  parts.terms.reserve(names.size());
  parts.posting_start.reserve(names.size() + 1);
  for (const std::uint32_t term : order) {
    fill[term] = parts.posting_start.back();
    parts.terms.push_back(names[term]);
    parts.posting_start.push_back(parts.posting_start.back() + counts[term]);
  }
  counts = {};
  parts.postings.resize(parts.posting_start.back());
  for (unsigned part = 0; part < run_count; ++part) {
    for (const auto& [term, chunk] : runs[part].pairs) parts.postings[fill[renumber[part][term]]++] = chunk;
    runs[part].pairs = {};
  }
  std::shared_ptr<TermIndex> index(new TermIndex());
  index->owned_ = lay_out(parts);
  if (!index->bind(index->owned_, key)) throw kelvo_base::Error("code index term file could not be laid out");
  return index;
}

std::shared_ptr<const TermIndex> TermIndex::patch(const TermIndex& from, std::string key,
                                                  const std::set<std::string>& gone, std::vector<SearchChunk> added,
                                                  const DeltaOf* delta) {
  std::sort(added.begin(), added.end(), load_order_before);
  return merge(from, std::move(key), gone, *build(std::string(), added), delta);
}

std::shared_ptr<const TermIndex> TermIndex::merge(const TermIndex& from, std::string key,
                                                  const std::set<std::string>& gone, const TermIndex& added,
                                                  const DeltaOf* delta) {
  // Every byte of both is read: their checks first, so that damaged()
  // tells, once the merge is made, whether it was made from what was written.
  from.holds_whole();
  added.holds_whole();
  // The new load order: the kept chunks of `from` and the added ones, by
  // path (no path has both).
  Parts parts;
  parts.key = key;
  parts.delta = delta;
  std::vector<std::uint32_t> new_of_old(from.chunks_, kNone);
  std::vector<std::uint32_t> new_of_added(added.chunks_, kNone);
  std::size_t next_added = 0;
  std::string_view last_old_path;
  bool last_old_gone = false;
  const auto take_chunk = [&](std::string_view path, std::string_view hash) {
    if (parts.paths.empty() || parts.paths.back() != path) parts.paths.push_back(path);
    parts.chunk_path.push_back(static_cast<std::uint32_t>(parts.paths.size() - 1));
    parts.hashes.push_back(hash);
    return static_cast<std::uint32_t>(parts.hashes.size() - 1);
  };
  for (std::size_t old = 0; old < from.chunks_; ++old) {
    const std::string_view path = from.chunk_path(old);
    if (old == 0 || path != last_old_path) {
      last_old_path = path;
      last_old_gone = gone.contains(std::string(path));
    }
    if (last_old_gone) continue;
    for (; next_added < added.chunks_ && added.chunk_path(next_added) < path; ++next_added) {
      new_of_added[next_added] = take_chunk(added.chunk_path(next_added), added.chunk_hash(next_added));
    }
    new_of_old[old] = take_chunk(path, from.chunk_hash(old));
  }
  for (; next_added < added.chunks_; ++next_added) {
    new_of_added[next_added] = take_chunk(added.chunk_path(next_added), added.chunk_hash(next_added));
  }

  // The two term lists merged, each term's chunks merged in ascending order
  // (the renumbering keeps each side's order); terms left without chunks go.
  const auto term_of = [](const TermIndex& index, std::size_t i) {
    std::string_view term = entry_of(index.term_text_, index.term_bytes_, index.term_start_, i);
    if (!term.empty()) term.remove_suffix(1);  // its "\n"
    return term;
  };
  const auto renumbered = [](const TermIndex& index, std::size_t term, const std::vector<std::uint32_t>& new_of,
                             std::vector<std::uint32_t>& out) {
    const std::size_t end = std::min<std::size_t>(index.posting_start_[term + 1], index.posting_count_);
    for (std::size_t p = index.posting_start_[term]; p < end; ++p) {
      const std::uint32_t chunk = index.postings_[p];
      if (chunk < index.chunks_ && new_of[chunk] != kNone) out.push_back(new_of[chunk]);
    }
  };
  std::size_t i = 0;
  std::size_t j = 0;
  std::vector<std::uint32_t> kept;
  while (i < from.terms_ || j < added.terms_) {
    std::string_view term;
    kept.clear();
    const bool use_old = i < from.terms_ && (j == added.terms_ || term_of(from, i) <= term_of(added, j));
    const bool use_added = j < added.terms_ && (i == from.terms_ || term_of(added, j) <= term_of(from, i));
    if (use_old) {
      term = term_of(from, i);
      renumbered(from, i, new_of_old, kept);
      ++i;
    }
    if (use_added) {
      term = term_of(added, j);
      const std::size_t middle = kept.size();
      renumbered(added, j, new_of_added, kept);
      std::inplace_merge(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(middle), kept.end());
      ++j;
    }
    if (kept.empty()) continue;
    parts.terms.push_back(term);
    parts.postings.insert(parts.postings.end(), kept.begin(), kept.end());
    parts.posting_start.push_back(static_cast<std::uint32_t>(parts.postings.size()));
  }
  std::shared_ptr<TermIndex> index(new TermIndex());
  index->owned_ = lay_out(parts);
  if (!index->bind(index->owned_, key)) throw kelvo_base::Error("code index term file could not be laid out");
  return index;
}

std::string_view TermIndex::gone_path(std::size_t i) const noexcept {
  return entry_of(gone_text_, gone_bytes_, gone_start_, i);
}

bool TermIndex::is_gone(std::string_view path) const noexcept {
  std::size_t low = 0;
  std::size_t high = gone_;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const int order = gone_path(middle).compare(path);
    if (order == 0) return true;
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return false;
}

DeltaOf TermIndex::delta_of() const {
  DeltaOf out;
  out.base_key = std::string(base_key_);
  for (std::size_t i = 0; i < gone_; ++i) out.gone.emplace_hint(out.gone.end(), gone_path(i));
  return out;
}

TermSet::TermSet(std::shared_ptr<const TermIndex> whole, std::shared_ptr<const TermIndex> over)
    : base(std::move(whole)), delta(std::move(over)) {
  if (delta) base_gone = base->chunks_gone_in(*delta);
}

std::vector<bool> TermIndex::chunks_gone_in(const TermIndex& delta) const {
  // A delta that counts no path gone (a rebuild that found nothing changed)
  // needs no look at each path.
  if (delta.gone_ == 0) return std::vector<bool>(chunks_, false);
  std::vector<bool> path_gone(paths_);
  for (std::size_t i = 0; i < paths_; ++i) {
    path_gone[i] = delta.is_gone(entry_of(path_text_, path_bytes_, path_start_, i));
  }
  std::vector<bool> out(chunks_);
  for (std::size_t i = 0; i < chunks_; ++i) out[i] = chunk_path_[i] < paths_ && path_gone[chunk_path_[i]];
  return out;
}

void TermIndex::write(const fs::path& file) const { write_replacing(file, bytes_); }

void write_replacing(const fs::path& file, std::string_view bytes) {
  write_replacing_pieces(file, [&](const std::function<void(std::string_view)>& put) { put(bytes); });
}

namespace {

// Written 64 KB at a time: the page cache keeps a file in pieces as large as
// the writes that made it, and a read through a mapping maps the whole piece
// it falls in (megabytes after one large write), so that the few reads of a
// merge or a search would keep far more resident than they read.
constexpr std::size_t kMostWrite = std::size_t{64} << 10;

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), std::min(bytes.size(), kMostWrite));
    if (wrote < 0) {
      if (errno != EINTR) return errno;
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

}  // namespace

void write_replacing_pieces(const fs::path& file,
                            const std::function<void(const std::function<void(std::string_view)>& put)>& write) {
  static std::atomic<std::uint64_t> counter{0};
  const fs::path temporary =
      fs::path(file.native() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  const auto fail = [&](int error) {
    kelvo_base::Error out(kelvo_base::os_error_message(error));
    out.context("write code index file " + kelvo_base::from_utf8_lossy(file.native()));
    return out;
  };
  // Private like the store: it holds words and names of the workspace.
  const int fd = kelvo_base::open_private_file(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw fail(errno);
  struct Temporary {
    int fd;
    const fs::path& path;
    bool kept = false;
    ~Temporary() {
      if (fd >= 0) ::close(fd);
      if (!kept) ::unlink(path.c_str());
    }
  } held{fd, temporary};
  int error = 0;
  const auto write_out = [&](std::string_view bytes) {
    if (error == 0) error = write_all(fd, bytes);
  };
  constexpr std::size_t kBuffer = std::size_t{1} << 20;
  std::string buffer;
  const auto put = [&](std::string_view bytes) {
    if (buffer.size() + bytes.size() > kBuffer) {
      write_out(buffer);
      buffer.clear();
      if (bytes.size() >= kBuffer) return write_out(bytes);
    }
    buffer += bytes;
  };
  write(put);
  write_out(buffer);
  if (error != 0) throw fail(error);
  // On disk before it takes the old file's name: a crash leaves one whole
  // file or the other, never a torn one that checks as whole.
  if (::fdatasync(fd) != 0) throw fail(errno);
  held.fd = -1;
  if (::close(fd) != 0) throw fail(errno);
  if (::rename(temporary.c_str(), file.c_str()) != 0) throw fail(errno);
  held.kept = true;
}


namespace {

// Writes a term file's bytes in order, through a buffer, making the checks
// of its blocks as they pass, so that no part of the file is held whole.
class CheckedWriter {
 public:
  explicit CheckedWriter(int fd) : fd_(fd) { block_.reserve(kCheckBlock); }
  void put(std::string_view bytes) {
    written_ += bytes.size();
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), kCheckBlock - block_.size());
      block_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (block_.size() == kCheckBlock) end_block();
    }
  }
  void pad() {
    static constexpr char kZeros[8] = {};
    put(std::string_view(kZeros, padded(written_) - written_));
  }
  void put_u64(std::uint64_t value) { put(std::string_view(reinterpret_cast<const char*>(&value), 8)); }
  void put_u32s(const std::vector<std::uint32_t>& values) {
    put(std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * 4));
    pad();
  }
  std::uint64_t written() const noexcept { return written_; }
  // The last block's check, then every check after the body. An errno, or 0.
  int finish() {
    if (!block_.empty()) end_block();
    std::string checks;
    for (std::uint64_t check : checks_) checks.append(reinterpret_cast<const char*>(&check), 8);
    buffer_ += checks;
    flush();
    return error_;
  }

 private:
  void end_block() {
    checks_.push_back(kelvo_base::check_hash(block_, checks_.size()));
    buffer_ += block_;
    block_.clear();
    if (buffer_.size() >= (std::size_t{1} << 20)) flush();
  }
  void flush() {
    if (error_ == 0) error_ = write_all(fd_, buffer_);
    buffer_.clear();
  }

  int fd_;
  std::string buffer_;
  std::string block_;
  std::vector<std::uint64_t> checks_;
  std::uint64_t written_ = 0;
  int error_ = 0;
};

}  // namespace

void MappedFile::drop_pages() const noexcept {
  (void)::madvise(const_cast<char*>(data_), size_, MADV_DONTNEED);
}

void TermIndex::drop_pages() const noexcept {
  if (mapped_) mapped_->drop_pages();
}

void TermIndex::write_merged(const std::vector<std::shared_ptr<const TermIndex>>& pieces, std::string_view key,
                             const fs::path& file) {
  // Every byte of each piece is compared with its checks first, so that
  // what is merged is what was written; the pages go again as they are read.
  for (const auto& piece : pieces) {
    if (!piece->holds_whole() || !piece->base_key_.empty() || piece->gone_ != 0) {
      throw kelvo_base::Error("code index term piece is not as written");
    }
    piece->drop_pages();
  }
  const auto drop_all = [&] {
    for (const auto& piece : pieces) piece->drop_pages();
  };
  // Each pass over the pieces gives their pages back as it goes, so that
  // what is resident of them is bounded, not the sum of the pieces. The
  // kernel maps more than is read (whole pages, and pages around each one
  // faulted in), several times the bytes counted here: hence a small count.
  std::uint64_t touched = 0;
  const auto touch = [&](std::uint64_t bytes) {
    touched += bytes;
    if (touched > (std::uint64_t{8} << 20)) {
      drop_all();
      touched = 0;
    }
  };

  // The chunks in load order: the pieces' runs of one path, by path. What
  // is held of them is per path and per run of a piece's chunks that stay
  // together in that order (the pieces are cut in path order, so they seldom
  // interleave), never per chunk: a large tree has tens of chunks a file.
  std::size_t chunks = 0;
  for (const auto& piece : pieces) chunks += piece->chunks_;
  struct Run {
    std::uint32_t first;   // the piece's chunk number
    std::uint32_t merged;  // its number in the merged index
    std::uint32_t count;
  };
  std::vector<std::vector<Run>> runs_of(pieces.size());
  // A piece's chunk number in the merged index.
  const auto new_of = [&](std::size_t p, std::uint32_t chunk) {
    const std::vector<Run>& runs = runs_of[p];
    auto at = std::upper_bound(runs.begin(), runs.end(), chunk,
                               [](std::uint32_t c, const Run& run) { return c < run.first; });
    if (at == runs.begin()) return kNone;
    --at;
    return chunk - at->first < at->count ? at->merged + (chunk - at->first) : kNone;
  };
  // Walked twice: once to number the chunks, once to write their hashes
  // (the pieces share no path, so both walks meet them in one order).
  const auto walk_chunks = [&](const std::function<void(std::size_t, std::size_t, std::string_view)>& take) {
    std::vector<std::size_t> at(pieces.size(), 0);
    const auto later = [&](std::size_t a, std::size_t b) {
      return pieces[a]->chunk_path(at[a]) > pieces[b]->chunk_path(at[b]);
    };
    std::vector<std::size_t> heap;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      if (pieces[p]->chunks_ > 0) heap.push_back(p);
    }
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      const std::size_t p = heap.back();
      heap.pop_back();
      const std::string_view path = pieces[p]->chunk_path(at[p]);
      touch(path.size() + 8);
      while (at[p] < pieces[p]->chunks_ && pieces[p]->chunk_path(at[p]) == path) {
        touch(4);
        take(p, at[p], path);
        ++at[p];
      }
      if (at[p] < pieces[p]->chunks_) {
        heap.push_back(p);
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
  };
  std::vector<std::string_view> paths;
  std::vector<std::uint32_t> path_chunks;  // how many chunks each path has
  std::uint32_t numbered = 0;
  walk_chunks([&](std::size_t p, std::size_t c, std::string_view path) {
    if (paths.empty() || paths.back() != path) {
      paths.push_back(path);
      path_chunks.push_back(0);
    }
    ++path_chunks.back();
    std::vector<Run>& runs = runs_of[p];
    const auto chunk = static_cast<std::uint32_t>(c);
    if (!runs.empty() && runs.back().first + runs.back().count == chunk &&
        runs.back().merged + runs.back().count == numbered) {
      ++runs.back().count;
    } else {
      runs.push_back(Run{chunk, numbered, 1});
    }
    ++numbered;
  });
  // Each chunk's rank (chunk_ranks): the chunks of the paths before its own
  // in path order, then its place among its path's, whose chunks come
  // together in load order.
  std::vector<std::uint32_t> rank_base(paths.size());
  {
    std::vector<std::uint32_t> path_order(paths.size());
    std::iota(path_order.begin(), path_order.end(), 0u);
    std::stable_sort(path_order.begin(), path_order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return kelvo_search::walk_order_less(paths[a], paths[b]);
    });
    std::uint32_t before = 0;
    for (const std::uint32_t path : path_order) {
      rank_base[path] = before;
      before += path_chunks[path];
    }
  }

  // The terms in order, each with the pieces (and their term numbers) that
  // hold it; walked twice: once to count, once to write the postings.
  const auto term_of = [](const TermIndex& index, std::size_t i) {
    std::string_view term = entry_of(index.term_text_, index.term_bytes_, index.term_start_, i);
    if (!term.empty()) term.remove_suffix(1);  // its "\n"
    return term;
  };
  const auto postings_of = [](const TermIndex& index, std::size_t term) {
    const std::size_t begin = std::min<std::size_t>(index.posting_start_[term], index.posting_count_);
    const std::size_t end = std::clamp<std::size_t>(index.posting_start_[term + 1], begin, index.posting_count_);
    return std::pair<std::size_t, std::size_t>(begin, end);
  };
  const auto walk_terms = [&](const std::function<void(std::string_view,
                                                       const std::vector<std::pair<std::size_t, std::size_t>>&)>& take) {
    std::vector<std::size_t> at(pieces.size(), 0);
    const auto later = [&](std::size_t a, std::size_t b) { return term_of(*pieces[a], at[a]) > term_of(*pieces[b], at[b]); };
    std::vector<std::size_t> heap;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      if (pieces[p]->terms_ > 0) heap.push_back(p);
    }
    std::make_heap(heap.begin(), heap.end(), later);
    std::vector<std::pair<std::size_t, std::size_t>> holders;
    while (!heap.empty()) {
      const std::string_view term = term_of(*pieces[heap.front()], at[heap.front()]);
      holders.clear();
      while (!heap.empty() && term_of(*pieces[heap.front()], at[heap.front()]) == term) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const std::size_t p = heap.back();
        heap.pop_back();
        holders.emplace_back(p, at[p]);
        touch(term.size() + 8);
        if (++at[p] < pieces[p]->terms_) {
          heap.push_back(p);
          std::push_heap(heap.begin(), heap.end(), later);
        }
      }
      take(term, holders);
    }
  };
  std::vector<std::uint32_t> term_start{0};
  std::vector<std::uint32_t> posting_start{0};
  std::uint64_t term_bytes = 0;
  std::uint64_t postings = 0;
  walk_terms([&](std::string_view term, const std::vector<std::pair<std::size_t, std::size_t>>& holders) {
    for (const auto& [p, t] : holders) {
      const auto [begin, end] = postings_of(*pieces[p], t);
      postings += end - begin;
    }
    term_bytes += term.size() + 1;
    term_start.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(term_bytes, kNone)));
    posting_start.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(postings, kNone)));
  });
  std::uint64_t path_bytes = 0;
  std::vector<std::uint32_t> path_start{0};
  path_start.reserve(paths.size() + 1);
  for (const auto path : paths) {
    path_bytes += path.size();
    path_start.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(path_bytes, kNone)));
  }
  if (path_bytes >= kNone || term_bytes >= kNone || postings >= kNone || chunks >= kNone) {
    throw kelvo_base::Error("code index term file too large");
  }
  drop_all();

  static std::atomic<std::uint64_t> counter{0};
  const fs::path temporary =
      fs::path(file.native() + ".tmp-" + std::to_string(::getpid()) + "-m" + std::to_string(counter++));
  const auto fail = [&](int error) {
    ::unlink(temporary.c_str());
    kelvo_base::Error out(kelvo_base::os_error_message(error));
    out.context("write code index file " + kelvo_base::from_utf8_lossy(file.native()));
    return out;
  };
  // Private like the store: it holds words and names of the workspace.
  const int fd = kelvo_base::open_private_file(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw fail(errno);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  // The layout lay_out gives the same chunks and terms, byte for byte.
  CheckedWriter out(fd);
  out.put(kMagic);
  for (std::uint64_t count : {std::uint64_t{key.size()}, std::uint64_t{chunks}, std::uint64_t{paths.size()},
                              std::uint64_t{term_start.size() - 1}, path_bytes, term_bytes, postings, std::uint64_t{0},
                              std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0}}) {
    out.put_u64(count);
  }
  out.put(key);
  out.pad();
  // Each chunk's path, then its rank, a pass over the paths each.
  {
    std::vector<std::uint32_t> batch;
    batch.reserve(16384);
    const auto put = [&](std::uint32_t value) {
      batch.push_back(value);
      if (batch.size() == batch.capacity()) {
        out.put(std::string_view(reinterpret_cast<const char*>(batch.data()), batch.size() * 4));
        batch.clear();
      }
    };
    const auto end_array = [&] {
      out.put(std::string_view(reinterpret_cast<const char*>(batch.data()), batch.size() * 4));
      batch.clear();
      out.pad();
    };
    for (std::uint32_t path = 0; path < path_chunks.size(); ++path) {
      for (std::uint32_t i = 0; i < path_chunks[path]; ++i) put(path);
    }
    end_array();
    for (std::uint32_t path = 0; path < path_chunks.size(); ++path) {
      for (std::uint32_t i = 0; i < path_chunks[path]; ++i) put(rank_base[path] + i);
    }
    end_array();
  }
  path_chunks = {};
  rank_base = {};
  walk_chunks([&](std::size_t p, std::size_t c, std::string_view) {
    out.put(std::string_view(pieces[p]->chunk_hashes_ + c * kHashChars, kHashChars));
    touch(kHashChars);
  });
  drop_all();
  out.put_u32s(path_start);
  for (const auto path : paths) out.put(path);
  out.pad();
  out.put_u32s(term_start);
  walk_terms([&](std::string_view term, const std::vector<std::pair<std::size_t, std::size_t>>&) {
    out.put(term);
    out.put("\n");
  });
  out.pad();
  out.put_u32s(posting_start);
  // A term's postings in the merged numbers, ascending: each piece's list
  // is ascending in its own numbers and so in the merged ones, and the lists
  // are merged a batch at a time (a common term is in most chunks). A list
  // found out of order is sorted with the others whole, as it always was.
  std::vector<std::uint32_t> merged;
  merged.reserve(16384);
  const auto mapped = [&](std::size_t p, std::size_t i) {
    const std::uint32_t chunk = pieces[p]->postings_[i];
    return chunk < pieces[p]->chunks_ ? new_of(p, chunk) : kNone;
  };
  struct Cursor {
    std::size_t piece, at, end;
    std::uint32_t value;
  };
  std::vector<Cursor> cursors;
  walk_terms([&](std::string_view, const std::vector<std::pair<std::size_t, std::size_t>>& holders) {
    cursors.clear();
    bool ordered = true;
    for (const auto& [p, t] : holders) {
      const auto [begin, end] = postings_of(*pieces[p], t);
      for (std::size_t i = begin; ordered && i + 1 < end; ++i) {
        if (pieces[p]->postings_[i] >= pieces[p]->postings_[i + 1]) ordered = false;
      }
      if (begin < end) cursors.push_back(Cursor{p, begin, end, mapped(p, begin)});
      touch((end - begin) * 4);
    }
    merged.clear();
    if (!ordered) {
      for (const auto& cursor : cursors) {
        for (std::size_t i = cursor.at; i < cursor.end; ++i) merged.push_back(mapped(cursor.piece, i));
      }
      std::sort(merged.begin(), merged.end());
      out.put(std::string_view(reinterpret_cast<const char*>(merged.data()), merged.size() * 4));
      merged.clear();
      return;
    }
    const auto later = [](const Cursor& a, const Cursor& b) { return a.value > b.value; };
    std::make_heap(cursors.begin(), cursors.end(), later);
    while (!cursors.empty()) {
      std::pop_heap(cursors.begin(), cursors.end(), later);
      Cursor& cursor = cursors.back();
      merged.push_back(cursor.value);
      if (merged.size() == merged.capacity()) {
        out.put(std::string_view(reinterpret_cast<const char*>(merged.data()), merged.size() * 4));
        merged.clear();
      }
      if (++cursor.at < cursor.end) {
        cursor.value = mapped(cursor.piece, cursor.at);
        std::push_heap(cursors.begin(), cursors.end(), later);
      } else {
        cursors.pop_back();
      }
    }
    out.put(std::string_view(reinterpret_cast<const char*>(merged.data()), merged.size() * 4));
  });
  out.pad();
  out.put_u32s(std::vector<std::uint32_t>{0});  // no gone paths
  if (const int error = out.finish(); error != 0) throw fail(error);
  drop_all();
  for (const auto& piece : pieces) {
    if (piece->damaged()) throw fail(EIO);
  }
  // On disk before it takes the old file's name, as write_replacing does.
  if (::fdatasync(fd) != 0) throw fail(errno);
  closer.fd = -1;
  if (::close(fd) != 0 || ::rename(temporary.c_str(), file.c_str()) != 0) throw fail(errno);
}

std::string_view TermIndex::chunk_hash(std::size_t chunk) const noexcept {
  vouch(chunk_hashes_ + chunk * kHashChars, kHashChars);
  std::string_view hash(chunk_hashes_ + chunk * kHashChars, kHashChars);
  const std::size_t end = hash.find('\0');
  return end == std::string_view::npos ? hash : hash.substr(0, end);
}

std::string_view TermIndex::chunk_path(std::size_t chunk) const noexcept {
  const std::uint32_t path = chunk_path_[chunk];
  return path < paths_ ? entry_of(path_text_, path_bytes_, path_start_, path) : std::string_view();
}

std::uint32_t TermIndex::tie_rank(std::size_t chunk) const noexcept { return chunk_rank_[chunk]; }

std::vector<std::uint32_t> TermIndex::count_hits(const std::set<std::string>& tokens) const {
  std::vector<std::uint32_t> hits(chunks_, 0);
  // The last token that counted each chunk, so that a chunk counts once per
  // token however many of its terms hold it.
  std::vector<std::uint32_t> counted(chunks_, 0);
  std::uint32_t mark = 0;
  const char* text = term_text_;
  const char* text_end = term_text_ + term_bytes_;
  const std::uint32_t* starts_end = term_start_ + terms_ + 1;
  for (const auto& token : tokens) {
    ++mark;
    const std::uint32_t* from = term_start_;
    for (const char* at = text; at < text_end;) {
      const char* hit = kelvo_search::find_word(at, text_end, token);
      if (hit == nullptr) break;
      // The offsets and postings are kept in bounds as they are read: a
      // file cut short under the mapping reads as zeros from there on.
      const std::uint32_t* after = std::upper_bound(from, starts_end, static_cast<std::uint32_t>(hit - text));
      from = after == term_start_ ? term_start_ : after - 1;
      const auto term = static_cast<std::size_t>(from - term_start_);
      if (term >= terms_) break;
      const std::size_t end = std::min<std::size_t>(posting_start_[term + 1], posting_count_);
      if (posting_start_[term] < end) vouch(postings_ + posting_start_[term], (end - posting_start_[term]) * 4);
      for (std::size_t p = posting_start_[term]; p < end; ++p) {
        const std::uint32_t chunk = postings_[p];
        if (chunk < chunks_ && counted[chunk] != mark) {
          counted[chunk] = mark;
          ++hits[chunk];
        }
      }
      ++from;
      // Always on past the hit, so that the scan ends however the offsets read.
      at = std::max(text + std::min<std::size_t>(*from, term_bytes_), hit + 1);
    }
  }
  return hits;
}

}  // namespace kelvo_code_index
