/*
 * Adds a section to the developer instructions that tells the model how to choose between browser
 * tool families, and takes it out again. Tool names are reduced to a bit mask of families, and the
 * text is built from that mask alone, so the same set of families gives the same section in any
 * tool order. Stripping relies on this: it rebuilds each possible section and searches for it.
 */
#include "kelvo_api/browser_routing.hpp"

#include "kelvo_api/inference_request.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::browser_routing {
namespace {

// Opens the section and also serves as the marker by which apply_browser_routing_to_developer sees
// that a section is already there.
constexpr std::string_view kHeading = "## Browser Tool Routing";

// Bit i stands for the family of ordinal i.
using FamilyMask = std::uint8_t;

// Ordinal 2, for example, gives 1 << 2 = 4. FamilyMask has eight bits, so ordinals must stay below
// 8.
constexpr FamilyMask bit(Family family) { return static_cast<FamilyMask>(1u << static_cast<unsigned>(family)); }

int family_count(FamilyMask mask) { return __builtin_popcount(mask); }

// Must depend on nothing but the mask, since strip_browser_routing finds a section by building the
// same text again.
std::string section_for(FamilyMask mask) {
  std::string out;
  out += kHeading;
  out += "\n\nMore than one browser tool family is on this turn. Pick by task:\n\n";
  if (mask & bit(Family::Quom)) {
    out +=
        "- `quom_browse`: one bounded goal on a public site or in a fresh session, in a single call. "
        "Always pass `success_condition`.\n";
  }
  if (mask & bit(Family::Chrome)) {
    // The sign-in hand-over names `quom_browse`, so it appears only when that tool is on the turn
    // too.
    out += (mask & bit(Family::Quom))
               ? "- `chrome_*`: work that needs the user's signed-in Chrome, debugging, or continuing after "
                 "`quom_browse` stopped at a sign-in wall.\n"
               : "- `chrome_*`: work that needs the user's signed-in Chrome, or debugging.\n";
  }
  if (mask & bit(Family::BrowserUse)) {
    out += "- `browser_use_*`: isolated step-by-step exploration in a fresh browser.\n";
  }
  if (mask & bit(Family::Pagewick)) {
    out += "- `pagewick.*`: repeatable or evidence-producing flows, run as scripts.\n";
  }
  out +=
      "\nAny of these can fail at call time (no key, extension not paired, no browser). Then try another "
      "family above. Never use one to get around a site's refusal of automated access.";
  return out;
}

FamilyMask families_of(const std::vector<std::string>& tool_names) {
  FamilyMask mask = 0;
  for (const std::string& name : tool_names) {
    if (auto family = family_of(name)) mask |= bit(*family);
  }
  return mask;
}

}  // namespace

// One family is matched by its exact name, the others by a case-sensitive prefix that includes the
// separator: "pagewick.run" matches, "pagewick" alone does not.
std::optional<Family> family_of(std::string_view tool_name) {
  if (tool_name == "quom_browse") return Family::Quom;
  if (tool_name.starts_with("chrome_")) return Family::Chrome;
  if (tool_name.starts_with("browser_use_")) return Family::BrowserUse;
  if (tool_name.starts_with("pagewick.")) return Family::Pagewick;
  return std::nullopt;
}

std::optional<std::string> browser_routing_section(const std::vector<std::string>& tool_names) {
  FamilyMask mask = families_of(tool_names);
  // Counts families, not tools: two `chrome_` tools set one bit and give no section, while adding
  // "quom_browse" makes two and gives one.
  if (family_count(mask) < 2) return std::nullopt;
  return section_for(mask);
}

std::optional<std::string> apply_browser_routing_to_developer(std::optional<std::string> developer,
                                                              const std::vector<std::string>& tool_names) {
  std::optional<std::string> section = browser_routing_section(tool_names);
  if (!section) return developer;
  // Blank developer text is replaced rather than extended, so the result does not start with empty
  // lines.
  if (!developer || kelvo_base::trim(*developer).empty()) return section;
  // Requests of one turn pass through here again; the section goes in once.
  if (developer->find(kHeading) != std::string::npos) return developer;
  return *developer + "\n\n" + *section;
}

inference_request::InstructionBundle apply_browser_routing(inference_request::InstructionBundle bundle,
                                                           const std::vector<std::string>& tool_names) {
  bundle.developer = apply_browser_routing_to_developer(std::move(bundle.developer), tool_names);
  return bundle;
}

// Removes the first occurrence of the first section that matches whole; text without an exact
// match comes back unchanged.
std::string strip_browser_routing(std::string_view text) {
  // Every set of two or more families, in ascending mask order.
  for (unsigned mask = 1; mask < 16; ++mask) {
    // Masks 1 to 15 cover four families; skipping the four single-family masks leaves 11
    // candidates, the sets for which browser_routing_section gives text.
    if (family_count(static_cast<FamilyMask>(mask)) < 2) continue;
    std::string section = section_for(static_cast<FamilyMask>(mask));
    std::size_t at = text.find(section);
    if (at == std::string_view::npos) continue;
    std::string_view before = kelvo_base::trim_end(text.substr(0, at));
    std::string_view after = kelvo_base::trim_start(text.substr(at + section.size()));
    // Whitespace around the section is trimmed and one blank line rejoins the two sides, so "A",
    // section, "B" becomes "A\n\nB"; with one side empty, no separator is left over.
    if (before.empty()) return std::string(after);
    if (after.empty()) return std::string(before);
    return std::string(before) + "\n\n" + std::string(after);
  }
  return std::string(text);
}

}  // namespace kelvo_api::browser_routing
