/*
 * Maps a project directory and backend to one private folder and gives the processes that meet
 * there locks and whole-file replacement. config() settles the backend first, then nests its id
 * under a hash of the canonical project path. LockFile owns one descriptor, and closing it gives
 * up the lock. Endpoint writes go through save_atomically, so a reader finds either the previous
 * or the new text; read_endpoint throws on trouble, while upgrade::endpoint turns it into none.
 */
#include "kelvo_cli/desktop_daemon/folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "kelvo_app_client/agent_node/tls.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo::desktop_daemon {
namespace fs = std::filesystem;

namespace {

std::string os_message(int error) { return kelvo_base::os_error_message(error); }

// Byte 62 maps to 'A' (62 % 62 = 0), 247 to '9' (247 % 62 = 61), and 250 is dropped, so a round of
// 16 bytes can yield fewer characters and the outer loop draws again.
std::string random_alphanumerics(std::size_t count) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < count) {
    unsigned char bytes[16];
    ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
    if (got <= 0) {
      if (errno == EINTR) continue;
      throw kelvo_base::Error("random source failed: " + os_message(errno));
    }
    for (ssize_t i = 0; i < got && out.size() < count; ++i) {
      // 62 * 4 = 248: values above are dropped so that every character is
      // equally likely.
      if (bytes[i] < 248) out.push_back(kAlphabet[bytes[i] % 62]);
    }
  }
  return out;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw kelvo_base::Error(os_message(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string project_hash(std::string_view canonical_path) {
  std::vector<std::uint8_t> bytes(canonical_path.begin(), canonical_path.end());
  return kelvo_app_client::agent_node::tls::fingerprint_der(bytes);
}

fs::path project_state_dir(const fs::path& project) {
  std::error_code error;
  // canonical resolves symbolic links and needs the path to exist, so a project reached through a
  // link and by its real path gets one hash and one folder.
  fs::path canonical = fs::canonical(project, error);
  if (error) throw kelvo_base::Error(error.message());
  return kelvo_config::config_dir() / "desktop" / project_hash(canonical.native());
}

fs::path desktop_workspace_dir() {
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  if (error) throw kelvo_base::Error(error.message());
  return project_state_dir(cwd);
}

DaemonConfig config(const std::vector<std::string>& arguments, const fs::path& project) {
  DaemonConfig out;
  out.options = args::parse_cli_options(arguments);
  out.config = kelvo_config::load_config();
  // Has to run before the folder is composed: the backend id is the last path component, so an
  // unresolved backend could lead to another daemon's folder.
  args::resolve_effective_backend_and_model(out.options, out.config);
  out.folder = project_state_dir(project) / std::string(args::backend_id(out.options.backend));
  kelvo_base::create_private_directories(out.folder);
  return out;
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() { close(); }

void LockFile::close() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// flock ties the lock to the open file, not to the process, so two LockFiles from separate lock()
// calls exclude each other even within one process. A signal during the wait restarts it.
void LockFile::lock_exclusive() {
  for (;;) {
    if (::flock(fd_, LOCK_EX) == 0) return;
    if (errno != EINTR) throw kelvo_base::Error(os_message(errno));
  }
}

bool LockFile::try_lock_exclusive() noexcept {
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

LockFile lock(const fs::path& path) {
  // O_CLOEXEC matters for the lock itself: a started program that inherited the descriptor would
  // keep the flock held after this object closed its own.
  int fd = kelvo_base::open_private_file(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) throw kelvo_base::Error("Opening " + path.string() + ": " + os_message(errno));
  return LockFile(fd);
}

std::string save_atomically(const fs::path& folder, std::string_view name, std::string_view bytes) {
  return save_atomically(folder, name, [bytes](const std::string&) { return std::string(bytes); });
}

std::string save_atomically(const fs::path& folder, std::string_view name,
                            const std::function<std::string(const std::string& ticket)>& contents) {
  std::string ticket;
  int fd = -1;
  // A name collision (EEXIST) draws a new name. Attempts 0 to 16 may collide; a collision on
  // attempt 17 throws, and other errors throw at once.
  for (int attempt = 0; fd < 0; ++attempt) {
    ticket = ".tmp" + random_alphanumerics(6);
    // The endpoint names the daemon's token: the owner's alone, whatever
    // the umask.
    fd = ::open((folder / ticket).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::fchmod(fd, 0600);
    if (fd < 0 && (errno != EEXIST || attempt > 16)) {
      throw kelvo_base::Error("Creating a temporary file in " + folder.string() + ": " + os_message(errno));
    }
  }
  fs::path temporary = folder / ticket;
  try {
    write_all(fd, contents(ticket));
    // Synced before the rename, so that after a crash the final name does not refer to data that
    // never reached the disk.
    if (::fsync(fd) != 0) throw kelvo_base::Error(os_message(errno));
    // fd becomes -1 before close reports its result, so the handler below does not close the same
    // number twice.
    if (::close(std::exchange(fd, -1)) != 0) throw kelvo_base::Error(os_message(errno));
    if (::rename(temporary.c_str(), (folder / name).c_str()) != 0) throw kelvo_base::Error(os_message(errno));
  } catch (kelvo_base::Error& error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw std::move(error.context("Writing " + (folder / name).string()));
  }
  // The rename is a change to the directory, which needs its own sync to survive a crash. Trouble
  // here is ignored, since the new file is already in place.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return ticket;
}

std::string endpoint_text(const Endpoint& endpoint) { return kelvo_base::to_json_string(endpoint); }

void write_endpoint(const fs::path& folder, const Endpoint& endpoint) {
  save_atomically(folder, kEndpointFile, endpoint_text(endpoint));
}

Endpoint read_endpoint(const fs::path& folder) {
  fs::path path = folder / kEndpointFile;
  std::string text;
  try {
    text = kelvo_base::read_file(path);
  } catch (...) {
    kelvo_base::rethrow_with_context("Reading " + path.string());
  }
  try {
    return kelvo_base::from_json_text<Endpoint>(text);
  } catch (const kelvo_base::JsonError& error) {
    throw kelvo_base::Error(error.what()).context("Parsing " + path.string());
  }
}

namespace upgrade {
std::optional<Endpoint> endpoint(const fs::path& folder) {
  try {
    return read_endpoint(folder);
  } catch (const std::exception&) {
    // no readable endpoint: no daemon to upgrade
    return std::nullopt;
  }
}
}  // namespace upgrade

fs::path current_executable() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) throw kelvo_base::Error("Finding the current executable: " + error.message());
  return path;
}

}  // namespace kelvo::desktop_daemon
