#include "kelvo_tools/runner_backend.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <system_error>

#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_edit_core/file_limit.hpp"
#include "kelvo_tools/search/glob_pattern.hpp"

namespace kelvo_tools {

namespace patch = kelvo_edit_core::patch;
namespace rr = kelvo_api::remote_runner;
using kelvo_base::Error;
using kelvo_base::Task;


namespace {

std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (auto piece : kelvo_base::split(text, "\n")) {
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    lines.emplace_back(piece);
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

rr::RunnerCommandRequest request_for(std::string id, std::string program, std::vector<std::string> args,
                                     const Workspace& workspace) {
  rr::RunnerCommandRequest request;
  request.command_id = std::move(id);
  request.program = std::move(program);
  request.args = std::move(args);
  request.cwd = workspace.root().string();
  return request;
}


// The bytes of the file at `path` (a display path), refused past the bound
// the local file tools keep: a session reads a file whole into memory. The
// runner tells the size first; a runner without `stat` is read as before.
Task<std::string> runner_read_bounded(std::shared_ptr<rr::RemoteRunnerSession> session, const Workspace& workspace,
                                      std::string path) {
  // A session that checks and reads in one step saves a round trip.
  auto within = session->read_file_within(path, kelvo_edit_core::kMaxToolFileBytes);
  if (std::optional<rr::RunnerBoundedRead> read = co_await std::move(within)) {
    if (read->too_large) throw kelvo_edit_core::file_too_large(path, *read->too_large, false);
    co_return std::move(read->bytes);
  }
  std::optional<std::uint64_t> size;
  try {
    std::vector<std::string> args{"-L", "-c", "%s", "--", path};
    auto result = co_await session->run_command(request_for("read-size", "stat", std::move(args), workspace));
    const std::string_view text = kelvo_base::trim(result.stdout_text);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.exit_code == 0 && ec == std::errc() && end == text.data() + text.size() && !text.empty()) size = value;
  } catch (const Error&) {
    // the size stays unknown: the whole file is read
  }
  // read_file pages through a runner by reading the whole file: only the
  // commands can read a part.
  if (size && *size > kelvo_edit_core::kMaxToolFileBytes) throw kelvo_edit_core::file_too_large(path, *size, false);
  co_return co_await session->read_file(std::move(path));
}

// The session's file operations, as the patch steps use them.
Task<std::string> runner_read_text(std::shared_ptr<rr::RemoteRunnerSession> session, const Workspace& workspace,
                                   std::string path) {
  std::string bytes = co_await runner_read_bounded(std::move(session), workspace, path);
  kelvo_edit_core::require_utf8_text(bytes, path);
  co_return bytes;
}

struct OptionalText {
  std::optional<std::string> text;
  bool certain = true;
};

Task<OptionalText> runner_optional_text(std::shared_ptr<rr::RemoteRunnerSession> session, const Workspace& workspace,
                                        std::string path) {
  try {
    // Read first: g++ 12 destroys an aggregate built around a co_await twice.
    std::string text = co_await runner_read_text(session, workspace, path);
    co_return OptionalText{std::move(text), true};
  } catch (const Error&) {
    // unreadable: whether it exists is asked below
  }
  try {
    std::vector<std::string> args{"-e", path};
    auto request = request_for("apply-patch-stat", "test", std::move(args), workspace);
    auto result = co_await session->run_command(std::move(request));
    if (result.exit_code == 1) co_return OptionalText{std::nullopt, true};
  } catch (const Error&) {
    // the runner cannot tell whether it exists: the answer is marked inexact
  }
  co_return OptionalText{std::nullopt, false};
}

Task<void> runner_remove(std::shared_ptr<rr::RemoteRunnerSession> session, const Workspace& workspace,
                         std::string path) {
  std::vector<std::string> args{"--", path};
  auto request = request_for("apply-patch-delete", "rm", std::move(args), workspace);
  auto result = co_await session->run_command(std::move(request));
  if (result.exit_code != 0) {
    throw Error("Failed to delete file " + path + ": " + std::string(kelvo_base::trim_end(result.stderr_text)));
  }
}

struct PlanEntry {
  patch::Hunk hunk;
  std::string display;
  std::string written;
  std::optional<std::string> move_display;
  std::optional<std::string> move_written;
};

const std::string& hunk_path(const patch::Hunk& hunk) {
  return std::visit([](const auto& h) -> const std::string& { return h.path; }, hunk);
}

}  // namespace

RunnerWorkspaceBackend::RunnerWorkspaceBackend(Workspace workspace, std::shared_ptr<rr::RemoteRunnerSession> session)
    : workspace_(std::move(workspace)), session_(std::move(session)) {}

Task<std::string> RunnerWorkspaceBackend::run_shell(std::string script) {
  std::vector<std::string> args{"-lc", std::move(script)};
  auto request = request_for("workspace-backend", "sh", std::move(args), workspace_);
  auto result = co_await session_->run_command(std::move(request));
  if (result.exit_code != 0) {
    std::string_view reason = kelvo_base::trim(result.stderr_text);
    if (reason.empty()) {
      throw Error(result.exit_code ? "runner command failed with exit code " + std::to_string(*result.exit_code)
                                   : std::string("runner command ended without an exit code"));
    }
    throw Error(std::string(reason));
  }
  co_return result.stdout_text;
}

Task<FileText> RunnerWorkspaceBackend::read_bytes(std::string path) {
  std::string display = workspace_.display(workspace_.resolve_existing(path));
  std::string bytes = co_await runner_read_bounded(session_, workspace_, display);
  co_return FileText{display, std::move(bytes)};
}

Task<FileText> RunnerWorkspaceBackend::read_text(std::string path) {
  FileText file = co_await read_bytes(std::move(path));
  kelvo_edit_core::require_utf8_text(file.text, file.display_path);
  co_return file;
}

Task<std::string> RunnerWorkspaceBackend::write_text(std::string path, std::string content) {
  std::string display = workspace_.display(workspace_.resolve_for_write(path));
  co_await session_->write_file(display, std::move(content));
  co_return display;
}

Task<DirectoryListing> RunnerWorkspaceBackend::list_files(std::string path) {
  std::string display = workspace_.display(workspace_.resolve_existing(path));
  std::string dir = shell_quote(display.empty() ? "." : display);
  std::string script = "for p in " + dir + "/* " + dir + "/.[!.]* " + dir +
                       "/..?*; do [ -e \"$p\" ] || continue; name=$(basename \"$p\"); if [ -d \"$p\" ]; then "
                       "printf '%s/\\n' \"$name\"; else printf '%s\\n' \"$name\"; fi; done";
  std::string out = co_await run_shell(std::move(script));
  DirectoryListing listing{display, output_lines(out)};
  std::sort(listing.names.begin(), listing.names.end());
  co_return listing;
}

Task<EditTextOutcome> RunnerWorkspaceBackend::edit(std::string path, std::vector<TextEdit> edits) {
  FileText file;
  try {
    file = co_await read_text(path);
  } catch (const Error& e) {
    co_return EditFailed{e};
  }
  auto applied = kelvo_edit_core::replace::apply_multi_edit(file.display_path, file.text, edits);
  if (auto* refusal = std::get_if<kelvo_edit_core::replace::EditApplyError>(&applied)) {
    co_return EditMismatch{kelvo_edit_core::replace::edit_index_of(*refusal)};
  }
  auto& done = std::get<kelvo_edit_core::replace::EditApplied>(applied);
  try {
    co_await session_->write_file(file.display_path, std::move(done.text));
  } catch (const Error& e) {
    co_return EditFailed{e};
  }
  co_return EditApplied{done.result.path, done.result.replacements};
}

Task<EditTextOutcome> RunnerWorkspaceBackend::edit_text(std::string path, std::string old_string,
                                                        std::string new_string) {
  std::vector<TextEdit> edits;
  edits.push_back(TextEdit{std::move(old_string), std::move(new_string)});
  co_return co_await edit(std::move(path), std::move(edits));
}

Task<EditTextOutcome> RunnerWorkspaceBackend::multi_edit_text(std::string path, std::vector<TextEdit> edits) {
  co_return co_await edit(std::move(path), std::move(edits));
}

Task<GrepSearchResult> RunnerWorkspaceBackend::grep_search(SearchRequest request) {
  auto started = std::chrono::steady_clock::now();
  std::string display = workspace_.display(workspace_.resolve_existing(kelvo_base::from_utf8_lossy(request.path)));
  if (request.regex) {
    RE2::Options options;
    options.set_case_sensitive(request.case_sensitive);
    options.set_log_errors(false);
    RE2 check(request.pattern, options);
    if (!check.ok()) throw Error(check.error());
  }
  std::string flags = "-nI";
  if (!request.case_sensitive) flags += 'i';
  if (request.word_boundary) flags += 'w';
  // The expression was checked as RE2; Perl syntax (grep -P) reads it the
  // same way far more often than POSIX ERE does (\d, \s, (?i), lazy
  // repeats), so it is used wherever the runner's grep has it.
  std::string prelude;
  if (request.regex) {
    prelude = "m=E; if grep -qP x /dev/null 2>/dev/null; [ $? -eq 1 ]; then m=P; fi; export m; ";
    flags += " -\"$m\"";
  } else {
    flags += 'F';
  }
  std::string target;
  if (display.empty() || display == ".") {
    target = ".";
  } else if (display.front() != '/') {
    target = "./" + display;
  } else {
    target = display;
  }
  std::string size_limit;
  if (request.max_file_size < std::numeric_limits<std::uint64_t>::max()) {
    size_limit = " -size -" + std::to_string(request.max_file_size + 1) + "c";
  }
  // grep exits 1 for "no match" and 2 for a failure; each batch's shell turns
  // only the failure into a non-zero status, which find then reports, so a
  // search that could not run is an error rather than an empty answer.
  std::string script = "find " + shell_quote(target) +
                       " -mindepth 1 \\( -name .git -o -name target \\) -prune -o -type f" + size_limit +
                       " -exec sh -c 'grep " + flags +
                       " -e \"$0\" /dev/null \"$@\"; [ $? -le 1 ]' " + shell_quote(request.pattern) + " {} +";
  if (target != ".") {
    // A single file: find would skip it below -mindepth 1.
    script = "if [ -f " + shell_quote(target) + " ]; then grep " + flags + " -e " + shell_quote(request.pattern) +
             " /dev/null " + shell_quote(target) + "; [ $? -le 1 ]; else " + script + "; fi";
  }
  std::string out = co_await run_shell(prelude + script);
  GrepSearchResult result;
  result.display_path = display;
  result.lines = output_lines(out);
  std::set<std::string> files;
  for (auto& line : result.lines) {
    if (line.starts_with("./")) line.erase(0, 2);
    files.insert(line.substr(0, line.find(':')));
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  result.metadata.engine = "fallback";
  result.metadata.index_version = "kelvo-search-v2";
  result.metadata.candidate_files = files.size();
  result.metadata.verified_files = files.size();
  result.metadata.elapsed_ms = static_cast<std::uint64_t>(elapsed.count());
  co_return result;
}

Task<GlobOutcome> RunnerWorkspaceBackend::glob(std::string pattern) {
  namespace gp = search::glob_pattern;
  // Lexical on a remote workspace: the base folder is taken as written.
  gp::PreparedGlobPattern prepared = gp::prepare_glob_pattern(workspace_, pattern);
  search::GlobMatcher matcher = gp::compile_glob(prepared.pattern);
  std::string root = shell_quote(prepared.root.string());
  // NUL-separated so that any file name survives; symbolic links are neither
  // followed nor listed, as in a local walk.
  std::string script = "if [ -f " + root + " ] && [ ! -L " + root + " ]; then printf '%s\\0' " + root +
                       "; else find " + root +
                       " -mindepth 1 \\( -name .git -o -name target \\) -prune -o -type f -print0; fi";
  std::string out = co_await run_shell(std::move(script));
  GlobOutcome outcome;
  for (auto piece : kelvo_base::split(out, std::string_view("\0", 1))) {
    if (piece.empty()) continue;
    ++outcome.files_examined;
    std::string shown = prepared.display_path(workspace_, std::filesystem::path(std::string(piece)));
    if (matcher.is_match(shown)) outcome.paths.push_back(std::move(shown));
  }
  std::sort(outcome.paths.begin(), outcome.paths.end());
  co_return outcome;
}

Task<patch::PatchOutcome> RunnerWorkspaceBackend::apply_patch(std::string patch_text) {
  patch::ParsedPatch parsed = patch::parse_patch(patch_text);
  if (parsed.environment_id) throw Error("apply_patch environment_id is unavailable in this session");
  if (parsed.hunks.empty()) throw Error("No files were modified.");

  std::vector<PlanEntry> plan;
  std::set<std::string> targets;
  for (auto& hunk : parsed.hunks) {
    PlanEntry entry{hunk, "", kelvo_base::from_utf8_lossy(hunk_path(hunk)), std::nullopt, std::nullopt};
    entry.display = workspace_.display(workspace_.resolve_for_write(entry.written));
    if (!targets.insert(entry.display).second) {
      throw patch::ParseError::invalid_patch("multiple operations target " + entry.display);
    }
    if (std::holds_alternative<patch::DeleteFile>(hunk)) {
      (void)co_await runner_read_text(session_, workspace_, entry.display);
    } else if (auto* update = std::get_if<patch::UpdateFile>(&hunk)) {
      std::string text = co_await runner_read_text(session_, workspace_, entry.display);
      patch::verify_update(text, entry.display, update->chunks);
      if (update->move_path) {
        entry.move_written = kelvo_base::from_utf8_lossy(*update->move_path);
        entry.move_display = workspace_.display(workspace_.resolve_for_write(*entry.move_written));
      }
    }
    plan.push_back(std::move(entry));
  }

  std::vector<patch::PatchFileChange> changes;
  bool exact = true;
  for (auto& entry : plan) {
    try {
      if (auto* add = std::get_if<patch::AddFile>(&entry.hunk)) {
        OptionalText prior = co_await runner_optional_text(session_, workspace_, entry.display);
        if (!prior.certain) exact = false;
        try {
          co_await session_->write_file(entry.display, add->contents);
        } catch (...) {
          exact = false;
          throw;
        }
        changes.push_back(patch::PatchFileChange{entry.written, 'A', prior.text, add->contents, std::nullopt,
                                                 std::nullopt});
      } else if (std::holds_alternative<patch::DeleteFile>(entry.hunk)) {
        std::string old = co_await runner_read_text(session_, workspace_, entry.display);
        try {
          co_await runner_remove(session_, workspace_, entry.display);
        } catch (...) {
          exact = false;
          throw;
        }
        changes.push_back(patch::PatchFileChange{entry.written, 'D', old, std::nullopt, std::nullopt, std::nullopt});
      } else {
        auto& update = std::get<patch::UpdateFile>(entry.hunk);
        std::string old = co_await runner_read_text(session_, workspace_, entry.display);
        std::string fresh = patch::derive_new_contents(old, entry.display, update.chunks);
        if (!entry.move_display) {
          try {
            co_await session_->write_file(entry.display, fresh);
          } catch (...) {
            exact = false;
            throw;
          }
          changes.push_back(patch::PatchFileChange{entry.written, 'M', old, fresh, std::nullopt, std::nullopt});
        } else {
          OptionalText prior = co_await runner_optional_text(session_, workspace_, *entry.move_display);
          if (!prior.certain) exact = false;
          try {
            co_await session_->write_file(*entry.move_display, fresh);
          } catch (...) {
            exact = false;
            throw;
          }
          try {
            co_await runner_remove(session_, workspace_, entry.display);
          } catch (...) {
            exact = false;
            changes.push_back(patch::PatchFileChange{*entry.move_written, 'A', prior.text, fresh, std::nullopt,
                                                     std::nullopt});
            throw;
          }
          changes.push_back(
              patch::PatchFileChange{*entry.move_written, 'M', old, fresh, entry.written, prior.text});
        }
      }
    } catch (const Error& e) {
      throw patch::PatchFailure(e.format_chain(), patch::PatchOutcome::finish(std::move(changes), exact));
    }
  }
  co_return patch::PatchOutcome::finish(std::move(changes), exact);
}

}  // namespace kelvo_tools
