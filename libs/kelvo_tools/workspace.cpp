/*
 * Turns path texts into file-system paths and checks them against a workspace: a root, extra read
 * roots, a scope and a remote flag. A text first goes through candidate, which yields an unchecked
 * path; the resolve methods then work out its ".." parts, on the disk or lexically, and only
 * afterwards compare it with the root. That order matters because containment is judged on path
 * components alone. Display goes the other way and cuts the root off a path.
 */
#include "kelvo_tools/workspace.hpp"

#include <system_error>

#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/root_error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tools {

namespace fs = std::filesystem;
using kelvo_base::Error;

namespace {

Error os_error(const std::error_code& ec) {
  // The value is looked up as an operating system error number for these two categories alone; in
  // another category the same number would mean something else, so that category words its own
  // message.
  return Error(ec.category() == std::system_category() || ec.category() == std::generic_category()
                   ? kelvo_base::os_error_message(ec.value())
                   : ec.message());
}

std::string path_text(const fs::path& path) { return kelvo_base::from_utf8_lossy(path.native()); }

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<ToolPathScope> parse_tool_path_scope(std::string_view text) {
  std::string word = kelvo_base::to_ascii_lower(kelvo_base::trim(text));
  if (word.empty()) return std::nullopt;
  for (std::string_view g : {"global", "filesystem", "fs", "all", "unrestricted"}) {
    if (word == g) return ToolPathScope::Global;
  }
  for (std::string_view w : {"workspace", "workspace-only", "repo", "root", "cwd"}) {
    if (word == w) return ToolPathScope::Workspace;
  }
  return std::nullopt;
}

bool path_is_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator shows up as an empty last component.
    if (r->empty() && std::next(r) == root.end()) break;
    // The end test must come first, since a path may have fewer parts than the root: with root
    // /w/a, the path /w matches two parts and then runs out here.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_workspace_root_alias(std::string_view text) {
  std::string cleaned;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    cleaned.push_back(c == '\\' ? '/' : c);
  }
  // ".\" has become "./" by now and passes, while ".." fails in the loop below at its second dot.
  if (cleaned.empty() || cleaned.front() != '.') return false;
  for (std::size_t i = 1; i < cleaned.size(); ++i) {
    if (cleaned[i] != '/') return false;
  }
  return true;
}

Workspace Workspace::new_with_scope(const fs::path& root, ToolPathScope scope) {
  fs::path given = root;
  if (given.empty()) {
    std::error_code ec;
    given = fs::current_path(ec);
    if (ec) throw os_error(ec);
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(given, ec);
  // For a regular file is_directory returns false without setting an error, so one is set here;
  // the throw below then covers a missing root and a root that is not a folder alike.
  if (!ec && !fs::is_directory(canonical, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) throw std::move(os_error(ec).context(kelvo_base::unusable_workspace_root(ec.value(), path_text(given))));
  Workspace w;
  w.root_ = std::move(canonical);
  w.scope_ = scope;
  return w;
}

Workspace Workspace::remote_with_read_roots(std::string root, ToolPathScope scope,
                                            std::vector<std::string> read_roots) {
  if (!fs::path(root).is_absolute()) {
    throw Error("remote workspace root must be an absolute runner path: " + root);
  }
  Workspace w;
  for (auto& r : read_roots) {
    if (!fs::path(r).is_absolute()) {
      throw Error("remote workspace read root must be an absolute runner path: " + r);
    }
    w.read_roots_.emplace_back(r);
  }
  // A trailing "/" would make every containment test fail.
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  w.root_ = fs::path(root);
  w.scope_ = scope;
  w.remote_ = true;
  return w;
}

Workspace Workspace::from_context_or_fallback(const kelvo_api::tools::ToolExecutionContext& context,
                                              const Workspace& fallback) {
  if (context.remote_workspace) {
    return remote_with_read_roots(context.remote_workspace->root(), fallback.scope_,
                                  context.remote_workspace->read_roots());
  }
  if (context.workspace) {
    fs::path root = context.workspace->workspace_root();
    // An empty root has to be skipped, because new_with_scope would take it to mean the current
    // folder instead of leaving the choice to the fallback.
    if (!root.empty()) return new_with_scope(root, fallback.scope_);
  }
  return fallback;
}

Workspace Workspace::local_from_context_or_fallback(const kelvo_api::tools::ToolExecutionContext& context,
                                                    const Workspace& fallback, std::string_view feature) {
  if (context.remote_workspace) {
    throw Error(std::string(feature) + " is not supported on a remote runner workspace");
  }
  return from_context_or_fallback(context, fallback);
}

bool Workspace::is_inside_root(const fs::path& path) const { return path_is_inside(path, root_); }

void Workspace::throw_outside(const fs::path& path) const {
  throw Error("path " + path_text(path) + " is outside workspace " + path_text(root_));
}

fs::path Workspace::candidate(std::string_view text) const {
  std::string_view trimmed = kelvo_base::trim(text);
  if (trimmed.empty()) throw Error("path is required");
  // The OS would see the path cut at the NUL, not the path checked here.
  if (trimmed.find('\0') != std::string_view::npos) throw Error("path must not contain NUL bytes");
  if (remote_ && (trimmed == "~" || starts_with(trimmed, "~/") || starts_with(trimmed, "user://"))) {
    throw Error("home-relative paths are not supported on a remote runner workspace: " + std::string(trimmed));
  }
  if (trimmed == "workspace://" || trimmed == "workspace:///") return root_;
  if (starts_with(trimmed, "workspace://")) {
    fs::path walked = root_;
    std::size_t depth = 0;
    for (const fs::path& part : fs::path(std::string(trimmed.substr(12)))) {
      if (part.empty() || part == "/" || part == ".") continue;
      if (part == "..") {
        if (depth == 0) throw Error("path escapes workspace root");
        walked = walked.parent_path();
        --depth;
        continue;
      }
      walked /= part;
      ++depth;
    }
    return walked;
  }
  fs::path expanded = expand_home(trimmed);
  // Absolute paths leave here as they are and relative ones may still hold "..", so a caller must
  // resolve the result before testing it against the root.
  if (expanded.is_absolute()) return expanded;
  return root_ / expanded;
}

void Workspace::ensure_readable_path(const fs::path& path) const {
  if (scope_ == ToolPathScope::Global || is_inside_root(path)) return;
  for (const auto& r : read_roots_) {
    if (path_is_inside(path, r)) return;
  }
  throw_outside(path);
}

fs::path Workspace::resolve_existing(std::string_view text) const {
  fs::path resolved = candidate(text);
  if (remote_) {
    // Without this step /w/p/../x would count as inside /w/p, as its first parts match. A remote
    // path is worked out as text only; a local one goes through the disk, which also proves that
    // it exists.
    resolved = kelvo_base::normalize_lexically(resolved);
  } else {
    std::error_code ec;
    fs::path canonical = fs::canonical(resolved, ec);
    if (ec) throw std::move(os_error(ec).context("path does not exist: " + std::string(text)));
    resolved = std::move(canonical);
  }
  ensure_readable_path(resolved);
  return resolved;
}

fs::path Workspace::resolve_for_write(std::string_view text) const {
  // Normalising before the check is what catches "a/../../x": under the root /w/p it becomes /w/x
  // and is refused under the workspace scope.
  fs::path resolved = kelvo_base::normalize_lexically(candidate(text));
  if (scope_ == ToolPathScope::Workspace && !is_inside_root(resolved)) throw_outside(resolved);
  return resolved;
}

fs::path Workspace::resolve_existing_workdir(std::string_view text) const {
  std::string_view t = kelvo_base::trim(text);
  // The length test keeps a lone quote character from being taken as both ends of a pair. One pair
  // is removed, so a quoted "." becomes the plain dot and names the root.
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'' || t.front() == '`') && t.back() == t.front()) {
    t = kelvo_base::trim(t.substr(1, t.size() - 2));
  }
  if (t.empty() || is_workspace_root_alias(t)) return root_;
  fs::path resolved = resolve_existing(t);
  // resolve_existing also accepts paths below the read roots, so the root has to be tested once
  // more here.
  if (scope_ == ToolPathScope::Workspace && !is_inside_root(resolved)) throw_outside(resolved);
  return resolved;
}

std::string Workspace::display(const fs::path& path) const {
  std::string text;
  if (is_inside_root(path)) {
    fs::path rest;
    auto p = path.begin();
    for (auto r = root_.begin(); r != root_.end() && p != path.end(); ++r, ++p) {
    }
    for (; p != path.end(); ++p) {
      // Appending an empty part would leave a trailing separator on the result. With root /w/p,
      // the path /w/p/src/ is shown as "src".
      if (!p->empty()) rest /= *p;
    }
    text = path_text(rest);
  } else {
    text = path_text(path);
  }
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

}  // namespace kelvo_tools
