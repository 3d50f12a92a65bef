/*
 * Tests the parser, the validator and the file operations on roadmap Markdown. The parser and
 * validator tests work on text in memory, mostly on one fixture file whose exact line numbers they
 * rely on. The file tests share a test class that gives each test its own temporary workspace,
 * where they list documents, tick boxes and write files. Expected error texts are compared
 * literally, so rewording a message in the library means changing it here too.
 */
#include "kelvo_roadmap/kelvo_roadmap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_roadmap {
namespace {

namespace fs = std::filesystem;
using parser::parse_document;

// KELVO_ROADMAP_FIXTURES must be defined at compile time as the folder holding the fixture
// documents.
std::string fixture(std::string_view name) {
  return kelvo_base::read_file(fs::path(KELVO_ROADMAP_FIXTURES) / name);
}

// Drops path, line and severity, so a test can compare the wording and order of diagnostics alone.
std::vector<std::string> messages(const Document& doc) {
  std::vector<std::string> out;
  for (const Diagnostic& d : doc.diagnostics) out.push_back(d.message);
  return out;
}

// The numbers 15, 18, 27 and 29 below are lines of the fixture file; inserting a line near its top
// shifts them all.
TEST(RoadmapParser, ReadsTheFixtureDocument) {
  const Document doc = parse_document("roadmap/01-core.md", fixture("01-core.md"));
  EXPECT_EQ(doc.id, "01-core");
  EXPECT_EQ(doc.title, "Core runtime");
  EXPECT_EQ(doc.goal, "Ship the core loop.");
  EXPECT_EQ(doc.architecture, "One process, one event bus.");
  EXPECT_EQ(doc.tech_stack, "C++20");
  EXPECT_EQ(doc.owned_paths, (std::vector<std::string>{"libs/core/loop.cpp", "libs/core/bus.hpp"}));
  // Stops the test on a wrong count, because the checks below index tasks 0 to 3 and would read
  // past the end of a shorter list.
  ASSERT_EQ(doc.tasks.size(), 4u);
  const Task& first = doc.tasks[0];
  EXPECT_EQ(first.id, "task-add-api-step-2");
  EXPECT_FALSE(first.checked);
  EXPECT_EQ(first.line, 15u);
  EXPECT_EQ(first.level, 0u);
  EXPECT_EQ(first.paths, (std::vector<std::string>{"libs/core/api.cpp"}));
  // A run block is kept as one string with its blank line and indentation, because leading spaces
  // can matter in a command.
  EXPECT_EQ(first.run_blocks, (std::vector<std::string>{"make test\n\n  ./check --all"}));
  EXPECT_EQ(first.body_range, (LineRange{15, 18}));  // "Run:" and the block do not extend it
  // After "Acceptance:" checkboxes are further tasks, repeated texts get a counter.
  EXPECT_EQ(doc.tasks[1].id, "task-add-api-step-2-2");
  EXPECT_TRUE(doc.tasks[1].checked);
  EXPECT_EQ(doc.tasks[2].heading, "Nested detail");
  EXPECT_EQ(doc.tasks[2].level, 2u);
  EXPECT_EQ(doc.tasks[2].body_range, (LineRange{27, 29}));  // the "###" line extends it; "## Notes" ends it
  EXPECT_EQ(doc.tasks[3].id, "task-after-notes");
  ASSERT_EQ(doc.acceptance.size(), 2u);
  EXPECT_EQ(doc.acceptance[0].id, "acceptance-35-all-tests-pass");
  EXPECT_EQ(doc.acceptance[1].text, "Docs written");  // a later "##" does not end the section
  EXPECT_TRUE(doc.acceptance[1].checked);
  EXPECT_TRUE(doc.diagnostics.empty()) << testing::PrintToString(messages(doc));
  // CRLF endings parse the same.
  std::string crlf;
  // Turns each line feed into CR LF in memory, so one fixture file serves both endings.
  for (char c : fixture("01-core.md")) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(parse_document("roadmap/01-core.md", crlf), doc);
}

// A box may be indented and use either case of x, but it needs a dash, a space after the dash and
// some text after the bracket. That is why "- [ ]", "* [ ] a" and "-[ ] a" all fail.
TEST(RoadmapParser, LineTestsAndIds) {
  struct Case {
    std::string_view line;
    bool is_box;
    bool checked;
  } boxes[] = {{"- [ ] a", true, false}, {"- [X] a", true, true}, {"  - [x] a", true, true},
               {"- [ ]", false, false},  {"* [ ] a", false, false}, {"-[ ] a", false, false}};
  for (const Case& c : boxes) {
    auto box = parser::checkbox(c.line);
    EXPECT_EQ(box.has_value(), c.is_box) << c.line;
    if (box) {
      EXPECT_EQ(box->checked, c.checked) << c.line;
    }
  }
  // A field with only blanks after its label counts as absent, which lets the validator report it
  // as missing; an indented label is not a field at all.
  EXPECT_EQ(parser::bold_field("**Goal:**   ", "Goal"), std::nullopt);
  EXPECT_EQ(parser::bold_field("  **Goal:** x", "Goal"), std::nullopt);
  // Bullets are looser than fields about outer blanks, but the path must stand in backticks.
  EXPECT_EQ(parser::file_path_bullet("  - Modify: `a/b.c`  "), "a/b.c");
  EXPECT_EQ(parser::file_path_bullet("- Modify: a/b.c"), std::nullopt);

  EXPECT_EQ(parser::slug("Add API: step 2!"), "add-api-step-2");
  // Characters outside ASCII act as separators like punctuation does: a run of them becomes one
  // dash, and dashes at either end are dropped.
  EXPECT_EQ(parser::slug("  --Ünïcode Straße--"), "n-code-stra-e");
  EXPECT_EQ(parser::slug("İ"), "i");  // full lower-casing: one character becomes two
  EXPECT_EQ(parser::slug("!!!"), "");
  EXPECT_EQ(parser::slug(std::string(70, 'a')), std::string(64, 'a'));
  std::unordered_set<std::string> used;
  EXPECT_EQ(parser::unique_task_id(used, "Build"), "task-build");
  EXPECT_EQ(parser::unique_task_id(used, "Build"), "task-build-2");
  // Texts without a usable character give an empty slug, so "?" becomes "task-". "!" then collides
  // with it and takes the counter 2, giving "task--2".
  EXPECT_EQ(parser::unique_task_id(used, "?"), "task-");
  EXPECT_EQ(parser::unique_task_id(used, "!"), "task--2");
  // The stem here is not valid UTF-8 and cannot serve as an id, so the fixed name "roadmap" is
  // returned.
  EXPECT_EQ(parser::document_id("roadmap/\xff\xfe.md"), "roadmap");
  EXPECT_EQ(parser::document_id("roadmap/02-x.md"), "02-x");
}

TEST(RoadmapParser, TitlesFieldsAndSectionsEdgeCases) {
  // A title needs one "#" followed by a space, so the first two lines give none and the last line
  // supplies it, even inside the tasks section. Of two equal fields the later wins, and a box
  // ahead of any section is not a task.
  const Document doc = parse_document("roadmap/x.md",
                                      "#NoSpace\n## Level two\n**Goal:** first\n**Goal:** second\n"
                                      "- [ ] before any section\n## Tasks\nRun:\n```\nstray\n```\n# Late title\n");
  EXPECT_EQ(doc.title, "Late title");
  EXPECT_EQ(doc.goal, "second");
  EXPECT_TRUE(doc.tasks.empty());  // "Run:" without a task collects nothing
}

TEST(RoadmapValidator, ReportsMissingPartsInTableOrder) {
  EXPECT_EQ(messages(parse_document("roadmap/x.md", "")),
            (std::vector<std::string>{"missing title heading", "missing **Goal:** field",
                                      "missing **Architecture:** field", "missing owned paths",
                                      "missing task checklist items", "missing Run block",
                                      "missing acceptance checklist"}));
  // The same empty text outside the roadmap folder gives the seven messages above plus the path
  // message, which comes first and has no line.
  const Document misplaced = parse_document("docs/x.md", "");
  ASSERT_EQ(misplaced.diagnostics.size(), 8u);
  EXPECT_EQ(misplaced.diagnostics[0].message, "roadmap documents must live under roadmap/*.md");
  EXPECT_EQ(misplaced.diagnostics[0].line, std::nullopt);
  // Folders in front of "roadmap" do not matter to the path check.
  EXPECT_TRUE(parser::path_diagnostic("x/roadmap/01-core.md") == std::nullopt);

  // Starts from a document without diagnostics and damages three fields, so exactly three messages
  // must appear, in the validator's order and not in the order of the edits.
  Document doc = parse_document("roadmap/01-core.md", fixture("01-core.md"));
  doc.title = "   ";
  doc.tasks[2].id = "task-add-api-step-2";
  doc.tasks[0].run_blocks.clear();
  const ValidationResult result = validator::validate_document(doc);
  ASSERT_EQ(result.diagnostics.size(), 3u);
  EXPECT_EQ(result.diagnostics[0].message, "missing title heading");
  EXPECT_EQ(result.diagnostics[1].message, "missing Run block");
  EXPECT_EQ(result.diagnostics[2].message, "duplicate task id: task-add-api-step-2");
  EXPECT_EQ(result.diagnostics[2].line, 27u);
  EXPECT_EQ(kelvo_base::to_json_string(result.diagnostics[2]),
            R"({"path":"roadmap/01-core.md","line":27,"severity":"error","message":"duplicate task id: task-add-api-step-2"})");
}

// Each text lacks at least a title, so an empty diagnostics list would mean that the validator had
// not run.
TEST(RoadmapParser, AnyTextParses) {
  // Garbage of every shape still gives a document with diagnostics.
  const std::string_view texts[] = {"\xff\xfe\x00garbage", "- [", "## Tasks\n- [ ] \n- [ ] \nRun:\n", "\r\n\r\n\r",
                                    "## Tasks\nRun:\n- [ ] x\nRun:\n"};
  for (std::string_view text : texts) {
    const Document doc = parse_document("roadmap/g.md", text);
    EXPECT_FALSE(doc.diagnostics.empty());
  }
}

// Builds a workspace with an empty roadmap folder and deletes it afterwards. The process id and
// test name in the path keep tests running in parallel apart. The member initialiser sets root_
// before the constructor body uses it.
class RoadmapFiles : public ::testing::Test {
 protected:
  RoadmapFiles() { fs::create_directories(root_ / "roadmap"); }
  ~RoadmapFiles() override { fs::remove_all(root_); }
  void write(const std::string& name, std::string_view text) {
    kelvo_base::write_file_atomic(root_ / "roadmap" / name, text);
  }
  fs::path root_ = fs::temp_directory_path() / ("kelvo-roadmap-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

// Phases sort by number and not as text, so "1-c" comes before "02-a". Equal numbers fall back to
// the name, which puts "0-intro" before "000-plan", and files without a number come last.
TEST_F(RoadmapFiles, ListsInPhaseOrder) {
  for (const char* name : {"02-b.md", "10-a.md", "1-c.md", "notes.md", "02-a.md", "00-overview.md", "000-plan.md",
                           "0-intro.md", "README.MD", "notes.txt"}) {
    write(name, "# T\n## Tasks\n- [x] done\n- [ ] open\n- [ ] open\n");
  }
  fs::create_directories(root_ / "roadmap" / "sub");
  std::vector<std::string> names;
  for (const DocumentSummary& s : parser::list_documents(root_, false)) {
    names.push_back(fs::path(s.path).filename().string());
    EXPECT_EQ(s.checked_tasks, 1u);
    EXPECT_EQ(s.unchecked_tasks, 2u);
  }
  // Seven of the ten files remain: "00-overview.md" is held back by the false argument, and
  // "README.MD" and "notes.txt" lack the exact ".md" ending.
  EXPECT_EQ(names, (std::vector<std::string>{"0-intro.md", "000-plan.md", "1-c.md", "02-a.md", "02-b.md", "10-a.md",
                                             "notes.md"}));
  // With true the overview is listed as well, making eight.
  EXPECT_EQ(parser::list_documents(root_, true).size(), 8u);
  EXPECT_EQ(parser::phase_number("+7-x.md"), 7u);
  // A number too large for the type counts as no phase instead of wrapping round.
  EXPECT_EQ(parser::phase_number("99999999999999999999-x.md"), std::nullopt);
  EXPECT_EQ(parser::phase_number("+-x.md"), std::nullopt);

  // One unreadable document fails the whole listing instead of being skipped, although the parser
  // itself accepts these bytes.
  write("bad.md", "\xff\xfe");
  EXPECT_THROW(parser::list_documents(root_, false), kelvo_base::Error);
  // Must go before the next case, or the bad file would still cause the throw and hide what the
  // folder does.
  fs::remove(root_ / "roadmap" / "bad.md");
  // Unlike "sub", this folder ends in ".md", so it is taken for a document and reading it fails.
  fs::create_directories(root_ / "roadmap" / "x.md");
  EXPECT_THROW(parser::list_documents(root_, false), kelvo_base::Error);
  try {
    parser::list_documents(root_ / "missing", false);
    FAIL();
  } catch (const kelvo_base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "read roadmap dir " + (root_ / "missing" / "roadmap").string());
  }
}

// Two lines carry a second box marker inside their text. Replacing the first "- [ ]" found in a
// line would be wrong for the quoted one, whose leading box is already ticked, so only the box at
// the start may change. The CR LF endings must survive as well.
TEST_F(RoadmapFiles, ChecksOffOnlyTheLeadingBox) {
  const std::string text =
      "# T\r\n\r\n## Tasks\r\n\r\n- [ ] compare - [ ] markers\r\n- [X] Shouting\r\n- [x] quoted - [ ] inside\r\n";
  write("01-a.md", text);
  const fs::path path = root_ / "roadmap" / "01-a.md";
  parser::set_task_checked(path, "task-compare-markers", true);
  std::string expected = text;
  expected.replace(expected.find("- [ ] compare"), 5, "- [x]");
  EXPECT_EQ(kelvo_base::read_file(path), expected);
  // Already in the wanted state: unchanged; "X" unchecks.
  parser::set_task_checked(path, "task-quoted-inside", true);
  EXPECT_EQ(kelvo_base::read_file(path), expected);
  parser::set_task_checked(path, "task-shouting", false);
  expected.replace(expected.find("- [X]"), 5, "- [ ]");
  EXPECT_EQ(kelvo_base::read_file(path), expected);
  // Searching for "- [x] quoted" is needed here, because the first line now holds "- [x]" too.
  parser::set_task_checked(path, "task-quoted-inside", false);
  expected.replace(expected.find("- [x] quoted"), 5, "- [ ]");
  EXPECT_EQ(kelvo_base::read_file(path), expected);
  try {
    parser::set_task_checked(path, "task-nope", true);
    FAIL();
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "task not found: task-nope");
  }
  // An unknown id must leave the file as it was.
  EXPECT_EQ(kelvo_base::read_file(path), expected);
  try {
    parser::set_task_checked(root_ / "roadmap" / "none.md", "t", true);
    FAIL();
  } catch (const kelvo_base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "read " + (root_ / "roadmap" / "none.md").string());
  }
}

// Missing parent folders are created on the way. "/" and "" name no file inside a folder, so both
// are refused.
TEST_F(RoadmapFiles, AtomicWriteMakesFoldersAndRefusesNoParent) {
  parser::atomic_write(root_ / "a" / "b" / "c.json", "{}");
  EXPECT_EQ(kelvo_base::read_file(root_ / "a" / "b" / "c.json"), "{}");
  EXPECT_THROW(parser::atomic_write("/", "x"), kelvo_base::Error);
  EXPECT_THROW(parser::atomic_write("", "x"), kelvo_base::Error);
  // No temporary file is left beside the target.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "a" / "b")) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace kelvo_roadmap
