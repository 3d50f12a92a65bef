// The palette sources built from server answers and the project folder:
// threads, agents, files, models and runners, row by row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_tui/app/palette/sources.hpp"

namespace {

namespace fs = std::filesystem;
namespace palette = kelvo_tui::app::palette;
namespace pa = palette::palette_action;
using palette::StaticPaletteSource;

// Keeps the order of source.items, so comparing the result with a list checks order and row count
// as well as wording.
std::vector<std::string> titles(const StaticPaletteSource& source) {
  std::vector<std::string> out;
  for (const auto& [item, action] : source.items) out.push_back(item.title);
  return out;
}

std::vector<std::string> details(const StaticPaletteSource& source) {
  std::vector<std::string> out;
  for (const auto& [item, action] : source.items) out.push_back(item.detail.value_or("<none>"));
  return out;
}

kelvo_protocol::Thread thread(std::string id, std::string cwd, std::string name = "", std::string preview = "") {
  kelvo_protocol::Thread t;
  t.id = std::move(id);
  t.cwd = std::move(cwd);
  // An empty name leaves the optional unset, while a blank one such as "  " is stored, so the
  // tests can tell the two cases apart.
  if (!name.empty()) t.name = std::move(name);
  t.preview = std::move(preview);
  return t;
}

// The flag in each pair picks the kind of message, true for the user and false for the agent. The
// vector is taken by value because its texts are moved out.
kelvo_protocol::Turn turn_of(std::vector<std::pair<bool, std::string>> messages) {
  kelvo_protocol::Turn turn;
  for (auto& [user, text] : messages) {
    if (user) {
      turn.items.emplace_back(kelvo_api::thread::UserMessage{"u", std::move(text), {}, std::nullopt});
    } else {
      turn.items.emplace_back(kelvo_api::thread::AgentMessage{"a", std::move(text), std::nullopt, std::nullopt});
    }
  }
  return turn;
}

// A fixed clock handed to thread_source, so that ages come out exact and do not depend on when the
// test runs.
constexpr std::int64_t kNow = 1'000'000;

// The third thread has a blank name and no preview, so its title is built from the first eight
// characters of its id: "cccccccc-3" gives "Thread cccccccc". In the fourth the escape byte is
// dropped but the printable "[31m" after it stays, and the newline becomes one blank.
TEST(ThreadSource, GroupsByFolderAndTitlesEachThread) {
  std::vector<kelvo_protocol::Thread> threads = {
      thread("aaaaaaaa-1", "/p/x", "First"),
      thread("bbbbbbbb-2", "/p/y", "", "From preview"),
      thread("cccccccc-3", "/p/x", "  ", ""),
      thread("dddddddd-4", "/p/x", "Bad\x1b[31m\nname"),
  };
  const StaticPaletteSource source = palette::thread_source(threads, kNow);
  EXPECT_EQ(source.id, "threads");
  EXPECT_EQ(source.title, "Threads");
  // Folder x's threads together in input order, then folder y; control
  // characters never reach a title and its white space is folded.
  EXPECT_EQ(titles(source),
            (std::vector<std::string>{"First", "Thread cccccccc", "Bad[31m name", "From preview"}));
  const auto& [item, action] = source.items.front();
  EXPECT_EQ(item.id, "aaaaaaaa-1");
  EXPECT_EQ(item.icon, U'#');
  // The keywords hold four slots, and the two without a value here stay as empty strings instead
  // of being left out.
  EXPECT_EQ(item.keywords, (std::vector<std::string>{"aaaaaaaa-1", "", "", "/p/x"}));
  EXPECT_EQ(std::get<pa::OpenThread>(action).thread_id, "aaaaaaaa-1");
}

TEST(ThreadSource, SubtitleShowsFolderAgeCountAndLatestMessage) {
  struct Case {
    const char* name;
    kelvo_protocol::Thread thread;
    std::string detail;
  };
  auto aged = [](std::int64_t age) {
    kelvo_protocol::Thread t = thread("t1", "", "Name");
    // A negative age puts the update after kNow. The "future" case uses this to show that such a
    // thread reads "Just now" and not a negative time.
    t.updated_at = kNow - age;
    return t;
  };
  // By age alone 100000 s would read "1d ago", since 100000 / 86400 rounds down to 1. The active
  // turn takes the place of the age.
  kelvo_protocol::Thread running = aged(100000);
  running.status.active_turn_id = "turn-1";
  kelvo_protocol::Thread counted = thread("t2", "/home/u/proj/", "Name");
  // The stored count of 0 disagrees with the three messages in the turns, and the expected "3
  // messages" shows that the loaded turns win. The newest message equals the title and is passed
  // over, so the one before it is shown, folded to "line one two". The trailing slash of the
  // folder does not hide its name "proj".
  counted.message_count = 0;
  counted.turns = std::vector<kelvo_protocol::Turn>{turn_of({{true, "hi"}, {false, "  line one\n\n  two   "}}),
                                                    turn_of({{true, "Name"}})};
  // Name and preview both hold the placeholder, which gives the detail nothing to show, so the
  // first eight characters of the id fill in. No turns are loaded, so the count comes from
  // message_count, and 1 takes the singular "message".
  kelvo_protocol::Thread untitled = thread("0123456789", "", "Untitled thread", "Untitled thread");
  untitled.message_count = 1;
  kelvo_protocol::Thread long_message = thread("t3", "", "Name");
  // The 150 characters are cut to 120 with no dots added, unlike the package rows further down.
  long_message.turns = std::vector<kelvo_protocol::Turn>{turn_of({{false, std::string(150, 'z')}})};
  // The message differs from the title by its outer blanks alone. It is compared after folding, so
  // neither it nor the equal preview is repeated and just the count remains.
  kelvo_protocol::Thread same_as_title = thread("t4", "", "Name", "Name");
  same_as_title.turns = std::vector<kelvo_protocol::Turn>{turn_of({{true, " Name "}})};
  // The ages sit in pairs on both sides of each change of unit, and division rounds down: 3599 /
  // 60 gives 59 minutes and 86399 / 3600 gives 23 hours, while one second more moves to the next
  // unit.
  Case cases[] = {
      {"59 s", aged(59), "Just now"},
      {"60 s", aged(60), "1m ago"},
      {"3599 s", aged(3599), "59m ago"},
      {"3600 s", aged(3600), "1h ago"},
      {"86399 s", aged(86399), "23h ago"},
      {"86400 s", aged(86400), "1d ago"},
      {"future", aged(-500), "Just now"},
      {"no time", thread("t0", "", "Name"), "<none>"},
      {"running", running, "Running"},
      // The newest message that is not the title, folded.
      {"counted", counted, "proj \u00b7 3 messages \u00b7 line one two"},
      {"untitled", untitled, "1 message \u00b7 0123456"
                             "7"},
      {"cut at 120", long_message, "1 message \u00b7 " + std::string(120, 'z')},
      {"nothing but the title", same_as_title, "1 message"},
  };
  for (Case& c : cases) {
    const StaticPaletteSource source = palette::thread_source({c.thread}, kNow);
    // Stops the test here on a wrong row count, because front() on an empty vector below would be
    // undefined.
    ASSERT_EQ(source.items.size(), 1u) << c.name;
    EXPECT_EQ(details(source).front(), c.detail) << c.name;
  }
}

// Keywords are the tools in their given order followed by the model, and the tab in the
// description is folded to a blank. The inserted sentence ends in a blank so that the task can be
// typed straight after it.
TEST(AgentSource, RowsInsertTheDelegationSentence) {
  kelvo_protocol::AgentDescriptor reviewer;
  reviewer.agent_type = "reviewer";
  reviewer.description = "Reviews\tdiffs";
  reviewer.tools = {"read", "grep"};
  reviewer.model = "small";
  kelvo_protocol::AgentDescriptor bare;
  bare.agent_type = "bare";
  const StaticPaletteSource source = palette::agent_source({reviewer, bare});
  ASSERT_EQ(source.items.size(), 2u);
  const auto& [item, action] = source.items[0];
  EXPECT_EQ(item.title, "reviewer");
  EXPECT_EQ(item.detail, "Reviews diffs");
  EXPECT_EQ(item.keywords, (std::vector<std::string>{"read", "grep", "small"}));
  EXPECT_EQ(item.icon, U'@');
  EXPECT_EQ(std::get<pa::InsertText>(action).text, "Use the reviewer subagent to ");
  EXPECT_TRUE(source.items[1].first.keywords.empty());
  // An agent without a description gets a detail that is present and empty. A missing optional
  // would not compare equal to "".
  EXPECT_EQ(source.items[1].first.detail, "");
}

// Trailing slashes and "." components are skipped, so "a/b/." gives "b". A path that ends in ".."
// or has no name at all, such as "/", comes back whole. The byte 0xff is not valid UTF-8 and must
// pass through unchanged.
TEST(FileNameKeyword, TakesTheLastComponent) {
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/home/u/proj/", "proj"}, {"/", "/"},   {"a/b/", "b"},      {"a/./b", "b"}, {"a/b/.", "b"},
      {"a/..", "a/.."},          {"", ""},     {"file.txt", "file.txt"}, {"a/\xff", "a/\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(palette::file_name_keyword(c.path), c.expected) << c.path;
}

// Returns the status from std::system, where 0 means that the whole "&&" chain succeeded. Callers
// put paths between single quotes, so a path must not contain one itself.
int run(const std::string& command) { return std::system(command.c_str()); }

// Tracked and untracked files are both listed, ignored ones are not. The order is by byte value,
// which puts "." before "R" and capitals before small letters.
TEST(FileSource, ListsGitFilesSortedWithoutControlNames) {
  kelvo_base::testing::TempDir dir;
  const fs::path repo = dir.path();
  using kelvo_base::testing::write_below;
  write_below(repo, "src/main.cpp", "x");
  write_below(repo, "README.md", "x");
  write_below(repo, "untracked.txt", "x");
  write_below(repo, "ignored.log", "x");
  write_below(repo, ".gitignore", "*.log\n");
  // An untracked name with a newline in it. Git knows the file, but the source leaves it out,
  // because a row or mention could not carry the name faithfully.
  write_below(repo, "bad\nname.txt", "x");
  write_below(repo, "with space.md", "x");
  // Adds three of the files and leaves the rest untracked, so the listing has to cover both
  // groups.
  ASSERT_EQ(run("cd '" + repo.string() + "' && git init -q && git add README.md src/main.cpp .gitignore"), 0);
  const StaticPaletteSource source = palette::file_source(repo);
  EXPECT_EQ(source.id, "files");
  EXPECT_EQ(titles(source), (std::vector<std::string>{".gitignore", "README.md", "src/main.cpp", "untracked.txt",
                                                      "with space.md"}));
  const auto& [item, action] = source.items[2];
  EXPECT_EQ(item.id, "file:src/main.cpp");
  EXPECT_EQ(item.detail, "Insert file mention");
  // Holds the whole path and then its last component, so a search can match on either.
  EXPECT_EQ(item.keywords, (std::vector<std::string>{"src/main.cpp", "main.cpp"}));
  // The closing blank ends the mention, so text typed after it does not run into the path.
  EXPECT_EQ(std::get<pa::InsertText>(action).text, "@src/main.cpp ");
}

// Children of this process named "git", finished ones included.
std::size_t git_children() {
  std::size_t count = 0;
  // The parent id is compared as text, because the fields of the stat file are read as words.
  const std::string parent = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // The file starts with pid, name in parentheses, state and parent pid. Entries of /proc that
    // are not processes have no such file, so the reads below fail and they are not counted. A
    // finished child keeps its entry until its parent waits for it, which is why a count of zero
    // also proves that git was reaped.
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid;
    if (stat >> pid >> comm >> state >> ppid && comm == "(git)" && ppid == parent) ++count;
  }
  return count;
}

TEST(FileSource, TakesTheFirstFiveHundredNamesGitPrintsAndLeavesNoGitBehind) {
  kelvo_base::testing::TempDir dir;
  // Long names: git's listing outgrows the pipe, so git is still writing
  // when the first 500 are in.
  const std::string pad(90, 'n');
  // Starting at 1000 keeps all numbers at four digits, so sorting by text gives the same order as
  // sorting by number.
  for (int i = 0; i < 800; ++i) {
    std::ofstream(dir.path() / ("f" + std::to_string(1000 + i) + pad)) << "x";
  }
  ASSERT_EQ(run("cd '" + dir.path().string() + "' && git init -q && git add ."), 0);
  // Untracked names come first in git's listing, whatever their order.
  for (int i = 0; i < 3; ++i) std::ofstream(dir.path() / ("zz-new-" + std::to_string(i))) << "x";
  const StaticPaletteSource git_listed = palette::file_source(dir.path());
  // The limit applies to git's output before sorting: 3 untracked names and the first 497 tracked
  // ones make 500. Sorting then puts f1000 to f1496 at indexes 0 to 496 and the zz-new names last.
  // Sorting before cutting would have lost the zz-new names.
  ASSERT_EQ(git_listed.items.size(), 500u);
  EXPECT_EQ(git_listed.items.front().first.title, "f1000" + pad);
  EXPECT_EQ(git_listed.items[496].first.title, "f1496" + pad);
  EXPECT_EQ(git_listed.items.back().first.title, "zz-new-2");
  // Reading ends while git still has names to write, so file_source has to end and reap the child
  // itself before it returns.
  EXPECT_EQ(git_children(), 0u);
  // Without the repository the names come from walking the folder, and the same limit of 500 holds
  // for its 803 files.
  fs::remove_all(dir.path() / ".git");
  EXPECT_EQ(palette::file_source(dir.path()).items.size(), 500u);
  EXPECT_EQ(git_children(), 0u);
}

// Puts a script named git first in PATH and lets project_file_paths start it. The script writes
// down which descriptors it was given, and the test then looks for one that this process held open
// at the time.
TEST(FileSource, GitGetsOnlyItsStandardDescriptors) {
  kelvo_base::testing::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path listed = dir.path() / "fds";
  fs::create_directories(bin);
  fs::create_directories(dir.path() / "project");
  // A git that lists its descriptors and names one file.
  std::ofstream(bin / "git") << "#!/bin/sh\nls /proc/$$/fd > " << listed.string() << "\nprintf 'a.txt\\0'\n";
  // The script must be executable, or the search through PATH would pass over it.
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The folder with the script comes first so that it is found before a real git. The system
  // folders stay because the script itself needs ls.
  kelvo_base::testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  // Has to stay open while project_file_paths runs, since a descriptor closed earlier could not
  // show up in the child.
  const kelvo_base::testing::InheritableDescriptor held(300);
  const std::vector<std::string> names = palette::project_file_paths(dir.path() / "project", 10);
  // The project folder is empty, so the name can come from the script's output alone. The closing
  // NUL ends the name and is not part of it.
  EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
  std::ifstream in(listed);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Tests that the text starts with these two lines. The script lists the shell's own descriptors,
  // and a shell may keep its script open on a number such as 10, which ls sorts between 1 and 2,
  // so 2 need not be the third line.
  ASSERT_EQ(text.rfind("0\n1\n", 0), 0u) << text;
  // The newlines on both sides make the number match a whole line and not a part of a longer
  // number.
  EXPECT_EQ(text.find("\n" + std::to_string(held.number()) + "\n"), std::string::npos) << text;
}

TEST(FileSource, WalksOutsideARepositorySkippingPrivateFoldersAndFolderLinks) {
  kelvo_base::testing::TempDir dir;
  kelvo_base::testing::TempDir outside;
  using kelvo_base::testing::write_below;
  const fs::path project = dir.path() / "proj";
  write_below(project, "docs/guide.md", "x");
  write_below(project, "node_modules/pkg/index.js", "x");
  write_below(project, "target/out.o", "x");
  write_below(project, ".kelvo/state", "x");
  // A .git folder with nothing but this file is no repository to git, so the walk is used. The
  // folder must still be skipped there.
  write_below(project, ".git/HEAD", "x");
  write_below(project, "tab\tname", "x");
  write_below(outside.path(), "secret.txt", "x");
  // Entering this link would list files from outside the project.
  fs::create_directory_symlink(outside.path(), project / "elsewhere");
  // This link points back to the project, so a walk that followed it would go round in a loop.
  fs::create_directory_symlink(project, project / "docs" / "loop");
  // A link to a file is kept and listed under its own name, in contrast to the two folder links
  // above.
  fs::create_symlink(project / "docs" / "guide.md", project / "link.md");
  const StaticPaletteSource source = palette::file_source(project);
  EXPECT_EQ(titles(source), (std::vector<std::string>{"docs/guide.md", "link.md"}));
}

kelvo_protocol::ProviderDescriptor provider(std::string id, kelvo_api::inference_request::ProviderAuthType auth,
                                            bool authenticated) {
  kelvo_protocol::ProviderDescriptor p;
  p.id = std::move(id);
  // The name equals the id, so a provider needs one string in these tests. Models stay empty until
  // a test sets them.
  p.name = p.id;
  p.auth_type = auth;
  p.authenticated = authenticated;
  return p;
}

kelvo_api::inference_engine::ModelDescriptor model(std::string id, std::string name,
                                                   std::vector<std::string> efforts = {}) {
  kelvo_api::inference_engine::ModelDescriptor m;
  m.id = std::move(id);
  m.name = std::move(name);
  // Each effort is described as "<effort> effort", the text that the effort rows show as their
  // detail.
  for (std::string& effort : efforts) m.supported_reasoning.push_back({effort, effort + " effort"});
  return m;
}

TEST(ModelSource, RoutesFirstThenModelsAndEffortsOfPickableProviders) {
  using Auth = kelvo_api::inference_request::ProviderAuthType;
  kelvo_protocol::ProvidersListResult list;
  // A blank backend counts as none, and the rows then start with "kelvo".
  list.active_backend = "  ";
  list.active_provider = "active";
  list.active_model = "current-model";
  kelvo_api::inference_routing::InferenceRoutingOptionDescriptor route;
  route.id = "fast";
  route.label = "Fast\x07 route";
  route.baseline.provider = "openai";
  route.baseline.model = "gpt-x";
  list.routing_options.push_back(route);
  auto open = provider("open", Auth::None, false);
  open.description = "No key needed";
  // The first model has efforts, so it gives a row of its own and one row for each effort. The
  // second has no name and is shown by its id, and having no efforts it takes the provider's
  // description as its detail.
  open.models = {model("m1", "Model One", {"low", "high"}), model("m2", "")};
  auto keyed = provider("keyed", Auth::ApiKey, false);  // not signed in: left out
  keyed.models = {model("k1", "K")};
  auto active = provider("active", Auth::OAuth, false);  // kept as the active one
  auto other = provider("Active", Auth::None, false);    // case differs: kept for needing no key
  // The repeated provider adds no second set of rows. The comparison is exact, so "active" and
  // "Active" remain two providers.
  list.providers = {open, keyed, active, other, open};   // "open" listed twice
  const StaticPaletteSource source = palette::model_source(list);
  EXPECT_EQ(titles(source), (std::vector<std::string>{
                                "Fast route",
                                "kelvo/open/Model One",
                                "kelvo/open/Model One \u00b7 low",
                                "kelvo/open/Model One \u00b7 high",
                                "kelvo/open/m2",
                                "kelvo/active/current-model",
                                "kelvo/Active/",
                            }));
  EXPECT_EQ(details(source), (std::vector<std::string>{
                                 "openai/gpt-x",
                                 "Choose thinking effort (max/ultra listed when supported)",
                                 "low effort",
                                 "high effort",
                                 "No key needed",
                                 "<none>",
                                 "<none>",
                             }));
  EXPECT_EQ(source.items[0].first.id, "route:fast");
  EXPECT_EQ(std::get<pa::SelectRoutingOption>(source.items[0].second).option_id, "fast");
  EXPECT_EQ(source.items[2].first.id, "kelvo:open:m1:low");
  EXPECT_EQ(source.items[2].first.keywords,
            (std::vector<std::string>{"kelvo", "open", "m1", "low", "thinking", "reasoning"}));
  EXPECT_EQ(source.items[4].first.keywords, (std::vector<std::string>{"kelvo", "open", "m2", "thinking"}));
  const auto& high = std::get<pa::SelectModel>(source.items[3].second);
  EXPECT_EQ(high.provider_id, "open");
  EXPECT_EQ(high.model_id, "m1");
  EXPECT_EQ(high.effort, "high");
  // Only the active provider gets the active model; another provider
  // without models names itself alone.
  EXPECT_EQ(std::get<pa::SelectModel>(source.items[5].second).model_id, "current-model");
  EXPECT_EQ(std::get<pa::SelectModel>(source.items[6].second).model_id, "");
}

// Neither provider is signed in, needs no key or is the active one, so the usual filter would
// leave an empty list. All of them are offered instead, with the given backend "codex" at the
// front of each title.
TEST(ModelSource, OffersEveryProviderWhenNoneIsPickable) {
  using Auth = kelvo_api::inference_request::ProviderAuthType;
  kelvo_protocol::ProvidersListResult list;
  list.active_backend = "codex";
  auto a = provider("a", Auth::ApiKey, false);
  a.models = {model("a1", "A1")};
  auto b = provider("b", Auth::OAuth, false);
  b.models = {model("b1", "B1")};
  list.providers = {a, b};
  EXPECT_EQ(titles(palette::model_source(list)), (std::vector<std::string>{"codex/a/A1", "codex/b/B1"}));
  // An answer with ids missing still gives rows.
  list.providers = {provider("", Auth::None, false)};
  EXPECT_EQ(titles(palette::model_source(list)), (std::vector<std::string>{"codex//"}));
}

// Reading or writing files is enough for the word "files", as the second runner shows with writing
// alone. A runner with no capability gets a sentence in place of an empty detail.
TEST(RunnerSource, MarksTheActiveRunnerAndSummarisesCapabilities) {
  kelvo_protocol::RunnersListResult list;
  kelvo_protocol::RunnerProviderDescriptor full;
  full.provider_id = "docker";
  full.capabilities.command_exec = true;
  full.capabilities.file_read = true;
  full.capabilities.port_preview = true;
  full.capabilities.snapshots = true;
  kelvo_protocol::RunnerProviderDescriptor writer;
  writer.provider_id = "ssh";
  writer.capabilities.file_write = true;
  kelvo_protocol::RunnerProviderDescriptor none;
  none.provider_id = "bare";
  list.providers = {full, writer, none};
  list.active = kelvo_protocol::RunnerStatus{"docker", "docker", "active", std::nullopt};
  StaticPaletteSource source = palette::runner_source(list);
  EXPECT_EQ(titles(source),
            (std::vector<std::string>{"Runner: docker (active)", "Runner: ssh", "Runner: bare"}));
  EXPECT_EQ(details(source), (std::vector<std::string>{"commands, files, ports, snapshots", "files",
                                                       "No advertised capabilities"}));
  // One provider id fills both fields of the action, as the rows are built from providers and not
  // from separate destinations.
  const auto& select = std::get<pa::SelectRunner>(source.items[1].second);
  EXPECT_EQ(select.destination_id, "ssh");
  EXPECT_EQ(select.provider_id, "ssh");
  // A destination other than the provider marks nothing.
  list.active->destination_id = "box-1";
  EXPECT_EQ(titles(palette::runner_source(list)).front(), "Runner: docker");
}

// The filter works on characters, not on bytes: the two bytes c2 9b form one control character and
// go together, while c3 a9 is a letter and stays. An escape byte is removed alone, so the
// printable rest of its sequence remains.
TEST(DisplayText, DropsControlsAndFoldsWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  a \n\t b  ", "a b"},
      {"red\x1b[31mtext", "red[31mtext"},
      {"bell\x07", "bell"},
      {"c1\xc2\x9b" "x", "c1x"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(palette::display_text(c.in), c.out) << c.in;
}

TEST(FeatureSources, FixedRowsInOrder) {
  EXPECT_EQ(titles(palette::media_source()),
            (std::vector<std::string>{"Generate image", "Generate video", "Generate image: OpenAI GPT Image",
                                      "Generate image: Google Gemini Images"}));
  const auto media = palette::media_source();
  EXPECT_EQ(media.items[2].first.detail, "media_generate_image via GPT Image 2.5 Flare (gpt-image-2.5-flare)");
  EXPECT_EQ(media.items[2].first.keywords,
            (std::vector<std::string>{"media", "imagegen", "openai", "gpt-image-2.5-flare", "gpt image 2.5 flare"}));
  // The command ends in a blank because the prompt is still to be typed.
  EXPECT_EQ(std::get<pa::InsertText>(media.items[2].second).text,
            "/imagegen --provider openai --model gpt-image-2.5-flare ");
  struct Case {
    StaticPaletteSource source;
    std::string id;
    std::string title;
    std::vector<std::string> rows;
  } cases[] = {
      {palette::chrome_source(), "chrome", "Chrome", {"Chrome: pair browser (1-click)", "Chrome browser plugin"}},
      {palette::remote_source(), "remote", "Remote", {"Remote control"}},
      {palette::roadmap_source(), "roadmaps", "Roadmaps", {"Roadmaps: open manager", "Roadmaps: open specific plan"}},
      {palette::memories_source(), "memories", "Memories", {"Memory: query", "Memory: save", "Memory: providers"}},
      {palette::knowledge_source(), "knowledge", "Knowledge",
       {"Knowledge: list", "Knowledge: search", "Knowledge: read"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.source.id, c.id);
    EXPECT_EQ(c.source.title, c.title);
    EXPECT_EQ(titles(c.source), c.rows) << c.id;
  }
  // Complete commands carry no trailing blank, those awaiting an argument do.
  EXPECT_EQ(std::get<pa::InsertText>(palette::memories_source().items[2].second).text, "/memory providers list");
  EXPECT_EQ(std::get<pa::InsertText>(palette::knowledge_source().items[2].second).text, "/knowledge read ");
  EXPECT_TRUE(std::holds_alternative<pa::PairChrome>(palette::chrome_source().items[0].second));
  EXPECT_TRUE(std::holds_alternative<pa::EnterRoadmapMode>(palette::roadmap_source().items[0].second));
}

TEST(SettingsSource, MarksWhatIsInForce) {
  using kelvo_api::inference_request::HostedWebSearchMode;
  kelvo_protocol::WebSearchSettings web;
  // The mode marks one of the three Codex rows, and external providers are marked separately, so
  // "Codex live" and "Tavily" are both active at once.
  web.mode = HostedWebSearchMode::Live;
  // The first letter of an id is raised for display, which turns "tavily" into "Tavily" and leaves
  // "9lives" as it is. The action keeps the id in its given form.
  web.providers = {{"tavily", true, true, true}, {"9lives", false, false, false}};
  kelvo_protocol::SearchIndexSettings index{false};
  kelvo_protocol::ShellSettings shell{"zsh", {"bash", "zsh"}};
  kelvo_protocol::SpeechProvidersListResult speech;
  kelvo_protocol::SpeechProviderDescriptor whisper;
  whisper.id = "openai";
  whisper.name = "OpenAI";
  whisper.description = "Hosted";
  kelvo_api::speech::SpeechModelDescriptor blank;
  blank.id = "w1";
  blank.name = "Whisper";
  blank.description = "  ";
  kelvo_api::speech::SpeechModelDescriptor plain;
  plain.id = "w2";
  plain.name = "Whisper 2";
  whisper.models = {blank, plain};
  speech.providers = {whisper};
  // A voice row is marked when both the provider and the model match, so here "w2" of "openai" is
  // active and "w1" is not.
  const StaticPaletteSource source =
      palette::settings_source(web, index, shell, speech, std::string("openai"), std::string("w2"));
  EXPECT_EQ(titles(source), (std::vector<std::string>{
                                "Instant regex search: Enabled",
                                "Instant regex search: Disabled (active)",
                                "Web search provider: Codex cached",
                                "Web search provider: Codex live (active)",
                                "Web search provider: Disabled",
                                "Web search provider: Tavily (external) (active)",
                                "Web search provider: 9lives (external)",
                                "Shell command shell: bash",
                                "Shell command shell: zsh (active)",
                                "Voice model: OpenAI / Whisper",
                                "Voice model: OpenAI / Whisper 2 (active)",
                                "Automations status",
                                "Skills manager",
                            }));
  EXPECT_EQ(source.items[5].first.id, "web_search_provider:tavily");
  EXPECT_EQ(source.items[5].first.detail, "Use the Tavily provider router (key configured); applies on restart");
  EXPECT_EQ(source.items[6].first.detail, "Use the 9lives provider router (no API key); applies on restart");
  EXPECT_EQ(std::get<pa::SetWebSearchProvider>(source.items[5].second).provider_id, "tavily");
  // A blank model description hides the provider's; unauthenticated says so.
  EXPECT_EQ(source.items[9].first.detail, "not authenticated");
  EXPECT_EQ(source.items[10].first.detail, "not authenticated - Hosted");
  // Without the speech answer there are no voice rows; the model alone marks nothing.
  EXPECT_EQ(palette::settings_source(web, index, shell, std::nullopt, std::nullopt, std::nullopt).items.size(), 11u);
  // The list in speech holds its own copy of whisper, so these changes reach the direct call below
  // but not the settings built after it.
  whisper.authenticated = true;
  whisper.description.reset();
  // An authenticated provider with no description on either side leaves nothing to say, and the
  // result is missing instead of empty.
  EXPECT_EQ(palette::voice_model_subtitle(whisper, plain), std::nullopt);
  EXPECT_EQ(titles(palette::settings_source(web, index, shell, speech, std::nullopt, std::string("w2")))[10],
            "Voice model: OpenAI / Whisper 2");
}

TEST(MarketplaceSource, FixedRowsThenOneRowPerMarketplace) {
  // With no marketplaces the 14 fixed rows remain. Each marketplace is added behind them, so the
  // indexes of the fixed rows do not move.
  EXPECT_EQ(palette::marketplace_source({}).items.size(), 14u);
  kelvo_api::marketplace::MarketplaceDescriptor tools;
  tools.id = "github-tools";
  tools.display_name = "Tools";
  tools.kind = kelvo_api::marketplace::MarketplaceKind::Custom;
  tools.state = kelvo_api::marketplace::MarketplaceState::Refreshed;
  const StaticPaletteSource source = palette::marketplace_source({tools});
  ASSERT_EQ(source.items.size(), 15u);
  EXPECT_TRUE(std::holds_alternative<pa::OpenPluginBrowser>(source.items[5].second));
  EXPECT_EQ(std::get<pa::InsertText>(source.items[6].second).text, "/marketplace search ");
  EXPECT_EQ(source.items[6].first.icon, U'\u2315');
  const auto& [item, action] = source.items.back();
  EXPECT_EQ(item.id, "marketplace-github-tools");
  EXPECT_EQ(item.title, "Marketplace: Tools");
  EXPECT_EQ(item.detail, "github-tools \u00b7 Custom \u00b7 Refreshed");
  // The kind is written "custom" among the keywords but "Custom" in the detail.
  EXPECT_EQ(item.keywords, (std::vector<std::string>{"marketplace", "plugins", "github-tools", "Tools", "custom"}));
  EXPECT_EQ(std::get<pa::InsertText>(action).text, "/marketplace refresh github-tools");
  EXPECT_EQ(titles(palette::workflow_import_source()),
            (std::vector<std::string>{"Workflow: scan repository", "Workflow: import preview",
                                      "Workflow: enable import", "Workflow: refresh or remove"}));
}

kelvo_protocol::PackageDescriptor package(std::string id, std::string spec, bool enabled, bool approved,
                                          std::vector<kelvo_api::packages::PackageResourceKind> kinds) {
  kelvo_protocol::PackageDescriptor p;
  p.package_id = std::move(id);
  // The spec is parsed here as a user would write it. These tests pass absolute paths, whose text
  // comes back in the detail.
  p.source = kelvo_api::packages::parse_package_spec(spec);
  p.enabled = enabled;
  p.extensions_approved = approved;
  for (auto kind : kinds) {
    kelvo_protocol::PackageResourceDescriptor resource;
    resource.kind = kind;
    p.resources.push_back(resource);
  }
  return p;
}

TEST(PackagesSource, SummaryToggleAndApprovalRows) {
  using Kind = kelvo_api::packages::PackageResourceKind;
  EXPECT_EQ(titles(palette::packages_source({}, {})),
            (std::vector<std::string>{"Install a package", "Update all packages", "Sync project packages",
                                      "Remove a package"}));
  // One character above the limit of 40, so the detail cuts it and adds dots.
  const std::string long_spec = "/" + std::string(40, 'p');  // 41 characters
  // Enabled, with an extension that is not approved. This gives a row to disable the package and
  // another to approve its extensions.
  auto pending = package("tools", long_spec, true, false, {Kind::Skill, Kind::Extension});
  pending.shadowed_by_project = true;
  // Exactly 40 characters, which is shown whole. The approval flag is set, but without an
  // extension the detail reads "extensions none" and no approval row appears.
  auto skills_only = package("skills", "/" + std::string(39, 's'), false, true, {Kind::Skill});
  const StaticPaletteSource source =
      palette::packages_source({pending, skills_only}, {"first problem " + std::string(80, 'x'), "second"});
  EXPECT_EQ(titles(source), (std::vector<std::string>{"Install a package", "Update all packages",
                                                      "Sync project packages", "Remove a package", "tools",
                                                      "Disable package: tools", "Approve extensions: tools",
                                                      "skills", "Enable package: skills", "2 package diagnostics"}));
  EXPECT_EQ(source.items[4].first.detail, long_spec.substr(0, 40) + "... \u00b7 user \u00b7 enabled \u00b7 extensions pending \u00b7 shadowed");
  // The keyword keeps the uncut spec, so a search also finds the part that the detail hides.
  EXPECT_EQ(source.items[4].first.keywords[3], long_spec);
  EXPECT_EQ(std::get<pa::InsertText>(source.items[4].second).text, "/packages resources tools ");
  EXPECT_EQ(source.items[7].first.detail, "/" + std::string(39, 's') + " \u00b7 user \u00b7 disabled \u00b7 extensions none");
  EXPECT_EQ(source.items[8].first.icon, U'+');
  EXPECT_EQ(std::get<pa::InsertText>(source.items[8].second).text, "/packages enable skills");
  // Several diagnostics share one row that shows the first of them. Its 14 + 80 = 94 characters
  // are cut to 72 before the dots are added.
  EXPECT_EQ(source.items[9].first.detail, ("first problem " + std::string(80, 'x')).substr(0, 72) + "...");
  EXPECT_EQ(titles(palette::packages_source({}, {"one"})).back(), "1 package diagnostic");
}

// A stop row needs both conditions. "short" is live but not stoppable, and "gone" is marked
// stoppable but has exited, so each gets its plain row alone.
TEST(ProcessSource, StopRowsOnlyForLiveStoppableProcesses) {
  namespace ps = kelvo_api::processes;
  auto process = [](std::string id, ps::ProcessState state, bool stoppable) {
    ps::ProcessDescriptor p;
    p.process_id = std::move(id);
    p.state = std::move(state);
    p.stoppable = stoppable;
    p.command_summary = "npm run dev";
    return p;
  };
  const StaticPaletteSource source = palette::process_source({
      process("proc-123456789", ps::Running{}, true),
      process("short", ps::Starting{}, false),
      process("gone", ps::Exited{0}, true),
  });
  EXPECT_EQ(titles(source), (std::vector<std::string>{"Processes", "Stop all processes", "Process proc-123",
                                                      "Stop process proc-123", "Process short", "Process gone"}));
  EXPECT_EQ(source.items[2].first.detail, "running \u00b7 npm run dev");
  EXPECT_EQ(source.items[5].first.detail, "exited \u00b7 npm run dev");
  // The title shows the first eight characters, "proc-123", but the action must carry the full id,
  // since two processes could share that beginning.
  EXPECT_EQ(std::get<pa::StopProcess>(source.items[3].second).process_id, "proc-123456789");
  EXPECT_EQ(std::get<pa::ShowProcess>(source.items[4].second).process_id, "short");
}

}  // namespace
