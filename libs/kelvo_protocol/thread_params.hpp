// Params and result records of the conversation methods: "thread/start",
// "thread/read", "thread/list", "turn/start", "turn/steer", "turn/interrupt".
// Every params record reads from an object by key or from an array by
// position; optional keys accept null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_api/backend/queue.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/thread.hpp"

namespace kelvo_protocol {

// An explicit model choice: a manual provider/model, or an automatic
// routing option. Tagged by "type".
namespace model_select_choice {
// `provider` has no default: {"type":"manual"} alone is refused, while
// {"type":"manual","provider":"p"} reads with the other three members empty.
struct Manual {
  std::optional<std::string> backend;
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> reasoning;
  friend bool operator==(const Manual&, const Manual&) = default;
};
// The tag carries no data: its type picks the overload, and argument-dependent lookup searches the
// namespace of the type inside the tag. The function therefore has to stay in the same namespace
// as Manual.
constexpr auto json_record(kelvo_base::JsonTag<Manual>) {
  using kelvo_base::field;
  return kelvo_base::record<Manual>("ModelSelectChoice::Manual", field("backend", &Manual::backend).skip_if_absent(),
                                    field("provider", &Manual::provider),
                                    field("model", &Manual::model).skip_if_absent(),
                                    field("reasoning", &Manual::reasoning).skip_if_absent())
      .struct_variant();
}
struct Auto {
  std::string option_id;
  friend bool operator==(const Auto&, const Auto&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Auto>) {
  // The key is "option_id" in snake case, unlike the camel case of the records below; changing it
  // to match would break peers that send the present key.
  return kelvo_base::record<Auto>("ModelSelectChoice::Auto", kelvo_base::field("option_id", &Auto::option_id))
      .struct_variant();
}
using ModelSelectChoice = std::variant<Manual, Auto>;
// The variant template belongs to std, but lookup also covers the namespaces of its alternatives,
// so this overload is found because it sits beside Manual and Auto.
constexpr auto json_variant(kelvo_base::JsonTag<ModelSelectChoice>) {
  // The tags pair with the alternatives by position: "manual" goes with index 0, Manual, and
  // "auto" with index 1, Auto. Reordering one list without the other would read a manual choice as
  // an Auto.
  return kelvo_base::internally_tagged<ModelSelectChoice>("ModelSelectChoice", "type", {"manual", "auto"});
}
}  // namespace model_select_choice
using model_select_choice::ModelSelectChoice;

struct ThreadStartParams {
  std::optional<std::string> service_tier;
  // Can be set together with `model`, `model_provider` and `reasoning`; this record neither merges
  // them nor checks that they agree.
  std::optional<ModelSelectChoice> selection;
  std::optional<std::string> model;
  std::optional<std::string> model_provider;
  std::optional<std::string> reasoning;
  std::string workspace_id;
  std::optional<std::string> root_id;
  std::optional<std::string> cwd;
  // An empty optional and an empty list are different values: the first leaves the key out, the
  // second writes [].
  std::optional<std::vector<std::string>> tool_allowlist;
  std::optional<std::string> developer_instructions;
  std::optional<std::vector<kelvo_api::tools::ToolSpec>> external_tools;
  std::optional<std::string> mcp_auth_token;
  std::optional<ThreadRunnerParams> runner;
  bool ephemeral = false;
  friend bool operator==(const ThreadStartParams&, const ThreadStartParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadStartParams>) {
  using kelvo_base::field;
  using P = ThreadStartParams;
  // The order here is also the order of positional input, so inserting or moving a field shifts
  // the meaning of array requests; a new optional field belongs at the end. `model`,
  // `modelProvider` and `reasoning` lack skip_if_absent and are written as null when empty, while
  // the other optionals leave their key out.
  return kelvo_base::record<P>(
      "ThreadStartParams", field("serviceTier", &P::service_tier).skip_if_absent(),
      field("selection", &P::selection).skip_if_absent(), field("model", &P::model),
      field("modelProvider", &P::model_provider), field("reasoning", &P::reasoning),
      field("workspaceId", &P::workspace_id), field("rootId", &P::root_id).skip_if_absent(),
      field("cwd", &P::cwd).skip_if_absent(), field("toolAllowlist", &P::tool_allowlist).skip_if_absent(),
      field("developerInstructions", &P::developer_instructions).skip_if_absent(),
      field("externalTools", &P::external_tools).skip_if_absent(),
      field("mcpAuthToken", &P::mcp_auth_token).skip_if_absent(), field("runner", &P::runner).skip_if_absent(),
      field("ephemeral", &P::ephemeral).with_default());
}

// Model, provider, reasoning, directory and root are plain strings here although the request may
// leave them open, so whoever fills this in must have settled them first.
struct ThreadStartResult {
  Thread thread;
  std::string model;
  std::string model_provider;
  std::string reasoning;
  std::optional<kelvo_api::inference_routing::ModelSelectionMode> selection_mode;
  std::string cwd;
  std::string workspace_id;
  std::string root_id;
  friend bool operator==(const ThreadStartResult&, const ThreadStartResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadStartResult>) {
  using kelvo_base::field;
  using R = ThreadStartResult;
  return kelvo_base::record<R>("ThreadStartResult", field("thread", &R::thread), field("model", &R::model),
                               field("modelProvider", &R::model_provider), field("reasoning", &R::reasoning),
                               field("selectionMode", &R::selection_mode).skip_if_absent(), field("cwd", &R::cwd),
                               field("workspaceId", &R::workspace_id), field("rootId", &R::root_id));
}

struct ThreadReadParams {
  std::string thread_id;
  // A missing key reads as false, so {"threadId":"t1"} asks for the thread without its turns.
  bool include_turns = false;
  friend bool operator==(const ThreadReadParams&, const ThreadReadParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadReadParams>) {
  using kelvo_base::field;
  return kelvo_base::record<ThreadReadParams>("ThreadReadParams", field("threadId", &ThreadReadParams::thread_id),
                                              field("includeTurns", &ThreadReadParams::include_turns).with_default());
}

// An empty `thread` is written as null while `lifecycle` is still present, so a client has to test
// the thread itself.
struct ThreadReadResult {
  std::optional<Thread> thread;
  kelvo_api::lifecycle::TurnLifecycleSnapshot lifecycle;
  friend bool operator==(const ThreadReadResult&, const ThreadReadResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadReadResult>) {
  using kelvo_base::field;
  return kelvo_base::record<ThreadReadResult>("ThreadReadResult", field("thread", &ThreadReadResult::thread),
                                              field("lifecycle", &ThreadReadResult::lifecycle));
}

struct ThreadListParams {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> cursor;
  friend bool operator==(const ThreadListParams&, const ThreadListParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadListParams>) {
  using kelvo_base::field;
  // The two optionals differ on the wire: an empty limit is written as null, an empty cursor is
  // left out. Default params therefore give {"limit":null}.
  return kelvo_base::record<ThreadListParams>("ThreadListParams",
                                              field("limit", &ThreadListParams::limit),
                                              field("cursor", &ThreadListParams::cursor).skip_if_absent());
}

struct ThreadListResult {
  std::vector<Thread> data;
  // Empty cursors are written as null: a default result gives
  // {"data":[],"nextCursor":null,"backwardsCursor":null}.
  std::optional<std::string> next_cursor;
  std::optional<std::string> backwards_cursor;
  friend bool operator==(const ThreadListResult&, const ThreadListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadListResult>) {
  using kelvo_base::field;
  return kelvo_base::record<ThreadListResult>("ThreadListResult", field("data", &ThreadListResult::data),
                                              field("nextCursor", &ThreadListResult::next_cursor),
                                              field("backwardsCursor", &ThreadListResult::backwards_cursor));
}

// One input item of a turn request. The reader refuses a type outside
// "text", "image" and "input_image": the server would otherwise drop the
// item without a word.
inline constexpr std::array<std::string_view, 3> kTurnInputItemTypes{"text", "image", "input_image"};
// The check sits on the reading side, so code that fills in a type itself has to pick a known one.
inline kelvo_base::Json write_turn_input_item_type(const std::string& type) { return kelvo_base::Json(type); }
// Reads the value as a string, then looks it up by exact, case-sensitive comparison: "image" is
// returned at the second entry, while "Image" matches none and ends in the throw.
inline std::string read_turn_input_item_type(const kelvo_base::Json& value) {
  std::string type = kelvo_base::JsonCodec<std::string>::read(value);
  for (std::string_view known : kTurnInputItemTypes) {
    if (type == known) return type;
  }
  // Has to leave by an exception, as no return follows it; the known names go along with the
  // rejected one.
  kelvo_base::throw_unknown_variant(type, kTurnInputItemTypes);
}

// The record does not tie the content fields to `type`: {"type":"text"} without a text is read
// with all three left empty, so code that uses an item must check the field it needs.
struct TurnInputItem {
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> path;
  std::optional<std::string> image_url;
  friend bool operator==(const TurnInputItem&, const TurnInputItem&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnInputItem>) {
  using kelvo_base::field;
  using I = TurnInputItem;
  // The checked reader is attached to `type` alone. The image address is read from "imageUrl" or
  // "image_url" but written as "imageUrl", so a round trip of the second spelling changes the key.
  return kelvo_base::record<I>(
      "TurnInputItem", field("type", &I::type).with_codec(write_turn_input_item_type, read_turn_input_item_type),
      field("text", &I::text), field("path", &I::path),
      field("imageUrl", &I::image_url).skip_if_absent().also_reads("image_url"));
}

struct TurnStartParams {
  std::optional<std::string> service_tier;
  std::string thread_id;
  // A missing key reads as no items, and `prompt` may be empty too, so {"threadId":"t1"} alone is
  // a readable request. Whether such a turn makes sense is for the handler to decide.
  std::vector<TurnInputItem> input;
  std::optional<std::string> prompt;
  std::optional<std::string> model_provider;
  std::optional<std::string> model;
  std::optional<std::string> reasoning;
  std::optional<std::string> developer_context;
  std::optional<std::string> mcp_auth_token;
  std::optional<kelvo_api::policy_mode::PolicyMode> policy_mode;
  bool task_ledger_required = false;
  friend bool operator==(const TurnStartParams&, const TurnStartParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnStartParams>) {
  using kelvo_base::field;
  using P = TurnStartParams;
  // Position 0 is the optional tier and position 1 the required thread id, so an array request
  // without a tier has to begin [null,"t1". Among the optionals `prompt` is the one written as
  // null when empty; the others leave their key out.
  return kelvo_base::record<P>(
      "TurnStartParams", field("serviceTier", &P::service_tier).skip_if_absent(), field("threadId", &P::thread_id),
      field("input", &P::input).with_default(), field("prompt", &P::prompt),
      field("modelProvider", &P::model_provider).skip_if_absent(), field("model", &P::model).skip_if_absent(),
      field("reasoning", &P::reasoning).skip_if_absent(),
      field("developerContext", &P::developer_context).skip_if_absent(),
      field("mcpAuthToken", &P::mcp_auth_token).skip_if_absent(),
      field("policyMode", &P::policy_mode).skip_if_absent(),
      field("taskLedgerRequired", &P::task_ledger_required).with_default());
}

struct TurnStartResult {
  std::string turn_id;
  friend bool operator==(const TurnStartResult&, const TurnStartResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnStartResult>) {
  return kelvo_base::record<TurnStartResult>("TurnStartResult",
                                             kelvo_base::field("turnId", &TurnStartResult::turn_id));
}

struct TurnSteerParams {
  std::string thread_id;
  // Required: the sender must name the turn it means to steer, which lets a handler compare that
  // id with the turn actually running.
  std::string expected_turn_id;
  std::vector<TurnInputItem> input;
  std::optional<std::string> prompt;
  friend bool operator==(const TurnSteerParams&, const TurnSteerParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnSteerParams>) {
  using kelvo_base::field;
  using P = TurnSteerParams;
  return kelvo_base::record<P>("TurnSteerParams", field("threadId", &P::thread_id),
                               field("expectedTurnId", &P::expected_turn_id), field("input", &P::input).with_default(),
                               field("prompt", &P::prompt));
}

struct TurnSteerResult {
  std::string turn_id;
  friend bool operator==(const TurnSteerResult&, const TurnSteerResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnSteerResult>) {
  return kelvo_base::record<TurnSteerResult>("TurnSteerResult",
                                             kelvo_base::field("turnId", &TurnSteerResult::turn_id));
}

struct TurnInterruptParams {
  std::string thread_id;
  // Optional, unlike the expected turn of a steer, so an interrupt can be sent without knowing the
  // turn id; when empty it is written as null.
  std::optional<std::string> turn_id;
  friend bool operator==(const TurnInterruptParams&, const TurnInterruptParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnInterruptParams>) {
  using kelvo_base::field;
  return kelvo_base::record<TurnInterruptParams>("TurnInterruptParams",
                                                 field("threadId", &TurnInterruptParams::thread_id),
                                                 field("turnId", &TurnInterruptParams::turn_id));
}

struct TurnInterruptResult {
  std::optional<std::string> turn_id;
  // Queued input of an external agent backend cleared with the interrupt;
  // the built-in runtime has no such queue and leaves it out.
  std::optional<kelvo_api::backend::queue::BackendQueuedText> cleared_queue;
  friend bool operator==(const TurnInterruptResult&, const TurnInterruptResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnInterruptResult>) {
  using kelvo_base::field;
  // An empty `turnId` is written as null while an empty `clearedQueue` is left out, so a client
  // must allow for the second key being missing.
  return kelvo_base::record<TurnInterruptResult>(
      "TurnInterruptResult", field("turnId", &TurnInterruptResult::turn_id),
      field("clearedQueue", &TurnInterruptResult::cleared_queue).skip_if_absent());
}

}  // namespace kelvo_protocol
