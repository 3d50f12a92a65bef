// `kelvo roadmap`, `kelvo replay`, `kelvo commands` and the package commands
// as a user drives them: the real program under an empty environment, in a
// scratch project, with its output and files read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_api_transcript/format.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_cli/commands/packages.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_tui/frame_snapshot.hpp"
#include "program_path.hpp"

namespace {

// Calls the summary function directly, so it stands outside the KELVO_PROGRAM block and runs in
// builds without the program too.
TEST(PackageResourceSummary, GroupsByKindInKindOrder) {
  using kelvo_api::packages::PackageResource;
  using Kind = kelvo_api::packages::PackageResourceKind;
  const auto of = [](Kind kind, std::string name) {
    PackageResource resource;
    resource.kind = kind;
    resource.name = std::move(name);
    return resource;
  };
  // The last case gives theme, skill, extension, skill and expects extension, skills, theme: the
  // order of the kinds is fixed, not that of the input. Kinds with nothing in them are left out, a
  // count of 1 takes the singular, and an empty list reads "none" rather than an empty string.
  struct Case {
    std::vector<PackageResource> resources;
    std::string want;
  } cases[] = {
      {{}, "none"},
      {{of(Kind::Skill, "a")}, "1 skill (a)"},
      {{of(Kind::Theme, "a"), of(Kind::Theme, "b")}, "2 themes (a, b)"},
      {{of(Kind::Theme, "dusk"), of(Kind::Skill, "review"), of(Kind::Extension, "notify"), of(Kind::Skill, "triage")},
       "1 extension (notify); 2 skills (review, triage); 1 theme (dusk)"},
  };
  for (const Case& c : cases) EXPECT_EQ(kelvo::commands::package_resource_summary(c.resources), c.want);
}

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
namespace tr = kelvo_api_transcript;
using kelvo_base::Json;

// Gives a test its own home, config and work folders and runs the real program in `work`. The
// tests call the program several times over the same folders, so the steps of one test build on
// the files left by those before.
class LocalCommandsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    // Several tests compare whole lines that hold absolute paths, and the program may print them
    // with links resolved. The canonical form keeps them equal where the temporary folder is
    // reached through a symlink.
    root_ = fs::canonical(scratch_.path());
  }

  // The child's current folder, against which relative words such as "roadmap/03-auth.md" or
  // "./review-kit" resolve.
  fs::path work() const { return root_ / "work"; }

  // The plain run, for tests that look at status, stdout and stderr together. Config and data
  // share one folder, so user-wide state lands beside config.toml.
  kelvo_base::ProcessOutput kelvo(std::vector<std::string> words, const std::string& input = "") {
    auto o = kelvo_program_options(std::move(words), work(),
                                   {{"HOME", (root_ / "home").string()},
                                    {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                    {"KELVO_DATA_DIR", (root_ / "config").string()}});
    auto output = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, input));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return output;
  }

  std::string ok(std::vector<std::string> words) {
    // Built before the words are moved into the call below, which leaves them unspecified; it
    // names the command in a failure.
    std::string shown;
    for (const auto& w : words) shown += w + " ";
    auto run = kelvo(std::move(words));
    EXPECT_EQ(run.status.code, 0) << shown << run.stderr_bytes;
    return run.stdout_bytes;
  }

  // The failure's stderr; expects status 1 and nothing on stdout.
  std::string fails(std::vector<std::string> words) {
    std::string shown;
    for (const auto& w : words) shown += w + " ";
    auto run = kelvo(std::move(words));
    EXPECT_EQ(run.status.code, 1) << shown << run.stdout_bytes;
    EXPECT_EQ(run.stdout_bytes, "") << shown;
    return run.stderr_bytes;
  }

  // Replaces a file that is already there and makes its missing parent folders. Binary mode keeps
  // "\r\n" as written, which the inventory case relies on.
  void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

bool has_part(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Id of the single task in a freshly made plan: its text, "Draft the implementation plan", in
// lower case with hyphens, behind "task-".
constexpr const char* kDraft = "task-draft-the-implementation-plan";

TEST_F(LocalCommandsProgram, RoadmapPlansAreCreatedNumberedAndListed) {
  // Has to come first: the next step creates the roadmap folder.
  EXPECT_TRUE(has_part(fails({"roadmap", "list"}), "read roadmap dir ")) << "no roadmap folder yet";

  // The inventory's rows 1, 2 and 5 take the new plan 3 before row 5; CRLF becomes LF.
  put(work() / "roadmap" / "00-feature-inventory-and-sequencing.md",
      "# Inventory\r\n\r\n| 1 | `roadmap/01-a.md` |\r\n| 2 | b |\r\n| 5 | e |\r\nnotes\r\n");
  // The highest numbered plan file, so the new plan becomes 03, although the inventory already has
  // a row 5.
  put(work() / "roadmap" / "02-old.md", "# Old\n\n## Tasks\n\n- [x] Done already\n");
  // Has no .md ending and must not turn up in the listing further down; neither does the
  // inventory, file 00.
  put(work() / "roadmap" / "notes-old.txt", "not a plan\n");
  EXPECT_EQ(ok({"roadmap", "new", "auth", "--title", "Auth", "--goal", "Sign users in"}), "created roadmap/03-auth.md\n");
  EXPECT_EQ(read_all(work() / "roadmap" / "00-feature-inventory-and-sequencing.md"),
            "# Inventory\n\n| 1 | `roadmap/01-a.md` |\n| 2 | b |\n| 3 | `roadmap/03-auth.md` | Roadmap agent | TBD |\n"
            "| 5 | e |\nnotes\n");
  const std::string plan = read_all(work() / "roadmap" / "03-auth.md");
  // Finding the text at position 0 with rfind(…, 0) is a starts-with test: it looks nowhere else.
  EXPECT_EQ(plan.rfind("# Auth Implementation Plan\n\n**Goal:** Sign users in\n", 0), 0u) << plan;
  EXPECT_TRUE(has_part(plan, "- Create: `roadmap/03-auth.md`\n\n## Tasks\n\n- [ ] Draft the implementation plan\n"));
  EXPECT_TRUE(plan.ends_with("## Phase Acceptance\n\n- [ ] Plan is complete.\n")) << plan;

  // `fails` also checks that stdout stays empty. The plan paths cover a subfolder, a step out of
  // the folder and a wrong ending; none of these files exists, yet the message is about the path's
  // form, not a missing file.
  struct Refusal {
    std::vector<std::string> words;
    std::string message;
  } refusals[] = {
      {{"roadmap", "new", "auth2"}, "kelvo roadmap new requires --title <title>"},
      {{"roadmap", "new"}, "usage: kelvo roadmap new <slug> --title <title> [--goal <goal>]"},
      {{"roadmap", "new", "Bad_Slug", "--title", "x"}, "slug must contain only lowercase letters, digits, and hyphens"},
      {{"roadmap", "status"}, "roadmap plan path is required"},
      {{"roadmap", "status", "roadmap/sub/x.md"}, "plan must resolve under roadmap/*.md"},
      {{"roadmap", "next", "../x.md"}, "plan must resolve under roadmap/*.md"},
      {{"roadmap", "threads", "roadmap/x.txt"}, "plan must resolve under roadmap/*.md"},
      {{"roadmap", "frobnicate"},
       "usage: kelvo roadmap <list|new|open|board|status|next|dispatch|spawn|check|threads|attach|validate>"},
  };
  for (const Refusal& r : refusals) EXPECT_TRUE(has_part(fails(r.words), r.message)) << r.message;
  // The refused `new` left no file, and the next plan created below gets number 04, so it used up
  // no number either.
  EXPECT_FALSE(fs::exists(work() / "roadmap" / "04-auth2.md"));

  EXPECT_EQ(ok({"roadmap", "new", "core", "--title", "Core"}), "created roadmap/04-core.md\n");
  // The last column is checked tasks over all tasks: 1/1 for the old plan with its one ticked box,
  // 0/1 for the new ones.
  EXPECT_EQ(ok({"roadmap", "list"}),
            "roadmap/02-old.md\tOld\t1/1\nroadmap/03-auth.md\tAuth Implementation Plan\t0/1\n"
            "roadmap/04-core.md\tCore Implementation Plan\t0/1\n");
  Json listed = kelvo_base::parse_json(ok({"roadmap", "list", "--json"}));
  ASSERT_EQ(listed.at("documents").get_array().size(), 3u);
  EXPECT_EQ(listed.at("documents").get_array()[1].at("unchecked_tasks"), Json(1));
  // Three spellings of one plan.
  for (const char* name : {"03-auth", "03-auth.md", "roadmap/03-auth.md"}) {
    EXPECT_EQ(ok({"roadmap", "status", name}), std::string("Auth Implementation Plan\tchecked=0\tunchecked=1\tfocused=") +
                                                     kDraft + "\n")
        << name;
  }
  // A new plan validates clean; the bare 02-old.md does not, and a failing
  // validate shows only the count.
  EXPECT_EQ(ok({"roadmap", "validate", "03-auth"}), "roadmap/03-auth.md\tdiagnostics=0\n");
  EXPECT_TRUE(has_part(fails({"roadmap", "validate"}), " roadmap diagnostics found"));
}

// Follows one plan from two open tasks to none. The steps depend on their order, since the
// commands without a task id act on the first task that is still open.
TEST_F(LocalCommandsProgram, RoadmapTasksAreCheckedAttachedAndDispatched) {
  put(work() / "roadmap" / "01-core.md",
      "# Core\n\n**Goal:** Build it\n\n## Tasks\n\n- [ ] First step\n\n- [ ] Second step\n");
  EXPECT_EQ(ok({"roadmap", "next", "01-core"}), "task-first-step\tFirst step\n");
  EXPECT_TRUE(has_part(fails({"roadmap", "check", "01-core", "task-first-step", "--done"}),
                       "--evidence is required when marking a task done"));
  // Evidence of blanks alone counts as missing.
  EXPECT_TRUE(has_part(fails({"roadmap", "check", "01-core", "task-first-step", "--done", "--evidence", "  "}),
                       "--evidence is required when marking a task done"));
  EXPECT_TRUE(has_part(fails({"roadmap", "check", "01-core", "task-first-step"}),
                       "kelvo roadmap check requires --done or --open"));
  // Succeeds after three refusals on the same task, and the box is ticked in the plan file itself.
  EXPECT_EQ(ok({"roadmap", "check", "01-core", "task-first-step", "--done", "--evidence", "tests pass"}),
            "updated task-first-step\n");
  EXPECT_TRUE(has_part(read_all(work() / "roadmap" / "01-core.md"), "- [x] First step\n"));
  // The evidence is kept with the plan's state, as typed.
  const Json state = kelvo_base::parse_json(read_all(work() / ".kelvo" / "roadmaps" / "state.json"));
  EXPECT_EQ(state.at("task_evidence").at("task-first-step"), Json("tests pass"));
  // With the first task done the focus moves to the second, which the commands below take by
  // default.
  EXPECT_EQ(ok({"roadmap", "status", "01-core"}), "Core\tchecked=1\tunchecked=1\tfocused=task-second-step\n");
  Json status = kelvo_base::parse_json(ok({"roadmap", "status", "01-core", "--json"}));
  EXPECT_EQ(status.at("focused_task_id"), Json("task-second-step"));
  EXPECT_EQ(status.at("document").at("title"), Json("Core"));

  // Without `--task` the thread goes to the focused task. A named task may already be done, as
  // task-first-step is here.
  EXPECT_EQ(ok({"roadmap", "attach", "01-core", "thread-a"}), "attached thread-a to task-second-step\n");
  EXPECT_EQ(ok({"roadmap", "attach", "01-core", "thread-b", "--task", "task-first-step"}),
            "attached thread-b to task-first-step\n");
  const std::string threads = ok({"roadmap", "threads", "01-core"});
  EXPECT_TRUE(has_part(threads, "thread-a\ttask-second-step\t")) << threads;
  EXPECT_TRUE(has_part(threads, "thread-b\ttask-first-step\t")) << threads;
  const std::string spawned = ok({"roadmap", "spawn", "01-core"});
  // The attachment's id is made up by the program, so only the text before and after it is
  // compared.
  EXPECT_EQ(spawned.rfind("spawned worker attachment ", 0), 0u) << spawned;
  EXPECT_TRUE(spawned.ends_with("\ttask-second-step\n")) << spawned;

  const std::string board = ok({"roadmap", "board"});
  EXPECT_EQ(board.rfind("Roadmap control surface\nchecked=1\tunchecked=1\tnext=", 0), 0u) << board;
  EXPECT_TRUE(has_part(board, "\nPlan\troadmap/01-core.md\tCore\tchecked=1\tunchecked=1\tdiagnostics=")) << board;
  // The board shows the done task as well, not just the open one.
  EXPECT_TRUE(has_part(board, "\n  First step\n")) << board;
  EXPECT_TRUE(has_part(board, "\nAgents\nthread-")) << board;
  EXPECT_EQ(kelvo_base::parse_json(ok({"roadmap", "dashboard", "--json"})).at("total_checked_tasks"), Json(1));

  // Dispatch hands out the focused task without ticking it; task-second-step is still open for the
  // steps below.
  Json dispatched = kelvo_base::parse_json(ok({"roadmap", "dispatch", "01-core", "--json"}));
  EXPECT_EQ(dispatched.at("task").at("id"), Json("task-second-step"));
  EXPECT_EQ(dispatched.at("plan"), Json("roadmap/01-core.md"));
  EXPECT_TRUE(has_part(ok({"roadmap", "dispatch", "01-core", "task-first-step"}), "First step"));
  // Task ids are compared with regard to case, and the message repeats the id as typed.
  EXPECT_TRUE(has_part(fails({"roadmap", "dispatch", "01-core", "TASK-FIRST-STEP"}), "task not found: TASK-FIRST-STEP"));

  // Opening a task that is open already is accepted, and `--open` needs no evidence.
  EXPECT_EQ(ok({"roadmap", "check", "01-core", "task-second-step", "--open"}), "updated task-second-step\n");
  EXPECT_EQ(ok({"roadmap", "check", "01-core", "task-second-step", "--done", "--evidence", "ok"}),
            "updated task-second-step\n");
  // Having nothing left is a normal answer for `next`, with status 0, but an error for `spawn` and
  // `attach`, which need a task to act on.
  EXPECT_EQ(ok({"roadmap", "next", "01-core"}), "no unchecked tasks\n");
  EXPECT_TRUE(has_part(fails({"roadmap", "spawn", "01-core"}), "no task available to spawn"));
  EXPECT_TRUE(has_part(fails({"roadmap", "attach", "01-core", "thread-c"}), "no task available to attach"));

  // A plan with diagnostics fails validation with the count only.
  put(work() / "roadmap" / "02-empty.md", "no title here\n");
  auto run = kelvo({"roadmap", "validate", "02-empty"});
  EXPECT_EQ(run.status.code, 1);
  EXPECT_EQ(run.stdout_bytes, "");
  EXPECT_TRUE(has_part(run.stderr_bytes, " roadmap diagnostics found")) << run.stderr_bytes;
}

// A transcript holds one JSON record per line. The helpers below return the header, frame or input
// converted to the record type, so a test can join them in whatever order it needs.
std::string replay_line(const tr::ApiTranscriptRecord& record) { return kelvo_base::to_json_string(record) + "\n"; }

// The size given here is the one the replay draws at: a 10x3 frame under a 20x3 header is reported
// as "expected 10x3, got 20x3".
tr::ApiTranscriptRecord replay_header(std::uint16_t cols, std::uint16_t rows) {
  tr::ApiTranscriptHeader h;
  h.created_at = kelvo_base::DateTime::now_utc();
  h.kelvo_version = "test";
  h.cwd = "/";
  h.terminal = {cols, rows};
  return h;
}

// `shown` goes into the hash alone and `text` is what the replay draws, so a test can make the two
// disagree. Without `text` the replay has nothing to draw.
tr::ApiTranscriptRecord replay_frame(std::uint64_t seq, std::uint16_t cols, std::uint16_t rows, const std::string& shown,
                              std::optional<std::string> text) {
  tr::UiFrame f;
  f.seq = seq;
  f.frame.cols = cols;
  f.frame.rows = rows;
  // Hashes with the terminal UI's own function, so the recorded value and the one computed in the
  // replay follow the same rule.
  f.frame.text_hash = kelvo_tui::frame_text_hash(shown);
  f.frame.text = std::move(text);
  return f;
}

// The simplest input record, used where a test needs one that counts as an input or carries a
// sequence number.
tr::ApiTranscriptRecord replay_paste(std::uint64_t seq) {
  tr::UiInput input;
  input.seq = seq;
  input.event = tr::input::Paste{"hi"};
  return input;
}

TEST_F(LocalCommandsProgram, ReplayChecksRecordedFramesHeadlessly) {
  // The extra "\n" after the header makes an empty line, which must be skipped. The third record
  // hashes the empty string although the frame before it drew two lines, so a frame is checked
  // against its own drawing and not what is left of the last one.
  put(work() / "ok.jsonl", replay_line(replay_header(20, 3)) + "\n" + replay_line(replay_paste(1)) +
                               replay_line(replay_frame(2, 20, 3, "hello\n  world", "hello\n  world")) +
                               // A frame without text draws nothing and is still checked by size and hash.
                               replay_line(replay_frame(3, 20, 3, "", std::nullopt)));
  // Only the paste counts as an input; the header and the frames do not. The name of the speed is
  // shown capitalised though it is typed in lower case.
  EXPECT_EQ(ok({"replay", "ok.jsonl", "--speed", "step", "--headless"}),
            "Replay OK: ok.jsonl (Step, 1 input, side-effect-free)\n");
  // No records at all, not even a header, is still a valid transcript. With no `--speed` the
  // replay runs as Fast.
  put(work() / "empty.jsonl", "");
  EXPECT_EQ(ok({"replay", "empty.jsonl"}), "Replay OK: empty.jsonl (Fast, 0 inputs, side-effect-free)\n");

  struct Bad {
    std::string name;
    std::string text;
    std::vector<std::string> extra;
    std::string message;
  } bad[] = {
      {"text", replay_line(replay_header(20, 3)) + replay_line(replay_frame(1, 20, 3, "hello", "hello  ")), {},
       "frame text mismatch:\nexpected:\nhello  \nactual:\nhello"},
      {"hash", replay_line(replay_header(20, 3)) + replay_line(replay_frame(1, 20, 3, "other", std::nullopt)), {},
       "frame hash mismatch: expected "},
      {"size", replay_line(replay_header(20, 3)) + replay_line(replay_frame(1, 10, 3, "x", "x")), {},
       "frame size mismatch: expected 10x3, got 20x3"},
      {"repeated seq", replay_line(replay_paste(4)) + "\n" + replay_line(replay_paste(4)), {},
       "transcript line 3 has non-monotonic seq 4; previous seq was 4"},
      {"bad line", replay_line(replay_paste(1)) + "\n{not json\n", {}, "parse transcript line 3"},
      {"speed case", "", {"--speed=STEP"}, "--speed must be real, fast, or step"},
      {"speed word", "", {"--speed", "Real"}, "--speed must be real, fast, or step"},
      {"speed last", "", {"--speed"}, "--speed requires real, fast, or step"},
      {"unknown", "", {"extra"}, "unknown replay option: extra"},
  };
  for (const Bad& b : bad) {
    put(work() / "bad.jsonl", b.text);
    std::vector<std::string> words = {"replay", "bad.jsonl"};
    // The extra words come after the path, so "--speed" in the case "speed last" is the final word
    // and has no value to take.
    words.insert(words.end(), b.extra.begin(), b.extra.end());
    EXPECT_TRUE(has_part(fails(words), b.message)) << b.name;
  }
  EXPECT_TRUE(has_part(fails({"replay"}), "usage: kelvo replay <path>"));
  EXPECT_TRUE(has_part(fails({"replay", "ok.jsonl", "--live"}), "live replay requires KELVO_LIVE_REPLAY=1"));
}

// A path the user names that is a device, a FIFO nobody writes or a folder
// is refused at once with one line naming it, never read for ever or waited
// on; a transcript of one endless line is refused at the line bound.
TEST_F(LocalCommandsProgram, PathsThatAreNotRegularFilesAreRefusedAtOnce) {
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here. If
  // the program waited, the run limit in `kelvo` would end it and fail the test.
  const fs::path fifo = work() / "nobody-writes";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The messages are compared whole, so a second line on stderr would fail too. Paths come back as
  // typed: "missing.jsonl" stays relative, while `workflows` and `speech` put theirs in quotes.
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"replay", "/dev/zero"}, "Error: reading transcript /dev/zero: not a regular file\n"},
      {{"replay", "/dev/urandom"}, "Error: reading transcript /dev/urandom: not a regular file\n"},
      {{"replay", fifo.string()}, "Error: reading transcript " + fifo.string() + ": not a regular file\n"},
      {{"replay", work().string()}, "Error: reading transcript " + work().string() + ": not a regular file\n"},
      {{"replay", "missing.jsonl"}, "Error: reading transcript missing.jsonl: No such file or directory (os error 2)\n"},
      {{"workflows", "run", "--script", "/dev/zero"}, "Error: failed to read \"/dev/zero\": not a regular file\n"},
      {{"workflows", "run", "--script", fifo.string()}, "Error: failed to read \"" + fifo.string() + "\": not a regular file\n"},
      {{"speech", "transcribe", "/dev/zero"}, "Error: failed to read \"/dev/zero\": not a regular file\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.words), c.message) << c.words[0] << " " << c.words.back();

  // One line of NUL bytes past the bound, sparse on disk.
  const fs::path endless = work() / "endless.jsonl";
  put(endless, "");
  fs::resize_file(endless, (std::uintmax_t{256} << 20) + 4096);
  EXPECT_EQ(fails({"replay", "endless.jsonl"}), "Error: transcript line 1 is longer than 268435456 bytes\n");
}

// Ties the two commands together: what `exec` records, `replay` must accept.
TEST_F(LocalCommandsProgram, ReplayOfAnExecTranscript) {
  kelvo_fake_model_server::FakeModelServer server;
  // `exec` needs a model provider, here the fake server. The reply has to be queued before the run
  // that asks for it.
  put(root_ / "config" / "config.toml", fake_provider_toml(server.base_url()));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("done"));
  EXPECT_EQ(ok({"exec", "--record-api-transcript", "run.jsonl", "say done"}), "done");
  ASSERT_TRUE(fs::exists(work() / "run.jsonl"));
  // The prompt was given on the command line and not typed into a terminal, so the transcript
  // holds no input.
  EXPECT_EQ(ok({"replay", "run.jsonl"}), "Replay OK: run.jsonl (Fast, 0 inputs, side-effect-free)\n");
}

TEST_F(LocalCommandsProgram, SlashCommandFilesAreListedAndShown) {
  put(work() / ".kelvo" / "commands" / "ship.md",
      "---\ndescription: Ships it\nargument-hint: <branch>\nallowed-tools: [Bash, Read]\nmodel: kelvo/openai/gpt\n---\n"
      "Ship $ARGUMENTS now.\n");
  // Front matter with nothing in it is allowed; the command then simply has no description.
  put(root_ / "config" / "commands" / "a-very-long-command-name-here.md", "---\n\n---\nPlain body\n");
  const std::string listed = ok({"commands", "list"});
  // A name wider than its column is not cut: it pushes the rest of its row to the right. The
  // source column is padded even with no description after it, hence the blanks before the
  // newline.
  EXPECT_EQ(listed.rfind("/a-very-long-command-name-here user           \n", 0), 0u) << listed;
  EXPECT_TRUE(has_part(listed, "\n/ship                    workspace      Ships it\n")) << listed;
  EXPECT_TRUE(has_part(listed, "\n/help                    built-in       ")) << listed;

  // The name comes from the file's name, since the front matter gives none, and `$ARGUMENTS` is
  // shown as written, not filled in.
  EXPECT_EQ(ok({"commands", "show", "ship"}),
            "---\nname: ship\ndescription: Ships it\nargument-hint: <branch>\nallowed-tools: [Bash, Read]\n"
            "model: kelvo/openai/gpt\nsource: workspace\npath: " +
                (work() / ".kelvo" / "commands" / "ship.md").string() + "\n---\nShip $ARGUMENTS now.\n");
  // Fields the file does not set are left out rather than shown empty.
  EXPECT_EQ(ok({"commands", "show", "a-very-long-command-name-here"}),
            "---\nname: a-very-long-command-name-here\nsource: user\npath: " +
                (root_ / "config" / "commands" / "a-very-long-command-name-here.md").string() + "\n---\nPlain body\n");
  const std::string builtin = ok({"commands", "show", "help"});
  // A built-in command has no file behind it, so there is no path line.
  EXPECT_TRUE(has_part(builtin, "\nsource: built-in\n---\n")) << builtin;
  EXPECT_FALSE(has_part(builtin, "\npath: ")) << builtin;

  struct Refusal {
    std::vector<std::string> words;
    std::string message;
  } refusals[] = {
      {{"commands"}, "usage: kelvo commands <list|show NAME>"},
      {{"commands", "frob"}, "usage: kelvo commands <list|show NAME>"},
      {{"commands", "show"}, "kelvo commands show requires a command name"},
      {{"commands", "show", "nope"}, "unknown command \"nope\""},
  };
  for (const Refusal& r : refusals) EXPECT_TRUE(has_part(fails(r.words), r.message)) << r.message;

  // A user folder named from the home folder; a file named like a built-in
  // there gives way to the built-in, and the listing says so.
  put(root_ / "config" / "config.toml", "[commands]\nuser_dir = \"~/my-commands\"\nworkspace_dir = \".kelvo/commands\"\n");
  put(root_ / "home" / "my-commands" / "deploy.md", "---\ndescription: Deploys\n---\nDeploy.\n");
  // The configured folder takes the place of the default one: the command under config/commands is
  // no longer listed.
  const std::string from_home = ok({"commands", "list"});
  EXPECT_TRUE(has_part(from_home, "\n/deploy                  user           Deploys\n")) << from_home;
  EXPECT_FALSE(has_part(from_home, "a-very-long")) << from_home;
  put(root_ / "home" / "my-commands" / "help.md", "---\ndescription: Mine\n---\nMine.\n");
  // Uses the plain run because the warning is on stderr while the listing, with status 0, is on
  // stdout.
  const auto shadowed = kelvo({"commands", "list"});
  EXPECT_EQ(shadowed.status.code, 0) << shadowed.stderr_bytes;
  EXPECT_TRUE(has_part(shadowed.stdout_bytes, "\n/help                    built-in       ")) << shadowed.stdout_bytes;
  EXPECT_TRUE(has_part(shadowed.stdout_bytes, "\n/deploy                  user           Deploys\n"))
      << shadowed.stdout_bytes;
  EXPECT_EQ(shadowed.stderr_bytes, "command /help from user is shadowed by the built-in command\n");

  // Replaces the config with the folders set above. The switch turns off `show` as well as `list`,
  // even for the workspace command that was shown before.
  put(root_ / "config" / "config.toml", "[commands]\nenabled = false\n");
  EXPECT_TRUE(has_part(fails({"commands", "list"}), "commands are disabled by configuration"));
  EXPECT_TRUE(has_part(fails({"commands", "show", "ship"}), "commands are disabled by configuration"));
}

// FNV-1a over 64 bits, worked out here apart from the program so that the checksum is compared
// with an independent value. XOR comes before the multiplication, which wraps modulo 2^64. Taking
// the bytes as unsigned char keeps values from 0x80 up from being sign-extended into the upper
// bits.
std::string fnv1a64_hex(const std::string& bytes) {
  std::uint64_t value = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    value ^= c;
    value *= 0x100000001b3ULL;
  }
  // Sixteen hex digits, padded with zeros on the left, and the closing NUL.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Follows one package through its life, from scaffold to removal, over the same folders. Many
// steps need the state left by the one before, so moving one can break those after it.
TEST_F(LocalCommandsProgram, PackagesAreScaffoldedInstalledListedAndRemoved) {
  EXPECT_EQ(ok({"packages"}), "no packages installed; run `kelvo install <spec>` (see `kelvo packages help`)\n");
  // The first line repeats the folder as typed, "././review-kit", while the suggested install
  // command has it tidied to "./review-kit".
  const std::string init = ok({"packages", "init", "././review-kit"});
  EXPECT_EQ(init.rfind("initialized package review-kit in ././review-kit\n  kelvo.toml                      package "
                       "manifest\n",
                       0),
            0u)
      << init;
  EXPECT_TRUE(has_part(init, "\n  themes/review-kit-theme.css     theme\n")) << init;
  EXPECT_TRUE(init.ends_with("next steps:\n  kelvo install ./review-kit\n  kelvo packages approve review-kit     # allow "
                             "the process extension to launch\n"))
      << init;
  EXPECT_EQ(read_all(work() / "review-kit" / "commands" / "hello.md"),
            "---\ndescription: Say hello.\nargument-hint: <name>\n---\nSay hello to {{arguments}}.\n");
  // Kept to show that the refused second `init` left the manifest as it was.
  const std::string manifest = read_all(work() / "review-kit" / "kelvo.toml");
  EXPECT_TRUE(has_part(fails({"packages", "init", "review-kit"}),
                       "review-kit/kelvo.toml already exists; refusing to overwrite an existing package"));
  EXPECT_EQ(read_all(work() / "review-kit" / "kelvo.toml"), manifest);

  // The generated extension answers with the manifest's id and checksum.
  const fs::path example = work() / "review-kit" / "extensions" / "example";
  // Speaks to the generated script directly, without the program between them: three JSON-RPC
  // requests, one per line, and the last asks it to stop. Needs a Python at this fixed path.
  kelvo_base::ProcessOptions python;
  python.program = "/usr/bin/python3";
  python.args = {(example / "main.py").string()};
  python.cwd = example;
  python.pipe_stdin = true;
  auto served = runtime_.block_on(kelvo_base::run_process(
      python, kRunLimit,
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"extension/initialize\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"toolName\":\"word_count\","
      "\"arguments\":{\"text\":\"a b  c\"}}}\n{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"extension/shutdown\"}\n"));
  ASSERT_EQ(served.status.code, 0) << served.stderr_bytes;
  // The answer to request 1, up to the first newline; the rest of stdout belongs to the later
  // requests.
  const std::string first = served.stdout_bytes.substr(0, served.stdout_bytes.find('\n'));
  Json initialized = kelvo_base::parse_json(first);
  EXPECT_EQ(initialized.at("result").at("extensionId"), Json("review-kit-example"));
  EXPECT_EQ(initialized.at("result").at("manifestChecksum"),
            Json(fnv1a64_hex(read_all(example / "kelvo-extension.toml"))));
  // "a b  c" has two blanks in a row, which must not count as an empty fourth word.
  EXPECT_TRUE(has_part(served.stdout_bytes, "\"content\": \"3 words\"")) << served.stdout_bytes;

  const std::string installed = ok({"install", "./review-kit"});
  EXPECT_EQ(installed.rfind("installed review-kit (path:" + (work() / "review-kit").string() + ") in user scope\n", 0),
            0u)
      << installed;
  EXPECT_TRUE(has_part(installed, "\n  resources: 1 extension (review-kit-example); 1 skill (getting-started); 1 "
                                  "command (hello); 1 theme (review-kit-theme)\n"))
      << installed;
  EXPECT_TRUE(installed.ends_with("  process extensions are pending approval; run `kelvo packages approve "
                                  "review-kit` to allow them to launch\n"))
      << installed;
  // The columns from ID to PINNED, which approval does not change. The approval state follows, so
  // the same row is searched for with "pending" and later with "approved".
  const std::string row = "review-kit\t" + (work() / "review-kit").string() + "\tuser\tenabled\t-\t";
  EXPECT_EQ(ok({"packages", "list"}), "ID\tSOURCE\tSCOPE\tENABLED\tPINNED\tEXTENSIONS\tPATH\n" + row + "pending\t" +
                                          (work() / "review-kit").string() + "\n");
  // The package's tool reaches the model only once its extension is approved.
  kelvo_fake_model_server::FakeModelServer server;
  put(root_ / "config" / "config.toml", fake_provider_toml(server.base_url()));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("not yet"));
  EXPECT_EQ(ok({"exec", "count words"}), "not yet");
  // Approval names what will be started, with its command line.
  EXPECT_EQ(ok({"packages", "approve", "review-kit"}),
            "approved process extensions for review-kit\n  will launch: review-kit-example (python3 main.py)\n");
  EXPECT_TRUE(has_part(ok({"packages"}), row + "approved\t"));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("counted"));
  EXPECT_EQ(ok({"exec", "count words"}), "counted");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Request 0 was sent before the approval and request 1 after it. The tool's name in the body is
  // the sign that the model was offered the tool.
  EXPECT_FALSE(has_part(requests[0].body, "word_count"));
  EXPECT_TRUE(has_part(requests[1].body, "word_count")) << requests[1].body;
  // A package extension the host refuses is left out; the run goes on.
  const fs::path example_manifest = work() / "review-kit" / "extensions" / "example" / "kelvo-extension.toml";
  const std::string good_manifest = read_all(example_manifest);
  std::string refused = good_manifest;
  // The replaced text is 20 characters long: 14 for `api_version = ` and 6 for the quoted version.
  // Should the scaffold stop writing that line, find yields npos and replace throws, so the test
  // cannot go on with an unchanged manifest.
  refused.replace(refused.find("api_version = \"^0.1\""), 20, "api_version = \"^0.2\"");
  put(example_manifest, refused);
  server.enqueue(kelvo_fake_model_server::chat_completions_text("still here"));
  // Needs all three results: status 0 and the model's answer show that the run went on, and stderr
  // says which extension was left out.
  auto degraded = kelvo({"exec", "count words"});
  EXPECT_EQ(degraded.status.code, 0) << degraded.stderr_bytes;
  EXPECT_EQ(degraded.stdout_bytes, "still here");
  EXPECT_TRUE(has_part(degraded.stderr_bytes, "warning: package process extension \"review-kit-example\" not loaded: "))
      << degraded.stderr_bytes;
  put(example_manifest, good_manifest);
  // No later step asks the model anything, so the provider config can go.
  std::filesystem::remove(root_ / "config" / "config.toml");

  // A resource id is the package, a colon, the kind, a slash and the name. Only this resource is
  // disabled; the command hello stays enabled.
  EXPECT_EQ(ok({"packages", "disable", "review-kit:skill/getting-started"}),
            "disabled review-kit:skill/getting-started (user scope)\n");
  const std::string resources = ok({"packages", "resources", "review-kit"});
  EXPECT_TRUE(has_part(resources, "review-kit:skill/getting-started\tdisabled\tskill\tskills/getting-started\n"))
      << resources;
  EXPECT_TRUE(has_part(resources, "review-kit:command/hello\tenabled\tcommand\tcommands/hello.md\n")) << resources;
  // `--none` makes the filter load nothing, and the pattern given along with it has no effect. The
  // same command with neither pattern nor flag clears the filter again.
  const std::string filtered = ok({"packages", "filter", "review-kit", "commands", "--none", "ignored"});
  EXPECT_EQ(filtered.rfind("set command filter for review-kit to load nothing (use +<path> entries to force-include)\n",
                           0),
            0u)
      << filtered;
  EXPECT_FALSE(has_part(filtered, "command/hello")) << filtered;
  EXPECT_EQ(ok({"packages", "filter", "review-kit", "commands"}).rfind(
                "cleared command filter for review-kit (loads all)\n", 0),
            0u);
  EXPECT_EQ(ok({"packages", "revoke", "review-kit"}),
            "revoked process extension approval for review-kit; its extensions will no longer launch\n");

  // `-l` takes no value, so in "a -l b" the b is a second spec and the usage is shown. The id with
  // a quote in it comes back escaped. An unknown flag is named first, with the usage on the next
  // line.
  struct Refusal {
    std::vector<std::string> words;
    std::string message;
  } refusals[] = {
      {{"install", "--frob", "x"},
       "unknown install flag --frob\nusage: kelvo install <spec> [-l|--local] [--allow-scripts]"},
      {{"install", "a", "-l", "b"}, "Error: usage: kelvo install <spec> [-l|--local] [--allow-scripts]\n"},
      {{"install"}, "usage: kelvo install <spec> [-l|--local] [--allow-scripts]"},
      {{"remove", "--all"}, "unknown remove flag --all\nusage: kelvo remove <spec-or-id> [-l|--local]"},
      {{"update", "a", "b"}, "usage: kelvo update [<spec-or-id>] [--packages-only]"},
      {{"packages", "resources"}, "usage: kelvo packages resources <package-id>"},
      {{"packages", "resources", "no\"pe"}, "package \"no\\\"pe\" is not installed"},
      {{"packages", "enable"}, "usage: kelvo packages enable <package-id-or-resource-id>"},
      {{"packages", "approve"}, "usage: kelvo packages approve <package-id>"},
      {{"packages", "filter", "review-kit"}, "usage: kelvo packages filter <package-id> "},
      {{"packages", "init"}, "usage: kelvo packages init <dir>"},
      {{"packages", "frob"},
       "usage: kelvo packages <list|resources|enable|disable|approve|revoke|filter|sync|init|help>"},
  };
  for (const Refusal& r : refusals) EXPECT_TRUE(has_part(fails(r.words), r.message)) << r.message;

  const std::string help = ok({"package", "--help"});
  // The help is pinned by its number of lines and its last line, so adding a line to it means
  // changing the 41.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 41) << help;
  EXPECT_TRUE(help.ends_with("      --approve-ephemeral-extensions is also passed.\n")) << help;

  // A project copy shadows the user's; update touches both scopes.
  EXPECT_TRUE(has_part(ok({"install", "./review-kit", "-l"}), ") in project scope\n"));
  // Both copies are listed, and the user's row is marked instead of hidden.
  const std::string both = ok({"packages"});
  EXPECT_TRUE(has_part(both, "\nreview-kit\t" + (work() / "review-kit").string() + "\tproject\t")) << both;
  EXPECT_TRUE(has_part(both, "\t[shadowed by project]\n")) << both;
  const std::string updated = ok({"update", "--packages-only"});
  EXPECT_TRUE(has_part(updated, "updated\treview-kit\tproject\t")) << updated;
  EXPECT_TRUE(has_part(updated, "updated\treview-kit\tuser\t")) << updated;
  // Without a flag `remove` takes the user's copy even while a project copy shadows it; the
  // project's goes only with `--local`.
  EXPECT_EQ(ok({"remove", "review-kit"}), "removed review-kit (path:" + (work() / "review-kit").string() +
                                               ") from user scope\n");
  EXPECT_EQ(ok({"remove", "review-kit", "--local"}), "removed review-kit (path:" + (work() / "review-kit").string() +
                                                          ") from project scope\n");
  EXPECT_EQ(ok({"packages", "sync"}), "no project packages to sync\n");
}

// Shows the order of the work: package words are resolved first, the terminal UI's options are
// read afterwards.
TEST_F(LocalCommandsProgram, EphemeralPackagesAreResolvedBeforeTheTerminalUiStarts) {
  // A folder with just a commands folder, and no kelvo.toml, is accepted as a package.
  put(work() / "kit" / "commands" / "hi.md", "---\ndescription: Hi\n---\nHi.\n");
  // The package words are taken out and reported; the rest reaches the
  // terminal UI's own options, whose error ends the run before any terminal use.
  auto run = kelvo({"-e", "./kit", "--approve-ephemeral-extensions", "--model"});
  EXPECT_EQ(run.status.code, 1);
  // The line is on stdout although the run fails later, so the package was resolved before
  // `--model` was found to have no value.
  EXPECT_EQ(run.stdout_bytes, "ephemeral package: ./kit -> " + (work() / "kit").string() + "\n");
  EXPECT_TRUE(has_part(run.stderr_bytes, "--model requires a value")) << run.stderr_bytes;

  // The package flags are found among other options as well, as after `--model m`. An empty value
  // given with `=` is taken as a spec and fails to parse, while a flag with nothing after it is
  // reported as lacking one.
  struct Refusal {
    std::vector<std::string> words;
    std::string message;
  } refusals[] = {
      {{"-e"}, "-e requires a package spec"},
      {{"--model", "m", "--extension"}, "--extension requires a package spec"},
      {{"--extension="}, "parse ephemeral package spec \"\""},
      {{"-e", "./missing"}, "does not exist or is not a directory"},
  };
  for (const Refusal& r : refusals) EXPECT_TRUE(has_part(fails(r.words), r.message)) << r.message;
}

#else
// Makes a build without the program report a skipped test instead of silently having none. It can
// share the fixture's suite name, although gtest does not allow TEST and TEST_F in one suite,
// because only one side of the #if is compiled.
TEST(LocalCommandsProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }
#endif

}  // namespace
