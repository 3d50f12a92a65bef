#include "kelvo_ext_fork_vorn/vorn.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_fork_vorn {

namespace fs = std::filesystem;
namespace forks = kelvo_api::forks;
namespace ext = kelvo_api::extension;
using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

VornConfig VornConfig::defaults() {
  VornConfig config;
  if (const char* bin = std::getenv("KELVO_VORN_BIN")) config.program = bin;
  return config;
}

Error vorn_error(std::string_view code, std::string message, std::optional<std::string> path) {
  std::string text = "vorn " + std::string(code);
  if (path) text += " (" + *path + ")";
  return Error(text + ": " + message);
}

namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// Standard error as shown in a failure: trimmed, at most 400 bytes.
std::string shown_stderr(const std::string& bytes) {
  std::string text(kelvo_base::trim(kelvo_base::from_utf8_lossy(bytes)));
  if (text.size() <= 400) return text;
  std::size_t cut = 400;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "\u2026";
}

Task<std::string> run_tool(VornConfig config, std::vector<std::string> args, fs::path cwd) {
  kelvo_base::ProcessOptions options;
  options.program = config.program;
  options.args = args;
  options.cwd = cwd;
  kelvo_base::ProcessOutput output;
  std::optional<std::string> start_failure;
  try {
    auto running = kelvo_base::run_process(std::move(options));
    output = co_await std::move(running);
  } catch (const Error& error) {
    // The helper says "failed to start <program>: <os message>".
    std::string text = error.what();
    std::string prefix = "failed to start " + config.program + ": ";
    start_failure = text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
  }
  if (start_failure) {
    throw vorn_error("binary_missing",
                     "failed to run vorn (" + *start_failure + "); set KELVO_VORN_BIN or install vorn", config.program);
  }
  if (!output.status.success()) {
    std::string status = output.status.code ? "exit status: " + std::to_string(*output.status.code)
                                            : "signal: " + std::to_string(output.status.signal.value_or(0));
    throw vorn_error("command_failed",
                     "vorn " + joined(args) + " exited with " + status + ": " + shown_stderr(output.stderr_bytes),
                     cwd.string());
  }
  co_return kelvo_base::from_utf8_lossy(output.stdout_bytes);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

forks::WorkspaceFork fork_record(const std::string& source, const std::string& name, const std::string& path,
                                 forks::ForkStatus status) {
  forks::WorkspaceFork fork;
  fork.id = path;
  fork.provider_id = "vorn";
  fork.source_workspace = source;
  fork.workspace = path;
  fork.status = status;
  fork.provenance.snapshot_id = name;
  fork.provenance.created_at = kelvo_base::DateTime::now_utc();
  fork.cleanup = forks::ForkCleanupPolicy::Explicit;
  fork.metadata = Json::object();
  fork.metadata["snapshotName"] = Json(name);
  fork.metadata["copyOnWrite"] = Json(true);
  return fork;
}

bool valid_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

forks::ForkProviderDescriptor VornForkProvider::descriptor() const {
  forks::ForkProviderDescriptor d;
  d.id = "vorn";
  d.display_name = "Vorn snapshot";
  d.capabilities.create = d.capabilities.list = d.capabilities.remove = d.capabilities.resume = true;
  d.capabilities.copy_on_write = true;
  return d;
}

Task<forks::WorkspaceFork> VornForkProvider::create_fork(forks::ForkRequest request) const {
  if (request.allow_dirty_source) {
    throw Error(
        "the vorn provider snapshots the source as-is; allow_dirty_source has no meaning here and must stay false");
  }
  std::string name = request.name.value_or("fork");
  for (char c : name) {
    if (!valid_name_char(c)) {
      throw Error("vorn fork names must be alphanumeric/dash/underscore, got " + kelvo_base::debug_quote(name));
    }
  }
  fs::path source = request.source_workspace;
  fs::path dir = config_.forks_dir ? fs::path(*config_.forks_dir) : source / ".kelvo/vorn-forks";
  auto making = kelvo_base::spawn_blocking([dir] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error(ec.message());
  });
  co_await std::move(making);
  auto init = run_tool(config_, {"init"}, source);
  co_await std::move(init);
  auto create = run_tool(config_, {"create", name, "--dest", dir.string()}, source);
  std::string output = co_await std::move(create);
  std::string created;
  for (const std::string& line : lines_of(output)) {
    std::string trimmed(kelvo_base::trim(line));
    if (!trimmed.empty()) created = trimmed;
  }
  if (created.empty()) {
    throw vorn_error("parse_failed", "vorn create produced no output; expected the created snapshot path",
                     std::nullopt);
  }
  co_return fork_record(source.string(), name, created, forks::ForkStatus::Active);
}

Task<std::vector<forks::WorkspaceFork>> VornForkProvider::list_forks(fs::path source_workspace) const {
  auto listing = run_tool(config_, {"list"}, source_workspace);
  std::string output = co_await std::move(listing);
  std::vector<forks::WorkspaceFork> out;
  for (const std::string& line : lines_of(output)) {
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string name(kelvo_base::trim(line.substr(0, tab)));
    std::string path(kelvo_base::trim(line.substr(tab + 1)));
    if (name.empty() || path.empty()) continue;
    out.push_back(fork_record(source_workspace.string(), name, path,
                              is_folder(path) ? forks::ForkStatus::Active : forks::ForkStatus::Missing));
  }
  co_return out;
}

Task<forks::WorkspaceFork> VornForkProvider::resume_fork(std::string fork_id) const {
  fs::path path(fork_id);
  std::string name = path.filename().empty() ? std::string("fork") : kelvo_base::from_utf8_lossy(path.filename().string());
  co_return fork_record("", name, fork_id, is_folder(path) ? forks::ForkStatus::Active : forks::ForkStatus::Missing);
}

Task<forks::RemoveForkResult> VornForkProvider::remove_fork(std::string fork_id, fs::path confirm_workspace) const {
  fs::path fork(fork_id);
  if (!forks::same_path_components(fork, confirm_workspace)) {
    throw vorn_error("confirmation_mismatch", "removal is path-confirmed: confirm the exact fork workspace", fork_id);
  }
  fs::path cwd = fork.has_parent_path() ? fork.parent_path() : fs::path(".");
  auto removing = run_tool(config_, {"remove", fork_id}, cwd);
  co_await std::move(removing);
  co_return forks::RemoveForkResult{fork_id, fork, true};
}

ext::ExtensionManifest VornForkExtension::manifest() const {
  ext::ExtensionManifest manifest =
      ext::ExtensionManifest::builder("kelvo-ext-fork-vorn", "Vorn Fork Provider", "0.1.0")
          .description("Workspace forks backed by Vorn copy-on-write snapshots.")
          .provides(ext::ProvidedService{ext::ServiceKind::ForkProvider, "vorn"})
          .build();
  manifest.required_capabilities.push_back({"process.exec.vorn", std::nullopt});
  return manifest;
}

void VornForkExtension::install(ext::ExtensionRegistryBuilder& builder) const {
  builder.fork_provider(std::make_shared<VornForkProvider>(config_));
}

}  // namespace kelvo_ext_fork_vorn
