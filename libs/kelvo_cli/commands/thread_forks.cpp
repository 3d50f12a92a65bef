// `kelvo thread` (fork a conversation, fork status, turn lifecycle, remove a
// fork) and `kelvo forks` (workspace forks directly). Removal always needs
// the fork's workspace path spelled out; the server checks that it matches.
#include "kelvo_api/forks.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/commands/commands.hpp"

namespace kelvo::commands {

using kelvo_api::forks::WorkspaceFork;
using kelvo_base::Error;
using kelvo_base::Json;

// Both commands choose an action from the first word, check the required id, name and confirmation
// words before asking for a client, then send one server request and print the reply. The thread
// actions are keyed by thread id and forks remove by fork id, but both commands decode the same
// WorkspaceFork type. Faulty arguments to a known action throw Error, whereas a missing or unknown
// action prints the usage text and returns normally without a client.
const std::string_view kThreadUsage =
    "Usage:\n"
    "  kelvo thread fork <thread-id> --name <name> [--from-turn <turn-id>] [--provider <id>]\n"
    "  kelvo thread fork-status <thread-id>\n"
    "  kelvo thread lifecycle <thread-id> [--json]\n"
    "  kelvo thread remove-fork <thread-id> --confirm-path <workspace-path>\n"
    "\n"
    "Forks the conversation into a child thread backed by an isolated workspace\n"
    "fork (a Kelvo conversation/workspace fork, not a GitHub repository fork).\n"
    "Use `thread lifecycle` to inspect durable turn recovery records. Providers: see\n"
    "`kelvo forks providers`. Removal is destructive and requires the exact fork\n"
    "workspace path as confirmation.\n";

const std::string_view kForksUsage =
    "Usage:\n"
    "  kelvo forks providers\n"
    "  kelvo forks list [--source <path>] [--provider <id>]\n"
    "  kelvo forks create --name <name> [--source <path>] [--provider <id>]\n"
    "  kelvo forks remove <fork-id> --confirm-workspace <path> [--provider <id>]\n"
    "\n"
    "Workspace forks are isolated writable copies of a source workspace\n"
    "(git-worktree by default; vorn for copy-on-write snapshots).\n";

namespace {

// A word that can stand for an id: present and not an option.
const std::string* id_word(const Words& words) {
  // Index 1 is the word right after the action, so the id must come before any option: in `thread
  // fork --name x t1` that word is "--name", the result is null and the caller throws its usage
  // error.
  const std::string* id = word(words, 1);
  return id != nullptr && !id->starts_with("-") ? id : nullptr;
}

// An option that was not given leaves its key out of the request altogether, rather than sending a
// null. An option given with an empty value is still sent.
void put_optional(kelvo_base::JsonObject& object, std::string_view key, const std::optional<std::string>& value) {
  if (value) object.push_back_new(std::string(key), Json(*value));
}

// A value that serializes to a JSON string is printed bare, without quotes; anything else falls
// back to its JSON text, so a column is filled whatever form the value takes.
std::string enum_text(const Json& value) { return value.if_string() != nullptr ? *value.if_string() : kelvo_base::to_json_string(value); }

// The path is passed on as typed; nothing here checks that it exists or makes it absolute.
std::string source_or_cwd(const Command& command, const Words& words) {
  if (auto source = flag_value_or_joined(words, "--source")) return *source;
  return command.io.cwd();
}

Json thread_id_params(const std::string& id) { return Json{{"threadId", id}}; }
// The lifecycle action prints only the lifecycle part of the reply, so it asks for the thread
// without its turns.
Json read_params(const std::string& id) { return Json{{"threadId", id}, {"includeTurns", false}}; }
Json remove_fork_params(const std::string& id, const std::string& path) {
  return Json{{"threadId", id}, {"confirmPath", path}};
}
// The id is the one typed on the command line, put beside the snapshot because the snapshot is
// encoded separately from it.
Json lifecycle_json(const std::string& id, const kelvo_api::lifecycle::TurnLifecycleSnapshot& snapshot) {
  return Json{{"threadId", id}, {"lifecycle", kelvo_base::to_json(snapshot)}};
}

// The count of corrupt records comes first even when there is nothing else to show, so an empty
// snapshot with two corrupt records still prints the 2, followed by "no lifecycle records". The
// column header appears only when rows follow it.
std::string format_thread_lifecycle_text(const kelvo_api::lifecycle::TurnLifecycleSnapshot& snapshot) {
  std::string out = "corrupt_lifecycle_records\t" + std::to_string(snapshot.corrupt_record_count) + "\n";
  if (snapshot.records.empty()) return out + "no lifecycle records\n";
  out += "turn\tstate\tcleanup\townership\treason\ttimestamp\n";
  for (const auto& record : snapshot.records) {
    // The fields go through to_json so that the columns show the same names as the --json output.
    // A record without a reason prints "-", which keeps the timestamp in the sixth column.
    out += record.turn_id + "\t" + enum_text(kelvo_base::to_json(record.state)) + "\t" +
           enum_text(kelvo_base::to_json(record.cleanup)) + "\t" + enum_text(kelvo_base::to_json(record.ownership)) +
           "\t" + (record.reason ? enum_text(kelvo_base::to_json(*record.reason)) : std::string("-")) + "\t" +
           enum_text(kelvo_base::to_json(record.timestamp)) + "\n";
  }
  return out;
}

}  // namespace

// Command and words are held by value in the coroutine frame, since the id pointer into the words
// is used again after the client and the reply have been awaited.
kelvo_base::Task<void> run_thread_cli(Command command, Words words) {
  const std::string* action = word(words, 0);
  auto& out = command.io.out;
  if (action != nullptr && *action == "fork") {
    const std::string* id = id_word(words);
    if (id == nullptr) throw Error("usage: kelvo thread fork <thread-id> --name <name>");
    std::optional<std::string> name = flag_value_or_joined(words, "--name");
    // An empty name passes this test, as only a missing option is refused here.
    if (!name) throw Error("--name is required");
    auto client = co_await command.client();
    kelvo_base::JsonObject params;
    params.push_back_new("threadId", Json(*id));
    params.push_back_new("name", Json(*name));
    put_optional(params, "fromTurnId", flag_value_or_joined(words, "--from-turn"));
    put_optional(params, "provider", flag_value_or_joined(words, "--provider"));
    Json result = co_await call(*client, "thread/fork", Json(std::move(params)));
    WorkspaceFork fork = decode<WorkspaceFork>(field(result, "fork"));
    std::string text = "thread\t" + text_field(field(result, "thread"), "id") + "\nprovider\t" + fork.provider_id +
                       "\nworkspace\t" + fork.workspace + "\n";
    // The branch line depends on the fork's provenance, so a script has to accept three lines or
    // four and go by the label, not the line count.
    if (fork.provenance.branch) text += "branch\t" + *fork.provenance.branch + "\n";
    out(text);
    // Warnings go to the error stream after the result, so the tab-separated output stays
    // parseable. A warnings value that is not an array is ignored, and an entry that is not a
    // string is shown as JSON text.
    if (const Json* warnings = opt_value(result, "warnings"); warnings != nullptr && warnings->if_array() != nullptr) {
      for (const Json& warning : *warnings->if_array()) {
        command.io.err("warning: " + (warning.if_string() != nullptr ? *warning.if_string() : kelvo_base::to_json_string(warning)) + "\n");
      }
    }
    co_return;
  }
  if (action != nullptr && *action == "fork-status") {
    const std::string* id = word(words, 1);
    if (id == nullptr) throw Error("usage: kelvo thread fork-status <thread-id>");
    auto client = co_await command.client();
    Json result = co_await call(*client, "thread/fork_status", thread_id_params(*id));
    const Json* fork_value = opt_value(result, "fork");
    // A thread without a fork is an ordinary answer to this question, so it is printed as output
    // and not thrown.
    if (fork_value == nullptr) {
      out("thread " + *id + " is not a workspace fork\n");
      co_return;
    }
    WorkspaceFork fork = decode<WorkspaceFork>(*fork_value);
    std::string text = "fork\t" + fork.id + "\nprovider\t" + fork.provider_id + "\nstatus\t" +
                       std::string(kelvo_api::forks::debug_name(fork.status)) + "\nworkspace\t" + fork.workspace + "\n";
    if (auto parent = opt_text(result, "parentThreadId")) text += "parent\t" + *parent + "\n";
    out(text);
    const Json* missing = opt_value(result, "workspaceMissing");
    // Only a boolean true triggers the warning; an absent value or one of another type counts as
    // false.
    if (missing != nullptr && missing->as_bool().value_or(false)) {
      // The suggested command carries the workspace path from the reply, because remove-fork asks
      // for that exact path as confirmation.
      command.io.err("warning: the fork workspace is missing; restore it or run `kelvo thread remove-fork " + *id +
                     " --confirm-path " + fork.workspace + "`\n");
    }
    co_return;
  }
  if (action != nullptr && *action == "lifecycle") {
    const std::string* id = id_word(words);
    if (id == nullptr) throw Error("usage: kelvo thread lifecycle <thread-id> [--json]");
    const bool json = has_word(words, "--json");
    auto client = co_await command.client();
    Json result = co_await call(*client, "thread/read", read_params(*id));
    // Tested before the lifecycle field is decoded, so an unknown thread gets a clear message
    // instead of a failure about the reply's shape.
    if (opt_value(result, "thread") == nullptr) {
      throw Error("thread " + kelvo_base::debug_quote(*id) + " was not found");
    }
    // Both output forms start from the decoded snapshot, so --json prints the re-encoded type and
    // not the raw reply.
    auto snapshot = decode<kelvo_api::lifecycle::TurnLifecycleSnapshot>(field(result, "lifecycle"));
    if (json) {
      out(kelvo_base::to_json_pretty(lifecycle_json(*id, snapshot)) + "\n");
    } else {
      out(format_thread_lifecycle_text(snapshot));
    }
    co_return;
  }
  if (action != nullptr && *action == "remove-fork") {
    const std::string* id = id_word(words);
    if (id == nullptr) throw Error("usage: kelvo thread remove-fork <thread-id> --confirm-path <path>");
    // The path is read here but not compared with anything; it travels in the request as typed.
    // Without it no client is asked for and no removal is sent.
    std::optional<std::string> confirm = flag_value_or_joined(words, "--confirm-path");
    if (!confirm) {
      throw Error(
          "--confirm-path is required: removal is destructive and must name the exact fork workspace path (see "
          "`kelvo thread fork-status`)");
    }
    auto client = co_await command.client();
    Json result = co_await call(*client, "thread/remove_fork", remove_fork_params(*id, *confirm));
    WorkspaceFork fork = decode<WorkspaceFork>(field(result, "fork"));
    // The path printed is the one in the server's reply, not the one the user typed.
    std::string text = "removed\t" + fork.workspace + "\n";
    // Tells the user that the branch outlives the workspace, and is left out when the fork records
    // no branch.
    if (fork.provenance.branch) text += "branch kept\t" + *fork.provenance.branch + "\n";
    out(text);
    co_return;
  }
  out(kThreadUsage);
}

kelvo_base::Task<void> run_forks_cli(Command command, Words words) {
  const std::string* action = word(words, 0);
  auto& out = command.io.out;
  if (action != nullptr && *action == "providers") {
    auto client = co_await command.client();
    Json result = co_await call(*client, "forks/providers/list", Json::object());
    // The widths 14 and 18 must match those used for the rows below, or the columns no longer line
    // up. An id such as "git-worktree" has 12 characters, so it gets two spaces of padding before
    // the separating space.
    std::string text = pad_right("id", 14) + " " + pad_right("name", 18) + " capabilities\n";
    for (const Json& item : array_field(result, "providers")) {
      auto provider = decode<kelvo_api::forks::ForkProviderDescriptor>(item);
      std::string capabilities;
      // Appends to the captured string and puts a comma only between names: create and remote
      // without copy-on-write give "create,remote", and a provider with none of the three leaves
      // the column empty.
      auto add = [&](bool on, std::string_view name) {
        if (!on) return;
        if (!capabilities.empty()) capabilities += ",";
        capabilities += name;
      };
      add(provider.capabilities.create, "create");
      add(provider.capabilities.copy_on_write, "cow");
      add(provider.capabilities.remote_compute, "remote");
      text += pad_right(provider.id, 14) + " " + pad_right(provider.display_name, 18) + " " + capabilities + "\n";
    }
    out(text);
    co_return;
  }
  // The two actions share their source and provider handling and part at the request. A --name
  // given to list is read but never sent.
  if (action != nullptr && (*action == "list" || *action == "create")) {
    const bool create = *action == "create";
    std::optional<std::string> name = flag_value_or_joined(words, "--name");
    // Refused before anything is built: a fork without a name is never made.
    if (create && !name) throw Error("--name is required");
    // A source is sent for list as well, so a plain `kelvo forks list` asks about the current
    // directory and not about all forks.
    std::string source = source_or_cwd(command, words);
    auto client = co_await command.client();
    kelvo_base::JsonObject params;
    params.push_back_new("sourceWorkspace", Json(source));
    if (create) put_optional(params, "name", name);
    put_optional(params, "provider", flag_value_or_joined(words, "--provider"));
    if (create) {
      // params is moved from here or in the list call below, never both, because the create branch
      // returns first.
      Json result = co_await call(*client, "forks/create", Json(std::move(params)));
      WorkspaceFork fork = decode<WorkspaceFork>(field(result, "fork"));
      out("fork\t" + fork.id + "\nworkspace\t" + fork.workspace + "\n");
      co_return;
    }
    Json result = co_await call(*client, "forks/list", Json(std::move(params)));
    const auto& forks = array_field(result, "forks");
    // An empty list prints a sentence without tabs, which a script has to tell apart from the
    // three-column rows.
    if (forks.empty()) {
      out("no forks\n");
      co_return;
    }
    std::string text;
    for (const Json& item : forks) {
      WorkspaceFork fork = decode<WorkspaceFork>(item);
      text += std::string(kelvo_api::forks::debug_name(fork.status)) + "\t" + fork.provider_id + "\t" +
              fork.workspace + "\n";
    }
    out(text);
    co_return;
  }
  if (action != nullptr && *action == "remove") {
    const std::string* id = id_word(words);
    // This option is spelled --confirm-workspace, while `kelvo thread remove-fork` takes
    // --confirm-path; the request keys differ in the same way.
    std::optional<std::string> confirm = flag_value_or_joined(words, "--confirm-workspace");
    // Removal is destructive: without the fork and its exact workspace path
    // spelled out, only the command's usage.
    if (id == nullptr || !confirm) throw Error("usage: kelvo forks remove <fork-id> --confirm-workspace <path>");
    auto client = co_await command.client();
    kelvo_base::JsonObject params;
    params.push_back_new("forkId", Json(*id));
    // Sent only when given, so a removal without --provider names the fork by its id alone.
    put_optional(params, "provider", flag_value_or_joined(words, "--provider"));
    params.push_back_new("confirmWorkspace", Json(*confirm));
    Json result = co_await call(*client, "forks/remove", Json(std::move(params)));
    // The server's answer is printed as it stands: a removed value of false is shown and the
    // command still returns normally.
    out("removed\t" + bool_text(bool_field(result, "removed")) + "\n");
    co_return;
  }
  out(kForksUsage);
}

}  // namespace kelvo::commands
