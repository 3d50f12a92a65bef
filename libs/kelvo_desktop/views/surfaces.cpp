/*
 * Turns "a2ui" code blocks in agent messages into live surfaces, and the actions taken on them
 * into text for the composer. A block passes from code_block through the Host, which keeps one
 * cache per tab, to a Cache that reuses the view built in earlier frames and feeds it only the
 * text that is new. Actions travel the other way: the view calls back into the Host, which pastes
 * a draft into the tab's composer. begin_frame has to run before blocks are drawn, because it
 * supplies the window that rendering and the callbacks use. The callbacks hold the Host weakly, so
 * it must be owned by a shared_ptr for them to do anything.
 */
#include "kelvo_desktop/views/surfaces.hpp"

#include <algorithm>
#include <exception>

#include "kelvo_a2ui/json_text.hpp"

namespace kelvo_desktop::views::surfaces {

namespace {

namespace a2r = kelvo_a2ui::render;

kelvo_ui::Hsla hsla(const model::Rgba& c) { return kelvo_ui::to_hsla(kelvo_ui::Rgba{c.r, c.g, c.b, c.a}); }

// True for an empty string as well, which both the leftover-text check and the userMessage
// fallback rely on.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

// One surface with a component called "root" is enough, even if others in the document lack it.
bool has_root(const a2r::SurfaceView& view) {
  const auto& all = view.document().surfaces();
  return std::any_of(all.begin(), all.end(), [](const auto& s) { return s.component("root") != nullptr; });
}

}  // namespace

a2r::SurfaceTheme palette(const model::ChromeColors& c) {
  a2r::SurfaceTheme t;
  t.background = hsla(c.background);
  // The panel colour is the text colour at 5% over the background, so it shifts towards light on a
  // dark theme and towards dark on a light one.
  t.surface = hsla(model::over(c.text, 0.05F, c.background));
  t.text = hsla(c.text);
  t.muted = hsla(c.muted);
  t.border = hsla(c.border);
  t.accent = hsla(c.selection);
  const model::Rgba white{1, 1, 1, 1};
  const model::Rgba near_black = model::rgb_hex(0x141414);
  const double on_accent = model::relative_luminance(c.selection);
  // Takes whichever ink contrasts more with the selection colour, and white on a tie. A black
  // selection gets white text, a white one gets near black.
  t.accent_text = hsla(model::contrast(model::relative_luminance(white), on_accent) >=
                               model::contrast(model::relative_luminance(near_black), on_accent)
                           ? white
                           : near_black);
  const model::Rgba light_red = model::rgb_hex(0xF87171);
  const model::Rgba dark_red = model::rgb_hex(0xB91C1C);
  const double under = model::relative_luminance(c.background);
  // The same choice between two reds, measured against the background: a black background takes
  // the light red, a white one the dark red.
  t.danger = hsla(model::contrast(model::relative_luminance(light_red), under) >=
                          model::contrast(model::relative_luminance(dark_red), under)
                      ? light_red
                      : dark_red);
  return t;
}

// Picks the first usable wording: a userMessage that is not blank, then the name, then the word
// "Action". A name of "save" with no context gives "Action · save". A context is appended as
// compact JSON only if it is a non-empty object, and a message without an action still yields a
// complete line.
std::string draft(const kelvo_base::Json& message) {
  const kelvo_base::Json* action = message.find("action");
  std::string out = "Action \u00B7 ";
  const kelvo_base::Json* user = action ? action->find("userMessage") : nullptr;
  const kelvo_base::Json* name = action ? action->find("name") : nullptr;
  if (user && user->is_string() && !blank(user->get_string())) {
    out += user->get_string();
  } else if (name && name->is_string()) {
    out += name->get_string();
  } else {
    out += "Action";
  }
  const kelvo_base::Json* context = action ? action->find("context") : nullptr;
  if (context && context->is_object() && !context->empty()) {
    out += ' ';
    out += kelvo_a2ui::json_text::compact(*context);
  }
  return out;
}

// Returns only what is to be added, not the whole composer text. After "hello" the draft gets a
// leading space; after "hello " or an empty composer it gets none.
std::string paste_text(std::string_view composer, std::string_view draft_text) {
  std::string out;
  if (!composer.empty() && !blank(composer.substr(composer.size() - 1))) out += ' ';
  out += draft_text;
  return out;
}

// Finds the view for a block by its message and block index, or builds one, then brings it up to
// date with the text. The entry is taken out of the list while it is worked on and put back at the
// front at the end, so the list runs from most to least recently used and a failed update leaves
// nothing half-read behind.
std::shared_ptr<a2r::SurfaceView> Cache::surface(std::size_t message, std::size_t block, std::string_view json,
                                                 bool streaming, const a2r::SurfaceTheme& theme, const Made& made) {
  if (json.size() > kMaxSource) return nullptr;
  std::optional<Entry> entry;
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.message == message && e.block == block; });
  if (found != entries_.end()) {
    // Kept only while the new text extends what it was built from.
    if (json.starts_with(found->source)) entry = std::move(*found);
    entries_.erase(found);
  }
  if (!entry) {
    kelvo_a2ui::document::Document doc;
    std::size_t consumed = 0;
    // A failed parse is not remembered, so the same text is tried again on the next call. That
    // lets a block recover as more of it arrives.
    try {
      consumed = doc.append_json(json, streaming);
    } catch (const std::exception&) {
      // a surface that does not read is not shown
      return nullptr;
    }
    Entry fresh;
    fresh.message = message;
    fresh.block = block;
    fresh.source = std::string(json);
    fresh.consumed = consumed;
    fresh.view = a2r::SurfaceView::create(std::move(doc), theme);
    // Runs once per view, at creation. Attaching the handlers on every call would deliver one
    // action several times.
    if (made) made(*fresh.view, message);
    entry = std::move(fresh);
  }
  // Starts at the first character not yet consumed, not at the end of the old text: with 40 of 60
  // characters consumed and the text now 75 long, the last 35 are passed on. The min keeps substr
  // from throwing when consumed exceeds the length.
  const std::string_view rest = json.substr(std::min(entry->consumed, json.size()));
  // The second condition covers a stream that ends without new text: an unfinished tail left over
  // from streaming is then read once more as final input.
  if (entry->source != json || (!streaming && !blank(rest))) {
    try {
      entry->consumed += entry->view->append_json(rest, streaming);
    } catch (const std::exception&) {
      return nullptr;  // the entry is dropped: the next frame starts afresh
    }
    entry->source = std::string(json);
  }
  entry->view->set_theme(theme);
  // Copied before the entry is moved into the list, since the entry can't be used after that.
  auto view = entry->view;
  entries_.push_front(std::move(*entry));
  if (entries_.size() > kCacheLimit) entries_.resize(kCacheLimit);
  // While streaming, a surface may be shown before its root has arrived. Once the text is final,
  // one without a root is withheld, though its entry stays cached.
  if (streaming || has_root(*view)) return view;
  return nullptr;
}

Host::Host(model::Workspace& workspace, std::function<void(kelvo_ui::Window&)> focus_composer)
    : ws_(workspace), focus_composer_(std::move(focus_composer)) {}

// Records the window for this frame and drops the caches of closed tabs. erase returns the next
// iterator, so the loop must not advance again after it.
void Host::begin_frame(kelvo_ui::Window& window) {
  window_ = &window;
  for (auto it = tabs_.begin(); it != tabs_.end();) {
    const model::Tab* tab = ws_.tab(it->first);
    it = tab ? std::next(it) : tabs_.erase(it);
  }
}

std::shared_ptr<a2r::SurfaceView> Host::surface(std::uint64_t tab, const model::TabView& view, std::size_t message,
                                                std::size_t block, std::string_view json,
                                                const a2r::SurfaceTheme& theme, std::function<void()> changed) {
  TabCache& slot = tabs_[tab];
  // Entries are keyed by position in the conversation. After a change of thread the same indices
  // mean other messages, so the old views have to go.
  if (slot.thread != view.thread_id) {
    slot.cache.clear();
    slot.thread = view.thread_id;
  }
  // Only the last message of a working tab can still grow: with 5 messages that is index 4. Blocks
  // in earlier messages are read as final.
  const bool streaming = view.working && message + 1 == view.messages.size();
  // The Host owns the cache, the cache owns the view and the view owns these callbacks. A strong
  // pointer here would close that circle and keep them all alive.
  std::weak_ptr<Host> weak = weak_from_this();
  return slot.cache.surface(message, block, json, streaming, theme,
                            [weak, tab, changed = std::move(changed)](a2r::SurfaceView& made, std::size_t) {
                              made.subscribe([weak, tab](const kelvo_a2ui::document::Action& action) {
                                if (auto host = weak.lock()) host->deliver(tab, action, host->window_);
                              });
                              // Out of the frame that is being built: the row is measured
                              // again and drawn in the next one.
                              made.set_on_change([weak, changed] {
                                auto host = weak.lock();
                                if (!host || !host->window_) return;
                                host->window_->executor().post([weak, changed] {
                                  auto h = weak.lock();
                                  if (!h) return;
                                  if (changed) changed();
                                  if (h->window_) h->window_->refresh();
                                });
                              });
                              made.set_url_opener([weak](const std::string& url) {
                                auto host = weak.lock();
                                if (host && host->url_opener_) host->url_opener_(url);
                              });
                            });
}

// Accepts an action only while its tab is the active one, with no switcher, panel or picker open;
// otherwise it returns false and changes nothing. The text goes in as a paste, after which the
// composer is focused if there is a window.
bool Host::deliver(std::uint64_t tab, const kelvo_a2ui::document::Action& action, kelvo_ui::Window* window) {
  const model::Tab* t = ws_.tab(tab);
  if (!t || tab != ws_.active_tab || ws_.switcher_open || !t->view || t->view->panel || t->view->picker_open) {
    return false;
  }
  ws_.send_to(tab, model::tab_input::Paste{paste_text(t->view->composer, draft(action.message))});
  if (window) {
    if (focus_composer_) focus_composer_(*window);
    window->refresh();
  }
  return true;
}

// Null for a tab that has drawn no surface yet. The pointer leads into the tab's slot, so don't
// keep it past begin_frame, which may erase that slot.
const Cache* Host::cache(std::uint64_t tab) const {
  const auto it = tabs_.find(tab);
  return it == tabs_.end() ? nullptr : &it->second.cache;
}

std::optional<kelvo_ui::Element> code_block(Host& host, std::uint64_t tab, const model::TabView& view,
                                            std::size_t message, std::size_t block, const markdown::Block& b,
                                            const model::ChromeColors& colors, std::function<void()> changed) {
  const auto* code = std::get_if<markdown::kind::Code>(&b.kind);
  // The index is checked before the message is read, so the order of these tests matters. Each
  // refusal returns nullopt, as does a surface that can't be shown, which leaves the caller to
  // present the block in another way.
  if (!code || code->language != "a2ui" || !host.window() || message >= view.messages.size() ||
      view.messages[message]->role != "Kelvo") {
    return std::nullopt;
  }
  auto surface = host.surface(tab, view, message, block, b.text, palette(colors), std::move(changed));
  if (!surface) return std::nullopt;
  kelvo_ui::Element e = kelvo_ui::div();
  e.id(kelvo_ui::ElementId("a2ui-" + std::to_string(message), block))
      .role(kelvo_ui::Role::Group)
      .aria_label("Agent surface")
      .w(kelvo_ui::full())
      .min_w(kelvo_ui::px(0))
      .child(surface->render(*host.window()));
  return e;
}

}  // namespace kelvo_desktop::views::surfaces
