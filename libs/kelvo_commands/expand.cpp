/*
 * Turns a slash command and its arguments into the message and context blocks for a model turn.
 * Includes are resolved first, in the order files, shell, URLs; each one puts its text into a
 * context block and leaves a short reference string in a map keyed by "files.", "shell." or
 * "urls." plus the id. Skill bindings then add their bodies to the same block list. Last, the
 * template is rendered with the trimmed arguments and the reference map, so the message points at
 * the included text instead of containing it. Failures are reported by throwing, except for a few
 * optional cases that are skipped.
 */
#include "kelvo_commands/expand.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_commands/template.hpp"
#include "kelvo_skills/render.hpp"

namespace kelvo_commands::expand {

namespace fs = std::filesystem;
using kelvo_api::context::ContextBlock;
using kelvo_base::Json;

namespace {

// Takes the error number as an argument instead of reading errno, so that it serves both system
// calls and std::error_code values.
kelvo_base::Error os_error(std::string context, int error_number) {
  kelvo_base::Error error(kelvo_base::os_error_message(error_number));
  error.context(std::move(context));
  return error;
}

using Fd = kelvo_base::UniqueFd;

// Opens `relative` beneath the directory `root_fd` so that a symbolic link
// swapped in after the containment check cannot lead outside the root:
// openat2 with RESOLVE_BENEATH where the kernel has it, else every component
// opened without following links. Returns the descriptor or -1 with errno.
int open_beneath(int root_fd, const fs::path& relative) {
  // Zeroing the struct also sets its mode to 0; openat2 rejects a nonzero mode when the flags do
  // not create a file.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  // RESOLVE_BENEATH refuses any step that leaves root_fd, be it "..", an absolute path or a link.
  // RESOLVE_NO_MAGICLINKS also refuses links such as those in /proc/self/fd, which jump to an
  // object without walking a path.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
  // ENOSYS means the kernel lacks openat2, and a system call filter may answer EPERM instead. Only
  // these two lead to the walk below; any other failure is final and goes back with errno as the
  // kernel set it.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);

  std::vector<fs::path> parts(relative.begin(), relative.end());
  if (parts.empty()) return ::openat(root_fd, ".", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // The walk owns a duplicate, so replacing `dir` at each step leaves the caller's root_fd open.
  Fd dir(::dup(root_fd));
  if (dir.get() < 0) return -1;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") {
      errno = EXDEV;
      return -1;
    }
    // For "a/b/c.txt" the loop opens "a" and then "b", and leaves "c.txt" to the last call. The
    // path comes from a canonical one and so held no links when it was checked; a link met here
    // was put in later, and O_NOFOLLOW makes the open fail.
    Fd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return -1;
    dir = std::move(next);
  }
  if (parts.back() == "..") {
    errno = EXDEV;
    return -1;
  }
  return ::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

// Reads at most `limit` bytes: one past the include limit is enough to know
// that the content was cut, and a huge file is never held whole.
bool read_up_to(int fd, std::uint64_t limit, std::string& out) {
  char buffer[65536];
  while (out.size() < limit) {
    // With a limit of 100000 the first request is for 65536 bytes and, if that is filled, the next
    // for 34464. A short read just goes round again, so `out` never grows past the limit.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - out.size()));
    ssize_t n = ::read(fd, buffer, want);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Compares whole path components, not characters: "/work/app2/x" is not inside "/work/app",
// although the text begins the same. Both paths must already be canonical, since ".." and links
// are not resolved here. A path equal to the root counts as inside.
bool is_inside(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  // A trailing empty component (root written with a final "/") matches anything.
  return r == root.end() || (std::next(r) == root.end() && r->empty());
}

// Opens the root and then walks to the file relative to it, so containment is enforced again at
// the moment of opening and not just by the earlier path check. Returns up to one byte more than
// `limit`, which the caller must cut off.
std::string file_content(const fs::path& root, const fs::path& canonical, std::uint64_t limit) {
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) throw os_error("read include file " + canonical.string(), errno);
  Fd fd(open_beneath(root_fd.get(), canonical.lexically_relative(root)));
  if (fd.get() < 0) throw os_error("read include file " + canonical.string(), errno);
  // Opened without blocking, so that a FIFO cannot hold the expansion; only
  // regular files are read.
  struct stat info {};
  // The check is made on the open descriptor, not on the path, so the file examined is the same
  // one that is read.
  if (::fstat(fd.get(), &info) != 0) throw os_error("read include file " + canonical.string(), errno);
  if (!S_ISREG(info.st_mode)) {
    kelvo_base::Error error("not a regular file");
    throw std::move(error.context("read include file " + canonical.string()));
  }
  std::string bytes;
  // For a limit of 4096 up to 4097 bytes are read, and the extra byte is what makes truncate_bytes
  // report a cut. The largest value is left as it is because adding one would wrap to 0 and read
  // nothing.
  const std::uint64_t wanted = limit == UINT64_MAX ? limit : limit + 1;
  if (!read_up_to(fd.get(), wanted, bytes)) throw os_error("read include file " + canonical.string(), errno);
  return bytes;
}

// Builds the text that stands in the message for an include: command "review", list "files" and id
// "notes" give "[context:command.review.files.notes]".
std::string reference(const std::string& command, std::string_view list, const std::string& id) {
  return "[context:command." + command + "." + std::string(list) + "." + id + "]";
}

ContextBlock block(const std::string& command, std::string_view list, const std::string& id,
                   kelvo_api::context::ContextBlockKind kind, std::int32_t priority, std::string text, Json metadata) {
  ContextBlock b;
  b.id = "command." + command + ".include." + std::string(list) + "." + id;
  b.kind = std::move(kind);
  b.text = std::move(text);
  b.priority = priority;
  b.metadata = std::move(metadata);
  return b;
}

// Expects `root` to be canonical. If two includes share an id, the later one replaces the map
// entry, while a block is still added for each of them.
void resolve_files(const spec::CommandSpec& command, const fs::path& root, std::uint64_t limit, ResolvedIncludes& out) {
  for (std::size_t i = 0; i < command.include.files.size(); ++i) {
    const spec::FileInclude& include = command.include.files[i];
    const std::string id = include.id ? *include.id : template_lang::default_include_id(include.path, "file_" + std::to_string(i));
    // An absolute include path replaces the root when joined with `/`, so only the is_inside test
    // below confines it.
    const fs::path joined = root / include.path;
    std::error_code ec;
    fs::path canonical = fs::canonical(joined, ec);
    if (ec) {
      // Only a missing file is forgiven for an optional include; a permission error still throws.
      // The empty entry keeps the key present for the template, and no block is added.
      if (include.optional && ec == std::errc::no_such_file_or_directory) {
        out.includes.insert_or_assign("files." + id, std::string());
        continue;
      }
      throw os_error("read include file " + joined.string(), ec.value());
    }
    if (!is_inside(canonical, root)) {
      throw kelvo_base::Error("file include `" + include.path + "` resolves outside workspace root " + root.string());
    }
    auto [text, truncated] = truncate_bytes(file_content(root, canonical, limit), limit);
    out.includes.insert_or_assign("files." + id, reference(command.name, "files", id));
    Json metadata{{"source", "command_include"}, {"command", command.name}, {"include_kind", "file"},
                  {"include_id", id},           {"path", include.path},   {"truncated", truncated}};
    out.blocks.push_back(block(command.name, "files", id, kelvo_api::context::RetrievedDocument{}, 70,
                               std::move(text), std::move(metadata)));
  }
}

// A command without shell includes returns before any gate, so disabled settings do not affect it.
// Shell includes have no optional form: whatever the runner throws ends the expansion.
void resolve_shell(const CommandExpansionRequest& request, ResolvedIncludes& out) {
  const spec::CommandSpec& command = request.command;
  if (command.include.shell.empty()) return;
  if (!request.allow_shell_includes) throw kelvo_base::Error("shell includes are disabled by command configuration");
  const bool allowed = kelvo_api::policy_mode::PolicyModeConfig::for_mode(request.policy_mode).allow_process;
  const std::string blocked = "shell includes are blocked by active policy mode " +
                              std::string(kelvo_api::policy_mode::debug_name(request.policy_mode));
  // When the runner is missing and the policy also forbids processes, the policy message is the
  // one reported.
  if (!request.shell_runner) {
    if (allowed) throw kelvo_base::Error("shell include requested but no shell runner is configured");
    throw kelvo_base::Error(blocked);
  }
  for (std::size_t i = 0; i < command.include.shell.size(); ++i) {
    const spec::ShellInclude& include = command.include.shell[i];
    if (!allowed) throw kelvo_base::Error(blocked);
    const std::string id =
        include.id ? *include.id : template_lang::default_include_id(include.command, "shell_" + std::to_string(i));
    const std::uint64_t timeout = include.timeout_seconds.value_or(request.include_timeout_seconds);
    auto [text, truncated] = truncate_bytes(request.shell_runner->run(include.command, timeout), request.max_include_bytes);
    out.includes.insert_or_assign("shell." + id, reference(command.name, "shell", id));
    Json metadata{{"source", "command_include"}, {"command", command.name},     {"include_kind", "shell"},
                  {"include_id", id},           {"shell_command", include.command}, {"timeout_seconds", timeout},
                  {"truncated", truncated}};
    out.blocks.push_back(block(command.name, "shell", id, kelvo_api::context::Environment{}, 60, std::move(text),
                               std::move(metadata)));
  }
}

// All checks on an include come before its fetch, but includes are handled one by one, so an
// earlier URL may already have been fetched when a later one is refused.
void resolve_urls(const CommandExpansionRequest& request, ResolvedIncludes& out) {
  const spec::CommandSpec& command = request.command;
  if (command.include.urls.empty()) return;
  if (!request.allow_url_includes) throw kelvo_base::Error("URL includes are disabled by command configuration");
  const bool allowed = kelvo_api::policy_mode::PolicyModeConfig::for_mode(request.policy_mode).allow_network;
  for (std::size_t i = 0; i < command.include.urls.size(); ++i) {
    const spec::UrlInclude& include = command.include.urls[i];
    if (!allowed) {
      throw kelvo_base::Error("URL includes are blocked by active policy mode " +
                              std::string(kelvo_api::policy_mode::debug_name(request.policy_mode)));
    }
    // The URL is parsed once; the host checked is the one the fetcher will
    // reach, and the fetcher gets the parsed text.
    std::optional<std::string> host = url_include_host(include.url);
    if (!host) throw kelvo_base::Error("URL include `" + include.url + "` has no host");
    auto parsed = boost::urls::parse_absolute_uri(include.url);
    if (!parsed) throw kelvo_base::Error("URL include `" + include.url + "` is not a valid URL");
    const std::string scheme = kelvo_base::to_ascii_lower(std::string(parsed->scheme()));
    if (scheme != "http" && scheme != "https") {
      throw kelvo_base::Error("URL include `" + include.url + "` must use http or https");
    }
    host = std::string(parsed->encoded_host());
    if (host->empty()) throw kelvo_base::Error("URL include `" + include.url + "` has no host");
    const std::string url(parsed->buffer());
    // The comparison is exact, with no wildcards or subdomain matching, and an empty allowlist
    // refuses every URL.
    if (std::find(request.allowed_url_hosts.begin(), request.allowed_url_hosts.end(), *host) ==
        request.allowed_url_hosts.end()) {
      throw kelvo_base::Error("URL include host `" + *host + "` is not in the allowlist");
    }
    if (!request.url_fetcher) throw kelvo_base::Error("URL include requested but no URL fetcher is configured");
    const std::string id =
        include.id ? *include.id : template_lang::default_include_id(include.url, "url_" + std::to_string(i));
    std::string body;
    // `optional` covers only a failed fetch. Policy, scheme and allowlist errors are thrown
    // outside this block and stop the expansion even for an optional include.
    try {
      body = request.url_fetcher->fetch(url, request.include_timeout_seconds, request.max_include_bytes);
    } catch (const std::exception&) {
      if (!include.optional) throw;
      out.includes.insert_or_assign("urls." + id, std::string());
      continue;
    }
    auto [text, truncated] = truncate_bytes(body, request.max_include_bytes);
    out.includes.insert_or_assign("urls." + id, reference(command.name, "urls", id));
    Json metadata{{"source", "command_include"}, {"command", command.name}, {"include_kind", "url"},
                  {"include_id", id},           {"url", include.url},     {"host", *host},
                  {"truncated", truncated}};
    out.blocks.push_back(block(command.name, "urls", id, kelvo_api::context::RetrievedDocument{}, 50,
                               std::move(text), std::move(metadata)));
  }
}

std::string selector_text(const kelvo_api::skills::SkillSelector& selector) {
  if (const auto* name = std::get_if<kelvo_api::skills::skill_selector::Name>(&selector)) return name->name;
  return std::get<kelvo_api::skills::skill_selector::Path>(selector).path;
}

}  // namespace

std::optional<std::string> url_include_host(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// The limit counts input bytes and is applied before the UTF-8 conversion, so a cut can split a
// multi-byte character and leave the conversion to deal with the rest. Input of exactly `limit`
// bytes is not marked as cut.
std::pair<std::string, bool> truncate_bytes(std::string_view bytes, std::uint64_t limit) {
  if (bytes.size() > limit) return {kelvo_base::from_utf8_lossy(bytes.substr(0, limit)), true};
  return {kelvo_base::from_utf8_lossy(bytes), false};
}

// The root is made canonical once, as resolve_files needs. Files come first, so a bad file include
// throws before any shell command has run.
ResolvedIncludes resolve_includes(const CommandExpansionRequest& request) {
  std::error_code ec;
  const fs::path root = fs::canonical(request.workspace_root, ec);
  if (ec) throw os_error("canonicalize workspace root " + request.workspace_root.string(), ec.value());
  ResolvedIncludes out;
  resolve_files(request.command, root, request.max_include_bytes, out);
  resolve_shell(request, out);
  resolve_urls(request, out);
  return out;
}

std::string skill_resolution_error_message(const kelvo_skills::registry::SkillResolutionError& error) {
  return kelvo_skills::registry::resolution_error_message(error);
}

// Includes are resolved before the skills, so shell commands and fetches have already happened
// when a required skill turns out to be missing. Skill bodies follow the include blocks in the
// result.
ExpandedCommand expand_command(const CommandExpansionRequest& request) {
  const spec::CommandSpec& command = request.command;
  ResolvedIncludes resolved = resolve_includes(request);
  if (!command.skill_bindings.empty()) {
    if (!request.skill_registry) {
      throw kelvo_base::Error("command `" + command.name +
                              "` requires skill bindings but no skill registry is configured");
    }
    for (const kelvo_api::skills::FeatureSkillBinding& binding : command.skill_bindings) {
      kelvo_skills::registry::SkillResolution found = request.skill_registry->resolve(binding.selector);
      if (found.skill != nullptr) {
        resolved.blocks.push_back(kelvo_skills::render::render_skill_body(*found.skill));
      } else if (binding.required) {
        throw kelvo_base::Error("command `" + command.name + "` required skill " + selector_text(binding.selector) +
                                " could not be activated: " +
                                (found.error ? skill_resolution_error_message(*found.error) : "skill not found"));
      }
    }
  }
  template_lang::TemplateContext context;
  context.arguments = std::string(kelvo_base::trim(request.arguments));
  context.includes = std::move(resolved.includes);

  ExpandedCommand out;
  out.name = command.name;
  out.message = template_lang::render_template(command.template_text, context);
  out.context_blocks = std::move(resolved.blocks);
  out.allowed_tools = command.allowed_tools;
  out.model = command.model;
  out.agent = command.agent;
  return out;
}

}  // namespace kelvo_commands::expand
