// The browser tools as a user of `kelvo exec --json` meets them: a thread on
// a unix-local runner with [cua] enabled, the runner launcher being the
// Chromium driver built beside this test, and a scripted model that reads
// each tool result and acts on what it found (the window, the tab, the refs
// of a page this test serves on loopback). Skipped, saying why, where
// Chromium is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_ext_cua/tests/page_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::RecordedRequest;
using kelvo_fake_model_server::ScriptedResponse;

// The driver is built into the computer-use library's folder of this tree.
fs::path cua_browser_driver() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "kelvo_ext_cua" / "kelvo-cua-browser";
}

// An order form and the page it leads to.
std::string booking_page(const std::string& request) {
  return request.starts_with("GET /thanks")
         ? "<html><head><title>Thanks</title></head><body>Ticket 4711 is booked.</body></html>"
         : "<html><head><title>Booking</title></head><body>"
           "<button onclick=\"location.href='/thanks'\">Book ticket</button></body></html>";
}

// The text of the model-facing tool messages of a request, oldest first.
std::vector<std::string> cua_tool_texts(const Json& body) {
  std::vector<std::string> out;
  for (const Json& message : body.at("messages").get_array()) {
    if (message.at("role") != Json("tool")) continue;
    const Json& content = message.at("content");
    if (content.is_string()) {
      out.push_back(content.get_string());
    } else if (content.is_array()) {
      std::string text;
      for (const Json& part : content.get_array()) {
        if (const Json* t = part.find("text"); t != nullptr && t->is_string()) text += t->get_string();
      }
      out.push_back(text);
    }
  }
  return out;
}

// Acts as a model would: each step reads the previous tool result.
class BrowsingModel {
 public:
  explicit BrowsingModel(std::string url) : url_(std::move(url)) {}

  ScriptedResponse answer(const RecordedRequest& request) {
    std::vector<std::string> texts = cua_tool_texts(request.json());
    std::lock_guard lock(mutex_);
    seen_ = texts;
    const std::size_t step = texts.size();
    try {
      Json last = step > 0 ? kelvo_base::parse_json(texts.back()) : Json::object();
      const std::string id = "call_" + std::to_string(step + 1);
      switch (step) {
        case 0: return chat_completions_tool_call(id, "cua_browser_prepare", Json{{"pid", 1}, {"window_id", 1}, {"profile_mode", "isolated_new"}});
        case 1:
          pid_ = last.at("observation").at("prepared_pid");
          return chat_completions_tool_call(id, "cua_list_windows", Json::object());
        case 2: {
          const Json& window = last.at("observation").at("windows").get_array().front();
          return chat_completions_tool_call(id, "cua_get_browser_state",
                                            Json{{"pid", pid_}, {"window_id", window.at("window_id")}});
        }
        case 3:
          tab_ = Json{{"target_id", last.at("observation").at("target_id")},
                      {"tab_id", last.at("observation").at("tabs").get_array().front().at("tab_id")}};
          {
            Json args = tab_;
            args["url"] = Json(url_);
            return chat_completions_tool_call(id, "cua_browser_navigate", args);
          }
        case 4: {
          Json args = tab_;
          for (const Json& ref : last.at("after_action").at("refs").get_array()) {
            if (ref.at("name") == Json("Book ticket")) args["ref"] = ref.at("ref");
          }
          return chat_completions_tool_call(id, "cua_browser_click", args);
        }
        case 5: return chat_completions_tool_call(id, "cua_end_browser_session", Json::object());
        default: return chat_completions_text("booked");
      }
    } catch (const std::exception& e) {
      failure_ = std::string("step ") + std::to_string(step) + ": " + e.what();
      return chat_completions_text("gave up");
    }
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  std::string url_;
  mutable std::mutex mutex_;
  Json pid_;
  Json tab_;
  std::vector<std::string> seen_;
  std::string failure_;
};

TEST(CuaBrowserProgram, AnExecTurnBooksATicketThroughTheBrowserTools) {
  if (::access("/usr/bin/chromium", X_OK) != 0) {
    GTEST_SKIP() << "Chromium is not installed; scripts/install-deps installs it";
  }
  kelvo_base::testing::TempDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(root / dir);
  kelvo_ext_cua::testing::PageServer pages(booking_page);
  FakeModelServer model;
  auto browsing = std::make_shared<BrowsingModel>(pages.url("/booking"));
  model.set_fallback([browsing](const RecordedRequest& request) { return browsing->answer(request); });
  // The runner's /tmp holds the driver's result files, so its root is /tmp.
  std::ofstream(root / "config" / "config.toml")
      << fake_provider_toml(model.base_url()) << "\n[cua]\nenabled = true\nprogram = \""
      << cua_browser_driver().string() << "\"\n\n[remote_runners]\nenabled = true\ndefault_destination = \"box\"\n\n"
      << "[remote_runners.destinations.box]\nprovider = \"unix-local\"\n"
      << "config = { root = \"/tmp\", working_dir = \"/tmp\" }\n";
  auto options = kelvo_program_options({"exec", "--json", "--mode", "bypass", "book a ticket"}, root / "work",
                                       {{"HOME", (root / "home").string()},
                                        {"KELVO_CONFIG_DIR", (root / "config").string()},
                                        {"KELVO_DATA_DIR", (root / "config").string()},
                                        {"KELVO_CUA_BROWSER_HOME", (root / "browser").string()}});
  kelvo_base::Runtime runtime{{.worker_threads = 2}};
  auto output = runtime.block_on(kelvo_base::run_process(options, kRunLimit, ""));
  ASSERT_FALSE(output.timed_out);
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  EXPECT_EQ(browsing->failure(), "") << output.stdout_bytes.substr(0, 4000);

  const std::vector<std::string> seen = browsing->seen();
  ASSERT_EQ(seen.size(), 6u) << output.stdout_bytes.substr(0, 4000);
  // The click's result reached the model: the page it led to, as refs and text.
  const Json clicked = kelvo_base::parse_json(seen[4]);
  EXPECT_EQ(clicked.at("untrusted"), Json(true));
  EXPECT_EQ(clicked.at("after_action").at("title"), Json("Thanks"));
  EXPECT_NE(seen[4].find("Ticket 4711 is booked."), std::string::npos);
  EXPECT_EQ(seen[4].find("base64"), std::string::npos);  // the screenshot travels as an image, not as text
  EXPECT_EQ(kelvo_base::parse_json(seen[5]).at("observation").at("status"), Json("ended"));
  EXPECT_NE(output.stdout_bytes.find("booked"), std::string::npos);
}

#endif

}  // namespace
