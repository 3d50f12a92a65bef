// /knowledge: list, search and read the project's knowledge documents as
// system lines in the timeline.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "kelvo_api/knowledge.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/knowledge.hpp"
#include "kelvo_protocol/knowledge_records.hpp"
#include "kelvo_protocol/params.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app::slash {

namespace {

namespace knowledge = kelvo_api::knowledge;

// Shown for an unknown word, and also for "search" or "read" without an argument, since those
// branches need a non-empty rest.
constexpr std::string_view kUsage =
    "usage: /knowledge [list [kind]|search <text>|read <id>] — manage documents with knowledge_* tools or `kelvo "
    "knowledge`";

// Names the scope after the last folder of the project root, or of the working directory when the
// root has no local folder. "/work/demo" gives "demo"; a root with no folder name, such as "/",
// ends as "default".
kelvo_api::memory::MemoryScope project_scope(const Session& app) {
  std::optional<std::filesystem::path> folder = app.project_root.local_dir();
  if (!folder) {
    // The error_code overload keeps a deleted or unreadable working directory from throwing;
    // folder then stays unset and the name falls through to "default".
    std::error_code error;
    std::filesystem::path current = std::filesystem::current_path(error);
    if (!error) folder = current;
  }
  std::string name;
  if (folder) name = kelvo_base::from_utf8_lossy(folder->lexically_normal().filename().string());
  // A trailing slash leaves an empty filename: "/work/demo/" has none, but its parent path is
  // "/work/demo", which yields "demo".
  if (name.empty() && folder) name = kelvo_base::from_utf8_lossy(folder->parent_path().filename().string());
  return kelvo_api::memory::memory_scope::Project{name.empty() ? std::string("default") : name};
}

std::string status_name(knowledge::KnowledgeStatus status) { return kelvo_base::to_json(status).get_string(); }

// One listing row. The kind is padded to 11 cells so that titles line up when the ids have equal
// width.
std::string summary_line(const knowledge::KnowledgeDocSummary& doc) {
  const std::string kind = frame::pad_cells(plain_text(doc.kind.text(), false), 11);
  return plain_text(doc.id, false) + "  " + kind + "  " + plain_text(doc.title, false) +
         " (rev " + std::to_string(doc.revision) + ")";
}

// One hit on two lines. A score such as 0.834 prints as "0.83", and the six blanks before the
// snippet match those four characters plus the two-blank gap, placing the snippet under the id.
std::string search_lines(const knowledge::KnowledgeSearchResult& result) {
  char score[32];
  std::snprintf(score, sizeof score, "%.2f", static_cast<double>(result.score));
  return std::string(score) + "  " + plain_text(result.document.id, false) + "  " +
         plain_text(result.document.title, false) + "\n      " + plain_text(result.snippet, false);
}

}  // namespace

// A body of exactly 4096 bytes passes whole; at 4097 it is cut and the marker added, so the result
// can be longer than 4096 bytes.
std::string knowledge_body(std::string_view body) {
  if (body.size() <= 4096) return std::string(body);
  return cut_bytes(body, 4096) + "\n... [truncated; see `kelvo knowledge read` for the full document]";
}

// The text arguments arrive by value and live in the coroutine frame, but app is a reference and
// must outlive the task. Failures are reported in the timeline and still return Done; Usage is
// kept for input that matches no subcommand.
kelvo_base::Task<Outcome> run_knowledge(Session& app, std::string args) {
  const std::string trimmed(kelvo_base::trim(args));
  auto [sub, rest] = split_first_word(trimmed);
  Outcome outcome = Outcome::Done;
  try {
    if (trimmed.empty() || sub == "list") {
      kelvo_protocol::KnowledgeListParams params;
      params.scope = project_scope(app);
      // Runs inside the outer try but before the inner one, so an exception here is reported as
      // "/knowledge failed" and not as a failed list request.
      if (!rest.empty()) params.kind = knowledge::KnowledgeKind::parse(rest);
      params.limit = 50;
      try {
        auto listing = call<kelvo_protocol::KnowledgeListResult>(app.client, "knowledge/list", kelvo_base::to_json(params));
        kelvo_protocol::KnowledgeListResult listed = co_await std::move(listing);
        if (listed.documents.empty()) {
          app.timeline.push_system(
              "No knowledge documents yet. Save one with the knowledge_save tool or `kelvo knowledge save`.");
        } else {
          // Counts the documents in this reply, which was requested with a limit of 50, so it is
          // not a total for the project.
          std::string text = "Knowledge documents (" + std::to_string(listed.documents.size()) + "):";
          for (const auto& doc : listed.documents) text += "\n" + summary_line(doc);
          app.timeline.push_system(std::move(text));
        }
      } catch (const std::exception& error) {
        app.record_error(std::string("knowledge/list failed: ") + error.what());
      }
    } else if (sub == "search" && !rest.empty()) {
      kelvo_protocol::KnowledgeSearchParams params;
      params.scope = project_scope(app);
      params.text = rest;
      params.limit = 8;
      params.include_global = true;
      // Quoted once because both the empty and the filled answer repeat the search text.
      const std::string quoted = kelvo_base::debug_quote(rest);
      try {
        auto searching =
            call<kelvo_protocol::KnowledgeSearchResults>(app.client, "knowledge/search", kelvo_base::to_json(params));
        kelvo_protocol::KnowledgeSearchResults found = co_await std::move(searching);
        if (found.results.empty()) {
          app.timeline.push_system("No knowledge documents match " + quoted + ".");
        } else {
          std::string text = "Knowledge search " + quoted + ":";
          for (const auto& result : found.results) text += "\n" + search_lines(result);
          app.timeline.push_system(std::move(text));
        }
      } catch (const std::exception& error) {
        app.record_error(std::string("knowledge/search failed: ") + error.what());
      }
    } else if (sub == "read" && !rest.empty()) {
      // Everything after "read" is the id, inner blanks included. No project scope is set here,
      // unlike for list and search.
      kelvo_protocol::KnowledgeReadParams params{rest, std::nullopt};
      try {
        auto reading = call<kelvo_protocol::KnowledgeReadResult>(app.client, "knowledge/read", kelvo_base::to_json(params));
        kelvo_protocol::KnowledgeReadResult read = co_await std::move(reading);
        // A missing document is a normal reply, told to the user as a system line; the catch below
        // handles a request that throws.
        if (!read.document) {
          app.timeline.push_system("Knowledge document not found: " + rest);
        } else {
          const knowledge::KnowledgeDocument& doc = *read.document;
          app.timeline.push_system("# " + plain_text(doc.title, false) + " (" + plain_text(doc.kind.text(), false) +
                                   ", " + status_name(doc.status) + ", rev " + std::to_string(doc.revision) +
                                   ")\n\n" + plain_text(knowledge_body(doc.body)));
        }
      } catch (const std::exception& error) {
        app.record_error(std::string("knowledge/read failed: ") + error.what());
      }
    } else {
      app.timeline.push_system(std::string(kUsage));
      outcome = Outcome::Usage;
    }
  } catch (const std::exception& error) {
    app.record_error(std::string("/knowledge failed: ") + error.what());
  }
  // Reached after success, a usage message and a caught failure alike, so each of these logs the
  // command. The outer trim removes the blank left behind when there were no arguments.
  app.push_event(std::string(kelvo_base::trim("slash command: /knowledge " + trimmed)));
  co_return outcome;
}

}  // namespace kelvo_tui::app::slash
