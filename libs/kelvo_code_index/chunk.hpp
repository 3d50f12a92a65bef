// Cutting source files into chunks: runs of whole lines that start at a
// definition or every 80 lines, each with its ranges, hashes, language and
// the name it defines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/code_index.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_code_index/merkle.hpp"

namespace kelvo_code_index {

struct LineSpan {
  std::size_t start = 0;
  std::size_t end = 0;               // before the line feed and the carriage returns before it
  std::size_t end_with_newline = 0;  // the next line's start
  friend bool operator==(const LineSpan&, const LineSpan&) = default;
};

std::vector<LineSpan> line_spans(std::string_view text);
bool is_symbol_boundary(std::string_view line);
std::optional<std::string> symbol_hint(std::string_view chunk_text);
std::optional<std::string> language_for_path(const std::filesystem::path& path);
// Appends 80, 160, ... below `line_count` when it exceeds 80.
void push_fallback_boundaries(std::vector<std::size_t>& boundaries, std::size_t line_count);

// How much of one identifier run is kept as a term or a symbol name: a
// file of one endless run (a disk image of one letter) costs no more memory
// than this; a query token found within the kept part is found.
inline constexpr std::size_t kMaxTermBytes = 64 * 1024;

// The identifier terms a search matches in a chunk: its distinct runs of
// ASCII letters, digits and "_" (each cut to kMaxTermBytes), lower-cased, in
// byte order, each followed by one space.
std::string chunk_terms(std::string_view chunk_text);

// chunk_terms of bytes given piece by piece. The runs are kept lowered,
// back to back, and sorted and made distinct when they reach a bound, so
// that a chunk costs about its distinct terms.
class TermCollector {
 public:
  void feed(std::string_view bytes);
  // The terms of everything fed since the last take.
  std::string take();

 private:
  void add(std::string_view run);
  void end_run();
  void compact();
  // The bytes the runs take, text and places.
  std::size_t held() const noexcept { return arena_.size() + runs_.size() * sizeof(runs_[0]); }
  std::string arena_;  // the runs' lowered text
  std::vector<std::pair<std::size_t, std::size_t>> runs_;  // offset and size in arena_
  std::size_t compact_at_ = std::size_t{1} << 20;
  std::string run_;  // the lowered run in progress, cut to kMaxTermBytes
};

// Whether bytes given piece by piece, cut anywhere, are UTF-8.
class Utf8Check {
 public:
  // False once they are not.
  bool feed(std::string_view piece);
  // Whether no character was left cut at the end.
  bool finish() const noexcept { return carry_.empty(); }

 private:
  std::string carry_;  // an incomplete sequence at the end of the last piece
};

// Cuts one file's bytes, given in pieces of any size, into the chunks that
// chunk_workspace gives for it: only the chunk in progress is held (its
// hash state, terms and name), never the file, so a file of gigabytes or one
// endless line costs little memory.
class ChunkCutter {
 public:
  // Chunks are appended to `out` and their terms to `terms` (may be null).
  ChunkCutter(const FileManifestEntry& entry, std::vector<kelvo_api::code_index::CodeChunk>& out,
              std::vector<std::string>* terms);
  ~ChunkCutter();
  ChunkCutter(const ChunkCutter&) = delete;
  ChunkCutter& operator=(const ChunkCutter&) = delete;
  // False once the bytes are not UTF-8: the rest need not be given.
  bool feed(std::string_view piece);
  // Ends the file; a file that is empty or not UTF-8 leaves `out` and
  // `terms` as they were before it.
  void finish();

 private:
  struct Chunk;
  void begin_line();
  void head_step(char c);
  void decide();
  void hash(std::string_view bytes);
  void open_chunk();
  void close_chunk(std::uint64_t end, std::size_t end_line, kelvo_base::Sha256Stream& hash);

  std::vector<kelvo_api::code_index::CodeChunk>& out_;
  std::vector<std::string>* terms_;
  std::size_t out_before_;
  std::size_t terms_before_;
  std::string path_text_;
  std::string path_hash_;
  std::optional<std::string> language_;

  bool valid_ = true;
  Utf8Check utf8_;
  std::uint64_t at_ = 0;  // bytes taken so far
  bool in_line_ = false;
  std::size_t line_ = 0;   // the line in progress, from 0
  std::size_t lines_ = 0;  // lines begun
  std::uint64_t line_start_ = 0;
  // A line's head: its first bytes after the leading white space, enough
  // to tell whether it starts a declaration.
  enum class Head { leading, collecting, done } head_state_ = Head::leading;
  std::string head_;
  // A line that may start a chunk (`pending_`): `before_` is the chunk's
  // hash without the line, `fresh_` the hash of the line alone.
  bool pending_ = false;
  kelvo_base::Sha256Stream before_;
  kelvo_base::Sha256Stream fresh_;
  std::unique_ptr<Chunk> chunk_;
};

// The chunks of the listed files, in list order. Files that are not UTF-8 or
// empty give none. With `terms`, it gets each chunk's chunk_terms, in the
// chunks' order. Throws kelvo_base::Error ("read source chunk file ...").
std::vector<kelvo_api::code_index::CodeChunk> chunk_workspace(const std::filesystem::path& root,
                                                              const std::vector<FileManifestEntry>& files,
                                                              std::vector<std::string>* terms = nullptr);

}  // namespace kelvo_code_index
