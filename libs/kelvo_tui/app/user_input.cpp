// The user-input dialog: the model's questions parsed from the request,
// walked one at a time with a choice or a free-text answer each, and the
// answers sent back with "thread/resolve_user_input".
#include <chrono>

#include "kelvo_protocol/thread_state.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_base::Json;
using kelvo_term::KeyCode;
using kelvo_term::KeyEvent;
using Kind = KeyCode::Kind;

// Keys within this long of the dialog opening, or of the last key typed
// since, were typed for the composer and must not answer it.
constexpr auto kUserInputKeyGuard = std::chrono::milliseconds(300);

const std::string* string_at(const Json& object, std::string_view key) {
  const Json* v = object.is_object() ? object.find(key) : nullptr;
  return v ? v->if_string() : nullptr;
}

// An object with the three keys, or an array of the three values in field
// order; anything else (a missing key, a wrong type) gives none.
std::optional<kelvo_api::backend::BackendTextInput> parse_text_input(const Json& value) {
  const Json* placeholder = nullptr;
  const Json* prefill = nullptr;
  const Json* multiline = nullptr;
  if (const auto* object = value.if_object()) {
    placeholder = object->find("placeholder");
    prefill = object->find("prefill");
    multiline = object->find("multiline");
  } else if (const auto* array = value.if_array(); array && array->size() == 3) {
    placeholder = &(*array)[0];
    prefill = &(*array)[1];
    multiline = &(*array)[2];
  }
  if (!placeholder || !placeholder->is_string() || !prefill || !prefill->is_string() || !multiline ||
      !multiline->is_bool()) {
    return std::nullopt;
  }
  return kelvo_api::backend::BackendTextInput{placeholder->get_string(), prefill->get_string(), multiline->get_bool()};
}

bool plain_or_shift(const KeyEvent& key) { return (key.modifiers & ~kelvo_term::kShift) == 0; }
bool control_char(const KeyEvent& key, char c) {
  return (key.modifiers & kelvo_term::kControl) != 0 && key.code.kind == Kind::Char &&
         key.code.ch == static_cast<char32_t>(c);
}

// One line for a single-line answer: the editor's own bindings can split it.
void keep_one_line(kelvo_term::TextArea& editor) {
  if (editor.lines().size() <= 1) return;
  std::string joined;
  for (const std::string& line : editor.lines()) {
    if (&line != &editor.lines().front()) joined += ' ';
    joined += line;
  }
  editor.set_text(joined);
}

void move_choice(UserInputDialogState& state, const UserInputAction& action) {
  const std::size_t n = state.question().options.size();
  if (n == 0) return;
  switch (action.kind) {
    case UserInputAction::Kind::Next:
      state.selected_choice = (state.selected_choice + 1) % n;
      break;
    case UserInputAction::Kind::Previous:
      state.selected_choice = (state.selected_choice + n - 1) % n;
      break;
    case UserInputAction::Kind::Jump:
      if (action.option < n) state.selected_choice = action.option;
      break;
    default:
      break;
  }
}

// Sends the answers; the dialog closes once the server has them (or no
// longer waits for them), and stays open on a failure so that the user can
// send again. The dialog is looked up afresh: a newer request that replaced
// it meanwhile stays open.
// The answers so far go out; the current question's own answer leaves the
// state again, so that a failed send leaves only earlier answers held.
kelvo_base::Task<void> submit(Session& app) {
  UserInputDialogState& state = *app.user_input_dialog;
  // Sent already: the dialog stays as it was until that answer is in.
  if (app.user_input_answer_pending(state.request_id)) co_return;
  Json answers(state.answers);
  state.answers.shift_remove(state.question().id);
  auto sending = app.resolve_user_input(state.request_id, std::move(answers));
  co_await std::move(sending);
}

// The answer is committed; after the last question every answer goes out.
kelvo_base::Task<void> commit_user_input(Session& app) {
  if (!app.user_input_dialog->commit_current()) co_return;
  auto submitting = submit(app);
  co_await std::move(submitting);
}

}  // namespace

std::optional<UserInputQuestion> parse_user_input_question(const Json& value) {
  UserInputQuestion question;
  if (const Json* options = value.is_object() ? value.find("options") : nullptr) {
    if (const auto* list = options->if_array()) {
      for (const Json& option : *list) {
        const std::string* label = string_at(option, "label");
        if (!label) continue;
        const std::string* description = string_at(option, "description");
        question.options.push_back({*label, description ? *description : std::string()});
      }
    }
  }
  if (const Json* input = value.is_object() ? value.find("textInput") : nullptr) {
    question.text_input = parse_text_input(*input);
  }
  if (question.options.empty() && !question.text_input) return std::nullopt;
  if (const std::string* id = string_at(value, "id")) question.id = *id;
  if (const std::string* header = string_at(value, "header")) question.header = *header;
  if (const std::string* text = string_at(value, "question")) question.question = *text;
  return question;
}

std::optional<kelvo_term::TextArea> user_input_editor(const UserInputQuestion& question) {
  if (!question.text_input) return std::nullopt;
  kelvo_term::TextArea editor;
  editor.insert_text(question.text_input->prefill);
  editor.placeholder(question.text_input->placeholder);
  const std::size_t last = editor.lines().size() - 1;
  editor.set_cursor(last, editor.lines()[last].size());
  return editor;
}

std::optional<UserInputDialogState> UserInputDialogState::from_event(std::string request_id, std::string turn_id,
                                                                     const Json& questions) {
  const auto* list = questions.if_array();
  if (!list) return std::nullopt;
  UserInputDialogState state;
  for (const Json& value : *list) {
    if (auto question = parse_user_input_question(value)) state.questions.push_back(std::move(*question));
  }
  if (state.questions.empty()) return std::nullopt;
  state.request_id = std::move(request_id);
  state.turn_id = std::move(turn_id);
  state.editor = user_input_editor(state.questions.front());
  return state;
}

void UserInputDialogState::visit(std::size_t index) {
  stash.insert_or_assign(current, Stashed{selected_choice, std::move(editor)});
  current = index;
  if (auto found = stash.find(index); found != stash.end()) {
    selected_choice = found->second.selected;
    editor = std::move(found->second.editor);
    stash.erase(found);
  } else {
    editor = user_input_editor(questions[index]);
    selected_choice = 0;
  }
}

bool UserInputDialogState::commit_current() {
  const UserInputQuestion& q = question();
  if (editor) {
    answers.insert_or_assign(q.id, Json(editor->text()));
  } else if (selected_choice < q.options.size()) {
    answers.insert_or_assign(q.id, Json(q.options[selected_choice].label));
  }
  if (current + 1 < questions.size()) {
    visit(current + 1);
    return false;
  }
  return true;
}

void UserInputDialogState::previous() {
  if (current == 0) return;
  visit(current - 1);
  answers.swap_remove(question().id);
}

UserInputAction text_user_input_action(UserInputDialogState& state, const KeyEvent& key) {
  using A = UserInputAction::Kind;
  const bool multiline = state.question().text_input && state.question().text_input->multiline;
  if (key.code.kind == Kind::Esc) return {A::Skip};
  if (key.code.kind == Kind::Enter) {
    if (!multiline || (key.modifiers & kelvo_term::kControl) != 0) return {A::Commit};
    if (state.editor) state.editor->insert_newline();
    return {};
  }
  if (multiline && key.code.kind == Kind::F && key.code.f == 2) return {A::Commit};
  if (state.editor) {
    state.editor->input(key);
    if (!multiline) keep_one_line(*state.editor);
  }
  return {};
}

namespace dialog {

void paste_user_input(UserInputDialogState& state, std::string_view text) {
  if (!state.question().text_input || !state.editor) return;
  if (state.question().text_input->multiline) {
    state.editor->insert_text(text);
    return;
  }
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  state.editor->insert_text(flat);
}

}  // namespace dialog

kelvo_base::Task<void> Session::handle_user_input_key(const KeyEvent& key) {
  if (!user_input_dialog) co_return;
  UserInputDialogState& state = *user_input_dialog;
  if (user_input_guarded(state, clock->now())) {
    auto guarded = give_guarded_key_to_composer(key);
    co_await std::move(guarded);
    co_return;
  }
  if (key.code.kind == Kind::Esc) {
    auto skipping = user_input_skip();
    co_await std::move(skipping);
    co_return;
  }
  const bool multiline = state.editor && state.question().text_input && state.question().text_input->multiline;
  const bool control = (key.modifiers & kelvo_term::kControl) != 0;
  if (key.code.kind == Kind::Enter && !(multiline && control)) {
    auto accepting = user_input_accept();
    co_await std::move(accepting);
    co_return;
  }
  if ((key.code.kind == Kind::Enter || (key.code.kind == Kind::F && key.code.f == 2)) && multiline) {
    auto submitting = user_input_submit();
    co_await std::move(submitting);
    co_return;
  }
  if (state.editor) {
    // The editor's own keys: its cursor, deletions, shortcuts and text.
    state.editor->input(key);
    if (!state.question().text_input || !state.question().text_input->multiline) keep_one_line(*state.editor);
    co_return;
  }
  if (key.code.kind == Kind::Down || control_char(key, 'j')) move_choice(state, {UserInputAction::Kind::Next});
  if (key.code.kind == Kind::Up || control_char(key, 'k')) move_choice(state, {UserInputAction::Kind::Previous});
  if (key.code.kind == Kind::Char && plain_or_shift(key)) {
    auto typing = user_input_type(key.code.ch, (key.modifiers & kelvo_term::kShift) != 0);
    co_await std::move(typing);
  }
}

bool Session::user_input_guarded(UserInputDialogState& state, Instant now) {
  if (!state.opened_at) state.opened_at = now;
  return now - std::max(*state.opened_at, state.typed_at.value_or(*state.opened_at)) < kUserInputKeyGuard;
}

// Still typing: the guard restarts, and a key that types is the composer's.
kelvo_base::Task<void> Session::give_guarded_key_to_composer(const KeyEvent& key) {
  if (!is_typing_key(key)) co_return;
  user_input_dialog->typed_at = clock->now();
  auto composing = handle_composer_area_key(key);
  co_await std::move(composing);
}

// The same for an operation that types (a Return or a character).
kelvo_base::Task<void> Session::give_guarded_operation_to_composer(PanelOp typed) {
  user_input_dialog->typed_at = clock->now();
  auto composing = operate_composer_area(typed);
  co_await std::move(composing);
}

kelvo_base::Task<void> Session::user_input_move(PanelMove direction) {
  if (!user_input_dialog) co_return;
  UserInputDialogState& state = *user_input_dialog;
  if (user_input_guarded(state, clock->now())) co_return;
  if (state.editor) {
    // The answer's editor moves its cursor as its own arrows do.
    if (const std::optional<kelvo_term::TextEdit> edit = text_edit_of_move(direction)) state.editor->apply(*edit);
    if (!state.question().text_input || !state.question().text_input->multiline) keep_one_line(*state.editor);
    co_return;
  }
  if (direction == PanelMove::Down) move_choice(state, {UserInputAction::Kind::Next});
  if (direction == PanelMove::Up) move_choice(state, {UserInputAction::Kind::Previous});
}

kelvo_base::Task<void> Session::user_input_accept() {
  if (!user_input_dialog) co_return;
  UserInputDialogState& state = *user_input_dialog;
  if (user_input_guarded(state, clock->now())) {
    auto guarded = give_guarded_operation_to_composer(PanelOp{PanelOp::Kind::Accept});
    co_await std::move(guarded);
    co_return;
  }
  if (state.editor && state.question().text_input && state.question().text_input->multiline) {
    state.editor->insert_newline();
    co_return;
  }
  auto committing = commit_user_input(*this);
  co_await std::move(committing);
}

kelvo_base::Task<void> Session::user_input_submit() {
  if (!user_input_dialog) co_return;
  UserInputDialogState& state = *user_input_dialog;
  if (user_input_guarded(state, clock->now())) co_return;
  if (!state.editor || !state.question().text_input || !state.question().text_input->multiline) co_return;
  auto committing = commit_user_input(*this);
  co_await std::move(committing);
}

kelvo_base::Task<void> Session::user_input_type(char32_t character, bool shift) {
  if (!user_input_dialog) co_return;
  UserInputDialogState& state = *user_input_dialog;
  if (user_input_guarded(state, clock->now())) {
    auto guarded =
        give_guarded_operation_to_composer(PanelOp{PanelOp::Kind::Shortcut, PanelMove::Down, character, shift});
    co_await std::move(guarded);
    co_return;
  }
  if (state.editor) {
    state.editor->insert_char(character);
    if (!state.question().text_input || !state.question().text_input->multiline) keep_one_line(*state.editor);
    co_return;
  }
  if (character >= U'1' && character <= U'9') {
    move_choice(state, {UserInputAction::Kind::Jump, static_cast<std::size_t>(character - U'1')});
  }
}

kelvo_base::Task<void> Session::edit_answer(kelvo_term::TextEdit edit) {
  if (!user_input_dialog) co_return;
  UserInputDialogState& state = *user_input_dialog;
  if (user_input_guarded(state, clock->now())) {
    // Still typing: the guard restarts, and an edit that types is the
    // composer's, as its key would be.
    if (!edit.types()) co_return;
    state.typed_at = clock->now();
    auto composing = edit_composer_area(ComposerEdit::of(std::move(edit)));
    co_await std::move(composing);
    co_return;
  }
  // A choice question has no field: its keys choose.
  if (!state.editor) co_return;
  state.editor->apply(edit);
  if (!state.question().text_input || !state.question().text_input->multiline) keep_one_line(*state.editor);
}

kelvo_base::Task<void> Session::user_input_skip() {
  if (!user_input_dialog) co_return;
  if (user_input_guarded(*user_input_dialog, clock->now())) co_return;
  auto submitting = submit(*this);
  co_await std::move(submitting);
}

}  // namespace kelvo_tui::app
