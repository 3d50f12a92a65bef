// Everything pressable on a surface is built by actions::button, and what a
// press does to the surface goes through a Target: the address of one
// component instance and a weak handle on its view, so that a click after
// the view is gone does nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_a2ui/document.hpp"
#include "kelvo_a2ui/view/theme.hpp"
#include "kelvo_ui/element.hpp"
#include "kelvo_ui/focus.hpp"

namespace kelvo_a2ui::render {
class SurfaceView;
}

namespace kelvo_a2ui::render::actions {

class Target {
 public:
  Target(std::string surface_id, std::string component_id, std::string scope, std::weak_ptr<SurfaceView> view)
      : surface_id_(std::move(surface_id)),
        component_id_(std::move(component_id)),
        scope_(std::move(scope)),
        view_(std::move(view)) {}

  // Writes `value` into member `name` of the component instance.
  void edit(std::string_view name, const Json& value, kelvo_ui::Window& window) const;
  // Runs the component's "onClick", "onSubmit" or "action", else its
  // "href" or "copy".
  void activate(kelvo_ui::Window& window) const;
  // Sends a follow-up user message built from `value`.
  void follow_up(const Json& value, kelvo_ui::Window& window) const;
  // The frame of every deed: finds the surface, runs the deed, stores its
  // error (or clears it) on the view and redraws.
  void update(const std::function<void(document::Surface&, SurfaceView&)>& deed, kelvo_ui::Window& window) const;

  const std::string& surface_id() const { return surface_id_; }
  const std::string& component_id() const { return component_id_; }
  const std::string& scope() const { return scope_; }

 private:
  std::string surface_id_;
  std::string component_id_;
  std::string scope_;
  std::weak_ptr<SurfaceView> view_;
};

using OnClick = std::function<void(const kelvo_ui::ClickEvent&, kelvo_ui::Window&)>;

// The one pressable look: role button, hover and pressed dimming, focus
// ring in `text`, Tab and Shift+Tab moving focus. A disabled button is
// dimmed, announced "Unavailable" and takes neither focus nor clicks.
// `focus` is the button's focus state kept across frames (none: the button
// takes no keyboard focus).
kelvo_ui::Element button(kelvo_ui::ElementId id, std::string label, const SurfaceTheme& theme, bool disabled,
                         OnClick on_click, const std::optional<kelvo_ui::FocusHandle>& focus = {});

// An http or https URL with a host and no user information, normalised
// (lower-case scheme and host, "/" for an empty path).
std::optional<std::string> web_url(std::string_view text);
// Opens a web link through the view's URL opener; throws "Expected an HTTP
// or HTTPS link" for anything else.
void open(const Json& value, SurfaceView& view);
// "disabled" or "loading" true, or a failing blocking check.
bool disabled(const Json& props);

}  // namespace kelvo_a2ui::render::actions
