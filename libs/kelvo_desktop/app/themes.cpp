/*
 * Offers the terminal program's themes to the window's theme picker. Each call finds the theme
 * folders for the given project afresh and searches them, so nothing is cached between calls.
 * Listing gives preview colours ready to draw, while loading one theme keeps its colours in
 * terminal form. Saving hands the chosen id to the theme library together with the state file.
 */
#include "kelvo_desktop/app/themes.hpp"

#include <exception>

#include "kelvo_tui/theme/discovery.hpp"

namespace kelvo_desktop_app {

namespace {

namespace model = kelvo_desktop::model;
namespace theme = kelvo_tui::theme;
namespace fs = std::filesystem;

// A stylesheet colour as a terminal colour (Reset when absent).
model::TermColor term_color_of(const std::optional<kelvo_term::Color>& color) {
  model::TermColor c = model::term_color::Reset{};
  if (!color) return c;
  switch (color->kind) {
    case kelvo_term::Color::Kind::Rgb:
      // Packs the channels as 0xRRGGBB: r=0x1A, g=0x19, b=0x17 gives 0x1A1917. Each is widened
      // before its shift.
      c = model::term_color::Rgb{(std::uint32_t{color->r} << 16) | (std::uint32_t{color->g} << 8) | color->b};
      break;
    case kelvo_term::Color::Kind::Indexed:
      // The first 16 palette entries are kept as named colours and the rest by index: 9 becomes
      // `Named{9}`, 200 becomes `Indexed{200}`.
      if (color->index < 16) {
        c = model::term_color::Named{color->index};
      } else {
        c = model::term_color::Indexed{color->index};
      }
      break;
    // Any other kind keeps the `Reset` set at the start.
    default: break;
  }
  return c;
}

// A terminal colour as the window draws it, with the slot's default.
model::Rgba window_color(const std::optional<kelvo_term::Color>& color, std::uint32_t fallback) {
  if (!color) return model::rgb_hex(fallback);
  return model::rgb_hex(model::term_color_rgb(term_color_of(color), fallback));
}

// Listing, loading and saving all take their folders from here, so an id that was listed is looked
// up in the same places when the project is the same.
std::vector<fs::path> folders_for(const std::optional<fs::path>& project) {
  return theme::zinto_directories(project, theme::current_executable(), theme::enabled_package_theme_dirs(project));
}

class TuiThemeCatalog final : public model::themes::Catalog {
 public:
  std::vector<model::themes::Listed> list(const std::optional<fs::path>& project) override {
    std::vector<model::themes::Listed> out;
    for (const theme::ThemeEntry& entry : theme::discover_themes(folders_for(project))) {
      const std::optional<theme::ThemeOverrides> sheet = theme::load_overrides(entry.path);
      if (!sheet) continue;  // unreadable or unparsable: left out
      // A sheet that sets no accent is still listed, with 0xF38ACE in its preview.
      out.push_back({entry.id,
                     {window_color(sheet->background, 0x1A1917), window_color(sheet->color("accent"), 0xF38ACE),
                      window_color(sheet->color("text"), 0xEFEEEB)}});
    }
    return out;
  }

  std::optional<model::ThemeSlots> slots(const std::optional<fs::path>& project, const std::string& id) override {
    for (const theme::ThemeEntry& entry : theme::discover_themes(folders_for(project))) {
      // The first entry with this id decides: if its sheet fails to load, the result is empty and
      // no later entry is tried.
      if (entry.id != id) continue;
      const std::optional<theme::ThemeOverrides> sheet = theme::load_overrides(entry.path);
      if (!sheet) return std::nullopt;
      model::ThemeSlots out;
      out.theme_id = id;
      // Unlike the preview colours, a slot the sheet leaves out stays `Reset` here and gets no
      // fallback.
      out.background = term_color_of(sheet->background);
      out.border = term_color_of(sheet->color("border"));
      out.selection_bg = term_color_of(sheet->color("selection-bg"));
      out.selection_fg = term_color_of(sheet->color("selection-fg"));
      out.text = term_color_of(sheet->color("text"));
      out.muted = term_color_of(sheet->color("muted"));
      out.accent = term_color_of(sheet->color("accent"));
      return out;
    }
    return std::nullopt;
  }

  // An empty result means success; otherwise the string is the error message. Standard exceptions
  // from finding the folders or applying the theme are turned into that message.
  std::optional<std::string> save(const std::optional<fs::path>& project, const std::string& id) override {
    const std::optional<fs::path> state = theme::state_file_path();
    if (!state) return std::string("Could not locate the theme preferences file.");
    try {
      (void)theme::apply_theme(folders_for(project), *state, id);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<model::themes::Catalog> make_theme_catalog() { return std::make_shared<TuiThemeCatalog>(); }

}  // namespace kelvo_desktop_app
