// The switcher's page for ComputeSDK cloud sandboxes: the API key on this
// device (validated before it is saved), the sandbox list page by page,
// creating a small sandbox, deleting one, and connecting to a running one
// ("computesdk://<id>") or setting the project up in it. Every service call
// is a tool call of the service's MCP endpoint, made through the session
// the program provides.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_desktop/model/remote_work.hpp"
#include "kelvo_desktop/model/switcher.hpp"

namespace kelvo_desktop::model {

namespace compute {

struct Sandbox {
  std::string id;
  std::string provider;
  std::string status;
  std::optional<std::string> label;
  std::string title() const { return label ? *label : provider; }
  friend bool operator==(const Sandbox&, const Sandbox&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Sandbox>) {
  using kelvo_base::field;
  return kelvo_base::record<Sandbox>("Sandbox", field("id", &Sandbox::id), field("provider", &Sandbox::provider),
                                     field("status", &Sandbox::status),
                                     field("label", &Sandbox::label).skip_if_absent().with_default());
}
struct Page {
  std::vector<Sandbox> sandboxes;
  std::optional<std::string> next_cursor;
  friend bool operator==(const Page&, const Page&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Page>) {
  using kelvo_base::field;
  return kelvo_base::record<Page>("Page", field("sandboxes", &Page::sandboxes),
                                  field("nextCursor", &Page::next_cursor).skip_if_absent().with_default());
}

enum class KeySource : std::uint8_t { Environment = 0, Saved, Missing };

// A service action: a page of the list (from a cursor), a new small
// sandbox, or deleting one.
struct Action {
  enum class Kind : std::uint8_t { ListPage = 0, Create, Destroy };
  Kind kind = Kind::ListPage;
  std::optional<std::string> text;  // the cursor, or the sandbox id
  friend bool operator==(const Action&, const Action&) = default;
};
// The tool and its arguments.
std::pair<std::string, kelvo_base::Json> request(const Action& action);

namespace screen {
struct KeySettings {
  std::string message;
  KeySource source = KeySource::Missing;
};
struct RemoveKeyConfirm {};
struct Busy {
  switcher::Switcher::Token token;
};
struct SandboxList {
  Page page;
};
struct SandboxDetail {
  Sandbox sandbox;
};
struct CreateConfirm {};
struct DeleteConfirm {
  Sandbox sandbox;
};
struct Failed {
  std::string message;
};
}  // namespace screen
using Screen = std::variant<screen::KeySettings, screen::RemoveKeyConfirm, screen::Busy, screen::SandboxList,
                            screen::SandboxDetail, screen::CreateConfirm, screen::DeleteConfirm, screen::Failed>;

enum class CommandKind : std::uint8_t {
  ManageKey = 0,
  SaveKey,
  AskRemoveKey,
  RemoveKey,
  Run,
  ShowSandbox,
  NewSandbox,
  AskDelete,
};

// The rows of a screen for the query (trimmed, lower-cased); the busy and
// failed screens are never filtered.
std::vector<switcher::Row> rows(const Screen& screen, std::string_view q);
// The home page's key row.
switcher::Row key_menu();

// One tool call's answer.
struct ToolResult {
  kelvo_base::Json structured;  // null when the service sent none
  bool is_error = false;
};
// A session with the service's MCP endpoint.
class Session {
 public:
  virtual ~Session() = default;
  virtual kelvo_base::Task<ToolResult> call(std::string tool, kelvo_base::Json arguments) = 0;
  virtual kelvo_base::Task<void> shutdown() = 0;
};
// What the program provides: where the key comes from, sessions with a
// candidate key or the key in use, and the key file.
struct Service {
  std::function<KeySource()> key_source;
  // With `key` as credential, else the key in use; none without a key.
  std::function<std::shared_ptr<Session>(std::optional<std::string> key)> connect;
  std::function<void(const std::string& key)> save;  // throws the write's error
  std::function<void()> remove;                      // throws "No active saved key." and the like
};

// Checks the clipboard's key with one listing and saves it; the key screen.
kelvo_base::Task<Screen> save_key(std::string clipboard, std::shared_ptr<Service> service);
// Runs an action and lists the page after it.
kelvo_base::Task<Screen> run(Action action, std::shared_ptr<Service> service);

}  // namespace compute

struct switcher::ComputeScreen {
  compute::Screen screen;
};

namespace switcher {
// A compute row chosen: another screen at once, or a busy screen while the
// service works; the job's screen is applied while that busy screen shows.
// `clipboard` is the system clipboard's text for saving a key.
void compute_command(Switcher& s, const Choice& choice, std::string clipboard, const RemoteContext& cx);
bool apply_compute(Switcher& s, const Switcher::Token& token, const Outcome<compute::Screen>& outcome);
}  // namespace switcher

}  // namespace kelvo_desktop::model
