// How the program attaches a tab to its project's daemon. The window sees
// only `model::TabAttacher`; `make_attacher` picks the implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kelvo_desktop/model/workspace.hpp"
#include "kelvo_ui/executor.hpp"

namespace kelvo_desktop_app {

// Reports on the UI thread how a tab's attachment ended (none: cleanly).
using AttachEnded = std::function<void(std::uint64_t tab, std::optional<std::string> error)>;

// Stands in while the daemon attachment is not part of this program: every
// tab fails to attach at once, so that it shows its error and "Reconnect"
// instead of waiting forever.
class UnavailableAttacher final : public kelvo_desktop::model::TabAttacher {
 public:
  UnavailableAttacher(std::shared_ptr<kelvo_ui::UiExecutor> executor, AttachEnded ended);
  std::unique_ptr<kelvo_desktop::model::TabSurface> attach(const kelvo_desktop::model::AttachRequest& request) override;

 private:
  std::shared_ptr<kelvo_ui::UiExecutor> executor_;
  std::shared_ptr<AttachEnded> ended_;
};

inline constexpr const char* kAttachUnavailable =
    "attaching tabs to the project's daemon is not available in this build";

std::unique_ptr<kelvo_desktop::model::TabAttacher> make_attacher(std::shared_ptr<kelvo_ui::UiExecutor> executor,
                                                                 AttachEnded ended);

}  // namespace kelvo_desktop_app
