// Link, citation and entity cards, and follow-up suggestions.
#include "kelvo_a2ui/view/surface_view.hpp"

namespace kelvo_a2ui::render {

using kelvo_ui::div;
using kelvo_ui::px;

namespace {
// Suggestions beyond this count are dropped without a notice.
constexpr std::size_t MAX_SUGGESTIONS = 30;
}

// Takes one of two paths: "FollowUp" gives a plain column of chips, and any other kind gives a
// framed card whose parts appear only when their properties do.
Element Scene::composite(std::string_view kind, const Json& props, actions::Target target) {
  Element column = div().flex_col().gap(5).min_w(px(0));
  // The click handlers of all chips share this one target, which lives as long as any of them.
  auto shared = std::make_shared<actions::Target>(std::move(target));
  if (kind == "FollowUp") {
    if (const std::string* title = member(props, "title").if_string()) column.child(kelvo_ui::text(*title));
    const Json& items = member(props, "items");
    if (const auto* list = items.if_array()) {
      for (std::size_t i = 0; i < list->size() && i < MAX_SUGGESTIONS; ++i) {
        const Json& item = (*list)[i];
        const Json* label_member = item.find("label");
        std::string label = string(label_member ? *label_member : item);
        // The position is part of the id, so chips with equal labels stay distinct. The same id is
        // used to look up the focus state.
        kelvo_ui::ElementId id("suggest", i);
        Element chip = actions::button(
                           id, label, theme_, false,
                           [shared, item](const kelvo_ui::ClickEvent&, kelvo_ui::Window& w) { shared->follow_up(item, w); },
                           focus(id))
                           .border_color(rgba(theme_.border))
                           .padding(kelvo_ui::Edges{0.25f * kelvo_ui::kRem, 0.5f * kelvo_ui::kRem,
                                                    0.25f * kelvo_ui::kRem, 0.5f * kelvo_ui::kRem})
                           .child(kelvo_ui::text(label))
                           .child(kelvo_ui::text("\u2197"));
        column.child(div().flex_row().child(std::move(chip)));
      }
    }
    return column;
  }

  column.p(0.75f * kelvo_ui::kRem).bg(rgba(theme_.surface)).border(1).border_color(rgba(theme_.border)).rounded(10);
  const std::string* link_text = member(props, "href").if_string();
  if (!link_text) link_text = member(props, "url").if_string();
  // Text that web_url refuses leaves this empty, and the card is drawn without its link row
  // instead of showing an error. "url" is read only when "href" is not a string.
  std::optional<std::string> link = link_text ? actions::web_url(*link_text) : std::nullopt;
  if (const std::string* image = member(props, "image").if_string()) {
    Json picture = Json::object();
    picture["url"] = *image;
    column.child(media::render("Image", picture, theme_, budget_.media_bytes, *this));
  }
  const Json* title = props.find("title");
  if (!title) title = props.find("label");
  column.child(div().font_weight(kelvo_ui::FontWeight::Semibold).child(kelvo_ui::text(title ? string(*title) : "")));
  for (const char* name : {"subtitle", "description", "snippet", "source", "meta", "domain"}) {
    if (const std::string* line = member(props, name).if_string()) {
      column.child(div().text_size(12).text_color(rgba(theme_.muted)).child(kelvo_ui::text(*line)));
    }
  }
  if (link) {
    // The normalised address is both shown and opened, so the reader sees the target that the
    // press uses.
    column.child(actions::button("link", *link, theme_, false, opener(*link), focus("link"))
                     .text_color(rgba(theme_.accent))
                     .child(div().min_w(px(0)).overflow_hidden().truncate().child(kelvo_ui::text(*link)))
                     .child(kelvo_ui::text("\u2197")));
  }
  return column;
}

}  // namespace kelvo_a2ui::render
