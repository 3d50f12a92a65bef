/*
 * Cuts source files into chunks for the index, each with its byte and line range, hashes, and
 * language and declared name where known, and on request a list of search terms. chunk_workspace
 * spreads the files over threads; for each one chunk_file streams pieces into a ChunkCutter, which
 * checks them as UTF-8 and splits at declaration lines and at every 80th line. Whether a line
 * declares something is known only after its first bytes, so hashes are kept for both outcomes
 * until decide() settles it. finish() must follow the last piece: it closes the last chunk, or
 * withdraws the file's chunks if the text was empty or invalid.
 */
#include "kelvo_code_index/chunk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <exception>
#include <iterator>
#include <thread>

#include "kelvo_base/error.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_code_index/file_pieces.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_code_index {

namespace fs = std::filesystem;
using kelvo_api::code_index::CodeChunk;

namespace {

// Longer prefixes first, so that "pub async fn " wins over "pub fn ".
constexpr std::array<std::string_view, 17> kDeclarationPrefixes = {
    "pub async fn ", "pub fn ", "async fn ", "fn ",    "pub struct ", "struct ",          "pub enum ",
    "enum ",         "pub trait ", "trait ", "impl ", "class ",      "def ",             "function ",
    "export function ", "const ", "let "};

std::string_view trim_leading(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n' ||
                             text[i] == '\f' || text[i] == '\v')) {
    ++i;
  }
  return text.substr(i);
}

// ASCII only and independent of the locale: a byte of a multi-byte character ends an identifier,
// so "naïve" gives "na" and "ve".
bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// A span holds the line's start, its end without the line ending, and the start of the next line:
// "a\r\nb" gives {0,1,3} and {3,4,4}. Carriage returns are dropped only before a line feed, and a
// final line feed adds no empty line.
std::vector<LineSpan> line_spans(std::string_view text) {
  std::vector<LineSpan> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.push_back(LineSpan{start, text.size(), text.size()});
      break;
    }
    std::size_t end = lf;
    while (end > start && text[end - 1] == '\r') --end;
    out.push_back(LineSpan{start, end, lf + 1});
    start = lf + 1;
  }
  return out;
}

// The prefix must open the line after white space and includes its trailing space, so "fn" alone
// at the end of a line is no boundary.
bool is_symbol_boundary(std::string_view line) {
  std::string_view rest = trim_leading(line);
  return std::any_of(kDeclarationPrefixes.begin(), kDeclarationPrefixes.end(),
                     [&](std::string_view prefix) { return rest.substr(0, prefix.size()) == prefix; });
}

// Goes on to later lines when a declaration line holds no identifier after its prefix; "pub fn
// load(" gives "load". Chunk::name_step reaches the name in the same way, but byte by byte and on
// the first line only.
std::optional<std::string> symbol_hint(std::string_view chunk_text) {
  std::size_t start = 0;
  while (start < chunk_text.size()) {
    std::size_t lf = chunk_text.find('\n', start);
    std::string_view line = chunk_text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = lf == std::string_view::npos ? chunk_text.size() : lf + 1;
    std::string_view rest = trim_leading(line);
    auto prefix = std::find_if(kDeclarationPrefixes.begin(), kDeclarationPrefixes.end(),
                               [&](std::string_view p) { return rest.substr(0, p.size()) == p; });
    if (prefix == kDeclarationPrefixes.end()) continue;
    while (rest.substr(0, prefix->size()) == *prefix) rest.remove_prefix(prefix->size());
    rest = trim_leading(rest);
    std::size_t i = 0;
    while (i < rest.size() && !is_ident(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && is_ident(rest[j])) ++j;
    if (j > i) return std::string(rest.substr(i, std::min(j - i, kMaxTermBytes)));
  }
  return std::nullopt;
}

std::optional<std::string> language_for_path(const fs::path& path) {
  std::string name = path.filename().native();
  std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".rs" has no language. Otherwise the
  // last dot counts ("a.test.ts" is typescript), and the comparison is case-sensitive.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string_view extension = std::string_view(name).substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kLanguages = {{
      {"rs", "rust"}, {"go", "go"}, {"ts", "typescript"}, {"js", "javascript"}, {"py", "python"},
      {"kt", "kotlin"}, {"tsx", "tsx"}, {"jsx", "jsx"}, {"java", "java"}, {"swift", "swift"}}};
  for (const auto& [ext, language] : kLanguages) {
    if (extension == ext) return std::string(language);
  }
  return std::nullopt;
}

// The terms come out lower-cased, sorted and distinct, each followed by a space: "Foo foo_bar Foo"
// gives "foo foo_bar ".
std::string chunk_terms(std::string_view chunk_text) {
  TermCollector collector;
  collector.feed(chunk_text);
  return collector.take();
}

void TermCollector::add(std::string_view run) {
  run = run.substr(0, kMaxTermBytes);
  const std::size_t at = arena_.size();
  // Runs are kept as offset and length, not as views, because the arena may move when it grows.
  runs_.emplace_back(at, run.size());
  arena_ += run;
  for (auto c = arena_.begin() + static_cast<std::ptrdiff_t>(at); c != arena_.end(); ++c) {
    *c = kelvo_base::ascii_lower(*c);
  }
  if (held() >= compact_at_) compact();
}

// Files the run held in run_, which may have been put together from several pieces. It is already
// lower-cased and capped, and an empty run_ means no run is open, so calling this again does
// nothing.
void TermCollector::end_run() {
  if (run_.empty()) return;
  runs_.emplace_back(arena_.size(), run_.size());
  arena_ += run_;
  run_.clear();
  if (held() >= compact_at_) compact();
}

// Sorts the runs, drops duplicates and rewrites the arena to hold only the distinct terms. The
// arena stays unchanged until the new one is complete, since the comparisons read through its base
// pointer.
void TermCollector::compact() {
  const char* const base = arena_.data();
  const auto text = [base](const std::pair<std::size_t, std::size_t>& run) {
    return std::string_view(base + run.first, run.second);
  };
  // Runs hold ASCII only: string order is byte order.
  std::sort(runs_.begin(), runs_.end(), [&](const auto& a, const auto& b) { return text(a) < text(b); });
  runs_.erase(std::unique(runs_.begin(), runs_.end(), [&](const auto& a, const auto& b) { return text(a) == text(b); }),
              runs_.end());
  std::string kept;
  std::size_t size = 0;
  for (const auto& run : runs_) size += run.second;
  kept.reserve(size);
  for (auto& run : runs_) {
    const std::size_t at = kept.size();
    kept += text(run);
    // The offset moves to the new arena only after the text was copied from the old one.
    run.first = at;
  }
  arena_ = std::move(kept);
  // The distinct terms may themselves be many: the next pass waits for as
  // much again.
  compact_at_ = std::max(std::size_t{1} << 20, held() * 2);
}

// Gives the same terms however the text is split. With "fo" then "o bar", "fo" touches the end and
// waits in run_, the next piece makes it "foo", and "bar" waits in turn until another feed() or
// take().
void TermCollector::feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (!is_ident(bytes[i])) {
      end_run();
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < bytes.size() && is_ident(bytes[j])) ++j;
    const std::string_view run = bytes.substr(i, j - i);
    if (run_.empty() && j < bytes.size()) {
      add(run);  // whole within this piece: no copy kept
    } else {
      // Bytes past the cap are dropped but the run stays open, so the tail of an overlong
      // identifier does not become a term of its own.
      for (char c : run.substr(0, kMaxTermBytes - std::min(kMaxTermBytes, run_.size()))) {
        run_ += kelvo_base::ascii_lower(c);
      }
      if (j < bytes.size()) end_run();
    }
    i = j;
  }
}

// Closes the open run and compacts once more, because runs added since the last pass may be
// unsorted or repeated. The collector is left empty and can be used again.
std::string TermCollector::take() {
  end_run();
  compact();
  std::string out;
  out.reserve(arena_.size() + runs_.size());
  for (const auto& run : runs_) {
    out.append(arena_, run.first, run.second);
    out += ' ';
  }
  arena_.clear();
  runs_.clear();
  compact_at_ = std::size_t{1} << 20;
  return out;
}

void push_fallback_boundaries(std::vector<std::size_t>& boundaries, std::size_t line_count) {
  if (line_count <= 80) return;
  // 200 lines give boundaries 80 and 160, while 160 lines give only 80: a boundary at the very end
  // would start an empty chunk. They are appended, not merged in order with those already there.
  for (std::size_t line = 80; line < line_count; line += 80) boundaries.push_back(line);
}

namespace {

// The length of the UTF-8 sequence a byte leads; 0 for a byte that leads none.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // Continuation bytes end up here, as do 0xC0, 0xC1 and everything above 0xF4, which never occur
  // in valid UTF-8.
  return 0;
}

// The declaration prefix a line's head starts with, in the order the table
// tries them; none when it starts no declaration.
const std::string_view* declaration_prefix(std::string_view head) {
  auto found = std::find_if(kDeclarationPrefixes.begin(), kDeclarationPrefixes.end(),
                            [&](std::string_view p) { return head.substr(0, p.size()) == p; });
  // Points into the constant table, so the result outlives the head it was matched against.
  return found == kDeclarationPrefixes.end() ? nullptr : &*found;
}

// Must be at least the length of the longest table entry: the head is decided once it has this
// many bytes, so a longer prefix could never match.
constexpr std::size_t kLongestPrefix = 16;  // "export function "

void chunk_file(const fs::path& root, const FileManifestEntry& entry, std::vector<CodeChunk>& out,
                std::vector<std::string>* terms) {
  ChunkCutter cutter(entry, out, terms);
  read_file_pieces(root / entry.path, "read source chunk file ",
                   [&](std::string_view piece) { return cutter.feed(piece); });
  cutter.finish();
}

}  // namespace

// The chunk in progress: where it starts, its hash and terms so far, and
// the name its first line declares (only a chunk's first line can declare
// one: a later declaration line starts a chunk of its own).
struct ChunkCutter::Chunk {
  std::uint64_t start = 0;
  // Counted from zero; close_chunk turns it into a line number counted from one.
  std::size_t start_line = 0;
  kelvo_base::Sha256Stream hash;
  TermCollector terms;
  // The name after the first line's declaration prefix: the prefix given
  // again is skipped (`matched` bytes of it seen), then anything up to an
  // identifier, which is the name.
  enum class Name { off, prefix, skip, ident, done } name_state = Name::off;
  std::string_view prefix;
  std::size_t matched = 0;
  std::string name;
  bool named = false;

  // Takes one byte at a time because a name may be split between pieces. For "fn fname(" the bytes
  // after the prefix begin "fn" again and look like a repeated prefix until "a" arrives; the two
  // matched bytes are then replayed as name text, giving "fname".
  void name_step(char c) {
    switch (name_state) {
      case Name::prefix:
        if (c == prefix[matched]) {
          if (++matched == prefix.size()) matched = 0;
          return;
        }
        // The state changes before the replay; otherwise the replayed bytes would be matched
        // against the prefix again.
        name_state = Name::skip;
        for (char p : prefix.substr(0, std::exchange(matched, 0))) name_step(p);
        name_step(c);
        return;
      case Name::skip:
        if (is_ident(c)) {
          name_state = Name::ident;
          name.assign(1, c);
        }
        return;
      case Name::ident:
        if (is_ident(c)) {
          // A name at the cap still consumes its remaining bytes, so they are not taken for a
          // second name.
          if (name.size() < kMaxTermBytes) name += c;
        } else {
          name_state = Name::done;
          named = true;
        }
        return;
      default:
        return;
    }
  }
  void name_feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size() && name_state != Name::off && name_state != Name::done; ++i) {
      name_step(bytes[i]);
    }
  }
  // The first line ended: a name being read ends with it.
  void name_line_end() {
    // A prefix matched only in part is name text after all: "let le" at the end of a line gives
    // "le".
    if (name_state == Name::prefix && matched > 0) {
      name_state = Name::skip;
      for (char p : prefix.substr(0, std::exchange(matched, 0))) name_step(p);
    }
    if (name_state == Name::ident) named = true;
    name_state = Name::done;
  }
};

// Path text, path hash and language are worked out once and copied into the file's chunks. The
// sizes of both output lists are noted so that finish() can cut them back.
ChunkCutter::ChunkCutter(const FileManifestEntry& entry, std::vector<CodeChunk>& out, std::vector<std::string>* terms)
    : out_(out),
      terms_(terms),
      out_before_(out.size()),
      terms_before_(terms ? terms->size() : 0),
      path_text_(slash_form(entry.path)),
      path_hash_(hash_path(entry.path)),
      language_(language_for_path(entry.path)) {}

// Defined here because destroying the chunk in progress needs the complete Chunk type.
ChunkCutter::~ChunkCutter() = default;

// carry_ holds the start of a character cut by the end of the last piece. For "é" split as C3 |
// A9, C3 is held back, then joined with A9 and checked as a pair.
bool Utf8Check::feed(std::string_view piece) {
  if (!carry_.empty()) {
    const std::size_t need = sequence_length(static_cast<unsigned char>(carry_[0]));
    const std::size_t take = std::min(need - carry_.size(), piece.size());
    carry_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    // The piece was too short to complete the character; the carry waits for more.
    if (carry_.size() < need) return true;
    if (!kelvo_base::is_valid_utf8(carry_)) return false;
    carry_.clear();
  }
  // A sequence cut by the end of the piece is checked with the next one.
  std::size_t cut = piece.size();
  // Three bytes back are enough: a sequence has at most four, so a cut one shows at most three. If
  // all three are continuation bytes, nothing is held back and the validity check below decides.
  for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
    const auto c = static_cast<unsigned char>(piece[piece.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    if (sequence_length(c) > back) cut = piece.size() - back;
    break;
  }
  if (!kelvo_base::is_valid_utf8(piece.substr(0, cut))) return false;
  carry_.assign(piece.substr(cut));
  return true;
}

void ChunkCutter::hash(std::string_view bytes) {
  if (bytes.empty()) return;
  chunk_->hash.update(bytes);
  // fresh_ covers the current line alone and becomes the new chunk's hash if the line turns out to
  // start one.
  if (pending_) fresh_.update(bytes);
}

void ChunkCutter::open_chunk() {
  chunk_ = std::make_unique<Chunk>();
  chunk_->start = line_start_;
  chunk_->start_line = line_;
}

void ChunkCutter::close_chunk(std::uint64_t end, std::size_t end_line, kelvo_base::Sha256Stream& hash) {
  Chunk& done = *chunk_;
  // Reached with a name still open only when the text ends without a line feed.
  if (done.name_state != Chunk::Name::off && done.name_state != Chunk::Name::done) done.name_line_end();
  CodeChunk chunk;
  chunk.content_hash = hash.hex();
  // The zero bytes keep the fields apart, so a path ending in a digit cannot run into the offset.
  // With the range included, equal text at another place has the same content hash but a different
  // chunk hash.
  std::string identity = path_text_;
  identity.push_back('\0');
  identity += std::to_string(done.start);
  identity.push_back('\0');
  identity += std::to_string(end);
  identity.push_back('\0');
  identity += chunk.content_hash;
  chunk.chunk_hash = kelvo_base::hex_sha256(identity);
  chunk.path = path_text_;
  chunk.path_hash = path_hash_;
  chunk.byte_range = {done.start, end};
  chunk.line_range = {static_cast<std::uint32_t>(done.start_line + 1), static_cast<std::uint32_t>(end_line)};
  chunk.language = language_;
  if (done.named) chunk.symbol_hint = std::move(done.name);
  out_.push_back(std::move(chunk));
  // Pushed together with the chunk, so both lists keep the same index.
  if (terms_) terms_->push_back(done.terms.take());
  chunk_.reset();
}

void ChunkCutter::begin_line() {
  line_ = lines_++;
  line_start_ = at_;
  in_line_ = true;
  head_state_ = Head::leading;
  head_.clear();
  if (line_ == 0 || line_ % 80 == 0) {
    // Always a boundary: the first line, and every 80th.
    if (chunk_) close_chunk(line_start_, line_, chunk_->hash);
    open_chunk();
  } else {
    // A boundary when its head starts a declaration: until that is known,
    // its bytes go both to the chunk and to a hash of its own.
    pending_ = true;
    before_.assign(chunk_->hash);
    fresh_.reset();
  }
}

// Leading white space is left out of the head so that indented declarations match, but feed()
// still hashes it.
void ChunkCutter::head_step(char c) {
  if (head_state_ == Head::leading) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') return;
    head_state_ = Head::collecting;
  }
  head_ += c;
}

void ChunkCutter::decide() {
  head_state_ = Head::done;
  const std::string_view* prefix = declaration_prefix(head_);
  if (std::exchange(pending_, false) && prefix) {
    close_chunk(line_start_, line_, before_);
    open_chunk();
    // The new chunk takes over the hash of the head bytes already read, including the indentation.
    swap(chunk_->hash, fresh_);
  }
  Chunk& chunk = *chunk_;
  // The head's terms wait until now because only here is it settled which chunk owns them.
  chunk.terms.feed(head_);
  if (prefix && chunk.start_line == line_) {
    chunk.name_state = Chunk::Name::prefix;
    chunk.prefix = *prefix;
    chunk.name_feed(std::string_view(head_).substr(prefix->size()));
  }
}

// Returns false from the first invalid piece on. Chunks already pushed stay in the output until
// finish() removes them.
bool ChunkCutter::feed(std::string_view piece) {
  if (!valid_) return false;
  if (!utf8_.feed(piece)) {
    valid_ = false;
    return false;
  }
  std::size_t i = 0;
  while (i < piece.size()) {
    // A line begins only when a byte of it arrives, so a final line feed does not count as one
    // more line.
    if (!in_line_) begin_line();
    // The head: white space, then up to the longest prefix's length.
    std::size_t j = i;
    while (j < piece.size() && head_state_ != Head::done && piece[j] != '\n') {
      head_step(piece[j++]);
      if (head_.size() == kLongestPrefix) break;
    }
    // Hashing comes before decide(), which needs both hashes to include the whole head.
    hash(piece.substr(i, j - i));
    at_ += j - i;
    i = j;
    if (head_state_ != Head::done && (head_.size() == kLongestPrefix || (i < piece.size() && piece[i] == '\n'))) {
      decide();
    }
    if (head_state_ != Head::done) continue;  // the piece ended inside the head
    // The rest of the line, and its line feed.
    const char* lf = static_cast<const char*>(std::memchr(piece.data() + i, '\n', piece.size() - i));
    const std::size_t end = lf ? static_cast<std::size_t>(lf - piece.data()) + 1 : piece.size();
    const std::string_view rest = piece.substr(i, end - i);
    hash(rest);
    // The line feed is included and ends any open term, so words on neighbouring lines do not
    // join.
    chunk_->terms.feed(rest);
    if (chunk_->name_state != Chunk::Name::off && chunk_->name_state != Chunk::Name::done) {
      chunk_->name_feed(lf ? rest.substr(0, rest.size() - 1) : rest);
      if (lf) chunk_->name_line_end();
    }
    at_ += rest.size();
    i = end;
    if (lf) in_line_ = false;
  }
  return true;
}

void ChunkCutter::finish() {
  if (valid_ && utf8_.finish() && at_ > 0) {
    // A short last line without a line feed is still undecided here; a closing "fn a" opens a
    // chunk of its own.
    if (in_line_ && head_state_ != Head::done) decide();
    close_chunk(at_, lines_, chunk_->hash);
    return;
  }
  // Removes only this file's entries; whatever the lists held before the cutter was built stays.
  out_.resize(out_before_);
  if (terms_) terms_->resize(terms_before_);
  chunk_.reset();
}

// When given, `terms` is replaced, not appended to, and lines up with the returned chunks by
// index. If a file fails, it is left untouched.
std::vector<CodeChunk> chunk_workspace(const fs::path& root, const std::vector<FileManifestEntry>& files,
                                       std::vector<std::string>* terms) {
  // Files are cut on several threads; the chunks and the first failure come
  // out in list order, as a single pass would give them.
  std::vector<std::vector<CodeChunk>> per_file(files.size());
  std::vector<std::vector<std::string>> per_file_terms(terms ? files.size() : 0);
  const auto cut = [&](std::size_t i) {
    chunk_file(root, files[i], per_file[i], terms ? &per_file_terms[i] : nullptr);
  };
  std::vector<std::exception_ptr> failures(files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    // The atomic counter gives an index to one thread only, so the per-file slots need no lock.
    for (std::size_t i = next++; i < files.size() && !failed; i = next++) {
      try {
        cut(i);
      } catch (...) {
        failures[i] = std::current_exception();
        failed = true;
      }
    }
  };
  // One thread per 64 files plus one, up to the core count: 50 files use one thread, 200 files at
  // most four. The core count may be reported as 0, hence the lower bound of 1. The calling thread
  // does a share, so the pool starts one fewer.
  unsigned threads = static_cast<unsigned>(
      std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), files.size() / 64 + 1));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      // no more threads: the ones started share the work
      break;
    }
  }
  work();
  // Every thread must be joined before the results are read; work() catches what cut() throws, so
  // this point is reached even after a failure.
  for (auto& thread : pool) thread.join();
  if (failed) {
    // A file before the failing one may not have been read yet: finish them
    // in order so that the first failure in the list is the one reported.
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (failures[i]) std::rethrow_exception(failures[i]);
      // An empty list means the file was not read or produced no chunks; reading the latter again
      // only costs time. An exception from this second pass leaves directly, being the first in
      // list order.
      if (per_file[i].empty()) {
        if (terms) per_file_terms[i].clear();
        cut(i);
      }
    }
  }
  std::vector<CodeChunk> out;
  std::size_t total = 0;
  for (const auto& list : per_file) total += list.size();
  out.reserve(total);
  for (auto& list : per_file) std::move(list.begin(), list.end(), std::back_inserter(out));
  if (terms) {
    terms->clear();
    terms->reserve(total);
    for (auto& list : per_file_terms) std::move(list.begin(), list.end(), std::back_inserter(*terms));
  }
  return out;
}

}  // namespace kelvo_code_index
