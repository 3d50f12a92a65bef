// Asking the user for folders or files: the system's file chooser (the
// desktop portal), and after its first failure for the rest of the process
// the desktop's own picker window (`views::PickerView`).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_desktop/model/path_picker.hpp"
#include "kelvo_ui/executor.hpp"
#include "kelvo_desktop/app/portal.hpp"

namespace kelvo_desktop_app {

class PathPrompter {
 public:
  using Paths = std::optional<std::vector<std::filesystem::path>>;
  // The system chooser; the portal's by default.
  using Chooser = std::function<void(const ChooserRequest&, std::function<void(ChooserAnswer)>)>;

  PathPrompter(std::shared_ptr<kelvo_ui::UiExecutor> executor, std::ostream& err, Chooser chooser = portal_choose);
  ~PathPrompter();
  PathPrompter(const PathPrompter&) = delete;
  PathPrompter& operator=(const PathPrompter&) = delete;

  // One request; `done` runs once on the UI thread with the chosen paths,
  // or none when the user cancels. While the picker window is open, a
  // further request raises it and is answered with none.
  void prompt(kelvo_desktop::model::path_picker::PickKind kind, std::optional<std::filesystem::path> start,
              kelvo_desktop::model::ChromeColors colors, std::function<void(Paths)> done);

 private:
  struct Picker;
  void open_picker(kelvo_desktop::model::path_picker::PickKind kind, std::optional<std::filesystem::path> start,
                   kelvo_desktop::model::ChromeColors colors, std::function<void(Paths)> done);

  std::shared_ptr<kelvo_ui::UiExecutor> executor_;
  std::ostream& err_;
  Chooser chooser_;
  // Set at the system chooser's first failure, never cleared.
  bool use_own_picker_ = false;
  bool asking_system_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<Picker> picker_;
};

}  // namespace kelvo_desktop_app
