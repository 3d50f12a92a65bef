#include "kelvo_code_index/chunk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <iterator>
#include <thread>

#include "kelvo_base/error.hpp"
#include "kelvo_base/sha256.hpp"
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

bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string read_source(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto fail = [&](int error) {
    kelvo_base::Error out(kelvo_base::os_error_message(error));
    out.context("read source chunk file " + kelvo_base::from_utf8_lossy(path.native()));
    return out;
  };
  if (fd < 0) throw fail(errno);
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      throw fail(error);
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

}  // namespace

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

bool is_symbol_boundary(std::string_view line) {
  std::string_view rest = trim_leading(line);
  return std::any_of(kDeclarationPrefixes.begin(), kDeclarationPrefixes.end(),
                     [&](std::string_view prefix) { return rest.substr(0, prefix.size()) == prefix; });
}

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
    if (j > i) return std::string(rest.substr(i, j - i));
  }
  return std::nullopt;
}

std::optional<std::string> language_for_path(const fs::path& path) {
  std::string name = path.filename().native();
  std::size_t dot = name.rfind('.');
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

std::string chunk_terms(std::string_view chunk_text) {
  // Views into the chunk itself, ordered and told apart as their lowered
  // text would be: a chunk as large as a disk image is not copied to be
  // lowered, and there is no allocation per term.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const auto less = [&](std::string_view a, std::string_view b) {
    // Runs hold ASCII only: char order is byte order.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return lower(x) < lower(y); });
  };
  const auto same = [&](std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
  };
  std::vector<std::string_view> runs;
  std::size_t i = 0;
  while (i < chunk_text.size()) {
    if (!is_ident(chunk_text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < chunk_text.size() && is_ident(chunk_text[j])) ++j;
    runs.push_back(chunk_text.substr(i, j - i));
    i = j;
  }
  std::sort(runs.begin(), runs.end(), less);
  runs.erase(std::unique(runs.begin(), runs.end(), same), runs.end());
  std::string out;
  std::size_t size = 0;
  for (auto run : runs) size += run.size() + 1;
  out.reserve(size);
  for (auto run : runs) {
    for (char c : run) out += lower(c);
    out += ' ';
  }
  return out;
}

void push_fallback_boundaries(std::vector<std::size_t>& boundaries, std::size_t line_count) {
  if (line_count <= 80) return;
  for (std::size_t line = 80; line < line_count; line += 80) boundaries.push_back(line);
}

namespace {

void chunk_file(const fs::path& root, const FileManifestEntry& entry, std::vector<CodeChunk>& out,
                std::vector<std::string>* terms) {
  std::string text = read_source(root / entry.path);
  if (text.empty() || !kelvo_base::is_valid_utf8(text)) return;
  auto lines = line_spans(text);
  std::size_t n = lines.size();
  std::vector<std::size_t> boundaries{0};
  for (std::size_t i = 1; i < n; ++i) {
    if (is_symbol_boundary(std::string_view(text).substr(lines[i].start, lines[i].end - lines[i].start))) {
      boundaries.push_back(i);
    }
  }
  push_fallback_boundaries(boundaries, n);
  std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
  std::string path_text = slash_form(entry.path);
  std::string path_hash = hash_path(entry.path);
  auto language = language_for_path(entry.path);
  for (std::size_t k = 0; k < boundaries.size(); ++k) {
    std::size_t b = boundaries[k];
    std::size_t e = k + 1 < boundaries.size() ? boundaries[k + 1] : n;
    if (b >= e) continue;
    std::size_t start = lines[b].start;
    std::size_t end = lines[e - 1].end_with_newline;
    if (start >= end) continue;
    std::string_view chunk_text = std::string_view(text).substr(start, end - start);
    CodeChunk chunk;
    chunk.content_hash = kelvo_base::hex_sha256(chunk_text);
    std::string identity = path_text;
    identity.push_back('\0');
    identity += std::to_string(start);
    identity.push_back('\0');
    identity += std::to_string(end);
    identity.push_back('\0');
    identity += chunk.content_hash;
    chunk.chunk_hash = kelvo_base::hex_sha256(identity);
    chunk.path = path_text;
    chunk.path_hash = path_hash;
    chunk.byte_range = {start, end};
    chunk.line_range = {static_cast<std::uint32_t>(b + 1), static_cast<std::uint32_t>(e)};
    chunk.language = language;
    chunk.symbol_hint = symbol_hint(chunk_text);
    out.push_back(std::move(chunk));
    if (terms) terms->push_back(chunk_terms(chunk_text));
  }
}

}  // namespace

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
    for (std::size_t i = next++; i < files.size() && !failed; i = next++) {
      try {
        cut(i);
      } catch (...) {
        failures[i] = std::current_exception();
        failed = true;
      }
    }
  };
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
  for (auto& thread : pool) thread.join();
  if (failed) {
    // A file before the failing one may not have been read yet: finish them
    // in order so that the first failure in the list is the one reported.
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (failures[i]) std::rethrow_exception(failures[i]);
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
