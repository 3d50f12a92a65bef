// The transcript as one virtual list kept in step with the session's
// snapshots: rows patched in place, older pages, moves, the jump gutter, the
// history notice and the transcript's keys.
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>

#include "kelvo_desktop/composer/composer.hpp"
#include "kelvo_desktop/conversation/progress.hpp"
#include "kelvo_desktop/conversation/mentions.hpp"
#include "kelvo_desktop/conversation/queue.hpp"
#include "kelvo_desktop/conversation/activity.hpp"
#include "kelvo_desktop/conversation/history.hpp"
#include "kelvo_desktop/conversation/rail.hpp"
#include "kelvo_desktop/conversation/rows.hpp"
#include "kelvo_desktop/conversation/scrollbar.hpp"
#include "kelvo_desktop/images/gallery.hpp"
#include "kelvo_desktop/images/thumbnails.hpp"
#include "kelvo_desktop/markdown/markdown.hpp"
#include "kelvo_desktop/markdown/parts.hpp"
#include "kelvo_desktop/markdown/selection.hpp"
#include "kelvo_desktop/tool_rows/details.hpp"
#include "kelvo_desktop/tool_rows/patch.hpp"
#include "kelvo_desktop/tool_rows/summary.hpp"
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/panels.hpp"
#include "kelvo_desktop/views/pictures.hpp"
#include "kelvo_desktop/views/conversation_parts.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

conv::history::Paging paging_of(const model::TabView& v) {
  return conv::history::Paging{v.has_older_history, v.loading_older, v.history_error, v.history_cursor};
}

// Brings the list in step with new rows: rows of older messages go in at
// the top, only the changed stretch is measured again, the changed tail is
// replaced, and the row the reader looks at stays put.
void update_rows(TranscriptState& st, std::vector<conv::progress::Row> rows,
                 const std::vector<conv::SharedMessage>& messages, std::size_t prepended) {
  namespace hi = conv::history;
  const kelvo_ui::ListState::Position at = st.list->position();
  const hi::Plan plan = hi::plan_update(st.history.rows, rows, prepended, st.messages, messages,
                                        {at.item, at.offset, st.list->follow_tail()});
  if (plan.front > 0) st.list->splice(0, 0, plan.front);
  if (plan.remeasure) {
    for (std::size_t i = plan.remeasure->first; i <= plan.remeasure->second; ++i) st.list->remeasure(i);
  }
  if (plan.splice) st.list->splice(plan.splice->start, plan.splice->old_count, plan.splice->new_count);
  if (plan.estimate) st.list->set_estimated_height(conv::kEstimatedRowHeight);
  if (plan.scroll) st.list->scroll_to({plan.scroll->row, plan.scroll->offset});
  if (st.list->follow_tail() && messages.size() != st.messages.size()) st.history.pending_jump.reset();
  hi::set_rows(st.history, std::move(rows), messages, prepended);
}

namespace {

// Long replies are parsed when their rows are made, since their rows are
// their parts; the others when first drawn.
bool drawn_in_parts(const conv::Message& m) {
  return conv::row_look(m).body == conv::Body::Markdown && m.text.size() >= md::parts::kSplitWeight;
}

}  // namespace

// The message's parse, made now if the cache lacks this record. A part that
// draws as the same part of the message's previous record (`before`) keeps
// that part's version.
const ParsedMessage& parsed_of(TranscriptState& st, const conv::SharedMessage& m, const model::Rgba& accent,
                               const conv::SharedMessage* before) {
  ParsedMessage& slot = st.parsed[m.get()];
  slot.used = st.frame;
  if (slot.record == m && slot.blocks) return slot;
  slot.record = m;
  const ParsedMessage* old = nullptr;
  if (before && *before && before->get() != m.get()) {
    const auto found = st.parsed.find(before->get());
    if (found != st.parsed.end() && found->second.record == *before && found->second.blocks) old = &found->second;
  }
  // A streamed reply's earlier blocks are taken over from its previous
  // record's parse: a frame parses only what the delta can change.
  std::optional<md::streamed::Previous> previous;
  if (old) previous.emplace(md::streamed::Previous{old->record->text, *old->blocks, old->resume});
  slot.blocks = std::make_shared<const std::vector<md::Block>>(
      md::streamed::parse(m->text, accent, slot.resume, previous ? &*previous : nullptr));
  slot.parts = md::parts::split(*slot.blocks);
  slot.versions.assign(slot.parts.size(), 0);
  for (std::size_t k = 0; k < slot.parts.size(); ++k) {
    const bool kept = old && k < old->parts.size() &&
                      md::parts::same_part(*old->blocks, old->parts[k], *slot.blocks, slot.parts[k]);
    slot.versions[k] = kept ? old->versions[k] : st.next_version++;
  }
  return slot;
}

void begin_parse_frame(TranscriptState& st, std::size_t idle_budget) {
  ++st.frame;
  // A thread's short replies and prompts would otherwise each keep a parse
  // for as long as the thread is open.
  std::vector<std::pair<std::uint64_t, const conv::Message*>> idle;
  for (const auto& [record, parsed] : st.parsed) {
    if (parsed.used + 2 >= st.frame || !parsed.record || drawn_in_parts(*parsed.record)) continue;
    idle.emplace_back(parsed.used, record);
  }
  if (idle.size() <= idle_budget) return;
  const auto cut = idle.begin() + static_cast<std::ptrdiff_t>(idle.size() - idle_budget);
  std::nth_element(idle.begin(), cut, idle.end());
  for (auto it = idle.begin(); it != cut; ++it) st.parsed.erase(it->second);
}

// The rows of a projection with each long reply's row split into its parts.
// `old_messages` and `prepended` find a message's previous record.
std::vector<conv::progress::Row> with_parts(TranscriptState& st, std::vector<conv::progress::Row> rows,
                                            const std::vector<conv::SharedMessage>& messages,
                                            const std::vector<conv::SharedMessage>& old_messages,
                                            std::size_t prepended, const model::Rgba& accent) {
  std::vector<conv::progress::Row> out;
  out.reserve(rows.size());
  for (conv::progress::Row& row : rows) {
    const auto* mr = std::get_if<conv::progress::MessageRow>(&row);
    if (!mr || mr->message >= messages.size() || !messages[mr->message] || !drawn_in_parts(*messages[mr->message])) {
      out.push_back(std::move(row));
      continue;
    }
    const std::size_t ix = mr->message;
    const conv::SharedMessage* before =
        ix >= prepended && ix - prepended < old_messages.size() ? &old_messages[ix - prepended] : nullptr;
    const ParsedMessage& p = parsed_of(st, messages[ix], accent, before);
    for (std::size_t k = 0; k < p.parts.size(); ++k) {
      out.push_back(conv::progress::MessageRow{ix, k, p.parts.size(), p.versions[k]});
    }
  }
  return out;
}

namespace {

bool same_messages(const std::vector<conv::SharedMessage>& a, const std::vector<conv::SharedMessage>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// Keeps the list in step with the snapshot: a new thread starts afresh at
// its end; otherwise the rows are patched (`update_rows`), so a streamed
// reply re-measures only itself and an older page leaves the reader where
// they were. Whether anything changed.
bool sync(TranscriptState& st, const model::TabView& v, const model::Rgba& accent) {
  namespace hi = conv::history;
  bool replaced = false;
  const std::size_t prepended = v.older_loaded > st.older_loaded ? v.older_loaded - st.older_loaded : 0;
  if (v.thread_id != st.thread) {
    replaced = true;
    st.thread = v.thread_id;
    st.messages.clear();
    st.parsed.clear();
    st.open.clear();
    st.details.clear();
    st.group_scrolls.clear();
    st.history = hi::History{};
    auto rows = with_parts(st, conv::progress::project(v.messages, {}), v.messages, {}, 0, accent);
    st.list->reset(rows.size());
    st.list->set_estimated_height(conv::kEstimatedRowHeight);
    st.list->set_follow_tail(true);
    hi::set_rows(st.history, std::move(rows), v.messages, 0);
  } else if (!same_messages(st.messages, v.messages)) {
    update_rows(st,
                with_parts(st, conv::progress::project(v.messages, st.history.rows, prepended), v.messages,
                           st.messages, prepended, accent),
                v.messages, prepended);
    replaced = true;
  }
  st.older_loaded = v.older_loaded;
  hi::settle_error(st.history, paging_of(v));
  if (!replaced) return false;
  // Parses of messages no longer shown go. A streamed delta replaces one
  // record or two: those alone are looked for, unless many changed.
  std::vector<const conv::Message*> replaced_records;
  for (std::size_t i = 0; i < st.messages.size() && replaced_records.size() <= 8; ++i) {
    const std::size_t j = i + prepended;
    if (j >= v.messages.size() || v.messages[j] != st.messages[i]) replaced_records.push_back(st.messages[i].get());
  }
  st.messages = v.messages;
  if (replaced_records.size() <= 8) {
    for (const conv::Message* gone : replaced_records) {
      const bool shown = std::any_of(v.messages.begin(), v.messages.end(),
                                     [gone](const conv::SharedMessage& m) { return m.get() == gone; });
      if (!shown) st.parsed.erase(gone);
    }
    return replaced;
  }
  std::unordered_set<const conv::Message*> live;
  live.reserve(v.messages.size());
  for (const conv::SharedMessage& m : v.messages) live.insert(m.get());
  std::erase_if(st.parsed, [&](const auto& entry) { return !live.contains(entry.first); });
  return replaced;
}

// Asks the tab's session for the next older page when that is allowed.
void request_older(model::Workspace& ws, std::uint64_t tab, TranscriptState& st, const model::TabView& v, bool force) {
  const conv::history::Paging p = paging_of(v);
  if (!conv::history::may_request_older(st.history, p, force)) return;
  ws.send_to(tab, model::tab_input::LoadOlder{v.thread_id});
  conv::history::requested(st.history, p);
}

conv::history::Position position_of(const TranscriptState& st) {
  const kelvo_ui::ListState::Position at = st.list->position();
  return {at.item, at.offset, st.list->follow_tail(), st.list->viewport_height(), st.history.rows.size()};
}

// Carries out a move of the transcript.
void apply_move(model::Workspace& ws, std::uint64_t tab, TranscriptState& st, const model::TabView& v,
                const conv::history::Move& move) {
  if (move.row) st.list->scroll_to({*move.row, 0});
  if (move.follow_end) st.list->set_follow_tail(true);
  if (move.scroll_by) st.list->scroll_by(*move.scroll_by);
  if (move.request_older) request_older(ws, tab, st, v, true);
}

Element WorkspaceView::jump_gutter(std::uint64_t tab, const std::shared_ptr<TranscriptState>& st,
                                   const model::TabView& v) {
  // "Jump to latest" while the reader has scrolled away from the end.
  const auto wanted = [](const TranscriptState& s) {
    return !s.history.rows.empty() && !s.list->follow_tail() && s.list->max_scroll() > 0 && !s.list->at_tail();
  };
  const bool shown = wanted(*st);
  Element gutter = kelvo_ui::div();
  gutter.w(px(30)).flex_none().flex_row().justify_center().padding({0, 0, 14, 0});
  // The list moves during layout, after this was built: a frame more when
  // the button should have changed.
  gutter.on_paint([weak = std::weak_ptr<TranscriptState>(st), shown, wanted](kelvo_ui::Bounds, kelvo_ui::Scene&,
                                                                              kelvo_ui::Window& w) {
    auto s = weak.lock();
    if (s && wanted(*s) != shown) w.refresh();
  });
  if (!shown) return gutter;
  const std::string thread = v.thread_id;
  Element button = icon_button("history-latest", model::Icon::ArrowDown, "Jump to latest", "Jump to latest  Ctrl+End",
                               [this, tab, st](kelvo_ui::Window& w) {
                                 const model::Tab* t = ws_.tab(tab);
                                 if (!t || !t->view) return;
                                 apply_move(ws_, tab, *st, *t->view,
                                            conv::history::jump(st->history, conv::history::Jump::Latest, 0,
                                                                position_of(*st), t->view->has_older_history));
                                 w.refresh();
                               },
                               "history-latest#" + std::to_string(tab));
  button.size(px(24)).aria_shortcut("Control+End");
  gutter.child(std::move(button));
  return gutter;
}

std::optional<Element> WorkspaceView::history_notice(std::uint64_t tab, const std::shared_ptr<TranscriptState>& st,
                                                     const model::TabView& v) {
  const model::ChromeColors& c = colors_;
  switch (conv::history::notice(st->history, paging_of(v))) {
    case conv::history::Notice::Loading: {
      Element cancel = icon_button("history-cancel", model::Icon::Close, "Cancel jump", "Cancel jump  Esc",
                                   [st](kelvo_ui::Window& w) {
                                     st->history.loading = conv::history::Loading::Idle;
                                     w.refresh();
                                   },
                                   "history-cancel#" + std::to_string(tab));
      cancel.size(px(24)).aria_shortcut("Escape");
      Element row = kelvo_ui::div();
      row.flex_row()
          .items_center()
          .min_w(px(0))
          .gap(2)
          .px_pad(12)
          .text_size(11)
          .text_color(ui_color(c.muted))
          .child(std::move(cancel))
          .child(label("history-progress", "Loading earlier messages\u2026").min_w(px(0)).truncate());
      return row;
    }
    case conv::history::Notice::Retry: {
      const std::string error = v.history_error.value_or("");
      Element retry = small_control("history-retry", "Retry history", c);
      retry.self_align(kelvo_ui::Align::Start)
          .text_size(11)
          .text_color(ui_color(c.muted))
          .tooltip([error, c] { return chrome::tooltip(error, c); })
          .on_click([this, tab, st](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
            const model::Tab* t = ws_.tab(tab);
            if (!t || !t->view) return;
            apply_move(ws_, tab, *st, *t->view,
                       conv::history::jump(st->history, conv::history::Jump::Older, 0, position_of(*st),
                                           t->view->has_older_history));
            finish(cx.window());
          });
      keyboard_button(retry, "history-retry#" + std::to_string(tab), [this, tab, st](kelvo_ui::Window&) {
        const model::Tab* t = ws_.tab(tab);
        if (!t || !t->view) return;
        apply_move(ws_, tab, *st, *t->view,
                   conv::history::jump(st->history, conv::history::Jump::Older, 0, position_of(*st),
                                       t->view->has_older_history));
      }, true, Ring::Over);
      return retry;
    }
    case conv::history::Notice::None: break;
  }
  return std::nullopt;
}

bool WorkspaceView::transcript_key(const kelvo_ui::Keystroke& k, kelvo_ui::Window& window) {
  namespace hi = conv::history;
  const model::Tab* tab = ws_.tab(ws_.active_tab);
  if (!tab || !tab->view || tab->view->mode != 2 || tab->view->panel || tab->view->picker_open ||
      !tab->view->mentions.empty()) {
    return false;
  }
  const auto found = transcripts_.find(tab->id);
  if (found == transcripts_.end() || !found->second || found->second->thread != tab->view->thread_id) return false;
  TranscriptState& st = *found->second;
  const auto& m = k.modifiers;
  const bool ctrl = m.control && !m.platform && !m.shift;
  std::optional<hi::Jump> kind;
  float amount = 0;
  if (ctrl && !m.alt && k.key == "home") kind = hi::Jump::First;
  if (ctrl && !m.alt && k.key == "end") kind = hi::Jump::Latest;
  if (ctrl && m.alt && k.key == "up") kind = hi::Jump::Previous;
  if (ctrl && m.alt && k.key == "down") kind = hi::Jump::Next;
  if (!m.shift && !m.control && !m.alt && !m.platform && (k.key == "pageup" || k.key == "pagedown")) {
    kind = hi::Jump::Page;
    amount = k.key == "pageup" ? -1 : 1;
    // Paged back down to the end, the list follows it again.
    st.resume_follow = amount > 0;
  }
  if (k.key == "escape" && m == kelvo_ui::Modifiers{} && st.history.loading != hi::Loading::Idle) kind = hi::Jump::Cancel;
  if (!kind) return false;
  apply_move(ws_, tab->id, st, *tab->view,
             hi::jump(st.history, *kind, amount, position_of(st), tab->view->has_older_history));
  window.refresh();
  return true;
}

}  // namespace kelvo_desktop::views
