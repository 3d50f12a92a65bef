#include "kelvo_code_index/chunk.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_base/sha256.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_code_index {
namespace {

namespace fs = std::filesystem;

TEST(ChunkRules, LineSpans) {
  EXPECT_EQ(line_spans("a\r\nb"), (std::vector<LineSpan>{{0, 1, 3}, {3, 4, 4}}));
  EXPECT_EQ(line_spans("a\n"), (std::vector<LineSpan>{{0, 1, 2}}));
  EXPECT_EQ(line_spans("a\r\r\nb\r"), (std::vector<LineSpan>{{0, 1, 4}, {4, 6, 6}}));
  EXPECT_TRUE(line_spans("").empty());
}

// Terms are the distinct identifier runs as their lowered text orders and
// tells them apart: "_" sorts below the letters only once they are lowered.
TEST(ChunkRules, TermsAreTheLoweredDistinctRunsInByteOrder) {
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
    EXPECT_EQ(is_symbol_boundary(c.text.substr(0, c.text.find('\n'))), c.boundary) << c.text;
    EXPECT_EQ(symbol_hint(c.text), c.hint) << c.text;
  }
  EXPECT_EQ(language_for_path("Main.JAVA"), std::nullopt);
  EXPECT_EQ(language_for_path("x.d.ts"), "typescript");
  EXPECT_EQ(language_for_path(".rs"), std::nullopt);
  EXPECT_EQ(language_for_path("src/a.tsx"), "tsx");
  std::vector<std::size_t> b;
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
  std::string identity = std::string("src.rs") + '\0' + "0" + '\0' + "13" + '\0' + first.content_hash;
  EXPECT_EQ(first.chunk_hash, kelvo_base::hex_sha256(identity));
  EXPECT_EQ(first.path_hash, kelvo_base::hex_sha256("src.rs"));
  EXPECT_EQ(first.language, "rust");
  EXPECT_EQ(first.symbol_hint, "one");
  EXPECT_EQ(got[1].byte_range.end, 24u);  // no final line feed: the file's length
  EXPECT_EQ(got[1].symbol_hint, "two");
}

TEST_F(Chunking, SkipsAndFailures) {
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
  fs::remove(dir_.path() / "f250.rs");
  fs::remove(dir_.path() / "f7.rs");
  EXPECT_EQ(kelvo_base::testing::error_of([&] { chunks(); }),
            "read source chunk file " + (dir_.path() / "f7.rs").string());
}

}  // namespace
}  // namespace kelvo_code_index
