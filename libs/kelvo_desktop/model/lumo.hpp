// The switcher's page for the Lumo sandbox-machine service. The desktop never
// talks to the service itself: each operation runs the service's `lumo` tool
// and reads the JSON it prints. The page signs in, lists machines, creates
// a private machine for the project, connects ("lumo://<id>"), prepares a
// checkout of the project there, opens the machine's desktop in the browser,
// stops and resumes machines.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_desktop/model/remote_work.hpp"
#include "kelvo_desktop/model/switcher.hpp"

namespace kelvo_desktop::model {

namespace lumo {

// The service's web origin: browser links must start with it and "/".
inline constexpr std::string_view kWebOrigin = "https://lumo.dev";
inline constexpr std::string_view kDocsUrl = "https://docs.lumo.dev/cli-reference";

struct Machine {
  std::string id;
  std::string state;
  std::optional<std::string> name;
  std::optional<std::string> visibility;
  // Its name when not empty, else its id.
  std::string label() const { return name && !name->empty() ? *name : id; }
  bool running() const { return state == "idle" || state == "ready" || state == "active" || state == "running"; }
  friend bool operator==(const Machine&, const Machine&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Machine>) {
  using kelvo_base::field;
  return kelvo_base::record<Machine>("Machine", field("id", &Machine::id), field("state", &Machine::state),
                                     field("name", &Machine::name).skip_if_absent().with_default(),
                                     field("visibility", &Machine::visibility).skip_if_absent().with_default());
}

enum class Kind : std::uint8_t {
  Refresh = 0,
  StartSignIn,
  AwaitSignIn,
  Install,
  Show,
  New,
  Create,
  AskStop,
  Stop,
  Desktop,
  Resume,
  Setup,
  Idle,
};
// What a row asks for: `google` for the sign-ins, `machine` for Show and
// AskStop, `text` the machine id (Stop, Desktop, Resume) or the target (Setup).
struct Action {
  Kind kind = Kind::Idle;
  bool google = false;
  std::optional<Machine> machine;
  std::string text;
  friend bool operator==(const Action&, const Action&) = default;
};

namespace screen {
struct Busy {
  switcher::Switcher::Token token;
  std::string message;
  bool setup = false;  // a failure shows as "Setup failed"
};
struct MachineList {
  std::vector<Machine> machines;
};
struct Detail {
  Machine machine;
};
struct CreateConfirm {};
struct StopConfirm {
  Machine machine;
};
struct SignIn {};
struct Failed {
  std::string message;
};
struct SetupFailed {
  std::string message;
};
}  // namespace screen
using Screen = std::variant<screen::Busy, screen::MachineList, screen::Detail, screen::CreateConfirm,
                            screen::StopConfirm, screen::SignIn, screen::Failed, screen::SetupFailed>;

// The rows of a screen for the query (trimmed, lower-cased); a busy screen
// is never filtered.
std::vector<switcher::Row> rows(const Screen& screen, std::string_view q);
// The action of a chosen `LumoAction` row of the screen.
std::optional<Action> action_of(const Screen& screen, const switcher::Choice& choice);

enum class Link : std::uint8_t { SignInGithub = 0, SignInGoogle, Desktop };
namespace outcome {
struct Machines {
  std::vector<Machine> machines;
};
struct OpenLink {
  std::string url;
  Link kind = Link::Desktop;
};
struct OpenTarget {
  std::string target;
};
}  // namespace outcome
using Outcome = std::variant<outcome::Machines, outcome::OpenLink, outcome::OpenTarget>;

namespace client {
// The tool reported the user as signed out.
class SignedOut : public kelvo_base::Error {
 public:
  SignedOut() : kelvo_base::Error("Sign in to Lumo") {}
};
// The last line of the output that parses as one JSON document.
std::optional<kelvo_base::Json> last_json(std::string_view output);
// A line of either output whose "code" is "unauthorized" or whose "status"
// is 401.
bool signed_out(std::string_view out, std::string_view err);
// The browser link at `key`: a text on the service's origin, longer than it.
std::string web_url(const kelvo_base::Json& value, std::string_view key);
// Runs the tool once with "--json" and `args`; its JSON (null without one).
kelvo_base::Task<kelvo_base::Json> run(kelvo_base::ProcessOptions cli, std::vector<std::string> args);
}  // namespace client

// Carries out one action against the tool. `folder` is the active project's
// local folder.
kelvo_base::Task<Outcome> perform(Action action, std::optional<std::filesystem::path> folder,
                                  switcher::RemoteContext cx);

}  // namespace lumo

struct switcher::LumoScreen {
  lumo::Screen screen;
};

namespace switcher {
// A lumo row chosen: a screen of its own at once, the instructions page, or
// a busy screen while the tool works; the outcome is applied while the busy
// screen of that run is still shown.
void lumo_action(Workspace& ws, Switcher& s, lumo::Action action, const RemoteContext& cx);
bool apply_lumo(Workspace& ws, Switcher& s, const Switcher::Token& token, bool setup,
                const Outcome<lumo::Outcome>& outcome, const RemoteContext& cx);
}  // namespace switcher

}  // namespace kelvo_desktop::model
