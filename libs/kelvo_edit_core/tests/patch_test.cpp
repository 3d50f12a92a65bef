/*
 * Follows a patch from its text to the disk: parsing whole or streamed text, deriving new contents
 * in memory, summarising and reversing an outcome, and applying patches to a scratch workspace.
 * The workspace tests share a fixture that keeps the root one level below a base folder, so a test
 * can place files just outside the root and check that they stay untouched. Refusals are compared
 * by message, and the disk is then read again to see what was or was not written. The last tests
 * call the path, read, write and remove functions directly, without a patch.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kelvo_base/files.hpp"
#include "kelvo_edit_core/file_limit.hpp"
#include "kelvo_edit_core/patch.hpp"
#include "kelvo_edit_core/write_location.hpp"

namespace kelvo_edit_core::patch {
namespace {

namespace fs = std::filesystem;

// Returns an empty string when the text parses, so a patch wrongly accepted shows up as a mismatch
// with the expected message. An exception of an unrelated type is not caught and fails the test.
std::string parse_error(std::string_view text) {
  try {
    parse_patch(text);
  } catch (const ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(PatchParserTest, AcceptsTheFormat) {
  // Blanks before the first marker and empty lines after the last one are accepted. The patch
  // holds one hunk of each kind, and the update also carries a move.
  ParsedPatch p = parse_patch(
      "  *** Begin Patch\n*** Add File: new.txt\n+hello\n+\n*** Delete File: old.txt\n*** Update File: src/a.rs\n"
      "*** Move to: src/b.rs\n@@ fn main\n context\n-old\n+new\n\n*** End of File\n*** End Patch\n\n");
  ASSERT_EQ(p.hunks.size(), 3u);
  // Each added line brings its own line end, so "+hello" and a bare "+" give "hello" followed by
  // an empty line.
  EXPECT_EQ(std::get<AddFile>(p.hunks[0]).contents, "hello\n\n");
  EXPECT_EQ(std::get<DeleteFile>(p.hunks[1]).path, "old.txt");
  const auto& update = std::get<UpdateFile>(p.hunks[2]);
  EXPECT_EQ(update.move_path, "src/b.rs");
  ASSERT_EQ(update.chunks.size(), 1u);
  const auto& chunk = update.chunks[0];
  EXPECT_EQ(chunk.change_context, "fn main");
  // The wholly empty line in the patch counts as an empty context line, although it lacks the
  // leading space; it therefore stands in both the old and the new lines.
  EXPECT_EQ(chunk.old_lines, (std::vector<std::string>{"context", "old", ""}));
  EXPECT_EQ(chunk.new_lines, (std::vector<std::string>{"context", "new", ""}));
  // Each pair holds a context line's index in the old lines and its index in the new lines. Index
  // 1 is missing because there "old" becomes "new".
  EXPECT_EQ(chunk.context_positions, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {2, 2}}));
  EXPECT_TRUE(chunk.is_end_of_file);

  EXPECT_TRUE(parse_patch("*** Begin Patch\n*** End Patch").hunks.empty());
  // A here-document wrapper around the patch is dropped, here with a quoted marker word. The error
  // table below has an opening line with a trailing space, which is not taken as a wrapper.
  ParsedPatch heredoc = parse_patch("<<'EOF'\n*** Begin Patch\n*** Delete File: x\n*** End Patch\nEOF\n");
  EXPECT_EQ(heredoc.hunks.size(), 1u);
  // The space after "box" is trimmed from the id.
  ParsedPatch env = parse_patch("*** Begin Patch\n*** Environment ID: box \n*** Delete File: x\n*** End Patch");
  EXPECT_EQ(env.environment_id, "box");
  // The first chunk of an update may leave out its @@ line, and then it has no context to search
  // for. A later stray line gets the "Expected update hunk to start with a @@ context marker"
  // error instead.
  ParsedPatch bare = parse_patch("*** Begin Patch\n*** Update File: a\n-x\n+y\n*** End Patch");
  EXPECT_FALSE(std::get<UpdateFile>(bare.hunks[0]).chunks[0].change_context.has_value());
}

TEST(PatchParserTest, ErrorMessages) {
  const std::string header_help =
      "' is not a valid hunk header. Valid hunk headers: '*** Add File: {path}', '*** Delete File: {path}', "
      "'*** Update File: {path}'";
  struct Case {
    const char* patch;
    std::string error;
  } cases[] = {
      {"", "invalid patch: The last line of the patch must be '*** End Patch'"},
      {"hello\n*** End Patch", "invalid patch: The first line of the patch must be '*** Begin Patch'"},
      {"*** Begin Patch\n*** Delete File: x", "invalid patch: The last line of the patch must be '*** End Patch'"},
      {"*** Begin Patch\n\n*** Delete File: x\n*** End Patch", "invalid hunk at line 2, '" + header_help},
      {"*** Begin Patch\n*** Add File: a\n+x\n\n*** End Patch", "invalid hunk at line 4, '" + header_help},
      {"*** Begin Patch\n*** Update File: a\n*** End Patch",
       "invalid hunk at line 2, Update file hunk for path 'a' is empty"},
      {"*** Begin Patch\n*** Update File: a\n@@\n*** End Patch",
       "invalid hunk at line 4, Update hunk does not contain any lines"},
      {"*** Begin Patch\n*** Update File: a\n@@\n@@ x\n*** End Patch",
       "invalid hunk at line 4, Unexpected line found in update hunk: '@@ x'. Every line should start with ' ' "
       "(context line), '+' (added line), or '-' (removed line)"},
      {"*** Begin Patch\n*** Update File: a\n-x\n\tbad\n*** End Patch",
       "invalid hunk at line 4, Expected update hunk to start with a @@ context marker, got: '\tbad'"},
      {"*** Begin Patch\n*** Update File: a\n-x\n*** End of File\n*** End of File\n*** End Patch",
       "invalid hunk at line 5, Expected update hunk to start with a @@ context marker, got: '*** End of File'"},
      {"*** Begin Patch\n*** Environment ID:\n*** End Patch",
       "invalid patch: apply_patch environment_id cannot be empty"},
      {"*** Begin Patch\n*** Environment ID: a\n*** Environment ID: b\n*** End Patch",
       "invalid patch: apply_patch environment_id cannot be specified more than once"},
      {"*** Begin Patch\n*** End Patch\n\nextra\n*** End Patch",
       "invalid patch: The last line of the patch must be '*** End Patch'"},
      {"<<EOF \n*** Begin Patch\n*** End Patch\nEOF", "invalid patch: The first line of the patch must be '*** Begin Patch'"},
  };
  // The whole message is compared, so a change of wording or of line counting fails here.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.patch), c.error) << c.patch;
}

TEST(PatchParserTest, StreamingSeesOnlyCompleteLines) {
  StreamingPatchParser parser;
  // The delta stops in the middle of "+hel". The file hunk is already reported because its header
  // line is complete, but its contents stay empty until the line end arrives.
  auto hunks = parser.push_delta("*** Begin Patch\n*** Add File: a.txt\n+hel");
  ASSERT_EQ(hunks.size(), 1u);
  EXPECT_EQ(std::get<AddFile>(hunks[0]).contents, "");
  // The carriage return and the line feed come in separate deltas. They must still count as one
  // line end, giving "hello" and a plain line feed with no stray carriage return.
  hunks = parser.push_delta("lo\r");
  hunks = parser.push_delta("\n");
  EXPECT_EQ(std::get<AddFile>(hunks[0]).contents, "hello\n");
  // Inside an added file a line must start with "+" or be a marker, so the complete line "bad
  // line" throws from the push that delivers it.
  EXPECT_THROW(parser.push_delta("bad line\n+ok\n"), ParseError);
}

TEST(PatchUpdateTest, DerivesNewContents) {
  // Wraps a chunk body in a patch for one file and returns the parsed chunks. The body must end
  // with a line end, because the End Patch marker is joined directly to it.
  auto chunks_of = [](std::string_view body) {
    std::string text = "*** Begin Patch\n*** Update File: f\n" + std::string(body) + "*** End Patch";
    return std::get<UpdateFile>(parse_patch(text).hunks[0]).chunks;
  };
  // Each row pins one matching rule. Context lines are matched loosely but written back as the
  // file has them, so "  a  " keeps its blanks. An exact match is preferred even if a loose one
  // comes earlier: for "x " then "x", the second line changes. A chunk marked as end of file takes
  // the last "x" of x, y, x. When the old lines "b" and "" are not found at the end of a file, the
  // search is repeated without the empty one.
  struct Case {
    const char* name;
    std::string text;
    const char* body;
    std::string expected;
  } cases[] = {
      {"replace a middle line", "a\nb\nc\n", "@@\n a\n-b\n+B\n c\n", "a\nB\nc\n"},
      {"context keeps the file's own spacing", "  a  \nb\n", "@@\n a\n-b\n+x\n", "  a  \nx\n"},
      {"typographic quotes match", "say \u201chi\u201d\n", "@@\n-say \"hi\"\n+say hello\n", "say hello\n"},
      {"crlf file keeps crlf", "a\r\nb\r\n", "@@\n-b\n+c\n", "a\r\nc\r\n"},
      {"missing final newline is added", "a\nb", "@@\n-a\n+A\n", "A\nb\n"},
      {"pure addition goes to the end", "a\nb\n", "@@ a\n+z\n", "a\nb\nz\n"},
      {"end anchored chunk matches the end", "x\ny\nx\n", "@@\n-x\n+w\n*** End of File\n", "x\ny\nw\n"},
      {"exact match wins over an earlier fuzzy one", "x \nx\n", "@@\n-x\n+y\n", "x \ny\n"},
      {"trailing empty context line retried without", "a\nb", "@@\n-b\n+c\n \n", "a\nc\n"},
      {"empty file gains lines", "", "@@\n+a\n+b\n", "a\nb\n"},
  };
  // Line ends are part of the comparison: a CRLF file gets CRLF on its new line too, and a file
  // without a final line end gains one even if the change was elsewhere.
  for (const auto& c : cases) {
    EXPECT_EQ(derive_new_contents(c.text, "f", chunks_of(c.body)), c.expected) << c.name;
  }
  try {
    // The old line "a" is in the file, yet the update fails, because a named context must be found
    // as well.
    verify_update("a\n", "f", chunks_of("@@ nowhere\n-a\n+b\n"));
    FAIL();
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "Failed to find context 'nowhere' in f");
  }
  try {
    // The message lists the old lines of the chunk, "q" and "r", and leaves out the added "b".
    verify_update("a\n", "f", chunks_of("@@\n-q\n-r\n+b\n"));
    FAIL();
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "Failed to find expected lines in f:\nq\nr");
  }
}

TEST(PatchOutcomeTest, SummaryPreviewAndReversal) {
  // The changes go in as D, M, A, M. The summary regroups them as added, modified, deleted, while
  // the hunks keep the order given here, which is why the checks below use index 0 for d.txt and 2
  // for a.txt.
  PatchOutcome outcome = PatchOutcome::finish(
      {PatchFileChange{"d.txt", 'D', "gone\n", std::nullopt, std::nullopt, std::nullopt},
       PatchFileChange{"m.txt", 'M', "1\n2\n3\n4\n5\n", "1\n2\nX\n4\n5\n", std::nullopt, std::nullopt},
       PatchFileChange{"a.txt", 'A', std::nullopt, "new\n", std::nullopt, std::nullopt},
       PatchFileChange{"w.txt", 'M', "a\r\n", "b\n", std::nullopt, std::nullopt}},
      true);
  EXPECT_EQ(outcome.summary, "Success. Updated the following files:\nA a.txt\nM m.txt\nM w.txt\nD d.txt\n");
  auto hunks = outcome.hunks_with_max_diff_lines(400);
  ASSERT_EQ(hunks.size(), 4u);
  EXPECT_EQ(hunks[1].id, "hunk-2");
  ASSERT_EQ(hunks[1].lines.size(), 4u);
  EXPECT_EQ(hunks[1].lines[0].text, "2");
  EXPECT_EQ(hunks[1].lines[1].kind, hunks::HunkDiffLineKind::Removed);
  EXPECT_EQ(hunks[1].lines[2].text, "X");
  EXPECT_EQ(hunks[1].lines[3].new_line, 4u);
  EXPECT_EQ(hunks[2].old_lines, 0u);
  // Reversing an addition needs just the path, while reversing a deletion must carry the old
  // contents, as the next check shows.
  EXPECT_EQ(*hunks[2].reverse_patch, "*** Begin Patch\n*** Delete File: a.txt\n*** End Patch\n");
  EXPECT_EQ(*hunks[0].reverse_patch, "*** Begin Patch\n*** Add File: d.txt\n+gone\n*** End Patch\n");
  EXPECT_FALSE(hunks[3].reverse_patch.has_value());  // CRLF cannot come back byte for byte
  EXPECT_TRUE(diff_preview("same", "same", 10).empty());
  // A rewrite of every line of a big file stays cheap and bounded.
  std::string before;
  std::string after;
  for (int i = 0; i < 20000; ++i) {
    before += "old " + std::to_string(i) + "\n";
    after += "new " + std::to_string(i) + "\n";
  }
  auto rewrite = diff_preview(before, after, 400);
  // The limit cuts the preview at exactly 400 lines out of the 40000 removed and added ones. It
  // begins with the removed side, so "old 0" comes first.
  ASSERT_EQ(rewrite.size(), 400u);
  EXPECT_EQ(rewrite.front().text, "old 0");
  // A last line without a line end counts as a line, and a final line end does not open another
  // one; both texts have two lines.
  EXPECT_EQ(line_count("a\nb"), 2u);
  EXPECT_EQ(line_count("a\nb\n"), 2u);
  // The same changes marked as not exact offer no reverse patch for m.txt, since the recorded
  // texts may then differ from what is on the disk.
  auto inexact = PatchOutcome::finish(outcome.changes, false).hunks_with_max_diff_lines(400);
  EXPECT_FALSE(inexact[1].reverse_patch.has_value());
}

// Gives each test an empty workspace at root_ inside base_. Files placed in base_ but not under
// root_ stand for the world outside the workspace.
class WorkspacePatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs that run at the same time out of each
    // other's folders.
    base_ = fs::temp_directory_path() / ("kelvo-patch-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short may have left a folder of this name, and its files would change
    // what the test sees.
    fs::remove_all(base_);
    root_ = base_ / "ws";
    fs::create_directories(root_);
    // The expected messages contain resolved paths, so the root must be free of links even where
    // the temporary folder is reached through one. It has to exist first, as canonical fails on a
    // missing path. base_ is not resolved, so tests that need its real path do that themselves.
    root_ = fs::canonical(root_);
  }
  void TearDown() override { fs::remove_all(base_); }
  // The parent folders are made on demand. The stream is a temporary that closes at the end of its
  // statement, so the text is in the file before the test goes on.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  std::string read(const std::string& rel) { return kelvo_base::read_file(root_ / rel); }
  // Applies the patch and returns the message of the refusal, or an empty string when it went
  // through. With external set, paths outside the workspace are allowed.
  std::string failure(std::string_view patch, bool external = false) {
    try {
      apply_codex_patch_to_workspace_with_external_paths(root_, patch, external);
    } catch (const kelvo_base::Error& e) {
      return e.what();
    }
    return "";
  }
  fs::path base_;
  fs::path root_;
};

TEST_F(WorkspacePatchTest, RoundTripRestoresTheOriginalBytes) {
  write("keep.txt", "one\ntwo\nthree\n");
  write("gone.txt", "bye\n");
  write("move/src.txt", "moving\nbody\n");
  // One patch holds an update, an addition into a folder that does not exist yet, a deletion and a
  // move with a change, so the reversal below has to undo each kind.
  std::string patch =
      "*** Begin Patch\n*** Update File: keep.txt\n@@\n one\n-two\n+2\n*** Add File: sub/new.txt\n+fresh\n"
      "*** Delete File: gone.txt\n*** Update File: move/src.txt\n*** Move to: move/dst.txt\n@@\n-body\n+BODY\n"
      "*** End Patch\n";
  PatchOutcome outcome = apply_codex_patch_to_workspace_with_external_paths(root_, patch, false);
  EXPECT_TRUE(outcome.exact);
  EXPECT_EQ(read("keep.txt"), "one\n2\nthree\n");
  EXPECT_EQ(read("sub/new.txt"), "fresh\n");
  EXPECT_FALSE(fs::exists(root_ / "gone.txt"));
  EXPECT_FALSE(fs::exists(root_ / "move/src.txt"));
  EXPECT_EQ(read("move/dst.txt"), "moving\nBODY\n");

  // Every hunk's reverse patch, applied, gives back the bytes before.
  for (const auto& hunk : outcome.hunks_with_max_diff_lines(400)) {
    // The reverse patches run in the order of the hunks, not backwards. That works because no two
    // hunks here touch the same file.
    ASSERT_TRUE(hunk.reverse_patch.has_value()) << hunk.path;
    apply_codex_patch_to_workspace_with_external_paths(root_, *hunk.reverse_patch, false);
  }
  EXPECT_EQ(read("keep.txt"), "one\ntwo\nthree\n");
  EXPECT_EQ(read("gone.txt"), "bye\n");
  EXPECT_EQ(read("move/src.txt"), "moving\nbody\n");
  EXPECT_FALSE(fs::exists(root_ / "move/dst.txt"));
  EXPECT_FALSE(fs::exists(root_ / "sub/new.txt"));
}

// Where a row has several operations, a valid one comes first. Had it been written before the
// whole patch was checked, b.txt would exist or a.txt would differ at the end.
TEST_F(WorkspacePatchTest, PlanningFailuresChangeNothing) {
  write("a.txt", "a\n");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  fs::create_directory(root_ / "folder");
  // The message names the path with ".." already resolved, so the expected text is built from the
  // real base folder.
  std::string outside = fs::canonical(base_).string() + "/x.txt";
  // Targets are compared after resolving, so "a.txt" and "./a.txt" collide. The destination of a
  // move counts as a target too, which makes a later addition of b.txt a second operation on the
  // same file.
  struct Case {
    std::string patch;
    std::string error;
  } cases[] = {
      {"*** Begin Patch\n*** Add File: b.txt\n+b\n*** Delete File: missing.txt\n*** End Patch",
       "Failed to read " + root_.string() + "/missing.txt"},
      {"*** Begin Patch\n*** Update File: a.txt\n-a\n+b\n*** Delete File: ./a.txt\n*** End Patch",
       "invalid patch: multiple operations target " + root_.string() + "/a.txt"},
      {"*** Begin Patch\n*** Update File: a.txt\n*** Move to: b.txt\n-a\n+c\n*** Add File: b.txt\n+b\n*** End Patch",
       "invalid patch: multiple operations target " + root_.string() + "/b.txt"},
      {"*** Begin Patch\n*** Add File: ../x.txt\n+b\n*** End Patch",
       "path " + outside + " is outside workspace " + root_.string()},
      {"*** Begin Patch\n*** End Patch", "No files were modified."},
      {"*** Begin Patch\n*** Environment ID: e\n*** Delete File: a.txt\n*** End Patch",
       "apply_patch environment_id is unavailable in this session"},
      {"*** Begin Patch\n*** Update File: a.txt\n-zzz\n+b\n*** End Patch",
       "Failed to find expected lines in " + root_.string() + "/a.txt:\nzzz"},
      // The write would replace the FIFO with a file, or fail half way.
      {"*** Begin Patch\n*** Add File: b.txt\n+b\n*** Add File: pipe\n+p\n*** End Patch",
       "Failed to write file " + root_.string() + "/pipe: " + root_.string() + "/pipe is not a regular file"},
      {"*** Begin Patch\n*** Add File: b.txt\n+b\n*** Update File: a.txt\n*** Move to: folder\n-a\n+c\n*** End Patch",
       "Failed to write file " + root_.string() + "/folder: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.patch), c.error) << c.patch;
  // External paths are allowed here, so the refusal comes from the kind of file. Reading /dev/zero
  // to its end would go on for ever.
  EXPECT_EQ(failure("*** Begin Patch\n*** Update File: /dev/zero\n-a\n+b\n*** End Patch", true),
            "Failed to read file to update /dev/zero");
  EXPECT_EQ(read("a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(root_ / "b.txt"));
  EXPECT_FALSE(fs::exists(base_ / "x.txt"));
  // The status is taken without following links and shows that the pipe itself is still there, not
  // a regular file put in its place.
  EXPECT_EQ(fs::symlink_status(root_ / "pipe").type(), fs::file_type::fifo);
}

TEST_F(WorkspacePatchTest, LinksAreWrittenThroughWhileTheirTargetsStayInside) {
  std::ofstream(base_ / "target.txt") << "outside\n";
  // One link leads out of the workspace and the other stays inside. The inner one is made before
  // a.txt exists, which a symbolic link permits.
  fs::create_symlink(base_ / "target.txt", root_ / "link.txt");
  fs::create_symlink(root_ / "a.txt", root_ / "inner-link.txt");
  write("a.txt", "a\n");
  // The message names the target of the link, not link.txt, because the place where the write
  // would land is what gets checked.
  EXPECT_EQ(failure("*** Begin Patch\n*** Add File: link.txt\n+x\n*** End Patch"),
            "path " + fs::canonical(base_).string() + "/target.txt is outside workspace " + root_.string());
  // The link and its target name one file: the second operation would work
  // on what the first one wrote.
  EXPECT_EQ(failure("*** Begin Patch\n*** Add File: inner-link.txt\n+x\n*** Update File: a.txt\n-a\n+b\n"
                    "*** End Patch"),
            "invalid patch: multiple operations target " + root_.string() + "/a.txt");
  EXPECT_EQ(read("a.txt"), "a\n");
  // Alone in its patch, the update through the inner link is accepted and changes a.txt. The
  // outcome is not exact, so its hunks are not offered for reversal.
  PatchOutcome outcome = apply_codex_patch_to_workspace_with_external_paths(
      root_, "*** Begin Patch\n*** Update File: inner-link.txt\n-a\n+b\n*** End Patch", false);
  EXPECT_FALSE(outcome.exact);
  EXPECT_EQ(read("a.txt"), "b\n");
  // Replacing the file at the link's own path would have turned the link into a regular file and
  // left a.txt as it was.
  EXPECT_TRUE(fs::is_symlink(root_ / "inner-link.txt"));
  EXPECT_EQ(kelvo_base::read_file(base_ / "target.txt"), "outside\n");
}

TEST_F(WorkspacePatchTest, WriteLocationsFollowLinksAsFarAsTheyExist) {
  // The expected places outside the root are spelled from the resolved base, since the result of
  // the walk holds no links.
  fs::path base = fs::canonical(base_);
  write("dir/file.txt", "f\n");
  fs::create_symlink("dir/file.txt", root_ / "to-file");
  fs::create_symlink(base / "out" / "missing.txt", root_ / "dangling");
  fs::create_symlink("dangling", root_ / "chain");
  fs::create_directory_symlink("../out/deep", root_ / "to-missing-dir");
  fs::create_directory_symlink("dir", root_ / "to-dir");
  // The two links name each other, so following them comes to no end without a limit.
  fs::create_symlink("loop-b", root_ / "loop-a");
  fs::create_symlink("loop-a", root_ / "loop-b");
  // In "to-dir/../dir/new.txt" the link is followed before "..", which leads from dir back to the
  // root. In "missing/../x/./y.txt" nothing exists to follow, so the dots are resolved by name
  // alone. A path below a regular file, as in "dir/file.txt/under", is returned as written; the
  // error is left to the write.
  struct Case {
    std::string given;
    std::string lands;
  } cases[] = {
      {"dir/file.txt", root_.string() + "/dir/file.txt"},
      {"to-file", root_.string() + "/dir/file.txt"},
      {"to-dir/../dir/new.txt", root_.string() + "/dir/new.txt"},
      {"dangling", base.string() + "/out/missing.txt"},
      {"chain", base.string() + "/out/missing.txt"},
      {"to-missing-dir/a/b.txt", base.string() + "/out/deep/a/b.txt"},
      {"missing/../x/./y.txt", root_.string() + "/x/y.txt"},
      {"dir/file.txt/under", root_.string() + "/dir/file.txt/under"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_location(root_.string() + "/" + c.given).string(), c.lands) << c.given;
  }
  // The loop ends in an error once the count of followed links passes the limit.
  EXPECT_THROW(write_location(root_ / "loop-a"), kelvo_base::Error);
}

TEST_F(WorkspacePatchTest, DanglingLinksOutsideAreRefusedBeforeAnyWrite) {
  write("a.txt", "a\n");
  fs::create_symlink(fs::canonical(base_) / "outside.txt", root_ / "dangling.txt");
  // The valid addition comes first, so a missing first.txt proves that the dangling link was
  // noticed before writing began.
  EXPECT_EQ(failure("*** Begin Patch\n*** Add File: first.txt\n+1\n*** Add File: dangling.txt\n+x\n*** End Patch"),
            "path " + fs::canonical(base_).string() + "/outside.txt is outside workspace " + root_.string());
  EXPECT_FALSE(fs::exists(root_ / "first.txt"));
  EXPECT_FALSE(fs::exists(base_ / "outside.txt"));
  // Under the global scope the link is written through, as the write does.
  ASSERT_EQ(failure("*** Begin Patch\n*** Add File: dangling.txt\n+x\n*** End Patch", true), "");
  EXPECT_EQ(kelvo_base::read_file(base_ / "outside.txt"), "x\n");
}

// A folder swapped for a link out of the root after its location was
// checked (here: before the write is asked for at all): the write looks at
// where its open folder really is, refuses, and writes nothing there; a read
// and a removal refuse the same way. Inside links still lead the write and
// the read, and the file keeps its mode.
TEST_F(WorkspacePatchTest, AWriteBeneathTheRootRefusesAFolderThatLiesOutsideOnceOpen) {
  // The folder link "sub" leads out of the root, and the paths are passed unresolved, so the check
  // on the opened folder is what has to refuse them.
  const fs::path outside = fs::canonical(base_) / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, root_ / "sub");
  // Turns a text into a writer that hands it to the sink in one piece. The writer keeps a view,
  // not a copy, so the text must outlive it; the string literals used here do.
  auto text = [](std::string_view t) { return [t](const std::function<void(std::string_view)>& sink) { sink(t); }; };
  try {
    write_file_beneath(root_, root_ / "sub" / "f.txt", text("x\n"), std::nullopt);
    // This records a failure without leaving the test, so the check that the outside folder is
    // empty still runs.
    ADD_FAILURE() << "the write went through";
  } catch (const kelvo_base::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "path " + (outside / "f.txt").string() + " is outside workspace " + root_.string());
  }
  // The folder must hold neither f.txt nor a temporary file, so the refusal has to come before
  // anything is created in it.
  EXPECT_TRUE(fs::is_empty(outside));
  // Reads so too: the file is opened, then where it lies is checked.
  std::ofstream(outside / "secret.txt") << "secret\n";
  try {
    (void)read_tool_file_beneath(root_, root_ / "sub" / "secret.txt", "sub/secret.txt");
    ADD_FAILURE() << "the read went through";
  } catch (const kelvo_base::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "path " + (outside / "secret.txt").string() + " is outside workspace " + root_.string());
  }
  // The removal must fail before the unlink; the file outside is looked up again right after.
  EXPECT_THROW(remove_file_beneath(root_, root_ / "sub" / "secret.txt"), kelvo_base::Error);
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
  fs::remove(outside / "secret.txt");

  write("real/f.txt", "old\n");
  ::chmod((root_ / "real/f.txt").c_str(), 0640);
  fs::create_symlink("real", root_ / "in");
  // No mode is given, so the replaced file keeps the 0640 set above. The next write creates both a
  // file and its missing folder, reached through the same link.
  write_file_beneath(root_, root_ / "in" / "f.txt", text("new\n"), std::nullopt);
  write_file_beneath(root_, root_ / "in" / "deeper" / "g.txt", text("g\n"), 0644);
  EXPECT_EQ(read("real/f.txt"), "new\n");
  EXPECT_EQ(fs::status(root_ / "real/f.txt").permissions(), fs::perms(0640));
  EXPECT_EQ(read("real/deeper/g.txt"), "g\n");
  EXPECT_EQ(read_tool_file_beneath(root_, root_ / "in" / "f.txt", "in/f.txt"), "new\n");
  EXPECT_TRUE(fs::is_symlink(root_ / "in"));
}

TEST_F(WorkspacePatchTest, FailureAfterWritesCarriesThePartialOutcome) {
  write("a.txt", "a\n");
  write("b.txt", "b\n");
  // The second update no longer applies once the file changes between the
  // plan and the write: simulated by a chunk that the first update breaks.
  std::string patch =
      "*** Begin Patch\n*** Add File: new.txt\n+n\n*** Update File: b.txt\n*** Move to: dir-as-file/b.txt\n-b\n+c\n"
      "*** End Patch";
  // A regular file stands where the move needs a folder. The plan lets this pass, so new.txt is
  // written first and the failure comes with the second operation.
  write("dir-as-file", "i am a file\n");
  try {
    apply_codex_patch_to_workspace_with_external_paths(root_, patch, true);
    FAIL() << "applied";
  } catch (const PatchFailure& e) {
    // A reverse search limited to position 0 asks whether the message starts with this text; the
    // system's reason that follows is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to write file " + root_.string() + "/dir-as-file/b.txt", 0), 0u)
        << e.what();
    // The partial outcome lists the addition that was completed and not the move that failed. It
    // is not exact.
    ASSERT_EQ(e.partial().changes.size(), 1u);
    EXPECT_EQ(e.partial().changes[0].path, "new.txt");
    EXPECT_FALSE(e.partial().exact);
  }
  EXPECT_EQ(read("new.txt"), "n\n");
  // The source of the move keeps its text, because it must not be removed before the destination
  // has been written.
  EXPECT_EQ(read("b.txt"), "b\n");
}

// The tools' reader opens what it reads once, without waiting: a FIFO in a
// file's place (one that came after a caller looked at the path) is refused
// on the open descriptor instead of blocking the worker for good.
TEST_F(WorkspacePatchTest, TheToolFileReaderRefusesAFifoOnceOpen) {
  write("a.txt", "a\n");
  EXPECT_EQ(read_tool_file(root_ / "a.txt", "a.txt"), "a\n");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  try {
    // Nobody writes to this pipe, so a plain blocking open for reading would hang the test here
    // rather than fail it.
    read_tool_file(root_ / "pipe", "pipe");
    ADD_FAILURE() << "the FIFO was read";
  } catch (const kelvo_base::Error& e) {
    EXPECT_NE(std::string(e.what()).find(": not a regular file"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kelvo_edit_core::patch
