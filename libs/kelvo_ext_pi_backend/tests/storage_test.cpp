// Pi's session files: one file read into a saved thread with its history,
// and the folders and files that discovery finds.
#include "kelvo_ext_pi_backend/storage.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_ext_pi_backend::storage {
namespace {

namespace fs = std::filesystem;
namespace item = be::history_item;
using kelvo_base::Json;
using kelvo_base::testing::error_of;
using kelvo_base::testing::ScopedEnv;

// Binary mode keeps line feeds as single bytes, which the size limit test depends on. The stream
// is a temporary, so the file is flushed and closed before the function returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Carries no line feed, so that a test can use it as a complete file or add one. The offset
// matters: 10:00 at +02:00 is 08:00 UTC. It has no version field, unlike the header of the tree
// test.
const char* kHeader = R"({"type":"session","id":"s1","cwd":"/w","timestamp":"2024-03-01T10:00:00+02:00"})";

// Passes an empty set of discovered paths. When an ID is given, the file's header must carry it or
// the result is empty.
std::optional<SavedSession> read(const fs::path& path, std::optional<std::string> id = std::nullopt) {
  return read_session(path, 5, id, {});
}

class PiStorage : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& text) {
    const fs::path path = dir_.path() / name;
    write(path, text);
    return path;
  }
  kelvo_base::testing::TempDir dir_;
};

TEST_F(PiStorage, FilesWithoutAUsableHeaderAreNoSession) {
  // In turn: an empty file, a line that is not JSON, a header without a folder, and a complete
  // header of the wrong type. Each gives an empty result and not an exception, so one stray file
  // can't break a listing.
  for (const char* text : {"", "not json\n", R"({"type":"session","id":"s1"})"
                                             "\n",
                           R"({"type":"other","id":"s1","cwd":"/w"})"
                           "\n"}) {
    EXPECT_FALSE(read(file("a.jsonl", text))) << text;
  }
  EXPECT_FALSE(read(dir_.path() / "missing.jsonl"));
  // The header is good but belongs to "s1", not to the session asked for.
  EXPECT_FALSE(read(file("b.jsonl", std::string(kHeader) + "\n"), std::string("s2")));
  // A lone header without a final line feed is a valid session with no turns.
  auto only = read(file("c.jsonl", kHeader));
  ASSERT_TRUE(only);
  EXPECT_EQ(only->summary.thread_id, "s1");
  EXPECT_TRUE(only->summary.turns.empty());
  EXPECT_EQ(only->summary.preview, "");
  EXPECT_EQ(only->summary.model, "");
  EXPECT_EQ(only->summary.created_at, 1709280000);  // 08:00 UTC
  // With no entries to date it, the last update equals the creation time in the header.
  EXPECT_EQ(only->summary.updated_at, 1709280000);
  // The stored path is the canonical one, so the comparison has to resolve the scratch folder too.
  EXPECT_EQ(only->path, fs::canonical(dir_.path() / "c.jsonl"));
}

TEST_F(PiStorage, LinearFilesBuildTurnsFromEveryEntry) {
  // The assistant message before the first user message opens no turn, and its model gives way to
  // the later `model_change`. The blank line is skipped and not counted. Entries are numbered from
  // 0 after the header, so the user message is entry 3 and the reply after the blank line is entry
  // 4.
  const std::string text = std::string(kHeader) + "\n" +
      R"({"type":"message","message":{"role":"assistant","provider":"x","model":"early","content":[]}})" "\n"
      R"({"type":"model_change","provider":"anthropic","modelId":"claude"})" "\n"
      R"({"type":"thinking_level_change","thinkingLevel":"high"})" "\n"
      R"({"type":"message","id":"own","timestamp":"2024-03-01T08:00:05Z","message":{"role":"user","content":[{"type":"text","text":"  hello"},{"type":"image","mimeType":"image/png","data":"AAA"}]}})" "\n"
      "\n"
      R"({"type":"message","timestamp":"2024-03-01T08:00:09Z","message":{"role":"assistant","stopReason":"toolUse","usage":{"totalTokens":7,"input":3,"output":4},"content":[{"type":"thinking","thinking":"secret","redacted":true},{"type":"text","text":"ok"},{"type":"toolCall","id":"c1","name":"bash","arguments":null},{"type":"thinking","thinking":"why"}]}})" "\n"
      R"({"type":"message","message":{"role":"toolResult","toolCallId":"c1","content":"done","isError":true}})" "\n"
      R"({"type":"message","message":{"role":"toolResult","toolCallId":"c9","toolName":"read","content":[{"type":"text","text":"x"}]}})" "\n"
      R"({"type":"compaction","summary":"short","usage":{"totalTokens":10,"input":10,"output":0}})" "\n"
      R"({"type":"branch_summary","summary":"elsewhere"})" "\n"
      R"({"type":"session_info","name":"Named"})" "\n"
      R"({"type":"thinking_level_change","thinkingLevel":7})" "\n"
      R"({"type":"session_info","name":"  "})" "\n"
      R"({"type":"message","message":{"role":"assis)";  // torn last line
  // The last line is cut off in the middle of a write; it is ignored and the rest of the file
  // still loads.
  auto saved = read(file("s.jsonl", text));
  ASSERT_TRUE(saved);
  const auto& s = saved->summary;
  EXPECT_EQ(s.model, "anthropic/claude");
  EXPECT_FALSE(s.reasoning);           // the last level was not a string
  EXPECT_FALSE(s.name);                // the last session_info is blank
  EXPECT_EQ(s.preview, "  hello");
  ASSERT_EQ(s.turns.size(), 1u);
  const auto& turn = s.turns[0];
  // The number comes from the entry's position: in a linear file even the entry's own ID, "own",
  // is not used.
  EXPECT_EQ(turn.id, "entry-3");
  EXPECT_EQ(turn.status, "interrupted");  // stopped for a tool
  EXPECT_EQ(turn.started_at, 1709280005);
  // The latest time found in the turn. The entries after the assistant's reply carry none, so they
  // can't move it.
  EXPECT_EQ(turn.completed_at, 1709280009);
  // User, text, tool, reasoning, orphan result, compaction and branch summary. The result for c1
  // is merged into its call, and the redacted thinking is left out.
  ASSERT_EQ(turn.items.size(), 7u);
  EXPECT_EQ(std::get<item::User>(turn.items[0]).images.size(), 1u);
  // The second number is the block's place in the message content. The redacted block at 0 still
  // counts, so the text is 1 and the later thinking is 3.
  EXPECT_EQ(std::get<item::Agent>(turn.items[1]).id, "entry-4-1");
  const auto& tool = std::get<item::Tool>(turn.items[2]);
  // Null arguments are kept as a JSON null, which differs from the orphan below, where no input is
  // known at all.
  EXPECT_EQ(tool.input, Json());
  EXPECT_EQ(tool.output, "done");
  EXPECT_EQ(tool.status, "failed");
  EXPECT_EQ(std::get<item::Reasoning>(turn.items[3]).id, "entry-4-3");
  // No call with ID c9 exists, so the result becomes a tool item of its own, named by its
  // `toolName`.
  const auto& orphan = std::get<item::Tool>(turn.items[4]);
  EXPECT_EQ(orphan.name, "read");
  EXPECT_FALSE(orphan.input);
  EXPECT_EQ(orphan.status, "completed");
  EXPECT_EQ(std::get<item::Compaction>(turn.items[5]).summary, "short");
  // An entry with no item type of its own is carried over whole, so no history is lost.
  EXPECT_EQ(kelvo_base::to_json_string(std::get<item::Other>(turn.items[6]).payload),
            R"({"type":"branch_summary","summary":"elsewhere"})");
  ASSERT_TRUE(turn.usage);
  // The reply's 7 plus the compaction's 10.
  EXPECT_EQ(turn.usage->total_tokens, 17u);
  EXPECT_EQ(turn.usage->context_tokens, 7u);  // a compaction leaves it
}

TEST_F(PiStorage, TreeFilesFollowTheActiveBranch) {
  // In a tree file each entry names its parent. Both a1 and a2 answer u1, so the file holds two
  // branches and the place of the leaf decides which one is read.
  const std::string text =
      R"({"type":"session","version":3,"id":"s1","cwd":"/w"})" "\n"
      R"({"type":"message","id":"u1","message":{"role":"user","content":"first"}})" "\n"
      R"({"type":"message","id":"a1","parentId":"u1","message":{"role":"assistant","content":[{"type":"text","text":"old"}]}})" "\n"
      R"({"type":"session_info","id":"n1","parentId":"a1","name":"Abandoned but last"})" "\n"
      R"({"type":"message","id":"a2","parentId":"u1","message":{"role":"assistant","content":[{"type":"text","text":"new"}]}})" "\n";
  auto saved = read(file("t.jsonl", text));
  ASSERT_TRUE(saved);
  // The leaf is the last entry with an id (the abandoned info); but the name
  // comes from the last session_info of the file either way.
  EXPECT_EQ(saved->summary.name, "Abandoned but last");
  // Two entries that name each other as parent would make a plain walk endless.
  const auto branch = active_branch({kelvo_base::parse_json(R"({"id":"a","parentId":"b"})"),
                                     kelvo_base::parse_json(R"({"id":"b","parentId":"a"})")},
                                    2);
  ASSERT_EQ(branch.size(), 2u);  // the cycle ends when an id repeats
  // The walk starts at the last entry, b, and goes up to a, but the result is ordered from the
  // oldest ancestor down to the leaf.
  EXPECT_EQ(branch[0].first, "a");
  EXPECT_EQ(branch[1].first, "b");
  // A parent that is not in the file ends the walk without an error, and the entry itself is kept.
  const auto missing = active_branch({kelvo_base::parse_json(R"({"id":"a","parentId":"gone"})")}, 2);
  EXPECT_EQ(missing.size(), 1u);
  // The new last entry hangs from a2, so the active branch is now u1, a2, u2, and a1 and the info
  // entry fall outside it.
  const std::string moved = text +
      R"({"type":"message","id":"u2","parentId":"a2","message":{"role":"user","content":"second"}})" "\n";
  auto second = read(file("t2.jsonl", moved));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->summary.turns.size(), 2u);
  // Tree files use the entry's own ID for the turn, where linear files use a position.
  EXPECT_EQ(second->summary.turns[0].id, "u1");
  EXPECT_EQ(std::get<item::Agent>(second->summary.turns[0].items[1]).text, "new");
  // The user message and "new"; the abandoned "old" must not appear beside it.
  EXPECT_EQ(second->summary.turns[0].items.size(), 2u);
}

TEST_F(PiStorage, OversizedEntriesFailTheRead) {
  const std::string header = std::string(kHeader) + "\n";
  // 33,554,432 bytes with the line feed: a (skipped, unparsable) line that is
  // read; one byte more fails.
  const fs::path fits = file("fits.jsonl", header + std::string(kMaxEntryLine - 1, 'x') + "\n");
  EXPECT_TRUE(read(fits));
  const fs::path over = file("over.jsonl", header + std::string(kMaxEntryLine, 'x') + "\n");
  // Unlike a line that can't be parsed, which is skipped, an oversized one fails the whole read
  // with an error that names the file.
  EXPECT_EQ(error_of([&] { read(over); }), "Pi session has an oversized record: " + over.string());
}

TEST_F(PiStorage, DiscoveryFindsFoldersFilesAndTheNewestCopy) {
  const fs::path home = dir_.path() / "home";
  const fs::path cwd = dir_.path() / "work";
  fs::create_directories(cwd);
  // Each variable is put back when its guard leaves scope. The two Pi variables are unset first,
  // so settings of the machine running the test can't change the expected folders.
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv agent_env("PI_CODING_AGENT_DIR", std::nullopt);
  ScopedEnv session_env("PI_CODING_AGENT_SESSION_DIR", std::nullopt);
  EXPECT_EQ(SessionPaths::for_cwd(cwd).default_dir, home / ".pi" / "agent" / "sessions");
  EXPECT_FALSE(SessionPaths::for_cwd(cwd).custom_dir);
  {
    ScopedEnv agent("PI_CODING_AGENT_DIR", "~/pi-home");
    EXPECT_EQ(SessionPaths::for_cwd(cwd).default_dir, home / "pi-home" / "sessions");
  }
  {
    // A relative folder is resolved against the session's working folder, while "~/" above stands
    // for the home folder.
    ScopedEnv agent("PI_CODING_AGENT_DIR", "agent");
    EXPECT_EQ(SessionPaths::for_cwd(cwd).default_dir, cwd / "agent" / "sessions");
  }
  // Even the global setting is relative to the working folder, not to the folder that holds the
  // settings file.
  write(home / ".pi" / "agent" / "settings.json", R"({"sessionDir":"global"})");
  EXPECT_EQ(SessionPaths::for_cwd(cwd).custom_dir, cwd / "global");
  // The project's settings take precedence over the global ones; the environment variable below
  // takes precedence over both.
  write(cwd / ".pi" / "settings.json", R"({"sessionDir":"~/project"})");
  EXPECT_EQ(SessionPaths::for_cwd(cwd).custom_dir, home / "project");
  {
    ScopedEnv custom("PI_CODING_AGENT_SESSION_DIR", "/env/dir");
    EXPECT_EQ(SessionPaths::for_cwd(cwd).custom_dir, fs::path("/env/dir"));
  }
  // An empty folder counts as not set, so the global value applies again.
  write(cwd / ".pi" / "settings.json", R"({"sessionDir":""})");
  EXPECT_EQ(SessionPaths::for_cwd(cwd).custom_dir, cwd / "global");

  const fs::path sessions = home / ".pi" / "agent" / "sessions";
  const auto session = [](const char* id) {
    return std::string(R"({"type":"session","id":")") + id + R"(","cwd":"/w"})" "\n"
           R"({"type":"message","message":{"role":"user","content":"hi )" + id + R"("}})" "\n";
  };
  write(sessions / "p1" / "old.jsonl", session("a"));
  write(sessions / "p1" / "new.jsonl", session("a"));
  write(sessions / "p2" / "b.jsonl", session("b"));
  write(sessions / "p2" / "c.jsonl", session("c"));
  write(sessions / "top.jsonl", session("top"));       // not one level down
  write(sessions / "p2" / "d.JSONL", session("upper"));  // wrong extension
  fs::create_directories(sessions / "p2" / "dir.jsonl");
  // Files written one after another would have nearly equal times, so the order is fixed by
  // setting each time explicitly.
  const auto age = [&](const fs::path& p, int seconds) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  };
  age(sessions / "p1" / "old.jsonl", 300);
  age(sessions / "p1" / "new.jsonl", 10);
  age(sessions / "p2" / "b.jsonl", 200);
  // Copied from b and not set through `age`, which reads the clock on each call and would give two
  // slightly different times. The tie has to be exact.
  fs::last_write_time(sessions / "p2" / "c.jsonl", fs::last_write_time(sessions / "p2" / "b.jsonl"));
  // The custom folder spelled as one of the subfolders: its files once.
  write(cwd / ".pi" / "settings.json", R"({"sessionDir":")" + (sessions / "p2").string() + R"("})");
  const auto found = candidates(SessionPaths::for_cwd(cwd));
  std::vector<std::string> names;
  for (const auto& c : found) names.push_back(c.path.filename().string());
  // Newest first: 10 seconds, the two at 200, then 300. In the tie, c comes before b, so the
  // greater path wins. Both copies of session "a" are still present at this stage.
  EXPECT_EQ(names, (std::vector<std::string>{"new.jsonl", "c.jsonl", "b.jsonl", "old.jsonl"}));

  const auto listed = list(SessionPaths::for_cwd(cwd), std::nullopt);
  // Four files give three sessions, because old.jsonl repeats the ID "a" and the newer copy is the
  // one kept.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].thread_id, "a");
  EXPECT_EQ(listed[0].preview, "hi a");
  // A listing leaves the turns out, though it has read enough for the preview; `find` below
  // returns them.
  EXPECT_TRUE(listed[0].turns.empty());
  EXPECT_EQ(list(SessionPaths::for_cwd(cwd), 2).size(), 2u);
  // A limit of zero means no sessions, which is not the same as no limit.
  EXPECT_TRUE(list(SessionPaths::for_cwd(cwd), 0).empty());
  EXPECT_EQ(find(cwd, "a").path.filename(), "new.jsonl");
  EXPECT_EQ(find(cwd, "a").summary.turns.size(), 1u);
  EXPECT_EQ(error_of([&] { find(cwd, "zz"); }), "Pi session \"zz\" was not found");
  EXPECT_EQ(read_created_branch(sessions / "p2" / "b.jsonl", "b").summary.thread_id, "b");
  // A mismatched ID is an error here, where reading a session file directly gives an empty result.
  EXPECT_EQ(error_of([&] { read_created_branch(sessions / "p2" / "b.jsonl", "x"); }),
            "Pi branch file has no matching session");
}

TEST_F(PiStorage, AParentIsNamedOnlyWhenItsFileWasDiscovered) {
  const fs::path parent = file("parent.jsonl", R"({"type":"session","id":"p","cwd":"/w"})" "\n");
  const Json header = kelvo_base::parse_json(R"({"type":"session","id":"c","cwd":"/w","parentSession":")" +
                                             parent.string() + R"("})");
  // The parent is looked up among these paths, so the result depends on discovery and not just on
  // the file being there.
  DiscoveredPaths known{parent};
  EXPECT_EQ(parent_session_id(header, known), "p");
  // The same header and the same existing file, but nothing was discovered, so no parent is named.
  EXPECT_FALSE(parent_session_id(header, {}));
  // A session can't be its own parent: the header's ID equals the one in the parent file.
  EXPECT_FALSE(parent_session_id(kelvo_base::parse_json(R"({"id":"p","parentSession":")" + parent.string() + R"("})"),
                                 known));  // the same id
  // A time without a zone is ambiguous and is not guessed at; a number is not accepted either.
  EXPECT_EQ(timestamp(kelvo_base::parse_json(R"({"timestamp":"2024-03-01T10:00:00"})")), std::nullopt);
  EXPECT_EQ(timestamp(kelvo_base::parse_json(R"({"timestamp":5})")), std::nullopt);
}

}  // namespace
}  // namespace kelvo_ext_pi_backend::storage
