// Params and results of the methods that change a saved thread or derive a
// new one from it: "thread/rename", "thread/archive", "thread/delete",
// "thread/move", "thread/branch", and the workspace-fork methods
// ("forks/*", "thread/fork", "thread/fork_status", "thread/remove_fork").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/forks.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/named_params.hpp"
#include "kelvo_protocol/thread.hpp"

namespace kelvo_protocol {

// Both members are required: neither is optional and the record gives neither a default.
struct ThreadRenameParams {
  std::string thread_id;
  std::string name;
  friend bool operator==(const ThreadRenameParams&, const ThreadRenameParams&) = default;
};
// Field order matters beyond the output: records not marked objects_only() can also be read from a
// positional form. Both values here are strings, so swapping the fields would exchange id and name
// without a type error.
constexpr auto json_record(kelvo_base::JsonTag<ThreadRenameParams>) {
  using kelvo_base::field;
  using P = ThreadRenameParams;
  return kelvo_base::record<P>("ThreadRenameParams", field("threadId", &P::thread_id), field("name", &P::name));
}
// Carries the name back along with the id, so a client can update its view from the answer alone.
struct ThreadRenameResult {
  std::string thread_id;
  std::string name;
  friend bool operator==(const ThreadRenameResult&, const ThreadRenameResult&) = default;
};
// Has the same keys as the params, but under its own record name and as a separate type, so either
// side can grow without changing the other.
constexpr auto json_record(kelvo_base::JsonTag<ThreadRenameResult>) {
  using kelvo_base::field;
  using R = ThreadRenameResult;
  return kelvo_base::record<R>("ThreadRenameResult", field("threadId", &R::thread_id), field("name", &R::name));
}

using ThreadArchiveParams = ThreadIdParamsOf<"ThreadArchiveParams">;
using ThreadDeleteParams = ThreadIdParamsOf<"ThreadDeleteParams">;
using ThreadForkStatusParams = ThreadIdParamsOf<"ThreadForkStatusParams">;

struct ThreadArchiveResult {
  std::string thread_id;
  // Starts as false, so the code that fills the result has to set it to report success.
  bool archived = false;
  friend bool operator==(const ThreadArchiveResult&, const ThreadArchiveResult&) = default;
};
// `archived` has no skip rule, so false is written out and not expressed by a missing key.
constexpr auto json_record(kelvo_base::JsonTag<ThreadArchiveResult>) {
  using kelvo_base::field;
  using R = ThreadArchiveResult;
  return kelvo_base::record<R>("ThreadArchiveResult", field("threadId", &R::thread_id),
                               field("archived", &R::archived));
}
// Same shape as ThreadArchiveResult but with its own key, `deleted`, so the two answers cannot be
// mistaken for each other on the wire.
struct ThreadDeleteResult {
  std::string thread_id;
  bool deleted = false;
  friend bool operator==(const ThreadDeleteResult&, const ThreadDeleteResult&) = default;
};
// As with `archived`, a false value is still written.
constexpr auto json_record(kelvo_base::JsonTag<ThreadDeleteResult>) {
  using kelvo_base::field;
  using R = ThreadDeleteResult;
  return kelvo_base::record<R>("ThreadDeleteResult", field("threadId", &R::thread_id), field("deleted", &R::deleted));
}

struct ThreadMoveParams {
  std::string thread_id;
  std::string workspace_id;
  // Optional, while the workspace id is required: a move can name a workspace without naming a
  // root in it.
  std::optional<std::string> root_id;
  friend bool operator==(const ThreadMoveParams&, const ThreadMoveParams&) = default;
};
// An absent root drops the `rootId` key. It is the last field, so a positional form can simply end
// after the workspace id.
constexpr auto json_record(kelvo_base::JsonTag<ThreadMoveParams>) {
  using kelvo_base::field;
  using P = ThreadMoveParams;
  return kelvo_base::record<P>("ThreadMoveParams", field("threadId", &P::thread_id),
                               field("workspaceId", &P::workspace_id), field("rootId", &P::root_id).skip_if_absent());
}
struct ThreadMoveResult {
  std::string thread_id;
  // The one piece of thread state returned besides the id; a client that needs other fields of the
  // moved thread has to get them elsewhere.
  std::string cwd;
  friend bool operator==(const ThreadMoveResult&, const ThreadMoveResult&) = default;
};
// Both keys are written on each answer, even when a string is empty.
constexpr auto json_record(kelvo_base::JsonTag<ThreadMoveResult>) {
  using kelvo_base::field;
  using R = ThreadMoveResult;
  return kelvo_base::record<R>("ThreadMoveResult", field("threadId", &R::thread_id), field("cwd", &R::cwd));
}

struct ThreadBranchParams {
  std::string thread_id;
  // Names the turn to branch from; with no value the request leaves the choice of branch point to
  // the receiver.
  std::optional<std::string> from_turn_id;
  friend bool operator==(const ThreadBranchParams&, const ThreadBranchParams&) = default;
};
// `fromTurnId` has no skip_if_absent here, so the key is written even without a turn.
// ThreadForkParams drops the same key when absent, so the two requests differ on the wire.
constexpr auto json_record(kelvo_base::JsonTag<ThreadBranchParams>) {
  using kelvo_base::field;
  using P = ThreadBranchParams;
  return kelvo_base::record<P>("ThreadBranchParams", field("threadId", &P::thread_id),
                               field("fromTurnId", &P::from_turn_id));
}
// Returns the new thread as a full record together with input, text and images, that does not
// belong to the thread record itself.
struct ThreadBranchResult {
  Thread thread;
  std::optional<std::string> prompt;
  std::vector<kelvo_api::transcript::InputImage> images;
  friend bool operator==(const ThreadBranchResult&, const ThreadBranchResult&) = default;
};
// The thread goes through its own record, so routing decisions in any included turns take the
// protocol form. A missing prompt and an empty image list leave no key, so the smallest answer is
// just `thread`.
constexpr auto json_record(kelvo_base::JsonTag<ThreadBranchResult>) {
  using kelvo_base::field;
  using R = ThreadBranchResult;
  return kelvo_base::record<R>("ThreadBranchResult", field("thread", &R::thread),
                               field("prompt", &R::prompt).skip_if_absent(),
                               field("images", &R::images).skip_if_empty().with_default());
}

// ---------------------------------------------------------------------------
// Workspace forks

struct ForksListParams {
  std::string source_workspace;
  // With no value the request names no provider, and the key is left out.
  std::optional<std::string> provider;
  friend bool operator==(const ForksListParams&, const ForksListParams&) = default;
};
// `sourceWorkspace` comes first because it is the required part; the optional provider follows it.
constexpr auto json_record(kelvo_base::JsonTag<ForksListParams>) {
  using kelvo_base::field;
  using P = ForksListParams;
  return kelvo_base::record<P>("ForksListParams", field("sourceWorkspace", &P::source_workspace),
                               field("provider", &P::provider).skip_if_absent());
}
// Wrapped in an object instead of sent as a bare array, so that further keys can be added beside
// the list.
struct ForksListResult {
  std::vector<kelvo_api::forks::WorkspaceFork> forks;
  friend bool operator==(const ForksListResult&, const ForksListResult&) = default;
};
// `forks` has no skip_if_empty, so having no forks is written as an empty array and clients can
// read the key without testing for it.
constexpr auto json_record(kelvo_base::JsonTag<ForksListResult>) {
  return kelvo_base::record<ForksListResult>("ForksListResult", kelvo_base::field("forks", &ForksListResult::forks));
}

struct ForksCreateParams {
  std::string source_workspace;
  // Optional here, whereas ThreadForkParams requires a name.
  std::optional<std::string> name;
  std::optional<std::string> provider;
  // Raw JSON, since its shape depends on the provider; nothing in this record checks it against
  // the `provider` given.
  std::optional<kelvo_base::Json> provider_config;
  friend bool operator==(const ForksCreateParams&, const ForksCreateParams&) = default;
};
// The three optional keys are skipped independently, so a request with a config but no provider
// can be written and read.
constexpr auto json_record(kelvo_base::JsonTag<ForksCreateParams>) {
  using kelvo_base::field;
  using P = ForksCreateParams;
  return kelvo_base::record<P>("ForksCreateParams", field("sourceWorkspace", &P::source_workspace),
                               field("name", &P::name).skip_if_absent(),
                               field("provider", &P::provider).skip_if_absent(),
                               field("providerConfig", &P::provider_config).skip_if_absent());
}
// Holds the whole fork record, so the caller has the new fork's details without listing the forks
// again.
struct ForksCreateResult {
  kelvo_api::forks::WorkspaceFork fork;
  friend bool operator==(const ForksCreateResult&, const ForksCreateResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ForksCreateResult>) {
  return kelvo_base::record<ForksCreateResult>("ForksCreateResult", kelvo_base::field("fork", &ForksCreateResult::fork));
}

struct ForksRemoveParams {
  std::string fork_id;
  std::optional<std::string> provider;
  // Required and without a default, so a caller has to state the workspace as well as the fork id.
  // This record just carries the text; comparing it with the fork is up to the handler.
  std::string confirm_workspace;
  friend bool operator==(const ForksRemoveParams&, const ForksRemoveParams&) = default;
};
// The optional provider sits between two required fields, so a positional form has to account for
// its slot before `confirmWorkspace`.
constexpr auto json_record(kelvo_base::JsonTag<ForksRemoveParams>) {
  using kelvo_base::field;
  using P = ForksRemoveParams;
  return kelvo_base::record<P>("ForksRemoveParams", field("forkId", &P::fork_id),
                               field("provider", &P::provider).skip_if_absent(),
                               field("confirmWorkspace", &P::confirm_workspace));
}
struct ForksRemoveResult {
  std::string fork_id;
  // False until set, and written in either case.
  bool removed = false;
  friend bool operator==(const ForksRemoveResult&, const ForksRemoveResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ForksRemoveResult>) {
  using kelvo_base::field;
  using R = ForksRemoveResult;
  return kelvo_base::record<R>("ForksRemoveResult", field("forkId", &R::fork_id), field("removed", &R::removed));
}

// Describes the available providers; the list is written even when it is empty, as in
// ForksListResult.
struct ForksProvidersListResult {
  std::vector<kelvo_api::forks::ForkProviderDescriptor> providers;
  friend bool operator==(const ForksProvidersListResult&, const ForksProvidersListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ForksProvidersListResult>) {
  return kelvo_base::record<ForksProvidersListResult>(
      "ForksProvidersListResult", kelvo_base::field("providers", &ForksProvidersListResult::providers));
}

// Combines the thread and turn selection of a branch with the provider choice of
// ForksCreateParams, so one request covers both the new thread and its workspace.
struct ThreadForkParams {
  std::string thread_id;
  std::string name;
  std::optional<std::string> from_turn_id;
  std::optional<std::string> provider;
  std::optional<kelvo_base::Json> provider_config;
  friend bool operator==(const ThreadForkParams&, const ThreadForkParams&) = default;
};
// Required fields come first and the optional ones are dropped when absent; the smallest request
// therefore has two keys, `threadId` and `name`.
constexpr auto json_record(kelvo_base::JsonTag<ThreadForkParams>) {
  using kelvo_base::field;
  using P = ThreadForkParams;
  return kelvo_base::record<P>("ThreadForkParams", field("threadId", &P::thread_id), field("name", &P::name),
                               field("fromTurnId", &P::from_turn_id).skip_if_absent(),
                               field("provider", &P::provider).skip_if_absent(),
                               field("providerConfig", &P::provider_config).skip_if_absent());
}
struct ThreadForkResult {
  Thread thread;
  kelvo_api::forks::WorkspaceFork fork;
  // Travels beside a complete thread and fork, so a warning does not replace the result; a failure
  // has no place in this record.
  std::vector<std::string> warnings;
  friend bool operator==(const ThreadForkResult&, const ThreadForkResult&) = default;
};
// No warnings means no `warnings` key, and reading such an answer gives an empty list.
constexpr auto json_record(kelvo_base::JsonTag<ThreadForkResult>) {
  using kelvo_base::field;
  using R = ThreadForkResult;
  return kelvo_base::record<R>("ThreadForkResult", field("thread", &R::thread), field("fork", &R::fork),
                               field("warnings", &R::warnings).skip_if_empty().with_default());
}

// Covers threads that are not forks too: the parent, turn and fork are each optional, and their
// absence is a normal answer.
struct ThreadForkStatusResult {
  std::string thread_id;
  std::optional<std::string> parent_thread_id;
  std::optional<std::string> forked_from_turn_id;
  std::optional<kelvo_api::forks::WorkspaceFork> fork;
  bool workspace_missing = false;
  friend bool operator==(const ThreadForkStatusResult&, const ThreadForkStatusResult&) = default;
};
// `workspaceMissing` is written even when false, so a client can tell a workspace that is present
// from an answer that says nothing about it.
constexpr auto json_record(kelvo_base::JsonTag<ThreadForkStatusResult>) {
  using kelvo_base::field;
  using R = ThreadForkStatusResult;
  return kelvo_base::record<R>("ThreadForkStatusResult", field("threadId", &R::thread_id),
                               field("parentThreadId", &R::parent_thread_id).skip_if_absent(),
                               field("forkedFromTurnId", &R::forked_from_turn_id).skip_if_absent(),
                               field("fork", &R::fork).skip_if_absent(),
                               field("workspaceMissing", &R::workspace_missing));
}

struct ThreadRemoveForkParams {
  std::string thread_id;
  // Like `confirm_workspace` in ForksRemoveParams, a required second value that repeats what is to
  // be removed; the check itself is not part of the record.
  std::string confirm_path;
  friend bool operator==(const ThreadRemoveForkParams&, const ThreadRemoveForkParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadRemoveForkParams>) {
  using kelvo_base::field;
  using P = ThreadRemoveForkParams;
  return kelvo_base::record<P>("ThreadRemoveForkParams", field("threadId", &P::thread_id),
                               field("confirmPath", &P::confirm_path));
}
// Returns the fork record and not just a flag, so the client can still show which fork the request
// concerned.
struct ThreadRemoveForkResult {
  std::string thread_id;
  kelvo_api::forks::WorkspaceFork fork;
  friend bool operator==(const ThreadRemoveForkResult&, const ThreadRemoveForkResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadRemoveForkResult>) {
  using kelvo_base::field;
  using R = ThreadRemoveForkResult;
  return kelvo_base::record<R>("ThreadRemoveForkResult", field("threadId", &R::thread_id), field("fork", &R::fork));
}

}  // namespace kelvo_protocol
