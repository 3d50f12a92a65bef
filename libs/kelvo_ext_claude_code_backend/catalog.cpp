/*
 * Asks a short-lived Claude Code process which models it offers and turns the answer into
 * BackendModels. list starts the process in a temporary folder with a filtered copy of this
 * environment, converse sends the request and reads output lines until the answer comes, and parse
 * filters and converts the entries. The time limit covers the conversation. Except on a timeout,
 * the process group is killed and the child waited for before the models or the error are passed
 * on.
 */
#include "kelvo_ext_claude_code_backend/catalog.hpp"

#include <stdlib.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kelvo_ext_claude_code_backend::catalog {

using kelvo_api::backend::BackendModel;
using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;
namespace fs = std::filesystem;

namespace {

// Sets both which efforts are passed on and their order in a model's list; a level not named here
// is dropped.
constexpr std::array<std::string_view, 5> kEfforts = {"low", "medium", "high", "xhigh", "max"};

// Follows keys through nested objects and gives nullptr at the first missing key or non-object.
// The result points into `value`, so it is good only as long as that lives unchanged.
const Json* path(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* at = &value;
  for (std::string_view key : keys) {
    at = at->is_object() ? at->find(key) : nullptr;
    if (at == nullptr) return nullptr;
  }
  return at;
}

// The answer to our request, or none for any other line.
const Json* answer_of(const Json& line) {
  const Json* type = path(line, {"type"});
  const Json* id = path(line, {"response", "request_id"});
  // "catalog" is the request_id in kProbeRequest; the two must change together, or the answer is
  // passed over as some other line.
  if (!type || *type != Json("control_response") || !id || *id != Json("catalog")) return nullptr;
  return path(line, {"response"});
}

// Reads lines until the answer; the models it gives.
Task<std::vector<BackendModel>> converse(kelvo_base::PipeWriter& input, kelvo_base::PipeReader& output) {
  auto writing = input.write_all(kProbeRequest);
  co_await std::move(writing);
  // Holds what was read past the last line taken, since one read can bring part of a line or
  // several. After "a\nb" the line is "a", and "b" waits for the bytes that follow it.
  std::string buffer;
  std::array<char, 8192> chunk{};
  for (;;) {
    std::size_t newline;
    while ((newline = buffer.find('\n')) == std::string::npos) {
      auto reading = output.read_some(chunk);
      const std::size_t n = co_await std::move(reading);
      // Zero bytes mean the process closed its output. A last line without a newline is not tried
      // as an answer.
      if (n == 0) throw Error("Claude Code returned no model catalog; check its version and login");
      buffer.append(chunk.data(), n);
    }
    const std::string line = buffer.substr(0, newline);
    buffer.erase(0, newline + 1);
    Json value;
    try {
      value = kelvo_base::parse_json(line);
    } catch (const std::exception&) {
      // a line that is not JSON is skipped
      continue;
    }
    const Json* response = answer_of(value);
    if (!response) continue;
    const Json* subtype = path(*response, {"subtype"});
    if (!subtype || *subtype != Json("success")) throw Error("Claude Code rejected model discovery");
    const Json* models = path(*response, {"response", "models"});
    // A missing model list is handed on as null, which parse refuses with its own error. An empty
    // array passes and gives an empty result.
    co_return parse(models ? *models : Json());
  }
}

}  // namespace

std::vector<BackendModel> parse(const Json& models) {
  if (!models.is_array()) throw Error("Claude Code did not report models");
  std::vector<BackendModel> out;
  std::set<std::string> seen;
  for (const Json& entry : models.get_array()) {
    const Json* value = path(entry, {"value"});
    const Json* name = path(entry, {"displayName"});
    if (!value || !value->is_string() || !name || !name->is_string()) continue;
    const Json* levels = path(entry, {"supportedEffortLevels"});
    // Absent or null levels are fine and mean a model without effort choices; another type that is
    // not an array drops the entry.
    if (levels && !levels->is_array() && !levels->is_null()) continue;
    // The views point into the strings of `models`, which stays unchanged while the loop runs.
    std::set<std::string_view> offered;
    bool bad = false;
    if (levels && levels->is_array()) {
      for (const Json& level : levels->get_array()) {
        if (!level.is_string()) {
          bad = true;
          break;
        }
        offered.insert(level.get_string());
      }
    }
    if (bad) continue;
    const std::string& id = value->get_string();
    // The first entry with an id wins. Entries refused above have not been put in `seen`, so they
    // do not block a later good entry with the same id.
    if (kelvo_base::trim(id).empty() || !seen.insert(id).second) continue;
    BackendModel model;
    model.provider_id = "anthropic";
    model.id = id;
    model.display_name = name->get_string();
    model.default_reasoning = "auto";
    // Walking kEfforts and not `offered` gives the fixed order: levels "high", "turbo", "low"
    // become "low", "high", and then "auto" is put in front.
    for (std::string_view effort : kEfforts) {
      if (offered.count(effort)) model.reasoning_efforts.emplace_back(effort);
    }
    // "auto" is added beside real choices; a model with no known effort keeps an empty list,
    // though its default_reasoning is still "auto".
    if (!model.reasoning_efforts.empty()) model.reasoning_efforts.insert(model.reasoning_efforts.begin(), "auto");
    model.is_default = id == "default";
    out.push_back(std::move(model));
  }
  return out;
}

Task<std::vector<BackendModel>> list(fs::path program) {
  std::string pattern = (fs::temp_directory_path() / "kelvo-claude-catalog-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `pattern` must be a mutable string
  // and is read into `folder` afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw Error("create a temporary folder: " + std::string(std::strerror(errno)));
  const fs::path folder = pattern;
  // Removes the folder on every way out, exceptions included; the error code keeps the destructor
  // from throwing. Being declared before `child`, it is destroyed after it.
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } cleanup{folder};

  kelvo_base::ProcessOptions options;
  options.program = program.string();
  // The strict, empty MCP configuration and the disabled hooks keep the user's own servers and
  // hooks from starting for a mere model query.
  options.args = {"--print",         "--input-format",   "stream-json", "--output-format",
                  "stream-json",     "--verbose",        "--no-session-persistence",
                  "--setting-sources", "user",           "--strict-mcp-config",
                  "--mcp-config",    R"({"mcpServers":{}})", "--settings", R"({"disableAllHooks":true})"};
  options.cwd = folder;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.pipe_stderr = false;
  const auto executor = co_await boost::asio::this_coro::executor;
  std::optional<kelvo_base::ChildProcess> child;
  {
    // This environment without the two variables that would tell the probe
    // it runs inside another Claude Code.
    const char* names[] = {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT"};
    options.inherit_env = false;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      const std::size_t eq = entry.find('=');
      // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c". An entry
      // without "=" is kept with an empty value.
      const std::string_view name = entry.substr(0, eq);
      if (std::find(std::begin(names), std::end(names), name) != std::end(names)) continue;
      options.env.emplace_back(std::string(name), eq == std::string_view::npos ? "" : std::string(entry.substr(eq + 1)));
    }
    try {
      child.emplace(kelvo_base::ChildProcess::spawn(executor, options));
    } catch (Error& e) {
      throw std::move(e.context("start Claude Code model probe"));
    }
  }
  kelvo_base::PipeWriter input = child->take_stdin();
  kelvo_base::PipeReader output = child->take_stdout();
  if (!input.is_open()) throw Error("Claude catalog stdin");
  if (!output.is_open()) throw Error("Claude catalog stdout");

  std::optional<std::vector<BackendModel>> models;
  std::exception_ptr failure;
  try {
    auto talking = converse(input, output);
    auto bounded = kelvo_base::timeout(std::chrono::seconds(15), std::move(talking));
    models = co_await std::move(bounded);
  } catch (const kelvo_base::TimeoutError&) {
    // Dropping the handle kills the probe without waiting for it.
    throw Error("timed out reading Claude Code model catalog");
  } catch (...) {
    // Kept for later because co_await is not allowed in a catch handler, and the child must still
    // be waited for.
    failure = std::current_exception();
  }
  input.close();
  // The kill must come before the wait: the probe has been given no other reason to end than its
  // closed input.
  child->kill_group();
  auto waiting = child->wait();
  co_await std::move(waiting);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*models);
}

}  // namespace kelvo_ext_claude_code_backend::catalog
