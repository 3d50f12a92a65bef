/*
 * Turns a structured result into bounded JSON text in stages, working on a copy so the caller's
 * object stays whole. result_text first drops the image, the notes and the frames of elements,
 * then cuts the trees, then caps the other strings, and last shortens lists until the text fits.
 * The trees must be cut before cap_except_trees runs, since that step sets them aside and puts
 * them back unmeasured.
 */
#include "kelvo_ext_cua/render.hpp"

#include <array>
#include <string_view>

#include "kelvo_base/text.hpp"

namespace kelvo_ext_cua {

using kelvo_base::Json;

namespace {

constexpr std::string_view kTreeNote = "\n[tree excerpt capped; query a narrower label]";
constexpr std::string_view kStringNote = " [excerpt capped; full value in structured observation]";
constexpr std::array<std::string_view, 4> kLists{"elements", "refs", "content_refs", "tabs"};
constexpr std::array<std::string_view, 2> kSections{"observation", "after_action"};

// The tree up to its first list item, at most 4000 characters and a note.
std::string tree_excerpt(const std::string& tree) {
  std::string_view kept = tree;
  // A tree of "Window", "- a" and "- b" on three lines keeps only "Window". An item on the very
  // first line has no newline before it and does not end the excerpt.
  if (std::size_t cut = kept.find("\n- "); cut != std::string_view::npos) kept = kept.substr(0, cut);
  std::string out(kelvo_base::truncate_chars(kept, kTreeExcerptChars));
  if (kelvo_base::char_count(kept) > kTreeExcerptChars) out += kTreeNote;
  return out;
}

// Tree excerpts keep their own 4000-character cap and note: cutting them
// again at 2000 would hide the note that tells the model to narrow its query.
void cap_except_trees(Json& copy) {
  std::array<std::optional<std::string>, 2> trees;
  for (std::size_t i = 0; i < kSections.size(); ++i) {
    Json* section = copy.find(kSections[i]);
    if (section == nullptr || !section->is_object()) continue;
    if (Json* tree = section->find("tree_markdown"); tree != nullptr && tree->is_string()) {
      // Moving the tree out leaves an unspecified string behind, so the slot is reset to an empty
      // one before the capping pass.
      trees[i] = std::move(tree->get_string());
      *tree = Json("");
    }
  }
  cap_strings(copy);
  for (std::size_t i = 0; i < kSections.size(); ++i) {
    if (!trees[i]) continue;
    copy.at(kSections[i]).at("tree_markdown") = Json(std::move(*trees[i]));
  }
}

}  // namespace

void cap_strings(Json& value) {
  if (std::string* text = value.if_string()) {
    if (kelvo_base::char_count(*text) > kStringCapChars) {
      std::string cut(kelvo_base::truncate_chars(*text, kStringCapChars));
      // The note comes on top of the 2000 characters, so a capped string is longer than the cap.
      cut += kStringNote;
      *text = std::move(cut);
    }
  } else if (auto* items = value.if_array()) {
    for (Json& item : *items) cap_strings(item);
  } else if (auto* members = value.if_object()) {
    for (auto& member : *members) cap_strings(member.second);
  }
}

std::string result_text(const Json& result) {
  Json copy = result;
  copy.get_object().swap_remove("__view_image");
  for (std::string_view name : kSections) {
    Json* section = copy.find(name);
    if (section == nullptr || !section->is_object()) continue;
    section->get_object().swap_remove("_note");
    if (Json* tree = section->find("tree_markdown"); tree != nullptr && tree->is_string()) {
      *tree = Json(tree_excerpt(tree->get_string()));
    }
    if (Json* elements = section->find("elements"); elements != nullptr && elements->is_array()) {
      for (Json& element : elements->get_array()) {
        if (element.is_object()) element.get_object().swap_remove("frame");
      }
    }
  }
  cap_except_trees(copy);
  std::string text = kelvo_base::to_json_string(copy);
  while (kelvo_base::char_count(text) > kResultTextChars) {
    Json* chosen = nullptr;
    Json* chosen_section = nullptr;
    std::string_view chosen_name;
    std::size_t longest = 0;
    for (std::string_view section_name : kSections) {
      Json* section = copy.find(section_name);
      if (section == nullptr || !section->is_object()) continue;
      for (std::string_view list : kLists) {
        Json* items = section->find(list);
        // Empty lists are passed over, so the chosen list has an item to drop and the loop comes
        // to an end.
        if (items == nullptr || !items->is_array() || items->get_array().empty()) continue;
        const std::size_t size = kelvo_base::to_json_string(*items).size();
        if (chosen == nullptr || size > longest) {
          chosen = items;
          chosen_section = section;
          chosen_name = list;
          longest = size;
        }
      }
    }
    // With no list left to shorten, the text is returned even if it is still over 18000
    // characters.
    if (chosen == nullptr) break;
    auto& items = chosen->get_array();
    // Long lists lose a quarter per pass, short ones a single item: 40 elements become 30, then
    // 23, while a list of 7 becomes 6. Items go from the end.
    const std::size_t drop = items.size() > 7 ? items.size() / 4 : 1;
    items.resize(items.size() - drop);
    const std::string counter = std::string(chosen_name) + "_omitted_from_text";
    // The counter adds up over the passes: after 10 and then 7 dropped items,
    // elements_omitted_from_text reads 17.
    std::uint64_t before = 0;
    if (const Json* previous = chosen_section->find(counter); previous != nullptr && previous->is_uint()) {
      before = previous->get_uint();
    }
    (*chosen_section)[counter] = Json(before + drop);
    text = kelvo_base::to_json_string(copy);
  }
  return text;
}

}  // namespace kelvo_ext_cua
