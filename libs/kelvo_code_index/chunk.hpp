// Cutting source files into chunks: runs of whole lines that start at a
// definition or every 80 lines, each with its ranges, hashes, language and
// the name it defines.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/code_index.hpp"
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

// The identifier terms a search matches in a chunk: its distinct runs of
// ASCII letters, digits and "_", lower-cased, in byte order, each followed
// by one space.
std::string chunk_terms(std::string_view chunk_text);

// The chunks of the listed files, in list order. Files that are not UTF-8 or
// empty give none. With `terms`, it gets each chunk's chunk_terms, in the
// chunks' order. Throws kelvo_base::Error ("read source chunk file ...").
std::vector<kelvo_api::code_index::CodeChunk> chunk_workspace(const std::filesystem::path& root,
                                                              const std::vector<FileManifestEntry>& files,
                                                              std::vector<std::string>* terms = nullptr);

}  // namespace kelvo_code_index
