// User-interface requests of an external agent backend: notices, status
// entries, widgets, the window title and composer text. A BackendUiUpdate is
// the payload of the "backend.ui_updated" event and of the
// "thread/backendUiUpdated" notification, so its JSON form is a wire format.
// Keys are camelCase.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::backend::ui {

// How severe a notice is.
enum class BackendUiLevel { Info, Warning, Error };
constexpr auto json_enum(kelvo_base::JsonTag<BackendUiLevel>) {
  return kelvo_base::enum_names<BackendUiLevel>(
      "BackendUiLevel",
      {{BackendUiLevel::Info, "info"}, {BackendUiLevel::Warning, "warning"}, {BackendUiLevel::Error, "error"}});
}

// Where a widget is drawn, relative to the composer.
enum class BackendWidgetPlacement { AboveEditor, BelowEditor };
constexpr auto json_enum(kelvo_base::JsonTag<BackendWidgetPlacement>) {
  return kelvo_base::enum_names<BackendWidgetPlacement>(
      "BackendWidgetPlacement",
      {{BackendWidgetPlacement::AboveEditor, "aboveEditor"}, {BackendWidgetPlacement::BelowEditor, "belowEditor"}});
}

// The alternatives of BackendUiAction.
namespace action {

struct Notice {
  BackendUiLevel level = BackendUiLevel::Info;
  std::string message;
  friend bool operator==(const Notice&, const Notice&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Notice>) {
  using kelvo_base::field;
  return kelvo_base::record<Notice>("BackendUiAction::Notice", field("level", &Notice::level),
                                    field("message", &Notice::message))
      .struct_variant();
}

// A status entry beside the composer; no text removes the entry.
struct Status {
  std::string key;  // the entry's identity
  std::optional<std::string> text;
  friend bool operator==(const Status&, const Status&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Status>) {
  using kelvo_base::field;
  return kelvo_base::record<Status>("BackendUiAction::Status", field("key", &Status::key),
                                    field("text", &Status::text))
      .struct_variant();
}

// A block of lines beside the composer; no lines removes the widget.
struct Widget {
  std::string key;  // the widget's identity
  std::optional<std::vector<std::string>> lines;
  BackendWidgetPlacement placement = BackendWidgetPlacement::AboveEditor;
  friend bool operator==(const Widget&, const Widget&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Widget>) {
  using kelvo_base::field;
  return kelvo_base::record<Widget>("BackendUiAction::Widget", field("key", &Widget::key),
                                    field("lines", &Widget::lines), field("placement", &Widget::placement))
      .struct_variant();
}

// The window or terminal title.
struct Title {
  std::string title;
  friend bool operator==(const Title&, const Title&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Title>) {
  return kelvo_base::record<Title>("BackendUiAction::Title", kelvo_base::field("title", &Title::title))
      .struct_variant();
}

// Text to put into the composer.
struct ComposerText {
  std::string text;
  friend bool operator==(const ComposerText&, const ComposerText&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ComposerText>) {
  return kelvo_base::record<ComposerText>("BackendUiAction::ComposerText",
                                          kelvo_base::field("text", &ComposerText::text))
      .struct_variant();
}

}  // namespace action

// One user-interface request; {"kind": "notice", ...fields}.
using BackendUiAction =
    std::variant<action::Notice, action::Status, action::Widget, action::Title, action::ComposerText>;

namespace action {
constexpr auto json_variant(kelvo_base::JsonTag<BackendUiAction>) {
  return kelvo_base::internally_tagged<BackendUiAction>("BackendUiAction", "kind",
                                                        {"notice", "status", "widget", "title", "composerText"});
}
}  // namespace action

struct BackendUiUpdate {
  std::string thread_id;
  std::optional<std::string> turn_id;  // none outside a turn
  BackendUiAction action;
  friend bool operator==(const BackendUiUpdate&, const BackendUiUpdate&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<BackendUiUpdate>) {
  using kelvo_base::field;
  return kelvo_base::record<BackendUiUpdate>("BackendUiUpdate", field("threadId", &BackendUiUpdate::thread_id),
                                             field("turnId", &BackendUiUpdate::turn_id).skip_if_absent(),
                                             field("action", &BackendUiUpdate::action));
}

}  // namespace kelvo_api::backend::ui
