// Applying a patch to a local folder: plan everything (paths, reads,
// verification) before the first write, then carry the operations out in
// order, each write atomic, and report what was done even when a later
// operation fails.
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>

#include "kelvo_base/files.hpp"
#include "kelvo_base/root_error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/utf8_file.hpp"
#include "kelvo_edit_core/file_limit.hpp"
#include "kelvo_edit_core/patch.hpp"
#include "kelvo_edit_core/write_location.hpp"

namespace kelvo_edit_core::patch {

namespace fs = std::filesystem;
using kelvo_base::Error;

namespace {

Error os_error(const std::error_code& ec) {
  return Error(ec.category() == std::system_category() || ec.category() == std::generic_category()
                   ? kelvo_base::os_error_message(ec.value())
                   : ec.message());
}

std::string text_of(const fs::path& p) { return kelvo_base::from_utf8_lossy(p.native()); }

// A target as the patch names it (the file is written through that path)
// and where the write lands, which tells two names of one file apart.
struct Target {
  fs::path path;
  fs::path lands;
};

Target resolve_target(const fs::path& root, std::string_view text, bool allow_external) {
  // The OS would see the path cut at the NUL, not the path checked here.
  if (text.find('\0') != std::string_view::npos) throw Error("path must not contain NUL bytes");
  fs::path given(std::string{text});
  fs::path normalized = kelvo_base::normalize_lexically(given.is_absolute() ? given : root / given);
  if (!allow_external) return Target{normalized, write_location_inside(root, normalized)};
  try {
    return Target{normalized, write_location(normalized)};
  } catch (const Error&) {
    // Outside the workspace nothing is checked: the write reports its own failure.
    return Target{normalized, normalized};
  }
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// With `confined_to`, the open file is checked to lie inside that root (a
// link swapped in after the plan cannot show or copy a file from outside).
std::string read_text(const fs::path& path, const fs::path* confined_to) {
  // A device such as /dev/zero would never end.
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (!ec && fs::exists(status) && !fs::is_regular_file(status)) throw Error(text_of(path) + " is not a regular file");
  std::string text = confined_to != nullptr ? read_tool_file_beneath(*confined_to, path, text_of(path))
                                            : read_tool_file(path, text_of(path));
  require_utf8_text(text, text_of(path));
  return text;
}

std::string read_with_context(const fs::path& path, const std::string& context, const fs::path* confined_to) {
  try {
    return read_text(path, confined_to);
  } catch (const FileTooLarge&) {
    throw;  // names the file, its size and what to do instead
  } catch (Error& e) {
    throw std::move(e.context(context + text_of(path)));
  }
}

struct Prior {
  std::optional<std::string> text;
  bool exact = true;
};

Prior optional_text(const fs::path& path, const fs::path* confined_to) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return Prior{std::nullopt, true};
  try {
    return Prior{read_text(path, confined_to), true};
  } catch (const Error&) {
    // exists but cannot be read: the outcome is marked inexact
    return Prior{std::nullopt, false};
  }
}

// A file to be written must be a plain file or not yet there: the write
// replaces it, and a device, FIFO or folder in its place (or behind a link
// there) would be lost or the write fail half way through the patch.
void require_writable_target(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status) || fs::is_regular_file(status)) return;
  // One message, as a failed write's chain reads: the planning error is shown alone.
  const std::string why =
      fs::is_directory(status) ? kelvo_base::os_error_message(EISDIR) : text_of(path) + " is not a regular file";
  throw Error("Failed to write file " + text_of(path) + ": " + why);
}

// With `confined_to`, the write goes through its folder checked inside that
// root after the open (a link swapped in after planning cannot carry it out).
void write_file(const fs::path& path, std::string_view contents, const fs::path* confined_to) {
  try {
    std::error_code ec;
    if (path.has_parent_path() && !fs::exists(path.parent_path(), ec)) {
      fs::create_directories(path.parent_path(), ec);
      if (ec) throw os_error(ec);
    }
    // A new file, a dangling link's target included, is made as the umask says.
    std::optional<std::uint32_t> mode;
    if (!fs::exists(fs::status(path, ec))) mode = 0666 & ~kelvo_base::process_umask();
    if (confined_to != nullptr) {
      write_file_beneath(
          *confined_to, write_location(path),
          [contents](const std::function<void(std::string_view)>& sink) { sink(contents); }, mode);
      return;
    }
    kelvo_base::write_file_atomic(path, contents, mode);
  } catch (Error& e) {
    throw std::move(e.context("Failed to write file " + text_of(path)));
  }
}

// With `confined_to`, through its folder checked inside that root once open.
void remove_file(const fs::path& path, const std::string& context, const fs::path* confined_to) {
  if (confined_to != nullptr) {
    try {
      remove_file_beneath(*confined_to, path);
    } catch (Error& e) {
      throw std::move(e.context(context + text_of(path)));
    }
    return;
  }
  std::error_code ec;
  if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) throw std::move(os_error(ec).context(context + text_of(path)));
}

struct Planned {
  const Hunk* hunk;
  fs::path target;
  std::string written;
  std::optional<fs::path> destination;
  std::optional<std::string> destination_written;
};

}  // namespace

PatchOutcome apply_codex_patch_to_workspace_with_external_paths(const fs::path& root_given, std::string_view patch_text,
                                                                bool allow_external) {
  std::error_code ec;
  fs::path root = fs::canonical(root_given, ec);
  if (ec) throw std::move(os_error(ec).context(kelvo_base::unusable_workspace_root(ec.value(), text_of(root_given))));
  ParsedPatch parsed = parse_patch(patch_text);
  if (parsed.environment_id) throw Error("apply_patch environment_id is unavailable in this session");
  if (parsed.hunks.empty()) throw Error("No files were modified.");

  const fs::path* confined_to = allow_external ? nullptr : &root;
  std::vector<Planned> plan;
  // Where each write lands: two names of one file (a link and its target)
  // would otherwise have the second operation work on what the first wrote.
  std::set<fs::path> targets;
  auto claim = [&targets](const Target& target) {
    if (!targets.insert(target.lands).second) {
      throw ParseError::invalid_patch("multiple operations target " + text_of(target.path));
    }
  };
  for (const Hunk& hunk : parsed.hunks) {
    const std::string& raw = std::visit([](const auto& h) -> const std::string& { return h.path; }, hunk);
    Target target = resolve_target(root, raw, allow_external);
    claim(target);
    Planned entry{&hunk, std::move(target.path), kelvo_base::from_utf8_lossy(raw), std::nullopt, std::nullopt};
    if (std::holds_alternative<AddFile>(hunk)) {
      require_writable_target(entry.target);
    } else if (std::holds_alternative<DeleteFile>(hunk)) {
      (void)read_with_context(entry.target, "Failed to read ", confined_to);
    } else if (const auto* update = std::get_if<UpdateFile>(&hunk)) {
      std::string text = read_with_context(entry.target, "Failed to read file to update ", confined_to);
      verify_update(text, text_of(entry.target), update->chunks);
      if (update->move_path) {
        Target destination = resolve_target(root, *update->move_path, allow_external);
        // A move destination is a target too: "update A, move to B" and "add
        // B" in one patch would otherwise silently overwrite each other.
        claim(destination);
        entry.destination = std::move(destination.path);
        entry.destination_written = kelvo_base::from_utf8_lossy(*update->move_path);
        require_writable_target(*entry.destination);
      }
    }
    plan.push_back(std::move(entry));
  }

  std::vector<PatchFileChange> changes;
  bool exact = true;
  // Each target is checked again just before it is touched: the folder may
  // have changed since the plan was made. A write through a link changes a
  // file the records do not name: they are no longer an exact account.
  auto recheck = [&](const fs::path& p) {
    if (!allow_external) (void)write_location_inside(root, p);
    if (is_link(p)) exact = false;
  };
  for (const Planned& step : plan) {
    try {
      if (const auto* add = std::get_if<AddFile>(step.hunk)) {
        recheck(step.target);
        Prior prior = optional_text(step.target, confined_to);
        if (!prior.exact) exact = false;
        try {
          write_file(step.target, add->contents, confined_to);
        } catch (...) {
          exact = false;
          throw;
        }
        changes.push_back(PatchFileChange{step.written, 'A', prior.text, add->contents, std::nullopt, std::nullopt});
      } else if (std::holds_alternative<DeleteFile>(*step.hunk)) {
        recheck(step.target);
        std::string old = read_text(step.target, confined_to);
        remove_file(step.target, "Failed to delete file ", confined_to);
        changes.push_back(PatchFileChange{step.written, 'D', old, std::nullopt, std::nullopt, std::nullopt});
      } else {
        const auto& update = std::get<UpdateFile>(*step.hunk);
        recheck(step.target);
        std::string old = read_with_context(step.target, "Failed to read file to update ", confined_to);
        std::string fresh = derive_new_contents(old, text_of(step.target), update.chunks);
        if (!step.destination) {
          try {
            write_file(step.target, fresh, confined_to);
          } catch (...) {
            exact = false;
            throw;
          }
          changes.push_back(PatchFileChange{step.written, 'M', old, fresh, std::nullopt, std::nullopt});
        } else {
          recheck(*step.destination);
          Prior prior = optional_text(*step.destination, confined_to);
          if (!prior.exact) exact = false;
          try {
            write_file(*step.destination, fresh, confined_to);
          } catch (...) {
            exact = false;
            throw;
          }
          try {
            remove_file(step.target, "Failed to remove original ", confined_to);
          } catch (...) {
            changes.push_back(
                PatchFileChange{*step.destination_written, 'A', prior.text, fresh, std::nullopt, std::nullopt});
            throw;
          }
          changes.push_back(PatchFileChange{*step.destination_written, 'M', old, fresh, step.written, prior.text});
        }
      }
    } catch (const Error& e) {
      throw PatchFailure(e.format_chain(), PatchOutcome::finish(std::move(changes), exact));
    }
  }
  return PatchOutcome::finish(std::move(changes), exact);
}

}  // namespace kelvo_edit_core::patch
