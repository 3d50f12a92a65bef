/*
 * Translates Pi's extension-UI requests into backend types and the user's answers back into JSON.
 * ui_action handles the one-way requests and gives nullopt for what it cannot use. For the others,
 * Dialog::parse stores the request, event turns it into a question, and response checks the answer
 * against the stored kind before building the reply. The option texts link the last two, so "Yes"
 * and "No" must be spelled alike in both.
 */
#include "kelvo_ext_pi_backend/dialog.hpp"

#include <algorithm>

#include "kelvo_base/error.hpp"
#include "kelvo_ext_pi_backend/rpc.hpp"

namespace kelvo_ext_pi_backend {

namespace action = kelvo_api::backend::ui::action;
using kelvo_api::backend::BackendQuestion;
using kelvo_api::backend::BackendUiAction;
using kelvo_base::Error;
using kelvo_base::Json;

std::optional<BackendUiAction> ui_action(const Json& message) {
  const std::string* method = string_member(message, "method");
  if (!method) return std::nullopt;
  if (*method == "notify") {
    const std::string* text = string_member(message, "message");
    if (!text) return std::nullopt;
    const std::string* level = string_member(message, "notifyType");
    action::Notice notice;
    notice.message = *text;
    // A missing or unknown notifyType keeps the default level of the notice.
    if (level && *level == "warning") notice.level = kelvo_api::backend::ui::BackendUiLevel::Warning;
    if (level && *level == "error") notice.level = kelvo_api::backend::ui::BackendUiLevel::Error;
    return notice;
  }
  if (*method == "setTitle") {
    const std::string* title = string_member(message, "title");
    if (!title) return std::nullopt;
    return action::Title{*title};
  }
  if (*method == "setStatus") {
    const std::string* key = string_member(message, "statusKey");
    if (!key) return std::nullopt;
    const std::string* text = string_member(message, "statusText");
    // A missing text is passed on as nullopt, which stays distinct from an empty status text.
    return action::Status{*key, text ? std::optional<std::string>(*text) : std::nullopt};
  }
  if (*method == "setWidget") {
    const std::string* key = string_member(message, "widgetKey");
    if (!key) return std::nullopt;
    action::Widget widget;
    widget.key = *key;
    const Json* lines = message.find("widgetLines");
    // Absent or null lines leave the widget's default in place. One item that is not a string
    // rejects the whole widget, so it is never shown with lines missing.
    if (lines && !lines->is_null()) {
      const kelvo_base::JsonArray* items = lines->if_array();
      if (!items) return std::nullopt;
      std::vector<std::string> texts;
      for (const Json& item : *items) {
        const std::string* text = item.if_string();
        if (!text) return std::nullopt;
        texts.push_back(*text);
      }
      widget.lines = std::move(texts);
    }
    const std::string* placement = string_member(message, "widgetPlacement");
    if (placement && *placement == "belowEditor") {
      widget.placement = kelvo_api::backend::ui::BackendWidgetPlacement::BelowEditor;
    }
    return widget;
  }
  if (*method == "set_editor_text") {
    const std::string* text = string_member(message, "text");
    if (!text) return std::nullopt;
    return action::ComposerText{*text};
  }
  // Also reached by "select", "confirm", "input" and "editor", which belong to Dialog::parse.
  return std::nullopt;
}

Dialog Dialog::parse(const Json& message, std::chrono::steady_clock::time_point now) {
  Dialog dialog;
  const std::string* id = string_member(message, "id");
  if (!id) throw Error("Pi extension dialog is missing its ID");
  dialog.id = *id;
  if (const std::string* title = string_member(message, "title")) dialog.title = *title;
  const std::string* method = string_member(message, "method");
  if (method && *method == "select") {
    Select select;
    if (const Json* options = message.find("options"); options && options->is_array()) {
      for (const Json& option : options->get_array()) {
        // Items that are not strings are skipped here: ["a", 3, "b"] offers "a" and "b". With no
        // usable options the dialog still parses, but response can then only cancel it.
        if (const std::string* text = option.if_string()) select.options.push_back(*text);
      }
    }
    dialog.kind = std::move(select);
  } else if (method && *method == "confirm") {
    const std::string* text = string_member(message, "message");
    // event passes on only the title, so the message is joined to it: "Delete?" and "This is
    // final" become two lines, and an empty title leaves the message alone.
    if (text && !text->empty()) dialog.title = dialog.title.empty() ? *text : dialog.title + "\n" + *text;
    dialog.kind = Confirm{};
  } else if (method && (*method == "input" || *method == "editor")) {
    Input input;
    if (const std::string* placeholder = string_member(message, "placeholder")) input.placeholder = *placeholder;
    if (const std::string* prefill = string_member(message, "prefill")) input.prefill = *prefill;
    input.multiline = *method == "editor";
    dialog.kind = std::move(input);
  } else {
    throw Error("unsupported Pi extension dialog");
  }
  if (const Json* timeout = message.find("timeout")) {
    if (auto ms = timeout->as_u64()) {
      // An instant beyond the clock's range means no deadline.
      using namespace std::chrono;
      // The limit is checked before adding, since a huge timeout would overflow the clock's signed
      // count. A timeout of 5000 puts the deadline five seconds after `now`; 0 makes it `now`
      // itself, so the dialog counts as expired at once.
      const auto room = duration_cast<milliseconds>(steady_clock::time_point::max() - now).count();
      if (*ms <= static_cast<std::uint64_t>(room)) dialog.deadline = now + milliseconds(*ms);
    }
  }
  return dialog;
}

kelvo_api::backend::BackendEvent Dialog::event() const {
  BackendQuestion question;
  question.id = "answer";
  question.question = title;
  if (const auto* select = std::get_if<Select>(&kind)) {
    question.options = select->options;
  } else if (std::holds_alternative<Confirm>(kind)) {
    question.options = {"Yes", "No"};
  } else {
    const auto& input = std::get<Input>(kind);
    question.text_input = kelvo_api::backend::BackendTextInput{input.placeholder, input.prefill, input.multiline};
  }
  return kelvo_api::backend::backend_event::QuestionsRequested{id, {std::move(question)}};
}

Json Dialog::response(const std::optional<std::string>& answer) const {
  Json out = Json::object();
  out["id"] = Json(id);
  // Only a missing answer cancels, whatever the kind. An empty string goes on to the checks below
  // and is a valid value for an input.
  if (!answer) {
    out["cancelled"] = Json(true);
    return out;
  }
  if (const auto* select = std::get_if<Select>(&kind)) {
    // The match is exact, including case. The reply carries the text and not a position, so two
    // equal options cannot be told apart.
    if (std::find(select->options.begin(), select->options.end(), *answer) == select->options.end()) {
      throw Error("not a Pi dialog option");
    }
    out["value"] = Json(*answer);
  } else if (std::holds_alternative<Confirm>(kind)) {
    // "No" is a real answer, sent as "confirmed": false, and differs from cancelling.
    if (*answer != "Yes" && *answer != "No") throw Error("expected Yes or No");
    out["confirmed"] = Json(*answer == "Yes");
  } else {
    const auto& input = std::get<Input>(kind);
    // A carriage return or a newline alone is enough to refuse the answer; only the "editor"
    // method sets multiline and lets them through.
    if (!input.multiline && answer->find_first_of("\r\n") != std::string::npos) {
      throw Error("Pi input expects a single line");
    }
    out["value"] = Json(*answer);
  }
  return out;
}

}  // namespace kelvo_ext_pi_backend
