#include "themes.hpp"

#include <exception>

#include "kelvo_tui/theme/discovery.hpp"

namespace kelvo_desktop_app {

namespace {

namespace model = kelvo_desktop::model;
namespace theme = kelvo_tui::theme;
namespace fs = std::filesystem;

// A terminal colour as the window draws it, with the slot's default.
model::Rgba window_color(const std::optional<kelvo_term::Color>& color, std::uint32_t fallback) {
  if (!color) return model::rgb_hex(fallback);
  model::TermColor c = model::term_color::Reset{};
  switch (color->kind) {
    case kelvo_term::Color::Kind::Rgb:
      c = model::term_color::Rgb{(std::uint32_t{color->r} << 16) | (std::uint32_t{color->g} << 8) | color->b};
      break;
    case kelvo_term::Color::Kind::Indexed:
      if (color->index < 16) {
        c = model::term_color::Named{color->index};
      } else {
        c = model::term_color::Indexed{color->index};
      }
      break;
    default: break;
  }
  return model::rgb_hex(model::term_color_rgb(c, fallback));
}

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
      out.push_back({entry.id,
                     {window_color(sheet->background, 0x1A1917), window_color(sheet->color("accent"), 0xF38ACE),
                      window_color(sheet->color("text"), 0xEFEEEB)}});
    }
    return out;
  }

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
