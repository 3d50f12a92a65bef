// Semantic versions (Semantic Versioning 2.0.0) and version requirements in
// the usual comma-separated comparator syntax, as extension manifests state
// the extension API they were written against:
//
//   semver::VersionReq req = semver::VersionReq::parse(">=0.1, <0.3");
//   bool ok = req.matches(semver::Version::parse("0.1.0"));  // true
//
// Requirements: one or more comparators separated by commas, all of which
// must hold. A comparator is an optional operator ("=", ">", ">=", "<", "<=",
// "~", "^") and a version of one to three numbers; a missing minor or patch
// number, or "*", "x" or "X" in its place, is a wildcard. A full version may
// carry a pre-release part; build metadata is not allowed. A bare version
// means "^". A lone "*" accepts every version without a pre-release part. A
// version with a pre-release part matches only when some comparator names
// the same major.minor.patch with a pre-release part of its own.
//
// Everything here is a pure function of its arguments.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::semver {

// A text that is no version or no requirement; what() describes the fault,
// for example "unexpected character 'v' while parsing major version number".
class SemverError : public kelvo_base::Error {
 public:
  using kelvo_base::Error::Error;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers without the leading "-" / "+"; empty when none.
  std::string pre;
  std::string build;

  // Throws SemverError. No white space is allowed anywhere.
  static Version parse(std::string_view text);
  static std::optional<Version> try_parse(std::string_view text);

  // "major.minor.patch", then "-pre" and "+build" when present.
  std::string to_string() const;

  friend bool operator==(const Version&, const Version&) = default;
};

// Precedence order: numbers, then the pre-release part (a version without one
// ranks above any with one); build metadata does not count.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// Written as its text; read from a text that parses.
kelvo_base::Json json_write(const Version& version);
Version json_read(kelvo_base::JsonTag<Version>, const kelvo_base::Json& json);
inline std::string_view json_expecting(kelvo_base::JsonTag<Version>) { return "a semantic version text"; }

enum class Op : std::uint8_t { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

struct Comparator {
  Op op = Op::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;  // absent: a wildcard
  std::optional<std::uint64_t> patch;
  std::string pre;

  bool matches(const Version& version) const;
  friend bool operator==(const Comparator&, const Comparator&) = default;
};

struct VersionReq {
  std::vector<Comparator> comparators;  // empty: every version (the lone "*")

  // Throws SemverError.
  static VersionReq parse(std::string_view text);
  static std::optional<VersionReq> try_parse(std::string_view text);

  bool matches(const Version& version) const;
  friend bool operator==(const VersionReq&, const VersionReq&) = default;
};

}  // namespace kelvo_api::semver
