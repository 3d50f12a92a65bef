/*
 * Checks marketplace sources and plugin entries against fixed rules, throwing a MarketplaceError
 * at the first rule broken, and turns such errors into text. catalog_origin classes a catalogue as
 * local or remote, and the plugin checks take that origin as a parameter, since a remote catalogue
 * may not point at places on this machine. validate_plugin_entry runs the id, identity and source
 * checks in turn, then the rules that need the whole entry. The checks keep no state and leave
 * their input as it was, so a value that passes still has any surrounding blanks.
 */
#include "kelvo_api/marketplace.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_api::marketplace {
namespace {

using namespace marketplace_error;

// Never returns, so code after a failed test that calls it can count on the test having passed.
[[noreturn]] void invalid_source(std::string message) { throw MarketplaceError(InvalidSource{std::move(message)}); }

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool is_blank(std::string_view text) { return kelvo_base::trim(text).empty(); }

// Looks at whole code points, so whitespace outside ASCII is found too. Invalid bytes do not count
// as whitespace and are stepped over by their reported length.
bool has_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    if (c.valid && kelvo_base::is_whitespace(c.value)) return true;
    i += c.length;
  }
  return false;
}

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Lower case only, unlike is_ascii_alnum. validate_slug uses it for the inner characters as well
// as for both ends.
bool is_slug_end(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// Trims first, as validate_url does, so leading blanks cannot make the two disagree about a url's
// scheme.
bool is_file_url(std::string_view url) { return starts_with(kelvo_base::trim(url), "file://"); }

// A remote catalogue names no place on this machine.
void refuse_file_url_from_remote(std::string_view url, CatalogOrigin origin) {
  if (origin == CatalogOrigin::Remote && is_file_url(url)) {
    invalid_source("file:// urls are only accepted from a local catalogue");
  }
}

// Adds the ban on a leading slash to validate_path_text, which by itself lets absolute paths
// through.
void validate_relative_path(const std::string& path, std::string_view label) {
  validate_path_text(path, label);
  if (starts_with(path, "/")) invalid_source(std::string(label) + " must be relative");
}

std::string quoted(std::string_view text) { return kelvo_base::debug_quote(text); }

}  // namespace

// Joins the ids as they are, without checking them. Ids that pass validate_slug contain no colon,
// so for them the key splits back in one way only: "acme" and "lint" give "acme:lint".
std::string variant_key(std::string_view marketplace_id, std::string_view plugin_id) {
  std::string out(marketplace_id);
  out += ':';
  out += plugin_id;
  return out;
}

// ---------------------------------------------------------------------------
// Errors

std::string marketplace_error_message(const MarketplaceErrorValue& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InvalidMarketplaceId>) {
          return "invalid marketplace id `" + e.id + "`";
        } else if constexpr (std::is_same_v<E, InvalidPluginId>) {
          return "invalid plugin id `" + e.id + "`";
        } else if constexpr (std::is_same_v<E, InvalidIdentityKey>) {
          return "invalid plugin identity key `" + e.key + "`";
        } else if constexpr (std::is_same_v<E, DuplicateMarketplace>) {
          return "duplicate marketplace `" + e.id + "`";
        } else if constexpr (std::is_same_v<E, DuplicatePlugin>) {
          return "duplicate plugin `" + e.plugin_id + "` in marketplace `" + e.marketplace_id + "`";
        } else if constexpr (std::is_same_v<E, InvalidSource>) {
          return "invalid marketplace source: " + e.message;
        } else if constexpr (std::is_same_v<E, UnsupportedSource>) {
          return "unsupported marketplace source: " + e.message;
        } else if constexpr (std::is_same_v<E, InvalidDefaultSelection>) {
          return "invalid default marketplace selection `" + e.selection + "`";
        } else if constexpr (std::is_same_v<E, Io>) {
          return "marketplace io error: " + e.message;
        } else if constexpr (std::is_same_v<E, Parse>) {
          return "marketplace parse error: " + e.message;
        } else {
          // Catches whatever alternative is left. A new error kind with a message member would
          // compile and be reported as not found, so give it a branch above, here and in
          // marketplace_error_debug.
          return "marketplace entry not found: " + e.message;
        }
      },
      error);
}

// Names the alternative and its fields, with the values passed through debug_quote, where
// marketplace_error_message puts them into a sentence unescaped.
std::string marketplace_error_debug(const MarketplaceErrorValue& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InvalidMarketplaceId>) {
          return "InvalidMarketplaceId { id: " + quoted(e.id) + " }";
        } else if constexpr (std::is_same_v<E, InvalidPluginId>) {
          return "InvalidPluginId { id: " + quoted(e.id) + " }";
        } else if constexpr (std::is_same_v<E, InvalidIdentityKey>) {
          return "InvalidIdentityKey { key: " + quoted(e.key) + " }";
        } else if constexpr (std::is_same_v<E, DuplicateMarketplace>) {
          return "DuplicateMarketplace { id: " + quoted(e.id) + " }";
        } else if constexpr (std::is_same_v<E, DuplicatePlugin>) {
          return "DuplicatePlugin { marketplace_id: " + quoted(e.marketplace_id) + ", plugin_id: " +
                 quoted(e.plugin_id) + " }";
        } else if constexpr (std::is_same_v<E, InvalidSource>) {
          return "InvalidSource { message: " + quoted(e.message) + " }";
        } else if constexpr (std::is_same_v<E, UnsupportedSource>) {
          return "UnsupportedSource { message: " + quoted(e.message) + " }";
        } else if constexpr (std::is_same_v<E, InvalidDefaultSelection>) {
          return "InvalidDefaultSelection { selection: " + quoted(e.selection) + " }";
        } else if constexpr (std::is_same_v<E, Io>) {
          return "Io { message: " + quoted(e.message) + " }";
        } else if constexpr (std::is_same_v<E, Parse>) {
          return "Parse { message: " + quoted(e.message) + " }";
        } else {
          return "NotFound { message: " + quoted(e.message) + " }";
        }
      },
      error);
}

// The base class is initialised before the member, so the message is built from the value while it
// is still whole; only then is it moved into value_.
MarketplaceError::MarketplaceError(MarketplaceErrorValue value)
    : kelvo_base::Error(marketplace_error_message(value)), value_(std::move(value)) {}

// ---------------------------------------------------------------------------
// Slugs

bool validate_slug(std::string_view text) {
  // The empty test must come first, because front and back are undefined on an empty view. "a.b-c"
  // passes; "-a", "a." and "Ab" do not.
  if (text.empty() || !is_slug_end(text.front()) || !is_slug_end(text.back())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_slug_end(c) || c == '-' || c == '.'; });
}

// Lower-cases the text and turns each run of other characters into one dash, then strips dashes
// from both ends. " Foo & Bar!" first becomes "-foo-bar-" and then "foo-bar". The result can be
// empty.
std::string normalize_slug(std::string_view text) {
  std::string out;
  bool previous_alnum = true;  // the start counts as a letter
  auto take = [&](char32_t c) {
    if (is_ascii_alnum(c)) {
      out += static_cast<char>(c);
      previous_alnum = true;
    } else {
      // Only the first character of a run writes a dash; the flag then stays false until the next
      // letter or digit.
      if (previous_alnum) out += '-';
      previous_alnum = false;
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    // Advances before the branches, so c, not i, describes the current character from here on.
    i += c.length;
    if (!c.valid) {
      take(c.value);
    } else if (c.value == 0x130) {
      // The one unconditional lower-case mapping to more than one character:
      // capital I with dot above becomes "i" and a combining dot.
      take(U'i');
      // The combining dot is not alphanumeric, so it writes a dash: "İzmir" becomes "i-zmir".
      take(0x307);
    } else {
      // Maps one code point to one code point, which is why U+0130 is handled apart. A non-ASCII
      // letter still ends up as a dash unless its lower-case form is ASCII, as with the Kelvin
      // sign, which becomes "k".
      take(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c.value))));
    }
  }
  std::size_t first = out.find_first_not_of('-');
  // Nothing but dashes, or nothing at all. Without this return, substr would get npos as its start
  // and throw.
  if (first == std::string::npos) return {};
  std::size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// ---------------------------------------------------------------------------
// Field checks

void validate_url(std::string_view url, std::span<const std::string_view> prefixes) {
  // The trimmed view serves the checks and the error text only; the caller's url is not changed.
  std::string_view trimmed = kelvo_base::trim(url);
  if (trimmed.empty()) invalid_source("url must be non-empty");
  for (std::string_view prefix : prefixes) {
    // One matching prefix is enough, compared case-sensitively. What follows the prefix is not
    // looked at, and an empty prefix list refuses every url.
    if (starts_with(trimmed, prefix)) return;
  }
  invalid_source("url has unsupported scheme: " + std::string(trimmed));
}

void validate_path_text(std::string_view path, std::string_view label) {
  if (is_blank(path)) invalid_source(std::string(label) + " must be non-empty");
  // Compares whole pieces between slashes, so "a/../b" is refused while "a..b/c" passes.
  for (std::string_view piece : kelvo_base::split(path, "/")) {
    if (piece == "..") invalid_source(std::string(label) + " must not contain '..'");
  }
}

void validate_optional_path(const std::optional<std::string>& path, std::string_view label) {
  // An absent path is fine, but a present one must satisfy the full check, so an empty string is
  // refused.
  if (path) validate_relative_path(*path, label);
}

void validate_optional_ref(const std::optional<std::string>& value) {
  // The blank test is needed for the empty string, in which has_whitespace finds nothing.
  if (value && (is_blank(*value) || has_whitespace(*value))) {
    invalid_source("ref, version, and sha values must be whitespace-free");
  }
}

void validate_identity_key(const PluginIdentityKey& key) {
  // Builds the error for the callers below to throw. It names the canonical slug whichever field
  // failed.
  auto invalid = [&] { return MarketplaceError(InvalidIdentityKey{key.canonical_slug}); };
  if (is_blank(key.canonical_slug) || is_blank(key.normalized_name)) throw invalid();
  // The slug must already be in normalized form. This is stricter than validate_slug: "a.b" and
  // "a--b" pass there but both normalize to "a-b" and fail here.
  if (normalize_slug(key.canonical_slug) != key.canonical_slug) throw invalid();
  // The name need not be normalized itself, only leave something behind: "My Plugin" passes, "!!!"
  // does not.
  if (normalize_slug(key.normalized_name).empty()) throw invalid();
  // Goes through pointers to avoid copying the optionals. Absent fields are accepted, blank ones
  // are not.
  for (const auto* optional : {&key.repository, &key.homepage_domain, &key.author_name}) {
    if (*optional && is_blank(**optional)) throw invalid();
  }
}

void validate_marketplace_id(std::string_view id) {
  if (!validate_slug(id)) throw MarketplaceError(InvalidMarketplaceId{std::string(id)});
}

void validate_marketplace_source(const MarketplaceSource& source) {
  std::visit(
      [](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, marketplace_source::Github>) {
          const std::string& repo = s.repo;
          // The leading slash needs its own test, since "/repo" also has exactly one slash. Here
          // ".." is refused anywhere, even inside a name such as "a/b..c", unlike in
          // validate_path_text.
          if (is_blank(repo) || starts_with(repo, "/") || repo.find("..") != std::string::npos ||
              std::count(repo.begin(), repo.end(), '/') != 1) {
            invalid_source("github repo must be owner/repo");
          }
          if (s.catalog_path) validate_relative_path(*s.catalog_path, "catalogPath");
          validate_optional_path(s.plugin_root, "pluginRoot");
          validate_optional_ref(s.ref_name);
        } else if constexpr (std::is_same_v<S, marketplace_source::Git>) {
          validate_url(s.url, kGitUrlPrefixes);
          if (s.catalog_path) validate_relative_path(*s.catalog_path, "catalogPath");
          validate_optional_ref(s.ref_name);
        } else if constexpr (std::is_same_v<S, marketplace_source::HttpJson>) {
          validate_url(s.url, kHttpUrlPrefixes);
        } else {
          // A local path may be absolute; only blank text and ".." pieces are refused.
          validate_path_text(s.path, "local path");
        }
      },
      source);
}

CatalogOrigin catalog_origin(const MarketplaceSource& source) {
  return std::visit(
      [](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, marketplace_source::LocalPath>) {
          return CatalogOrigin::Local;
        } else if constexpr (std::is_same_v<S, marketplace_source::Github>) {
          return CatalogOrigin::Remote;
        } else {
          return is_file_url(s.url) ? CatalogOrigin::Local : CatalogOrigin::Remote;
        }
      },
      source);
}

void validate_plugin_source(const PluginSource& source, CatalogOrigin origin) {
  std::visit(
      [origin](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, plugin_source::MarketplacePath>) {
          validate_marketplace_id(s.marketplace_id);
          // A local catalogue may give an absolute path here, a remote one may not. Pieces of ".."
          // are refused for both.
          if (origin == CatalogOrigin::Remote) {
            validate_relative_path(s.path, "marketplace path");
          } else {
            validate_path_text(s.path, "marketplace path");
          }
        } else if constexpr (std::is_same_v<S, plugin_source::Git>) {
          validate_url(s.url, kGitUrlPrefixes);
          refuse_file_url_from_remote(s.url, origin);
          if (s.path) validate_relative_path(*s.path, "path");
          validate_optional_ref(s.ref_name);
          validate_optional_ref(s.sha);
        } else if constexpr (std::is_same_v<S, plugin_source::Http>) {
          validate_url(s.url, kHttpUrlPrefixes);
          refuse_file_url_from_remote(s.url, origin);
          validate_optional_ref(s.sha);
        } else if constexpr (std::is_same_v<S, plugin_source::Npm>) {
          if (is_blank(s.package) || has_whitespace(s.package)) {
            invalid_source("npm package must be non-empty and whitespace-free");
          }
          validate_optional_ref(s.version);
        } else if constexpr (std::is_same_v<S, plugin_source::LocalPath>) {
          if (origin == CatalogOrigin::Remote) {
            invalid_source("local path plugin sources are only accepted from a local catalogue");
          }
          validate_path_text(s.path, "local path");
        } else {
          // The remaining alternative is refused whatever the origin, with its value as JSON in
          // the error.
          throw MarketplaceError(UnsupportedSource{kelvo_base::to_json_string(s.value)});
        }
      },
      source);
}

void validate_plugin_entry(const MarketplacePluginEntry& entry, CatalogOrigin origin) {
  // The order of the checks decides which error is reported when an entry breaks several rules.
  validate_marketplace_id(entry.marketplace_id);
  if (!validate_slug(entry.plugin_id)) throw MarketplaceError(InvalidPluginId{entry.plugin_id});
  validate_identity_key(entry.identity_key);
  validate_plugin_source(entry.source, origin);
  // validate_plugin_source sees only the source, so it can check the form of the marketplace id
  // but not whether it is the entry's own. An entry of "acme" from a remote catalogue may not
  // point into "other"; one from a local catalogue may.
  if (const auto* at = std::get_if<plugin_source::MarketplacePath>(&entry.source);
      at && origin == CatalogOrigin::Remote && at->marketplace_id != entry.marketplace_id) {
    invalid_source("marketplace path must stay inside its own marketplace `" + entry.marketplace_id +
                   "`, not `" + at->marketplace_id + "`");
  }
  // A blank display name is reported as InvalidPluginId, although the id itself has passed by now.
  if (is_blank(entry.display_name)) throw MarketplaceError(InvalidPluginId{entry.plugin_id});
}

DefaultMarketplaceSelection default_selection_from_str(std::string_view text) {
  // Case and surrounding blanks do not matter: " ALL " selects All. The error below carries this
  // cleaned word, not the text as given, and empty text ends there too.
  std::string word = kelvo_base::to_ascii_lower(kelvo_base::trim(text));
  using D = DefaultMarketplaceSelection;
  if (word == "none") return D::None;
  if (word == "claude" || word == "anthropic") return D::Anthropic;
  if (word == "cursor") return D::Cursor;
  if (word == "codex") return D::Codex;
  if (word == "all") return D::All;
  throw MarketplaceError(InvalidDefaultSelection{std::move(word)});
}

}  // namespace kelvo_api::marketplace
