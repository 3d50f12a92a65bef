// TuiApp: the terminal UI's application object: a session (session.hpp)
// with the terminal's own view of it: what each drawn frame leaves for the
// mouse (hit areas, link positions, the selectable rows), the mouse
// selection, and the drawing itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_term/terminal.hpp"
#include "kelvo_tui/app/frame/hits.hpp"
#include "kelvo_tui/app/selection.hpp"
#include "kelvo_tui/app/timeline/hyperlinks.hpp"
#include "kelvo_tui/app/session.hpp"
#include "kelvo_tui/keymap.hpp"

namespace kelvo_tui::app {

class TuiApp : public Session {
 public:
  // Fills the object from the thread start-up opened; never fails (each
  // failed request falls back to its default).
  static kelvo_base::Task<std::unique_ptr<TuiApp>> from_thread_parts(Client client, ProjectRoot root,
                                                                     std::shared_ptr<RemoteHost> remote_host,
                                                                     ThreadParts parts);
  // Opens the project and one thread on the app server as the start-up
  // choice says, then builds the object. Throws kelvo_base::Error.
  static kelvo_base::Task<std::unique_ptr<TuiApp>> start_in_project(Client client, ProjectRoot root,
                                                                    std::string model_ref, TuiStartup startup,
                                                                    std::shared_ptr<RemoteHost> remote_host);

  // --- the terminal's own input (see Session::handle_input_event;
  // mouse_input.cpp, input_events.cpp)
  void focus_changed() override;
  void super_key(kelvo_term::ModifierKey key, bool held) override;
  void handle_mouse(const kelvo_term::MouseEvent& mouse) override;
  kelvo_base::Task<bool> key_event(kelvo_term::KeyEvent key) override;
  // The terminal's keymap: every key event's one owner by a fixed
  // precedence, from the modal dialogs down to the composer, with the
  // terminal's global shortcuts below the layers that take every key. True
  // only when the user confirmed quitting.
  kelvo_base::Task<bool> handle_key_event(kelvo_term::KeyEvent key);
  kelvo_base::Task<bool> take_shortcut_key(kelvo_term::KeyEvent key) override;
  // The global shortcuts: the provider popup's and the palette's keys, the
  // event log, the plan panel, Ctrl+C, the policy mode; true when one took
  // the key.
  kelvo_base::Task<bool> take_terminal_shortcut(kelvo_term::KeyEvent key);
  // The open palette's keys and the keymap's palette key; true when claimed.
  kelvo_base::Task<bool> claim_palette_key(kelvo_term::KeyEvent key);
  // Over a tool approval the keymap's policy-mode key still cycles the
  // mode, before the approval's own keys; true when it did.
  kelvo_base::Task<bool> take_mode_key_over_approval(kelvo_term::KeyEvent key);
  // Every action's keys: the palette's and the policy mode's as the user
  // bound them ([tui.keymap]), the rest fixed; the help dialog shows them
  // all.
  keymap::Keymap keymap;
  // A Control or Super click on a timeline link opens it; true when the
  // event hit a link, opened or not.
  bool handle_transcript_link(const kelvo_term::MouseEvent& mouse);
  // Left press, drag and release over the last frame's timeline rows; a
  // release after a drag copies the marked text. True when it took the event.
  bool handle_mouse_selection(const kelvo_term::MouseEvent& mouse);
  // The super keys held, for modified link clicks.
  bool left_super_held = false;
  bool right_super_held = false;
  std::vector<mouse_interaction::SelectableLine> selectable_lines;
  std::optional<mouse_interaction::MouseSelection> mouse_selection;

  // --- drawing (render.cpp and each part's own file)
  // Draws the whole view.
  void render(kelvo_term::Frame& frame);
  // The pop-ups and dialogs over the frame, in a fixed order, the last on top.
  void render_overlays(kelvo_term::Frame& frame, kelvo_term::Rect area);
  void render_roadmap_frame(kelvo_term::Frame& frame, kelvo_term::Rect area);
  // Frame steps: the timeline rows the next mouse event is judged against
  // (and the selection's highlight), the overlay, the copied indicator.
  void record_selectable_rows(kelvo_term::Buffer& buf, kelvo_term::Rect timeline_area);
  void render_source_copy_overlay(kelvo_term::Buffer& buf, kelvo_term::Rect area);
  void render_copied_indicator(kelvo_term::Buffer& buf, kelvo_term::Rect composer_area);
  // Clamps the selection to this frame's matches and draws the palette.
  void render_palette_overlay(kelvo_term::Buffer& buf, kelvo_term::Rect area);
  void render_provider_popup(kelvo_term::Buffer& buf, kelvo_term::Rect area);
  void render_context_window_editor(kelvo_term::Buffer& buf, kelvo_term::Rect area);

  // --- the frame: what each drawn frame leaves for the mouse, replaced by
  // the next one
  std::uint16_t frame_width = 0;
  // The width of the timeline as last drawn.
  std::uint16_t last_render_width = 0;
  std::vector<frame::QueuedPromptButton> queued_prompt_hits;
  std::vector<frame::ImageRemoveButton> image_remove_buttons;
  // The queued-input button under the mouse: queue position and kind.
  std::optional<std::pair<std::size_t, frame::QueuedPromptButton::Kind>> hovered_queued_button;
  // Where the last frame's links are, for modified clicks.
  timeline::LinkHits link_hits;
  // The picture previews' escape sequences of the last render, written to
  // the terminal after the frame's cells (the cell buffer refuses them).
  std::string frame_graphics;
  // Absent while no plan counter is drawn.
  std::optional<kelvo_term::Rect> plan_counter_hit_area;

 private:
  TuiApp() = default;
};

}  // namespace kelvo_tui::app
