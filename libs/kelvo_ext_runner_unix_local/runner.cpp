#include "kelvo_ext_runner_unix_local/runner.hpp"

#include <fstream>
#include <system_error>
#include <utility>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/root_error.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/credential_env.hpp"

namespace kelvo_ext_runner_unix_local {

namespace fs = std::filesystem;
namespace ext = kelvo_api::extension;
using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

// Whether `path` is `root` or below it, compared component by component.
bool is_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last component of a trailing "/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Error outside(const fs::path& path, const fs::path& root) {
  return Error("path " + path.string() + " is outside workspace " + root.string());
}

Error os_error(const std::error_code& ec) { return Error(ec.message()); }

fs::path canonical_root(const std::string& text) {
  std::error_code ec;
  fs::path root = fs::canonical(text, ec);
  if (ec) throw std::move(os_error(ec).context(kelvo_base::unusable_workspace_root(ec.value(), text)));
  return root;
}

fs::path current_folder() {
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) throw os_error(ec);
  return here;
}

std::string root_text(const Json& holder) {
  if (const Json* root = holder.is_object() ? holder.find("root") : nullptr; root != nullptr && root->is_string()) {
    return root->get_string();
  }
  return current_folder().string();
}

}  // namespace

fs::path resolve_existing(const fs::path& root, const std::string& path) {
  if (path.empty()) throw Error("path is required");
  fs::path candidate(path);
  if (!candidate.is_absolute()) candidate = root / candidate;
  std::error_code ec;
  fs::path canonical = fs::canonical(candidate, ec);
  if (ec) throw std::move(os_error(ec).context("path does not exist: " + path));
  if (!is_under(canonical, root)) throw outside(canonical, root);
  return canonical;
}

fs::path resolve_for_write(const fs::path& root, const std::string& path) {
  if (path.empty()) throw Error("path is required");
  fs::path joined(path);
  if (!joined.is_absolute()) joined = root / joined;
  fs::path normalized;
  std::size_t names = 0;  // components that ".." may remove
  for (const fs::path& part : joined) {
    if (part == joined.root_name() && !part.empty() && normalized.empty()) {
      normalized /= part;
    } else if (part == "/") {
      normalized /= part;
    } else if (part == "." || part.empty()) {
      continue;
    } else if (part == "..") {
      if (names == 0) throw Error("path escapes workspace");
      normalized = normalized.parent_path();
      --names;
    } else {
      normalized /= part;
      ++names;
    }
  }
  if (!is_under(normalized, root)) throw outside(normalized, root);
  // Follow links on the part that exists, so that no link leads out.
  fs::path existing = normalized;
  fs::path rest;
  std::error_code ec;
  while (!fs::exists(existing, ec) && existing.has_relative_path()) {
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  fs::path location = fs::canonical(existing, ec);
  if (ec) throw os_error(ec);
  if (!is_under(location, root)) throw outside(location, root);
  return rest.empty() ? location : location / rest;
}

// ---------------------------------------------------------------------------
// Session

rr::RunnerSessionState UnixLocalRunnerSession::state() const {
  rr::RunnerSessionState out = state_;
  if (out.metadata.is_null()) out.metadata = Json::object();
  if (out.metadata.is_object()) out.metadata["root"] = Json(root_.string());
  return out;
}

Task<rr::RunnerCommandResult> UnixLocalRunnerSession::run_command(rr::RunnerCommandRequest request) {
  fs::path cwd = root_;
  if (request.cwd) {
    fs::path root = root_;
    std::string wanted = *request.cwd;
    auto resolving = kelvo_base::spawn_blocking([root, wanted] { return resolve_existing(root, wanted); });
    cwd = co_await std::move(resolving);
  }
  kelvo_base::ProcessOptions options;
  options.program = request.program;
  options.args = request.args;
  options.cwd = cwd;
  options.env = request.env;
  kelvo_config::credential_env::withhold_from(options);
  // run_process starts the command in a group of its own and kills that
  // group when this wait is abandoned, so nothing runs on unobserved.
  kelvo_base::ProcessOutput output;
  try {
    auto running = kelvo_base::run_process(std::move(options));
    output = co_await std::move(running);
  } catch (Error& error) {
    throw std::move(error.context("failed to run " + request.program));
  }
  rr::RunnerCommandResult result;
  result.command_id = request.command_id;
  result.stdout_text = kelvo_base::from_utf8_lossy(output.stdout_bytes);
  result.stderr_text = kelvo_base::from_utf8_lossy(output.stderr_bytes);
  if (output.status.code) result.exit_code = static_cast<std::int32_t>(*output.status.code);
  co_return result;
}

Task<bool> UnixLocalRunnerSession::cancel_command(std::string) { co_return false; }

Task<std::string> UnixLocalRunnerSession::read_file(std::string path) {
  fs::path root = root_;
  auto reading = kelvo_base::spawn_blocking([root, path] {
    fs::path resolved = resolve_existing(root, path);
    std::ifstream in(resolved, std::ios::binary);
    if (!in) throw Error(std::error_code(errno, std::generic_category()).message());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error(std::make_error_code(std::errc::io_error).message());
    return bytes;
  });
  co_return co_await std::move(reading);
}

Task<void> UnixLocalRunnerSession::write_file(std::string path, std::string contents) {
  fs::path root = root_;
  auto writing = kelvo_base::spawn_blocking([root, path, contents = std::move(contents)] {
    fs::path target = resolve_for_write(root, path);
    std::error_code ec;
    if (target.has_parent_path()) {
      fs::create_directories(target.parent_path(), ec);
      if (ec) throw os_error(ec);
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw Error(std::error_code(errno, std::generic_category()).message());
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.close();
    if (!out) throw Error(std::make_error_code(std::errc::io_error).message());
  });
  co_await std::move(writing);
}

Task<rr::RunnerPortResult> UnixLocalRunnerSession::expose_port(std::uint16_t port) {
  co_return rr::RunnerPortResult{port, "http://127.0.0.1:" + std::to_string(port)};
}

Task<std::optional<rr::RunnerSnapshotRef>> UnixLocalRunnerSession::snapshot() { co_return std::nullopt; }

Task<void> UnixLocalRunnerSession::close() { co_return; }

// ---------------------------------------------------------------------------
// Provider

rr::RunnerCapabilities UnixLocalRunnerProvider::capabilities() const {
  rr::RunnerCapabilities caps;
  caps.command_exec = true;
  caps.file_read = true;
  caps.file_write = true;
  caps.port_preview = true;
  caps.mounts.provider_native = true;
  return caps;
}

Task<std::shared_ptr<rr::RemoteRunnerSession>> UnixLocalRunnerProvider::create_session(
    rr::RunnerDestination destination) const {
  std::string text = root_text(destination.config);
  auto resolving = kelvo_base::spawn_blocking([text] { return canonical_root(text); });
  fs::path root = co_await std::move(resolving);
  std::uint64_t number = sessions_.fetch_add(1) + 1;
  rr::RunnerSessionState state;
  state.provider_id = "unix-local";
  state.session_id = "unix-local-" + std::to_string(number);
  state.destination_id = destination.id;
  state.metadata = Json::object();
  state.metadata["kind"] = Json("unix-local");
  co_return std::make_shared<UnixLocalRunnerSession>(std::move(root), std::move(state));
}

Task<void> UnixLocalRunnerProvider::validate_destination(rr::RunnerDestination destination) const {
  rr::require_provider_native_mounts(destination, "unix-local");
  co_return;
}

Task<std::shared_ptr<rr::RemoteRunnerSession>> UnixLocalRunnerProvider::resume_session(
    rr::RunnerSessionState state) const {
  std::string text = root_text(state.metadata);
  auto resolving = kelvo_base::spawn_blocking([text] { return canonical_root(text); });
  fs::path root = co_await std::move(resolving);
  co_return std::make_shared<UnixLocalRunnerSession>(std::move(root), std::move(state));
}

Task<std::shared_ptr<rr::RemoteRunnerSession>> UnixLocalRunnerProvider::rejoin_session(
    rr::RunnerSessionState state) const {
  auto resuming = resume_session(std::move(state));
  co_return co_await std::move(resuming);
}

// ---------------------------------------------------------------------------
// Extension

ext::ExtensionManifest UnixLocalRunnerExtension::manifest() const {
  ext::ExtensionManifest manifest =
      ext::ExtensionManifest::builder("kelvo-ext-runner-unix-local", "Unix Local Runner", "0.1.0")
          .description("Runs remote-runner sessions against the local Unix workspace.")
          .provides(ext::ProvidedService{ext::ServiceKind::RemoteRunnerProvider, "unix-local"})
          .build();
  manifest.required_capabilities.push_back({"fs.readwrite.workspace", std::nullopt});
  manifest.required_capabilities.push_back({"process.spawn.shell", std::nullopt});
  return manifest;
}

void UnixLocalRunnerExtension::install(ext::ExtensionRegistryBuilder& builder) const {
  builder.remote_runner_provider(std::make_shared<UnixLocalRunnerProvider>());
}

}  // namespace kelvo_ext_runner_unix_local
