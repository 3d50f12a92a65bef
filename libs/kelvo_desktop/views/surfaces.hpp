// Agent-to-UI surfaces in the conversation: an assistant's "a2ui" code
// block becomes a live surface view. Each tab keeps the views it built in a
// small cache keyed by (message, block), so that a streamed block is fed
// only its new tail and the user's edits survive the frames; a user action
// becomes draft text in the tab's composer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_a2ui/view/surface_view.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_desktop/markdown/markdown.hpp"
#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_desktop/model/workspace.hpp"
#include "kelvo_ui/window.hpp"

namespace kelvo_desktop::views::surfaces {

// Larger block texts are drawn as code.
inline constexpr std::size_t kMaxSource = 2'097'152;
// Views kept per tab, newest first.
inline constexpr std::size_t kCacheLimit = 32;

// The eight surface colours from the window's chrome: the accent is the
// chrome's selection colour, the ink on it and the danger red the more
// readable of two choices.
kelvo_a2ui::render::SurfaceTheme palette(const model::ChromeColors& colors);

// "Action · " and the action's non-blank userMessage, else its name, else
// "Action"; then its context as compact JSON when that has members.
std::string draft(const kelvo_base::Json& action_message);
// The text to paste after what is typed: a space first when the typed text
// does not end in white space.
std::string paste_text(std::string_view composer, std::string_view draft_text);

// One tab's surfaces.
class Cache {
 public:
  struct Entry {
    std::size_t message = 0;
    std::size_t block = 0;
    std::string source;     // the block text fed so far
    std::size_t consumed = 0;  // bytes of `source` the document took
    std::shared_ptr<kelvo_a2ui::render::SurfaceView> view;
  };
  // Called once for each new view, to subscribe it.
  using Made = std::function<void(kelvo_a2ui::render::SurfaceView&, std::size_t message)>;

  // The view for the block, or none (the block is drawn as code): the text
  // is too large, does not apply, or (finished) holds no "root" component.
  std::shared_ptr<kelvo_a2ui::render::SurfaceView> surface(std::size_t message, std::size_t block,
                                                           std::string_view json, bool streaming,
                                                           const kelvo_a2ui::render::SurfaceTheme& theme,
                                                           const Made& made = {});
  void clear() { entries_.clear(); }
  const std::deque<Entry>& entries() const { return entries_; }

 private:
  std::deque<Entry> entries_;
};

// The window's surfaces, one cache a tab. Actions go to the tab's session
// only while that tab is active and nothing above the conversation takes
// the input.
class Host : public std::enable_shared_from_this<Host> {
 public:
  // `focus_composer` moves the keyboard focus back to the composer.
  Host(model::Workspace& workspace, std::function<void(kelvo_ui::Window&)> focus_composer);

  // At the start of each frame: the window the views draw in; caches of
  // tabs that are gone or show another thread are dropped.
  void begin_frame(kelvo_ui::Window& window);
  kelvo_ui::Window* window() const { return window_; }

  // The surface for an "a2ui" block of message `message` of the tab's view;
  // `changed` runs when the view wants its row measured again.
  std::shared_ptr<kelvo_a2ui::render::SurfaceView> surface(std::uint64_t tab, const model::TabView& view,
                                                           std::size_t message, std::size_t block,
                                                           std::string_view json,
                                                           const kelvo_a2ui::render::SurfaceTheme& theme,
                                                           std::function<void()> changed);

  // What an action of a surface of `tab` does; false when it was dropped.
  bool deliver(std::uint64_t tab, const kelvo_a2ui::document::Action& action, kelvo_ui::Window* window);

  // Link opener for the views (the platform's URL opener by default).
  void set_url_opener(std::function<void(const std::string&)> opener) { url_opener_ = std::move(opener); }

  const Cache* cache(std::uint64_t tab) const;

 private:
  struct TabCache {
    std::string thread;
    Cache cache;
  };
  model::Workspace& ws_;
  std::function<void(kelvo_ui::Window&)> focus_composer_;
  std::function<void(const std::string&)> url_opener_;
  kelvo_ui::Window* window_ = nullptr;
  std::map<std::uint64_t, TabCache> tabs_;
};

// What an assistant ("Kelvo") message's code block in the language "a2ui"
// shows: its live surface in a group named "Agent surface", or none, when
// the block is to be drawn as code.
std::optional<kelvo_ui::Element> code_block(Host& host, std::uint64_t tab, const model::TabView& view,
                                            std::size_t message, std::size_t block, const markdown::Block& b,
                                            const model::ChromeColors& colors, std::function<void()> changed);

}  // namespace kelvo_desktop::views::surfaces
