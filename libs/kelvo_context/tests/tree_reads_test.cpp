#include "kelvo_context/tree_reads.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_context/entrypoint.hpp"
#include "kelvo_context/routines.hpp"
#include "kelvo_search/find.hpp"

namespace kelvo_context {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxBytes = 64;

// What the planner takes of one file: its path, whether it has a text, and
// which words that text holds; `given` is the text handed over when it is
// not empty, which must be the file's own.
struct Seen {
  std::string path;
  bool has_text = false;
  std::vector<bool> holds;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  out << seen.path << (seen.has_text ? " text" : " none");
  for (bool held : seen.holds) out << (held ? " 1" : " 0");
  return out;
}

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

std::vector<bool> held_words(std::string_view text, const std::vector<std::string>& words) {
  std::vector<bool> out;
  for (const auto& word : words) out.push_back(kelvo_search::contains_word(text, word));
  return out;
}

class TreeReads : public ::testing::Test {
 protected:
  TreeReads() : base_(dir_.path()) {
    // Well past every file's times: what was read counts as settled.
    settled_.now = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch() + std::chrono::minutes(5))
          .count();
    };
    forget_tree_reads();
  }
  ~TreeReads() override { forget_tree_reads(); }

  fs::path root() const { return base_ / "ws"; }
  fs::path outside() const { return base_ / "outside"; }
  fs::path stored() const { return base_ / "stored"; }

  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // Rewritten in place keeping its size and modification time: only the
  // change time (which cannot be set back) tells.
  void rewrite_keeping_times(const fs::path& path, const std::string& text) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_EQ(static_cast<std::size_t>(before.st_size), text.size());
    std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << text;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // The walk and reads done afresh, as the planner did before anything was
  // kept.
  std::vector<Seen> fresh(const std::vector<std::string>& words, std::size_t most) const {
    std::vector<Seen> out;
    visit_files(
        root(),
        [&](const fs::path& file) {
          if (out.size() >= most) return VisitControl::Stop;
          Seen seen{file.native(), false, std::vector<bool>(words.size(), false)};
          std::optional<std::string> text;
          try {
            text = kelvo_base::read_regular_file(file, kMaxBytes);
          } catch (const std::exception&) {
            text.reset();
          }
          if (text && kelvo_base::is_valid_utf8(*text)) {
            seen.has_text = true;
            seen.holds = held_words(lowered(*text), words);
          }
          out.push_back(std::move(seen));
          return VisitControl::Continue;
        },
        /*skip_unreadable=*/true);
    return out;
  }

  // What read_tree_files gives, checking that a text it hands over is the
  // file's as it is now.
  std::vector<Seen> kept(const std::vector<std::string>& words, std::size_t most, const TreeReadOptions& options) {
    const TreeReadsResult result = read_tree_files(root(), words, most, kMaxBytes, options);
    EXPECT_EQ(result.files.size(), result.texts.size());
    std::vector<Seen> out;
    for (std::size_t i = 0; i < result.files.size(); ++i) {
      Seen seen{result.files[i], result.texts[i].has_value(), std::vector<bool>(words.size(), false)};
      if (result.texts[i]) {
        seen.holds = held_words(*result.texts[i], words);
        if (!result.texts[i]->empty()) {
          const auto now = kelvo_base::read_regular_file(result.files[i], kMaxBytes);
          EXPECT_EQ(std::string(*result.texts[i]), lowered(now.value_or("<gone>"))) << result.files[i];
        }
      }
      out.push_back(std::move(seen));
    }
    return out;
  }

  kelvo_base::testing::TempDir dir_;
  fs::path base_;  // where the tree and what is stored lie
  TreeReadOptions settled_;
};

// Between calls the tree changes in every way a user's does, and in ways
// no event in the tree reports (a link's target, another name of a file):
// at each step, twice over, what is read through the kept reads equals a
// fresh read, whether kept in memory, in the stored file for a new process,
// or under a watch token that moves with every change made inside the tree.
TEST_F(TreeReads, EveryAnswerEqualsAFreshReadAsTheTreeChanges) {
  enum class Kept { Memory, Stored, Watched };
  for (const Kept how : {Kept::Memory, Kept::Stored, Kept::Watched}) {
    const std::string name = how == Kept::Memory ? "memory" : how == Kept::Stored ? "stored" : "watched";
    base_ = dir_.path() / name;
    // Enough files for the stored file to be written.
    for (int i = 0; i < 520; ++i) {
      write(root() / ("bulk/d" + std::to_string(i % 26)) / ("f" + std::to_string(i)), "plain\n");
    }
    write(root() / "src/alpha.txt", "nothing here\n");
    write(root() / "src/gamma.txt", "a Hello world\n");
    write(root() / "src/big.txt", "hello\n");
    write(outside() / "target.txt", "plain outside\n");
    fs::create_symlink(outside() / "target.txt", root() / "src/link.txt");
    write(outside() / "other-name.txt", "plain linked\n");
    fs::create_hard_link(outside() / "other-name.txt", root() / "src/linked.txt");

    std::uint64_t generation = 0;
    TreeReadOptions options = settled_;
    if (how == Kept::Stored) options.folder = stored();
    if (how == Kept::Watched) {
      options.token = [&](const fs::path& path) -> std::optional<std::string> {
        EXPECT_EQ(path, root());
        return "watch." + std::to_string(generation);
      };
    }
    struct Step {
      std::string name;
      std::function<void()> change;
      bool inside = true;  // whether a watch of the tree sees it
    };
    const std::vector<Step> steps = {
        {"as written", [] {}},
        {"the same size and times, another text",
         [&] { rewrite_keeping_times(root() / "src/alpha.txt", "a hello  bye\n"); }},
        {"a file created", [&] { write(root() / "src/beta.txt", "parser and hello\n"); }},
        {"a file deleted", [&] { fs::remove(root() / "src/gamma.txt"); }},
        {"a new folder", [&] { write(root() / "lib/deep/main.rs", "fn parser() {}\n"); }},
        {"grown past the bound", [&] { write(root() / "src/big.txt", std::string(kMaxBytes + 1, 'h')); }},
        {"no longer UTF-8", [&] { write(root() / "src/beta.txt", "hello \xff\n"); }},
        {"a link's target rewritten", [&] { write(outside() / "target.txt", "hello parser\n"); }, false},
        {"another name written", [&] { rewrite_keeping_times(outside() / "other-name.txt", "parser hello\n"); },
         false},
        {"a folder renamed", [&] { fs::rename(root() / "lib/deep", root() / "lib/shallow"); }},
        {"replaced by a rename",
         [&] {
           write(root() / "src/new.tmp", "A HELLO BYE!\n");
           fs::rename(root() / "src/new.tmp", root() / "src/alpha.txt");
         }},
        {"a folder removed", [&] { fs::remove_all(root() / "lib"); }},
    };
    const std::vector<std::vector<std::string>> word_sets = {{"hello", "parser"}, {"bye"}, {"zz", "world"}};
    forget_tree_reads();
    for (const Step& step : steps) {
      step.change();
      if (step.inside) ++generation;
      for (int round = 0; round < 2; ++round) {
        for (const auto& words : word_sets) {
          // A new process: nothing in memory, the stored file alone.
          if (how == Kept::Stored) forget_tree_reads();
          EXPECT_EQ(kept(words, kMaxEvaluatedFiles, options), fresh(words, kMaxEvaluatedFiles))
              << name << ": " << step.name << ", round " << round;
        }
      }
    }
    if (how == Kept::Stored) {
      EXPECT_FALSE(fs::is_empty(stored()));
    }
  }
}

// Only the walk's first files are taken; a file made ahead of them in a
// folder already listed changes which ones.
TEST_F(TreeReads, TheFirstFilesOfTheWalkFollowTheListing) {
  for (int i = 0; i < 12; ++i) write(root() / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), "hello\n");
  const std::vector<std::string> words = {"hello"};
  EXPECT_EQ(kept(words, 5, settled_), fresh(words, 5));
  for (int i = 0; i < 6; ++i) write(root() / ("d" + std::to_string(i % 3)) / ("g" + std::to_string(i)), "bye\n");
  fs::remove(root() / "d0/f0");
  EXPECT_EQ(kept(words, 5, settled_), fresh(words, 5));
  EXPECT_EQ(kept(words, 7, settled_), fresh(words, 7));
}

// An unchanged, settled tree is read once; a file whose times are too
// recent to tell a later write apart is read every time; and the stored
// file's filters leave unread every file that cannot hold a word.
TEST_F(TreeReads, WhatIsReadAgain) {
  for (int i = 0; i < 600; ++i) write(root() / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i)), "plain text\n");
  write(root() / "d0/word.txt", "a hello\n");
  TreeReadOptions options = settled_;
  options.folder = stored();
  const std::vector<std::string> words = {"hello"};
  const auto reads = [&] {
    const std::uint64_t before = tree_file_reads();
    kept(words, kMaxEvaluatedFiles, options);
    return tree_file_reads() - before;
  };
  EXPECT_EQ(reads(), 601u);
  EXPECT_EQ(reads(), 0u);
  forget_tree_reads();
  const std::uint64_t from_stored = reads();
  EXPECT_GE(from_stored, 1u) << "the file that holds the word";
  EXPECT_LT(from_stored, 60u) << "most files cannot hold it";

  // The clock right at the files' times: none of them is settled.
  forget_tree_reads();
  options.now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  options.folder.clear();
  EXPECT_EQ(reads(), 601u);
  EXPECT_EQ(reads(), 601u);
}

// A stored file cut short or overwritten is no answer: the tree is read.
TEST_F(TreeReads, AStoredFileThatDoesNotParseIsPassedOver) {
  for (int i = 0; i < 520; ++i) write(root() / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)), "plain\n");
  write(root() / "d1/word.txt", "hello\n");
  TreeReadOptions options = settled_;
  options.folder = stored();
  const std::vector<std::string> words = {"hello", "plain"};
  const std::vector<Seen> want = fresh(words, kMaxEvaluatedFiles);
  EXPECT_EQ(kept(words, kMaxEvaluatedFiles, options), want);
  fs::path file;
  for (const auto& entry : fs::directory_iterator(stored())) file = entry.path();
  ASSERT_FALSE(file.empty());
  const std::string whole = kelvo_base::read_file(file);
  for (const std::size_t cut : {std::size_t{0}, std::size_t{10}, whole.size() / 3, whole.size() / 2, whole.size() - 1}) {
    kelvo_base::write_file_atomic(file, whole.substr(0, cut), 0600);
    forget_tree_reads();
    EXPECT_EQ(kept(words, kMaxEvaluatedFiles, options), want) << "cut at " << cut;
  }
  // One bit flipped anywhere, a filter's last among them.
  for (const std::size_t at : {std::size_t{40}, whole.size() / 2, whole.size() - 9, whole.size() - 1}) {
    std::string garbled = whole;
    garbled[at] = static_cast<char>(garbled[at] ^ 0x01);
    kelvo_base::write_file_atomic(file, garbled, 0600);
    forget_tree_reads();
    EXPECT_EQ(kept(words, kMaxEvaluatedFiles, options), want) << "flipped at " << at;
  }
}

}  // namespace
}  // namespace kelvo_context
