#include "kelvo_theme/cascade.hpp"

#include <algorithm>
#include <vector>

#include "kelvo_base/text.hpp"
#include "kelvo_theme/detail/property_index.hpp"
#include "kelvo_theme/detail/trim.hpp"

namespace kelvo_theme {
namespace {

using detail::trim;

using detail::PropertyIndex;

// Custom-property substitution for one computed style: the budget of
// substitutions is shared by all of the style's declarations. Without a
// prebuilt index, one is built when a value first refers to a property.
class Resolver {
 public:
  explicit Resolver(std::span<const Property> properties) : properties_(properties) {}
  explicit Resolver(const PropertyIndex& index) : given_(&index) {}

  // The resolved value; empty when a bound is hit.
  std::string resolve(std::string_view value, std::size_t depth = 0) {
    std::string out;
    if (!resolve_into(value, depth, out)) return {};
    return out;
  }

  // The same as a view: of `value` itself when it refers to nothing, else
  // of `buffer`.
  std::string_view resolve(std::string_view value, std::string& buffer) {
    if (value.size() <= kMaxResolvedBytes && value.find("var(") == std::string_view::npos) return value;
    buffer.clear();
    if (!resolve_into(value, 0, buffer)) return {};
    return buffer;
  }

 private:
  static bool append(std::string& out, std::string_view text) {
    if (text.size() > kMaxResolvedBytes - out.size()) return false;
    out.append(text);
    return true;
  }

  // The property name inside "var(...)": trimmed, every leading "--" taken
  // off, trimmed again.
  static std::string_view reference_name(std::string_view inner) {
    inner = trim(inner);
    while (inner.starts_with("--")) inner.remove_prefix(2);
    return trim(inner);
  }

  std::optional<std::string_view> lookup(std::string_view name) {
    if (given_ == nullptr) {
      own_ = detail::index_properties(properties_);
      given_ = &own_;
    }
    const auto it = given_->find(name);
    if (it == given_->end()) return std::nullopt;
    return it->second;
  }

  bool resolve_into(std::string_view value, std::size_t depth, std::string& out) {
    if (depth >= kMaxVarDepth) return append(out, value);
    std::size_t i = 0;
    while (i < value.size()) {
      const std::size_t ref = value.find("var(", i);
      // Once no ")" follows, none follows any later "var(" either: the rest
      // is copied as it stands.
      const std::size_t close = ref == std::string_view::npos ? ref : value.find(')', ref + 4);
      if (close == std::string_view::npos) return append(out, value.substr(i));
      if (!append(out, value.substr(i, ref - i))) return false;
      if (substitutions_ == kMaxSubstitutions) return false;
      ++substitutions_;
      if (std::optional<std::string_view> replacement =
              lookup(reference_name(value.substr(ref + 4, close - ref - 4)))) {
        if (!resolve_into(*replacement, depth + 1, out)) return false;
      }
      i = close + 1;
    }
    return true;
  }

  std::span<const Property> properties_;
  const PropertyIndex* given_ = nullptr;
  PropertyIndex own_;
  std::size_t substitutions_ = 0;
};

enum class Known {
  Color,
  Background,
  BorderColor,
  BorderStyle,
  BorderRadius,
  Border,
  Padding,
  Display,
  FontWeight,
  FontStyle,
  TextDecoration
};

// A plain comparison chain: this runs for every declaration of every
// matching rule, and the names are few and short.
std::optional<Known> known_property(std::string_view name) {
  if (name.size() < 5 || name.size() > 16) return std::nullopt;
  switch (name[0]) {
    case 'c':
      if (name == "color") return Known::Color;
      break;
    case 'b':
      if (name == "background" || name == "background-color") return Known::Background;
      if (name == "border") return Known::Border;
      if (name == "border-color") return Known::BorderColor;
      if (name == "border-style") return Known::BorderStyle;
      if (name == "border-radius") return Known::BorderRadius;
      break;
    case 'p':
      if (name == "padding") return Known::Padding;
      break;
    case 'd':
      if (name == "display") return Known::Display;
      break;
    case 'f':
      if (name == "font-weight") return Known::FontWeight;
      if (name == "font-style") return Known::FontStyle;
      break;
    case 't':
      if (name == "text-decoration") return Known::TextDecoration;
      break;
    default: break;
  }
  return std::nullopt;
}

template <class T>
void set_if(std::optional<T>& field, std::optional<T> value) {
  if (value) field = value;
}

// An invalid value leaves the field as it was, except for the three text
// properties, where any value decides.
void apply(ComputedStyle& style, Known property, std::string_view value) {
  switch (property) {
    case Known::Color: set_if(style.color, parse_color(value)); break;
    case Known::Background: set_if(style.background, parse_color(value)); break;
    case Known::BorderColor: set_if(style.border_color, parse_color(value)); break;
    case Known::BorderStyle: set_if(style.border, parse_border_shape(value)); break;
    case Known::BorderRadius: set_if(style.border, parse_border_radius(value)); break;
    case Known::Border: {
      const BorderShorthand shorthand = parse_border_shorthand(value);
      set_if(style.border, shorthand.shape);
      set_if(style.border_color, shorthand.color);
      break;
    }
    case Known::Padding:
      if (std::optional<Padding> padding = parse_padding(value)) style.padding = *padding;
      break;
    case Known::Display: {
      const std::string_view v = trim(value);
      if (v == "block") style.display = Display::Block;
      if (v == "inline") style.display = Display::Inline;
      if (v == "none") style.display = Display::None;
      break;
    }
    case Known::FontWeight: style.bold = trim(value) == "bold"; break;
    case Known::FontStyle: style.italic = trim(value) == "italic"; break;
    case Known::TextDecoration: {
      const std::string_view v = trim(value);
      style.text_decoration = v == "underline"      ? TextDecoration::Underline
                              : v == "line-through" ? TextDecoration::LineThrough
                                                    : TextDecoration::None;
      break;
    }
  }
}

// One applicable declaration. Rule order and declaration index need no
// fields: entries are gathered in that order.
struct Entry {
  bool important;
  Specificity specificity;
  Known property;
  const Declaration* declaration;
};

}  // namespace

bool simple_matches(const SimpleSelector& simple, const StyledNode& node) {
  if (simple.id && node.id != simple.id) return false;
  for (const std::string& cls : simple.classes) {
    if (std::find(node.classes.begin(), node.classes.end(), cls) == node.classes.end()) return false;
  }
  for (const AttrSelector& attr : simple.attributes) {
    const auto it = std::find_if(node.attributes.begin(), node.attributes.end(),
                                 [&](const auto& pair) { return pair.first == attr.name; });
    if (it == node.attributes.end()) return false;
    if (attr.value && it->second != *attr.value) return false;
  }
  return std::all_of(simple.pseudo_classes.begin(), simple.pseudo_classes.end(),
                     [](const std::string& p) { return p == "root"; });
}

bool selector_matches(const Selector& selector, NodePath path) {
  if (path.empty() || selector.parts.empty()) return false;
  std::size_t at = path.size() - 1;
  if (!simple_matches(selector.parts.back().simple, *path[at])) return false;
  for (std::size_t p = selector.parts.size() - 1; p-- > 0;) {
    const SelectorPart& part = selector.parts[p];
    if (at == 0) return false;
    if (part.combinator == Combinator::Child) {
      --at;
      if (!simple_matches(part.simple, *path[at])) return false;
      continue;
    }
    // The nearest matching ancestor is taken, even when a farther one
    // would have let the remaining parts match.
    std::size_t found = at;
    while (found-- > 0) {
      if (simple_matches(part.simple, *path[found])) break;
    }
    if (found == static_cast<std::size_t>(-1)) return false;
    at = found;
  }
  return true;
}

namespace {

template <class ResolverArg>
ComputedStyle compute_with(const Stylesheet& sheet, NodePath path, const ResolverArg& resolver_arg) {
  std::vector<Entry> entries;
  entries.reserve(16);
  for (const Rule& rule : sheet.rules) {
    std::optional<Specificity> best;
    for (const Selector& selector : rule.selectors) {
      if (!selector_matches(selector, path)) continue;
      const Specificity s = selector.specificity();
      if (!best || *best < s) best = s;
    }
    if (!best) continue;
    for (const Declaration& d : rule.declarations) {
      // Unknown properties are ignored, so they need no place in the order.
      if (std::optional<Known> property = known_property(d.property)) {
        entries.push_back(Entry{d.important, *best, *property, &d});
      }
    }
  }
  // Entries are gathered in rule and declaration order already, so a stable
  // sort on importance and specificity gives the whole order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.important != b.important) return !a.important;
    return a.specificity < b.specificity;
  });
  ComputedStyle style;
  Resolver resolver(resolver_arg);
  std::string buffer;
  for (const Entry& e : entries) apply(style, e.property, resolver.resolve(e.declaration->value, buffer));
  return style;
}

}  // namespace

ComputedStyle compute(const Stylesheet& sheet, NodePath path) {
  return compute_with(sheet, path, std::span<const Property>(sheet.root_properties));
}

std::string resolve_inner(std::string_view value, std::span<const Property> root_properties, std::size_t depth) {
  return Resolver(root_properties).resolve(value, depth);
}

namespace detail {

PropertyIndex index_properties(std::span<const Property> properties) {
  PropertyIndex index;
  index.reserve(properties.size());
  // Later declarations of a name replace earlier ones.
  for (const Property& p : properties) index.insert_or_assign(p.name, p.value);
  return index;
}

ComputedStyle compute_indexed(const Stylesheet& sheet, NodePath path, const PropertyIndex& index) {
  return compute_with(sheet, path, index);
}

std::string resolve_indexed(std::string_view value, const PropertyIndex& index, std::size_t depth) {
  return Resolver(index).resolve(value, depth);
}

}  // namespace detail

}  // namespace kelvo_theme
