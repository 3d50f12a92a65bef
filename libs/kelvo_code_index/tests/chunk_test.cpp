/*
 * Pins down how source text is cut into chunks: first the single rules on literal strings, then
 * chunk_workspace on files in a scratch folder, then the cutter that takes a file in pieces. The
 * Chunking fixture ties the files on disk to the manifest it passes on, so each write adds to
 * both. chunks_by_rules rebuilds the expected chunks from the rule functions, and the cutter test
 * holds its results at each piece size against them.
 */
#include "kelvo_code_index/chunk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kelvo_base/sha256.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_code_index {
namespace {

namespace fs = std::filesystem;

TEST(ChunkRules, LineSpans) {
  // A span is the start, the end without the line ending, and the end with it. The whole run of
  // carriage returns before a line feed belongs to the ending, so "a\r\r\nb\r" starts with {0, 1,
  // 4}, but a final "\r" with no line feed after it is text: both ends are 6.
  EXPECT_EQ(line_spans("a\r\nb"), (std::vector<LineSpan>{{0, 1, 3}, {3, 4, 4}}));
  EXPECT_EQ(line_spans("a\n"), (std::vector<LineSpan>{{0, 1, 2}}));
  EXPECT_EQ(line_spans("a\r\r\nb\r"), (std::vector<LineSpan>{{0, 1, 4}, {4, 6, 6}}));
  EXPECT_TRUE(line_spans("").empty());
}

// Terms are the distinct identifier runs as their lowered text orders and
// tells them apart: "_" sorts below the letters only once they are lowered.
TEST(ChunkRules, TermsAreTheLoweredDistinctRunsInByteOrder) {
  // Each term is followed by one space, the last too. NUL and bytes outside ASCII split runs, so
  // the accented case yields 9lives and t. The NUL case needs its explicit length, or the string
  // would end after b.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"  \n\t;", ""},
      {"Foo foo FOO", "foo "},
      {"Ab a_", "a_ ab "},
      {"Zeta alpha_2 ALPHA_2, x1+X1 9lives\xc3\xa9t\xc3\xa9", "9lives alpha_2 t x1 zeta "},
      {std::string("b\0A", 3), "a b "},
  };
  for (const auto& [text, terms] : cases) EXPECT_EQ(chunk_terms(text), terms) << text;
}

TEST(ChunkRules, DeclarationsAndHints) {
  struct Case {
    std::string text;
    bool boundary;
    std::optional<std::string> hint;
  };
  // The hint may itself be a keyword ("const fn build()" gives fn), though a repeated one is
  // passed over ("let let x" gives x). "impl<T>" and "fnord" start nothing, as no blank follows
  // the keyword.
  const Case cases[] = {
      {"    pub fn main() {", true, "main"},
      {"impl<T> Foo for Bar", false, std::nullopt},
      {"impl Foo for Bar", true, "Foo"},
      {"const fn build()", true, "fn"},
      {"fn (\ndef run(self):", true, "run"},
      {"pub async fn load", true, "load"},
      {"let let x = 1", true, "x"},
      {"Class Foo", false, std::nullopt},
      {"\tfnord()", false, std::nullopt},
      {"\tfn x()", true, "x"},
  };
  for (const auto& c : cases) {
    // The boundary test sees the first line only, the hint the whole text: "fn (" is a boundary
    // without a name, and the hint run comes from the line below it.
    EXPECT_EQ(is_symbol_boundary(c.text.substr(0, c.text.find('\n'))), c.boundary) << c.text;
    EXPECT_EQ(symbol_hint(c.text), c.hint) << c.text;
  }
  EXPECT_EQ(language_for_path("Main.JAVA"), std::nullopt);
  EXPECT_EQ(language_for_path("x.d.ts"), "typescript");
  EXPECT_EQ(language_for_path(".rs"), std::nullopt);
  EXPECT_EQ(language_for_path("src/a.tsx"), "tsx");
  std::vector<std::size_t> b;
  // Indexes count lines from zero, so 80 is the 81st line. A text of exactly 80 lines gets no
  // boundary, since one at 80 would open a chunk with no lines.
  push_fallback_boundaries(b, 200);
  EXPECT_EQ(b, (std::vector<std::size_t>{80, 160}));
  b.clear();
  push_fallback_boundaries(b, 80);
  EXPECT_TRUE(b.empty());
}

class Chunking : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
    entries_.push_back(FileManifestEntry{name, "", "", text.size()});
  }
  std::vector<kelvo_api::code_index::CodeChunk> chunks() { return chunk_workspace(dir_.path(), entries_); }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lines() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& c : chunks()) out.emplace_back(c.line_range.start, c.line_range.end);
    return out;
  }
  static std::string numbered(int n, const std::string& prefix = "line") {
    std::string out;
    for (int i = 1; i <= n; ++i) out += prefix + std::to_string(i) + "\n";
    return out;
  }
  kelvo_base::testing::TempDir dir_;
  std::vector<FileManifestEntry> entries_;
};

TEST_F(Chunking, BoundariesByLines) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> want;
  };
  std::string defs = "fn a() {}\n" + numbered(8) + "fn b() {}\nx\n";
  const Case cases[] = {
      {numbered(200), {{1, 80}, {81, 160}, {161, 200}}},
      {numbered(80), {{1, 80}}},
      {numbered(81), {{1, 80}, {81, 81}}},
      {defs, {{1, 9}, {10, 11}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Drops the entry of the case before; f.rs would otherwise be listed, and chunked, twice.
    entries_.clear();
    write("f.rs", c.text);
    EXPECT_EQ(lines(), c.want) << c.text.size();
  }
}

TEST_F(Chunking, ChunkRecord) {
  write("src.rs", "fn one() {}\r\nfn two() {}");
  auto got = chunks();
  ASSERT_EQ(got.size(), 2u);
  const auto& first = got[0];
  EXPECT_EQ(first.path, "src.rs");
  EXPECT_EQ(first.byte_range.start, 0u);
  EXPECT_EQ(first.byte_range.end, 13u);  // the CRLF stays inside
  EXPECT_EQ(first.content_hash, kelvo_base::hex_sha256("fn one() {}\r\n"));
  // Path, start, end and content hash are joined by NUL bytes, added as single chars because a NUL
  // inside a literal would end it. Eleven characters and the CRLF make the end 13.
  std::string identity = std::string("src.rs") + '\0' + "0" + '\0' + "13" + '\0' + first.content_hash;
  EXPECT_EQ(first.chunk_hash, kelvo_base::hex_sha256(identity));
  EXPECT_EQ(first.path_hash, kelvo_base::hex_sha256("src.rs"));
  EXPECT_EQ(first.language, "rust");
  EXPECT_EQ(first.symbol_hint, "one");
  EXPECT_EQ(got[1].byte_range.end, 24u);  // no final line feed: the file's length
  EXPECT_EQ(got[1].symbol_hint, "two");
}

TEST_F(Chunking, SkipsAndFailures) {
  // The lone \xe9 is not valid UTF-8, so the file is passed over without an error, unlike
  // missing.rs below, which makes the whole call throw.
  write("latin1.txt", "caf\xe9\n");
  write("nul.txt", std::string("a\0b\n", 4));
  auto got = chunks();
  ASSERT_EQ(got.size(), 1u);  // a NUL byte is still UTF-8 text
  EXPECT_EQ(got[0].path, "nul.txt");
  entries_.push_back(FileManifestEntry{"missing.rs", "", "", 0});
  EXPECT_EQ(kelvo_base::testing::error_chain([&] { chunks(); }),
            "read source chunk file " + (dir_.path() / "missing.rs").string() +
                ": No such file or directory (os error 2)");
}

TEST_F(Chunking, ManyFilesKeepListOrderAndTheFirstFailure) {
  for (int i = 0; i < 300; ++i) write("f" + std::to_string(i) + ".rs", "fn f" + std::to_string(i) + "() {}\n");
  auto got = chunks();
  ASSERT_EQ(got.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(got[i].path, "f" + std::to_string(i) + ".rs");
  // The later file is removed first, yet the error must name f7.rs, the earlier one in the list.
  // error_of gives the outer message without its cause.
  fs::remove(dir_.path() / "f250.rs");
  fs::remove(dir_.path() / "f7.rs");
  EXPECT_EQ(kelvo_base::testing::error_of([&] { chunks(); }),
            "read source chunk file " + (dir_.path() / "f7.rs").string());
}

// The chunks of a whole text by the rules alone (its lines, the declaration
// test, the fallback lines, the hint and the terms of each chunk's text), to
// hold the cutter's pieces against.
std::vector<std::pair<kelvo_api::code_index::CodeChunk, std::string>> chunks_by_rules(const std::string& text) {
  std::vector<std::pair<kelvo_api::code_index::CodeChunk, std::string>> out;
  if (text.empty() || !kelvo_base::is_valid_utf8(text)) return out;
  const auto lines = line_spans(text);
  std::vector<std::size_t> boundaries{0};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (is_symbol_boundary(std::string_view(text).substr(lines[i].start, lines[i].end - lines[i].start))) {
      boundaries.push_back(i);
    }
  }
  push_fallback_boundaries(boundaries, lines.size());
  // Fallback lines are appended after the declarations, so the list can be out of order, and a
  // declaration at index 80 could be in it twice. A duplicate would make e equal b below, a chunk
  // of no lines.
  std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
  for (std::size_t k = 0; k < boundaries.size(); ++k) {
    const std::size_t b = boundaries[k];
    const std::size_t e = k + 1 < boundaries.size() ? boundaries[k + 1] : lines.size();
    const std::string piece = text.substr(lines[b].start, lines[e - 1].end_with_newline - lines[b].start);
    kelvo_api::code_index::CodeChunk chunk;
    chunk.byte_range = {lines[b].start, lines[e - 1].end_with_newline};
    chunk.line_range = {static_cast<std::uint32_t>(b + 1), static_cast<std::uint32_t>(e)};
    chunk.content_hash = kelvo_base::hex_sha256(piece);
    chunk.symbol_hint = symbol_hint(piece);
    out.emplace_back(std::move(chunk), chunk_terms(piece));
  }
  return out;
}

// A file given in pieces of any size, cut anywhere (inside a line's head, a
// UTF-8 character, a CRLF, an identifier), gives the chunks the rules give
// for its whole text, holding only the chunk in progress.
TEST(ChunkCutterTest, PiecesOfAnySizeGiveTheChunksOfTheWholeText) {
  std::string numbered;
  for (int i = 1; i <= 200; ++i) numbered += (i == 100 ? "  def middle():" : "x" + std::to_string(i)) + "\n";
  // The texts ending in \xff and in the cut-off character \xe6\x97 turn out not to be UTF-8 only
  // after a whole line has gone by, so a chunk begun before that must not survive. The runs of
  // 70000 letters exceed every fixed piece size and span many feeds.
  const std::vector<std::string> texts{
      "fn a() {}\n  fn b()\n\tstruct C;\nx\n",
      "class A:\r\n  pass\r\ndef run(self):\r\n",
      numbered,
      "fn fn fnord\nfnord\nlet let  x = 1\nconst fn (\n",
      "    \n" + std::string(40, ' ') + "\t export function longName() {}\n",
      "let \xc3\xa9 = 1;\nconst \xc3\xbc_x = \"\xe6\x97\xa5\xe6\x9c\xac\";\n",
      "a\nfn tail",
      "fn a\n\xff",
      "fn a\n\xe6\x97",
      "fn a\xed\xa0\x80\n",
      std::string("a\0b\nfn x\0", 9),
      "\n\n\r\n",
      "",
      "impl " + std::string(70000, 'Q') + "1 end\n" + std::string(70000, 'a'),
  };
  const FileManifestEntry entry{"src/a.rs", "", "", 0};
  for (std::size_t t = 0; t < texts.size(); ++t) {
    const std::string& text = texts[t];
    const auto want = chunks_by_rules(text);
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{16},
                             std::size_t{17}, std::size_t{4096}, text.size() + 1}) {
      SCOPED_TRACE("text " + std::to_string(t) + ", pieces of " + std::to_string(size));
      // Both lists already hold one entry: the cutter appends, and for a text that is not UTF-8 it
      // must leave that entry and nothing of its own.
      std::vector<kelvo_api::code_index::CodeChunk> got{kelvo_api::code_index::CodeChunk{}};
      std::vector<std::string> terms{"kept"};
      ChunkCutter cutter(entry, got, &terms);
      for (std::size_t at = 0; at < text.size() && cutter.feed(std::string_view(text).substr(at, size)); at += size) {
      }
      cutter.finish();
      ASSERT_EQ(got.size(), want.size() + 1);
      ASSERT_EQ(terms.size(), want.size() + 1);
      EXPECT_EQ(terms[0], "kept");
      for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& chunk = got[i + 1];
        EXPECT_EQ(chunk.byte_range, want[i].first.byte_range) << i;
        EXPECT_EQ(chunk.line_range, want[i].first.line_range) << i;
        EXPECT_EQ(chunk.content_hash, want[i].first.content_hash) << i;
        EXPECT_EQ(chunk.symbol_hint, want[i].first.symbol_hint) << i;
        EXPECT_EQ(terms[i + 1], want[i].second) << i;
        EXPECT_EQ(chunk.path, "src/a.rs");
        EXPECT_EQ(chunk.language, "rust");
      }
    }
  }
  // Runs past the collector's own bound (made distinct as it goes): the
  // same terms as a plain set of them.
  std::string many;
  std::set<std::string> distinct;
  // Id0 to Id119999 each come two or three times, parted by spaces or, at every seventh run, a
  // line feed.
  for (int i = 0; i < 300000; ++i) {
    const std::string run = "Id" + std::to_string(i % 120000);
    many += run + (i % 7 == 0 ? "\n" : " ");
    distinct.insert(kelvo_base::to_ascii_lower(run));
  }
  std::string want;
  for (const auto& term : distinct) want += term + " ";
  EXPECT_TRUE(chunk_terms(many) == want);
  // An identifier longer than a term's bound keeps its first part.
  EXPECT_TRUE(chunk_terms(std::string(kMaxTermBytes + 10, 'A') + " b") == std::string(kMaxTermBytes, 'a') + " b ");
}

}  // namespace
}  // namespace kelvo_code_index
