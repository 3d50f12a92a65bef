// Params records read before their handlers run, with exactly the keys they
// accept (no aliases). A key that is "not given" reads as absent; booleans
// that may be left out read as false unless noted; a missing required key is
// refused. TasksSubmitParams alone uses snake_case keys. Written, an absent
// optional is left out, except in the records that clients send with every
// key (tasks/submit, knowledge/search, knowledge/list, and workflows/plan's
// arguments): there it is written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/automations.hpp"
#include "kelvo_api/knowledge.hpp"
#include "kelvo_api/memory.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/review_publish.hpp"
#include "kelvo_api/version_control/types.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// "automations/create"
struct AutomationsCreateParams {
  std::string name;
  kelvo_api::automations::AutomationProject project;
  kelvo_api::automations::AutomationSchedule schedule;
  std::string prompt;
  // Starts true in a record built in code, where the other booleans of this header start false.
  bool enabled = true;
  std::optional<std::string> model_provider;
  std::optional<std::string> model;
  std::optional<kelvo_api::policy_mode::PolicyMode> policy_mode;
  kelvo_api::automations::CatchUpPolicy catch_up;
  // Forbid is the starting value for a record built in code; the entry for concurrency below has
  // no with_default, and neither has the one for catchUp.
  kelvo_api::automations::AutomationConcurrencyPolicy concurrency =
      kelvo_api::automations::AutomationConcurrencyPolicy::Forbid;
  friend bool operator==(const AutomationsCreateParams&, const AutomationsCreateParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationsCreateParams>) {
  using kelvo_base::field;
  using P = AutomationsCreateParams;
  // The three optionals are skipped one by one when absent, so a record may name a model without a
  // modelProvider, or the other way round; nothing here ties the two together.
  return kelvo_base::record<P>(
      "AutomationsCreateParams", field("name", &P::name), field("project", &P::project),
      field("schedule", &P::schedule), field("prompt", &P::prompt), field("enabled", &P::enabled).with_default(),
      field("modelProvider", &P::model_provider).skip_if_absent(), field("model", &P::model).skip_if_absent(),
      field("policyMode", &P::policy_mode).skip_if_absent(), field("catchUp", &P::catch_up),
      field("concurrency", &P::concurrency));
}

// "tasks/submit"
struct TasksSubmitParams {
  std::string executor_id;
  // Raw JSON, as what an executor takes is not described by this record.
  std::optional<kelvo_base::Json> input;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> workspace;
  friend bool operator==(const TasksSubmitParams&, const TasksSubmitParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TasksSubmitParams>) {
  using kelvo_base::field;
  using P = TasksSubmitParams;
  // The keys equal the member names here, unlike in the records around it. None of the optionals
  // has skip_if_absent, so a task with just an executor_id is still written with five keys, of
  // which input, thread_id, turn_id and workspace are null.
  return kelvo_base::record<P>("TasksSubmitParams", field("executor_id", &P::executor_id),
                               field("input", &P::input), field("thread_id", &P::thread_id),
                               field("turn_id", &P::turn_id), field("workspace", &P::workspace));
}

// "vcs/changes/read"
struct VcsChangesReadParams {
  std::string workspace_id;
  // Absent is distinct from an empty string: the first leaves rootId out when written, the second
  // sends "". The same holds for provider_id.
  std::optional<std::string> root_id;
  std::optional<std::string> provider_id;
  std::string path;
  // The record checks neither offset nor limit, nor the two against each other. Both are unsigned
  // 64-bit, so a sum of them can wrap: an offset of 2^64 - 1 plus a limit of 2 gives 1.
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  // No area is a state of its own and is not mapped to one of the enumerators here; code that
  // reads this has to handle the absent case.
  std::optional<kelvo_api::version_control::VcsChangeArea> area;
  bool ignore_whitespace = false;
  friend bool operator==(const VcsChangesReadParams&, const VcsChangesReadParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<VcsChangesReadParams>) {
  using kelvo_base::field;
  using P = VcsChangesReadParams;
  return kelvo_base::record<P>(
      "VcsChangesReadParams", field("workspaceId", &P::workspace_id), field("rootId", &P::root_id).skip_if_absent(),
      field("providerId", &P::provider_id).skip_if_absent(), field("path", &P::path),
      field("offset", &P::offset).skip_if_absent(), field("limit", &P::limit).skip_if_absent(),
      field("area", &P::area).skip_if_absent(), field("ignoreWhitespace", &P::ignore_whitespace).with_default());
}

// "review/publish"
struct ReviewPublishParams {
  std::string review_id;
  std::optional<std::string> publisher_id;
  // Absent and empty are kept apart: with no list the key is left out, while an empty list is
  // written as []. Code that reads this must not treat the two as one by testing the length alone.
  std::optional<std::vector<std::uint64_t>> finding_indexes;
  std::optional<kelvo_api::review::ReviewDestination> destination;
  // A request that leaves dryRun out is not a dry run, so a client that wants one has to say so.
  bool dry_run = false;
  friend bool operator==(const ReviewPublishParams&, const ReviewPublishParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReviewPublishParams>) {
  using kelvo_base::field;
  using P = ReviewPublishParams;
  return kelvo_base::record<P>("ReviewPublishParams", field("reviewId", &P::review_id),
                               field("publisherId", &P::publisher_id).skip_if_absent(),
                               field("findingIndexes", &P::finding_indexes).skip_if_absent(),
                               field("destination", &P::destination).skip_if_absent(),
                               field("dryRun", &P::dry_run).with_default());
}

// "knowledge/save"
struct KnowledgeSaveParams {
  // Required when saving, while knowledge/search and knowledge/list take the scope as optional.
  kelvo_api::memory::MemoryScope scope;
  // Note is the starting value for a record built in code; the entry for kind below has no
  // with_default.
  kelvo_api::knowledge::KnowledgeKind kind = kelvo_api::knowledge::KnowledgeKind::Note;
  std::string title;
  std::vector<std::string> tags;
  std::string body;
  friend bool operator==(const KnowledgeSaveParams&, const KnowledgeSaveParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeSaveParams>) {
  using kelvo_base::field;
  using P = KnowledgeSaveParams;
  // Missing tags read as an empty list. With no skip_if_empty on that entry, an empty list is
  // still written, as [], so a saved document without tags does not come out the same as a request
  // that left the key out.
  return kelvo_base::record<P>("KnowledgeSaveParams", field("scope", &P::scope), field("kind", &P::kind),
                               field("title", &P::title), field("tags", &P::tags).with_default(),
                               field("body", &P::body));
}

// "knowledge/update"
struct KnowledgeUpdateParams {
  std::string doc_id;
  // Each of the four optionals is a separate change, and an empty string is a value and not "no
  // change": a title of "" arrives as a title that is present and empty.
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<kelvo_api::knowledge::KnowledgeStatus> status;
  std::optional<std::vector<std::string>> tags;  // absent leaves the tags as they are
  friend bool operator==(const KnowledgeUpdateParams&, const KnowledgeUpdateParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeUpdateParams>) {
  using kelvo_base::field;
  using P = KnowledgeUpdateParams;
  // {"docId": "d1", "tags": []} reads as an empty tag list with title, body and status absent, and
  // is written back with the same two keys. Giving tags with_default instead would lose the
  // difference between clearing the tags and leaving them. A docId alone is accepted too, as
  // nothing here asks for at least one change.
  return kelvo_base::record<P>("KnowledgeUpdateParams", field("docId", &P::doc_id),
                               field("title", &P::title).skip_if_absent(), field("body", &P::body).skip_if_absent(),
                               field("status", &P::status).skip_if_absent(), field("tags", &P::tags).skip_if_absent());
}

// "knowledge/search"
struct KnowledgeSearchParams {
  std::optional<kelvo_api::memory::MemoryScope> scope;
  std::string text;
  std::optional<kelvo_api::knowledge::KnowledgeKind> kind;
  // Absent is not the same as 0; the record passes both on as they came and fills in no number of
  // its own.
  std::optional<std::uint64_t> limit;
  bool include_global = false;
  friend bool operator==(const KnowledgeSearchParams&, const KnowledgeSearchParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeSearchParams>) {
  using kelvo_base::field;
  using P = KnowledgeSearchParams;
  // text is the one key that must be given. A search for "cache" with nothing else set is written
  // with scope, kind and limit as null and includeGlobal as false, since with_default covers
  // reading and does not drop the key when writing.
  return kelvo_base::record<P>("KnowledgeSearchParams", field("scope", &P::scope), field("text", &P::text),
                               field("kind", &P::kind), field("limit", &P::limit),
                               field("includeGlobal", &P::include_global).with_default());
}

// "knowledge/list": every key may be left out.
struct KnowledgeListParams {
  // Each filter is optional by itself, so any mix of scope, kind, tag and status can be given; how
  // they combine is not settled by the record.
  std::optional<kelvo_api::memory::MemoryScope> scope;
  std::optional<kelvo_api::knowledge::KnowledgeKind> kind;
  std::optional<std::string> tag;
  std::optional<kelvo_api::knowledge::KnowledgeStatus> status;
  bool include_archived = false;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const KnowledgeListParams&, const KnowledgeListParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<KnowledgeListParams>) {
  using kelvo_base::field;
  using P = KnowledgeListParams;
  // An empty object reads as a record equal to a default-built one: five optionals absent and
  // includeArchived false. Adding skip_if_absent to an entry here would change what clients send,
  // from null to no key.
  return kelvo_base::record<P>("KnowledgeListParams", field("scope", &P::scope), field("kind", &P::kind),
                               field("tag", &P::tag), field("status", &P::status),
                               field("includeArchived", &P::include_archived).with_default(),
                               field("limit", &P::limit));
}

// "memory/recall/preview"
struct MemoryRecallPreviewParams {
  // Thread and turn are both required, unlike in tasks/submit and workflows/plan, where either may
  // be missing.
  std::string thread_id;
  std::string turn_id;
  std::optional<kelvo_api::memory::MemoryScope> scope;
  std::string text;
  std::optional<std::uint64_t> limit;
  bool include_global = false;
  friend bool operator==(const MemoryRecallPreviewParams&, const MemoryRecallPreviewParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MemoryRecallPreviewParams>) {
  using kelvo_base::field;
  using P = MemoryRecallPreviewParams;
  // scope and limit are of the same types as in KnowledgeSearchParams but are skipped when absent,
  // where that record writes null. An entry copied from one record to the other would change the
  // bytes sent.
  return kelvo_base::record<P>("MemoryRecallPreviewParams", field("threadId", &P::thread_id),
                               field("turnId", &P::turn_id), field("scope", &P::scope).skip_if_absent(),
                               field("text", &P::text), field("limit", &P::limit).skip_if_absent(),
                               field("includeGlobal", &P::include_global).with_default());
}

// "index/readChunk"
struct CodeIndexReadChunkParams {
  // The one required key; the workspace, the range and the flag may all be left out.
  std::string chunk_hash;
  std::optional<std::string> workspace;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  // False when left out, so a client that wants the source has to ask for it.
  bool include_source = false;
  friend bool operator==(const CodeIndexReadChunkParams&, const CodeIndexReadChunkParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexReadChunkParams>) {
  using kelvo_base::field;
  using P = CodeIndexReadChunkParams;
  return kelvo_base::record<P>("CodeIndexReadChunkParams", field("chunkHash", &P::chunk_hash),
                               field("workspace", &P::workspace).skip_if_absent(),
                               field("offset", &P::offset).skip_if_absent(), field("limit", &P::limit).skip_if_absent(),
                               field("includeSource", &P::include_source).with_default());
}

// "workflows/plan"
struct WorkflowsPlanParams {
  // The two ids are independent as far as this record goes: a turn id without a thread id is read
  // without complaint, so code that needs the pair has to check for both.
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::string prompt;
  std::optional<std::string> workspace;
  std::optional<kelvo_base::Json> arguments;
  std::optional<std::string> script;
  friend bool operator==(const WorkflowsPlanParams&, const WorkflowsPlanParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowsPlanParams>) {
  using kelvo_base::field;
  using P = WorkflowsPlanParams;
  // arguments is the one optional without skip_if_absent. A plan with just the prompt "build" is
  // therefore written as {"prompt": "build", "arguments": null}, with no trace of the ids, the
  // workspace or the script.
  return kelvo_base::record<P>("WorkflowsPlanParams", field("threadId", &P::thread_id).skip_if_absent(),
                               field("turnId", &P::turn_id).skip_if_absent(), field("prompt", &P::prompt),
                               field("workspace", &P::workspace).skip_if_absent(),
                               field("arguments", &P::arguments),
                               field("script", &P::script).skip_if_absent());
}

// "workspace/files/read": unlike the version-control records, the root is required.
struct WorkspaceFilesReadParams {
  std::string workspace_id;
  // Being a plain string, it makes a request without rootId fail while it is read, before a
  // handler could fall back on some default root. An empty string still passes.
  std::string root_id;
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const WorkspaceFilesReadParams&, const WorkspaceFilesReadParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceFilesReadParams>) {
  using kelvo_base::field;
  using P = WorkspaceFilesReadParams;
  // offset and limit are left out separately, so a read may give a start with no length or a
  // length with no start.
  return kelvo_base::record<P>("WorkspaceFilesReadParams", field("workspaceId", &P::workspace_id),
                               field("rootId", &P::root_id), field("path", &P::path),
                               field("offset", &P::offset).skip_if_absent(),
                               field("limit", &P::limit).skip_if_absent());
}

}  // namespace kelvo_protocol
