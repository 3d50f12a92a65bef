/*
 * Maps a component name to the renderer family that draws it. One table, filled on the first call
 * and only read afterwards, serves every lookup, and a name missing from it yields no value.
 */
#include "kelvo_a2ui/render/category.hpp"

#include <string>
#include <unordered_map>

namespace kelvo_a2ui::render {

std::optional<ComponentCategory> category(std::string_view name) {
  using C = ComponentCategory;
  // The static is initialised once, even when several threads make the first call together. Its
  // keys are views of string literals, so they stay valid for the whole program.
  static const std::unordered_map<std::string_view, C> table = [] {
    std::unordered_map<std::string_view, C> t;
    auto add = [&](C c, std::initializer_list<std::string_view> names) {
      // emplace keeps an existing entry, so a name listed under two families would stay with the
      // one added first.
      for (std::string_view n : names) t.emplace(n, c);
    };
    add(C::Layout, {"Box", "Row", "Grid", "Card", "Flow", "Form", "Column", "Spacer", "Divider", "GridItem",
                    "FlowItem", "Carousel", "CarouselItem", "PopoverTrigger", "PopoverContent"});
    add(C::Input, {"Radio", "Select", "Slider", "TextArea", "CheckBox", "TextField", "RadioGroup", "ChoicePicker",
                   "DateTimeInput", "SegmentedControl"});
    add(C::Pressable, {"Button", "Pressable"});
    add(C::Text, {"Text", "Bold", "Code", "Math", "Link", "Title", "Label", "Badge", "Italic", "Caption", "Tooltip",
                  "Markdown", "Underline", "Blockquote", "ShimmerText", "Strikethrough", "PulseIndicator"});
    add(C::Data, {"Map", "List", "Table", "Chart", "TableRow", "ListItem", "TableCell", "TableSection"});
    add(C::Media, {"Svg", "Icon", "Image", "Video", "Favicon", "ImageGrid", "AudioPlayer", "CarouselMediaItem"});
    add(C::Composite, {"LinkCard", "Citation", "FollowUp", "EntityCard"});
    add(C::Overlay, {"Modal", "Popover", "FlashcardFlip"});
    add(C::Tabs, {"Tabs"});
    return t;
  }();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace kelvo_a2ui::render
