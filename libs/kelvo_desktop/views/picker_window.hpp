// The desktop's own folder and file picker window, used when the system's
// file chooser is missing or broken: a header with the parent and home
// controls and the current folder, the folder's entries, a status line and
// Cancel and confirm buttons, with the keys of `model::path_picker::Browser`.
// The program hosts it in a window of its own; the answer goes out once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_desktop/model/path_picker.hpp"
#include "kelvo_ui/element.hpp"
#include "kelvo_ui/focus.hpp"
#include "kelvo_ui/list.hpp"
#include "kelvo_ui/window.hpp"

namespace kelvo_desktop::views {

class PickerView {
 public:
  using Listing = std::variant<std::vector<model::path_picker::Entry>, std::string>;
  // Starts listing a folder; `done` may be called later, on the UI thread,
  // and never from inside the call.
  using Lister = std::function<void(const std::filesystem::path& folder, model::path_picker::PickKind kind,
                                    bool show_hidden, std::function<void(Listing)> done)>;
  // The submitted paths, or none when the window closes without them.
  using Answer = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;

  PickerView(model::path_picker::PickKind kind, std::filesystem::path start, model::ChromeColors colors,
             std::optional<std::filesystem::path> home, Lister list, Answer answer);
  PickerView(const PickerView&) = delete;
  PickerView& operator=(const PickerView&) = delete;

  kelvo_ui::Element render(kelvo_ui::Window& window);
  // Whether the key was the picker's.
  bool key_down(const kelvo_ui::Keystroke& key, kelvo_ui::Window& window);
  // Closes without an answer (Cancel, Escape, the window manager's close).
  void cancel();
  // Set once the answer (or the cancel) went out; the host closes then.
  bool finished() const { return finished_; }

  const model::path_picker::Browser& browser() const { return browser_; }
  const kelvo_ui::FocusHandle& focus() const { return focus_; }
  // The title of the window: "Add files", else "Open workspace in Kelvo Zinto".
  static std::string title(model::path_picker::PickKind kind);

  // A lister that runs `entries` on a thread of its own and hands the
  // outcome to `post` (which runs it on the UI thread).
  static Lister background_lister(std::function<void(std::function<void()>)> post);

 private:
  void paste(kelvo_ui::Window& window);
  void confirm();
  kelvo_ui::Element row(std::size_t index);

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Lister list_;
  Answer answer_;
  model::ChromeColors colors_;
  std::optional<std::filesystem::path> home_;
  bool finished_ = false;
  kelvo_ui::FocusHandle focus_;
  std::shared_ptr<kelvo_ui::UniformListState> rows_ = std::make_shared<kelvo_ui::UniformListState>();
  model::path_picker::Browser browser_;
};

}  // namespace kelvo_desktop::views
