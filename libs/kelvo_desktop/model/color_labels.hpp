// Colour labels on projects and threads, shared by every desktop window in
// color-labels.json of the shared desktop folder. Every change reads the
// file afresh (other windows' marks are kept) and a file that does not read
// is never overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_desktop/model/session.hpp"
#include "kelvo_desktop/model/sidebar.hpp"

namespace kelvo_desktop::model {

enum class Label : std::uint8_t { Red, Orange, Yellow, Green, Blue, Purple, Gray };
constexpr std::uint8_t kNoLabel = 255;

std::string_view label_name(Label label);  // "Red", …
Rgba label_color(Label label, bool light_surface);
// The marker over a surface: the column for light surfaces above luminance
// 0.45, a gradient from the colour under 18 % white to the colour, and a
// border of the colour under 16 % black.
struct MarkerColors {
  Rgba top;
  Rgba bottom;
  Rgba border;
};
MarkerColors marker_colors(Label label, const Rgba& surface);

struct Assignment {
  Target project;
  std::optional<ThreadKey> thread;
  Label color = Label::Red;
};

class Labels {
 public:
  // color-labels.json in `folder`; a missing file is no marks.
  static std::vector<Assignment> read(const std::filesystem::path& folder);

  // Replaces the marks by the file's, or keeps them and prints one line.
  void reload(const std::filesystem::path& folder, std::ostream& err);
  // A thread's own mark (never its project's), or the project's.
  std::optional<Label> color(const Target& project, const std::optional<ThreadKey>& thread) const;
  // Sets or (without a label) clears one mark; throws and changes nothing
  // when the file cannot be read or written.
  void set(const std::filesystem::path& folder, const Target& project, const std::optional<ThreadKey>& thread,
           std::optional<Label> label);
  // A thread left its project: its mark goes, or moves to the destination.
  void retire(const std::filesystem::path& folder, const Target& project, const ThreadKey& thread,
              const std::optional<Target>& destination);

  const std::vector<Assignment>& assignments() const { return list_; }

 private:
  std::vector<Assignment> list_;
};

std::optional<Label> color_in(const std::vector<Assignment>& list, const Target& project,
                              const std::optional<ThreadKey>& thread);

}  // namespace kelvo_desktop::model
