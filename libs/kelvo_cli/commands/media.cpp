// `kelvo media`: image-generation providers, their models, and one image
// generation per run.
#include "kelvo_base/error.hpp"
#include "kelvo_cli/commands/commands.hpp"

namespace kelvo::commands {

using kelvo_base::Error;
using kelvo_base::Json;

// Thrown for a missing or unknown action and for `generate` without a prompt.
const std::string_view kMediaUsage =
    "usage: kelvo media providers [--json]\n"
    "       kelvo media models [--provider <id>] [--json]\n"
    "       kelvo media generate <prompt> [--provider <id>] [--model <id>] [--count <n>] [--size <WxH>] "
    "[--aspect-ratio <w:h>] [--image-size <1K|2K|4K>] [--output-format <png|jpeg|webp>] [--json]";

namespace {

// What the `providers` and `models` actions share. The list must hold a JSON array: both
// dereference the result of if_array() without a test, so any new way of filling it has to keep
// that.
struct ProviderList {
  Json providers;  // array
  std::optional<std::string> default_provider;
};

// Copies what it needs out of the answer, so the returned list stays usable after the answer and
// the client have gone with this coroutine. The command is taken by reference and must outlive the
// await.
kelvo_base::Task<ProviderList> list_providers(Command& command) {
  auto client = co_await command.client();
  Json result = co_await call(*client, "media/image/providers/list", Json::object(), Json(std::uint64_t{1}));
  ProviderList list;
  list.providers = Json(array_field(result, "providers"));
  list.default_provider = opt_text(result, "defaultProvider");
  co_return list;
}

// The key for the default is written even when there is none, as null, so readers of the JSON can
// rely on both keys being present.
Json providers_json(const ProviderList& list) {
  return Json{{"defaultProvider", list.default_provider ? Json(*list.default_provider) : Json()},
              {"providers", list.providers}};
}

// Reads the prompt from the second word without a bounds test; run_media_cli has to check first
// that it is there.
Json generate_params(const Words& words) {
  Json params{{"prompt", words[1]}};
  // Pairs each option with its key in the request. Another option whose value is plain text needs
  // only a row here; one that is absent leaves no key, so the choice stays with the receiver.
  constexpr std::pair<std::string_view, std::string_view> kFlags[] = {
      {"--provider", "provider"},       {"--model", "model"},           {"--size", "size"},
      {"--aspect-ratio", "aspectRatio"}, {"--image-size", "imageSize"}, {"--output-format", "outputFormat"}};
  for (auto [option, key] : kFlags) {
    if (auto value = flag_value(words, option)) params[key] = *value;
  }
  // Kept out of the table because it is sent as a number: `--count 3` gives 3 and not "3". The
  // second argument is the upper bound, the largest 32-bit unsigned value.
  if (auto count = flag_value(words, "--count")) params["count"] = parse_unsigned(*count, UINT32_MAX);
  return params;
}

}  // namespace

kelvo_base::Task<void> run_media_cli(Command command, Words words) {
  const std::string* action = word(words, 0);
  auto& out = command.io.out;
  if (action != nullptr && *action == "providers") {
    const bool json = has_word(tail(words), "--json");
    ProviderList list = co_await list_providers(command);
    if (json) {
      out(kelvo_base::to_json_pretty(providers_json(list)) + "\n");
      co_return;
    }
    std::string text;
    for (const Json& provider : *list.providers.if_array()) {
      std::string id = text_field(provider, "id");
      // The mark is joined to the id inside the first column, so the default provider's row starts
      // with `id (default)` while the number of tabs stays the same for every row.
      text += id + (list.default_provider && *list.default_provider == id ? " (default)" : "") + "\t" +
              text_field(provider, "displayName") + "\tconfigured=" + bool_text(opt_flag(provider, "configured")) +
              "\timages=" + bool_text(opt_flag(provider, "supportsImages")) + "\n";
    }
    out(text);
    co_return;
  }
  if (action != nullptr && *action == "models") {
    Words rest = tail(words);
    const bool json = has_word(rest, "--json");
    std::optional<std::string> only = flag_value(rest, "--provider");
    ProviderList list = co_await list_providers(command);
    Json models = Json::array();
    for (const Json& provider : *list.providers.if_array()) {
      // The filter works on the full list after it has been fetched. An id that matches no
      // provider is therefore no error: it prints `[]` with `--json` and nothing otherwise.
      if (only && text_field(provider, "id") != *only) continue;
      // Providers without an array of image models add nothing and are passed over.
      if (const Json* listed = opt_value(provider, "imageModels"); listed != nullptr && listed->if_array() != nullptr) {
        for (const Json& model : *listed->if_array()) models.push_back(model);
      }
    }
    if (json) {
      out(kelvo_base::to_json_pretty(models) + "\n");
      co_return;
    }
    std::string text;
    for (const Json& model : *models.if_array()) {
      std::string flags;
      // Joins the flags that are on with commas and no trailing one: a default model that supports
      // edits but is not legacy gives `default,edit`, and a model with none leaves the last column
      // empty.
      auto add = [&](bool on, std::string_view name) {
        if (!on) return;
        if (!flags.empty()) flags += ",";
        flags += name;
      };
      add(opt_flag(model, "isDefault"), "default");
      add(opt_flag(model, "legacy"), "legacy");
      add(opt_flag(model, "supportsEdit"), "edit");
      text += text_field(model, "provider") + "/" + text_field(model, "id") + "\t" + text_field(model, "displayName") +
              "\t" + flags + "\n";
    }
    out(text);
    co_return;
  }
  if (action != nullptr && *action == "generate") {
    // A second word that begins with `--` is taken as a forgotten prompt, so `generate --json`
    // shows the usage text. The size test also guards the read of words[1] in generate_params.
    if (words.size() < 2 || words[1].starts_with("--")) throw Error(std::string(kMediaUsage));
    const bool json = has_word(words, "--json");
    Json params = generate_params(words);  // a bad count fails before any server is built
    auto client = co_await command.client();
    Json result = co_await call(*client, "media/image/generate", std::move(params), Json(std::uint64_t{1}));
    if (json) {
      out(kelvo_base::to_json_pretty(result) + "\n");
      co_return;
    }
    const Json& response = field(result, "response");
    std::string text;
    // An answer without an array of outputs prints no artifact rows; a revised prompt is still
    // shown if there is one.
    if (const Json* outputs = opt_value(response, "outputs"); outputs != nullptr && outputs->if_array() != nullptr) {
      for (const Json& output : *outputs->if_array()) {
        const Json& artifact = field(output, "artifact");
        const Json* size = artifact.find("byteSize");
        // A size that is missing or not an unsigned number prints as 0 and does not fail the run,
        // since the image has been generated by then.
        std::string bytes = size != nullptr && size->as_u64() ? std::to_string(*size->as_u64()) : std::string("0");
        text += text_field(artifact, "id") + "\t" + text_field(artifact, "mimeType") + "\t" + bytes + " bytes\t" +
                opt_text(artifact, "storePath").value_or("") + "\n";
      }
    }
    if (auto revised = opt_text(response, "revisedPrompt")) text += "revised prompt: " + *revised + "\n";
    out(text);
    co_return;
  }
  // Reached by a missing or unknown action; no client has been requested on this path.
  throw Error(std::string(kMediaUsage));
}

}  // namespace kelvo::commands
