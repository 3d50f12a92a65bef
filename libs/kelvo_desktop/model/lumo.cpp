/*
 * Runs the remote-machine page of the switcher by calling a command-line tool and turning its JSON
 * into screens. A screen becomes rows, a chosen row becomes an Action again, and lumo_action
 * either changes the screen at once or shows a busy screen and runs perform in the background. The
 * result comes back through apply_lumo, which accepts it only while the busy screen with the same
 * token is still showing. Signing in takes two such rounds: one fetches the browser link, the next
 * waits for the login to finish.
 */
#include "kelvo_desktop/model/lumo.hpp"

#include "kelvo_base/text.hpp"
#include "kelvo_desktop/model/checkout.hpp"

namespace kelvo_desktop::model {

namespace lumo {

namespace {

using switcher::ChoiceKind;
using switcher::Row;

// Applies to each run of the tool, the login that waits for the browser included, so a sign-in
// left unfinished for five minutes ends as a timeout.
constexpr std::chrono::seconds kToolLimit{300};

// Packs the Kind into the choice's number and its argument, such as a machine id, into the text;
// action_of unpacks both. Kind::Idle makes a row that does nothing when chosen.
Row act(std::string title, std::string detail, Kind kind, std::string text = {}) {
  return Row{switcher::Choice{ChoiceKind::LumoAction, std::move(text), static_cast<std::uint64_t>(kind)},
             std::move(title), std::move(detail)};
}

void sign_in_rows(std::vector<Row>& out) {
  // The text "google" is what action_of compares with; any other text there means GitHub.
  out.push_back(act("Sign in to Lumo with Google", "Browser", Kind::StartSignIn, "google"));
  out.push_back(act("Sign in to Lumo with GitHub", "Browser", Kind::StartSignIn, "github"));
}

std::string target_of(const std::string& id) { return "lumo://" + id; }

// The pieces are views into the given text, which must outlive them. "a\nb\n" gives "a", "b" and
// an empty last piece, and empty text gives one empty piece.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<kelvo_base::Json> parse_line(std::string_view line) {
  const std::string_view t = kelvo_base::trim(line);
  // Blank lines are common at the end of output and are dropped before the parser has to throw on
  // them.
  if (t.empty()) return std::nullopt;
  try {
    return kelvo_base::parse_json(t);
  } catch (const std::exception&) {
    // a line that is not JSON reads as none
    return std::nullopt;
  }
}

}  // namespace

// The query must already be in lower case, because only the row's side is lowered before the
// comparison.
std::vector<Row> rows(const Screen& screen, std::string_view q) {
  std::vector<Row> out;
  if (const auto* busy = std::get_if<screen::Busy>(&screen)) {
    out.push_back(act(busy->message, "", Kind::Idle));
    // Returns ahead of the filter, so the progress message stays visible whatever has been typed.
    return out;
  }
  if (const auto* list = std::get_if<screen::MachineList>(&screen)) {
    // The id travels as the row's text, and action_of later finds the full machine by it.
    for (const Machine& m : list->machines) out.push_back(act(m.label(), m.state + " \u00B7 " + m.id, Kind::Show, m.id));
    out.push_back(act("New Lumo machine\u2026", "Private \u00B7 1 hour", Kind::New));
    out.push_back(act("Refresh machines", "Lumo", Kind::Refresh));
  } else if (const auto* detail = std::get_if<screen::Detail>(&screen)) {
    const Machine& m = detail->machine;
    if (m.running()) {
      // A Connect choice, not a LumoAction, so action_of gives none for it and the connection has
      // to be handled elsewhere.
      out.push_back(Row{switcher::Choice{ChoiceKind::Connect, target_of(m.id), 0}, "Connect to " + m.label(),
                        m.visibility.value_or("")});
      // Carries the full target instead of the bare id, since perform passes this text straight to
      // the checkout setup.
      out.push_back(act("Set up current GitHub project and connect", "Git clone", Kind::Setup, target_of(m.id)));
      out.push_back(act("Open Lumo desktop", "Browser \u2197", Kind::Desktop, m.id));
      out.push_back(act("Stop machine\u2026", "Snapshot", Kind::AskStop, m.id));
    } else if (m.state == "stopped") {
      out.push_back(act("Resume and connect to " + m.label(), "Billable", Kind::Resume, m.id));
    }
    // A machine that is neither running nor stopped gets this row alone.
    out.push_back(act("All Lumo machines", "\u2039", Kind::Refresh));
  } else if (std::holds_alternative<screen::CreateConfirm>(screen)) {
    // Cancel stands first on both confirm screens, ahead of the row that creates or stops. Here it
    // reloads the list; on the stop screen it returns to the machine.
    out.push_back(act("Cancel", "", Kind::Refresh));
    out.push_back(act("Create private machine and open project", "1 hour \u00B7 Billable", Kind::Create));
  } else if (const auto* stop = std::get_if<screen::StopConfirm>(&screen)) {
    out.push_back(act("Cancel", "", Kind::Show, stop->machine.id));
    out.push_back(act("Stop " + stop->machine.label() + " and snapshot", "Ends running jobs", Kind::Stop,
                      stop->machine.id));
  } else if (std::holds_alternative<screen::SignIn>(screen)) {
    sign_in_rows(out);
  } else if (const auto* failed = std::get_if<screen::Failed>(&screen)) {
    // Retry reloads the machine list, whichever task had failed; it does not repeat that task.
    out.push_back(act(failed->message + " \u00B7 Retry", "Lumo", Kind::Refresh));
    sign_in_rows(out);
    out.push_back(act("Install Lumo CLI", "Instructions \u2197", Kind::Install));
  } else if (const auto* setup = std::get_if<screen::SetupFailed>(&screen)) {
    out.push_back(act(setup->message, "Setup failed", Kind::Idle));
    out.push_back(act("View Lumo machines", "\u203A", Kind::Refresh));
  }
  if (q.empty()) return out;
  std::erase_if(out, [q](const Row& r) {
    // Title and detail are joined by a space, so a query can span both: "google browser" finds the
    // Google sign-in row.
    return kelvo_base::to_ascii_lower(r.title + " " + r.detail).find(q) == std::string::npos;
  });
  return out;
}

// Undoes the packing of act and completes the action with data from the screen on show.
std::optional<Action> action_of(const Screen& screen, const switcher::Choice& choice) {
  // The number is checked before the cast to Kind. Idle serves as the upper bound, so a kind with
  // a higher value would be refused here.
  if (choice.kind != ChoiceKind::LumoAction || choice.value > static_cast<std::uint64_t>(Kind::Idle)) {
    return std::nullopt;
  }
  Action a;
  a.kind = static_cast<Kind>(choice.value);
  a.google = choice.text == "google";
  a.text = choice.text;
  if (a.kind == Kind::Show || a.kind == Kind::AskStop) {
    // The machine comes from the screen the row was on.
    const std::vector<Machine>* list = nullptr;
    // Holds the single machine of a detail or stop screen, so the search below treats it like a
    // list of one.
    std::vector<Machine> one;
    if (const auto* l = std::get_if<screen::MachineList>(&screen)) list = &l->machines;
    if (const auto* d = std::get_if<screen::Detail>(&screen)) one.push_back(d->machine);
    if (const auto* st = std::get_if<screen::StopConfirm>(&screen)) one.push_back(st->machine);
    if (!list) list = &one;
    for (const Machine& m : *list) {
      if (m.id == choice.text) a.machine = m;
    }
    // A row whose machine is no longer on the screen yields no action, so Show and AskStop leave
    // here with a machine set.
    if (!a.machine) return std::nullopt;
  }
  return a;
}

namespace client {

// Reads from the bottom up, so progress lines printed before the result do not matter. Any line
// that parses counts, not just an object.
std::optional<kelvo_base::Json> last_json(std::string_view output) {
  const std::vector<std::string_view> lines = lines_of(output);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (auto json = parse_line(*it)) return json;
  }
  return std::nullopt;
}

// Looks through both streams, as the error object may be on either. One line with the code
// "unauthorized" or the integer status 401 is enough; a status given as the string "401" does not
// count.
bool signed_out(std::string_view out, std::string_view err) {
  for (std::string_view text : {out, err}) {
    for (std::string_view line : lines_of(text)) {
      const auto json = parse_line(line);
      if (!json || !json->is_object()) continue;
      const kelvo_base::Json* code = json->find("code");
      const kelvo_base::Json* status = json->find("status");
      if ((code && code->if_string() && *code->if_string() == "unauthorized") ||
          (status && status->is_integer() && status->as_i64() == 401)) {
        return true;
      }
    }
  }
  return false;
}

// Gives back the link only when it is a string under the web origin; a missing key, another type
// or another origin all end in the same error.
std::string web_url(const kelvo_base::Json& value, std::string_view key) {
  const kelvo_base::Json* at = value.is_object() ? value.find(key) : nullptr;
  const std::string* url = at ? at->if_string() : nullptr;
  // The added slash marks where the origin ends, so a longer host name that merely begins the same
  // way is refused. The size test below also refuses the bare origin with nothing after it.
  const std::string origin = std::string(kWebOrigin) + "/";
  if (!url || !url->starts_with(origin) || url->size() <= origin.size()) {
    throw kelvo_base::Error("Lumo did not return a valid browser link");
  }
  return *url;
}

// Takes its options by value: the coroutine outlives the call expression, and the arguments added
// here must not pile up in the caller's context.
kelvo_base::Task<kelvo_base::Json> run(kelvo_base::ProcessOptions cli, std::vector<std::string> args) {
  const std::string first = args.empty() ? std::string() : args.front();
  // The flag goes before the subcommand, giving for example "--json list --all" after any
  // arguments the options already had.
  cli.args.push_back("--json");
  cli.args.insert(cli.args.end(), args.begin(), args.end());
  cli.pipe_stdin = false;
  // 4 << 20 is 4,194,304 bytes, or 4 MiB.
  cli.max_output_bytes = 4U << 20U;
  kelvo_base::ProcessOutput out;
  try {
    out = co_await kelvo_base::run_process(cli, kToolLimit);
  } catch (const kelvo_base::Error& e) {
    // The system's reason stays in the chain; the message says what to do.
    throw kelvo_base::Error(e).context("Install the Lumo CLI to continue");
  }
  // Tested before the exit status, so that a run cut off by the limit is reported as a timeout and
  // not as a plain failure.
  if (out.timed_out) throw kelvo_base::Error("Lumo timed out. Refresh machines before retrying.");
  if (!out.status.success()) {
    // Sign-out has an exception type of its own, by which apply_lumo chooses the sign-in screen
    // over a failure message.
    if (signed_out(out.stdout_bytes, out.stderr_bytes)) throw SignedOut();
    throw kelvo_base::Error("Lumo " + first + " failed. Check sign-in and machine status.");
  }
  // Output without any JSON is no error here. Callers get a default Json, which is why they test
  // is_object before looking up a key.
  co_return last_json(out.stdout_bytes).value_or(kelvo_base::Json());
}

}  // namespace client

namespace {

// Holds the context by reference across its suspension. That works because perform keeps its own
// copy in its frame and awaits this at once.
kelvo_base::Task<std::vector<Machine>> list_machines(const switcher::RemoteContext& cx) {
  // Arguments are built first: GCC 12 miscompiles a braced list inside co_await.
  std::vector<std::string> args{"list", "--all"};
  const kelvo_base::Json json = co_await client::run(cx.lumo_cli, std::move(args));
  const kelvo_base::Json* list = json.is_object() ? json.find("sandboxes") : nullptr;
  std::vector<Machine> machines = kelvo_base::from_json<std::vector<Machine>>(list ? *list : kelvo_base::Json());
  if (cx.check_destination) {
    // The callback's result is not used, so it can object only by throwing, and then one refused
    // machine fails the whole listing.
    for (const Machine& m : machines) cx.check_destination(target_of(m.id));
  }
  co_return machines;
}

// For Google the two rounds are "login --google" and "login --google --wait"; for GitHub the
// provider flag is left out.
std::vector<std::string> login_args(bool google, bool wait) {
  std::vector<std::string> args{"login"};
  if (google) args.emplace_back("--google");
  if (wait) args.emplace_back("--wait");
  return args;
}

}  // namespace

// Runs one action to its outcome and reports trouble by throwing. It never touches the workspace
// or the switcher, which is why its parameters are copies; applying the outcome is left to
// apply_lumo.
kelvo_base::Task<Outcome> perform(Action action, std::optional<std::filesystem::path> folder,
                                  switcher::RemoteContext cx) {
  switch (action.kind) {
    case Kind::Refresh: {
        // Awaited into a variable first: GCC 12 frees a co_await result inside an aggregate too early.
        std::vector<Machine> machines = co_await list_machines(cx);
        co_return outcome::Machines{std::move(machines)};
      }
    // Returns as soon as the link is known. AwaitSignIn then asks again with the waiting flag and
    // ends with the machine list.
    case Kind::StartSignIn: {
      const kelvo_base::Json json = co_await client::run(cx.lumo_cli, login_args(action.google, false));
      co_return outcome::OpenLink{client::web_url(json, "url"), action.google ? Link::SignInGoogle : Link::SignInGithub};
    }
    case Kind::AwaitSignIn:
      (void)co_await client::run(cx.lumo_cli, login_args(action.google, true));
      {
        // Awaited into a variable first: GCC 12 frees a co_await result inside an aggregate too early.
        std::vector<Machine> machines = co_await list_machines(cx);
        co_return outcome::Machines{std::move(machines)};
      }
    case Kind::Create: {
      // Looked up before the machine is made. Here a missing origin is tolerated, while in Setup
      // the same failure ends the task.
      std::optional<std::string> repo;
      try {
        repo = co_await checkout::origin(folder);
      } catch (const std::exception&) {
        // Not a GitHub checkout: the machine opens without one.
      }
      // The lifetime of 3600 seconds is the hour promised on the confirm row; change the two
      // together.
      std::vector<std::string> args{"new", "--visibility", "private", "--no-env", "--name", "kelvo-zinto", "--ttl",
                                    "3600"};
      const kelvo_base::Json json = co_await client::run(cx.lumo_cli, std::move(args));
      const kelvo_base::Json* id = nullptr;
      if (json.is_object()) {
        // The id is looked for inside "sandbox" first and then at the top level, so either shape
        // of answer is understood.
        if (const kelvo_base::Json* sandbox = json.find("sandbox"); sandbox && sandbox->is_object()) {
          id = sandbox->find("id");
        }
        if (!id || !id->is_string()) id = json.find("id");
      }
      // By now the command has succeeded and a machine may exist, so the message points to the
      // list instead of suggesting another creation.
      if (!id || !id->is_string()) throw kelvo_base::Error("Refresh Lumo to find the new machine");
      const std::string target = target_of(*id->if_string());
      // The new target is checked before any setup runs on it or it is handed on for opening.
      if (cx.check_destination) cx.check_destination(target);
      if (!repo) co_return outcome::OpenTarget{target};
      std::string prepared = co_await checkout::setup(cx.remote, target, *repo);
      co_return outcome::OpenTarget{std::move(prepared)};
    }
    case Kind::Stop: {
      // The list is fetched after the stop has returned, so the screen shows the machine's state
      // after it.
      std::vector<std::string> args{"stop", action.text};
      (void)co_await client::run(cx.lumo_cli, std::move(args));
      {
        // Awaited into a variable first: GCC 12 frees a co_await result inside an aggregate too early.
        std::vector<Machine> machines = co_await list_machines(cx);
        co_return outcome::Machines{std::move(machines)};
      }
    }
    case Kind::Desktop: {
      std::vector<std::string> args{"desktop", action.text};
      const kelvo_base::Json json = co_await client::run(cx.lumo_cli, std::move(args));
      co_return outcome::OpenLink{client::web_url(json, "viewerUrl"), Link::Desktop};
    }
    case Kind::Resume: {
      std::vector<std::string> args{"resume", action.text};
      (void)co_await client::run(cx.lumo_cli, std::move(args));
      // The answer of resume is not needed, as the id is already known from the row.
      co_return outcome::OpenTarget{target_of(action.text)};
    }
    case Kind::Setup: {
      const std::string repo = co_await checkout::origin(folder);
      std::string prepared = co_await checkout::setup(cx.remote, action.text, repo);
      co_return outcome::OpenTarget{std::move(prepared)};
    }
    // Kinds that lumo_action settles by itself, such as Show or Install, have no work here and end
    // in the error below.
    default: break;
  }
  throw kelvo_base::Error("Lumo task failed");
}

}  // namespace lumo

namespace switcher {

namespace {

// Replaces the whole screen object instead of editing it. Pointers into the former screen may
// dangle afterwards, so callers must be done with them first.
void show(Switcher& s, lumo::Screen screen) {
  s.set_page(Page::Lumo);
  s.lumo = std::make_shared<const LumoScreen>(LumoScreen{std::move(screen)});
}

const char* busy_text(lumo::Kind kind) {
  switch (kind) {
    case lumo::Kind::StartSignIn:
    case lumo::Kind::AwaitSignIn: return "Finish signing in to Lumo in your browser\u2026";
    case lumo::Kind::Create: return "Creating private machine and preparing workspace\u2026";
    case lumo::Kind::Stop: return "Stopping machine and saving snapshot\u2026";
    case lumo::Kind::Desktop: return "Opening desktop\u2026";
    case lumo::Kind::Resume: return "Resuming machine\u2026";
    case lumo::Kind::Setup: return "Preparing remote checkout\u2026";
    default: break;
  }
  return "Loading Lumo machines\u2026";
}

}  // namespace

// The first switch handles what needs no process and returns. The remaining kinds get a busy
// screen and a background task.
void lumo_action(Workspace& ws, Switcher& s, lumo::Action action, const RemoteContext& cx) {
  switch (action.kind) {
    case lumo::Kind::Idle: return;
    case lumo::Kind::Install:
      if (cx.open_url) cx.open_url(std::string(lumo::kDocsUrl));
      return;
    case lumo::Kind::Show:
      // An action without a machine is ignored and the current screen stays.
      if (action.machine) show(s, lumo::screen::Detail{*action.machine});
      return;
    case lumo::Kind::New: show(s, lumo::screen::CreateConfirm{}); return;
    case lumo::Kind::AskStop:
      if (action.machine) show(s, lumo::screen::StopConfirm{*action.machine});
      return;
    default: break;
  }
  // The token's identity is its address, not the 0 it holds. Screen and callback share ownership,
  // so the address cannot be reused while a callback still waits.
  auto token = std::make_shared<const int>(0);
  // Read before the action is moved into perform; it later decides which failure screen is shown.
  const bool setup = action.kind == lumo::Kind::Create || action.kind == lumo::Kind::Setup;
  show(s, lumo::screen::Busy{token, busy_text(action.kind), setup});
  if (!cx.background) return;
  // The active folder is taken now, so switching projects while the task runs does not change
  // which checkout is used.
  run_in_background<lumo::Outcome>(cx.background, lumo::perform(std::move(action), active_folder(ws), cx),
                                   [ws = &ws, token, setup, cx](Outcome<lumo::Outcome> out) {
                                     // The switcher is looked up afresh because it may have closed
                                     // in the meantime, and s is not captured for that reason. The
                                     // workspace is held as a plain pointer and must still exist
                                     // at this point.
                                     Switcher* open = cx.current ? cx.current() : nullptr;
                                     if (open && apply_lumo(*ws, *open, token, setup, out, cx) && cx.redraw) {
                                       cx.redraw();
                                     }
                                   });
}

// Returns whether anything changed, so that a stale result causes no redraw.
bool apply_lumo(Workspace& ws, Switcher& s, const Switcher::Token& token, bool setup,
                const Outcome<lumo::Outcome>& outcome, const RemoteContext& cx) {
  if (s.page() != Page::Lumo || !s.lumo) return false;
  const auto* busy = std::get_if<lumo::screen::Busy>(&s.lumo->screen);
  // If the user left the page or started another task, the screen is no longer busy or carries a
  // different token, and the late result is dropped.
  if (!busy || busy->token != token) return false;
  if (const auto* failure = std::get_if<Failure>(&outcome)) {
    bool signed_out = false;
    if (failure->error) {
      try {
        // The stored exception has to be thrown again to learn its type.
        std::rethrow_exception(failure->error);
      } catch (const lumo::client::SignedOut&) {
        signed_out = true;
      } catch (...) {
        // any other failure is not a sign-out
      }
    }
    const std::string text = failure->text.empty() ? "Lumo task failed" : failure->text;
    // Being signed out comes before the setup case, so a Create that fails for that reason leads
    // to the sign-in rows.
    if (signed_out) {
      show(s, lumo::screen::SignIn{});
    } else if (setup) {
      show(s, lumo::screen::SetupFailed{text});
    } else {
      show(s, lumo::screen::Failed{text});
    }
    return true;
  }
  const lumo::Outcome& done = std::get<lumo::Outcome>(outcome);
  if (const auto* machines = std::get_if<lumo::outcome::Machines>(&done)) {
    show(s, lumo::screen::MachineList{machines->machines});
  } else if (const auto* target = std::get_if<lumo::outcome::OpenTarget>(&done)) {
    const std::string text = target->target;
    // The switcher is closed before the project opens, and nothing after a close uses s, which the
    // callback may have ended.
    if (cx.close) cx.close();
    ws.open_project(target::Ssh{text});
  } else if (const auto* link = std::get_if<lumo::outcome::OpenLink>(&done)) {
    if (cx.open_url) cx.open_url(link->url);
    if (link->kind == lumo::Link::Desktop) {
      if (cx.close) cx.close();
    } else {
      // Second round of the sign-in: with the link opened, a waiting action starts under a new
      // token. Both kinds share one busy text, so the message does not change.
      lumo::Action wait;
      wait.kind = lumo::Kind::AwaitSignIn;
      wait.google = link->kind == lumo::Link::SignInGoogle;
      lumo_action(ws, s, std::move(wait), cx);
    }
  }
  return true;
}

}  // namespace switcher

}  // namespace kelvo_desktop::model
