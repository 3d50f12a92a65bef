#include "kelvo_ext_subagents/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_subagents/agent_def.hpp"

namespace kelvo_ext_subagents::loader {

namespace {

namespace fs = std::filesystem;
using kelvo_base::Error;

std::string display(const fs::path& path) { return kelvo_base::from_utf8_lossy(path.native()); }

// The *.md entries, sorted by name (all share the folder, so this is path
// order). Only the name is tested: a folder called "x.md" is kept and then
// fails to read, which is better than silently skipping it.
std::vector<fs::path> list_definition_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    throw std::move(
        Error(kelvo_base::os_error_message(ec.value())).context("failed to read agent directory " + display(dir)));
  }
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".md") files.push_back(it->path());
  }
  if (ec) throw Error(kelvo_base::os_error_message(ec.value()));
  std::stable_sort(files.begin(), files.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return files;
}

std::string read_text(const fs::path& path) {
  const std::string context = "failed to read agent definition " + display(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::move(Error(kelvo_base::os_error_message(errno)).context(context));
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw std::move(Error(kelvo_base::os_error_message(error)).context(context));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!kelvo_base::is_valid_utf8(text)) throw std::move(Error("stream did not contain valid UTF-8").context(context));
  return text;
}

}  // namespace

kelvo_base::Task<void> load_dir(fs::path dir, AgentDefinitions& into) {
  // Missing or unreachable: nothing to load. Whether it is a folder is left
  // to the listing, so a file given as the folder is reported.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) co_return;
  // Awaited operands are named first (g++ 12 frees lambda temporaries inside
  // a co_await expression too early).
  auto listing = kelvo_base::spawn_blocking([dir] { return list_definition_files(dir); });
  std::vector<fs::path> files = co_await std::move(listing);
  for (const fs::path& file : files) {
    auto reading = kelvo_base::spawn_blocking([file] { return read_text(file); });
    std::string text = co_await std::move(reading);
    kelvo_api::subagents::dispatcher::SubagentDefinition definition;
    try {
      definition = agent_def::parse_agent_definition(text);
    } catch (Error& error) {
      throw std::move(error.context("failed to parse agent definition " + display(file)));
    }
    std::string agent_type = definition.agent_type;
    into.insert_or_assign(std::move(agent_type), std::move(definition));
  }
}

}  // namespace kelvo_ext_subagents::loader
