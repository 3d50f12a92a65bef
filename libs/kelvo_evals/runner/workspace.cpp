/*
 * Builds the temporary folder a fixture runs in, runs shell commands there and grades what the run
 * left behind. Paths that a fixture names for its files pass through one check that keeps them
 * below the folder, both when files are written and when they are graded. Setup and check commands
 * share one shell helper, which returns the exit status and leaves its meaning to the caller.
 * Graders return nothing on success and throw at the first mismatch, so the order of the checks
 * decides which message is reported. The fixture is held by reference across suspensions and must
 * outlive the tasks.
 */
#include "kelvo_evals/runner/workspace.hpp"

#include <fstream>
#include <system_error>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/task_ledger.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"

namespace kelvo_evals::runner {

namespace fs = std::filesystem;
using fixture::EvalFixture;
using kelvo_base::Error;

namespace {

constexpr std::string_view kEscapingPath = "workspace paths must be relative and stay inside the temp workspace";

// Joins a fixture's path to the folder after checking it part by part. An absolute path has to be
// refused first, because operator/ would drop the folder and return that path alone. "src/a.txt"
// passes; "a/../b" is refused even though it would end inside, while a name such as "a..b" is an
// ordinary part and passes.
fs::path inside(const fs::path& folder, const std::string& relative) {
  const fs::path path(relative);
  if (path.is_absolute()) throw Error(std::string(kEscapingPath));
  for (const fs::path& part : path) {
    if (part == "..") throw Error(std::string(kEscapingPath));
  }
  return folder / path;
}

void write_contents(const fs::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Closing flushes the buffer, so the stream is tested only afterwards; a write that fails at the
  // flush would otherwise go unnoticed.
  out.close();
  if (!out) throw Error("write " + path.string() + ": " + std::generic_category().message(errno));
}

// A character the way a message shows it: in single quotes, with escapes.
std::string quoted_char(char32_t c) {
  if (c == U'\'') return "'\\''";
  std::string inner = kelvo_base::debug_quote(kelvo_base::encode_utf8(c));
  // debug_quote wraps its result in double quotes, which are cut off here. The escaped double
  // quote is then undone, since it needs no escape between single quotes.
  inner = inner.substr(1, inner.size() - 2);
  if (inner == "\\\"") inner = "\"";
  return "'" + inner + "'";
}

// Exit code 2 reads "Some(2)"; a process that ended without a code reads "None".
std::string status_text(const kelvo_base::ExitStatus& status) {
  return status.code ? "Some(" + std::to_string(*status.code) + ")" : "None";
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Walks a dotted field one key at a time from the top value: "data.items" looks up "data", then
// "items" inside it, and the value reached last must be an array. A missing key and a step into
// something that is not an object give the same "missing" error, which names the full field. A key
// that itself contains a dot cannot be reached.
void check_json_array_field(const std::string& path, const kelvo_base::Json& top, const std::string& field) {
  const kelvo_base::Json* current = &top;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = field.find('.', start);
    const std::string key = field.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const kelvo_base::JsonObject* object = current->if_object();
    const kelvo_base::Json* next = object ? object->find(key) : nullptr;
    if (next == nullptr) throw Error(path + " missing JSON field `" + field + "`");
    current = next;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!current->is_array()) throw Error(path + " JSON field `" + field + "` was not an array");
}

void grade_file(const fs::path& folder, const fixture::EvalExpectedFile& expected) {
  const std::string& name = expected.path;
  const fs::path path = inside(folder, name);
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined counts as absent.
  const bool present = fs::exists(path, ec);
  if (expected.exists && !present) throw Error("expected file missing: " + name);
  // A file that must be absent is done here, so content rules given along with it are not looked
  // at.
  if (!expected.exists) {
    if (present) throw Error("file should not exist: " + name);
    return;
  }
  std::string text;
  // The directory and UTF-8 errors are thrown inside the try on purpose, so they get the same
  // "failed to read" context as a real read failure.
  try {
    if (fs::is_directory(path)) throw Error("is a directory");
    text = kelvo_base::read_file(path);
    if (!kelvo_base::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  } catch (const std::exception&) {
    kelvo_base::rethrow_with_context("failed to read " + name);
  }
  if (expected.exact_contents && text != *expected.exact_contents) {
    throw Error(name + " did not exactly match expected contents");
  }
  // The size is counted in bytes, not characters: a text of four two-byte characters measures 8.
  if (expected.max_bytes && text.size() > *expected.max_bytes) {
    throw Error(name + " was " + std::to_string(text.size()) + " bytes, exceeding maxBytes " +
                std::to_string(*expected.max_bytes));
  }
  if (expected.allowed_chars) {
    const std::string& allowed = *expected.allowed_chars;
    // Steps by whole characters, so a multi-byte character is looked up with all its bytes at
    // once. The text was checked as UTF-8 above, which the decoding relies on. An empty file has
    // no characters to refuse and passes.
    for (std::size_t i = 0; i < text.size();) {
      const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
      const std::string_view one(text.data() + i, c.length);
      if (!contains(allowed, one)) throw Error(name + " contained disallowed character " + quoted_char(c.value));
      i += c.length;
    }
  }
  if (!expected.json_array_fields.empty()) {
    kelvo_base::Json value;
    try {
      value = kelvo_base::parse_json(text);
    } catch (const std::exception&) {
      kelvo_base::rethrow_with_context(name + " did not contain valid JSON");
    }
    for (const std::string& field : expected.json_array_fields) check_json_array_field(name, value, field);
  }
  for (const std::string& needle : expected.contains) {
    if (!contains(text, needle)) throw Error(name + " did not contain `" + needle + "`");
  }
}

}  // namespace

namespace workspace {

// A moved-from workspace has an empty path and removes nothing, so only the last owner deletes the
// folder. The error_code keeps a failed removal from throwing out of the destructor.
EvalWorkspace::~EvalWorkspace() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

EvalWorkspace create_workspace(const EvalFixture& fixture) {
  // The id names one folder: separators or other odd characters in it must
  // not place the workspace (which is deleted afterwards) anywhere else.
  std::string name = fixture.id;
  // Works on bytes: "a/b c" becomes "a_b_c", and a two-byte character becomes two underscores. Ids
  // that end up alike still get separate folders through the uuid.
  for (char& c : name) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    if (!safe) c = '_';
  }
  const fs::path folder = fs::temp_directory_path() / ("kelvo-eval-" + name + "-" + kelvo_base::new_uuid_v4());
  fs::create_directories(folder);
  // Owned from here: a refused path or a failed write removes the folder.
  EvalWorkspace owned(folder);
  // Files are written in fixture order and each write truncates, so a path listed twice keeps the
  // later contents.
  for (const auto& file : fixture.workspace.files) {
    const fs::path path = inside(folder, file.path);
    fs::create_directories(path.parent_path());
    write_contents(path, file.contents);
  }
  return owned;
}

}  // namespace workspace

// A nonzero exit is a result here, not an error; callers compare the status themselves. The
// command is copied into the arguments because the error message still needs it.
kelvo_base::Task<kelvo_base::ProcessOutput> run_shell_command(std::string command, fs::path folder) {
  kelvo_base::ProcessOptions options;
  options.program = "sh";
  options.args = {"-c", command};
  options.cwd = std::move(folder);
  std::optional<kelvo_base::ProcessOutput> output;
  try {
    auto running = kelvo_base::run_process(std::move(options));
    // Awaited inside the try, so a failure that surfaces only while the process runs gets the
    // context too.
    output = co_await std::move(running);
  } catch (const std::exception&) {
    kelvo_base::rethrow_with_context("failed to run `" + command + "`");
  }
  co_return std::move(*output);
}

// Each command finishes before the next one starts, so later ones can build on what earlier ones
// left in the folder.
kelvo_base::Task<void> run_workspace_setup(const EvalFixture& fixture, fs::path folder) {
  for (const std::string& command : fixture.workspace.commands) {
    auto running = run_shell_command(command, folder);
    const kelvo_base::ProcessOutput output = co_await std::move(running);
    if (!output.status.success()) {
      throw Error("setup command `" + command + "` failed with status " + status_text(output.status));
    }
  }
}

// Goes from the final answer to the files and then to the commands. Files are graded before the
// check commands run, since a command may change the folder.
kelvo_base::Task<void> grade_expected_evidence(const EvalFixture& fixture, fs::path folder, std::string final_answer) {
  const auto& expected = fixture.expected;
  for (const std::string& needle : expected.final_answer_contains) {
    if (!contains(final_answer, needle)) throw Error("final answer did not contain `" + needle + "`");
  }
  for (const auto& file : expected.files) grade_file(folder, file);
  for (const auto& check : expected.command_checks) {
    auto running = run_shell_command(check.command, folder);
    const kelvo_base::ProcessOutput output = co_await std::move(running);
    // A command that ended without an exit code is graded as -1, so it fails a check that expects
    // 0.
    const int code = output.status.code.value_or(-1);
    if (code != check.expected_exit_code) {
      throw Error("command `" + check.command + "` exited " + std::to_string(code) + ", expected " +
                  std::to_string(check.expected_exit_code));
    }
    const std::string out = kelvo_base::from_utf8_lossy(output.stdout_bytes);
    for (const std::string& needle : check.stdout_contains) {
      if (!contains(out, needle)) throw Error("command `" + check.command + "` stdout missing `" + needle + "`");
    }
    const std::string err = kelvo_base::from_utf8_lossy(output.stderr_bytes);
    for (const std::string& needle : check.stderr_contains) {
      if (!contains(err, needle)) throw Error("command `" + check.command + "` stderr missing `" + needle + "`");
    }
  }
}

// Looks at the tags alone, not at the error that was thrown. The order matters for a fixture
// carrying both tags, which is classed as ToolSchema.
trace::EvalFailureClass failure_class_for_fixture(const EvalFixture& fixture) {
  if (fixture.has_tag("tool-misuse")) return trace::EvalFailureClass::ToolSchema;
  if (fixture.has_tag("verification-before-final")) return trace::EvalFailureClass::Verifier;
  return trace::EvalFailureClass::Model;
}

namespace {

// A status other than Completed counts as open. With tasks a (completed), b and c still open, the
// error ends in "b, c". An empty ledger is an error of its own, because otherwise it would pass as
// having nothing open.
void grade_last_ledger(const kelvo_api::task_ledger::TaskLedgerUpdated* last) {
  if (last == nullptr) throw Error("task ledger was required but was not created");
  if (last->tasks.empty()) throw Error("task ledger was required but contained no tasks");
  std::string open;
  for (const auto& task : last->tasks) {
    if (task.status == kelvo_api::task_ledger::TaskLedgerStatus::Completed) continue;
    if (!open.empty()) open += ", ";
    open += task.id;
  }
  if (!open.empty()) throw Error("task ledger incomplete: " + open);
}

}  // namespace

void grade_task_ledger_requirement(const EvalFixture& fixture,
                                   const std::vector<kelvo_api::events::EventEnvelope>& events) {
  using kelvo_api::events::EventKind;
  if (!fixture.expected.task_ledger_required) return;
  // Points into `events`, which stays unchanged during the call. Later updates replace earlier
  // ones, so a ledger that was complete once but reopened at the end fails.
  const kelvo_api::task_ledger::TaskLedgerUpdated* last = nullptr;
  for (const auto& envelope : events) {
    if (const auto* update = kelvo_api::events::get_if<EventKind::TaskLedgerUpdated>(envelope.event)) last = update;
  }
  grade_last_ledger(last);
}

void grade_task_ledger_requirement(const EvalFixture& fixture, const std::vector<kelvo_api::events::KelvoEvent>& events) {
  using kelvo_api::events::EventKind;
  if (!fixture.expected.task_ledger_required) return;
  const kelvo_api::task_ledger::TaskLedgerUpdated* last = nullptr;
  for (const auto& event : events) {
    if (const auto* update = kelvo_api::events::get_if<EventKind::TaskLedgerUpdated>(event)) last = update;
  }
  grade_last_ledger(last);
}

namespace fixture_metrics {

// All or nothing: with 3 checks a passed run reports 3 required and 3 completed, any other outcome
// 3 and 0, even if some checks had succeeded before the failure.
std::vector<trace::EvalMetric> fixture_command_check_metrics(const EvalFixture& fixture, trace::EvalOutcome outcome) {
  const auto required = static_cast<double>(fixture.expected.command_checks.size());
  return {trace::EvalMetric{"verifier_command_checks_required", trace::EvalMetricKind::Count, required, std::nullopt},
          trace::EvalMetric{"verifier_command_checks_completed", trace::EvalMetricKind::Count,
                            outcome == trace::EvalOutcome::Pass ? required : 0.0, std::nullopt}};
}

}  // namespace fixture_metrics

}  // namespace kelvo_evals::runner
