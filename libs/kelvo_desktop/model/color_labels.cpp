/*
 * Keeps colour marks as a flat list of project, thread and colour entries, and turns a mark into
 * the colours drawn for it. Lookups use the list in memory, while a change goes through the file:
 * read it, edit that copy, write it back, and only then adopt the copy as the list in memory.
 * Because of that order an exception at any stage leaves the list in memory as it was. An entry
 * without a thread marks the project itself.
 */
#include "kelvo_desktop/model/color_labels.hpp"

#include <array>
#include <ostream>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"

namespace kelvo_desktop::model {

// The lower-case names are what the file stores, so changing one would no longer match marks
// already written.
constexpr auto json_enum(kelvo_base::JsonTag<Label>) {
  return kelvo_base::enum_names<Label>("Label", {{Label::Red, "red"},
                                                 {Label::Orange, "orange"},
                                                 {Label::Yellow, "yellow"},
                                                 {Label::Green, "green"},
                                                 {Label::Blue, "blue"},
                                                 {Label::Purple, "purple"},
                                                 {Label::Gray, "gray"}});
}

constexpr auto json_record(kelvo_base::JsonTag<Assignment>) {
  using kelvo_base::field;
  return kelvo_base::record<Assignment>("Assignment", field("project", &Assignment::project),
                                        field("thread", &Assignment::thread), field("color", &Assignment::color));
}

namespace {

struct LabelInfo {
  std::string_view name;
  std::uint32_t light;
  std::uint32_t dark;
};
// Indexed by the numeric value of Label, so the rows must stay in the enum's order: Label::Green
// is 3 and takes the fourth row.
constexpr std::array<LabelInfo, 7> kLabels = {{
    {"Red", 0xED4245, 0xFF6961},
    {"Orange", 0xF18420, 0xFFA552},
    {"Yellow", 0xF3C31E, 0xFFDB41},
    {"Green", 0x2CB55A, 0x58D878},
    {"Blue", 0x1788F0, 0x53ADFF},
    {"Purple", 0xB450DC, 0xD777F5},
    {"Gray", 0x85858D, 0xAFAEB4},
}};

// Two absent threads compare equal, which is how a project's own mark is found.
bool same_thread(const std::optional<ThreadKey>& a, const std::optional<ThreadKey>& b) { return a == b; }

void save(const std::filesystem::path& folder, const std::vector<Assignment>& list) {
  std::string text;
  try {
    text = kelvo_base::to_json_string(list);
  } catch (const kelvo_base::JsonError& e) {
    throw kelvo_base::Error(e.what());
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw kelvo_base::Error("failed to create " + folder.string() + ": " + ec.message());
  kelvo_base::write_file_atomic(folder / "color-labels.json", text);
}

}  // namespace

std::string_view label_name(Label label) { return kLabels[static_cast<std::size_t>(label)].name; }

Rgba label_color(Label label, bool light_surface) {
  const auto& info = kLabels[static_cast<std::size_t>(label)];
  return rgb_hex(light_surface ? info.light : info.dark);
}

// Red on a white surface takes 0xED4245, giving a top of about 0xF06466 and a border of about
// 0xC7373A.
MarkerColors marker_colors(Label label, const Rgba& surface) {
  const Rgba c = label_color(label, relative_luminance(surface) > 0.45);
  return MarkerColors{over(Rgba{1, 1, 1, 1}, 0.18F, c), c, over(Rgba{0, 0, 0, 1}, 0.16F, c)};
}

std::optional<Label> color_in(const std::vector<Assignment>& list, const Target& project,
                              const std::optional<ThreadKey>& thread) {
  for (const Assignment& a : list) {
    if (same_target(a.project, project) && same_thread(a.thread, thread)) return a.color;
  }
  return std::nullopt;
}

std::vector<Assignment> Labels::read(const std::filesystem::path& folder) {
  const auto file = folder / "color-labels.json";
  std::optional<std::string> text;
  try {
    text = kelvo_base::read_file_if_exists(file);
  } catch (const std::exception& e) {
    throw kelvo_base::Error("failed to read " + file.string() + ": " + e.what());
  }
  if (!text) return {};
  try {
    return kelvo_base::from_json_text<std::vector<Assignment>>(*text);
  } catch (const kelvo_base::JsonError& e) {
    throw kelvo_base::Error("failed to parse " + file.string() + ": " + e.what());
  }
}

void Labels::reload(const std::filesystem::path& folder, std::ostream& err) {
  try {
    list_ = read(folder);
  } catch (const std::exception& e) {
    err << "Read Zinto color labels: " << e.what() << "\n";
  }
}

std::optional<Label> Labels::color(const Target& project, const std::optional<ThreadKey>& thread) const {
  return color_in(list_, project, thread);
}

void Labels::set(const std::filesystem::path& folder, const Target& project, const std::optional<ThreadKey>& thread,
                 std::optional<Label> label) {
  std::vector<Assignment> list = read(folder);
  // The old entry for this pair goes first, so setting a colour again replaces it instead of
  // adding a second entry.
  std::erase_if(list, [&](const Assignment& a) { return same_target(a.project, project) && a.thread == thread; });
  if (label) list.push_back(Assignment{project, thread, *label});
  save(folder, list);
  list_ = std::move(list);
}

void Labels::retire(const std::filesystem::path& folder, const Target& project, const ThreadKey& thread,
                    const std::optional<Target>& destination) {
  std::vector<Assignment> list = read(folder);
  const auto colour = color_in(list, project, thread);
  if (!colour) {
    // With no mark to move the file is not written, but the list just read is still adopted, so
    // other windows' changes show up here.
    list_ = std::move(list);
    return;
  }
  // A mark the thread already has at the destination goes too; otherwise the entry added below
  // would be a second one, and color_in returns whichever comes first.
  std::erase_if(list, [&](const Assignment& a) {
    return a.thread && *a.thread == thread &&
           (same_target(a.project, project) || (destination && same_target(a.project, *destination)));
  });
  if (destination) list.push_back(Assignment{*destination, thread, *colour});
  save(folder, list);
  list_ = std::move(list);
}

}  // namespace kelvo_desktop::model
