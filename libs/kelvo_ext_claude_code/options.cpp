/*
 * Assembles what one Claude Code session is started with, out of configured text, environment
 * variables and the request. Configured words are normalized and turned into enums: an unknown
 * permission mode or setting source throws, while an unknown effort level or flag counts as unset.
 * Discovered external servers feed both the server list and a list of tool name prefixes. The
 * permission callback is built last, because it takes copies of those prefixes, the advertised
 * tool names, the browser switch and the plan flag, so all of these must be settled before it.
 */
#include "kelvo_ext_claude_code/options.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "kelvo_api/browser_routing.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo_ext_claude_code::options {

using kelvo_base::Error;
using kelvo_base::Json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxBufferSize = 64 * 1024 * 1024;

// Words from the settings, the request and the environment pass through here before they are
// compared, so the comparisons below need lower-case spellings only: " XHigh " becomes "xhigh".
std::string normalized(std::string_view text) { return kelvo_base::to_ascii_lower(kelvo_base::trim(text)); }

bool blank(const std::optional<std::string>& text) { return !text || kelvo_base::trim(*text).empty(); }

// Nothing is returned when reasoning is off, when no level is given or when the level is unknown,
// which leaves the session's effort unset instead of failing the round. Several spellings share a
// value: "minimal" and "low" both give Low, "Very-High" gives XHigh.
std::optional<Effort> effort_for(const kelvo_api::inference_request::ReasoningConfig& reasoning) {
  if (!reasoning.enabled || !reasoning.level) return std::nullopt;
  const std::string level = normalized(*reasoning.level);
  if (level == "minimal" || level == "low") return Effort::Low;
  if (level == "medium") return Effort::Medium;
  if (level == "high") return Effort::High;
  if (level == "xhigh" || level == "veryhigh" || level == "very-high") return Effort::XHigh;
  if (level == "max" || level == "maximum") return Effort::Max;
  return std::nullopt;
}

// Claude Code's own switch: "claudeInChromeDefaultEnabled", or a paired
// browser extension, in ".claude.json".
bool claude_settings_enable_chrome() {
  // CLAUDE_CONFIG_DIR replaces HOME as the folder searched, it does not add to it: once it is set,
  // the file in HOME is not looked at.
  const char* dir = std::getenv("CLAUDE_CONFIG_DIR");
  if (!dir) dir = std::getenv("HOME");
  if (!dir) return false;
  std::ifstream in(fs::path(dir) / ".claude.json", std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  try {
    const Json settings = kelvo_base::parse_json(buffer.str());
    if (!settings.is_object()) return false;
    // Only a true value decides here. A false or missing one falls through to the pairing check,
    // so a paired extension turns the browser on even beside an explicit false.
    if (const Json* on = settings.find("claudeInChromeDefaultEnabled"); on && on->as_bool() == true) return true;
    const Json* extension = settings.find("chromeExtension");
    const Json* paired = extension && extension->is_object() ? extension->find("pairedDeviceId") : nullptr;
    // An explicit null device id counts as not paired, the same as a missing one.
    return paired && !paired->is_null();
  } catch (const std::exception&) {
    // unreadable settings: Chrome stays off
    return false;
  }
}

// A variable that exists in this process, even with an empty value, is left alone, so the user's
// own choice reaches `claude` through the inherited environment.
void add_env_unless_set(ClientOptions& options, const char* name, const char* value) {
  if (!std::getenv(name)) options.env.emplace_back(name, value);
}

}  // namespace

std::string_view wire_name(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Default: return "default";
    case PermissionMode::AcceptEdits: return "acceptEdits";
    case PermissionMode::Plan: return "plan";
    case PermissionMode::BypassPermissions: return "bypassPermissions";
    case PermissionMode::DontAsk: return "dontAsk";
    case PermissionMode::Auto: return "auto";
  }
  // The switch names each enumerator, so only a value cast from outside the enum gets here; the
  // fallback then is the mode that grants nothing extra by name.
  return "default";
}

std::string_view wire_name(SettingSource source) {
  switch (source) {
    case SettingSource::User: return "user";
    case SettingSource::Project: return "project";
    case SettingSource::Local: return "local";
  }
  return "user";
}

std::string_view wire_name(Effort effort) {
  switch (effort) {
    case Effort::Low: return "low";
    case Effort::Medium: return "medium";
    case Effort::High: return "high";
    case Effort::XHigh: return "xhigh";
    case Effort::Max: return "max";
  }
  return "medium";
}

// Case is dropped and underscores become dashes, so "accept_edits", "Accept-Edits" and the wire
// spelling "acceptEdits" all give AcceptEdits. The last one works because lower-casing turns it
// into "acceptedits", which is listed next to the dashed form. The error quotes the normalized
// text, not the text as typed.
PermissionMode parse_permission_mode(std::string_view text) {
  std::string mode = normalized(text);
  std::replace(mode.begin(), mode.end(), '_', '-');
  if (mode == "default") return PermissionMode::Default;
  if (mode == "accept-edits" || mode == "acceptedits") return PermissionMode::AcceptEdits;
  if (mode == "plan") return PermissionMode::Plan;
  if (mode == "bypass-permissions" || mode == "bypasspermissions") return PermissionMode::BypassPermissions;
  if (mode == "dont-ask" || mode == "dontask") return PermissionMode::DontAsk;
  if (mode == "auto") return PermissionMode::Auto;
  throw Error("unsupported Claude Code permission mode " + kelvo_base::debug_quote(mode) +
              "; expected default, accept-edits, plan, bypass-permissions, dont-ask, or auto");
}

// Order and repeats are kept as given, and an empty list stays an empty list. The first unknown
// entry throws, so no partial result gets out.
std::vector<SettingSource> parse_setting_sources(const std::vector<std::string>& entries) {
  std::vector<SettingSource> out;
  for (const auto& entry : entries) {
    const std::string source = normalized(entry);
    if (source == "user") {
      out.push_back(SettingSource::User);
    } else if (source == "project") {
      out.push_back(SettingSource::Project);
    } else if (source == "local") {
      out.push_back(SettingSource::Local);
    } else {
      throw Error("unsupported Claude Code setting source " + kelvo_base::debug_quote(source) +
                  "; expected user, project, or local");
    }
  }
  return out;
}

// Has three outcomes: true, false, and nothing when the variable is unset, is not valid UTF-8 or
// holds an unknown word. Set but blank means false, so " ON " is true, "" is false and "maybe" is
// nothing, which lets the caller ask its next source.
std::optional<bool> env_flag(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw || !kelvo_base::is_valid_utf8(raw)) return std::nullopt;
  const std::string value = normalized(raw);
  if (value.empty() || value == "0" || value == "no" || value == "off" || value == "false") return false;
  if (value == "1" || value == "on" || value == "yes" || value == "true") return true;
  return std::nullopt;
}

// The first source with an answer wins, and false is an answer: a configured false stops the
// search before either variable or Claude Code's own settings are read.
bool chrome_enabled(const EngineConfig& config) {
  if (config.enable_chrome) return *config.enable_chrome;
  if (auto flag = env_flag("KELVO_CLAUDE_CODE_ENABLE_CHROME")) return *flag;
  if (auto flag = env_flag("CLAUDE_CODE_ENABLE_CHROME")) return *flag;
  return claude_settings_enable_chrome();
}

ClientOptions build_options(const EngineConfig& config,
                            const kelvo_api::inference_request::AgentInferenceRequest& request,
                            std::shared_ptr<kelvo_api::inference_engine::TurnToolExecutor> executor,
                            const std::optional<fs::path>& cwd, const std::optional<std::string>& resume_session_id) {
  // The one configuration folder (KELVO_CONFIG_DIR, else KELVO_DATA_DIR,
  // else ~/.kelvo), where the rest of the program reads mcp.json too.
  const std::optional<fs::path> config_dir = kelvo_config::config_dir();
  return build_options_with_config_dir(config, request, std::move(executor), cwd, resume_session_id, config_dir);
}

// Throws for an unsupported permission mode or setting source, and when tools are advertised
// without an executor to run them. The executor may be null otherwise.
ClientOptions build_options_with_config_dir(const EngineConfig& config,
                                            const kelvo_api::inference_request::AgentInferenceRequest& request,
                                            std::shared_ptr<kelvo_api::inference_engine::TurnToolExecutor> executor,
                                            const std::optional<fs::path>& cwd,
                                            const std::optional<std::string>& resume_session_id,
                                            const std::optional<fs::path>& config_dir) {
  ClientOptions options;
  options.model = request.model.model;
  options.max_buffer_size = kMaxBufferSize;
  options.max_answer_bytes = kelvo_base::max_answer_bytes_from_env(kMaxAnswerVariable);
  options.include_partial_messages = true;
  options.strict_mcp_config = true;
  // A blank id or path counts as absent and leaves the option unset. A usable one is passed on
  // untrimmed.
  if (!blank(resume_session_id)) options.resume = *resume_session_id;
  if (!blank(config.cli_path)) options.cli_path = *config.cli_path;
  if (cwd) options.cwd = cwd->string();

  const auto& instructions = request.instructions;
  std::optional<std::string> developer;
  if (instructions.developer) {
    std::string stripped = kelvo_api::browser_routing::strip_browser_routing(*instructions.developer);
    // Trimming serves the test only; the text is kept with its whitespace. Instructions that are
    // blank after stripping count as absent, otherwise the system prompt would end in a dangling
    // separator.
    if (!kelvo_base::trim(stripped).empty()) developer = std::move(stripped);
  }
  if (developer) {
    options.system_prompt = instructions.system ? *instructions.system + "\n\n" + *developer : *developer;
  } else if (instructions.system) {
    options.system_prompt = *instructions.system;
  }

  if (config.permission_mode) options.permission_mode = parse_permission_mode(*config.permission_mode);
  if (config.setting_sources) options.setting_sources = parse_setting_sources(*config.setting_sources);
  options.effort = effort_for(request.reasoning);
  if (request.output.max_tokens) {
    // The cap keeps the value within a signed 32-bit integer: 3000000000 becomes 2147483647. The
    // template argument is spelled out because the two operands differ in type.
    options.max_thinking_tokens =
        std::min<std::uint32_t>(*request.output.max_tokens, std::numeric_limits<std::int32_t>::max());
  }

  add_env_unless_set(options, "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  add_env_unless_set(options, "CLAUDE_CODE_DISABLE_TERMINAL_TITLE", "1");
  const bool chrome = chrome_enabled(config);
  if (chrome) {
    // Claude Code then uses its own signed-in account.
    options.env.emplace_back("CLAUDE_CODE_ENABLE_CFC", "1");
    options.env.emplace_back("ANTHROPIC_API_KEY", "");
    options.env.emplace_back("ANTHROPIC_AUTH_TOKEN", "");
  }

  const std::vector<std::string> advertised = tools::allowed_claude_tool_names(request);
  const external_mcp::Servers external =
      external_mcp::discover_external_mcp_servers(config_dir, cwd, config.workspace_stdio_servers);
  std::vector<std::string> prefixes;
  for (const auto& [name, server] : external) {
    options.mcp_servers.emplace_back(name, server);
    // The trailing underscores end the server's name: "docs" gives "mcp__docs__", which matches
    // "mcp__docs__find" but not "mcp__docs2__find".
    prefixes.push_back("mcp__" + name + "__");
  }

  const bool no_tools = std::holds_alternative<kelvo_api::tools::tool_choice::None>(request.tool_choice);
  // When this is skipped, `tools` and `allowed_tools` stay unset, which is a different state from
  // the empty lists set in the last branch.
  if (!(request.tools.empty() && external.empty()) && !no_tools) {
    if (!advertised.empty()) {
      if (!executor) throw Error("Claude Code provider requires a Kelvo tool executor");
      options.mcp_servers.emplace_back("kelvo", tools::kelvo_sdk_mcp_server(request, executor));
      options.tools = std::vector<std::string>{"ToolSearch"};
      std::vector<std::string> allowed{"ToolSearch"};
      // The server is registered as "kelvo", so an advertised "read" has to be listed as
      // "mcp__kelvo__read". The callback below takes the same prefix off again.
      for (const auto& name : advertised) allowed.push_back("mcp__kelvo__" + name);
      options.allowed_tools = std::move(allowed);
    } else if (chrome || !external.empty()) {
      // The names of external and browser tools are not listed here; when Claude Code asks about
      // one, the callback judges it by prefix.
      options.tools = std::vector<std::string>{"ToolSearch"};
      options.allowed_tools = std::vector<std::string>{"ToolSearch"};
    } else {
      // Reached when the request has tools but none is advertised, and neither the browser nor an
      // external server offers others.
      options.tools = std::vector<std::string>{};
      options.allowed_tools = std::vector<std::string>{};
    }
  }

  // Plan mode must not change anything, and the tools of external servers
  // and of the browser run outside the system's own policy: refused there.
  const bool plan = options.permission_mode == PermissionMode::Plan;
  // The captures are copies because the callback is stored in the returned options and runs after
  // this function's locals are gone.
  options.can_use_tool = [advertised, prefixes, chrome, plan](std::string_view name) -> PermissionDecision {
    if (name == "ToolSearch") return {true, {}};
    const auto outside = [&]() -> PermissionDecision {
      if (plan) return {false, "Claude Code tool " + std::string(name) + " is not available in Plan mode"};
      return {true, {}};
    };
    if (chrome && (name.starts_with("mcp__claude-in-chrome__") || name.starts_with("mcp__Claude_in_Chrome__"))) {
      return outside();
    }
    for (const auto& prefix : prefixes) {
      if (name.starts_with(prefix)) return outside();
    }
    if (name.starts_with("mcp__kelvo__")) {
      // 12 is the length of "mcp__kelvo__", so "mcp__kelvo__read" leaves "read", the form in which
      // `advertised` holds its names.
      const std::string_view rest = name.substr(12);
      if (std::find(advertised.begin(), advertised.end(), rest) != advertised.end()) return {true, {}};
      return {false, "Claude Code tool " + std::string(name) + " was not advertised for this Kelvo turn"};
    }
    // Whatever matched nothing above is denied, including Claude Code's built-in tools other than
    // ToolSearch, such as "Bash".
    return {false, "Claude Code tool " + std::string(name) + " is not managed by Kelvo"};
  };
  return options;
}

}  // namespace kelvo_ext_claude_code::options
