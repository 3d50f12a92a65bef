/*
 * Carries out what a press or an edit does to a surface, and builds the button that triggers it.
 * The deeds all run inside Target::update, which looks up the surface, turns a thrown exception
 * into the view's error line and redraws, so a deed reports failure by throwing. Events are only
 * collected inside a deed and are emitted after update has returned. Links pass through web_url
 * before they reach the view's opener.
 */
#include "kelvo_a2ui/view/actions.hpp"

#include <QString>
#include <QUrl>

#include "kelvo_a2ui/binding.hpp"
#include "kelvo_a2ui/view/surface_view.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_ui/window.hpp"

namespace kelvo_a2ui::render::actions {

using kelvo_base::Error;
using kelvo_ui::Element;

namespace {

[[noreturn]] void fail(const char* message) { throw Error(message); }

}  // namespace

void Target::update(const std::function<void(document::Surface&, SurfaceView&)>& deed, kelvo_ui::Window& window) const {
  // The locked pointer keeps the view alive until this call ends, even if the deed releases its
  // last other owner. The references handed to the deed must not be kept beyond it.
  std::shared_ptr<SurfaceView> view = view_.lock();
  if (!view) return;
  std::optional<std::string> error;
  try {
    document::Surface* surface = view->document().find(surface_id_);
    if (!surface) throw Error("unknown surface " + surface_id_);
    deed(*surface, *view);
  } catch (const std::exception& e) {
    // The outermost message only: the view shows one line.
    error = e.what();
  }
  view->set_error(std::move(error));
  view->changed();
  window.refresh();
}

void Target::edit(std::string_view name, const Json& value, kelvo_ui::Window& window) const {
  update([&](document::Surface& surface, SurfaceView&) { surface.edit(component_id_, scope_, name, value); }, window);
}

void Target::activate(kelvo_ui::Window& window) const {
  std::optional<document::Action> emitted;
  update(
      [&](document::Surface& surface, SurfaceView& view) {
        const Json* definition = surface.component(component_id_);
        if (!definition) fail("Missing action source");
        std::optional<Json> props = surface.props(component_id_, scope_);
        if (!props) fail("Missing props");
        // The state is worked out again from freshly resolved properties at the moment of the
        // press, because the data may have changed since the button was drawn.
        if (disabled(*props)) fail("Please check the form");
        const Json* action = definition->find("onClick");
        if (!action) action = definition->find("onSubmit");
        if (!action) action = definition->find("action");
        // An event wins over a functionCall when both are present. An action with neither does not
        // end the search: control falls through to href and then copy, and fails only when none of
        // these applies.
        const Json* event = action ? action->find("event") : nullptr;
        const Json* call = action ? action->find("functionCall") : nullptr;
        if (event) {
          emitted = surface.event(component_id_, scope_, *event);
          return;
        }
        if (call) {
          const Json* raw = call->find("args");
          // Arguments are resolved against the surface's current data in this component's scope.
          // Missing arguments become a null value, so the checks below report which member is
          // absent.
          binding::Resolver resolver(surface.model.data, scope_);
          Json args = resolver.walk(raw ? *raw : Json()).value_or(Json());
          const std::string* name = member(*call, "@call").if_string();
          if (name && *name == "setData") {
            const std::string* path = member(args, "path").if_string();
            if (!path) fail("Missing setData path");
            const Json* value = args.find("value");
            if (!value) fail("Missing setData value");
            surface.set_data(binding::pointer(scope_, *path), model::Change(*value));
            return;
          }
          if (name && *name == "openUrl") {
            const std::string* url = member(args, "url").if_string();
            auto normal = url ? web_url(*url) : std::nullopt;
            if (!normal) fail("Expected an HTTP or HTTPS link");
            view.open_url(*normal);
            return;
          }
          fail("Unsupported action function");
        }
        if (const Json* href = props->find("href")) {
          open(*href, view);
          return;
        }
        if (const std::string* copy = member(*props, "copy").if_string()) {
          // A window may have no clipboard. The press then does nothing and leaves no error on the
          // view.
          if (kelvo_ui::Clipboard* clipboard = window.clipboard()) {
            clipboard->write(kelvo_ui::ClipboardItem::from_text(*copy));
          }
          return;
        }
        fail("Missing button action");
      },
      window);
  // The optional is still empty when the deed threw or took another branch, so nothing is sent
  // then. The view has to be locked again because the pointer held by update is already gone.
  if (emitted) {
    if (auto view = view_.lock()) view->emit(*emitted);
  }
}

void Target::follow_up(const Json& value, kelvo_ui::Window& window) const {
  std::optional<document::Action> emitted;
  update(
      [&](document::Surface& surface, SurfaceView&) {
        // The first string found wins, in the order message, label, the value itself. An item with
        // message "Show the details" and label "More" therefore sends "Show the details", while a
        // plain string sends itself.
        const std::string* text = member(value, "message").if_string();
        if (!text) text = member(value, "label").if_string();
        if (!text) text = value.if_string();
        if (!text) fail("Missing follow-up text");
        Json event = Json::object();
        event["name"] = "followUp";
        event["userMessage"] = *text;
        emitted = surface.event(component_id_, scope_, event);
      },
      window);
  if (emitted) {
    if (auto view = view_.lock()) view->emit(*emitted);
  }
}

Element button(kelvo_ui::ElementId id, std::string label, const SurfaceTheme& theme, bool disabled, OnClick on_click,
               const std::optional<kelvo_ui::FocusHandle>& focus) {
  Element e = kelvo_ui::div()
                  .id(std::move(id))
                  .role(kelvo_ui::Role::Button)
                  .aria_label(std::move(label))
                  .min_w(kelvo_ui::px(0))
                  .flex_row()
                  .items_center()
                  .gap(0.25f * kelvo_ui::kRem)
                  .rounded(7)
                  .border(1)
                  .border_color(kelvo_ui::kTransparent);
  if (disabled) {
    // Returning before any handler or focus tracking is attached is what keeps the disabled button
    // inert, so new handlers belong below this line.
    return std::move(e).opacity(0.5f).aria_description("Unavailable");
  }
  kelvo_ui::StyleRefinement ring, hovered, pressed;
  ring.border_color = rgba(theme.text);
  hovered.opacity = 0.84f;
  pressed.opacity = 0.74f;
  e.cursor(kelvo_ui::Cursor::PointingHand).focus_visible(ring).hover(hovered).active(pressed);
  if (focus) e.track_focus(*focus);
  e.on_key_down([](const kelvo_ui::KeyDownEvent& key, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
    // Reacting in the bubble phase alone makes one Tab press move the focus one step.
    if (phase != kelvo_ui::DispatchPhase::Bubble || key.keystroke.key != "tab") return;
    if (key.keystroke.modifiers.shift) {
      cx.window().focus_prev();
    } else {
      cx.window().focus_next();
    }
    cx.prevent_default();
    cx.stop_propagation();
  });
  e.on_click([on_click = std::move(on_click)](const kelvo_ui::ClickEvent& click, kelvo_ui::EventContext& cx) {
    // Keeps a click from also reaching a pressable ancestor. This holds even when no callback was
    // given.
    cx.stop_propagation();
    if (on_click) on_click(click, cx.window());
  });
  return e;
}

std::optional<std::string> web_url(std::string_view text) {
  // The checks below look at the parsed parts rather than the raw text. Strict mode makes the
  // parser reject malformed input instead of repairing it.
  QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
  if (url.host().isEmpty() || !url.userName().isEmpty() || !url.password().isEmpty()) return std::nullopt;
  // An "@" with nothing before it still marks user information.
  if (url.authority().startsWith(QLatin1Char('@'))) return std::nullopt;
  url.setScheme(scheme);
  url.setHost(url.host().toLower());
  if (url.path().isEmpty()) url.setPath(QStringLiteral("/"));
  return url.toString(QUrl::FullyEncoded).toStdString();
}

void open(const Json& value, SurfaceView& view) {
  const std::string* text = value.if_string();
  auto normal = text ? web_url(*text) : std::nullopt;
  if (!normal) fail("Expected an HTTP or HTTPS link");
  view.open_url(*normal);
}

bool disabled(const Json& props) {
  if (is_true(props, "disabled") || is_true(props, "loading")) return true;
  // A check that fails without being blocking leaves the button enabled.
  auto failure = binding::validation(member(props, "checks"));
  return failure && failure->blocking;
}

}  // namespace kelvo_a2ui::render::actions
