// The SSH transport's client side: bootstrap of the remote server build and
// the message stream over the remote process's pipes.
#include "kelvo_app_client/remote_client_stdio.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kelvo_app_client/remote/compute.hpp"
#include "kelvo_app_client/remote/ws_codec.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/unique_fd.hpp"

namespace kelvo_app_client::remote_client_stdio {
namespace {

namespace fs = std::filesystem;
using kelvo_base::Error;
using remote_client::MessageStream;

constexpr std::string_view kStore = "$HOME/.local/share/kelvo/zinto-server";
constexpr std::string_view kStoreLine = "store=\"$HOME/.local/share/kelvo/zinto-server\"";
constexpr std::string_view kChecksumLine =
    "checksum() { if command -v sha256sum >/dev/null 2>&1; then sha256sum < \"$1\"; else shasum -a 256 < \"$1\"; "
    "fi; }";
// A line longer than this cannot be the greeting or a useful error line.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
constexpr std::size_t kMaxStderrBytes = 64 * 1024;

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(kelvo_base::trim(kelvo_base::from_utf8_lossy(bytes)));
}

// Lines split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string escape_single_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

fs::path running_executable() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) throw Error(error.message()).context("Locating the running program");
  return path;
}

std::optional<std::string> environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// Reads a pipe to its end, keeping at most the last `limit` bytes.
kelvo_base::Task<std::string> read_capped(kelvo_base::PipeReader reader, std::size_t limit) {
  std::string kept;
  std::array<char, 8192> buffer{};
  for (;;) {
    std::size_t n = co_await reader.read_some(buffer);
    if (n == 0) break;
    kept.append(buffer.data(), n);
    if (kept.size() > 2 * limit) kept.erase(0, kept.size() - limit);
  }
  if (kept.size() > limit) kept.erase(0, kept.size() - limit);
  co_return kept;
}

// The remote process's standard error: its last line, for the message of a
// connection that fails before the greeting; later lines are read and dropped.
struct StderrLines {
  std::mutex mutex;
  std::string last;
};

kelvo_base::Task<void> follow_stderr(kelvo_base::PipeReader reader, std::shared_ptr<StderrLines> lines) {
  std::string partial;
  std::array<char, 4096> buffer{};
  auto remember = [&lines](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::lock_guard lock(lines->mutex);
    lines->last = kelvo_base::from_utf8_lossy(line);
  };
  try {
    for (;;) {
      std::size_t n = co_await reader.read_some(buffer);
      if (n == 0) break;
      std::string_view chunk(buffer.data(), n);
      for (;;) {
        auto newline = chunk.find('\n');
        if (newline == std::string_view::npos) {
          if (partial.size() < kMaxLineBytes) partial.append(chunk.substr(0, kMaxLineBytes - partial.size()));
          break;
        }
        if (partial.size() < kMaxLineBytes) partial.append(chunk.substr(0, std::min(newline, kMaxLineBytes - partial.size())));
        remember(std::move(partial));
        partial.clear();
        chunk.remove_prefix(newline + 1);
      }
    }
  } catch (const std::exception&) {
    // the child's standard error failed: the lines read so far are kept
  }
  if (!partial.empty()) remember(std::move(partial));
}

// The message stream over the launch process: client-role frames to its
// standard input, from its standard output. Its operations run on the
// stream's strand; dropping it kills the process.
class ProcessMessageStream final : public MessageStream, public std::enable_shared_from_this<ProcessMessageStream> {
 public:
  ProcessMessageStream(kelvo_base::Executor strand, kelvo_base::ChildProcess child, kelvo_base::PipeReader out,
                       kelvo_base::PipeWriter in, std::string early_bytes)
      : strand_(std::move(strand)), child_(std::move(child)), out_(std::move(out)), in_(std::move(in)) {
    decoder_.feed(early_bytes);
  }

  kelvo_base::Executor executor() const override { return strand_; }

  kelvo_base::Task<std::optional<std::string>> read_text() override {
    for (;;) {
      while (auto message = decoder_.next()) {
        using Kind = ws_codec::Message::Kind;
        if (message->kind == Kind::Text) co_return std::move(message->payload);
        if (message->kind == Kind::Ping) {
          auto answering = write_raw(ws_codec::encode_control(ws_codec::Role::Client, ws_codec::kPong,
                                                              message->payload));
          co_await std::move(answering);
        } else if (message->kind == Kind::Close) {
          co_return std::nullopt;
        }
      }
      auto reading = out_.read_some(buffer_);
      std::size_t n = co_await std::move(reading);
      if (n == 0) co_return std::nullopt;
      decoder_.feed(std::string_view(buffer_.data(), n));
    }
  }

  kelvo_base::Task<void> write_text(std::string text) override {
    auto writing = write_raw(ws_codec::encode_message(ws_codec::Role::Client, text));
    co_await std::move(writing);
  }

  void shut_down() override {
    boost::asio::post(strand_, [self = shared_from_this()] {
      self->child_.kill_group();
      self->in_.close();
    });
  }

 private:
  kelvo_base::Task<void> write_raw(std::string bytes) {
    auto locking = write_mutex_.lock();
    auto guard = co_await std::move(locking);
    auto writing = in_.write_all(std::move(bytes));
    co_await std::move(writing);
  }

  kelvo_base::Executor strand_;
  kelvo_base::ChildProcess child_;
  kelvo_base::PipeReader out_;
  kelvo_base::PipeWriter in_;
  ws_codec::Decoder decoder_{ws_codec::Role::Client};
  kelvo_base::AsyncMutex write_mutex_;
  std::array<char, 65536> buffer_{};
};

// Reads standard output up to the greeting line; gives the bytes that came
// after it. Other lines are dropped. At the end of output it waits for
// standard error to end and fails with its last line.
kelvo_base::Task<std::string> await_greeting(kelvo_base::PipeReader& out, std::shared_ptr<StderrLines> lines,
                                             kelvo_base::JoinHandle<void>& stderr_done) {
  std::string line;
  bool overlong = false;
  std::array<char, 8192> buffer{};
  for (;;) {
    auto reading = out.read_some(buffer);
    std::size_t n = co_await std::move(reading);
    if (n == 0) {
      auto joining = stderr_done.join();
      try {
        co_await std::move(joining);
      } catch (const std::exception&) {
        // a failed stderr reader only shortens the lines quoted below
      }
      std::string last;
      {
        std::lock_guard lock(lines->mutex);
        last = lines->last;
      }
      throw Error("SSH connection failed: " + last);
    }
    std::string_view chunk(buffer.data(), n);
    while (!chunk.empty()) {
      auto newline = chunk.find('\n');
      std::string_view piece = chunk.substr(0, newline == std::string_view::npos ? chunk.size() : newline + 1);
      chunk.remove_prefix(piece.size());
      if (!overlong) {
        line.append(piece);
        if (line.size() > kMaxLineBytes) {
          overlong = true;
          line.clear();
        }
      }
      if (piece.back() != '\n') continue;
      if (!overlong && line == kGreeting) co_return std::string(chunk);
      line.clear();
      overlong = false;
    }
  }
}

kelvo_base::Task<kelvo_base::ExitStatus> feed_upload(kelvo_base::ChildProcess& child, kelvo_base::PipeWriter& in,
                                                     int file) {
  std::string chunk(65536, '\0');
  for (;;) {
    ssize_t n = ::read(file, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(kelvo_base::os_error_message(errno)).context("Reading the Zinto server");
    if (n == 0) break;
    bool written = true;
    try {
      auto writing = in.write_all(chunk.substr(0, static_cast<std::size_t>(n)));
      co_await std::move(writing);
    } catch (const Error&) {
      // The install script ended early; its status and message tell why.
      written = false;
    }
    if (!written) break;
  }
  in.close();
  auto waiting = child.wait();
  co_return co_await std::move(waiting);
}

kelvo_base::Task<void> upload(RemoteShell remote, Payload payload, std::chrono::steady_clock::duration limit) {
  kelvo_base::UniqueFd file(::open(payload.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    throw Error(kelvo_base::os_error_message(errno)).context("Read Zinto server " + payload.path.string());
  }
  kelvo_base::ProcessOptions options = command(remote, install_script(payload));
  options.pipe_stdin = true;
  auto executor = co_await boost::asio::this_coro::executor;
  kelvo_base::ChildProcess child = kelvo_base::ChildProcess::spawn(executor, options);
  kelvo_base::PipeWriter in = child.take_stdin();
  auto stdout_done = kelvo_base::spawn(executor, read_capped(child.take_stdout(), 4096));
  auto stderr_done = kelvo_base::spawn(executor, read_capped(child.take_stderr(), kMaxStderrBytes));
  kelvo_base::ExitStatus status;
  try {
    auto feeding = feed_upload(child, in, file.get());
    status = co_await kelvo_base::timeout(limit, std::move(feeding));
  } catch (const kelvo_base::TimeoutError&) {
    // Killed with its group when `child` goes out of scope.
    throw Error("SSH app-server upload timed out");
  }
  auto joining = stderr_done.join();
  std::string errors = co_await std::move(joining);
  auto joining_out = stdout_done.join();
  co_await std::move(joining_out);
  if (!status.success()) throw Error("SSH app-server installation failed: " + trimmed_lossy(errors));
}

kelvo_base::Task<std::shared_ptr<MessageStream>> open_on_strand(SshCommand ssh, OpenLimits limits) {
  auto probing = run(ssh.shell, platform_script(), limits.probe);
  std::string platform = platform_from_probe(co_await std::move(probing));
  auto finding = payload(platform, running_executable(), environment(kServerDirVariable));
  Payload found = co_await std::move(finding);
  auto checking = run(ssh.shell, check_script(found.build), limits.probe);
  std::string check = co_await std::move(checking);
  const auto* sandbox = std::get_if<remote_shell::Compute>(&ssh.shell);
  if (!is_installed(check, found.build)) {
    if (sandbox) {
      auto installing = sandbox->client->install(found, install_script(found));
      co_await std::move(installing);
    } else {
      auto uploading = upload(ssh.shell, found, limits.upload);
      co_await std::move(uploading);
    }
  }
  if (sandbox) {
    auto opening = sandbox->client->open(launch_line(ssh, found));
    co_return co_await std::move(opening);
  }

  kelvo_base::ProcessOptions options = command(ssh.shell, launch_line(ssh, found));
  options.pipe_stdin = true;
  auto strand = co_await boost::asio::this_coro::executor;
  std::optional<kelvo_base::ChildProcess> child;
  try {
    child.emplace(kelvo_base::ChildProcess::spawn(strand, options));
  } catch (Error& error) {
    throw std::move(error.context("Start remote transport"));
  }
  kelvo_base::PipeReader out = child->take_stdout();
  kelvo_base::PipeWriter in = child->take_stdin();
  auto lines = std::make_shared<StderrLines>();
  auto stderr_done = kelvo_base::spawn(strand, follow_stderr(child->take_stderr(), lines));
  std::string early;
  try {
    auto greeting = await_greeting(out, lines, stderr_done);
    early = co_await kelvo_base::timeout(limits.greeting, std::move(greeting));
  } catch (const kelvo_base::TimeoutError&) {
    throw Error("Timed out waiting for the remote Kelvo daemon");
  }
  co_return std::make_shared<ProcessMessageStream>(strand, std::move(*child), std::move(out), std::move(in),
                                                   std::move(early));
}

}  // namespace

std::string shell(std::string_view script) { return "sh -c '" + escape_single_quoted(script) + "'"; }

kelvo_base::ProcessOptions lumo_cli(const std::optional<fs::path>& home) {
  std::vector<fs::path> candidates;
  if (home) candidates.push_back(*home / ".local/bin/lumo");
  candidates.emplace_back("/opt/homebrew/bin/lumo");
  candidates.emplace_back("/usr/local/bin/lumo");
  kelvo_base::ProcessOptions options;
  options.program = "lumo";
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) {
      options.program = candidate.string();
      break;
    }
  }
  options.args.push_back("--no-update");
  return options;
}

kelvo_base::ProcessOptions lumo_cli() {
  std::optional<fs::path> home;
  if (auto value = environment("HOME"); value && !value->empty()) home = fs::path(*value);
  return lumo_cli(home);
}

kelvo_base::ProcessOptions command(const RemoteShell& remote, std::string_view script) {
  kelvo_base::ProcessOptions options;
  if (std::holds_alternative<remote_shell::Compute>(remote)) throw Error("ComputeSDK uses a private process stream");
  if (const auto* ssh = std::get_if<remote_shell::Ssh>(&remote)) {
    options.program = "ssh";
    options.args = ssh->args;
  } else {
    options = lumo_cli();
    options.args.push_back("ssh");
    options.args.push_back(std::get<remote_shell::Lumo>(remote).machine);
  }
  options.args.push_back(shell(script));
  options.pipe_stdin = false;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  return options;
}

kelvo_base::Task<std::string> run(RemoteShell remote, std::string script,
                                  std::optional<std::chrono::steady_clock::duration> limit) {
  if (const auto* sandbox = std::get_if<remote_shell::Compute>(&remote)) {
    auto running = sandbox->client->run(std::move(script));
    if (!limit) co_return co_await std::move(running);
    try {
      co_return co_await kelvo_base::timeout(*limit, std::move(running));
    } catch (const kelvo_base::TimeoutError&) {
      throw Error("Remote inspection timed out");
    }
  }
  kelvo_base::ProcessOptions options = command(remote, script);
  options.max_output_bytes = std::size_t{16} << 20;
  auto running = kelvo_base::run_process(std::move(options), limit);
  kelvo_base::ProcessOutput out = co_await std::move(running);
  if (out.timed_out) throw Error("Remote inspection timed out");
  if (!out.status.success()) throw Error("Remote command failed: " + trimmed_lossy(out.stderr_bytes));
  if (!kelvo_base::is_valid_utf8(out.stdout_bytes)) throw Error("Remote command output is not valid UTF-8");
  co_return std::move(out.stdout_bytes);
}

std::string platform_script() { return R"sh(printf '\nKELVO_PLATFORM %s %s\n' "$(uname -s)" "$(uname -m)")sh"; }

std::string platform_from_probe(std::string_view output) {
  constexpr std::string_view kPrefix = "KELVO_PLATFORM ";
  for (std::string_view line : split_lines(output)) {
    if (!line.starts_with(kPrefix)) continue;
    std::string_view rest = line.substr(kPrefix.size());
    struct Entry {
      std::string_view rest;
      std::string_view key;
    };
    static constexpr Entry kTable[] = {
        {"Linux x86_64", "linux-x86_64"},   {"Linux amd64", "linux-x86_64"},   {"Linux aarch64", "linux-aarch64"},
        {"Linux arm64", "linux-aarch64"},   {"Darwin x86_64", "macos-x86_64"}, {"Darwin arm64", "macos-aarch64"},
    };
    for (const Entry& entry : kTable) {
      if (entry.rest == rest) return std::string(entry.key);
    }
    throw Error("Unsupported Zinto SSH platform: " + std::string(rest));
  }
  throw Error("Missing remote platform");
}

std::string local_platform() {
#if defined(__APPLE__)
  std::string os = "macos";
#else
  std::string os = "linux";
#endif
#if defined(__aarch64__)
  return os + "-aarch64";
#else
  return os + "-x86_64";
#endif
}

fs::path resources(const fs::path& executable, const std::optional<std::string>& variable) {
  if (variable) return fs::path(*variable);
  fs::path parent = executable.parent_path();
  if (parent.empty() || !parent.has_relative_path()) throw Error("Cannot locate Zinto resources");
  return parent.parent_path() / "Resources" / "zinto-servers";
}

std::string Payload::launch(std::string_view command) const {
  std::string out = "KELVO_ZINTO_SERVER_BUILD=" + build + " exec \"" + std::string(kStore) + "/kelvo-" + build + "\" ";
  out.append(command);
  return out;
}

Payload payload_from_manifest(std::string_view manifest, const fs::path& folder, std::string_view platform) {
  kelvo_base::Json parsed = kelvo_base::parse_json(manifest);
  if (!parsed.is_object()) throw Error("manifest.json is not a JSON object");
  const kelvo_base::Json* entry = parsed.find(std::string(platform));
  if (!entry) throw Error("This Zinto bundle has no app-server for " + std::string(platform));
  const kelvo_base::Json* sha = entry->is_object() ? entry->find("sha256") : nullptr;
  if (!sha || !sha->is_string()) throw Error("manifest.json: the entry for " + std::string(platform) + " has no sha256");
  if (!is_hex_digest(sha->get_string())) throw Error("Invalid Zinto server checksum");
  Payload out;
  out.build = sha->get_string();
  out.path = folder / (std::string(platform) + ".gz");
  out.compressed = true;
  return out;
}

std::string file_sha256(const fs::path& path) {
  kelvo_base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw Error(kelvo_base::os_error_message(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 unavailable");
  std::string buffer(65536, '\0');
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(kelvo_base::os_error_message(errno)).context("Reading " + path.string());
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

kelvo_base::Task<Payload> payload(std::string platform, fs::path executable, std::optional<std::string> variable) {
  fs::path folder = resources(executable, variable);
  fs::path manifest = folder / "manifest.json";
  std::error_code error;
  if (fs::is_regular_file(manifest, error)) {
    auto reading = kelvo_base::spawn_blocking([manifest] {
      std::ifstream in(manifest, std::ios::binary);
      if (!in) throw Error("Reading " + manifest.string() + ": " + kelvo_base::os_error_message(errno));
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    });
    std::string text = co_await std::move(reading);
    co_return payload_from_manifest(text, folder, platform);
  }
  if (platform != local_platform()) {
    throw Error("Package a Zinto app-server for " + platform + " in " + folder.string());
  }
  Payload out;
  out.path = executable.parent_path() / "kelvo";
  out.compressed = false;
  fs::path path = out.path;
  auto hashing = kelvo_base::spawn_blocking([path] {
    try {
      return file_sha256(path);
    } catch (Error& failure) {
      throw std::move(failure.context("Build the kelvo CLI beside Zinto (" + path.string() + ")"));
    }
  });
  out.build = co_await std::move(hashing);
  co_return out;
}

std::string check_script(std::string_view build) {
  std::string out(kStoreLine);
  out += "\n";
  out += kChecksumLine;
  out += "\nfile=\"$store/kelvo-" + std::string(build) + "\"\n";
  out += R"(if [ -x "$file" ]; then hash=$(checksum "$file") || exit 1; printf '\nKELVO_HASH %s\n' "${hash%% *}"; fi)";
  return out;
}

bool is_installed(std::string_view check_output, std::string_view build) {
  std::string wanted = "KELVO_HASH " + std::string(build);
  for (std::string_view line : split_lines(check_output)) {
    if (line == wanted) return true;
  }
  return false;
}

std::string install_script(const Payload& payload) {
  std::vector<std::string> lines = {
      "set -eu",
      "umask 077",
      std::string(kStoreLine),
      std::string(kChecksumLine),
      R"(mkdir -p "$store")",
      R"(tmp=$(mktemp "$store/.upload.XXXXXXXX"))",
      R"(trap 'rm -f "$tmp"' EXIT)",
      R"(trap 'exit 1' HUP INT TERM)",
      std::string(payload.compressed ? "gzip -dc" : "cat") + R"( > "$tmp")",
      R"(hash=$(checksum "$tmp"))",
      R"([ "${hash%% *}" = ")" + payload.build + R"(" ] || { echo "Zinto server checksum mismatch" >&2; exit 1; })",
      R"(chmod 700 "$tmp")",
      R"("$tmp" --version >/dev/null)",
      R"(mv -f "$tmp" "$store/kelvo-)" + payload.build + "\"",
  };
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

std::string launch_line(const SshCommand& command, const Payload& payload) {
  std::string line = payload.launch(command.command);
  if (command.cwd) line = "cd '" + escape_single_quoted(*command.cwd) + "' && " + line;
  return line;
}

kelvo_base::Task<std::shared_ptr<MessageStream>> open(SshCommand command, OpenLimits limits) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The stream's pipes, its driver and its writer all run on this one strand.
  auto strand = *kelvo_base::detail::make_task_strand(executor);
  auto opening = kelvo_base::run_on(strand, open_on_strand(std::move(command), limits));
  co_return co_await std::move(opening);
}

}  // namespace kelvo_app_client::remote_client_stdio
