/*
 * Checks the workspace hash tree at three levels: a one-off walk against hashes put together by
 * hand, trackers against that walk, and the bare path and diff rules on literals.
 * build_workspace_merkle is thus tested early on and then serves as the yardstick for the
 * trackers. Their walk and read counters show how an answer was reached, which equal trees alone
 * cannot. The run size and watch budget set for testing would outlast a test, so guards put them
 * back.
 */
#include "kelvo_code_index/merkle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kelvo_base/sha256.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_code_index {
namespace {

namespace fs = std::filesystem;
using kelvo_base::testing::error_chain;

class Merkle : public ::testing::Test {
 protected:
  // home_ is built from the path of dir_, so dir_ must be declared first. HOME points into the
  // scratch folder, which keeps settings in the real home from changing a walk. root_ is the
  // canonical form that error messages carry, while root() may still lead through a link.
  Merkle() : home_("HOME", (dir_.path() / "home").string()) {
    fs::create_directories(root());
    root_ = fs::canonical(root());
  }
  fs::path root() const { return dir_.path() / "ws"; }
  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root() / relative).parent_path());
    std::ofstream(root() / relative, std::ios::binary) << text;
  }
  static std::vector<std::string> node_paths(const MerkleBuild& build) {
    std::vector<std::string> out;
    for (const auto& n : build.nodes) out.push_back((n.is_dir ? "d:" : "f:") + n.path.string());
    return out;
  }
  kelvo_base::testing::TempDir dir_;
  kelvo_base::testing::ScopedEnv home_;
  fs::path root_;
};

TEST_F(Merkle, EmptyAndSingleFile) {
  auto empty = build_workspace_merkle(root());
  EXPECT_TRUE(empty.nodes.empty());
  EXPECT_EQ(empty.root_hash, hash_node("dir", "", {}));
  EXPECT_EQ(empty.similarity, kelvo_base::hex_sha256("").substr(0, 16));
  EXPECT_EQ(empty.root, root_);

  write("a.txt", "hello");
  auto one = build_workspace_merkle(root());
  ASSERT_EQ(one.nodes.size(), 2u);
  // A leaf hashes its kind, its path and the hash of its content, so a file moved elsewhere gets
  // another hash even when its bytes stay the same.
  std::string file_hash = hash_node("file", "a.txt", {kelvo_base::hex_sha256("hello")});
  EXPECT_EQ(one.nodes[0], (WorkspaceMerkleNode{"", hash_path(""), one.root_hash, {file_hash}, true}));
  EXPECT_EQ(one.nodes[1], (WorkspaceMerkleNode{"a.txt", kelvo_base::hex_sha256("a.txt"), file_hash, {}, false}));
  EXPECT_EQ(one.files, (std::vector<FileManifestEntry>{
                           {"a.txt", kelvo_base::hex_sha256("a.txt"), kelvo_base::hex_sha256("hello"), 5}}));
  EXPECT_EQ(one.similarity_scheme, "kelvo-simhash-v1");
  EXPECT_EQ(one.similarity, similarity_hash(one.files));
}

TEST_F(Merkle, FoldersCoverEverythingBelow) {
  write("a/b/c.txt", "x");
  auto build = build_workspace_merkle(root());
  std::string file_hash = hash_node("file", "a/b/c.txt", {kelvo_base::hex_sha256("x")});
  // A folder's hash covers the files below it at any depth plus its direct subfolders: a takes
  // c.txt and a/b, and the root takes c.txt and a, but not a/b. Children are ordered by hash, not
  // by name, hence the sorting here.
  std::string ab = hash_node("dir", "a/b", {file_hash});
  std::vector<std::string> a_children{file_hash, ab};
  std::sort(a_children.begin(), a_children.end());
  std::string a = hash_node("dir", "a", a_children);
  std::vector<std::string> root_children{file_hash, a};
  std::sort(root_children.begin(), root_children.end());
  EXPECT_EQ(build.root_hash, hash_node("dir", "", root_children));
  EXPECT_EQ(node_paths(build), (std::vector<std::string>{"d:", "d:a", "d:a/b", "f:a/b/c.txt"}));
}

TEST_F(Merkle, SkipsOrderAndChange) {
  // Skipped names match whole components, also below the top: src/target goes, src/targets stays.
  // Hidden files are kept, .gitignore among them, and the symbolic link gets no node.
  write("a/b", "1");
  write("a.txt", "2");
  write("node_modules/x.js", "3");
  write("src/target/t.rs", "4");
  write("src/targets/a.rs", "5");
  write(".git/HEAD", "6");
  write(".kelvo/state", "7");
  write(".hidden", "8");
  write(".gitignore", "ignored.txt\n");
  write("ignored.txt", "9");
  fs::create_symlink(root() / "a.txt", root() / "link.txt");
  auto build = build_workspace_merkle(root());
  // a/b comes before a.txt because paths are compared by component; plain byte order would turn
  // them round, as "." sorts below "/".
  EXPECT_EQ(node_paths(build), (std::vector<std::string>{"d:", "f:.gitignore", "f:.hidden", "d:a", "f:a/b", "f:a.txt",
                                                         "d:src", "d:src/targets", "f:src/targets/a.rs"}));
  // The root hash must not depend on where the tree lies. copy_symlinks keeps link.txt a link; as
  // a regular file it would add a leaf.
  auto other_root = dir_.path() / "copy";
  fs::copy(root(), other_root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  EXPECT_EQ(build_workspace_merkle(other_root).root_hash, build.root_hash);

  write("a/b", "0");
  auto changed = build_workspace_merkle(root());
  EXPECT_NE(changed.root_hash, build.root_hash);
  // Both builds list the same paths in the same order, so index i means the same node in each.
  // Only a/b and the folders above it may change.
  for (std::size_t i = 0; i < build.nodes.size(); ++i) {
    bool above = build.nodes[i].path == "" || build.nodes[i].path == "a" || build.nodes[i].path == "a/b";
    EXPECT_EQ(changed.nodes[i].hash != build.nodes[i].hash, above) << build.nodes[i].path;
  }
}

TEST_F(Merkle, RootAndScopeErrors) {
  fs::path missing = dir_.path() / "missing";
  EXPECT_EQ(error_chain([&] { build_workspace_merkle(missing); }),
            "canonicalize workspace " + missing.string() + ": No such file or directory (os error 2)");
  write("file.txt", "x");
  EXPECT_EQ(error_chain([&] { build_workspace_merkle(root() / "file.txt"); }),
            "workspace root is not a directory: " + (root_ / "file.txt").string());
  // The folder must exist, or resolving it would fail before the escape check is reached. The link
  // "out" has a name inside the workspace and is still refused, because its target is what gets
  // compared.
  fs::create_directories(dir_.path() / "other");
  EXPECT_EQ(error_chain([&] { canonical_scopes(root_, {"../other"}); }),
            "index scope escapes workspace: " + fs::canonical(dir_.path() / "other").string());
  fs::create_symlink(dir_.path() / "other", root() / "out");
  EXPECT_EQ(error_chain([&] { canonical_scopes(root_, {"out"}); }),
            "index scope escapes workspace: " + fs::canonical(dir_.path() / "other").string());
  EXPECT_EQ(error_chain([&] { canonical_scopes(root_, {"nope"}); }),
            "canonicalize index scope " + (root_ / "nope").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(canonical_scopes(root_, {"."}), std::vector<fs::path>{root_});
  write("src/a.rs", "a");
  write("docs/b.md", "b");
  auto scoped = build_workspace_merkle_with_options(root(), MerkleBuildOptions{{"src"}});
  ASSERT_EQ(scoped.files.size(), 1u);
  EXPECT_EQ(scoped.files[0].path, "src/a.rs");
}

// The tracker walks again only after a change to the tree's shape: the
// kernel's reports of the watched folders stand in for a walk, a file only
// written to is read again alone, folders made since are watched too, and the
// ignore files above the workspace are looked at on their own.
TEST_F(Merkle, TrackerWalksOnlyAfterAChange) {
  write("a.txt", "one");
  write("src/b.txt", "two");
  write(".gitignore", "*.log\n");
  write("app.log", "started\n");
  // No clock grain: every leaf is settled once hashed, so that only changes
  // make walks.
  WorkspaceMerkleTracker tracker(root(), std::chrono::nanoseconds(0));
  std::uint64_t walks = 0;
  // more_walks is what this step adds to the running total. A tracker that leaves out a needed
  // walk fails on the tree, and one that walks too often fails on the count.
  const auto expect_tree = [&](const std::string& step, std::uint64_t more_walks) {
    EXPECT_EQ(*tracker.update(), build_workspace_merkle(root())) << step;
    walks += more_walks;
    EXPECT_EQ(tracker.walks(), walks) << step;
  };
  expect_tree("first", 1);
  expect_tree("nothing changed", 0);
  // Size and modification time alone would miss this change: "owt" is as long as "two", and the
  // old time is back. It has to be found without a walk all the same.
  const auto before = fs::last_write_time(root() / "src/b.txt");
  write("src/b.txt", "owt");  // same size, and the old time put back
  fs::last_write_time(root() / "src/b.txt", before);
  expect_tree("same size and time", 0);
  write("app.log", "started\nstopped\n");
  expect_tree("an ignored file written", 0);
  write("new/deep/c.txt", "three");
  expect_tree("new folder", 1);
  write("new/deep/c.txt", "four!");
  expect_tree("inside the new folder", 0);
  // Writing an ignore file moves no file but can change which ones count, so it costs a walk where
  // writing another file does not.
  write(".gitignore", "*.log\n*.txt\n");
  expect_tree("the root's ignore file", 1);
  write(".gitignore", "*.log\n");
  expect_tree("the root's ignore file again", 1);
  std::ofstream(dir_.path() / ".gitignore") << "a.txt\n";
  expect_tree("ignore file above the root", 1);
  // Left are .gitignore, src/b.txt and new/deep/c.txt: a.txt is now ignored from above, app.log by
  // the root's own rule. This extra update must not walk, as the next step's count leaves no room
  // for it.
  EXPECT_EQ(tracker.update()->files.size(), 3u);
  fs::remove_all(root() / "new");
  expect_tree("folder removed", 1);
  fs::rename(root() / "src/b.txt", root() / "src/d.txt");
  expect_tree("file renamed", 1);
  expect_tree("quiet again", 0);
}

// A tracker seeded with another's record gives back the same record, reads
// only what changed since, and reads again a file whose recorded hash does
// not read as one (a damaged record) rather than trusting it.
TEST_F(Merkle, SeededTrackerFindsWhatAWalkFinds) {
  write("a.txt", "one");
  write("src/b.txt", "two");
  write("src/deep/c.txt", "three");
  WorkspaceMerkleTracker walked(root(), std::chrono::nanoseconds(0));
  walked.update();
  // Leaves are compared by index below, so both records are put in path order first; this also
  // makes leaves[0] a.txt.
  const auto sorted = [](WorkspaceMerkleTracker::Record record) {
    std::sort(record.leaves.begin(), record.leaves.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    return record;
  };
  const WorkspaceMerkleTracker::Record record = sorted(walked.record());
  ASSERT_EQ(record.leaves.size(), 3u);
  EXPECT_EQ(record.leaves[0].second.content_hash, kelvo_base::hex_sha256("one"));
  EXPECT_EQ(record.leaves[0].second.path_hash, hash_path("a.txt"));

  WorkspaceMerkleTracker seeded(root(), std::chrono::nanoseconds(0));
  seeded.seed(record);
  const WorkspaceMerkleTracker::Record again = sorted(seeded.record());
  ASSERT_EQ(again.leaves.size(), record.leaves.size());
  for (std::size_t i = 0; i < again.leaves.size(); ++i) {
    const auto& [path, leaf] = again.leaves[i];
    const auto& [recorded_path, recorded] = record.leaves[i];
    EXPECT_EQ(path, recorded_path);
    EXPECT_EQ(std::tie(leaf.size, leaf.inode, leaf.mtime_ns, leaf.ctime_ns, leaf.content_hash, leaf.path_hash,
                       leaf.settled),
              std::tie(recorded.size, recorded.inode, recorded.mtime_ns, recorded.ctime_ns, recorded.content_hash,
                       recorded.path_hash, recorded.settled))
        << path;
  }
  EXPECT_EQ(again.root_hash, record.root_hash);

  write("src/b.txt", "two, longer");
  write("new.txt", "four");
  std::uint64_t read = 0;
  EXPECT_EQ(*seeded.update(&read), build_workspace_merkle(root()));
  // src/b.txt was rewritten and new.txt added; a.txt and src/deep/c.txt rest on their seeded
  // leaves. update sets the counter afresh, as the 1 expected below after this 2 shows.
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(*walked.update(), *seeded.update());

  // Upper-case digits, a wrong length and a letter that is no hex digit: each makes a.txt alone be
  // read again, while the other three files keep their recorded hashes.
  for (const std::string& bad : {std::string(64, 'A'), std::string("abc"), std::string(64, 'g')}) {
    WorkspaceMerkleTracker::Record damaged = sorted(seeded.record());
    damaged.leaves[0].second.content_hash = bad;  // a.txt
    damaged.root.clear();
    damaged.root_hash.clear();
    WorkspaceMerkleTracker reseeded(root(), std::chrono::nanoseconds(0));
    reseeded.seed(damaged);
    EXPECT_EQ(*reseeded.update(&read), build_workspace_merkle(root())) << bad;
    EXPECT_EQ(read, 1u) << bad;
  }
}

// A first walk into a record hands over every leaf once, in path order
// however many runs it was sorted in, and the root hash a walk gives; the
// tracker resting on it answers as one that walked.
TEST_F(Merkle, AFirstWalkIntoARecordGivesWhatAWalkGives) {
  // Keeps the record in memory: begin takes the totals, leaf one file at a time, and finish hands
  // back the view the tracker then rests on. The view is shared, so the test can look at the same
  // leaves afterwards.
  struct Sink final : WorkspaceMerkleTracker::RecordSink {
    struct View final : WorkspaceMerkleTracker::RecordView {
      WorkspaceMerkleTracker::Record record;
      std::size_t leaf_count() const noexcept override { return record.leaves.size(); }
      std::string_view tree_root() const noexcept override { return record.root; }
      std::string_view tree_root_hash() const noexcept override { return record.root_hash; }
      // An unsettled leaf hands out its recorded hash, since its size and times prove nothing. A
      // settled one is the same only if size, inode and both times agree, and a path not in the
      // record differs.
      Match match(std::string_view relative, std::uint64_t size, std::uint64_t inode, std::int64_t mtime_ns,
                  std::int64_t ctime_ns, std::string_view* content_hash) const noexcept override {
        for (const auto& [path, leaf] : record.leaves) {
          if (path != relative) continue;
          if (!leaf.settled) {
            *content_hash = leaf.content_hash;
            return Match::unsettled;
          }
          return std::tie(leaf.size, leaf.inode, leaf.mtime_ns, leaf.ctime_ns) ==
                         std::tie(size, inode, mtime_ns, ctime_ns)
                     ? Match::same
                     : Match::differs;
        }
        return Match::differs;
      }
      std::optional<WorkspaceMerkleTracker::Record> decode() const override { return record; }
    };
    std::size_t announced = 0;
    std::uint64_t text_bytes = 0;
    bool fail = false;
    std::shared_ptr<View> view = std::make_shared<View>();
    void begin(std::size_t leaves, std::uint64_t text) override {
      announced = leaves;
      text_bytes = text;
    }
    void leaf(std::string_view relative, const WorkspaceMerkleTracker::Leaf& leaf) override {
      view->record.leaves.emplace_back(std::string(relative), leaf);
    }
    std::shared_ptr<const WorkspaceMerkleTracker::RecordView> finish(std::string_view root,
                                                                     std::string_view root_hash) override {
      view->record.root = std::string(root);
      view->record.root_hash = std::string(root_hash);
      if (fail) return nullptr;
      return view;
    }
  };
  // Puts the default run size back, which 0 stands for, even when a failed ASSERT leaves the test
  // early.
  struct RunBytes {
    ~RunBytes() { set_walk_run_bytes_for_testing(0); }
  } reset;
  const fs::path spill = dir_.path() / "spill";
  fs::create_directories(spill);

  {
    SCOPED_TRACE("empty");
    WorkspaceMerkleTracker tracker(root(), std::chrono::nanoseconds(0));
    Sink sink;
    const auto streamed = tracker.walk_into(sink, spill);
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(sink.announced, 0u);
    EXPECT_EQ(streamed->root_hash, hash_node("dir", "", {}));
  }
  // Names that sort around a folder's (its separator comes first), folders
  // left and met again by name, deep ones, one not UTF-8, and more files
  // than one run holds.
  for (const char* file : {"a/b.txt", "a-b.txt", "a.b", "a/b/c.txt", "a/b-/d.txt", "a/b.d/e.txt", "ab/x.txt",
                           "a/z/deep/er/q.txt", "a/z/deep.txt", "bad\xff.txt", "z.txt"}) {
    write(file, std::string("text of ") + file);
  }
  for (int i = 0; i < 40; ++i) write("m/" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt", "n" + std::to_string(i));
  const MerkleBuild walked = build_workspace_merkle(root());
  // Every leaf a run of its own, a few runs, and the default.
  for (std::size_t run_bytes : {std::size_t{1}, std::size_t{4000}, std::size_t{0}}) {
    SCOPED_TRACE(run_bytes);
    set_walk_run_bytes_for_testing(run_bytes);
    WorkspaceMerkleTracker tracker(root(), std::chrono::nanoseconds(0));
    Sink sink;
    const auto streamed = tracker.walk_into(sink, spill);
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(streamed->root_hash, walked.root_hash);
    EXPECT_EQ(streamed->root, root_.native());
    EXPECT_EQ(streamed->leaf_version, tracker.leaf_version());
    const auto& leaves = sink.view->record.leaves;
    ASSERT_EQ(leaves.size(), walked.files.size());
    EXPECT_EQ(sink.announced, leaves.size());
    // The total announced to begin must equal the lengths of path, content hash and path hash
    // summed over the leaves.
    std::uint64_t text = 0;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      const auto& [path, leaf] = leaves[i];
      text += path.size() + leaf.content_hash.size() + leaf.path_hash.size();
      // Strictly less than the leaf before, which rules out one handed over twice as well as one
      // out of order.
      if (i > 0) {
        EXPECT_TRUE(manifest_path_less(fs::path(leaves[i - 1].first), fs::path(path))) << path;
      }
      EXPECT_EQ(leaf.path_hash, hash_path(fs::path(path)));
      std::ifstream in(root() / path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(leaf.content_hash, kelvo_base::hex_sha256(bytes)) << path;
      EXPECT_EQ(leaf.size, bytes.size());
    }
    EXPECT_EQ(sink.text_bytes, text);
    // Nothing of the runs is left in the folder.
    EXPECT_TRUE(fs::is_empty(spill));
    // At rest on the view: the root hash without a walk, the tree decoded.
    EXPECT_EQ(tracker.root_hash(), walked.root_hash);
    EXPECT_EQ(tracker.walks(), 1u);
    // A tracker that has walked declines to do so again; a second pass would append every leaf
    // once more to the view it rests on.
    EXPECT_FALSE(tracker.walk_into(sink, spill).has_value());
    EXPECT_EQ(*tracker.update(), walked);
  }
  {
    SCOPED_TRACE("a record not written");
    WorkspaceMerkleTracker tracker(root(), std::chrono::nanoseconds(0));
    Sink sink;
    sink.fail = true;
    // With no view from finish the tracker has nothing to rest on, so both calls give nothing,
    // though a later update still finds the whole tree.
    EXPECT_FALSE(tracker.walk_into(sink, spill).has_value());
    EXPECT_FALSE(tracker.unchanged_rest().has_value());
    EXPECT_EQ(*tracker.update(), walked);
  }
}

// The trackers of one process share one budget of watched folders: a tree
// past what is left is walked at every update, and a tracker's folders go
// back to the budget with it.
TEST_F(Merkle, TrackersShareTheWatchBudget) {
  for (const char* file : {"a/x/1.txt", "b/y/2.txt"}) write(file, "one");
  struct Budget {
    // The call gives back how many folders are already watched, and the limit is set relative to
    // that, so trackers elsewhere in the process do not use up the three places.
    std::size_t in_use = set_most_watched_folders_for_testing(0);
    ~Budget() { set_most_watched_folders_for_testing(0); }
  } budget;
  // The trees "a" and "b" have two folders each; the budget holds three.
  set_most_watched_folders_for_testing(budget.in_use + 3);
  const auto walks_of = [](WorkspaceMerkleTracker& tracker, int updates) {
    const std::uint64_t before = tracker.walks();
    for (int i = 0; i < updates; ++i) tracker.update();
    return tracker.walks() - before;
  };
  auto first = std::make_unique<WorkspaceMerkleTracker>(root() / "a", std::chrono::nanoseconds(0));
  EXPECT_EQ(walks_of(*first, 3), 1u);
  WorkspaceMerkleTracker over(root() / "b", std::chrono::nanoseconds(0));
  // first holds two of the three places; the one left cannot take the two folders of b, so each of
  // the three updates walks.
  EXPECT_EQ(walks_of(over, 3), 3u);
  // Destroying first must free its two places. over is still alive, so it can hold at most one of
  // the three if after is to fit.
  first.reset();
  WorkspaceMerkleTracker after(root() / "b", std::chrono::nanoseconds(0));
  EXPECT_EQ(walks_of(after, 3), 1u);
  EXPECT_EQ(*after.update(), build_workspace_merkle(root() / "b"));
}

TEST(MerkleRules, SkipScopeAndDiff) {
  // proc is skipped directly under the file system's root but not deeper, whereas node_modules is
  // skipped inside other folders too. A path outside the root counts as skipped.
  EXPECT_TRUE(should_skip("/", "/proc/1"));
  EXPECT_FALSE(should_skip("/", "/home/u/proc"));
  EXPECT_TRUE(should_skip("/w", "/w/src/node_modules/x.js"));
  EXPECT_TRUE(should_skip("/w", "/w/.git/HEAD"));
  EXPECT_FALSE(should_skip("/w", "/w/src/targets/a.rs"));
  EXPECT_TRUE(should_skip("/w", "/elsewhere/a"));
  EXPECT_TRUE(in_scope("/w/docs/a.md", {"/w/src", "/w/docs"}));
  // Scopes match whole components, so /w/src does not take in /w/srcx, and an empty list takes in
  // nothing.
  EXPECT_FALSE(in_scope("/w/srcx/a.rs", {"/w/src", "/w/docs"}));
  EXPECT_FALSE(in_scope("/w/a", {}));

  // The content hash decides, not the size: c goes from 1 to 9 and is still unchanged. The new
  // list is unsorted and names d twice with different hashes, yet d is reported once.
  std::vector<FileManifestEntry> old{{"a", "", "1", 1}, {"b", "", "2", 1}, {"c", "", "3", 1}};
  std::vector<FileManifestEntry> now{{"c", "", "3", 9}, {"b", "", "x", 1}, {"d", "", "4", 1}, {"d", "", "5", 1}};
  auto diff = diff_file_manifests(old, now);
  EXPECT_EQ(diff.changed, (std::vector<fs::path>{"b", "d"}));
  EXPECT_EQ(diff.removed, std::vector<fs::path>{"a"});
  EXPECT_EQ(diff.unchanged, std::vector<fs::path>{"c"});
  EXPECT_EQ(diff_file_manifests({}, old).changed.size(), 3u);
  EXPECT_EQ(diff_file_manifests(old, {}).removed.size(), 3u);
  // a/b sorts before a.txt: component by component.
  EXPECT_TRUE(manifest_path_less("a/b", "a.txt"));
  // The content hash is cut to 16 characters, so XYZ drops out, then joined to the path by a NUL
  // and closed by a line feed. With a single file, its digest alone decides every bit of the
  // result.
  EXPECT_EQ(similarity_hash({{"a/b", "", "0123456789abcdefXYZ", 0}}),
            kelvo_base::hex_sha256(std::string("a/b") + '\0' + "0123456789abcdef\n").substr(0, 16));
}

}  // namespace
}  // namespace kelvo_code_index
