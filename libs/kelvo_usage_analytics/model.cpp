/*
 * Turns setting texts into enum values and a workspace path into a pair of texts, the first
 * telling paths apart and the second for reading. The parsers match exact, case-sensitive names
 * and throw with the accepted ones listed. Both hashing label modes go through the same path hash,
 * so they give the same first text for a path.
 */
#include "kelvo_usage_analytics/model.hpp"

#include <cstdio>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_usage_analytics {

WorkspaceLabelMode parse_workspace_label_mode(std::string_view text) {
  if (text == "full_path") return WorkspaceLabelMode::FullPath;
  if (text == "hashed") return WorkspaceLabelMode::Hashed;
  if (text == "basename_only") return WorkspaceLabelMode::BasenameOnly;
  throw kelvo_base::Error("unknown workspace label mode " + kelvo_base::debug_quote(text) +
                          "; expected full_path, hashed, or basename_only");
}

std::string_view workspace_label_mode_text(WorkspaceLabelMode mode) {
  switch (mode) {
    case WorkspaceLabelMode::FullPath:
      return "full_path";
    case WorkspaceLabelMode::Hashed:
      return "hashed";
    case WorkspaceLabelMode::BasenameOnly:
      return "basename_only";
  }
  // Reached only by a value outside the enumerators; workspace_label falls back to the full path
  // in the same way.
  return "full_path";
}

// 64-bit FNV-1a over the path's bytes: xor first, then multiply, wrapping modulo 2^64. The order
// and both constants must stay, or a path would no longer match hashes made earlier.
std::string workspace_hash_text(std::string_view path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  // Sixteen zero-padded hex digits and the terminator, so each hash has the same length.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::pair<std::string, std::string> workspace_label(WorkspaceLabelMode mode, std::string_view path) {
  switch (mode) {
    case WorkspaceLabelMode::FullPath:
      return {std::string(path), std::string(path)};
    case WorkspaceLabelMode::Hashed: {
      std::string hash = workspace_hash_text(path);
      return {hash, hash};
    }
    // The hash covers the path as given, while the label drops trailing slashes: "/a/proj" and
    // "/b/proj/" both read "proj" but keep different hashes. A path of slashes alone has an empty
    // label.
    case WorkspaceLabelMode::BasenameOnly: {
      std::string_view trimmed = path;
      while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
      const std::size_t slash = trimmed.rfind('/');
      std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
      return {workspace_hash_text(path), std::string(last)};
    }
  }
  return {std::string(path), std::string(path)};
}

TokenGroup parse_token_group(std::string_view text) {
  if (text == "day") return TokenGroup::Day;
  if (text == "session") return TokenGroup::Session;
  if (text == "provider") return TokenGroup::Provider;
  if (text == "model") return TokenGroup::Model;
  if (text == "workspace") return TokenGroup::Workspace;
  throw kelvo_base::Error("unknown token grouping " + kelvo_base::debug_quote(text) +
                          "; expected day, session, provider, model, or workspace");
}

}  // namespace kelvo_usage_analytics
