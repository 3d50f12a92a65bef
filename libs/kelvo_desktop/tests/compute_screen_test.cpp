// The ComputeSDK page: rows per screen, the key check before a key is
// saved, the sandbox actions with the relisting after a change, and the
// busy screen taking only its own job's screen, over a scripted service.
#include <gtest/gtest.h>

#include <sstream>

#include "kelvo_base/error.hpp"
#include "kelvo_desktop/model/compute_screen.hpp"
#include "kelvo_desktop/model/switcher_choices.hpp"
#include "kelvo_desktop/tests/background_fake.hpp"
#include "kelvo_desktop/tests/fakes.hpp"

namespace kelvo_desktop_test {
namespace {

namespace sw = kelvo_desktop::model::switcher;
namespace cm = kelvo_desktop::model::compute;
using kelvo_base::Json;

// Flattens a row to "title | detail" so that whole screens compare as plain strings. A row without
// detail still ends in " | ", which explains the expected texts below.
std::vector<std::string> compute_titles(const std::vector<sw::Row>& rows) {
  std::vector<std::string> out;
  for (const sw::Row& r : rows) out.push_back(r.title + " | " + r.detail);
  return out;
}

TEST(ComputeRecords, AListingPageReadsItsSandboxesAndCursor) {
  const auto page = kelvo_base::from_json_text<cm::Page>(
      R"({"sandboxes":[{"id":"a","provider":"e2b","status":"running"},
                       {"id":"b","provider":"e2b","status":"stopped","label":"Kelvo Zinto"}]})");
  // A missing cursor and a missing label read as absent, not as errors. In the JSON the cursor is
  // spelled nextCursor.
  EXPECT_FALSE(page.next_cursor);
  ASSERT_EQ(page.sandboxes.size(), 2u);
  EXPECT_FALSE(page.sandboxes[0].label);
  EXPECT_EQ(page.sandboxes[1].label, "Kelvo Zinto");
  EXPECT_EQ(kelvo_base::from_json_text<cm::Page>(R"({"sandboxes":[],"nextCursor":"n"})").next_cursor, "n");
  try {
    (void)kelvo_base::from_json_text<cm::Page>(R"({"sandboxes":[{"id":"a","provider":"e2b"}]})");
    // FAIL records the failure and returns from the test, so a record that parses without its
    // status cannot pass unnoticed.
    FAIL();
  } catch (const std::exception& error) {
    // The message has to name the missing field, since that is what tells a reader which part of
    // the answer was wrong.
    EXPECT_NE(std::string(error.what()).find("status"), std::string::npos) << error.what();
  }
}

TEST(ComputeRows, EachScreensRowsAndTheFilter) {
  using V = std::vector<std::string>;
  const cm::Sandbox running{"sb1", "e2b", "running", "Kelvo Zinto"};
  // Without a label the provider serves as the row's title, so "modal" shows up in both title and
  // detail.
  const cm::Sandbox unlabelled{"sb2", "modal", "stopped", std::nullopt};
  // The sandbox's status decides its rows: a running one can be connected to, set up or deleted, a
  // stopped one only deleted, and a destroyed one offers just the way back. "Next page" depends on
  // the cursor. The filter looks at the detail too: "page" keeps "Refresh sandboxes" because of
  // its "First page".
  const struct {
    const char* name;
    cm::Screen screen;
    const char* q;
    V rows;
  } cases[] = {
      {"no key", cm::screen::KeySettings{"", cm::KeySource::Missing}, "", {"Validate and save key from clipboard | Local only"}},
      {"saved key with a message", cm::screen::KeySettings{"Key verified and saved.", cm::KeySource::Saved}, "",
       {"Key verified and saved. | ", "Replace key from clipboard | Validate first", "Remove saved key\u2026 | This device",
        "Check connection | List sandboxes"}},
      {"environment key", cm::screen::KeySettings{"", cm::KeySource::Environment}, "",
       {"COMPUTE_API_KEY | Managed by environment", "Check connection | List sandboxes"}},
      {"a page with more", cm::screen::SandboxList{cm::Page{{running, unlabelled}, "c2"}}, "",
       {"Kelvo Zinto | e2b \u00B7 running \u00B7 sb1", "modal | modal \u00B7 stopped \u00B7 sb2", "Next page | \u203A",
        "New ComputeSDK sandbox\u2026 | Small \u00B7 billable", "Refresh sandboxes | First page",
        "ComputeSDK API key | Manage \u203A"}},
      {"last page filtered", cm::screen::SandboxList{cm::Page{{running}, std::nullopt}}, "page",
       {"Refresh sandboxes | First page"}},
      {"running", cm::screen::SandboxDetail{running}, "",
       {"Connect to sandbox | Run Kelvo inside", "Set up current GitHub project and connect | Git clone",
        "Delete sandbox\u2026 | Permanent", "All sandboxes | \u2039"}},
      {"stopped", cm::screen::SandboxDetail{unlabelled}, "", {"Delete sandbox\u2026 | Permanent", "All sandboxes | \u2039"}},
      {"destroyed", cm::screen::SandboxDetail{cm::Sandbox{"sb3", "e2b", "destroyed", std::nullopt}}, "",
       {"All sandboxes | \u2039"}},
      {"delete", cm::screen::DeleteConfirm{running}, "", {"Cancel | ", "Delete sb1 | Loses all files"}},
      {"failed is never filtered", cm::screen::Failed{"Add a ComputeSDK API key to connect."}, "zzz",
       {"ComputeSDK API key | Manage \u203A", "Add a ComputeSDK API key to connect. | Refresh"}},
  };
  // The case name is printed on a mismatch, as the line number would be the same for all cases.
  for (const auto& c : cases) EXPECT_EQ(compute_titles(cm::rows(c.screen, c.q)), c.rows) << c.name;
  const auto detail = cm::rows(cm::screen::SandboxDetail{running}, "");
  EXPECT_EQ(detail[0].choice, (sw::Choice{sw::ChoiceKind::Connect, "computesdk://sb1", 0}));
  EXPECT_EQ(detail[1].choice, (sw::Choice{sw::ChoiceKind::SetupOn, "computesdk://sb1", 0}));
  // A request is a pair of tool name and arguments. The one text in an action is sent as the
  // cursor when listing and as the id when destroying.
  EXPECT_EQ(cm::request(cm::Action{cm::Action::Kind::ListPage, "c2"}).second, (Json{{"cursor", "c2"}}));
  EXPECT_EQ(cm::request(cm::Action{cm::Action::Kind::Destroy, "sb1"}),
            (std::pair<std::string, Json>{"destroy_sandbox", Json{{"id", "sb1"}}}));
}

// A scripted service: each tool's answer, the calls made, the sessions
// ended and the key written.
struct ScriptedService {
  // Kept on the fake, not on a session, so the record spans all sessions and service handles made
  // within a test.
  struct Calls {
    std::vector<std::string> tools;
    std::vector<std::optional<std::string>> keys;  // the credential of each session
    int shutdowns = 0;
    std::optional<std::string> saved;
  };
  class FakeSession final : public cm::Session {
   public:
    // Holds a reference, so the fake must outlive the sessions it hands out.
    FakeSession(ScriptedService& s) : s_(s) {}
    kelvo_base::Task<cm::ToolResult> call(std::string tool, Json arguments) override {
      // Logged before the answer is worked out, as the tool name followed by its arguments in
      // JSON. The tests compare this text literally.
      s_.calls.tools.push_back(tool + " " + kelvo_base::to_json_string(arguments));
      // The answer function is looked up at the time of the call, so a test can swap it between
      // two steps.
      co_return s_.answer(tool, arguments);
    }
    kelvo_base::Task<void> shutdown() override {
      ++s_.calls.shutdowns;
      co_return;
    }

   private:
    ScriptedService& s_;
  };

  // Builds a fresh handle on every call, but the lambdas work on this object, so state carries
  // over from one handle to the next. The fake must outlive them.
  std::shared_ptr<cm::Service> service() {
    auto out = std::make_shared<cm::Service>();
    out->key_source = [this] { return source; };
    out->connect = [this](std::optional<std::string> key) -> std::shared_ptr<cm::Session> {
      // Recorded before the check below, so an attempt that yields no session still counts as the
      // service having been asked.
      calls.keys.push_back(key);
      // No key passed means the stored one is to be used. If there is none either, the caller gets
      // null and not a session. A key passed in always gets a session, which is what lets a new
      // key be tried before it is saved.
      if (!key && source == cm::KeySource::Missing) return nullptr;
      return std::make_shared<FakeSession>(*this);
    };
    out->save = [this](const std::string& key) {
      calls.saved = key;
      // Saving changes the source too, so screens opened afterwards offer to replace or remove the
      // key.
      source = cm::KeySource::Saved;
    };
    out->remove = [this] {
      // Only a saved key can be removed. One from the environment, or none at all, makes this
      // throw.
      if (source != cm::KeySource::Saved) throw kelvo_base::Error("No active saved key.");
      source = cm::KeySource::Missing;
    };
    return out;
  }

  cm::KeySource source = cm::KeySource::Missing;
  // By default every tool succeeds with an empty listing, which is enough for a key check to pass.
  std::function<cm::ToolResult(const std::string&, const Json&)> answer = [](const std::string&, const Json&) {
    return cm::ToolResult{Json{{"sandboxes", Json::array()}}, false};
  };
  Calls calls;
};

class ComputeJobs : public ::testing::Test {
 protected:
  cm::Screen block(kelvo_base::Task<cm::Screen> t) { return runtime.block_on(std::move(t)); }
  // Turns a failed action into its message so that it can be compared directly. "no error" stands
  // for an action that went through.
  std::string error_of(cm::Action a) {
    try {
      (void)block(cm::run(std::move(a), fake.service()));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  std::string key_message(std::string clipboard) {
    const cm::Screen out = block(cm::save_key(std::move(clipboard), fake.service()));
    // std::get throws if the job ends on another kind of screen, so this also checks that a
    // refused key leads back to the key settings.
    return std::get<cm::screen::KeySettings>(out).message;
  }
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  ScriptedService fake;
};

TEST_F(ComputeJobs, AKeyIsCheckedWithOneListingBeforeItIsSaved) {
  EXPECT_EQ(key_message("csdk_0123456789a"), "Copy a ComputeSDK API key first.");  // 16 bytes
  // Long enough and with the right prefix, but a space inside the key is refused.
  EXPECT_EQ(key_message("csdk_0123 456789ab"), "Copy a ComputeSDK API key first.");
  // At 19 bytes the length would do; here it is the prefix that is wrong.
  EXPECT_EQ(key_message("sk-0123456789abcdef"), "Copy a ComputeSDK API key first.");
  EXPECT_TRUE(fake.calls.keys.empty());  // the service was never asked

  fake.answer = [](const std::string&, const Json&) { return cm::ToolResult{Json{{"error", "denied"}}, true}; };
  // The blanks around the key are trimmed before it is judged. A tool result flagged as an error
  // fails the check, and nothing is saved.
  EXPECT_EQ(key_message("  csdk_0123456789ab\n"), "Key check failed. No changes saved.");
  EXPECT_FALSE(fake.calls.saved);
  fake.answer = [](const std::string&, const Json&) { return cm::ToolResult{Json{{"sandboxes", Json::array()}}, false}; };
  EXPECT_EQ(key_message("  csdk_0123456789ab\n"), "Key verified and saved.");
  EXPECT_EQ(fake.calls.saved, "csdk_0123456789ab");
  EXPECT_EQ(fake.calls.keys.back(), "csdk_0123456789ab");
  // One entry is all the check asks for, since it only needs to know whether the key is accepted.
  EXPECT_EQ(fake.calls.tools.back(), "list_sandboxes {\"limit\":1}");
  // One for the denied check and one for the accepted check. The malformed keys never opened a
  // session.
  EXPECT_EQ(fake.calls.shutdowns, 2);

  fake.source = cm::KeySource::Environment;
  const std::size_t asked = fake.calls.keys.size();
  // A key from the environment takes precedence, so the clipboard's key is turned down before any
  // session is opened, as the unchanged count shows.
  EXPECT_EQ(key_message("csdk_0123456789ab"), "COMPUTE_API_KEY is set outside Zinto.");
  EXPECT_EQ(fake.calls.keys.size(), asked);
}

TEST_F(ComputeJobs, ActionsListTheirPageAndEndTheSessionOnEveryPath) {
  // A default action lists the first page. Without a key there is no session, so this attempt adds
  // nothing to the shutdown count at the end.
  EXPECT_EQ(error_of(cm::Action{}), "Add a ComputeSDK API key to connect.");
  fake.source = cm::KeySource::Saved;
  fake.answer = [](const std::string&, const Json& args) {
    // A page may also come as an array with its fields in order: the sandboxes, then a cursor,
    // here null.
    if (args.find("cursor")) return cm::ToolResult{Json::array({Json::array(), Json()}), false};  // array form
    return cm::ToolResult{kelvo_base::parse_json(R"({"sandboxes":[{"id":"sb1","provider":"e2b","status":"running"}],"nextCursor":"c2"})"),
                          false};
  };
  const auto page = std::get<cm::screen::SandboxList>(block(cm::run(cm::Action{}, fake.service()))).page;
  EXPECT_EQ(page, (cm::Page{{cm::Sandbox{"sb1", "e2b", "running", std::nullopt}}, "c2"}));
  const auto next = std::get<cm::screen::SandboxList>(block(cm::run(cm::Action{cm::Action::Kind::ListPage, "c2"}, fake.service())));
  EXPECT_TRUE(next.page.sandboxes.empty());
  // A change is followed by the first page.
  (void)block(cm::run(cm::Action{cm::Action::Kind::Destroy, "sb1"}, fake.service()));
  EXPECT_EQ(fake.calls.tools.back(), "list_sandboxes {}");
  EXPECT_EQ(fake.calls.tools[fake.calls.tools.size() - 2], "destroy_sandbox {\"id\":\"sb1\"}");

  // Only the create call is answered with an error, so the change itself was refused and the
  // message names the tool.
  fake.answer = [](const std::string& tool, const Json&) { return cm::ToolResult{Json(), tool == "create_sandbox"}; };
  EXPECT_EQ(error_of(cm::Action{cm::Action::Kind::Create, {}}),
            "ComputeSDK declined create_sandbox. Check access and capacity, then refresh.");
  // Now the create call succeeds and the relisting fails. The message has to say that the change
  // went through, or a user might create a second sandbox.
  fake.answer = [](const std::string& tool, const Json&) { return cm::ToolResult{Json(), tool == "list_sandboxes"}; };
  EXPECT_EQ(error_of(cm::Action{cm::Action::Kind::Create, {}}), "Change applied. Refresh to see the updated list.");
  // The call succeeds but its content is no listing. The session must be ended on this path too.
  fake.answer = [](const std::string&, const Json&) { return cm::ToolResult{Json{{"sandboxes", 3}}, false}; };
  EXPECT_NE(error_of(cm::Action{}), "no error");
  // Six actions since the key was set: two listings, the destroy, two creates and the unreadable
  // listing. A change and its relisting share one session, so they count once.
  EXPECT_EQ(fake.calls.shutdowns, 6);
}

TEST_F(ComputeJobs, TheBusyScreenTakesOnlyItsOwnJobsScreen) {
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  kelvo_base::testing::TempDir dir;
  Workspace ws(WorkspaceStart{target::Local{dir.path().string()}, dir.path() / "state", {}, 1080}, SavedSession{},
               attacher, sink, err);
  // Jobs wait here until finish picks one by its index, counted in the order they were started.
  // The test thus decides when an answer arrives.
  auto background = std::make_shared<DeferredBackground>();
  std::optional<sw::Switcher> open;
  open.emplace(sw::Page::Providers);
  sw::RemoteContext cx;
  cx.background = background;
  cx.cloud = fake.service();
  // Looked up anew each time rather than held as a pointer, and null when no switcher is open.
  cx.current = [&]() -> sw::Switcher* { return open ? &*open : nullptr; };
  cx.clipboard = [] { return std::string("csdk_0123456789abcdef"); };
  auto rows = [&] { return compute_titles(sw::choices(ws, *open)); };
  // Picks a row by its visible title, as a user would. A title that is not on the current screen
  // is a test failure, so each call also checks what is shown.
  auto choose = [&](const std::string& title) {
    for (const sw::Row& r : sw::choices(ws, *open)) {
      if (r.title == title) return (void)sw::choose(ws, *open, r.choice, std::nullopt, nullptr, &cx);
    }
    ADD_FAILURE() << "no row " << title;
  };
  // The providers row: the first page, which fails without a key.
  sw::choose(ws, *open, sw::Choice{sw::ChoiceKind::ComputeCommand, {}, 0}, std::nullopt, nullptr, &cx);
  EXPECT_EQ(rows(), std::vector<std::string>{"Contacting ComputeSDK\u2026 | "});
  // Job 0 is the listing started by the providers row.
  background->finish(0, runtime);
  EXPECT_EQ(rows()[1], "Add a ComputeSDK API key to connect. | Refresh");
  // The key row, then saving the clipboard's key.
  choose("ComputeSDK API key");
  choose("Validate and save key from clipboard");
  // Left before the check answers, and back by the key row: the old answer is dropped.
  choose("Contacting ComputeSDK\u2026");
  open->set_page(sw::Page::Home);
  // The text narrows the home page down to the key row, which is therefore the first one below.
  open->replace(std::nullopt, "api key");
  EXPECT_EQ(rows()[0], "ComputeSDK API key | Manage \u203A");
  choose("ComputeSDK API key");
  // Job 1 is the key check from the screen that was left. It still runs to its end and saves the
  // key, but its result screen has nowhere to go.
  background->finish(1, runtime);
  // The key was saved meanwhile, but the screen shown stays as it is.
  EXPECT_EQ(rows(), std::vector<std::string>{"Validate and save key from clipboard | Local only"});
  // Opening the key screen again reads the key source afresh, so the key saved by the dropped job
  // now shows.
  open->set_page(sw::Page::Home);
  open->replace(std::nullopt, "api key");
  choose("ComputeSDK API key");
  EXPECT_EQ(rows()[0], "Replace key from clipboard | Validate first");
  choose("Remove saved key\u2026");
  // Removal takes two steps: the first row leads to a confirmation, and this one carries it out.
  choose("Remove key from this device");
  EXPECT_EQ(rows()[0], "Local key removed. Cloud resources are unchanged. | ");
  choose("Validate and save key from clipboard");
  // Index 2 shows that removing the key started no background job; this is the third one, after
  // the listing and the first check.
  background->finish(2, runtime);
  EXPECT_EQ(rows()[0], "Key verified and saved. | ");
}

}  // namespace
}  // namespace kelvo_desktop_test
