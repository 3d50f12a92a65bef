// Version-control records: what the vcs methods of the app server return
// (status, changed files, content pages, lines of work, snapshots,
// capabilities) and the tagged error of a failed operation. Keys are
// camelCase, enumerations bare snake_case strings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::version_control {

// ---------------------------------------------------------------------------
// Enumerations

enum class VcsLineKind { Branch, Bookmark, WorkingCopy, Revision, ProviderNative };
// The tag parameter lets argument-dependent lookup reach this overload, so a json_enum or
// json_record has to stand in the namespace of the type it describes.
constexpr auto json_enum(kelvo_base::JsonTag<VcsLineKind>) {
  // An enumerator can be renamed without touching the JSON; changing its string changes what
  // clients read and send.
  return kelvo_base::enum_names<VcsLineKind>("VcsLineKind", {{VcsLineKind::Branch, "branch"},
                                                             {VcsLineKind::Bookmark, "bookmark"},
                                                             {VcsLineKind::WorkingCopy, "working_copy"},
                                                             {VcsLineKind::Revision, "revision"},
                                                             {VcsLineKind::ProviderNative, "provider_native"}});
}

// A new operation needs an entry in three places: here, in the name list below and in the switch
// of debug_name(). Fetch, pull and push are separate operations so that a capability or an error
// can speak of one of them alone.
enum class VcsOperation {
  Status,
  FileList,
  ChangesList,
  ChangesRead,
  Selection,
  SnapshotCreate,
  Restore,
  LineList,
  LineSwitch,
  SyncFetch,
  SyncPull,
  SyncPush,
};
constexpr auto json_enum(kelvo_base::JsonTag<VcsOperation>) {
  using O = VcsOperation;
  // These snake_case names are for JSON, while debug_name() gives the CamelCase ones for messages:
  // SnapshotCreate is "snapshot_create" here and "SnapshotCreate" there.
  return kelvo_base::enum_names<O>(
      "VcsOperation", {{O::Status, "status"},          {O::FileList, "file_list"},     {O::ChangesList, "changes_list"},
                       {O::ChangesRead, "changes_read"}, {O::Selection, "selection"},   {O::SnapshotCreate, "snapshot_create"},
                       {O::Restore, "restore"},        {O::LineList, "line_list"},     {O::LineSwitch, "line_switch"},
                       {O::SyncFetch, "sync_fetch"},   {O::SyncPull, "sync_pull"},     {O::SyncPush, "sync_push"}});
}
// "Status", "FileList", ...: the name shown where an operation is printed in
// a message rather than serialised.
std::string_view debug_name(VcsOperation operation) noexcept;

// Supported comes first and is also the default state of a VcsOperationCapability, so the other
// states have to be set explicitly.
enum class VcsCapabilityState { Supported, Unsupported, Partial, ProviderNative };
constexpr auto json_enum(kelvo_base::JsonTag<VcsCapabilityState>) {
  using S = VcsCapabilityState;
  return kelvo_base::enum_names<S>("VcsCapabilityState", {{S::Supported, "supported"},
                                                          {S::Unsupported, "unsupported"},
                                                          {S::Partial, "partial"},
                                                          {S::ProviderNative, "provider_native"}});
}

// How finely a selection may pick changes. Also read from method parameters.
enum class VcsSelectionGranularity { None, Path, Hunk, ProviderNative };
// None has a string of its own, "none", and so a list holding None is not the same as an empty
// list of granularities.
constexpr auto json_enum(kelvo_base::JsonTag<VcsSelectionGranularity>) {
  using G = VcsSelectionGranularity;
  return kelvo_base::enum_names<G>(
      "VcsSelectionGranularity",
      {{G::None, "none"}, {G::Path, "path"}, {G::Hunk, "hunk"}, {G::ProviderNative, "provider_native"}});
}

// Untracked is a status here and also an area in VcsChangeArea. The two are separate types, so a
// change that is untracked in both senses needs both fields of VcsChangedFile set.
enum class VcsChangedFileStatus { Modified, Added, Deleted, Renamed, Untracked, ProviderNative };
constexpr auto json_enum(kelvo_base::JsonTag<VcsChangedFileStatus>) {
  using S = VcsChangedFileStatus;
  return kelvo_base::enum_names<S>("VcsChangedFileStatus", {{S::Modified, "modified"},
                                                            {S::Added, "added"},
                                                            {S::Deleted, "deleted"},
                                                            {S::Renamed, "renamed"},
                                                            {S::Untracked, "untracked"},
                                                            {S::ProviderNative, "provider_native"}});
}

// Where a change lives. Also read from method parameters.
enum class VcsChangeArea { Committed, Staged, Unstaged, Untracked };
// There is no enumerator for a default area: VcsProvider::read_changed_content() takes an optional
// area and leaves the choice to the provider when it is absent.
constexpr auto json_enum(kelvo_base::JsonTag<VcsChangeArea>) {
  using A = VcsChangeArea;
  return kelvo_base::enum_names<A>(
      "VcsChangeArea",
      {{A::Committed, "committed"}, {A::Staged, "staged"}, {A::Unstaged, "unstaged"}, {A::Untracked, "untracked"}});
}

// Also read from method parameters.
enum class VcsSyncOperation { Fetch, Pull, Push };
// The argument of VcsProvider::sync(). Errors and capabilities use VcsOperation instead, so a
// provider reporting a failed Pull has to translate it to VcsOperation::SyncPull.
constexpr auto json_enum(kelvo_base::JsonTag<VcsSyncOperation>) {
  using S = VcsSyncOperation;
  return kelvo_base::enum_names<S>("VcsSyncOperation", {{S::Fetch, "fetch"}, {S::Pull, "pull"}, {S::Push, "push"}});
}

// ---------------------------------------------------------------------------
// Records

struct VcsProviderIdentity {
  std::string id;  // "git"
  std::string display_name;
  friend bool operator==(const VcsProviderIdentity&, const VcsProviderIdentity&) = default;
};
// Each field pairs a JSON key with a member pointer. The two spellings are independent, so
// renaming display_name leaves the key "displayName" as it is.
constexpr auto json_record(kelvo_base::JsonTag<VcsProviderIdentity>) {
  using kelvo_base::field;
  return kelvo_base::record<VcsProviderIdentity>("VcsProviderIdentity", field("id", &VcsProviderIdentity::id),
                                                 field("displayName", &VcsProviderIdentity::display_name));
}

struct VcsWorkspace {
  // The provider resolver counts the components of this path to rank claims of equal score. A
  // claim on "/a/b" therefore beats one on "/a", which is why the root reported here affects the
  // choice of provider.
  std::string root;  // path
  std::optional<std::string> id;
  friend bool operator==(const VcsWorkspace&, const VcsWorkspace&) = default;
};
// The id is left out when absent, so a reader must not expect the key; the root is present even
// when it is an empty string.
constexpr auto json_record(kelvo_base::JsonTag<VcsWorkspace>) {
  using kelvo_base::field;
  return kelvo_base::record<VcsWorkspace>("VcsWorkspace", field("root", &VcsWorkspace::root),
                                          field("id", &VcsWorkspace::id).skip_if_absent());
}

// A branch or similar line of work.
struct VcsLineOfWork {
  // Kept apart from the name: the id is what identifies the line, as in the line_id parameter of
  // VcsProvider::switch_line(), while the name may be worded for display.
  std::string id;
  std::string name;
  // Branch is only the starting value; a provider listing anything else has to set the kind
  // itself.
  VcsLineKind kind = VcsLineKind::Branch;
  friend bool operator==(const VcsLineOfWork&, const VcsLineOfWork&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<VcsLineOfWork>) {
  using kelvo_base::field;
  return kelvo_base::record<VcsLineOfWork>("VcsLineOfWork", field("id", &VcsLineOfWork::id),
                                           field("name", &VcsLineOfWork::name), field("kind", &VcsLineOfWork::kind));
}

// What the workspace is compared against.
struct VcsBase {
  // Either part may be missing. Equality compares both, so two bases with the same sha but the ref
  // names "main" and "origin/main" are unequal.
  std::optional<std::string> ref_name;
  std::optional<std::string> sha;
  friend bool operator==(const VcsBase&, const VcsBase&) = default;
};
// A base with neither part still differs from no base at all: the first is an object without these
// keys, the second leaves out the "base" key of VcsStatus.
constexpr auto json_record(kelvo_base::JsonTag<VcsBase>) {
  using kelvo_base::field;
  return kelvo_base::record<VcsBase>("VcsBase", field("refName", &VcsBase::ref_name).skip_if_absent(),
                                     field("sha", &VcsBase::sha).skip_if_absent());
}

struct VcsOperationCapability {
  // The defaults describe a supported Status operation, so a capability for another operation must
  // set this field even when its state stays Supported.
  VcsOperation operation = VcsOperation::Status;
  VcsCapabilityState state = VcsCapabilityState::Supported;
  // Optional for every state: the type does not tie a reason to Unsupported or Partial, so a
  // reader has to handle its absence.
  std::optional<std::string> reason;
  std::optional<std::string> provider_namespace;
  // The order counts for equality: {Path, Hunk} and {Hunk, Path} make two capabilities unequal.
  std::vector<VcsSelectionGranularity> granularities;

  // The capability with its granularities replaced by `list`.
  VcsOperationCapability with_granularities(std::vector<VcsSelectionGranularity> list) const&;
  // Chosen for temporaries, as when a capability is built and refined in one expression. It reuses
  // the strings of the temporary and returns by value, so the result does not refer to an object
  // that is gone.
  VcsOperationCapability with_granularities(std::vector<VcsSelectionGranularity> list) &&;

  friend bool operator==(const VcsOperationCapability&, const VcsOperationCapability&) = default;
};
// Leaving out an empty granularities list on writing goes with the default on reading: without
// with_default(), a capability written with no granularities could not be counted on to read back.
constexpr auto json_record(kelvo_base::JsonTag<VcsOperationCapability>) {
  using kelvo_base::field;
  using C = VcsOperationCapability;
  return kelvo_base::record<C>("VcsOperationCapability", field("operation", &C::operation),
                               field("state", &C::state), field("reason", &C::reason).skip_if_absent(),
                               field("providerNamespace", &C::provider_namespace).skip_if_absent(),
                               field("granularities", &C::granularities).skip_if_empty().with_default());
}

struct VcsCapabilities {
  // A plain list: the type neither sorts the entries nor stops two from naming the same operation,
  // so whoever fills it has to keep one entry for each.
  std::vector<VcsOperationCapability> operations;
  friend bool operator==(const VcsCapabilities&, const VcsCapabilities&) = default;
};
// The "operations" key has no skip marker, unlike "granularities", so an empty list is still
// written.
constexpr auto json_record(kelvo_base::JsonTag<VcsCapabilities>) {
  return kelvo_base::record<VcsCapabilities>("VcsCapabilities",
                                             kelvo_base::field("operations", &VcsCapabilities::operations));
}

struct VcsStatus {
  VcsProviderIdentity provider;
  VcsWorkspace workspace;
  // Absent when the provider reports no current line, so callers must test it before reading the
  // name or kind.
  std::optional<VcsLineOfWork> active_line;
  // VcsProvider::changes_with_base() moves this out as the base its changes belong to, so a status
  // and the changes returned with it have to use the same base.
  std::optional<VcsBase> base;
  VcsCapabilities capabilities;
  // Stored separately from any list of changes, and nothing in the record checks one against the
  // other; the provider has to keep them in step.
  std::uint32_t changed_file_count = 0;
  friend bool operator==(const VcsStatus&, const VcsStatus&) = default;
};
// The optional parts disappear from the JSON when absent, but a count of 0 is still written, so a
// clean workspace can be told from a missing count.
constexpr auto json_record(kelvo_base::JsonTag<VcsStatus>) {
  using kelvo_base::field;
  using S = VcsStatus;
  return kelvo_base::record<S>("VcsStatus", field("provider", &S::provider), field("workspace", &S::workspace),
                               field("activeLine", &S::active_line).skip_if_absent(),
                               field("base", &S::base).skip_if_absent(), field("capabilities", &S::capabilities),
                               field("changedFileCount", &S::changed_file_count));
}

// Equality covers every field, so a file going from 3 added lines to 4 compares unequal. Equal
// records do not prove equal content: replacing one changed line by another can leave all the
// counts the same.
struct VcsChangedFile {
  std::string path;
  std::optional<std::string> old_path;  // the old name of a renamed file
  VcsChangedFileStatus status = VcsChangedFileStatus::Modified;
  // A list because one file can have changes in several places at once, for example {Staged,
  // Unstaged} after an edit that follows staging. Its order counts for equality.
  std::vector<VcsChangeArea> areas;
  std::uint32_t additions = 0;  // lines
  std::uint32_t deletions = 0;
  // Distinguishes a binary file from a text file whose line counts are 0, which the two counters
  // alone cannot do.
  bool binary = false;
  friend bool operator==(const VcsChangedFile&, const VcsChangedFile&) = default;
};
// The areas follow the same rule as the granularities of a capability: an empty list is not
// written and a missing key reads as empty. The counters and the binary flag are written even at 0
// and false.
constexpr auto json_record(kelvo_base::JsonTag<VcsChangedFile>) {
  using kelvo_base::field;
  using F = VcsChangedFile;
  return kelvo_base::record<F>("VcsChangedFile", field("path", &F::path),
                               field("oldPath", &F::old_path).skip_if_absent(), field("status", &F::status),
                               field("areas", &F::areas).skip_if_empty().with_default(),
                               field("additions", &F::additions), field("deletions", &F::deletions),
                               field("binary", &F::binary));
}

// One page of a changed file's content.
struct VcsChangedContentPage {
  std::string path;
  // Absent content and an empty string are different answers, so a reader has to test the optional
  // rather than the length of the text.
  std::optional<std::string> content;
  std::uint32_t offset = 0;  // first line of the page
  // Counts the lines of the whole content, not those of this page, so it can exceed the limit that
  // was asked for.
  std::uint32_t total_lines = 0;
  // A reader passes this as the offset of its next read_changed_content() call and stops once it
  // is absent. Deriving the end from the page size instead would miss a provider that returns
  // fewer lines than asked.
  std::optional<std::uint32_t> next_offset;  // none on the last page
  bool binary = false;
  friend bool operator==(const VcsChangedContentPage&, const VcsChangedContentPage&) = default;
};
// The missing "nextOffset" key is what marks the last page in JSON, whereas "offset" is written
// even when it is 0.
constexpr auto json_record(kelvo_base::JsonTag<VcsChangedContentPage>) {
  using kelvo_base::field;
  using P = VcsChangedContentPage;
  return kelvo_base::record<P>("VcsChangedContentPage", field("path", &P::path),
                               field("content", &P::content).skip_if_absent(), field("offset", &P::offset),
                               field("totalLines", &P::total_lines),
                               field("nextOffset", &P::next_offset).skip_if_absent(), field("binary", &P::binary));
}

struct VcsSnapshot {
  // Names the provider that made the snapshot; an id is only meaningful together with it, since
  // two providers may use the same id.
  std::string provider_id;
  std::string id;
  std::optional<std::string> label;
  friend bool operator==(const VcsSnapshot&, const VcsSnapshot&) = default;
};
// The label is optional and left out when absent, so clients need the id to refer to a snapshot.
constexpr auto json_record(kelvo_base::JsonTag<VcsSnapshot>) {
  using kelvo_base::field;
  return kelvo_base::record<VcsSnapshot>("VcsSnapshot", field("providerId", &VcsSnapshot::provider_id),
                                         field("id", &VcsSnapshot::id),
                                         field("label", &VcsSnapshot::label).skip_if_absent());
}

struct VcsOperationResult {
  std::string provider_id;
  // Describes a successful outcome. Failures do not come back this way: the provider operations
  // throw VcsFailure for them.
  std::optional<std::string> message;
  friend bool operator==(const VcsOperationResult&, const VcsOperationResult&) = default;
};
// The message is not marked skip_if_absent, unlike the label of a snapshot, so adding the marker
// would change the JSON of a result without a message.
constexpr auto json_record(kelvo_base::JsonTag<VcsOperationResult>) {
  using kelvo_base::field;
  return kelvo_base::record<VcsOperationResult>("VcsOperationResult",
                                                field("providerId", &VcsOperationResult::provider_id),
                                                field("message", &VcsOperationResult::message));
}

// ---------------------------------------------------------------------------
// Errors

// The alternatives of VcsError.
namespace vcs_error {

struct Unavailable {
  VcsOperation operation = VcsOperation::Status;
  // The only alternative where the provider is optional, which lets the error be reported when no
  // provider was found for the workspace.
  std::optional<std::string> provider_id;
  std::optional<std::string> path;
  std::string message;
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
// The variant's tag "kind" sits in the same object as these fields, so no alternative may have a
// field with that key.
constexpr auto json_record(kelvo_base::JsonTag<Unavailable>) {
  using kelvo_base::field;
  using E = Unavailable;
  return kelvo_base::record<E>("VcsError::Unavailable", field("operation", &E::operation),
                               field("providerId", &E::provider_id).skip_if_absent(),
                               field("path", &E::path).skip_if_absent(), field("message", &E::message))
      .struct_variant();
}

struct UnsupportedOperation {
  std::string provider_id;
  VcsOperation operation = VcsOperation::Status;
  // The capability that ruled the operation out, when there is one to show; its own operation
  // field is not checked against the one above.
  std::optional<VcsOperationCapability> capability;
  std::string message;
  friend bool operator==(const UnsupportedOperation&, const UnsupportedOperation&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<UnsupportedOperation>) {
  using kelvo_base::field;
  using E = UnsupportedOperation;
  return kelvo_base::record<E>("VcsError::UnsupportedOperation", field("providerId", &E::provider_id),
                               field("operation", &E::operation),
                               field("capability", &E::capability).skip_if_absent(), field("message", &E::message))
      .struct_variant();
}

// The one alternative without an operation, so code that handles all errors alike cannot read an
// operation from each of them.
struct PathInvalid {
  std::string provider_id;
  std::string path;
  std::string message;
  friend bool operator==(const PathInvalid&, const PathInvalid&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PathInvalid>) {
  using kelvo_base::field;
  using E = PathInvalid;
  return kelvo_base::record<E>("VcsError::PathInvalid", field("providerId", &E::provider_id),
                               field("path", &E::path), field("message", &E::message))
      .struct_variant();
}

struct DirtyWorkspace {
  std::string provider_id;
  // Starts as Status like in the other errors, so the thrower has to name the operation that was
  // refused or the report blames the wrong one.
  VcsOperation operation = VcsOperation::Status;
  std::string message;
  friend bool operator==(const DirtyWorkspace&, const DirtyWorkspace&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<DirtyWorkspace>) {
  using kelvo_base::field;
  using E = DirtyWorkspace;
  return kelvo_base::record<E>("VcsError::DirtyWorkspace", field("providerId", &E::provider_id),
                               field("operation", &E::operation), field("message", &E::message))
      .struct_variant();
}

// The one alternative without a message: display_text() composes its text instead. The command
// "git fetch" with the error output "no remote" gives "git fetch failed: no remote". The exit code
// is not part of that text.
struct CommandFailed {
  std::string provider_id;
  VcsOperation operation = VcsOperation::Status;
  std::string command;
  std::optional<std::int32_t> exit_code;  // none when the command did not exit normally
  std::string stderr_text;                // named apart from the <cstdio> macro
  friend bool operator==(const CommandFailed&, const CommandFailed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CommandFailed>) {
  using kelvo_base::field;
  using E = CommandFailed;
  // The exit code has no skip_if_absent, unlike the optional fields of the other errors, and the
  // key is "stderr" although the member is named differently.
  return kelvo_base::record<E>("VcsError::CommandFailed", field("providerId", &E::provider_id),
                               field("operation", &E::operation), field("command", &E::command),
                               field("exitCode", &E::exit_code), field("stderr", &E::stderr_text))
      .struct_variant();
}

struct ProviderNativeRequired {
  std::string provider_id;
  VcsOperation operation = VcsOperation::Status;
  // Written under the key "namespace", a reserved word in C++ that the member cannot use.
  // VcsOperationCapability has a member of the same name but writes it as "providerNamespace".
  std::string provider_namespace;
  std::string message;
  friend bool operator==(const ProviderNativeRequired&, const ProviderNativeRequired&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProviderNativeRequired>) {
  using kelvo_base::field;
  using E = ProviderNativeRequired;
  return kelvo_base::record<E>("VcsError::ProviderNativeRequired", field("providerId", &E::provider_id),
                               field("operation", &E::operation), field("namespace", &E::provider_namespace),
                               field("message", &E::message))
      .struct_variant();
}

}  // namespace vcs_error

// A failed version-control operation; {"kind": "path_invalid", ...fields}.
using VcsError = std::variant<vcs_error::Unavailable, vcs_error::UnsupportedOperation, vcs_error::PathInvalid,
                              vcs_error::DirtyWorkspace, vcs_error::CommandFailed, vcs_error::ProviderNativeRequired>;

namespace vcs_error {
// VcsError is an alias of std::variant, so argument-dependent lookup reaches the namespace of its
// alternatives, not the one the alias is declared in. Moved out of vcs_error, this function would
// no longer be found that way.
constexpr auto json_variant(kelvo_base::JsonTag<VcsError>) {
  // The tags carry no type, so they match the alternatives by position: "path_invalid" is third
  // because PathInvalid is third. Reordering the variant or adding to it needs the same change
  // here.
  return kelvo_base::internally_tagged<VcsError>("VcsError", "kind",
                                                 {"unavailable", "unsupported_operation", "path_invalid",
                                                  "dirty_workspace", "command_failed", "provider_native_required"});
}
}  // namespace vcs_error

// The text shown for the error: its message, or for a failed command the
// command, " failed: " and its standard error.
std::string display_text(const VcsError& error);

// The JSON-RPC error code a vcs method answers the error with: -32602
// (invalid params) for "path_invalid", -32000 for every other kind.
std::int32_t jsonrpc_error_code(const VcsError& error) noexcept;

// What version-control operations throw: the error value, with its display
// text as what().
class VcsFailure : public kelvo_base::Error {
 public:
  // Takes the error by value and moves it into shared storage; being explicit, it keeps an error
  // from turning into an exception unnoticed.
  explicit VcsFailure(VcsError error);

  // The reference stays valid while this exception or a copy of it lives; a caller that keeps the
  // error longer has to copy it.
  const VcsError& error() const noexcept { return *error_; }

 private:
  // Shared so that copying the exception never throws.
  std::shared_ptr<const VcsError> error_;
};

}  // namespace kelvo_api::version_control
