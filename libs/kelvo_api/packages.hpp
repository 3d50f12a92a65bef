// Installable packages (bundles of process extensions, skills, slash
// commands and themes from npm, a git repository or a local folder): the
// specification grammar users type, the canonical spec and identity texts
// of a source, package and resource ids, the installed-package record kept
// in packages.json, and the resource filters that decide which of a
// package's resources load.
//
//   PackageSource s = parse_package_spec("github.com/acme/tools@v2");
//   s.spec();      // "git:https://github.com/acme/tools@v2"
//   s.identity();  // "git:https://github.com/acme/tools"
//   derive_package_id(s);  // "tools"
//
// Everything here is a pure function of its arguments; failures are thrown
// as PackageError, whose what() is the user-facing message.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::packages {

// ---------------------------------------------------------------------------
// Errors

namespace package_error {
struct InvalidSpec {
  std::string spec;
  std::string reason;
  friend bool operator==(const InvalidSpec&, const InvalidSpec&) = default;
};
struct InvalidPackageId {
  std::string id;
  friend bool operator==(const InvalidPackageId&, const InvalidPackageId&) = default;
};
struct InvalidResourceKind {
  std::string kind;
  friend bool operator==(const InvalidResourceKind&, const InvalidResourceKind&) = default;
};
struct InvalidResourceId {
  std::string id;
  friend bool operator==(const InvalidResourceId&, const InvalidResourceId&) = default;
};
struct DuplicatePackage {
  std::string identity;
  std::string scope;  // the scope's name
  friend bool operator==(const DuplicatePackage&, const DuplicatePackage&) = default;
};
struct PackageNotFound {
  std::string spec;
  friend bool operator==(const PackageNotFound&, const PackageNotFound&) = default;
};
}  // namespace package_error

using PackageErrorValue =
    std::variant<package_error::InvalidSpec, package_error::InvalidPackageId, package_error::InvalidResourceKind,
                 package_error::InvalidResourceId, package_error::DuplicatePackage, package_error::PackageNotFound>;

// "invalid package spec \"x\": spec is empty", "package npm:x is not
// installed", ...
std::string package_error_message(const PackageErrorValue& error);
// The variant and its fields: `InvalidSpec { spec: "x", reason: "..." }`.
std::string package_error_debug(const PackageErrorValue& error);

class PackageError : public kelvo_base::Error {
 public:
  explicit PackageError(PackageErrorValue value);
  const PackageErrorValue& value() const noexcept { return value_; }

 private:
  PackageErrorValue value_;
};

// ---------------------------------------------------------------------------
// Sources and identities

namespace source {
struct Npm {
  std::string name;  // with the scope of a scoped package: "@scope/name"
  std::optional<std::string> version;  // a version, a range or a tag
  friend bool operator==(const Npm&, const Npm&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Npm>) {
  using kelvo_base::field;
  return kelvo_base::record<Npm>("Npm", field("name", &Npm::name), field("version", &Npm::version).skip_if_absent());
}

struct Git {
  std::string url;  // after the shorthand expansion
  std::optional<std::string> ref_name;  // branch, tag or commit
  friend bool operator==(const Git&, const Git&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Git>) {
  using kelvo_base::field;
  return kelvo_base::record<Git>("Git", field("url", &Git::url), field("refName", &Git::ref_name).skip_if_absent());
}

struct LocalPath {
  std::string path;  // as the user gave it: not made absolute, "~/" unexpanded
  friend bool operator==(const LocalPath&, const LocalPath&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<LocalPath>) {
  using kelvo_base::field;
  return kelvo_base::record<LocalPath>("LocalPath", field("path", &LocalPath::path));
}

using Variant = std::variant<Npm, Git, LocalPath>;
constexpr auto json_variant(kelvo_base::JsonTag<Variant>) {
  return kelvo_base::internally_tagged<Variant>("PackageSource", "kind", {"npm", "git", "localPath"});
}
}  // namespace source

// Where a package comes from. JSON: {"kind": "npm"|"git"|"localPath", ...}.
struct PackageSource {
  source::Variant value;

  // The source written back as a package source text: "npm:<name>[@v]",
  // "git:<url>[@ref]" (also for a source given as a bare URL), or the path.
  std::string spec() const;
  // What decides whether two sources name the same package, whatever
  // version or ref they ask for: "npm:<name>", "git:<url>" (trailing "/" and
  // one ".git" removed, ASCII lower-cased), "path:<path>".
  std::string identity() const;

  friend bool operator==(const PackageSource&, const PackageSource&) = default;
};
kelvo_base::Json json_write(const PackageSource& source);
PackageSource json_read(kelvo_base::JsonTag<PackageSource>, const kelvo_base::Json& json);
inline std::string_view json_expecting(kelvo_base::JsonTag<PackageSource>) {
  return "internally tagged enum PackageSource";
}

// The identity of a source as a value: compared and hashed by its text,
// displayed as it, written as a plain JSON string.
struct PackageIdentity {
  std::string text;

  PackageIdentity() = default;
  explicit PackageIdentity(std::string identity) : text(std::move(identity)) {}
  static PackageIdentity of(const PackageSource& source) { return PackageIdentity(source.identity()); }

  const std::string& str() const noexcept { return text; }
  friend bool operator==(const PackageIdentity&, const PackageIdentity&) = default;
  friend std::strong_ordering operator<=>(const PackageIdentity& a, const PackageIdentity& b) {
    return a.text.compare(b.text) <=> 0;
  }
};
kelvo_base::Json json_write(const PackageIdentity& identity);
PackageIdentity json_read(kelvo_base::JsonTag<PackageIdentity>, const kelvo_base::Json& json);
inline std::string_view json_expecting(kelvo_base::JsonTag<PackageIdentity>) { return "a string"; }

// Parses a specification, trimmed of white space first: "npm:<name>[@version]",
// "git:<url>[@ref]", a protocol URL ("https://", "http://", "ssh://",
// "file://", "git://"), or a local path ("/", "./", "../", "~/", ".", "..").
// Throws PackageError (InvalidSpec).
PackageSource parse_package_spec(std::string_view spec);
// The git part: `body` is the text after "git:" (or the whole protocol URL);
// `spec` is only used in errors.
PackageSource parse_git_spec(std::string_view spec, std::string_view body);

// A short id for a source: the last part of its name, URL or path, ASCII
// lower-cased, with characters outside [0-9a-z._-] replaced by "-" and
// leading "-", "." and "_" removed; "package" when nothing is left. It meets
// the character rules of validate_package_id but may be longer than 100.
std::string derive_package_id(const PackageSource& source);
// 1 to 100 bytes of [0-9a-z._-], starting with a letter or digit. Throws
// PackageError (InvalidPackageId).
void validate_package_id(std::string_view id);

// ---------------------------------------------------------------------------
// Installed packages and their resources

enum class PackageScope : std::uint8_t { User, Project };
constexpr auto json_enum(kelvo_base::JsonTag<PackageScope>) {
  return kelvo_base::enum_names<PackageScope>("PackageScope",
                                              {{PackageScope::User, "user"}, {PackageScope::Project, "project"}});
}
std::string_view to_string(PackageScope scope) noexcept;

enum class PackageResourceKind : std::uint8_t { Extension, Skill, Command, Theme };
constexpr auto json_enum(kelvo_base::JsonTag<PackageResourceKind>) {
  using K = PackageResourceKind;
  return kelvo_base::enum_names<K>(
      "PackageResourceKind",
      {{K::Extension, "extension"}, {K::Skill, "skill"}, {K::Command, "command"}, {K::Theme, "theme"}});
}
// The singular word.
std::string_view to_string(PackageResourceKind kind) noexcept;
// User text: trimmed, any ASCII case, singular or plural. Throws
// PackageError (InvalidResourceKind with the trimmed, lower-cased text).
PackageResourceKind parse_resource_kind(std::string_view text);

// Per kind, which of a package's resources load. An absent list: all of
// them; a present list: see allows.
struct PackageResourceFilters {
  std::optional<std::vector<std::string>> extensions;
  std::optional<std::vector<std::string>> skills;
  std::optional<std::vector<std::string>> commands;
  std::optional<std::vector<std::string>> themes;

  // Replaces the kind's list; none removes the filter, an empty list makes
  // the kind load nothing.
  void set_for_kind(PackageResourceKind kind, std::optional<std::vector<std::string>> list);
  const std::optional<std::vector<std::string>>& for_kind(PackageResourceKind kind) const noexcept;
  // Whether a resource of the kind whose path is `candidate` loads. Patterns
  // in order: "!glob" excludes, "+path" / "-path" decide at once for exactly
  // that path (the first one naming it wins), anything else includes by
  // glob. Then an exclusion match refuses, an inclusion match admits, and
  // otherwise the resource does not load.
  bool allows(PackageResourceKind kind, std::string_view candidate) const;
  // No list for any kind.
  bool is_default() const noexcept { return !extensions && !skills && !commands && !themes; }

  friend bool operator==(const PackageResourceFilters&, const PackageResourceFilters&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PackageResourceFilters>) {
  using kelvo_base::field;
  using F = PackageResourceFilters;
  return kelvo_base::record<F>("PackageResourceFilters", field("extensions", &F::extensions).skip_if_absent(),
                               field("skills", &F::skills).skip_if_absent(),
                               field("commands", &F::commands).skip_if_absent(),
                               field("themes", &F::themes).skip_if_absent());
}

// Path globs: both texts split at "/" with empty segments dropped; "*"
// matches any run inside one segment, a whole "**" segment any number of
// segments; every other character matches itself, case-sensitively. A
// pattern also matches every path below the folder it names.
bool glob_match(std::string_view pattern, std::string_view path);
bool segments_match(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path);

struct PackageRecord {
  std::string package_id;
  PackageIdentity identity;
  PackageSource source;  // with the version or ref that was asked for
  PackageScope scope = PackageScope::User;
  std::optional<std::string> install_path;
  std::optional<std::string> resolved;
  bool enabled = true;
  bool allow_scripts = false;
  bool extensions_approved = false;
  kelvo_base::DateTime installed_at;
  std::optional<std::string> content_hash;
  PackageResourceFilters filters;
  std::vector<std::string> disabled_resources;  // resource ids

  friend bool operator==(const PackageRecord&, const PackageRecord&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PackageRecord>) {
  using kelvo_base::field;
  using R = PackageRecord;
  return kelvo_base::record<R>(
      "PackageRecord", field("packageId", &R::package_id), field("identity", &R::identity),
      field("source", &R::source), field("scope", &R::scope), field("installPath", &R::install_path).skip_if_absent(),
      field("resolved", &R::resolved).skip_if_absent(), field("enabled", &R::enabled).with_default(),
      field("allowScripts", &R::allow_scripts).with_default(),
      field("extensionsApproved", &R::extensions_approved).with_default(), field("installedAt", &R::installed_at),
      field("contentHash", &R::content_hash).skip_if_absent(),
      field("filters", &R::filters).skip_if(+[](const PackageResourceFilters& f) { return f.is_default(); })
          .with_default(),
      field("disabledResources", &R::disabled_resources).skip_if_empty().with_default());
}

// One resource an installed package provides.
struct PackageResource {
  std::string package_id;
  PackageResourceKind kind = PackageResourceKind::Extension;
  std::string path;  // inside the package, "/" between segments
  std::string name;
  bool enabled = false;
  bool requires_approval = false;  // a process extension waits for extensionsApproved

  // "<package-id>:<kind>/<name>".
  std::string id() const;
  friend bool operator==(const PackageResource&, const PackageResource&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PackageResource>) {
  using kelvo_base::field;
  using R = PackageResource;
  return kelvo_base::record<R>("PackageResource", field("packageId", &R::package_id), field("kind", &R::kind),
                               field("path", &R::path), field("name", &R::name), field("enabled", &R::enabled),
                               field("requiresApproval", &R::requires_approval));
}

struct PackageResourceId {
  std::string package_id;
  PackageResourceKind kind = PackageResourceKind::Extension;
  std::string name;
  friend bool operator==(const PackageResourceId&, const PackageResourceId&) = default;
};
// Splits "<package-id>:<kind>/<name>" at its first ":" and the first "/"
// after it; the name may hold further "/" and ":". Not trimmed; the package
// id is not checked against the id rules. Throws PackageError
// (InvalidResourceId with the whole text, or the kind's InvalidResourceKind).
PackageResourceId parse_package_resource_id(std::string_view id);

// The `launch` table of a process-extension manifest: how the package loader
// starts a process extension that comes in a package (snake_case keys; read
// from the TOML table's tree).
struct PackageExtensionLaunch {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<std::uint64_t> startup_timeout_ms;  // none: the process-extension default, 10000
  std::vector<std::string> event_filter_kinds;

  friend bool operator==(const PackageExtensionLaunch&, const PackageExtensionLaunch&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PackageExtensionLaunch>) {
  using kelvo_base::field;
  using L = PackageExtensionLaunch;
  return kelvo_base::record<L>("PackageExtensionLaunch", field("command", &L::command),
                               field("args", &L::args).with_default(), field("cwd", &L::cwd).skip_if_absent(),
                               field("env", &L::env).with_default(),
                               field("startup_timeout_ms", &L::startup_timeout_ms).skip_if_absent(),
                               field("event_filter_kinds", &L::event_filter_kinds).with_default())
      .objects_only();
}

}  // namespace kelvo_api::packages

template <>
struct std::hash<kelvo_api::packages::PackageIdentity> {
  std::size_t operator()(const kelvo_api::packages::PackageIdentity& identity) const noexcept {
    return std::hash<std::string>{}(identity.text);
  }
};
