/*
 * Reads and changes a JSON tree by slash-separated paths and keeps user-written values from being
 * replaced by later patches. The set `written` holds the paths of user writes and `reshaped` the
 * arrays from which a user write removed an element. Model::patch skips or restores what these
 * sets cover, while Model::user_write adds to them. When an array element is removed, the
 * remembered paths behind it move down by one, and the Removal is returned so that a caller can
 * rebase paths of its own.
 */
#include "kelvo_a2ui/model.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "kelvo_a2ui/json_text.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_a2ui::model {

using kelvo_base::Error;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;

namespace {

[[noreturn]] void fail(std::string message) { throw Error(std::move(message)); }

std::string unescape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // Both escapes are decoded in one pass from left to right, so "~01" becomes "~1" and not a
    // slash.
    if (segment[i] == '~' && i + 1 < segment.size() && (segment[i + 1] == '1' || segment[i + 1] == '0')) {
      out += segment[i + 1] == '1' ? '/' : '~';
      ++i;
    } else {
      out += segment[i];
    }
  }
  return out;
}

std::vector<std::string> split(std::string_view rest) {
  std::vector<std::string> out;
  while (true) {
    std::size_t slash = rest.find('/');
    // Splitting comes before unescaping, so an escaped slash stays inside its segment. An empty
    // rest still gives one empty segment, which makes "/" the path of the member with an empty
    // name.
    out.push_back(unescape(rest.substr(0, slash)));
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

// An unsigned decimal with the standard integer parser's messages.
std::uint64_t parse_index(std::string_view text) {
  if (text.empty()) fail("cannot parse integer from empty string");
  for (char c : text) {
    if (c < '0' || c > '9') fail("invalid digit found in string");
  }
  std::uint64_t value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc()) fail("number too large to fit in target type");
  return value;
}

// Unlike parse_index this does not throw: lookup treats "01", "-" or a number that overflows as a
// path that leads nowhere.
bool strict_index(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
}

// `path` equals `base` or lies below it.
bool at_or_below(std::string_view path, std::string_view base) {
  if (path == base) return true;
  // The empty base is the root, and every path that begins with a slash lies below it.
  if (base.empty()) return !path.empty() && path.front() == '/';
  // The slash test keeps "/ab" from counting as below "/a".
  return path.size() > base.size() && path.substr(0, base.size()) == base && path[base.size()] == '/';
}

}  // namespace

// With array "/items" and index 2, "/items/5/name" becomes "/items/4/name", "/items/1" stays as it
// is, and "/items/2/name" gives nothing because its element is gone. The array's own path is
// unchanged.
std::optional<std::string> Removal::rebase(std::string_view path) const {
  if (path.size() <= array_path.size() || path.substr(0, array_path.size()) != array_path ||
      path[array_path.size()] != '/') {
    return std::string(path);
  }
  std::string_view after = path.substr(array_path.size() + 1);
  std::size_t slash = after.find('/');
  std::string_view segment = after.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
  std::uint64_t value = 0;
  bool digits = !segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  // A segment that is no index, or one too large for 64 bits, names no element that could move, so
  // the path is kept.
  if (!digits || std::from_chars(segment.data(), segment.data() + segment.size(), value).ec != std::errc()) {
    return std::string(path);
  }
  if (value == index) return std::nullopt;
  if (value < index) return std::string(path);
  std::string out = array_path;
  out += '/';
  out += std::to_string(value - 1);
  out += rest;
  return out;
}

const Json* lookup(const Json& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  const Json* current = &root;
  for (const std::string& segment : split(pointer.substr(1))) {
    if (const JsonObject* o = current->if_object()) {
      // A missing member leaves a null pointer, which the test at the end of the loop turns into
      // the result.
      current = o->find(segment);
    } else if (const JsonArray* a = current->if_array()) {
      std::uint64_t i = 0;
      if (!strict_index(segment, i) || i >= a->size()) return nullptr;
      current = &(*a)[static_cast<std::size_t>(i)];
    } else {
      return nullptr;
    }
    if (!current) return nullptr;
  }
  return current;
}

// Walks down in place and creates missing containers when a value is being set; a Change without a
// value removes. Removing below something missing from an object, or below null, does nothing,
// whereas an array index out of range throws.
void write(Json& root, std::string_view path, const Change& change) {
  if (path.size() > MAX_PATH || static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) > MAX_PATH_SLASHES) {
    fail("data path too deep");
  }
  if (path.empty()) {
    // Removing the root empties it to {}, as the root has to stay an object.
    Json next = change ? *change : Json::object();
    if (!next.is_object()) fail("surface data root must be an object");
    root = std::move(next);
    return;
  }
  if (path.front() != '/') fail("expected absolute JSON Pointer");
  std::vector<std::string> segments = split(path.substr(1));
  Json* current = &root;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& segment = segments[i];
    bool last = i + 1 == segments.size();
    // Null acts as an empty object when setting. This also fills in the nulls that earlier rounds
    // insert for missing members, so "/a/0" on {} creates an object with the key "0", not an
    // array.
    if (current->is_null()) {
      if (!change) return;
      *current = Json::object();
    }
    if (JsonObject* o = current->if_object()) {
      if (last) {
        if (change) {
          o->insert_or_assign(segment, *change);
        } else {
          o->swap_remove(segment);
        }
        return;
      }
      Json* next = o->find(segment);
      if (!next) {
        if (!change) return;
        next = &o->insert_or_assign(segment, Json());
      }
      current = next;
    } else if (JsonArray* a = current->if_array()) {
      std::uint64_t index = 0;
      // "-" means one past the end and counts just as the last segment of a set; elsewhere it
      // reaches parse_index and fails there.
      if (last && change && segment == "-") {
        index = a->size();
      } else {
        // parse_index would accept "01", so leading zeros are refused first. An empty segment is
        // let through to get parse_index's own message.
        if (!segment.empty() && (segment[0] == '+' || (segment[0] == '0' && segment.size() > 1))) {
          fail("invalid array index");
        }
        index = parse_index(segment);
      }
      // In an array of 3, index 3 may be set, which appends, but removing needs 0..2.
      if (change ? index > a->size() : index >= a->size()) fail("array index out of range");
      if (index == a->size()) a->emplace_back();
      auto pos = static_cast<std::size_t>(index);
      if (!last) {
        current = &(*a)[pos];
      } else if (change) {
        (*a)[pos] = *change;
        return;
      } else {
        a->erase(a->begin() + static_cast<std::ptrdiff_t>(pos));
        return;
      }
    } else {
      fail("path traverses a scalar");
    }
  }
}

// Must run before the write, since it looks up the array as it was. The index is not compared with
// the array's size here; write does that.
std::optional<Removal> Model::removal(const Json& data, std::string_view path, const Change& change) {
  if (change) return std::nullopt;
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  const Json* array = lookup(data, parent);
  if (!array || !array->is_array()) return std::nullopt;
  std::string_view segment = path.substr(slash + 1);
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  return Removal{std::string(parent), parse_index(segment)};
}

// Chooses how much to keep around a remembered path when the patch covers one of its ancestors.
// Prefixes are tried from the patched path downwards, and the first that needs keeping whole wins.
// If none does, the remembered path itself is kept.
std::string Model::protected_path(std::size_t patched_length, const Change& change,
                                  const std::string& remembered) const {
  for (std::size_t p = remembered.find('/', patched_length); p != std::string::npos;
       p = remembered.find('/', p + 1)) {
    std::string_view prefix(remembered.data(), p);
    const Json* old_value = lookup(data, prefix);
    // Old indexes need not fit a new list, so the whole array is kept: for "/form/items/2/name"
    // that is "/form/items".
    if (old_value && old_value->is_array()) return std::string(prefix);
    if (change) {
      // The new value is rooted at the patched path, so that part is cut off before the lookup.
      // Where the new data has something other than an object, the old value could not be put back
      // below it, and the prefix is kept instead.
      const Json* new_value = lookup(*change, prefix.substr(patched_length));
      if (new_value && !new_value->is_object()) return std::string(prefix);
    }
  }
  return remembered;
}

void Model::rebase(const Removal& removal) {
  for (std::set<std::string>* set : {&written, &reshaped}) {
    // Elements of a std::set cannot be changed in place, so a new set is built; paths inside the
    // removed element drop out.
    std::set<std::string> next;
    for (const std::string& path : *set) {
      if (auto moved = removal.rebase(path)) next.insert(std::move(*moved));
    }
    *set = std::move(next);
  }
}

std::optional<Removal> Model::patch(std::string_view path_in, const Change& change) {
  std::string_view path = path_in == "/" ? std::string_view() : path_in;
  // A patch at or below a user-written path is ignored. Arrays in `reshaped` do not block it here,
  // so a patch to one of their elements still goes through.
  for (const std::string& w : written) {
    if (at_or_below(path, w)) return std::nullopt;
  }
  std::optional<Removal> removed = removal(data, path, change);
  // A set, because several remembered paths in one array can reduce to the same unit.
  std::set<std::string> units;
  for (const std::set<std::string>* set : {&written, &reshaped}) {
    for (const std::string& s : *set) {
      if (at_or_below(s, path)) units.insert(protected_path(path.size(), change, s));
    }
  }
  // Removing a subtree that contains a user's change is refused as a whole.
  if (!change && !units.empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::optional<Json>>> saved;
  saved.reserve(units.size());
  for (const std::string& unit : units) {
    // Copies are taken before the write replaces the originals; an empty one records that the user
    // had removed the value.
    const Json* old_value = lookup(data, unit);
    saved.emplace_back(unit, old_value ? std::optional<Json>(*old_value) : std::nullopt);
  }
  write(data, path, change);
  // If the user wrote "/form/name" as "x" and a patch sets "/form" to {"name":"","age":3}, the
  // result is {"name":"x","age":3}. A value the user had removed is taken out again if the patch
  // brought it back.
  for (auto& [unit, old_value] : saved) {
    if (old_value) {
      write(data, unit, old_value);
    } else if (lookup(data, unit)) {
      write(data, unit, std::nullopt);
    }
  }
  if (removed) rebase(*removed);
  return removed;
}

std::optional<Removal> Model::user_write(std::string_view path, const Change& change) {
  std::optional<Removal> removed = removal(data, path, change);
  // write may throw after changing part of its target, so it works on a copy, and `data` is
  // replaced as the last step.
  Json copy = data;
  write(copy, path, change);
  // The limit applies to the compact text of the whole tree and is tested before either set
  // changes.
  if (json_text::compact(copy).size() > MAX_DATA) fail("surface data too large");
  if (removed) {
    rebase(*removed);
    // Remembers the array itself, so that a later patch covering it keeps the shortened list.
    reshaped.insert(removed->array_path);
  } else {
    std::string key(path);
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/-") {
      std::string_view parent = path.substr(0, path.size() - 2);
      if (const Json* array = lookup(data, parent); array && array->is_array()) {
        // An append is stored under its real index: "/items/-" on 3 elements becomes "/items/3".
        // `data` still holds the old array here, so its size is the new element's position.
        key = std::string(parent) + "/" + std::to_string(array->size());
      }
    }
    for (std::set<std::string>* set : {&written, &reshaped}) {
      for (auto it = set->begin(); it != set->end();) {
        // Entries at or below the new key are covered by it and can go.
        it = at_or_below(*it, key) ? set->erase(it) : std::next(it);
      }
    }
    // Removing an object member is recorded as well, which stops a patch from bringing it back.
    written.insert(std::move(key));
  }
  data = std::move(copy);
  return removed;
}

}  // namespace kelvo_a2ui::model
