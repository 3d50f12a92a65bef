/*
 * Runs the file-writing tools on a real folder and checks both what a call answers and what is
 * then on disk. The tests send JSON arguments to a tool and read the files back, as an answer
 * alone would not show a stray write. Failures come in two forms that the tests keep apart:
 * out.error, and a result with is_error set. Files under root_ lie inside the workspace, and those
 * made directly under base_ lie outside it; install switches the path scope within a test.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <optional>

#include "kelvo_base/json_escaped.hpp"
#include "kelvo_base/shared_parse.hpp"
#include "kelvo_base/shared_text.hpp"
#include "tool_fixture.hpp"

namespace kelvo_tools::testing {
namespace {

using kelvo_base::Json;

class EditToolsTest : public ToolFixture {};

TEST_F(EditToolsTest, WriteFileCreatesFoldersAndReportsTheDisplayPath) {
  Outcome out = call("write_file", R"({"path":"./a/b/c.txt","content":"hello\n"})");
  ASSERT_FALSE(out.failed()) << out.error;
  EXPECT_EQ(out.result.output, "wrote a/b/c.txt");
  EXPECT_EQ(out.result.data, (Json{{"path", "a/b/c.txt"}}));
  EXPECT_EQ(read("a/b/c.txt"), "hello\n");
  EXPECT_EQ(call("write_file", R"({"path":"/etc/kelvo-outside","content":"x"})").error,
            "path /etc/kelvo-outside is outside workspace " + root_.string());
  EXPECT_EQ(call("write_file", R"({"path":"x"})").error, "missing field `content`");
  // The content is taken out of the arguments before they are read: what is
  // refused, and what is written, is as before.
  EXPECT_EQ(call("write_file", R"({"content":"x"})").error, "missing field `path`");
  // With both fields wrong the message is the same as with the path alone wrong, so the path is
  // what gets reported.
  EXPECT_EQ(call("write_file", R"({"path":7,"content":"x"})").error,
            call("write_file", R"({"path":7,"content":9})").error);
  ASSERT_FALSE(call("write_file", R"({"path":"empty.txt","content":""})").failed());
  EXPECT_EQ(read("empty.txt"), "");
  ASSERT_FALSE(call("write_file", R"({"content":"second\n","path":"order.txt"})").failed());
  EXPECT_EQ(read("order.txt"), "second\n");
}

// The content is written from the call's tree, which the call's thread item
// and change preview hold too: they keep the model's bytes.
TEST_F(EditToolsTest, WriteFileLeavesTheSharedArgumentsAsTheModelGaveThem) {
  const std::string content(100 * 1024, 'z');
  const kelvo_base::SharedJson model(Json{{"path", "big.txt"}, {"content", content}});
  kelvo_api::tools::ToolCall c;
  c.id = "call-1";
  c.name = "write_file";
  c.arguments = model;
  c.raw_arguments = kelvo_base::to_json_string(model.get());
  auto executor = registry_.get("write_file");
  auto result = runtime_.block_on(executor->execute(c, context()));
  EXPECT_EQ(result.output, "wrote big.txt");
  EXPECT_EQ(read("big.txt"), content);
  // The content must still be in the tree after the write, and the call must still point at that
  // same tree and not at a copy.
  EXPECT_EQ(model->at("content"), Json(content));
  EXPECT_EQ(c.arguments.identity(), model.identity());
}

// A whole file kept as its escaped bytes in the call's text is decoded as it
// is written, never held decoded beside that text.
TEST_F(EditToolsTest, WriteFileDecodesContentKeptEscapedAsItWrites) {
  // Mixes what JSON escapes (tab, quote, backslash, a control character, newline) with two-byte
  // and four-byte UTF-8, and repeats it past 300 KiB, so a decoder that works in pieces meets
  // these sequences at many offsets.
  std::string content;
  while (content.size() < 300 * 1024) content += "tab\there \"q\" caf\xc3\xa9 \xf0\x9f\x98\x80 \\ \x01\n";
  std::string text = R"({"path":"big.txt","content":)";
  kelvo_base::write_json_string(text, content);
  text += "}";
  const kelvo_base::SharedText raw(text);
  const kelvo_base::SharedJson model(kelvo_base::shared_parse(raw));
  const auto* kept = model->at("content").if_escaped_string();
  // Stops the test if the parser did not keep the content escaped, for then the checks below would
  // prove nothing.
  ASSERT_NE(kept, nullptr);
  kelvo_api::tools::ToolCall c;
  c.id = "call-1";
  c.name = "write_file";
  c.arguments = model;
  c.raw_arguments = raw;
  auto result = runtime_.block_on(registry_.get("write_file")->execute(c, context()));
  EXPECT_EQ(result.output, "wrote big.txt");
  EXPECT_EQ(read("big.txt"), content);
  // The file holds the decoded text by now, yet the shared value has not been decoded, so the
  // write did its decoding without storing it there.
  EXPECT_FALSE((*kept)->decoded_yet());
  EXPECT_EQ(kelvo_base::to_json_string(model.get()), text);
}

TEST_F(EditToolsTest, WritesAreAtomicAndKeepTheFileMode) {
  write("run.sh", "#!/bin/sh\n");
  ::chmod((root_ / "run.sh").c_str(), 0751);
  // A hard link shares the inode: an in-place rewrite would change both
  // names, an atomic replacement leaves the other name on the old bytes.
  fs::create_hard_link(root_ / "run.sh", base_ / "old-inode");
  ASSERT_FALSE(call("write_file", R"({"path":"run.sh","content":"#!/bin/sh\necho new\n"})").failed());
  EXPECT_EQ(read("run.sh"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(kelvo_base::read_file(base_ / "old-inode"), "#!/bin/sh\n");
  struct stat st {};
  ::stat((root_ / "run.sh").c_str(), &st);
  // The mask strips the file type and leaves the permission bits, which must survive although the
  // name now belongs to a new file.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  std::vector<std::string> leftovers;
  for (const auto& e : fs::directory_iterator(root_)) leftovers.push_back(e.path().filename().string());
  // A temporary file left by the replacement would be listed too. The hard link is in base_, so it
  // does not show up here.
  EXPECT_EQ(leftovers, std::vector<std::string>{"run.sh"});
}

TEST_F(EditToolsTest, SymbolicLinksCannotCarryWritesOutOfTheWorkspace) {
  fs::create_directories(base_ / "outside");
  std::ofstream(base_ / "outside" / "secret.txt") << "keep\n";
  fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "link.txt");
  fs::create_directory_symlink(base_ / "outside", root_ / "dirlink");
  // Resolved, because the refusals name where a link leads and not the link itself.
  std::string outside = fs::canonical(base_ / "outside").string();
  EXPECT_EQ(call("write_file", R"({"path":"link.txt","content":"x"})").error,
            "path " + outside + "/secret.txt is outside workspace " + root_.string());
  // new.txt does not exist yet, so the check has to follow the folder's link even for a file still
  // to be made.
  EXPECT_EQ(call("write_file", R"({"path":"dirlink/new.txt","content":"x"})").error,
            "path " + outside + "/new.txt is outside workspace " + root_.string());
  EXPECT_EQ(call("edit", R"({"path":"link.txt","old_string":"keep","new_string":"x"})").error,
            "path " + outside + "/secret.txt is outside workspace " + root_.string());
  EXPECT_EQ(kelvo_base::read_file(base_ / "outside" / "secret.txt"), "keep\n");
  EXPECT_FALSE(fs::exists(base_ / "outside" / "new.txt"));

  // Under the global scope the link is written through to its target.
  install(ToolPathScope::Global);
  ASSERT_FALSE(call("write_file", R"({"path":"link.txt","content":"changed\n"})").failed());
  // The link must still be a link: putting a new file in its place would leave the target with its
  // old text.
  EXPECT_TRUE(fs::is_symlink(root_ / "link.txt"));
  EXPECT_EQ(kelvo_base::read_file(base_ / "outside" / "secret.txt"), "changed\n");
}

// A link whose target is missing is followed as the write would follow it,
// so the scope check sees where the file would be created.
TEST_F(EditToolsTest, LinksToMissingTargetsOutsideAreRefusedByEveryWritingTool) {
  fs::create_directories(base_ / "outside");
  write("a.txt", "a\n");
  fs::create_symlink(base_ / "outside" / "missing.txt", root_ / "dangling.txt");
  // Two hops: chain.txt leads to hop.txt, which leads to ../outside/chained.txt. That relative
  // target counts from the link's own folder, root_, and so lands in base_/outside.
  fs::create_symlink("hop.txt", root_ / "chain.txt");
  fs::create_symlink("../outside/chained.txt", root_ / "hop.txt");
  fs::create_directory_symlink(base_ / "outside" / "missing-dir", root_ / "gone");
  std::string outside = fs::canonical(base_ / "outside").string();
  // lands is the path a refusal must name: the end of the links, with new.txt put after the
  // missing folder in the last row.
  struct Case {
    const char* path;
    std::string lands;
  } cases[] = {
      {"dangling.txt", outside + "/missing.txt"},
      {"chain.txt", outside + "/chained.txt"},
      {"gone/new.txt", outside + "/missing-dir/new.txt"},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    std::string refused = "path " + c.lands + " is outside workspace " + root_.string();
    EXPECT_EQ(call("write_file", R"({"path":")" + path + R"(","content":"x"})").error, refused) << path;
    // edit needs an existing file, so it reports the path as missing, spelled as the call gave it,
    // and does not name the target.
    EXPECT_EQ(call("edit", R"({"path":")" + path + R"(","old_string":"a","new_string":"b"})").error,
              "path does not exist: " + path);
    // The path is used in three ways: as a file to add, as a file to update and as the place a.txt
    // is moved to.
    std::string patches[] = {
        "*** Begin Patch\n*** Add File: " + path + "\n+x\n*** End Patch",
        "*** Begin Patch\n*** Update File: " + path + "\n@@\n-a\n+b\n*** End Patch",
        "*** Begin Patch\n*** Update File: a.txt\n*** Move to: " + path + "\n@@\n-a\n+b\n*** End Patch",
    };
    for (const std::string& patch : patches) {
      Outcome out = call("apply_patch", kelvo_base::to_json_string(Json{{"patch", patch}}));
      // Where write_file ends in out.error, apply_patch answers a refused path with an error
      // result, so the call as such succeeds.
      ASSERT_FALSE(out.failed()) << out.error;
      EXPECT_TRUE(out.result.is_error) << patch;
      EXPECT_EQ(out.result.output, "failed to apply patch: " + refused) << patch;
    }
  }
  EXPECT_TRUE(fs::is_empty(base_ / "outside"));
  // The refused move must not have applied its change of a to b either.
  EXPECT_EQ(read("a.txt"), "a\n");

  // A missing target inside the workspace is created through the link.
  fs::create_symlink("made.txt", root_ / "inner.txt");
  Outcome inner = call("write_file", R"({"path":"inner.txt","content":"in"})");
  ASSERT_FALSE(inner.failed()) << inner.error;
  EXPECT_EQ(inner.result.output, "wrote inner.txt");
  EXPECT_EQ(read("made.txt"), "in");
  EXPECT_TRUE(fs::is_symlink(root_ / "inner.txt"));
}

TEST_F(EditToolsTest, EditReplacesOneExactOccurrence) {
  write("f.txt", "alpha\nbeta\ngamma\n");
  // Two lines become one, so that oldLines and newLines differ below. The old text includes its
  // last newline, as does the new, which leaves gamma on a line of its own.
  Outcome out = call("edit", R"({"path":"f.txt","old_string":"alpha\nbeta\n","new_string":"c\n"})");
  ASSERT_FALSE(out.failed()) << out.error;
  EXPECT_EQ(out.result.output, "edited f.txt");
  EXPECT_EQ(read("f.txt"), "c\ngamma\n");
  const Json& hunk = out.result.data.at("hunks").get_array().at(0);
  EXPECT_EQ(out.result.data.at("replacements"), Json(1));
  EXPECT_EQ(hunk.at("id"), Json("call-1-hunk-1"));
  EXPECT_EQ(hunk.at("threadId"), Json("thread-1"));
  EXPECT_EQ(hunk.at("oldLines"), Json(2));
  EXPECT_EQ(hunk.at("newLines"), Json(1));
  EXPECT_EQ(hunk.at("rollback"), Json("available"));
  EXPECT_EQ(hunk.at("createdAt"), Json("1970-01-01T00:00:00Z"));
  // The reverse patch takes out the new line and puts back the two old ones, so applying it undoes
  // the edit.
  EXPECT_EQ(hunk.at("reversePatch"),
            Json("*** Begin Patch\n*** Update File: f.txt\n@@\n-c\n+alpha\n+beta\n*** End Patch\n"));
  // Compared as text, which fixes the order of the keys as well.
  EXPECT_EQ(kelvo_base::to_json_string(hunk.at("diff").get_array().at(0)), R"({"kind":"removed","text":"alpha","oldLine":1})");

  write("twice.txt", "x x\n");
  // x occurs twice, and an ambiguous match is refused with the message that says there is no
  // match.
  Outcome twice = call("edit", R"({"path":"twice.txt","old_string":"x","new_string":"y"})");
  EXPECT_TRUE(twice.result.is_error);
  EXPECT_EQ(twice.result.output, "old_string does not match file");
  EXPECT_EQ(twice.result.data, (Json{{"error", Json{{"kind", "old_string_not_found"}}}}));
  EXPECT_EQ(read("twice.txt"), "x x\n");
  // An empty old_string and a missing file end in out.error, not in an error result as the
  // mismatch above does.
  EXPECT_EQ(call("edit", R"({"path":"twice.txt","old_string":"","new_string":"y"})").error, "old_string is required");
  EXPECT_EQ(call("edit", R"({"path":"none.txt","old_string":"a","new_string":"y"})").error,
            "path does not exist: none.txt");
}

// Another program's write between an edit's read and its write is kept: the
// edit fails by name and writes nothing, under either scope (two write paths).
TEST_F(EditToolsTest, AnEditDoesNotWriteOverAChangeMadeWhileItWasMade) {
  const fs::path file = root_ / "f.txt";
  // Each row gives what happens in the gap between the edit's read and its write. after is the
  // text the other program left there, save in the first row, where nothing happens and the edit
  // goes through.
  struct Window {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> after;  // the file's text after the call; none: no file
  } windows[] = {
      {"nothing", [] {}, "new\n"},
      {"an append", [&] { std::ofstream(file, std::ios::app) << "theirs\n"; }, "old\ntheirs\n"},
      // The same size: only the file's identity tells it apart.
      {"a rename over it",
       [&] {
         // The unnamed stream closes at the end of its statement, so the text is in the file
         // before the rename.
         std::ofstream(root_ / "other.txt") << "OLD\n";
         fs::rename(root_ / "other.txt", file);
       },
       "OLD\n"},
      // The same size and the old modification time put back: the change
      // time still moves.
      {"a rewrite in place",
       [&] {
         struct stat before {};
         ::stat(file.c_str(), &before);
         // in | out opens without truncating, so the same file is overwritten in place: OLD and a
         // newline are four bytes, as before.
         std::ofstream(file, std::ios::in | std::ios::out) << "OLD\n";
         // utimensat takes the access time first, then the modification time.
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, file.c_str(), times, 0);
       },
       "OLD\n"},
      {"a removal", [&] { fs::remove(file); }, std::nullopt},
  };
  for (ToolPathScope scope : {ToolPathScope::Workspace, ToolPathScope::Global}) {
    install(scope);
    // Fetched after install, so that the hook goes to the backend the calls then use. The cast
    // gives null, and the test stops, if that is not the local one.
    auto* backend = dynamic_cast<LocalWorkspaceBackend*>(contributor_->backend().get());
    ASSERT_NE(backend, nullptr);
    for (const Window& window : windows) {
      write("f.txt", "old\n");
      backend->set_edit_window_for_testing([&](const fs::path& path) {
        EXPECT_EQ(path, file);
        window.change();
      });
      Outcome out = call("edit", R"({"path":"f.txt","old_string":"old","new_string":"new"})");
      const std::string row = std::string(window.what) + (scope == ToolPathScope::Global ? " (global)" : "");
      // The first row alone expects the edit's own text, so this tells the undisturbed case from
      // the others.
      if (window.after == "new\n") {
        EXPECT_FALSE(out.failed()) << row << ": " << out.error;
      } else {
        EXPECT_EQ(out.error,
                  "f.txt changed on disk after the edit read it; nothing was written: read it again and redo the edit")
            << row;
      }
      // An empty optional means no file on both sides, so the removal row also checks that the
      // edit did not bring the file back.
      EXPECT_EQ(kelvo_base::read_file_if_exists(file), window.after) << row;
      // No temporary file is left beside it.
      std::size_t entries = 0;
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_)) ++entries;
      // The one entry is f.txt itself; after a removal there is none.
      EXPECT_EQ(entries, window.after ? 1u : 0u) << row;
      // Leaves the folder empty for the next row's count. Removing a file that is already gone is
      // no error.
      fs::remove(file);
    }
  }
}

TEST_F(EditToolsTest, MultiEditIsAllOrNothing) {
  write("m.txt", "one two three\n");
  // The edits run in order on the text so far: one becomes 1, giving "1 two three", and the second
  // edit then matches "1 two", which was not in the file as written.
  Outcome ok = call("multi_edit", R"({"path":"m.txt","edits":[{"old_string":"one","new_string":"1"},
      {"old_string":"1 two","new_string":"12"}]})");
  ASSERT_FALSE(ok.failed()) << ok.error;
  EXPECT_EQ(ok.result.output, "edited m.txt (2 replacements)");
  EXPECT_EQ(read("m.txt"), "12 three\n");
  // Ids count from 1, so the hunk at index 1 ends in 2.
  EXPECT_EQ(ok.result.data.at("hunks").get_array().at(1).at("id"), Json("call-1-hunk-2"));

  // The first two edits fit and give "a b"; the third looks for 12, which the first has replaced.
  // The refusal calls it edit 2, counted from 0.
  Outcome refused = call("multi_edit", R"({"path":"m.txt","edits":[{"old_string":"12","new_string":"a"},
      {"old_string":"three","new_string":"b"},{"old_string":"12","new_string":"c"}]})");
  EXPECT_TRUE(refused.result.is_error);
  EXPECT_EQ(refused.result.output, "edit 2 old_string does not match file");
  EXPECT_EQ(refused.result.data.at("error").at("edit"), Json(2));
  // The two edits that fitted must not have reached the file.
  EXPECT_EQ(read("m.txt"), "12 three\n");
  EXPECT_EQ(call("multi_edit", R"({"path":"m.txt","edits":[]})").error, "edits are required");
}

}  // namespace
}  // namespace kelvo_tools::testing
