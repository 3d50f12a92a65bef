// `kelvo knowledge`: list, read, search, save, update, archive and link
// knowledge documents and list their revisions; one request per run.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "kelvo_api/knowledge.hpp"
#include "kelvo_api/memory.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/commands/commands.hpp"
#include "kelvo_protocol/knowledge.hpp"
#include "kelvo_protocol/knowledge_records.hpp"
#include "kelvo_protocol/params.hpp"

namespace kelvo::commands {

using kelvo_base::Error;
using kelvo_base::Json;
namespace kn = kelvo_api::knowledge;
using kelvo_api::memory::MemoryScope;

const std::string_view kKnowledgeUsage =
    "usage: kelvo knowledge <list|read|search|save|update|delete|link|revisions>\n"
    "kelvo knowledge list [--scope project|global|project:<id>] [--kind KIND] [--tag TAG] [--status STATUS]\n"
    "kelvo knowledge read ID [--revision N]\n"
    "kelvo knowledge search TEXT [--scope ...] [--kind KIND] [--include-global]\n"
    "kelvo knowledge save --kind KIND --title TITLE [BODY] [--tag TAG]... [--scope ...] (body from arg or stdin)\n"
    "kelvo knowledge update ID [--title TITLE] [--status STATUS] [--tag TAG]... [BODY]\n"
    "kelvo knowledge delete ID\n"
    "kelvo knowledge link FROM TO --type relates_to|supersedes|derived_from|contradicts|duplicates [--remove]\n"
    "kelvo knowledge revisions ID";

namespace {

bool is_switch(std::string_view w) { return w == "--remove" || w == "--include-global" || w == "--include-archived"; }

// The index-th positional word (the action word is 0). Options begin with
// "--" and, except the switches, take the next word as their value.
const std::string* positional(const Words& words, std::size_t index) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() >= 2 && w.starts_with("--")) {
      if (!is_switch(w)) ++i;
      continue;
    }
    if (seen++ == index) return &w;
  }
  return nullptr;
}

std::vector<std::string> every_value(const Words& words, std::string_view flag) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == flag) values.push_back(words[i + 1]);
  }
  return values;
}

kn::KnowledgeStatus parse_status(const std::string& text) {
  if (text == "active") return kn::KnowledgeStatus::Active;
  if (text == "draft") return kn::KnowledgeStatus::Draft;
  if (text == "superseded") return kn::KnowledgeStatus::Superseded;
  if (text == "archived") return kn::KnowledgeStatus::Archived;
  throw Error("unknown status " + kelvo_base::debug_quote(text));
}

kn::KnowledgeLinkType parse_link_type(const std::string& text) {
  if (text == "relates_to") return kn::KnowledgeLinkType::RelatesTo;
  if (text == "supersedes") return kn::KnowledgeLinkType::Supersedes;
  if (text == "derived_from") return kn::KnowledgeLinkType::DerivedFrom;
  if (text == "contradicts") return kn::KnowledgeLinkType::Contradicts;
  if (text == "duplicates") return kn::KnowledgeLinkType::Duplicates;
  throw Error("unknown link type " + kelvo_base::debug_quote(text));
}

// The current project: named after the working folder's last component.
MemoryScope current_project(const CommandIo& io) {
  std::string name;
  try {
    std::string folder = io.cwd ? io.cwd() : std::string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    name = std::filesystem::path(folder).filename().string();
  } catch (const std::exception&) {
    name.clear();
  }
  if (name.empty() || name == "." || name == "..") name = "project";
  return kelvo_api::memory::memory_scope::Project{name};
}

MemoryScope scope_arg(const Words& words, const CommandIo& io) {
  std::optional<std::string> value = flag_value(words, "--scope");
  if (!value || *value == "project") return current_project(io);
  if (*value == "global") return kelvo_api::memory::memory_scope::Global{};
  std::string_view rest = *value;
  while (rest.starts_with("project:")) rest.remove_prefix(8);
  return kelvo_api::memory::memory_scope::Project{std::string(rest)};
}

// The body: the positional at `index`, else all of standard input without
// its trailing white space.
std::string body_arg(const Words& words, std::size_t index, const CommandIo& io) {
  if (const std::string* body = positional(words, index)) return *body;
  std::optional<std::string> input = io.input ? io.input() : std::nullopt;
  if (!input) throw Error("missing body: pass it as an argument or pipe it on stdin");
  if (!kelvo_base::is_valid_utf8(*input)) throw Error("stream did not contain valid UTF-8");
  return std::string(kelvo_base::trim_end(*input));
}

std::optional<kn::KnowledgeKind> knowledge_kind_arg(const Words& words) {
  std::optional<std::string> value = flag_value(words, "--kind");
  if (!value) return std::nullopt;
  return kn::KnowledgeKind::parse(*value);
}

std::string word_of(const Json& json) { return json.if_string() != nullptr ? *json.if_string() : json.describe(); }
std::string status_text(kn::KnowledgeStatus status) { return word_of(kelvo_base::to_json(status)); }
std::string link_type_text(kn::KnowledgeLinkType type) { return word_of(kelvo_base::to_json(type)); }
std::string kind_text(const kn::KnowledgeKind& kind) { return std::string(kind.text()); }

std::string link_lines(const std::vector<kn::KnowledgeLink>& links) {
  std::string text;
  for (const kn::KnowledgeLink& link : links) text += "link: " + link_type_text(link.type) + " " + link.to + "\n";
  return text;
}

std::string score_text(float score) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", static_cast<double>(score));
  return buffer;
}

// "2024-03-01 9:05:07.5 +02:00:00": the local date and clock at the
// offset, then the offset.
std::string created_text(const kelvo_base::DateTime& at) {
  const std::int64_t offset_seconds = std::int64_t{at.offset_minutes()} * 60;
  const std::int64_t local = at.unix_seconds() + offset_seconds;
  std::int64_t days = local / 86400;
  std::int64_t second_of_day = local % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  // The fraction keeps at least one digit and no trailing zeros.
  std::uint32_t fraction = at.nanoseconds();
  int width = 9;
  while (width > 1 && fraction % 10 == 0) {
    fraction /= 10;
    --width;
  }
  const std::int64_t offset = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %d:%02d:%02d.%0*u %c%02d:%02d:%02d", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(second_of_day / 3600),
                int(second_of_day / 60 % 60), int(second_of_day % 60), width, fraction,
                offset_seconds < 0 ? '-' : '+', int(offset / 3600), int(offset / 60 % 60), int(offset % 60));
  return buffer;
}

std::string required(const std::string* value, std::string_view usage) {
  if (value == nullptr) throw Error(std::string(usage));
  return *value;
}

}  // namespace

kelvo_base::Task<void> run_knowledge_cli(Command command, Words words) {
  // The runtime comes first: a broken configuration is reported ahead of
  // any usage text.
  auto client = co_await command.client();
  const CommandIo& io = command.io;
  const std::string* action = word(words, 0);
  if (action == nullptr) throw Error(std::string(kKnowledgeUsage));

  if (*action == "list") {
    kelvo_protocol::KnowledgeListParams params;
    params.scope = scope_arg(words, io);
    params.kind = knowledge_kind_arg(words);
    params.tag = flag_value(words, "--tag");
    if (std::optional<std::string> status = flag_value(words, "--status")) params.status = parse_status(*status);
    params.include_archived = has_word(words, "--include-archived");
    params.limit = 100;
    Json sent = kelvo_base::to_json(params);
    Json answer = co_await call(*client, "knowledge/list", std::move(sent));
    auto result = decode<kelvo_protocol::KnowledgeListResult>(answer);
    std::string text;
    for (const kn::KnowledgeDocSummary& doc : result.documents) {
      text += doc.id + "\t" + kind_text(doc.kind) + "\t" + status_text(doc.status) + "\t[" +
              kelvo_api::memory::stable_id(doc.scope) + "] rev " + std::to_string(doc.revision) + "\t" + doc.title +
              "\n";
    }
    io.out(text);
    co_return;
  }
  if (*action == "read") {
    kelvo_protocol::KnowledgeReadParams params;
    params.doc_id = required(positional(words, 1), "usage: kelvo knowledge read ID [--revision N]");
    if (std::optional<std::string> revision = flag_value(words, "--revision")) {
      params.revision = static_cast<std::uint32_t>(parse_unsigned(*revision, UINT32_MAX));
    }
    Json sent = kelvo_base::to_json(params);
    Json answer = co_await call(*client, "knowledge/read", std::move(sent));
    auto result = decode<kelvo_protocol::KnowledgeReadResult>(answer);
    if (!result.document) {
      io.out("not found\n");
      co_return;
    }
    const kn::KnowledgeDocument& doc = *result.document;
    std::string text = "# " + doc.title + " (" + kind_text(doc.kind) + ", " + status_text(doc.status) + ", rev " +
                       std::to_string(doc.revision) + ", " + kelvo_api::memory::stable_id(doc.scope) + ")\n";
    if (!doc.tags.empty()) text += "tags: " + kelvo_base::join(doc.tags, ", ") + "\n";
    text += link_lines(doc.links);
    text += "\n" + doc.body + "\n";
    io.out(text);
    co_return;
  }
  if (*action == "search") {
    kelvo_protocol::KnowledgeSearchParams params;
    params.text = required(positional(words, 1), "usage: kelvo knowledge search TEXT [--scope ...] [--include-global]");
    params.scope = scope_arg(words, io);
    params.kind = knowledge_kind_arg(words);
    params.limit = 10;
    params.include_global = has_word(words, "--include-global");
    Json sent = kelvo_base::to_json(params);
    Json answer = co_await call(*client, "knowledge/search", std::move(sent));
    auto result = decode<kelvo_protocol::KnowledgeSearchResults>(answer);
    std::string text;
    for (const kn::KnowledgeSearchResult& hit : result.results) {
      text += score_text(hit.score) + "\t" + hit.document.id + "\t" + kind_text(hit.document.kind) + "\t" +
              hit.document.title + "\n\t" + hit.snippet + "\n";
    }
    io.out(text);
    co_return;
  }
  if (*action == "save") {
    constexpr std::string_view usage = "usage: kelvo knowledge save --kind KIND --title TITLE [BODY]";
    std::optional<std::string> kind = flag_value(words, "--kind");
    std::optional<std::string> title = flag_value(words, "--title");
    if (!kind || !title) throw Error(std::string(usage));
    kelvo_protocol::KnowledgeSaveParams params;
    params.body = body_arg(words, 1, io);
    params.scope = scope_arg(words, io);
    params.kind = kn::KnowledgeKind::parse(*kind);
    params.title = *title;
    params.tags = every_value(words, "--tag");
    Json sent = kelvo_base::to_json(params);
    Json answer = co_await call(*client, "knowledge/save", std::move(sent));
    auto result = decode<kelvo_protocol::KnowledgeSaveResult>(answer);
    io.out(result.document.id + "\n");
    co_return;
  }
  if (*action == "update") {
    kelvo_protocol::KnowledgeUpdateParams params;
    params.doc_id =
        required(positional(words, 1), "usage: kelvo knowledge update ID [--title TITLE] [--status STATUS] [BODY]");
    // No body to be had leaves the body as it is.
    try {
      params.body = body_arg(words, 2, io);
    } catch (const std::exception&) {
      params.body.reset();
    }
    std::vector<std::string> tags = every_value(words, "--tag");
    if (!tags.empty()) params.tags = std::move(tags);
    params.title = flag_value(words, "--title");
    if (std::optional<std::string> status = flag_value(words, "--status")) params.status = parse_status(*status);
    Json sent = kelvo_base::to_json(params);
    Json answer = co_await call(*client, "knowledge/update", std::move(sent));
    auto result = decode<kelvo_protocol::KnowledgeSaveResult>(answer);
    io.out(result.document.id + "\trev " + std::to_string(result.document.revision) + "\n");
    co_return;
  }
  if (*action == "delete") {
    Json sent{{"docId", required(positional(words, 1), "usage: kelvo knowledge delete ID")}};
    Json answer = co_await call(*client, "knowledge/delete", std::move(sent));
    auto result = decode<kelvo_protocol::KnowledgeDeleteResult>(answer);
    io.out("archived: " + bool_text(result.archived) + "\n");
    co_return;
  }
  if (*action == "link") {
    constexpr std::string_view usage = "usage: kelvo knowledge link FROM TO --type TYPE [--remove]";
    const std::string* from = positional(words, 1);
    const std::string* to = positional(words, 2);
    std::optional<std::string> type = flag_value(words, "--type");
    if (from == nullptr || to == nullptr || !type) throw Error(std::string(usage));
    Json sent{{"from", *from},
              {"to", *to},
              {"type", kelvo_base::to_json(parse_link_type(*type))},
              {"remove", has_word(words, "--remove")}};
    Json answer = co_await call(*client, "knowledge/links/set", std::move(sent));
    auto result = decode<kelvo_protocol::KnowledgeSaveResult>(answer);
    io.out(link_lines(result.document.links));
    co_return;
  }
  if (*action == "revisions") {
    Json sent{{"docId", required(positional(words, 1), "usage: kelvo knowledge revisions ID")}};
    Json answer = co_await call(*client, "knowledge/revisions/list", std::move(sent));
    auto result = decode<kelvo_protocol::KnowledgeRevisionsResult>(answer);
    std::string text;
    for (const kn::KnowledgeRevisionInfo& revision : result.revisions) {
      text += "rev " + std::to_string(revision.revision) + "\t" + created_text(revision.created_at) + "\t" +
              revision.content_hash + "\n";
    }
    io.out(text);
    co_return;
  }
  throw Error(std::string(kKnowledgeUsage));
}

}  // namespace kelvo::commands
