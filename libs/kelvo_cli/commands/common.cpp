#include "kelvo_cli/commands/common.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/local_client.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/decimal.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/args.hpp"
#include "kelvo_cli/bootstrap/runtime_build.hpp"
#include "kelvo_cli/exec/args.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo::commands {

using kelvo_base::Error;
using kelvo_base::Json;

namespace {

// Keeps the runtime and the server alive for as long as the command holds
// its client.
class OneShotClient final : public kelvo_app_client::AppClient {
 public:
  OneShotClient(bootstrap::BuiltRuntime built, std::shared_ptr<kelvo_app_server::AppServer> server)
      : built_(std::move(built)), local_(std::move(server)) {}
  kelvo_base::Task<kelvo_app_client::JsonRpcResponse> send_request(kelvo_app_client::JsonRpcRequest request) override {
    return local_.send_request(std::move(request));
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override { return local_.subscribe_events(); }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override {
    return local_.subscribe_notifications();
  }

 private:
  bootstrap::BuiltRuntime built_;
  kelvo_app_server::LocalAppClient local_;
};

void write_stream(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string current_folder() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) throw Error(kelvo_base::os_error_message(ec.value()));
  return kelvo_base::from_utf8_lossy(cwd.string());
}

// Bounded as a prompt piped into exec is: `yes |` or a log of gigabytes
// would otherwise be read until memory runs out.
std::optional<std::string> standard_input() {
  if (::isatty(STDIN_FILENO) == 1) return std::nullopt;
  auto text = kelvo_base::read_to_end_within(STDIN_FILENO, exec::kMaxStdinPromptBytes);
  if (!text) throw Error("standard input is longer than " + std::to_string(exec::kMaxStdinPromptBytes) + " bytes");
  return text;
}

kelvo_protocol::JsonRpcRequest make_request(std::string method, Json params, std::optional<Json> id) {
  kelvo_protocol::JsonRpcRequest request;
  request.id = id ? std::move(*id) : Json(method);
  request.method = std::move(method);
  request.params = std::move(params);
  return request;
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

}  // namespace

ClientSource one_shot_client() {
  return []() -> kelvo_base::Task<std::shared_ptr<kelvo_app_client::AppClient>> {
    kelvo_config::Config config = kelvo_config::load_config();
    // The same settings as `kelvo app-server` (the automation store among
    // them), read before the configuration moves into the runtime.
    auto features = kelvo_app_server::AppServerFeatureConfig::from_config(config);
    features.schedule_automations = false;
    // A named value: g++ 12 frees a temporary argument of an awaited
    // coroutine call from the caller's frame.
    args::CliOptions defaults;
    bootstrap::BuiltRuntime built = co_await bootstrap::build_runtime_with_config(std::move(config), std::move(defaults));
    std::shared_ptr<kelvo_app_server::AppServer> server =
        kelvo_app_server::AppServer::create(built.runtime, std::move(features));
    if (kelvo_base::Runtime* loop = kelvo_base::Runtime::current()) server->start_background_tasks(*loop);
    co_return std::make_shared<OneShotClient>(std::move(built), std::move(server));
  };
}

Command standard_command() {
  Command command;
  command.client = one_shot_client();
  command.io.out = [](std::string_view t) { write_stream(stdout, t); };
  command.io.err = [](std::string_view t) { write_stream(stderr, t); };
  command.io.cwd = current_folder;
  command.io.input = standard_input;
  return command;
}

kelvo_base::Task<Json> call(kelvo_app_client::AppClient& client, std::string method, Json params,
                            std::optional<Json> id) {
  kelvo_protocol::JsonRpcRequest request = make_request(std::move(method), std::move(params), std::move(id));
  kelvo_protocol::JsonRpcResponse response = co_await client.send_request(std::move(request));
  co_return args::decode_response<Json>(std::move(response));
}

bool has_word(const Words& words, std::string_view w) {
  for (const std::string& candidate : words) {
    if (candidate == w) return true;
  }
  return false;
}

std::optional<std::string> flag_value(const Words& words, std::string_view flag) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == flag) return i + 1 < words.size() ? std::optional<std::string>(words[i + 1]) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> flag_value_or_joined(const Words& words, std::string_view flag) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == flag) return i + 1 < words.size() ? std::optional<std::string>(words[i + 1]) : std::nullopt;
    if (w.size() > flag.size() && w.starts_with(flag) && w[flag.size()] == '=') return w.substr(flag.size() + 1);
  }
  return std::nullopt;
}

Words tail(const Words& words, std::size_t n) {
  if (words.size() <= n) return {};
  return Words(words.begin() + static_cast<std::ptrdiff_t>(n), words.end());
}

const std::string* word(const Words& words, std::size_t i) { return i < words.size() ? &words[i] : nullptr; }

std::string one_line(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out += c;
  }
  return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t shown = kelvo_base::char_count(text);
  if (shown < width) out.append(width - shown, ' ');
  return out;
}

const Json& field(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  if (value == nullptr) throw Error(missing_field(key));
  return *value;
}

std::string text_field(const Json& object, std::string_view key) {
  const std::string* text = field(object, key).if_string();
  if (text == nullptr) throw Error("invalid type: " + field(object, key).describe() + ", expected a string");
  return *text;
}

bool bool_field(const Json& object, std::string_view key) {
  std::optional<bool> value = field(object, key).as_bool();
  if (!value) throw Error("invalid type: " + field(object, key).describe() + ", expected a boolean");
  return *value;
}

std::uint64_t u64_field(const Json& object, std::string_view key) {
  std::optional<std::uint64_t> value = field(object, key).as_u64();
  if (!value) throw Error("invalid type: " + field(object, key).describe() + ", expected u64");
  return *value;
}

const kelvo_base::JsonArray& array_field(const Json& object, std::string_view key) {
  const kelvo_base::JsonArray* items = field(object, key).if_array();
  if (items == nullptr) throw Error("invalid type: " + field(object, key).describe() + ", expected a sequence");
  return *items;
}

bool opt_flag(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  return value != nullptr && value->as_bool().value_or(false);
}

std::optional<std::string> opt_text(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (const std::string* text = value->if_string()) return *text;
  throw Error("invalid type: " + value->describe() + ", expected a string");
}

const Json* opt_value(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

std::string display_word(const Json& value) {
  std::string text = value.if_string() != nullptr ? *value.if_string() : kelvo_base::to_json_string(value);
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

std::uint64_t parse_unsigned(std::string_view text, std::uint64_t max) { return kelvo_base::parse_unsigned(text, max); }

}  // namespace kelvo::commands
