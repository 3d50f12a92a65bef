// What crosses into the terminal UI before its application object exists:
// the start-up choice, where the project lives, and the identity of the
// opened thread that start-up hands to the state constructor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvo_tui::app {

namespace project_root {
struct CurrentDir {
  friend bool operator==(const CurrentDir&, const CurrentDir&) = default;
};
struct Local {
  std::filesystem::path path;
  friend bool operator==(const Local&, const Local&) = default;
};
// A workspace path the UI does not treat as a local folder (for instance a
// path on another machine).
struct Remote {
  std::string path;
  friend bool operator==(const Remote&, const Remote&) = default;
};
}  // namespace project_root

class ProjectRoot {
 public:
  using Value = std::variant<project_root::CurrentDir, project_root::Local, project_root::Remote>;
  ProjectRoot() = default;
  ProjectRoot(Value value) : value_(std::move(value)) {}  // NOLINT: implicit by design

  const Value& value() const { return value_; }
  Value& value() { return value_; }
  bool is_current_dir() const { return std::holds_alternative<project_root::CurrentDir>(value_); }
  bool is_remote() const { return std::holds_alternative<project_root::Remote>(value_); }

  // The process's current directory (none when it cannot be read), the
  // local folder, or none for a remote path.
  std::optional<std::filesystem::path> local_dir() const;
  friend bool operator==(const ProjectRoot&, const ProjectRoot&) = default;

 private:
  Value value_;
};

namespace tui_startup {
struct New {
  friend bool operator==(const New&, const New&) = default;
};
struct ResumePicker {
  friend bool operator==(const ResumePicker&, const ResumePicker&) = default;
};
struct Resume {
  std::string thread_id;
  friend bool operator==(const Resume&, const Resume&) = default;
};
struct Roadmap {
  std::optional<std::string> name;
  friend bool operator==(const Roadmap&, const Roadmap&) = default;
};
struct TeamMember {
  std::string team_id;
  std::string member_id;
  friend bool operator==(const TeamMember&, const TeamMember&) = default;
};
}  // namespace tui_startup

using TuiStartup = std::variant<tui_startup::New, tui_startup::ResumePicker, tui_startup::Resume,
                                tui_startup::Roadmap, tui_startup::TeamMember>;

struct ThreadParts {
  std::string thread_id;
  std::string model_provider;
  std::string model_label;
  std::string requested_model;
  std::string reasoning;
  std::optional<std::string> title;
  std::uint64_t message_count = 0;
  friend bool operator==(const ThreadParts&, const ThreadParts&) = default;
};

}  // namespace kelvo_tui::app
