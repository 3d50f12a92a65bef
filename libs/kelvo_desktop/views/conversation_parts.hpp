// What the conversation's view files share: a tab's transcript state
// between frames and the small pieces they all draw with.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvo_desktop/conversation/history.hpp"
#include "kelvo_desktop/conversation/message.hpp"
#include "kelvo_desktop/conversation/progress.hpp"
#include "kelvo_desktop/conversation/rows.hpp"
#include "kelvo_desktop/markdown/markdown.hpp"
#include "kelvo_desktop/markdown/parts.hpp"
#include "kelvo_desktop/markdown/streamed.hpp"
#include "kelvo_desktop/tool_rows/details.hpp"
#include "kelvo_desktop/views/panels.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;
namespace conv = kelvo_desktop::conversation;
namespace md = kelvo_desktop::markdown;

// A message's parse as the transcript draws it: its blocks, their parts
// (several rows for a long reply) and each part's version.
struct ParsedMessage {
  conv::SharedMessage record;  // held, so that a reused address never shows a stale parse
  std::shared_ptr<const std::vector<md::Block>> blocks;
  md::streamed::Resume resume;  // where the parse of the record's next text takes up this one
  std::vector<md::parts::Part> parts;
  std::vector<std::uint64_t> versions;
  std::uint64_t used = 0;  // the transcript frame that last asked for it
};

// An open tool call's details as made from one record of its message. The
// record is held: the sections' texts and `call` point into it, so that a
// call of megabytes is neither copied nor re-read while it stays the same.
struct CallDetails {
  conv::SharedMessage record;
  const conv::ToolCall* call = nullptr;
  std::shared_ptr<const std::vector<tool_rows::details::Section>> sections;
  std::shared_ptr<const std::string> full_patch;  // an edit's, once shown
  // The open row's panel scrolls; where the reader left it stays while the
  // call does.
  std::shared_ptr<kelvo_ui::ScrollHandle> scroll = std::make_shared<kelvo_ui::ScrollHandle>();
};

// The caret the draft was last scrolled to show: its byte, its top in the
// text and the viewport's width and height.
struct DraftCaret {
  std::size_t index = 0;
  float top = 0;
  float width = 0;
  float height = 0;
  friend bool operator==(const DraftCaret&, const DraftCaret&) = default;
};

struct TranscriptState {
  std::shared_ptr<kelvo_ui::ListState> list = std::make_shared<kelvo_ui::ListState>(0, conv::kEstimatedRowHeight);
  std::string thread;
  conv::Messages messages;  // as the list last took them
  // The list's items (`history.rows`), the turns, jumps and older pages.
  conv::history::History history;
  std::uint64_t older_loaded = 0;  // the snapshot's count when the rows were taken
  // Parsed markdown by message record.
  std::map<const conv::Message*, ParsedMessage> parsed;
  std::uint64_t next_version = 1;
  std::uint64_t frame = 0;     // transcript frames built, for the parses' ages
  std::set<std::string> open;  // open disclosures
  // The details of open tool calls by call id: a big input or output is
  // parsed once per record, not every frame.
  std::map<std::string, CallDetails> details;
  // Where the reader left each open group's activity list, by group key.
  std::map<std::string, std::shared_ptr<kelvo_ui::ScrollHandle>> group_scrolls;
  std::shared_ptr<kelvo_ui::ScrollHandle> group_scroll(const std::string& key) {
    auto& slot = group_scrolls[key];
    if (!slot) slot = std::make_shared<kelvo_ui::ScrollHandle>();
    return slot;
  }
  bool resume_follow = false;  // the reader scrolled down since following stopped
  // The prompt whose turn the app server's stop cut off, marked in its row.
  std::optional<std::size_t> interrupted;
  std::shared_ptr<kelvo_ui::ScrollHandle> draft_scroll = std::make_shared<kelvo_ui::ScrollHandle>();
  std::shared_ptr<std::optional<DraftCaret>> draft_caret_memo = std::make_shared<std::optional<DraftCaret>>();
  std::shared_ptr<kelvo_ui::ScrollHandle> queue_scroll = std::make_shared<kelvo_ui::ScrollHandle>();
  std::shared_ptr<kelvo_ui::ScrollHandle> attachment_scroll = std::make_shared<kelvo_ui::ScrollHandle>();
  // The queued rows' list in the window, as last painted (the drag's
  // scrolling and its pill read it).
  std::shared_ptr<kelvo_ui::Bounds> queue_bounds = std::make_shared<kelvo_ui::Bounds>();
  // The mention popup's list, and what it was last scrolled to show
  // (thread, caret, selection): unchanged, the reader's scrolling stays.
  std::shared_ptr<kelvo_ui::ScrollHandle> mention_scroll = std::make_shared<kelvo_ui::ScrollHandle>();
  std::optional<std::tuple<std::string, std::uint64_t, std::uint64_t, std::size_t>> mention_memo;
  // The session's option panel: where its clicks go, its scroll and the
  // focus of its text box (a stop among the panel's controls).
  std::shared_ptr<views::panels::PanelActions> panel_actions;
  std::shared_ptr<kelvo_ui::ScrollHandle> panel_scroll = std::make_shared<kelvo_ui::ScrollHandle>();
  kelvo_ui::FocusHandle panel_focus = kelvo_ui::FocusHandle().tab_stop(true).tab_index(views::kPanelOrder);
  std::shared_ptr<kelvo_ui::ScrollHandle> welcome_scroll = std::make_shared<kelvo_ui::ScrollHandle>();
  std::shared_ptr<kelvo_ui::ScrollHandle> plan_scroll = std::make_shared<kelvo_ui::ScrollHandle>();
  // Sideways scroll of code bodies and wide tables, by "message/block".
  std::map<std::string, std::shared_ptr<kelvo_ui::ScrollHandle>> sideways;
  std::shared_ptr<kelvo_ui::ScrollHandle> sideways_of(std::size_t message, std::size_t block) {
    auto& slot = sideways[std::to_string(message) + "/" + std::to_string(block)];
    if (!slot) slot = std::make_shared<kelvo_ui::ScrollHandle>();
    return slot;
  }
  // Keyboard stops of code blocks ("copy" and "body" of "message/block"),
  // and where Escape from one gives the keys back (the window's composer).
  std::map<std::string, kelvo_ui::FocusHandle> stops;
  kelvo_ui::FocusHandle stop_of(std::string_view part, std::size_t message, std::size_t block) {
    auto [it, made] = stops.try_emplace(std::string(part) + "/" + std::to_string(message) + "/" + std::to_string(block));
    if (made) it->second.tab_stop(true);
    return it->second;
  }
  kelvo_ui::FocusHandle composer_focus;
  // True while an open menu, switcher or prompt takes the keys: a stop then
  // leaves them to the window.
  std::function<bool()> covered;
  // The welcome page's recent rows, by "backend/thread": keyboard stops too.
  std::map<std::string, kelvo_ui::FocusHandle> recent_stops;
  kelvo_ui::FocusHandle recent_stop(const std::string& backend, const std::string& thread) {
    auto [it, made] = recent_stops.try_emplace(backend + "/" + thread);
    if (made) it->second.tab_stop(true);
    return it->second;
  }
};

inline constexpr model::Rgba kBodyText{0xE2 / 255.0F, 0xE3 / 255.0F, 0xE7 / 255.0F, 1};
inline constexpr model::Rgba kFailure{0xD9 / 255.0F, 0x6C / 255.0F, 0x78 / 255.0F, 1};

// Small pieces (conversation_parts.cpp).
kelvo_ui::EdgesOf<kelvo_ui::Length> centred();
Element label(kelvo_ui::ElementId id, std::string text);
// A small text button of a tool call's details ("Copy output", "Show full
// patch", …).
Element small_control(kelvo_ui::ElementId id, std::string text, const model::ChromeColors& c);
model::Rgba faded_by(const model::Rgba& c, float factor);

// Scrollbars (scrollbars.cpp).
// A thread's history scrollbar between frames: where it was painted, the
// drag under way (where the thumb was taken, the position it reached) and
// the hover.
struct HistoryScrollbar {
  kelvo_ui::Bounds bounds;
  struct Drag {
    float grab = 0.5F;
    float position = 0;
  };
  std::optional<Drag> drag;
  bool hovered = false;
};
std::shared_ptr<HistoryScrollbar> scrollbar_state(kelvo_ui::Window& window, const std::string& thread);
Element history_scrollbar(const std::shared_ptr<TranscriptState>& st, const std::string& thread,
                          const model::ChromeColors& c, kelvo_ui::Window& window);
// `viewport`: the container's height; none where the layout decides it
// (the bar's wrapper is then as tall as the container).
Element small_scrollbar(kelvo_ui::ElementId id, std::shared_ptr<kelvo_ui::ScrollHandle> scroll,
                        const model::Rgba& colour, std::optional<float> viewport = std::nullopt);

// The transcript list kept in step with the session (transcript.cpp).
conv::history::Paging paging_of(const model::TabView& v);
void update_rows(TranscriptState& st, std::vector<conv::progress::Row> rows,
                 const std::vector<conv::SharedMessage>& messages, std::size_t prepended);
const ParsedMessage& parsed_of(TranscriptState& st, const conv::SharedMessage& m, const model::Rgba& accent,
                               const conv::SharedMessage* before = nullptr);
std::vector<conv::progress::Row> with_parts(TranscriptState& st, std::vector<conv::progress::Row> rows,
                                            const std::vector<conv::SharedMessage>& messages,
                                            const std::vector<conv::SharedMessage>& old_messages,
                                            std::size_t prepended, const model::Rgba& accent);
bool sync(TranscriptState& st, const model::TabView& v, const model::Rgba& accent);
// Starts a transcript frame: the parses of short messages that neither of
// the last two frames drew go, the least recently drawn first, while more
// than `kIdleParses` of them are kept; one is parsed again when it shows.
// A long reply's parse stays, since its parts are its rows.
inline constexpr std::size_t kIdleParses = 32;
void begin_parse_frame(TranscriptState& st, std::size_t idle_budget = kIdleParses);
void request_older(model::Workspace& ws, std::uint64_t tab, TranscriptState& st, const model::TabView& v, bool force);
conv::history::Position position_of(const TranscriptState& st);
void apply_move(model::Workspace& ws, std::uint64_t tab, TranscriptState& st, const model::TabView& v,
                const conv::history::Move& move);

// The turn rail (turn_rail.cpp).
void add_turn_rail(Element& viewport, const std::shared_ptr<TranscriptState>& st, const model::TabView& v,
                   const model::ChromeColors& c, kelvo_ui::Window& window, float top);

// A message's blocks and a tool call's details (blocks.cpp).
// `call` is one of `record`'s.
Element patch_block(const conv::SharedMessage& record, const conv::ToolCall& call,
                    const std::shared_ptr<TranscriptState>& st, const model::ChromeColors& c);
CallDetails& details_of(TranscriptState& st, const conv::SharedMessage& record, const conv::ToolCall& call);
std::vector<kelvo_ui::TextHighlight> highlights(const md::Block& b, const std::vector<md::StyleRun>& runs,
                                               const model::Rgba& accent);
// Draws one numbered segment of a message's text, styled by the block's
// runs, fonts and links (all of it monospace for code), selectable.
using SegmentText = std::function<Element(std::size_t segment, const md::Block& styles, const std::string& text,
                                          const kelvo_ui::TextStyle::Resolved& style, bool monospace)>;
Element block_element(const md::Block& b, std::size_t message, std::size_t index, const model::ChromeColors& c,
                      const model::Rgba& accent, TranscriptState& st, std::size_t& segment,
                      const SegmentText& make_text);

// A code block's colours: one run per token of the fence's language, none
// without a language or past 64 KiB.
std::vector<md::StyleRun> syntax_runs(std::string_view code, std::string_view language, const model::ChromeColors& c,
                                      const model::Rgba& accent);
// A table's columns: each as wide as its longest cell wants (counted up to
// 32 characters, at least 6), sharing spare width in that proportion.
struct TableColumn {
  float min_width = 0;
  float weight = 0;
  md::Align align = md::Align::None;
  friend bool operator==(const TableColumn&, const TableColumn&) = default;
};
std::vector<TableColumn> table_columns(const md::kind::Table& table);

// The dots under a text's link labels (their arrows get none), in window
// coordinates for a text drawn at `origin`: 1.5 px squares 3.5 px apart on
// every visual line a label covers, just under the glyphs; `hovered` marks
// the dots of the link under the pointer.
struct LinkDot {
  kelvo_ui::Bounds box;
  bool hovered = false;
};
std::vector<LinkDot> link_dots(const kelvo_ui::ShapedText& shaped, kelvo_ui::Point origin,
                               const std::vector<md::Link>& links, std::optional<std::size_t> hovered);

}  // namespace kelvo_desktop::views
