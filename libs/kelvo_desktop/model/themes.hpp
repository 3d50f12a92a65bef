// The switcher's theme page: the colour themes the active project can use,
// each with its display name and three swatches, the live preview of the
// highlighted theme in the tabs on screen, and the theme chosen. The theme
// files are read and the choice stored by a `Catalog` the program gives
// (the terminal UI's theme folders and state file); the tabs' sessions
// redraw themselves from the preview and apply inputs they are sent.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_desktop/model/colors.hpp"

namespace kelvo_desktop::model::themes {

struct Theme {
  std::string id;
  std::string name;
  std::array<Rgba, 3> swatches;  // background, accent, text
  bool current = false;
  // The query (trimmed, lower-cased) within the lower-cased name or id.
  bool matches(std::string_view q) const;
  friend bool operator==(const Theme&, const Theme&) = default;
};

// "Dracula Dark", "Tokyo Night Dark", else the id's pieces between "-" and
// "_" capitalised and joined by blanks ("GitHub", "SynthWave" by name).
std::string display_name(std::string_view id);

// One theme file that loaded: its id and swatch colours.
struct Listed {
  std::string id;
  std::array<Rgba, 3> swatches;
};

class Catalog {
 public:
  virtual ~Catalog() = default;
  // The themes of the folders for the project (none for a remote one),
  // sorted by id; files that do not load are left out.
  virtual std::vector<Listed> list(const std::optional<std::filesystem::path>& project) = 0;
  // Loads the theme and stores it as the active one; the failure's text.
  virtual std::optional<std::string> save(const std::optional<std::filesystem::path>& project,
                                          const std::string& id) = 0;
  // The window chrome's colour slots of a theme; none when it does not load.
  virtual std::optional<ThemeSlots> slots(const std::optional<std::filesystem::path>& project, const std::string& id) {
    (void)project;
    (void)id;
    return std::nullopt;
  }
};

// The page's state, alive while the page is shown.
class Themes {
 public:
  // `current` is the active tab's theme name ("default" without one);
  // `receivers` the tabs shown in the window, which get the previews.
  Themes(const std::vector<Listed>& listed, const std::string& current, std::vector<std::uint64_t> receivers,
         std::optional<std::filesystem::path> project);

  const std::vector<Theme>& all() const { return themes_; }
  // The themes matching the query, in list order.
  std::vector<const Theme*> matching(std::string_view q) const;
  // Index of the first current theme, else 0.
  std::size_t current_index() const;
  const std::vector<std::uint64_t>& receivers() const { return receivers_; }
  const std::optional<std::filesystem::path>& project() const { return project_; }
  const std::optional<std::string>& previewing() const { return preview_; }

  // The preview input to send to every receiver for a request (the id, or
  // none to end the preview); nothing when the request changes nothing.
  std::optional<std::optional<std::string>> preview(std::optional<std::string> id);
  // For the highlighted row of the matches: its theme, or none for the
  // current theme and an index past the matches.
  std::optional<std::optional<std::string>> preview_row(std::string_view q, std::size_t row);
  // After a successful save: the tabs take the theme, no preview is left.
  void saved() { preview_.reset(); }

 private:
  std::vector<Theme> themes_;
  std::vector<std::uint64_t> receivers_;
  std::optional<std::filesystem::path> project_;
  std::optional<std::string> preview_;
};

}  // namespace kelvo_desktop::model::themes
