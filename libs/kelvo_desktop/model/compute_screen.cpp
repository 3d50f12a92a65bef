/*
 * Drives the ComputeSDK screens of the switcher: rows turns the current screen into choices,
 * compute_command acts on the chosen one, and the result is a new screen. Choices that need no
 * network replace the screen at once. The others start a coroutine, save_key or run, behind a Busy
 * screen, and apply_compute puts its outcome in place of that screen. A row carries its meaning as
 * a command kind in the choice's value and an argument in its text, so what rows writes and what
 * compute_command reads must change together.
 */
#include "kelvo_desktop/model/compute_screen.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_desktop::model {

namespace compute {

namespace {

using switcher::ChoiceKind;
using switcher::Row;

// ComputeSDK keys start with four lower-case letters and "_".
constexpr std::string_view kKeyPrefix = "csdk_";

// The kind travels as a plain number in the choice's value, and compute_command casts it back;
// text holds the kind's argument, such as a sandbox id.
Row command(std::string title, std::string detail, CommandKind kind, std::string text = {}) {
  return Row{switcher::Choice{ChoiceKind::ComputeCommand, std::move(text), static_cast<std::uint64_t>(kind)},
             std::move(title), std::move(detail)};
}
// A Run row: the action written as "list", "list:<cursor>", "create" or
// "destroy:<id>".
Row run_row(std::string title, std::string detail, const Action& a) {
  std::string text = a.kind == Action::Kind::Create ? "create" : a.kind == Action::Kind::Destroy ? "destroy" : "list";
  if (a.text) text += ":" + *a.text;
  return command(std::move(title), std::move(detail), CommandKind::Run, std::move(text));
}
Row status(std::string title, std::string detail) {
  return Row{switcher::Choice{ChoiceKind::Status, {}, 0}, std::move(title), std::move(detail)};
}
const Action kFirstPage{Action::Kind::ListPage, std::nullopt};

// Reverses the text run_row writes. Only the first colon splits, so a cursor "a:b" in "list:a:b"
// survives whole. An unknown word, or "destroy" without a colon, gives nothing, and
// compute_command then does nothing.
std::optional<Action> action_of(std::string_view text) {
  const std::size_t colon = text.find(':');
  const std::string_view kind = text.substr(0, colon);
  std::optional<std::string> arg;
  if (colon != std::string_view::npos) arg = std::string(text.substr(colon + 1));
  if (kind == "list") return Action{Action::Kind::ListPage, arg};
  if (kind == "create") return Action{Action::Kind::Create, std::nullopt};
  if (kind == "destroy" && arg) return Action{Action::Kind::Destroy, arg};
  return std::nullopt;
}

// Accepts a page in two shapes: an array of one or two fields, the sandboxes and then the optional
// cursor, or any other value through the Page reader. An empty or longer array also goes to that
// reader.
Page read_page(const kelvo_base::Json& value) {
  if (const kelvo_base::JsonArray* fields = value.if_array(); fields && !fields->empty() && fields->size() <= 2) {
    Page page;
    page.sandboxes = kelvo_base::from_json<std::vector<Sandbox>>((*fields)[0]);
    if (fields->size() == 2) page.next_cursor = kelvo_base::from_json<std::optional<std::string>>((*fields)[1]);
    return page;
  }
  return kelvo_base::from_json<Page>(value);
}

// Asks for the list itself as well as the absence of an error, so a reply of another shape does
// not pass as proof that a key works.
bool lists_sandboxes(const ToolResult& r) {
  const kelvo_base::Json* list = r.structured.is_object() ? r.structured.find("sandboxes") : nullptr;
  return !r.is_error && list && list->is_array();
}

}  // namespace

std::pair<std::string, kelvo_base::Json> request(const Action& action) {
  switch (action.kind) {
    case Action::Kind::Create:
      return {"create_sandbox", kelvo_base::Json{{"size", "small"}, {"label", "Kelvo Zinto"}}};
    case Action::Kind::Destroy: return {"destroy_sandbox", kelvo_base::Json{{"id", action.text.value_or("")}}};
    case Action::Kind::ListPage: break;
  }
  if (action.text) return {"list_sandboxes", kelvo_base::Json{{"cursor", *action.text}}};
  return {"list_sandboxes", kelvo_base::Json::object()};
}

switcher::Row key_menu() { return command("ComputeSDK API key", "Manage \u203A", CommandKind::ManageKey, "key"); }

// Builds the rows for the screen and then drops those whose title and detail do not contain q. The
// row text is lower-cased but q is not, so q must arrive in lower case. The Busy and Failed
// screens return before the filter, which keeps the progress line, the error and its refresh row
// visible whatever has been typed.
std::vector<Row> rows(const Screen& screen, std::string_view q) {
  std::vector<Row> out;
  if (std::holds_alternative<screen::Busy>(screen)) {
    out.push_back(status("Contacting ComputeSDK\u2026", ""));
    return out;
  }
  if (const auto* failed = std::get_if<screen::Failed>(&screen)) {
    out.push_back(key_menu());
    out.push_back(run_row(failed->message, "Refresh", kFirstPage));
    return out;
  }
  if (const auto* keys = std::get_if<screen::KeySettings>(&screen)) {
    if (!keys->message.empty()) out.push_back(status(keys->message, ""));
    switch (keys->source) {
      case KeySource::Missing:
        out.push_back(command("Validate and save key from clipboard", "Local only", CommandKind::SaveKey));
        break;
      case KeySource::Saved:
        out.push_back(command("Replace key from clipboard", "Validate first", CommandKind::SaveKey));
        out.push_back(command("Remove saved key\u2026", "This device", CommandKind::AskRemoveKey));
        break;
      case KeySource::Environment: out.push_back(status("COMPUTE_API_KEY", "Managed by environment")); break;
    }
    if (keys->source != KeySource::Missing) out.push_back(run_row("Check connection", "List sandboxes", kFirstPage));
  } else if (std::holds_alternative<screen::RemoveKeyConfirm>(screen)) {
    out.push_back(command("Cancel", "", CommandKind::ManageKey));
    out.push_back(command("Remove key from this device", "Does not revoke key", CommandKind::RemoveKey));
  } else if (const auto* list = std::get_if<screen::SandboxList>(&screen)) {
    for (const Sandbox& sb : list->page.sandboxes) {
      out.push_back(command(sb.title(), sb.provider + " \u00B7 " + sb.status + " \u00B7 " + sb.id,
                            CommandKind::ShowSandbox, sb.id));
    }
    if (list->page.next_cursor) {
      out.push_back(run_row("Next page", "\u203A", Action{Action::Kind::ListPage, list->page.next_cursor}));
    }
    out.push_back(command("New ComputeSDK sandbox\u2026", "Small \u00B7 billable", CommandKind::NewSandbox));
    out.push_back(run_row("Refresh sandboxes", "First page", kFirstPage));
    out.push_back(key_menu());
  } else if (const auto* detail = std::get_if<screen::SandboxDetail>(&screen)) {
    const Sandbox& sb = detail->sandbox;
    const std::string target = "computesdk://" + sb.id;
    if (sb.status == "running") {
      out.push_back(Row{switcher::Choice{ChoiceKind::Connect, target, 0}, "Connect to sandbox", "Run Kelvo inside"});
      out.push_back(Row{switcher::Choice{ChoiceKind::SetupOn, target, 0}, "Set up current GitHub project and connect",
                        "Git clone"});
    }
    if (sb.status != "destroyed") out.push_back(command("Delete sandbox\u2026", "Permanent", CommandKind::AskDelete, sb.id));
    out.push_back(run_row("All sandboxes", "\u2039", kFirstPage));
  } else if (std::holds_alternative<screen::CreateConfirm>(screen)) {
    out.push_back(run_row("Cancel", "", kFirstPage));
    out.push_back(run_row("Create small sandbox", "Billable \u00B7 saved router", Action{Action::Kind::Create, {}}));
  } else if (const auto* del = std::get_if<screen::DeleteConfirm>(&screen)) {
    // Cancel returns to the sandbox by its id; sandbox_of finds it in the DeleteConfirm screen
    // that is still showing at that moment.
    out.push_back(command("Cancel", "", CommandKind::ShowSandbox, del->sandbox.id));
    out.push_back(run_row("Delete " + del->sandbox.id, "Loses all files",
                          Action{Action::Kind::Destroy, del->sandbox.id}));
  }
  if (q.empty()) return out;
  std::erase_if(out, [q](const Row& r) {
    return kelvo_base::to_ascii_lower(r.title + " " + r.detail).find(q) == std::string::npos;
  });
  return out;
}

// Checks a key by listing at most one sandbox with it, and saves it only after that succeeds.
// Problems come back as a KeySettings message, with the key source asked for again so that the
// rows match the state after the attempt. Both parameters are taken by value because the coroutine
// still needs them after it suspends.
kelvo_base::Task<Screen> save_key(std::string clipboard, std::shared_ptr<Service> service) {
  if (service->key_source() == KeySource::Environment) {
    co_return screen::KeySettings{"COMPUTE_API_KEY is set outside Zinto.", KeySource::Environment};
  }
  const std::string key(kelvo_base::trim(clipboard));
  // At least twelve characters must follow the prefix, all of them printable ASCII without spaces.
  // A clipboard holding ordinary text is therefore turned away before any connection is made.
  bool plausible = key.size() >= 17 && key.starts_with(kKeyPrefix);
  for (const char c : key) plausible = plausible && c >= 33 && c <= 126;
  if (!plausible) co_return screen::KeySettings{"Copy a ComputeSDK API key first.", service->key_source()};
  std::shared_ptr<Session> session;
  try {
    session = service->connect(key);
  } catch (const std::exception& e) {
    co_return screen::KeySettings{e.what(), service->key_source()};
  }
  bool accepted = false;
  if (session) {
    try {
      // Built first: GCC 12 miscompiles a braced list inside co_await.
      kelvo_base::Json one{{"limit", 1}};
      const ToolResult listed = co_await session->call("list_sandboxes", std::move(one));
      accepted = lists_sandboxes(listed);
    } catch (const std::exception&) {
      // Any failure of the check counts as a rejected key.
    }
    try {
      co_await session->shutdown();
    } catch (const std::exception&) {
      // the check's answer is decided; the session ends on its own when dropped
    }
  }
  // A rejected key is never written.
  if (!accepted) co_return screen::KeySettings{"Key check failed. No changes saved.", service->key_source()};
  try {
    service->save(key);
  } catch (const std::exception& e) {
    co_return screen::KeySettings{e.what(), service->key_source()};
  }
  co_return screen::KeySettings{"Key verified and saved.", service->key_source()};
}

namespace {

// Runs one action and returns the page to show next. A listing is its own answer, whereas a create
// or destroy is followed by a fresh first page. The references must outlive the coroutine, which
// holds because run awaits it while owning both the session and the action.
kelvo_base::Task<Page> run_on(Session& session, const Action& action) {
  auto [tool, arguments] = request(action);
  const ToolResult result = co_await session.call(tool, std::move(arguments));
  if (result.is_error) {
    throw kelvo_base::Error("ComputeSDK declined " + tool + ". Check access and capacity, then refresh.");
  }
  if (action.kind == Action::Kind::ListPage) co_return read_page(result.structured);
  std::optional<ToolResult> relisted;
  try {
    relisted = co_await session.call("list_sandboxes", kelvo_base::Json::object());
  } catch (const std::exception&) {
    // no fresh list: the message below asks for a refresh
  }
  // The change has already gone through here, so the message says so; a plain failure could lead
  // the user to create or delete again.
  if (!relisted || relisted->is_error) throw kelvo_base::Error("Change applied. Refresh to see the updated list.");
  co_return read_page(relisted->structured);
}

}  // namespace

// Connects without passing a key, unlike save_key, which passes the one under test. A null session
// means there is no key to connect with and becomes an error; exceptions leaving this coroutine
// end up on the Failed screen through apply_compute.
kelvo_base::Task<Screen> run(Action action, std::shared_ptr<Service> service) {
  std::shared_ptr<Session> session = service->connect(std::nullopt);
  if (!session) throw kelvo_base::Error("Add a ComputeSDK API key to connect.");
  std::optional<Page> page;
  std::exception_ptr failure;
  try {
    page = co_await run_on(*session, action);
  } catch (const std::exception&) {
    // Kept for later because co_await is not allowed inside a catch block, and the session has to
    // be shut down before the error goes on.
    failure = std::current_exception();
  }
  // The session ends on every path.
  try {
    co_await session->shutdown();
  } catch (const std::exception&) {
    // the action's own outcome is what the user sees
  }
  if (failure) std::rethrow_exception(failure);
  co_return screen::SandboxList{std::move(*page)};
}

}  // namespace compute

namespace switcher {

namespace {

void show_compute(Switcher& s, compute::Screen screen) {
  s.set_page(Page::Compute);
  s.compute = std::make_shared<const ComputeScreen>(ComputeScreen{std::move(screen)});
}

// Looks the sandbox up in whichever screen is showing, without asking the service. It returns a
// copy because the caller then replaces the screen that holds the original. An id the screen does
// not hold gives nothing, and the command is dropped.
std::optional<compute::Sandbox> sandbox_of(const Switcher& s, const std::string& id) {
  if (!s.compute) return std::nullopt;
  const compute::Screen& sc = s.compute->screen;
  if (const auto* list = std::get_if<compute::screen::SandboxList>(&sc)) {
    for (const compute::Sandbox& sb : list->page.sandboxes) {
      if (sb.id == id) return sb;
    }
  }
  if (const auto* d = std::get_if<compute::screen::SandboxDetail>(&sc); d && d->sandbox.id == id) return d->sandbox;
  if (const auto* d = std::get_if<compute::screen::DeleteConfirm>(&sc); d && d->sandbox.id == id) return d->sandbox;
  return std::nullopt;
}

// Shows the Busy screen before starting the job, so the outcome finds its token waiting. Each job
// gets a new token, compared by address and not by its value of 0; the callback holds on to it, so
// a later job cannot be given the same address while this one is pending.
void busy(Switcher& s, kelvo_base::Task<compute::Screen> job, const RemoteContext& cx) {
  auto token = std::make_shared<const int>(0);
  show_compute(s, compute::screen::Busy{token});
  if (!cx.background) return;
  run_in_background<compute::Screen>(cx.background, std::move(job),
                                     [token, current = cx.current, redraw = cx.redraw](Outcome<compute::Screen> out) {
                                       // The switcher is looked up again when the job ends, not
                                       // captured, since it may have closed or been replaced
                                       // meanwhile. A redraw follows only if the outcome was
                                       // applied.
                                       Switcher* open = current ? current() : nullptr;
                                       if (open && apply_compute(*open, token, out) && redraw) redraw();
                                     });
}

}  // namespace

void compute_command(Switcher& s, const Choice& choice, std::string clipboard, const RemoteContext& cx) {
  if (!cx.cloud) return;
  const auto kind = static_cast<compute::CommandKind>(choice.value);
  // The providers page's row (no text) opens the first page of the list.
  if (s.page() != Page::Compute && choice.text.empty()) {
    busy(s, compute::run(compute::Action{}, cx.cloud), cx);
    return;
  }
  switch (kind) {
    case compute::CommandKind::ManageKey: show_compute(s, compute::screen::KeySettings{"", cx.cloud->key_source()}); return;
    case compute::CommandKind::AskRemoveKey: show_compute(s, compute::screen::RemoveKeyConfirm{}); return;
    case compute::CommandKind::RemoveKey: {
      std::string message = "Local key removed. Cloud resources are unchanged.";
      try {
        cx.cloud->remove();
      } catch (const std::exception& e) {
        // The failure text takes the place of the success message, and the key source is read
        // afterwards, so the screen offers the rows that fit whether or not the key went.
        message = e.what();
      }
      show_compute(s, compute::screen::KeySettings{std::move(message), cx.cloud->key_source()});
      return;
    }
    case compute::CommandKind::ShowSandbox:
      if (auto sb = sandbox_of(s, choice.text)) show_compute(s, compute::screen::SandboxDetail{std::move(*sb)});
      return;
    case compute::CommandKind::NewSandbox: show_compute(s, compute::screen::CreateConfirm{}); return;
    case compute::CommandKind::AskDelete:
      if (auto sb = sandbox_of(s, choice.text)) show_compute(s, compute::screen::DeleteConfirm{std::move(*sb)});
      return;
    case compute::CommandKind::SaveKey: busy(s, compute::save_key(std::move(clipboard), cx.cloud), cx); return;
    case compute::CommandKind::Run:
      if (auto action = compute::action_of(choice.text)) busy(s, compute::run(std::move(*action), cx.cloud), cx);
      return;
  }
}

// Applies an outcome only if the compute page still shows the Busy screen with this very token.
// Leaving the page, moving to another screen or starting a newer job makes the outcome stale; it
// is then discarded and false tells the caller not to redraw. Discarding affects only the display:
// a sandbox already created or deleted stays so.
bool apply_compute(Switcher& s, const Switcher::Token& token, const Outcome<compute::Screen>& outcome) {
  if (s.page() != Page::Compute || !s.compute) return false;
  const auto* waiting = std::get_if<compute::screen::Busy>(&s.compute->screen);
  if (!waiting || waiting->token != token) return false;
  if (const auto* failure = std::get_if<Failure>(&outcome)) {
    // An exception may carry an empty text, which would leave the Failed screen with a blank title
    // on its refresh row.
    show_compute(s, compute::screen::Failed{failure->text.empty() ? "ComputeSDK task failed" : failure->text});
  } else {
    show_compute(s, std::get<compute::Screen>(outcome));
  }
  return true;
}

}  // namespace switcher

}  // namespace kelvo_desktop::model
