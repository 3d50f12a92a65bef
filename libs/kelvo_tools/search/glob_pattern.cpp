/*
 * Turns a user's glob into a walk root plus a pattern, then walks the files and matches their
 * display text. prepare_glob_pattern makes the pattern relative to the workspace root when its
 * fixed part lies inside, and absolute otherwise. match_files must build each file's text in that
 * same form, or nothing would match. The walk is spread over threads that collect separately, and
 * the merged result is sorted. Paths are handled with forward slashes throughout.
 */
#include "kelvo_tools/search/glob_pattern.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_search/walker.hpp"

namespace kelvo_tools::search::glob_pattern {

// The walker lives in kelvo_search, shared with the search index and the code index.
using kelvo_search::walk_files;
using kelvo_search::walk_files_parallel;
using kelvo_search::walk_order_less;
using kelvo_search::walk_threads;
using kelvo_search::WalkedFile;
using kelvo_search::WalkOptions;

namespace fs = std::filesystem;
using kelvo_base::Error;

namespace {

// Looks for characters that open a glob construct; a lone "]" or "}" leaves the segment literal.
bool has_glob_syntax(std::string_view segment) { return segment.find_first_of("*?[{") != std::string_view::npos; }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "~name/x" does not count: it stays an ordinary relative pattern.
bool home_relative(std::string_view text) {
  return text == "~" || starts_with(text, "~/") || starts_with(text, "user://");
}

std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string path_text(const fs::path& path) { return slashes(kelvo_base::from_utf8_lossy(path.native())); }

// Compares one whole path component, so "target" is skipped at any depth below the root but
// "targets" is not.
bool always_skipped(std::string_view name) { return name == ".kelvo" || name == "target" || name == ".git"; }

}  // namespace

std::string normalize_relative_pattern(std::string_view pattern) {
  std::string text = slashes(std::string(pattern));
  std::vector<std::string_view> kept;
  for (std::string_view segment : kelvo_base::split(text, "/")) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  if (kept.empty()) return "*";
  return kelvo_base::join(kept, "/");
}

// Purely lexical, without looking at links or at whether the path exists. The root is kept apart
// from the parts, so "/a/../../b" gives "/b"; a relative path stays relative.
fs::path normalize_path(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& component : path.relative_path()) {
    const std::string& name = component.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(name);
  }
  fs::path out = path.root_path();
  for (const auto& part : parts) out /= part;
  return out;
}

PreparedGlobPattern prepare_glob_pattern(const Workspace& workspace, std::string_view pattern) {
  std::string_view trimmed = kelvo_base::trim(pattern);
  // Expanding "~" here would give the home directory of this machine, not the runner's.
  if (workspace.is_remote() && home_relative(trimmed)) {
    throw Error("home-relative glob patterns are not supported on a remote runner workspace: " +
                std::string(trimmed));
  }
  std::string text;
  if (home_relative(trimmed)) {
    text = kelvo_base::from_utf8_lossy(expand_home(trimmed).native());
  } else if (starts_with(trimmed, "workspace://")) {
    text = kelvo_base::from_utf8_lossy(workspace.resolve_for_write(trimmed).native());
  } else {
    text = std::string(trimmed);
  }
  text = slashes(std::move(text));

  PreparedGlobPattern prepared;
  if (text.empty() || text.front() != '/') {
    prepared.root = workspace.root();
    prepared.pattern = normalize_relative_pattern(text);
    return prepared;
  }

  std::vector<std::string_view> base;
  std::vector<std::string_view> globbed;
  for (std::string_view segment : kelvo_base::split(text, "/")) {
    if (globbed.empty() && !has_glob_syntax(segment)) {
      base.push_back(segment);
    } else {
      globbed.push_back(segment);
    }
  }
  std::string base_text = kelvo_base::join(base, "/");
  if (base_text.empty()) base_text = "/";

  fs::path base_path;
  // A remote path says nothing about the local disk, so it is cleaned up lexically. A local one is
  // resolved through its links first, so that the checks below see the real location; canonical
  // fails for a base that does not exist, hence the fallback.
  if (workspace.is_remote()) {
    base_path = normalize_path(base_text);
  } else {
    std::error_code ec;
    base_path = fs::canonical(base_text, ec);
    if (ec) base_path = normalize_path(base_text);
  }
  workspace.ensure_readable_path(base_path);

  std::string glob_part = kelvo_base::join(globbed, "/");
  if (path_is_inside(base_path, workspace.root())) {
    std::string rel = workspace.display(base_path);
    if (!globbed.empty()) {
      if (!rel.empty()) rel += '/';
      rel += glob_part;
    }
    prepared.root = workspace.root();
    prepared.pattern = normalize_relative_pattern(rel);
    return prepared;
  }
  std::string full = path_text(base_path);
  if (!globbed.empty()) {
    if (full.empty() || full.back() != '/') full += '/';
    full += glob_part;
  }
  prepared.root = base_path;
  prepared.pattern = path_text(normalize_path(full));
  prepared.outside_workspace = true;
  return prepared;
}

std::string PreparedGlobPattern::display_path(const Workspace& workspace, const fs::path& path) const {
  if (!outside_workspace) return workspace.display(path);
  return path_text(path);
}

GlobMatcher compile_glob(std::string_view pattern) {
  try {
    return GlobMatcher::compile(pattern, GlobDialect::File);
  } catch (const Error& e) {
    throw Error("invalid glob pattern " + kelvo_base::debug_quote(pattern) + ": " + e.what());
  }
}

// A path outside the root counts as ignored. Components of the root itself are stepped over first,
// so a root of /w/target/app does not make all its files ignored; the skipped names apply below
// it. Empty components, as left by a trailing slash, are not counted in that step.
bool ignored_path(const fs::path& root, const fs::path& path) {
  if (!path_is_inside(path, root)) return true;
  auto it = path.begin();
  for (auto r = root.begin(); r != root.end() && it != path.end(); ++r) {
    if (!r->empty()) ++it;
  }
  for (; it != path.end(); ++it) {
    if (always_skipped(kelvo_base::from_utf8_lossy(it->native()))) return true;
  }
  return false;
}

void visit_files(const fs::path& root, const std::function<void(const fs::path&)>& visit) {
  struct stat st {};
  // A root that is itself a regular file is visited directly, and the skipped names are not
  // applied to it.
  if (::stat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    visit(root);
    return;
  }
  WalkOptions options;
  options.skip_name = [](std::string_view name) { return always_skipped(name); };
  walk_files(root.native(), options, [&](const std::string& file) { visit(fs::path(file)); });
}

GlobMatches match_files(const Workspace& workspace, const PreparedGlobPattern& prepared, const GlobMatcher& matcher,
                        unsigned threads) {
  GlobMatches out;
  struct stat st {};
  if (::stat(prepared.root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    out.files_examined = 1;
    std::string shown = prepared.display_path(workspace, prepared.root);
    if (matcher.is_match(shown)) out.paths.push_back(std::move(shown));
    return out;
  }
  // Display paths are the walk root's own text (outside the workspace) or
  // nothing (inside it: the walk root is the workspace root) followed by the
  // file's path below the root. Names that are not plain UTF-8 or hold a
  // backslash take the general route.
  const std::string& root = prepared.root.native();
  std::string prefix;
  if (prepared.outside_workspace) {
    prefix = root;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
  }
  bool plain_prefix = kelvo_base::is_valid_utf8(prefix) && prefix.find('\\') == std::string::npos;
  // One per walker slot, so threads collect without locking. The alignment keeps neighbouring
  // slots off a shared 64-byte cache line.
  struct alignas(64) Worker {
    std::string shown;
    std::vector<std::string> paths;
    std::uint64_t examined = 0;
  };
  std::vector<Worker> workers(walk_threads(threads));
  WalkOptions options;
  options.skip_name = [](std::string_view name) { return always_skipped(name); };
  // A folder swapped for a link out of the workspace after it was listed
  // must not be walked into.
  if (workspace.path_scope() == ToolPathScope::Workspace && !workspace.is_remote()) {
    options.confine = workspace.root().native();
  }
  walk_files_parallel(root, options, static_cast<unsigned>(workers.size()), [&](unsigned slot, const WalkedFile& file) {
    Worker& worker = workers[slot];
    ++worker.examined;
    // The buffer is reused from file to file to save allocations. rel_dir has to bring its own
    // trailing slash: "src/" and "a.cpp" give "src/a.cpp".
    std::string& shown = worker.shown;
    shown.assign(prefix);
    shown.append(file.rel_dir);
    shown.append(file.name);
    std::string_view below = std::string_view(shown).substr(prefix.size());
    // The prefix was checked once before the walk, so just the part below it is checked per file.
    if (!plain_prefix || below.find('\\') != std::string_view::npos || !kelvo_base::is_valid_utf8(below)) {
      std::string full(file.dir);
      if (full.back() != '/') full += '/';
      full.append(file.name);
      shown = prepared.display_path(workspace, fs::path(std::move(full)));
    }
    if (matcher.is_match(shown)) worker.paths.push_back(shown);
  });
  // Runs after the walk has returned. Which slot met which file can vary between runs, so the sort
  // is what makes the order repeatable.
  for (auto& worker : workers) {
    out.files_examined += worker.examined;
    for (auto& path : worker.paths) out.paths.push_back(std::move(path));
  }
  std::sort(out.paths.begin(), out.paths.end());
  return out;
}

}  // namespace kelvo_tools::search::glob_pattern
