// The main window's frame, drawn from the `Workspace` every frame: the tab
// bar of projects at the top, the docked thread sidebar and the pane area
// below it, each pane showing its tab's conversation. The view keeps only
// what the element layer needs across frames (focus handles, list scroll);
// every gesture ends in a `Workspace` operation. Its key_down decides the
// window's keys before the session sees any: Ctrl+C copies the transcript
// selection (or a selected draft) and is never sent on.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "kelvo_desktop/markdown/selection.hpp"
#include "kelvo_desktop/model/app_menu.hpp"
#include "kelvo_desktop/model/chrome.hpp"
#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_desktop/model/fps.hpp"
#include "kelvo_desktop/model/geometry.hpp"
#include "kelvo_desktop/model/icons.hpp"
#include "kelvo_desktop/model/keys.hpp"
#include "kelvo_desktop/model/menu_commands.hpp"
#include "kelvo_desktop/model/remote_work.hpp"
#include "kelvo_desktop/model/switcher.hpp"
#include "kelvo_desktop/model/workspace.hpp"
#include "kelvo_desktop/views/surfaces.hpp"
#include "kelvo_ui/element.hpp"
#include "kelvo_ui/focus.hpp"
#include "kelvo_ui/list.hpp"
#include "kelvo_ui/window.hpp"

namespace kelvo_desktop::views {

// What the window's application keys ask of the program (Ctrl+Q quits,
// Ctrl+O opens a folder); an empty function does nothing.
struct AppActions {
  std::function<void()> quit;
  std::function<void()> open_folder;
  // The composer's "Add files": ask for files and attach them to that tab
  // (no button without it).
  std::function<void(std::uint64_t tab)> attach_files;
  // A thread menu's "Choose folder…": ask for one folder and move the thread
  // there (`Workspace::chose_thread_destination`); no entry without it.
  std::function<void(std::uint64_t project, model::Bookmark thread)> choose_folder;
  // "Finder" and "Terminal" of a local project: open its folder in that
  // application (the file manager, the terminal); no entries without it.
  std::function<void(std::string application, std::string folder)> open_in;
  // Ctrl-click on a file link: show this existing file (an absolute,
  // canonical path inside the project) in the file manager.
  std::function<void(std::string path)> reveal;
};

kelvo_ui::Rgba ui_color(const model::Rgba& c);
model::KeyPress key_press(const kelvo_ui::Keystroke& k);

// Layout constants of the bar and the panes.
inline constexpr float kProjectTabHeight = 32;
inline constexpr float kStripHeight = 36;
// The application menu's button and the gap before it.
inline constexpr float kAppMenuButtonRoom = 28;
// The open application menu is drawn over everything but tooltips.
inline constexpr int kMenuLayer = 900;
// The window's Tab order, by these and then by drawing order: the composer, a session panel's controls (the
// panel has the keys while it shows), what the panes and the docked threads hold (the thread list first, the
// composer's row included), the threads' header buttons, the tab bar's buttons, the project strip.
inline constexpr int kComposerOrder = -2;
inline constexpr int kPanelOrder = -1;
inline constexpr int kPaneOrder = 0;
inline constexpr int kThreadsHeaderOrder = 1;
inline constexpr int kTabBarOrder = 2;
inline constexpr int kStripOrder = 3;

// A press inside a menu stays there: the backdrop below would close it.
kelvo_ui::Element& keep_presses(kelvo_ui::Element& menu);
// The layer just under a menu: a press anywhere outside the menu runs
// `close` and reaches nothing beneath.
kelvo_ui::Element menu_backdrop(const char* id, std::function<void(kelvo_ui::Window&)> close);
// A drop-down menu's list box (the application, tab and thread menus): its
// frame, colours and layer, presses kept; the caller places it.
kelvo_ui::Element menu_list(const char* id, const char* label, float width, const model::ChromeColors& colors);
// A dialog's card (the thread dialog, a warning): its frame and colours, as
// wide as the window allows up to 420 px, presses kept inside.
kelvo_ui::Element dialog_card(const char* id, std::string label, float window_width,
                              const model::ChromeColors& colors);
// A modal dialog's layer at `layer`: it dims the window and holds `card`
// near the top; a press beside the card reaches nothing and answers nothing.
kelvo_ui::Element modal_layer(const char* id, int layer, kelvo_ui::Element card);

// A tab's transcript list state (conversation_parts.hpp).
struct TranscriptState;
// A tab's open palette: its results list and the sources seen (palette.cpp).
struct PaletteState;
namespace panels {
struct PanelActions;
}
namespace pictures {
class Pictures;
}

class WorkspaceView {
 public:
  explicit WorkspaceView(model::Workspace& workspace, AppActions actions = {});
  ~WorkspaceView();
  WorkspaceView(const WorkspaceView&) = delete;
  WorkspaceView& operator=(const WorkspaceView&) = delete;

  // Runs the frame's housekeeping on the workspace and builds the root.
  kelvo_ui::Element render(kelvo_ui::Window& window);

  // The root's key-down handling; whether the key was consumed.
  bool key_down(const kelvo_ui::Keystroke& key, kelvo_ui::Window& window);
  // Committed text for the active tab's composer: one key press per
  // character, or one paste when it holds a tab or a line break; control
  // characters are dropped.
  void commit_text(std::string_view text);

  const kelvo_ui::FocusHandle& focus() const { return focus_; }
  // What a screen reader is to be told has the keys, as child indexes down the window's accessibility tree
  // (buttons.cpp): the focused element, the composer's field while the composer has them, and inside the
  // thread list, the project strip or the switcher, the row or tab their keys are on. None when none shows.
  std::optional<std::vector<int>> accessible_focus(const kelvo_ui::Window& window) const;
  // The input method's pending composition, drawn in the composer at the
  // caret until it is committed.
  void set_composition(std::optional<std::string> text) { composition_ = std::move(text); }
  const std::optional<std::string>& composition() const { return composition_; }
  const model::ChromeColors& colors() const { return colors_; }

  // Where the web links of agent surfaces open (the program's browser).
  void set_url_opener(std::function<void(const std::string&)> opener) {
    url_opener_ = opener;
    surfaces_->set_url_opener(std::move(opener));
  }
  // The colour themes the switcher's theme page lists and stores (no theme
  // page without them).
  void set_theme_catalog(std::shared_ptr<model::themes::Catalog> catalog) {
    themes_ = std::move(catalog);
    colors_theme_.reset();
  }
  // Where the switcher's set-up rows run and the remote machines they reach
  // (without them those rows do nothing).
  void set_remote(std::shared_ptr<model::switcher::Background> background, model::checkout::Remote remote,
                  kelvo_base::ProcessOptions lumo_cli, std::function<void(const std::string&)> check_destination,
                  std::shared_ptr<model::compute::Service> cloud = nullptr);
  // The desktop's window-button layout (none: the desktop gives none).
  void set_button_layout(std::optional<model::chrome::ButtonLayout> layout) { button_layout_ = std::move(layout); }
  // The application menu in the window and the frame-rate counter's marker.
  const model::app_menu::State& app_menu() const { return menu_; }
  const std::optional<model::switcher::Switcher>& switcher() const { return switcher_; }
  bool show_fps() const { return show_fps_; }
  // The width of the window buttons at the bar's right end, as last drawn.
  float right_controls_width() const { return right_controls_width_; }

 private:
  kelvo_ui::Element tab_bar(kelvo_ui::Window& window);
  kelvo_ui::Element project_tab(const model::Project& project, std::size_t index, bool active,
                                bool secondary_held, float tab_width);
  // The project's thread list; `floating` for the peek's pane (titled by
  // the project, "Dock threads" docks it).
  kelvo_ui::Element thread_pane(kelvo_ui::Window& window, const model::Project& project, float width,
                                bool floating = false);
  // The thread peek (peek.cpp): its edge strip, handle and floating pane,
  // and the hover that schedules its delayed changes.
  void add_peek(kelvo_ui::Element& body, kelvo_ui::Window& window, const model::Project& project);
  void peek_hover(model::PeekZone zone, bool hovered, kelvo_ui::Window& window);
  // `keyboard_mark`: the row the list's keys are on while the list has them.
  kelvo_ui::Element thread_row(const model::Project& project, std::size_t index, const model::Row& row,
                               kelvo_ui::Window& window, bool keyboard_mark = false);
  // Finishes a key of the thread list: scrolls to its row, opens a row's
  // menu below it, moves the focus.
  void thread_list_key(const model::Workspace::ThreadListKey& out, kelvo_ui::Window& window);
  // The window's navigation keys, as key_down and the focused strip take
  // them: true when one was carried out.
  bool navigation_key(const model::KeyPress& press, kelvo_ui::Window& window);
  // A key over the focused project strip; true when it stops there.
  bool strip_key_down(const kelvo_ui::Keystroke& k, kelvo_ui::Window& window);
  kelvo_ui::Element pane_area(const model::Project* project, float width, float height);
  // A split project's pane: its header (title, split, zoom and close) over
  // the conversation; and the small pane command button.
  kelvo_ui::Element pane_header(const model::Tab& tab, bool active, bool zoomed);
  kelvo_ui::Element pane_control(const model::PaneCommand& command, std::uint64_t tab);
  kelvo_ui::Element conversation(const model::Tab& tab);
  // A thread with nothing to show yet (welcome.cpp): the project and its
  // recent threads to resume.
  kelvo_ui::Element welcome(const model::Tab& tab, const model::TabView& view,
                            std::shared_ptr<kelvo_ui::ScrollHandle> scroll);
  // The tab's open command palette in place of its conversation (palette.cpp).
  kelvo_ui::Element palette_panel(const model::Tab& tab, const model::TabView& view);
  // A named picker of the active tab as a popup at its trigger (picker_popup.cpp).
  std::optional<kelvo_ui::Element> picker_popup(kelvo_ui::Window& window);
  kelvo_ui::Element palette_row(std::uint64_t tab, const model::palette::View& palette, std::size_t index,
                                const std::optional<std::string>* qualifier, const model::ChromeColors& colors,
                                const model::Rgba& accent);
  kelvo_ui::Element transcript_row(const model::Tab& tab, const model::SharedTabView& view,
                                   const std::shared_ptr<TranscriptState>& state, std::size_t index);
  // Beside the dock: "Jump to latest" while scrolled away from the end.
  kelvo_ui::Element jump_gutter(std::uint64_t tab, const std::shared_ptr<TranscriptState>& state,
                                const model::TabView& view);
  // Over the activity line: older history on its way for a jump (with
  // Cancel), or its failure with "Retry history".
  std::optional<kelvo_ui::Element> history_notice(std::uint64_t tab, const std::shared_ptr<TranscriptState>& state,
                                                  const model::TabView& view);
  // The transcript's own keys (Ctrl+Home, Ctrl+End, Ctrl+Alt+Up/Down, Page
  // Up/Down, Escape while a jump waits); whether the key was used.
  bool transcript_key(const kelvo_ui::Keystroke& key, kelvo_ui::Window& window);
  kelvo_ui::Element composer_field(const model::Tab& tab, const model::TabView& view, float height);
  std::optional<kelvo_ui::Element> slash_chips(const model::TabView& view, bool compact);
  // The open mention completion over the composer; a click accepts a row.
  kelvo_ui::Element mention_popup(const model::Tab& tab, const model::TabView& view, float height);
  // The draft's attachments above the field, each with its Remove.
  kelvo_ui::Element attachment_strip(const model::Tab& tab, const model::TabView& view, float height);
  // The queued follow-ups above the composer: click a row to edit it, steer
  // it into the running turn, or delete it.
  kelvo_ui::Element queue_stack(const model::Tab& tab, const model::TabView& view, float height);
  // The open "More actions" menu of a queued row, drawn over everything,
  // and its keys (taken before the composer's); whether the key was used.
  std::optional<kelvo_ui::Element> queue_menu_overlay(kelvo_ui::Window& window);
  bool queue_menu_key(const kelvo_ui::Keystroke& key, kelvo_ui::Window& window);
  // The composer's last row (toolbar.cpp): permissions, model, dictation,
  // and Send, or Steer, Queue and Interrupt while a turn runs.
  kelvo_ui::Element composer_toolbar(const model::Tab& tab, const model::TabView& view);
  // The toolbar's model trigger, wide (the model and its effort) or an icon
  // alone; and the reasoning-effort popup it opens (effort.cpp).
  kelvo_ui::Element model_trigger(const model::Tab& tab, const model::TabView& view, bool wide);
  kelvo_ui::Element effort_panel(const model::Tab& tab, const model::TabView& view);
  kelvo_ui::Element effort_slider(const model::Tab& tab, const model::TabView& view);
  // What the clicks on a tab's option panel send to its session, and its controls' keyboard stops.
  std::shared_ptr<panels::PanelActions> panel_actions(std::uint64_t tab);
  // Tab and Shift+Tab over the active tab's panel move through the window's stops, its controls first,
  // rather than its selection (the arrows move that); whether the key was one.
  bool panel_tab_key(const model::KeyPress& press, kelvo_ui::Window& window);
  // One numbered text segment of a message, with the selection's highlight
  // and the mouse handlers that start and grow it.
  // `owner`, when given, keeps `styles` alive: a segment that is its
  // block's own text is then read there by the handlers, not copied.
  kelvo_ui::Element selectable_segment(std::uint64_t tab, std::size_t message, std::size_t segment,
                                       const markdown::Block& styles, const std::string& text,
                                       const kelvo_ui::TextStyle::Resolved& style, bool monospace,
                                       const model::Rgba& accent, std::shared_ptr<const void> owner = nullptr);
  // The text index nearest a window point, in one segment as laid out.
  using IndexAt = std::function<std::size_t(kelvo_ui::Window&, kelvo_ui::Point)>;
  // A segment's text shaped as it was laid out.
  using Shaper = std::function<std::shared_ptr<const kelvo_ui::ShapedText>(kelvo_ui::Window&)>;
  struct SegmentLayout {
    std::shared_ptr<kelvo_ui::Bounds> where;  // the text's box as last laid out
    Shaper shape;
    IndexAt index_at;
  };
  // Makes a segment's links follow a click, show their target on hover and
  // carry their dotted underlines (links.cpp).
  void add_links(kelvo_ui::Element& e, std::uint64_t tab, std::size_t message, std::size_t segment,
                 const std::vector<markdown::Link>& links, const SegmentLayout& layout);
  // The local project folder a file link may be revealed in: only while the
  // active tab shows its plain conversation (no panel, palette, picker or
  // switcher over it).
  std::optional<std::string> reveal_root() const;
  // Resolves a file link's target off the UI thread, then reveals it or
  // says why it cannot.
  void reveal_file(std::string root, std::string target, kelvo_ui::Window& window);
  // The active tab's selected transcript text, if any.
  std::optional<std::string> copy_selection() const;
  kelvo_ui::Element icon_button(kelvo_ui::ElementId id, std::string glyph, std::string label,
                                std::string tooltip, std::function<void(kelvo_ui::Window&)> action,
                                std::optional<std::string> stop = std::string());
  kelvo_ui::Element icon_button(kelvo_ui::ElementId id, model::Icon icon, std::string label, std::string tooltip,
                                std::function<void(kelvo_ui::Window&)> action,
                                std::optional<std::string> stop = std::string());
  // `stop` names the button's keyboard stop across frames (empty: its id; none: no stop, for a button inside
  // a list or strip that has keys of its own).
  kelvo_ui::Element icon_button_with(kelvo_ui::ElementId id, kelvo_ui::Element content, std::string label,
                                     std::string tooltip, std::function<void(kelvo_ui::Window&)> action,
                                     std::optional<std::string> stop = std::string());
  // Makes `button` a keyboard stop (buttons.cpp): Tab and Shift+Tab reach it in the window's order, a ring
  // shows while the keys hold it, Return or Space presses it and Escape gives the keys back to the composer.
  // `key` names it across frames and is unique in the window; `arrows`: Up and Down move on too, and Page Up
  // and Down go back to the transcript, as the transcript's own buttons do. The ring is the button's border
  // (one is added if it has none), or for `Ring::Outside` (a filled button, whose fill would hide it) drawn
  // just outside it, or for `Ring::Over` drawn over its edge, taking no room from a button laid out in a row.
  enum class Ring : std::uint8_t { Border, Outside, Over };
  kelvo_ui::Element& keyboard_button(kelvo_ui::Element& button, const std::string& key,
                                     std::function<void(kelvo_ui::Window&)> press, bool arrows = false,
                                     Ring ring = Ring::Border);
  // Before a frame: the stops of buttons no longer drawn are dropped, and a focus left on one goes back to
  // the composer.
  void sweep_button_stops(kelvo_ui::Window& window);
  // The application menu: its button in the tab bar, and while open the
  // menu under it with a backdrop that closes it.
  kelvo_ui::Element app_menu_button();
  // The tab bar's "Ctrl+K" pill that opens the switcher.
  kelvo_ui::Element switcher_control();
  kelvo_ui::Element app_menu_popup();
  void run_app_action(model::app_menu::Action action, kelvo_ui::Window& window);
  // The frame-rate badge of the tab bar while the counter is shown.
  kelvo_ui::Element fps_badge(kelvo_ui::Window& window);
  // The chrome's colours follow the active tab's theme.
  void update_colors();
  // After a gesture: the model's redraw flag and the main focus.
  void finish(kelvo_ui::Window& window);
  // The switcher overlay (switcher.cpp): opened and closed by Ctrl+K, its
  // query field above the rows of its page; its keys while open.
  void toggle_switcher(kelvo_ui::Window& window);
  // The switcher on its bookmarked projects (the tab bar's Bookmarks).
  void open_bookmarks(kelvo_ui::Window& window);
  void close_switcher();
  bool switcher_key(const kelvo_ui::Keystroke& key, kelvo_ui::Window& window);
  void choose_switcher_row(std::size_t index, kelvo_ui::Window& window);
  kelvo_ui::Element switcher_overlay(kelvo_ui::Window& window);
  // The switcher's dimmed layer under its card; a press on it closes it.
  kelvo_ui::Element switcher_backdrop(kelvo_ui::Element card);
  // The thread dialog (thread_dialog.cpp): the switcher on its dialog page,
  // for renaming a thread or confirming its deletion.
  void open_thread_dialog(std::uint64_t project, model::Bookmark thread, bool remove, kelvo_ui::Window& window);
  void confirm_thread_dialog(kelvo_ui::Window& window);
  kelvo_ui::Element thread_dialog_card(kelvo_ui::Window& window);
  kelvo_ui::Element thread_dialog_button(std::string label, bool confirm);
  // Warnings of failed user actions ("Could not update thread"): modal, one
  // at a time, each with its detail and one "OK" button (warning.cpp). They
  // are the workspace's prompts unless the program gave it others.
  class WarningPrompts final : public model::Prompts {
   public:
    explicit WarningPrompts(WorkspaceView& view) : view_(view) {}
    void warn(std::string message, std::string detail) override;

   private:
    WorkspaceView& view_;
  };
  struct Warning {
    std::string message;
    std::string detail;
  };
  std::optional<kelvo_ui::Element> warning_overlay(kelvo_ui::Window& window);
  // While a warning shows it takes every key; Enter, Escape or Space close it.
  bool warning_key(const kelvo_ui::Keystroke& key, kelvo_ui::Window& window);
  void dismiss_warning(kelvo_ui::Window& window);
  // Whether a folder's hooks may run (trust.cpp): modal while one waits;
  // Tab and the arrows move between the buttons, Enter or Space answers,
  // Escape is "Not now".
  std::optional<kelvo_ui::Element> trust_overlay(kelvo_ui::Window& window);
  bool trust_key(const kelvo_ui::Keystroke& key, kelvo_ui::Window& window);
  void answer_trust(bool trusted, kelvo_ui::Window& window);
  bool trust_choice_ = false;  // the button Enter presses: true for "Trust this folder"
  // A project tab's menu (tab_menu.cpp), opened by a secondary press on
  // the tab: Bookmark, Move Tab Left and Right, Close Tab.
  void open_tab_menu(std::uint64_t project, kelvo_ui::Point at, kelvo_ui::Window& window);
  bool tab_menu_key(const kelvo_ui::Keystroke& key, kelvo_ui::Window& window);
  void run_tab_menu(std::size_t index, kelvo_ui::Window& window);
  std::optional<kelvo_ui::Element> tab_menu_overlay();
  // A thread's menu (thread_menu.cpp), opened by a secondary press on its
  // sidebar row: its commands, submenus and the colour-label swatches.
  void open_thread_menu(std::uint64_t project, model::Bookmark thread, kelvo_ui::Point at, kelvo_ui::Window& window);
  // A menu, the switcher or a prompt is open and takes every key.
  bool overlay_takes_keys() const;
  void close_thread_menu(kelvo_ui::Window& window);
  std::vector<model::menu::Command> thread_menu_entries() const;
  void run_thread_command(const model::menu::Command& command, kelvo_ui::Window& window);
  void run_thread_swatch(std::size_t position, kelvo_ui::Window& window);
  bool thread_menu_key(const kelvo_ui::Keystroke& key, kelvo_ui::Window& window);
  // The colour-label swatches under a menu's main level, with their caption
  // (the thread menu's, else the project tab menu's).
  kelvo_ui::Element label_swatches(std::optional<model::Label> current, const model::menu::Selection& selection,
                                   bool thread);
  void run_tab_swatch(std::size_t position, kelvo_ui::Window& window);
  std::optional<kelvo_ui::Element> thread_menu_overlay();

  model::Workspace& ws_;
  AppActions actions_;
  // The composer's keys: first in the window's Tab order, so that Tab from it reaches the thread list and
  // the conversation, then the composer's row, the buttons above and the project strip last.
  kelvo_ui::FocusHandle focus_ = kelvo_ui::FocusHandle().tab_stop(true).tab_index(kComposerOrder);
  // The buttons' keyboard stops by key, those drawn since the last sweep, and the order the buttons being
  // built take (the tab bar's come after the panes').
  std::map<std::string, kelvo_ui::FocusHandle> button_stops_;
  std::set<std::string> stops_drawn_;
  int stop_order_ = kPaneOrder;
  model::ChromeColors colors_;
  model::Rgba accent_;  // the conversation's accent, from the same theme
  // The theme `colors_` were made for (inner none: the window's own).
  std::optional<std::optional<std::string>> colors_theme_;
  std::shared_ptr<kelvo_ui::UniformListState> rows_state_ = std::make_shared<kelvo_ui::UniformListState>();
  // The thread list's keyboard focus (a tab stop), and where the list was
  // laid out last (a row's menu opens below the row).
  kelvo_ui::FocusHandle sidebar_focus_ = kelvo_ui::FocusHandle().tab_stop(true);
  // The docked list's row its keys are on, as last drawn while it had them.
  std::optional<std::size_t> list_cursor_;
  // The project strip's keyboard focus (a tab stop) and, by project, where
  // each tab was laid out (its menu opens at the tab's lower left corner).
  // Last in the Tab order: F6 out of the composer reaches the content's
  // stops first (the strip's F6 goes back to the composer).
  kelvo_ui::FocusHandle strip_focus_ = kelvo_ui::FocusHandle().tab_stop(true).tab_index(kStripOrder);
  bool strip_focused_ = false;  // as of the frame being drawn
  std::shared_ptr<std::map<std::uint64_t, kelvo_ui::Bounds>> tab_bounds_ =
      std::make_shared<std::map<std::uint64_t, kelvo_ui::Bounds>>();
  // The strip scrolls sideways when its tabs do not fit. It brings the
  // selected tab into view once after what decides where that tab lands
  // changes (the selection, the projects, the window's width) or the strip
  // takes the focus; a wheel may scroll it away in between.
  struct StripScroll {
    std::shared_ptr<kelvo_ui::ScrollHandle> handle = std::make_shared<kelvo_ui::ScrollHandle>();
    kelvo_ui::Bounds view;  // the strip as last laid out, inside its padding
    bool reveal = false;
    std::tuple<std::uint64_t, std::vector<std::uint64_t>, float> revealed_for;
  };
  std::shared_ptr<StripScroll> strip_scroll_ = std::make_shared<StripScroll>();
  std::shared_ptr<kelvo_ui::Bounds> thread_list_at_ = std::make_shared<kelvo_ui::Bounds>();
  std::shared_ptr<kelvo_ui::InputHandler> input_;
  kelvo_ui::TaskHandle prefix_timer_;
  kelvo_ui::TaskHandle peek_task_;
  // The floating thread pane as last painted: a press outside it slides it out.
  std::shared_ptr<kelvo_ui::Bounds> peek_bounds_ = std::make_shared<kelvo_ui::Bounds>();
  // The active composer's model trigger and permission chip as last painted:
  // where their pickers open.
  std::shared_ptr<kelvo_ui::Bounds> picker_anchor_ = std::make_shared<kelvo_ui::Bounds>();
  std::shared_ptr<kelvo_ui::Bounds> policy_anchor_ = std::make_shared<kelvo_ui::Bounds>();
  // The effort slider as last painted: its pointer reads the levels off it.
  std::shared_ptr<kelvo_ui::Bounds> slider_bounds_ = std::make_shared<kelvo_ui::Bounds>();
  // The tab whose model trigger is under the pointer.
  std::optional<std::uint64_t> hovered_trigger_;
  // Per tab: the transcript list and what the view derived from its rows.
  std::map<std::uint64_t, std::shared_ptr<TranscriptState>> transcripts_;
  std::map<std::uint64_t, std::shared_ptr<PaletteState>> palettes_;
  std::shared_ptr<model::themes::Catalog> themes_;
  // Per tab: the composer toolbar's width as last drawn.
  std::map<std::uint64_t, float> toolbar_widths_;
  std::optional<std::string> composition_;
  // The transcript selection and the tab it was made in; it is drawn and
  // copied only while that tab is the active one.
  markdown::selection::Selection selection_;
  std::uint64_t selection_tab_ = 0;
  // The agent-to-UI surfaces of the tabs' transcripts (surfaces.hpp).
  std::shared_ptr<surfaces::Host> surfaces_;
  bool secondary_held_ = false;
  bool clock_set_ = false;
  model::app_menu::State menu_;
  std::optional<model::switcher::Switcher> switcher_;
  std::optional<model::switcher::RemoteContext> remote_;
  std::function<void(const std::string&)> url_opener_;
  // The link under the pointer (tab, message, segment, link): its dots are
  // drawn in the text colour.
  std::optional<std::tuple<std::uint64_t, std::size_t, std::size_t, std::size_t>> hovered_link_;
  // Outcomes that arrive after the view has gone find this expired.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  struct TabMenu {
    std::uint64_t project = 0;
    kelvo_ui::Point at;
    std::optional<model::menu::Selection> selection;  // none until the keys or the pointer move it
  };
  std::optional<TabMenu> tab_menu_;
  struct ThreadMenu {
    std::uint64_t project = 0;
    model::Bookmark thread;
    kelvo_ui::Point at;
    model::menu::Submenu submenu = model::menu::Submenu::None;
    model::menu::Selection selection;
  };
  std::optional<ThreadMenu> thread_menu_;
  // The project selected when the window first drew its tabs: its tab shows
  // no gleam until another one has been selected.
  std::optional<std::uint64_t> quiet_glint_;
  bool tabs_drawn_ = false;
  std::shared_ptr<kelvo_ui::UniformListState> switcher_rows_ = std::make_shared<kelvo_ui::UniformListState>();
  bool show_fps_ = false;
  std::optional<model::fps::Counter> fps_;
  kelvo_ui::TaskHandle fps_idle_;
  std::optional<model::chrome::ButtonLayout> button_layout_;
  float right_controls_width_ = 0;
  kelvo_ui::Point panes_origin_{0, 48};  // the pane area in the window, as last laid out
  // A queued row's open menu: the tab and thread it belongs to, the row, the
  // click that opened it and the highlighted entry.
  struct QueueMenu {
    std::uint64_t tab = 0;
    std::string thread;
    std::uint64_t row = 0;
    kelvo_ui::Point click;
    std::size_t selected = 0;
  };
  std::optional<QueueMenu> queue_menu_;
  // The conversation's pictures (thumbnails and picture windows), and the
  // window the frame being built is for (rows are built inside its draw).
  std::shared_ptr<pictures::Pictures> pictures_;
  kelvo_ui::Window* window_ = nullptr;
  std::deque<Warning> warnings_;
  WarningPrompts prompts_{*this};
  // Ctrl+A in the composer: the whole draft of that tab is selected while
  // the draft stays as it was; typing or pasting replaces it, Backspace and
  // Delete empty it, Ctrl+C copies it, any other key or a click drops it.
  struct ComposerSelection {
    std::uint64_t tab = 0;
    std::string draft;
  };
  std::optional<ComposerSelection> composer_all_;
  // The selection, while it still matches the active tab's draft.
  const ComposerSelection* composer_selection();
  // Sends the keys that empty the selected draft and drops the selection.
  void replace_selected_draft();
};

}  // namespace kelvo_desktop::views
