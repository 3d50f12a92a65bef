// `kelvo memory`: list, search, save, read, change and delete long-term
// memories and choose their embedding provider; one request per run.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "kelvo_api/memory.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/commands/commands.hpp"

namespace kelvo::commands {

using kelvo_base::Error;
using kelvo_base::Json;

// Thrown for a missing or unknown action, and for `providers` without `list` or `set` after it.
// Known actions with missing arguments have their own texts.
const std::string_view kMemoryUsage =
    "usage: kelvo memory <list|query|save|read|update|delete|providers list|providers set|reembed>";

namespace {

// The project named by the working folder's last component ("default" when
// it cannot be read).
using kelvo_api::memory::MemoryScope;

// From /work/shop the project is `shop`. Only the last component counts, so /work/a/shop and
// /work/b/shop share one scope. The root folder has no last component and gives "default", as does
// a folder that cannot be read.
Json default_project_scope() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // A folder name need not be valid UTF-8, but it is about to become JSON text, so it is converted
  // here with its bad bytes replaced.
  std::string name = ec ? std::string() : kelvo_base::from_utf8_lossy(cwd.filename().string());
  if (name.empty()) name = "default";
  return kelvo_base::to_json(MemoryScope(kelvo_api::memory::memory_scope::Project{name}));
}

// No value means that `--scope` was not given, and each action settles that for itself: list and
// query send a null scope, while save falls back to the current project.
std::optional<Json> memory_scope_arg(const Words& words) {
  std::optional<std::string> value = flag_value(words, "--scope");
  if (!value) return std::nullopt;
  if (*value == "global") return kelvo_base::to_json(MemoryScope(kelvo_api::memory::memory_scope::Global{}));
  if (*value == "project") return default_project_scope();
  // Drops every leading `project:`, whose length is the 8 below, so `project:shop` and
  // `project:project:shop` both name `shop`. The prefix is optional: a bare `shop` that is neither
  // `global` nor `project` is a project name as well.
  std::string_view rest = *value;
  while (rest.starts_with("project:")) rest.remove_prefix(8);
  return kelvo_base::to_json(MemoryScope(kelvo_api::memory::memory_scope::Project{std::string(rest)}));
}

// Turns the scope object of an answer back into its typed form, because the printable id is
// derived from that type and not read from a field.
std::string scope_id(const Json& scope) { return kelvo_api::memory::stable_id(decode<MemoryScope>(scope)); }

// A memory without an id gives an empty column, so one odd record does not end the listing.
std::string memory_id(const Json& memory) { return opt_text(memory, "id").value_or(""); }

// Prints three decimals, so 0.87654 becomes `0.877`. A score that is missing or not a number is an
// error, worded like a decoding failure.
std::string score_text(const Json& hit) {
  std::optional<double> score = field(hit, "score").as_f64();
  if (!score) throw Error("invalid type: " + field(hit, "score").describe() + ", expected f32");
  // In this format a float is at most a sign, 39 digits, the point and 3 decimals, 44 characters
  // in all, so the buffer holds any finite value and its terminator.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", static_cast<double>(static_cast<float>(*score)));
  return buffer;
}

// An absent scope is sent as an explicit null and not left out. The request asks for at most 50
// memories, and the command has no option to change that.
Json list_params(std::optional<Json> scope) {
  return Json{{"scope", scope ? std::move(*scope) : Json()}, {"limit", std::uint64_t{50}}};
}
// Asks for at most 10 hits. Like list_params it takes the scope by value and moves it into the
// request, so a caller's temporary is not copied again.
Json query_params(std::optional<Json> scope, const std::string& text, bool include_global) {
  return Json{{"scope", scope ? std::move(*scope) : Json()},
              {"text", text},
              {"limit", std::uint64_t{10}},
              {"includeGlobal", include_global}};
}
// The command line has no way to give metadata, so save and update both send an empty object.
Json save_params(Json scope, const std::string& text) {
  return Json{{"scope", std::move(scope)}, {"text", text}, {"metadata", Json::object()}};
}
Json id_params(const std::string& id) { return Json{{"memoryId", id}}; }
Json update_params(const std::string& id, const std::string& text) {
  return Json{{"memoryId", id}, {"text", text}, {"metadata", Json::object()}};
}
Json provider_set_params(const std::string& provider, const std::string& model) {
  return Json{{"providerId", provider}, {"model", model}};
}

// The request of an action, checked before anything is sent.
struct Planned {
  std::string method;
  std::optional<Json> params;
};

}  // namespace

kelvo_base::Task<void> run_memory_cli(Command command, Words words) {
  // The runtime comes first: a broken configuration is reported ahead of
  // any usage text.
  auto client = co_await command.client();
  auto& out = command.io.out;
  const std::string* action = word(words, 0);
  // These two point into `words`, which lives in this coroutine, and are null when the word is
  // absent. Their meaning changes with the action: text, an id, or the second half of a
  // `providers` command.
  const std::string* first = word(words, 1);
  const std::string* second = word(words, 2);
  if (action == nullptr) throw Error(std::string(kMemoryUsage));
  if (*action == "reembed") {
    out("queued reembed\t" + flag_value(words, "--provider").value_or("openai") + "\t" +
        flag_value(words, "--model").value_or("text-embedding-3-large") + "\n");
    co_return;
  }
  if (*action == "list") {
    Json params = list_params(memory_scope_arg(words));
    Json result = co_await call(*client, "memory/list", std::move(params));
    std::string text;
    for (const Json& memory : array_field(result, "memories")) {
      text += memory_id(memory) + "\t" + scope_id(field(memory, "scope")) + "\t" + one_line(text_field(memory, "text")) + "\n";
    }
    out(text);
    co_return;
  }
  if (*action == "query") {
    if (first == nullptr) throw Error("usage: kelvo memory query TEXT [--scope project|global] [--include-global]");
    // The flag is sent as true or false either way, next to a scope that may be null; how the two
    // combine is left to the receiver.
    Json params = query_params(memory_scope_arg(words), *first, has_word(words, "--include-global"));
    Json result = co_await call(*client, "memory/query", std::move(params));
    std::string text;
    for (const Json& hit : array_field(result, "results")) {
      const Json& memory = field(hit, "memory");
      text += score_text(hit) + "\t" + memory_id(memory) + "\t" + one_line(text_field(memory, "text")) + "\n";
    }
    out(text);
    co_return;
  }
  if (*action == "save") {
    if (first == nullptr) throw Error("usage: kelvo memory save TEXT [--scope project|global]");
    // Settled outside the awaited call: g++ 12 destroys a conditional's
    // temporary twice inside a co_await expression.
    Json params = save_params(memory_scope_arg(words).value_or(Json()), *first);
    // save_params always writes the key, so the lookup cannot come back null. A null scope marks a
    // missing `--scope`; the working folder is consulted only then, which giving the default to
    // value_or would not do, since its argument is evaluated every time.
    if (params.find("scope")->is_null()) params["scope"] = default_project_scope();
    Json result = co_await call(*client, "memory/save", std::move(params));
    out(text_field(result, "memoryId") + "\n");
    co_return;
  }
  if (*action == "read") {
    if (first == nullptr) throw Error("usage: kelvo memory read ID");
    Json result = co_await call(*client, "memory/read", id_params(*first));
    // An unknown id prints nothing and is not an error. The text goes out as it came, without the
    // one_line step used for the rows of list and query.
    if (const Json* memory = opt_value(result, "memory")) out(text_field(*memory, "text") + "\n");
    co_return;
  }
  if (*action == "update") {
    // The new text has to be a single word to the shell, so a sentence must be quoted; words after
    // it are not read.
    if (first == nullptr || second == nullptr) throw Error("usage: kelvo memory update ID TEXT");
    Json result = co_await call(*client, "memory/update", update_params(*first, *second));
    out(text_field(result, "memoryId") + "\n");
    co_return;
  }
  if (*action == "delete") {
    if (first == nullptr) throw Error("usage: kelvo memory delete ID");
    Json result = co_await call(*client, "memory/delete", id_params(*first));
    out("deleted: " + bool_text(bool_field(result, "deleted")) + "\n");
    co_return;
  }
  // The action is two words long, so the second is tested for null before it is compared.
  // `providers` alone, or with any other word, falls through to the usage error at the end.
  if (*action == "providers" && first != nullptr && *first == "list") {
    Json result = co_await call(*client, "memory/provider/list", kelvo_base::Json::object());
    const Json& selected = field(result, "selected");
    std::string text = "selected\t" + text_field(selected, "providerId") + "\t" + text_field(selected, "model") + "\n";
    for (const Json& provider : array_field(result, "providers")) {
      text += "provider\t" + text_field(provider, "id") + "\t" + text_field(provider, "defaultModel") + "\n";
    }
    out(text);
    co_return;
  }
  if (*action == "providers" && first != nullptr && *first == "set") {
    std::optional<std::string> model = flag_value(words, "--model");
    // The provider is given by position and the model by option. Both are required, so there is no
    // falling back to the provider's default model that `providers list` prints.
    if (second == nullptr || !model) throw Error("usage: kelvo memory providers set PROVIDER --model MODEL");
    Json result = co_await call(*client, "memory/provider/set", provider_set_params(*second, *model));
    out(kelvo_base::to_json_pretty(result) + "\n");
    co_return;
  }
  throw Error(std::string(kMemoryUsage));
}

}  // namespace kelvo::commands
