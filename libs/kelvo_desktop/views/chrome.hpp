// The window's own decorations on the element layer: line icons, the
// invisible resize edges, the window buttons and the title bar's material.
// The hosting platform window does the moving, resizing and zooming.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kelvo_desktop/model/chrome.hpp"
#include "kelvo_desktop/model/icons.hpp"
#include "kelvo_ui/element.hpp"
#include "kelvo_ui/window.hpp"

namespace kelvo_desktop::views::chrome {

// An icon at its own size, tinted.
kelvo_ui::Element icon(model::Icon icon, const model::Rgba& color);
kelvo_ui::Element icon(model::Icon icon, const model::Rgba& color, float size);

// What the window and its platform say now: maximized and fullscreen from
// the platform window, decorations drawn by us, the button layout given.
model::chrome::WindowFacts facts(const kelvo_ui::Window& window,
                                 const std::optional<model::chrome::ButtonLayout>& layout);

// The eight edges and corners, absolutely placed over the root.
std::vector<kelvo_ui::Element> resize_edges(const model::chrome::WindowFacts& facts);

// One side's group of window buttons; none when the side has no buttons.
// `keys`, when given, makes each a keyboard stop, pressed by `press`.
using WindowButtonKeys =
    std::function<void(kelvo_ui::Element& button, model::chrome::Button kind,
                       std::function<void(kelvo_ui::Window&)> press)>;
std::optional<kelvo_ui::Element> button_group(const std::vector<model::chrome::Button>& buttons, bool left_side,
                                              bool maximized, const model::ChromeColors& palette,
                                              const WindowButtonKeys& keys = {});

// Makes the element the window's drag handle: a left press moves the window,
// a double press toggles maximized.
kelvo_ui::Element drag_area(kelvo_ui::Element element, const model::chrome::WindowFacts& facts);

// A control's hover tip: small text in a bordered, rounded box.
kelvo_ui::Element tooltip(std::string text, const model::ChromeColors& palette);

// The tip of a title-bar or pane-header control: shadowed, at most 440 px wide.
kelvo_ui::Element chrome_tip(std::string text, const model::ChromeColors& palette);

// A pill-shaped group of controls on the title bar's material.
kelvo_ui::Element material_group(const model::ChromeColors& palette);

// A gradient between two stops, top to bottom, under the element's
// children (it takes the element's paint callback).
void vertical_fill(kelvo_ui::Element& element, const model::chrome::Stops& stops, float radius,
                   std::optional<model::Rgba> bottom_line = std::nullopt);

}  // namespace kelvo_desktop::views::chrome
