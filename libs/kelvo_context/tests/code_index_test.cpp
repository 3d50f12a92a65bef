#include "kelvo_context/code_index.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_context {
namespace {

namespace fs = std::filesystem;
using kelvo_api::context::ContextQuery;

class Provider : public ::testing::Test {
 protected:
  Provider() : home_("HOME", (dir_.path() / "home").string()) {
    fs::create_directories(root());
    store_ = kelvo_code_index::SqliteCodeIndexStore::open(dir_.path() / "db.sqlite3");
  }
  fs::path root() const { return dir_.path() / "ws"; }
  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root() / relative).parent_path());
    std::ofstream(root() / relative, std::ios::binary) << text;
  }
  std::vector<kelvo_api::context::ContextBlock> ask(std::string prompt,
                                                    std::optional<std::string> workspace = std::nullopt) {
    CodeIndexContextProvider provider(root(), store_);
    return provider.blocks_blocking(ContextQuery{"t", "u", std::move(prompt), std::move(workspace)});
  }
  kelvo_base::testing::TempDir dir_;
  kelvo_base::testing::ScopedEnv home_;
  std::shared_ptr<kelvo_code_index::SqliteCodeIndexStore> store_;
};

TEST_F(Provider, NothingBeforeABuildOrForAnotherWorkspace) {
  write("src/main.rs", "fn main() {}\n");
  EXPECT_TRUE(ask("main").empty());  // placeholder status "missing"
  store_->rebuild_workspace(root());
  EXPECT_TRUE(ask("main", (dir_.path() / "other").string()).empty());
  EXPECT_TRUE(ask("zzz").empty());
  EXPECT_EQ(ask("main", root().string() + "/").size(), 1u);
}

TEST_F(Provider, RendersHitsWithSnippets) {
  write("src/main.rs", "fn main() {\n    run();\n}\n");
  write("src/gone.rs", "fn main_gone() {}");
  auto stats = store_->rebuild_workspace(root());
  fs::remove(root() / "src/gone.rs");
  kelvo_base::Runtime runtime;
  CodeIndexContextProvider provider(root(), store_);
  auto blocks = runtime.block_on(provider.blocks(ContextQuery{"t", "u", "main", std::nullopt}));
  ASSERT_EQ(blocks.size(), 1u);
  const auto& block = blocks[0];
  EXPECT_EQ(block.id, "code-index-context-provider");
  EXPECT_EQ(block.priority, 86);
  auto hash = store_->list_chunks()[1].chunk.chunk_hash;  // src/main.rs sorts after src/gone.rs
  // The deleted file's chunk fails its proof and is left out.
  EXPECT_EQ(block.text, "Indexed semantic code context:\n- src/main.rs:1-3 score 1.00 proof verified chunk " +
                            hash.substr(0, 12) + "\n  ```\nfn main() {\n    run();\n}\n  ```");
  const auto& meta = block.metadata;
  std::vector<std::string> keys;
  for (const auto& member : meta.get_object()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "source", "query", "result_count", "proof_filtered_drop_count",
                                            "stale_index_fallback", "index_status", "generation_id", "root_hash",
                                            "stats", "results"}));
  EXPECT_EQ(meta.at("source"), kelvo_base::Json("indexed_semantic_code_search"));
  EXPECT_EQ(meta.at("proof_filtered_drop_count"), kelvo_base::Json(1u));
  EXPECT_EQ(meta.at("generation_id"), kelvo_base::Json(stats.generation.id));
  EXPECT_EQ(kelvo_base::to_json_string(meta.at("results")[0]),
            "{\"path\":\"src/main.rs\",\"startLine\":1,\"endLine\":3,\"score\":1.0,\"chunkHash\":\"" + hash +
                "\",\"proofVerified\":true,\"snippet\":\"fn main() {\\n    run();\\n}\\n\"}");
}

TEST_F(Provider, SnippetWindows) {
  // 2000 bytes with a two-byte character across byte 480.
  std::string big(1995, 'x');
  big += "\xc3\xa9\xc3\xa9\n";
  big.replace(479, 2, "\xc3\xa9");
  write("a.rs", big);
  kelvo_api::code_index::CodeChunk chunk;
  chunk.path = "a.rs";
  chunk.byte_range = {0, 2000};
  EXPECT_EQ(chunk_snippet(root(), chunk), std::string(479, 'x'));  // cut back before the character
  chunk.byte_range = {1990, 2100};
  EXPECT_EQ(chunk_snippet(root(), chunk), "");  // the window ends past the file
  chunk.byte_range = {480, 490};
  EXPECT_EQ(chunk_snippet(root(), chunk), std::string(9, 'x'));  // the start moves forward
  chunk.path = "../outside.rs";
  std::ofstream(dir_.path() / "outside.rs") << "secret";
  chunk.byte_range = {0, 6};
  EXPECT_EQ(chunk_snippet(root(), chunk), "");
  // An indexed file since replaced by a FIFO gives no snippet, and no wait.
  fs::remove(root() / "a.rs");
  ASSERT_EQ(::mkfifo((root() / "a.rs").c_str(), 0600), 0);
  chunk.path = "a.rs";
  EXPECT_EQ(chunk_snippet(root(), chunk), "");
}

TEST_F(Provider, LongTextIsCut) {
  // Long paths and full snippets: five results pass 4096 bytes.
  std::string deep = std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f');
  for (int i = 0; i < 5; ++i) write(deep + "/main" + std::to_string(i) + ".txt", std::string(600, 'x') + "\n");
  store_->rebuild_workspace(root());
  auto blocks = ask("main");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text.size(), 4096u + 4);
  EXPECT_EQ(blocks[0].text.substr(4096), "\n...");
  EXPECT_EQ(blocks[0].metadata.at("result_count"), kelvo_base::Json(5u));
}

TEST_F(Provider, ALazyStoreIsNeitherMadeNorOpenedBeforeAnIndexExists) {
  write("src/main.rs", "fn main() {}\n");
  const fs::path path = dir_.path() / "lazy" / "code-index.sqlite3";
  auto provider = CodeIndexContextProvider::lazy(root(), path);
  const ContextQuery query{"t", "u", "main", std::nullopt};
  kelvo_base::Runtime runtime;
  EXPECT_TRUE(provider->blocks_blocking(query).empty());
  EXPECT_TRUE(runtime.block_on(provider->blocks(query)).empty());
  EXPECT_FALSE(fs::exists(path.parent_path()));
  // Once something built the index there, the same provider finds it, on
  // the blocking pool as well as in place.
  kelvo_code_index::SqliteCodeIndexStore::open(path)->rebuild_workspace(root());
  EXPECT_EQ(provider->blocks_blocking(query).size(), 1u);
  EXPECT_EQ(runtime.block_on(provider->blocks(query)).size(), 1u);
}

// The store's folder removed and indexed again (or a damaged store made
// afresh) puts a new file in the old one's place: the provider answers from
// the new file, not the removed one it held, and from none once it is gone.
TEST_F(Provider, ALazyStoreFollowsTheFileThatReplacedIt) {
  const fs::path path = dir_.path() / "lazy" / "code-index.sqlite3";
  auto provider = CodeIndexContextProvider::lazy(root(), path);
  const auto hits = [&](const std::string& prompt) {
    return provider->blocks_blocking(ContextQuery{"t", "u", prompt, std::nullopt}).size();
  };
  write("src/alpha.rs", "fn alpha_marker() {}\n");
  kelvo_code_index::SqliteCodeIndexStore::open(path)->rebuild_workspace(root());
  ASSERT_EQ(hits("alpha_marker"), 1u);
  fs::remove_all(path.parent_path());
  fs::remove(root() / "src" / "alpha.rs");
  write("src/beta.rs", "fn beta_marker() {}\n");
  kelvo_code_index::SqliteCodeIndexStore::open(path)->rebuild_workspace(root());
  EXPECT_EQ(hits("beta_marker"), 1u);
  EXPECT_EQ(hits("alpha_marker"), 0u);
  fs::remove_all(path.parent_path());
  EXPECT_EQ(hits("beta_marker"), 0u);
  EXPECT_FALSE(fs::exists(path.parent_path()));
}

}  // namespace
}  // namespace kelvo_context
