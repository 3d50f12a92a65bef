// `kelvo app-server` under `env -i` in a git repository: the code index is
// rebuilt and announced, then finds a known symbol; the start-up discovery
// catalogue offers the guidance file; the search index warms up; skills
// come from a SKILL.md and a rule is written to config.toml; a discovery
// item is promoted into a thread and lands in the promotions file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app_server_child.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The folders a program test's server runs in (home, config, work) made in
// `scratch`; its canonical path.
fs::path program_root(const kelvo_base::testing::TempDir& scratch) {
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  return fs::canonical(scratch.path());
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sends one request and reads up to its answer, keeping the methods of the
// notifications that came before it.
struct Exchange {
  Json response;
  std::vector<Json> notifications;
};

class Session {
 public:
  // `extra_env`: further "NAME=value" entries of the server's environment.
  explicit Session(const fs::path& root, std::vector<std::string> extra_env = {})
      : child_(root, {"app-server"}, {}, std::move(extra_env)) {}
  Exchange call(const std::string& method, const std::string& params) {
    const int id = ++next_id_;
    child_.send(id, method, params);
    Exchange out;
    for (std::string line = child_.read_line(); !line.empty(); line = child_.read_line()) {
      auto value = kelvo_base::parse_json(line);
      if (value.find("id") && value.at("id") == Json(id)) {
        out.response = std::move(value);
        return out;
      }
      if (!value.find("id")) out.notifications.push_back(std::move(value));
    }
    ADD_FAILURE() << method << ": no answer";
    return out;
  }
  Json result(const std::string& method, const std::string& params) {
    auto exchange = call(method, params);
    EXPECT_TRUE(exchange.response.find("result")) << method << ": " << kelvo_base::to_json_string(exchange.response);
    return exchange.response.find("result") ? exchange.response.at("result") : Json();
  }
  // Sends every request before reading any answer; the answers by request.
  std::vector<Json> pipelined(const std::vector<std::pair<std::string, std::string>>& requests) {
    const int first = next_id_ + 1;
    for (const auto& [method, params] : requests) child_.send(++next_id_, method, params);
    std::vector<Json> out(requests.size());
    std::size_t left = requests.size();
    for (std::string line = child_.read_line(); left > 0 && !line.empty();) {
      auto value = kelvo_base::parse_json(line);
      const Json* id = value.find("id");
      if (const auto number = id ? id->as_u64() : std::nullopt; number && *number >= static_cast<std::uint64_t>(first)) {
        const auto at = static_cast<std::size_t>(*number - static_cast<std::uint64_t>(first));
        if (at < out.size()) {
          out[at] = std::move(value);
          --left;
        }
      }
      if (left > 0) line = child_.read_line();
    }
    EXPECT_EQ(left, 0u) << "answers missing";
    return out;
  }
  // Notifications are forwarded beside the answers, so one sent while a
  // request ran may come after its answer: reads on until `count` methods
  // with the prefix are seen, or the server's output ends.
  std::vector<std::string> await_methods(std::vector<std::string> seen, const std::string& prefix,
                                         std::size_t count) {
    while (seen.size() < count) {
      const std::string line = child_.read_line();
      if (line.empty()) break;
      auto value = kelvo_base::parse_json(line);
      if (value.find("id")) continue;
      const auto& name = value.at("method").get_string();
      if (name.rfind(prefix, 0) == 0) seen.push_back(name);
    }
    return seen;
  }
  // The first notification of `method` still to come (null when the
  // server's output ends first).
  Json await_notification(const std::string& method) {
    for (std::string line = child_.read_line(); !line.empty(); line = child_.read_line()) {
      auto value = kelvo_base::parse_json(line);
      if (!value.find("id") && value.at("method") == Json(method)) return value;
    }
    return Json();
  }
  int finish() { return child_.finish(); }
  pid_t pid() const { return child_.pid(); }

 private:
  kelvo_cli_test::AppServerChild child_;
  int next_id_ = 0;
};

std::vector<std::string> methods(const std::vector<Json>& notes, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& n : notes) {
    const auto& name = n.at("method").get_string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

TEST(IndexMethodsProgram, IndexesSkillsAndPromotionsInARepository) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = program_root(scratch);
  const fs::path work = root / "work";
  write(work / "src" / "billing.py", "def compute_invoice_total(items):\n    return sum(items)\n");
  write(work / ".gitignore", "build/\n");
  write(work / ".agents" / "skills" / "release-notes" / "SKILL.md",
        "---\nname: release-notes\ndescription: Write release notes\n---\nCollect the merged changes.\n");
  write(work / "AGENTS.md", "Keep invoices in cents.\n");
  ASSERT_EQ(std::system(("git -C '" + work.string() + "' init -q").c_str()), 0);

  Session server(root);

  // The catalogue built at start-up offers the workspace's guidance file as
  // an importable workflow.
  auto imports = server.result("discovery/search", R"({"query":"agents.md"})");
  ASSERT_EQ(imports.at("items").size(), 1u) << kelvo_base::to_json_string(imports);
  EXPECT_EQ(imports.at("items").get_array()[0].at("groupId"), Json("workflow-imports:workflow-imports"));

  // Code index: rebuilt, announced, then searched.
  auto missing = server.result("index/status", "{}");
  EXPECT_EQ(missing.at("status").at("status"), Json("missing"));
  auto rebuilt = server.call("index/rebuild", "{}");
  ASSERT_TRUE(rebuilt.response.find("result")) << kelvo_base::to_json_string(rebuilt.response);
  EXPECT_EQ(rebuilt.response.at("result").at("status").at("status"), Json("ready"));
  auto after = server.call("index/status", "{}");
  auto changed = methods(rebuilt.notifications, "index/");
  auto later = methods(after.notifications, "index/");
  changed.insert(changed.end(), later.begin(), later.end());
  changed = server.await_methods(std::move(changed), "index/", 1);
  EXPECT_EQ(changed, std::vector<std::string>{"index/statusChanged"});
  EXPECT_TRUE(fs::exists(root / "config" / "code-index"));
  auto found = server.result("index/search", R"({"query":"compute_invoice_total"})");
  ASSERT_GE(found.at("response").at("results").size(), 1u) << kelvo_base::to_json_string(found);
  EXPECT_EQ(found.at("response").at("results").get_array()[0].at("chunk").at("path"), Json("src/billing.py"));

  // Search index: switched on, warmed up (building, then ready), reported.
  server.result("settings/set_search_index", R"({"enabled":true})");
  auto warmed = server.call("search_index/warmup", "{}");
  ASSERT_TRUE(warmed.response.find("result")) << kelvo_base::to_json_string(warmed.response);
  EXPECT_EQ(warmed.response.at("result").at("status").at("state"), Json("ready"));
  auto status = server.call("search_index/status", "{}");
  EXPECT_EQ(status.response.at("result").at("status").at("state"), Json("ready"));
  auto search_notes = methods(warmed.notifications, "search_index/");
  auto more = methods(status.notifications, "search_index/");
  search_notes.insert(search_notes.end(), more.begin(), more.end());
  search_notes = server.await_methods(std::move(search_notes), "search_index/", 2);
  EXPECT_EQ(search_notes.size(), 2u);
  EXPECT_TRUE(fs::exists(root / "home" / ".kelvo" / "indexes"));

  // Skills: listed for the workspace, read, and switched off by a rule.
  auto ws = server.result("workspace/create", R"({"roots":[{"path":")" + work.string() + R"("}]})");
  const std::string workspace_id = ws.at("workspace").at("id").get_string();
  auto skills = server.result("skills/list", R"({"workspaceId":")" + workspace_id + R"("})");
  EXPECT_NE(kelvo_base::to_json_string(skills).find("\"release-notes\""), std::string::npos);
  auto read = server.result("skills/read", R"({"selector":{"name":{"name":"release-notes"}}})");
  EXPECT_EQ(read.at("skill").at("body").get_string().find("Collect the merged changes."), 0u);
  server.result("skills/setEnabled", R"({"selector":{"name":{"name":"release-notes"}},"enabled":false})");
  EXPECT_NE(slurp(root / "config" / "config.toml").find("enabled = false"), std::string::npos);

  // Discovery: an item of the catalogue promoted into a thread.
  auto started = server.result("thread/start", R"({"workspaceId":")" + workspace_id + R"("})");
  const std::string thread = started.at("thread").at("id").get_string();
  auto groups = server.result("discovery/groups", R"({"refresh":true})");
  ASSERT_GE(groups.at("groups").size(), 1u) << kelvo_base::to_json_string(groups);
  const std::string item = groups.at("groups").get_array()[0].at("items").get_array().at(0).at("id").get_string();
  auto promoted = server.result("discovery/promote", R"({"itemId":")" + item + R"(","threadId":")" + thread + R"("})");
  EXPECT_EQ(promoted.at("record").at("promotion"), Json("promoted"));
  const std::string file = slurp(root / "config" / "threads" / "discovery-state" / "discovery" / "promotions.json");
  EXPECT_NE(file.find("\"threadId\": \"" + thread + "\""), std::string::npos) << file;

  EXPECT_EQ(server.finish(), 0);
}

// One server, the workspace changed between its answers: every status tells
// a stale index from a fresh one, whether a file was edited, a folder made,
// a file written in that folder or one removed, and a rebuild after each
// change leaves the index ready again.
TEST(IndexMethodsProgram, StatusFollowsEveryChangeBetweenRequests) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = program_root(scratch);
  const fs::path work = root / "work";
  write(work / "src" / "billing.py", "def compute_invoice_total(items):\n    return sum(items)\n");
  Session server(root);
  const auto status = [&] { return server.result("index/status", "{}").at("status").at("status").get_string(); };
  ASSERT_EQ(server.result("index/rebuild", "{}").at("status").at("status"), Json("ready"));
  EXPECT_EQ(status(), "ready");
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"edit", [&] { write(work / "src" / "billing.py", "def compute_invoice_total(items):\n    return 0\n"); }},
      {"new folder", [&] { write(work / "lib" / "tax" / "rates.py", "RATE = 7\n"); }},
      {"inside the new folder", [&] { write(work / "lib" / "tax" / "rates.py", "RATE = 8\n"); }},
      {"removed", [&] { fs::remove(work / "src" / "billing.py"); }},
  };
  for (const auto& [name, change] : changes) {
    change();
    EXPECT_EQ(status(), "stale") << name;
    EXPECT_EQ(server.result("index/rebuild", "{}").at("status").at("status"), Json("ready")) << name;
    EXPECT_EQ(status(), "ready") << name;
  }
  auto found = server.result("index/search", R"({"query":"RATE"})");
  ASSERT_EQ(found.at("response").at("results").size(), 1u) << kelvo_base::to_json_string(found);
  EXPECT_EQ(found.at("response").at("results").get_array()[0].at("chunk").at("path"), Json("lib/tax/rates.py"));
  EXPECT_EQ(server.finish(), 0);
}

std::vector<std::string> hit_paths(const Json& result) {
  std::vector<std::string> out;
  if (!result.find("response")) return out;
  for (const auto& hit : result.at("response").at("results").get_array()) {
    out.push_back(hit.at("chunk").at("path").get_string());
  }
  return out;
}

// Five C files, f1.c to f5.c, each defining function_<i> without a
// declaration word.
void write_five_functions(const fs::path& work) {
  for (int i = 1; i <= 5; ++i) {
    write(work / ("f" + std::to_string(i) + ".c"),
          "int function_" + std::to_string(i) + "() { return " + std::to_string(i) + "; }\n");
  }
}

// Another program cuts the stored term file short while the server holds it
// mapped (a sync tool writing in place, a disk filling up): the next search
// reads no lost page, makes the file again from the rows and answers as
// before; the server lives on. Cut again, the file is made again.
TEST(IndexMethodsProgram, ATermFileCutShortUnderTheServerIsMadeAgain) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = program_root(scratch);
  const fs::path work = root / "work";
  write_five_functions(work);
  Session server(root);
  ASSERT_EQ(server.result("index/rebuild", "{}").at("status").at("status"), Json("ready"));
  const std::vector<std::string> all{"f1.c", "f2.c", "f3.c", "f4.c", "f5.c"};
  ASSERT_EQ(hit_paths(server.result("index/search", R"({"query":"function"})")), all);
  std::vector<fs::path> term_files;
  for (const auto& entry : fs::recursive_directory_iterator(root / "config")) {
    if (entry.path().filename().native().ends_with("-terms")) term_files.push_back(entry.path());
  }
  ASSERT_EQ(term_files.size(), 1u);
  for (int cut = 0; cut < 2; ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_GT(fs::file_size(term_files[0]), 0u);
    fs::resize_file(term_files[0], 0);
    EXPECT_EQ(hit_paths(server.result("index/search", R"({"query":"function"})")), all);
    EXPECT_EQ(hit_paths(server.result("index/search", R"({"query":"function_3"})")), std::vector<std::string>{"f3.c"});
  }
  EXPECT_EQ(server.finish(), 0);
}

// Another program writes over a stored index file in place while a server
// holds it (the same size, other bytes: garbage, or offsets that point past
// its end): the term files, the whole one and the delta, and the record of
// the workspace's files. The answers stay those the rows give, no read leaves
// the file, an edit after the damage is still told, and the server lives on.
TEST(IndexMethodsProgram, AnIndexFileWrittenOverUnderTheServerIsNotTrusted) {
  const std::vector<std::pair<std::string, std::function<void(std::string&)>>> damages = {
      {"garbage",
       [](std::string& bytes) {
         std::uint32_t seed = 12345;
         for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
       }},
      {"offsets past the end",
       [](std::string& bytes) {
         // Past the headers: every word a plausible offset beyond the file.
         for (std::size_t at = 96; at + 4 <= bytes.size(); at += 4) {
           const auto past = static_cast<std::uint32_t>(bytes.size() + at);
           std::memcpy(bytes.data() + at, &past, 4);
         }
       }},
  };
  const std::vector<std::string> all{"f1.c", "f2.c", "f3.c", "f4.c", "f5.c"};
  for (const std::string suffix : {"-terms", "-terms-delta", "-files"}) {
    for (const auto& [name, damage] : damages) {
      SCOPED_TRACE(suffix + ", " + name);
      kelvo_base::testing::TempDir scratch;
      const fs::path root = program_root(scratch);
      const fs::path work = root / "work";
      write_five_functions(work);
      fs::path store;
      {
        Session server(root);
        ASSERT_EQ(server.result("index/rebuild", "{}").at("status").at("status"), Json("ready"));
        std::ofstream(work / "f3.c", std::ios::app) << "int extra_ident = 3;\n";
        const Json built = server.result("index/rebuild", "{}");  // stores a delta
        ASSERT_EQ(built.at("status").at("status"), Json("ready"));
        store = built.at("status").at("storePath").get_string();
        ASSERT_EQ(server.finish(), 0);
      }
      const fs::path file = store.native() + suffix;
      ASSERT_TRUE(fs::is_regular_file(file));
      Session server(root);
      // Maps the record of the files (and watches the workspace), then the
      // term files.
      ASSERT_EQ(server.result("index/status", "{}").at("status").at("status"), Json("ready"));
      ASSERT_EQ(server.result("index/status", "{}").at("status").at("status"), Json("ready"));
      ASSERT_EQ(hit_paths(server.result("index/search", R"({"query":"function"})")), all);
      std::string bytes = slurp(file);
      damage(bytes);
      std::fstream(file, std::ios::in | std::ios::out | std::ios::binary).write(bytes.data(),
                                                                               static_cast<std::streamsize>(bytes.size()));
      EXPECT_EQ(hit_paths(server.result("index/search", R"({"query":"function"})")), all);
      EXPECT_EQ(hit_paths(server.result("index/search", R"({"query":"extra_ident"})")),
                std::vector<std::string>{"f3.c"});
      std::ofstream(work / "f5.c", std::ios::app) << "int fifth_more = 5;\n";
      EXPECT_EQ(server.result("index/status", "{}").at("status").at("status"), Json("stale"));
      EXPECT_EQ(server.result("index/rebuild", "{}").at("status").at("status"), Json("ready"));
      EXPECT_EQ(hit_paths(server.result("index/search", R"({"query":"fifth_more"})")),
                std::vector<std::string>{"f5.c"});
      EXPECT_EQ(server.finish(), 0);
    }
  }
}

// Five C files without a declaration word: a search sent right behind the
// rebuild, before its answer, waits for it and answers from the index it
// stored, with that index's status; identifiers found only in the files'
// text are found, whole or in part, and so is one appended and rebuilt.
TEST(IndexMethodsProgram, SearchFindsTextIdentifiersAndWaitsForTheRebuild) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = program_root(scratch);
  const fs::path work = root / "work";
  write_five_functions(work);
  Session server(root);
  auto answers = server.pipelined({{"index/rebuild", "{}"}, {"index/search", R"({"query":"function_3"})"}});
  ASSERT_TRUE(answers[1].find("result")) << kelvo_base::to_json_string(answers[1]);
  const Json& found = answers[1].at("result");
  EXPECT_EQ(found.at("status").at("status"), Json("ready")) << kelvo_base::to_json_string(found);
  EXPECT_EQ(found.at("response").at("generation").at("status"), Json("ready"));
  EXPECT_EQ(hit_paths(found), std::vector<std::string>{"f3.c"});

  EXPECT_EQ(hit_paths(server.result("index/search", R"({"query":"function"})")),
            (std::vector<std::string>{"f1.c", "f2.c", "f3.c", "f4.c", "f5.c"}));
  EXPECT_EQ(hit_paths(server.result("index/search", R"({"query":"return 3","limit":1})")),
            std::vector<std::string>{"f3.c"});

  std::ofstream(work / "f4.c", std::ios::app) << "int appended_ident = 4;\n";
  ASSERT_EQ(server.result("index/rebuild", "{}").at("status").at("status"), Json("ready"));
  EXPECT_EQ(hit_paths(server.result("index/search", R"({"query":"appended_ident"})")),
            std::vector<std::string>{"f4.c"});
  EXPECT_EQ(server.finish(), 0);

  // A later server answers from what the first one stored (the term file,
  // the record of the files), and still tells an edit made in between.
  {
    Session later(root);
    auto again = later.result("index/search", R"({"query":"appended_ident function_3"})");
    EXPECT_EQ(again.at("status").at("status"), Json("ready")) << kelvo_base::to_json_string(again);
    EXPECT_EQ(hit_paths(again), (std::vector<std::string>{"f3.c", "f4.c"}));
    // An edit after that first answer is seen by the same server's next one.
    write(work / "f5.c", "int function_5() { return 50; }\n");
    EXPECT_EQ(later.result("index/status", "{}").at("status").at("status"), Json("stale"));
    write(work / "f5.c", "int function_5() { return 5; }\n");
    EXPECT_EQ(later.result("index/status", "{}").at("status").at("status"), Json("ready"));
    EXPECT_EQ(later.finish(), 0);
  }
  write(work / "f1.c", "int function_1() { return 10; }\n");
  {
    Session later(root);
    auto stale = later.result("index/search", R"({"query":"function_1"})");
    EXPECT_EQ(stale.at("status").at("status"), Json("stale")) << kelvo_base::to_json_string(stale);
    EXPECT_EQ(stale.at("response").at("generation").at("status"), Json("stale"));
    // The edited file's chunk no longer holds its proof.
    EXPECT_TRUE(hit_paths(stale).empty());
    EXPECT_EQ(stale.at("response").at("droppedResults").size(), 1u);
    EXPECT_EQ(later.finish(), 0);
  }
}

// A FIFO put in the place of an indexed file, or of the index's own record
// of the files in the data folder, is never waited on: the search and the
// status answer, and so does a later server, and `kelvo exec` (whose turn
// asks the index for context) ends.
TEST(IndexMethodsProgram, AFifoInAnIndexedFilesPlaceHoldsUpNoAnswer) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = program_root(scratch);
  const fs::path work = root / "work";
  for (int i = 1; i <= 3; ++i) {
    write(work / ("f" + std::to_string(i) + ".c"),
          "int function_" + std::to_string(i) + "() { return " + std::to_string(i) + "; }\n");
  }
  fs::path store;
  {
    Session server(root);
    const Json built = server.result("index/rebuild", "{}");
    ASSERT_EQ(built.at("status").at("status"), Json("ready")) << kelvo_base::to_json_string(built);
    store = built.at("status").at("storePath").get_string();
    fs::remove(work / "f3.c");
    ASSERT_EQ(::mkfifo((work / "f3.c").c_str(), 0600), 0);
    EXPECT_TRUE(hit_paths(server.result("index/search", R"({"query":"function_3"})")).empty());
    EXPECT_EQ(server.result("index/status", "{}").at("status").at("status"), Json("stale"));
    EXPECT_EQ(server.finish(), 0);
  }
  const fs::path record = store.native() + "-files";
  ASSERT_TRUE(fs::is_regular_file(record));
  fs::remove(record);
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  {
    Session server(root);
    EXPECT_EQ(hit_paths(server.result("index/search", R"({"query":"function_2"})")), std::vector<std::string>{"f2.c"});
    EXPECT_EQ(server.finish(), 0);
  }
  kelvo_base::Runtime runtime{{.worker_threads = 1}};
  auto options = kelvo_program_options({"exec", "what does function_3 return"}, work,
                                       {{"HOME", (root / "home").string()},
                                        {"KELVO_CONFIG_DIR", (root / "config").string()},
                                        {"KELVO_DATA_DIR", (root / "config").string()}});
  auto run = runtime.block_on(kelvo_base::run_process(options, kRunLimit, ""));
  ASSERT_FALSE(run.timed_out) << "kelvo exec did not end: " << run.stderr_bytes;
  EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
}

// Builds the index of root/work in a server of its own, which then ends;
// the store's path, or an empty one after a failure (which fails the test).
fs::path rebuilt_store(const fs::path& root) {
  Session server(root);
  const Json built = server.result("index/rebuild", "{}");
  EXPECT_EQ(server.finish(), 0);
  const Json* status = built.find("status");
  EXPECT_TRUE(status && status->at("status") == Json("ready")) << kelvo_base::to_json_string(built);
  return status ? fs::path(status->at("storePath").get_string()) : fs::path();
}

// A damaged index file (overwritten, or garbled past its first page) fails
// the turns and index requests of its workspace with an error that names
// the file and says how to start afresh; doing so makes both work again.
TEST(IndexMethodsProgram, ADamagedIndexIsNamedWithHowToRebuildIt) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> damages = {
      {"not a database", [](const fs::path& store) { write(store, std::string(8192, 'x')); }},
      {"malformed",
       [](const fs::path& store) {
         std::string bytes = slurp(store);
         ASSERT_GT(bytes.size(), 8192u);
         std::fill(bytes.begin() + 4096, bytes.end(), '\xff');
         write(store, bytes);
       }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    kelvo_base::testing::TempDir scratch;
    const fs::path root = program_root(scratch);
    const fs::path work = root / "work";
    write(work / "f1.c", "int function_1() { return 1; }\n");
    const fs::path store = rebuilt_store(root);
    ASSERT_FALSE(store.empty());
    // Leaves only the main file, as a copy from elsewhere would.
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(store.native() + suffix);
    damage(store);
    const std::string advice = "remove the folder " + store.parent_path().string() + ", then run index/rebuild";
    kelvo_base::Runtime runtime{{.worker_threads = 1}};
    const auto exec = [&] {
      auto options = kelvo_program_options({"exec", "what does function_1 return"}, work,
                                           {{"HOME", (root / "home").string()},
                                            {"KELVO_CONFIG_DIR", (root / "config").string()},
                                            {"KELVO_DATA_DIR", (root / "config").string()}});
      return runtime.block_on(kelvo_base::run_process(options, kRunLimit, ""));
    };
    auto failed = exec();
    EXPECT_EQ(failed.status.code, 1) << failed.stderr_bytes;
    EXPECT_NE(failed.stderr_bytes.find(store.string()), std::string::npos) << failed.stderr_bytes;
    EXPECT_NE(failed.stderr_bytes.find(advice), std::string::npos) << failed.stderr_bytes;
    {
      Session server(root);
      auto status = server.call("index/status", "{}");
      ASSERT_TRUE(status.response.find("error")) << kelvo_base::to_json_string(status.response);
      const std::string message = status.response.at("error").at("message").get_string();
      EXPECT_NE(message.find(advice), std::string::npos) << message;
      EXPECT_EQ(server.finish(), 0);
    }
    fs::remove_all(store.parent_path());
    auto passed = exec();
    EXPECT_EQ(passed.status.code, 0) << passed.stderr_bytes;
    Session server(root);
    EXPECT_EQ(server.result("index/rebuild", "{}").at("status").at("status"), Json("ready"));
    EXPECT_EQ(hit_paths(server.result("index/search", R"({"query":"function_1"})")), std::vector<std::string>{"f1.c"});
    EXPECT_EQ(server.finish(), 0);
  }
}

// Bytes of a seeded generator, the same in every run.
struct Garble {
  std::uint32_t seed = 12345;
  std::uint32_t next() { return (seed = seed * 1103515245u + 12345u) >> 8; }
};

// Sixty files of forty functions: a store whose rows lie well past its
// file's first half.
void write_sixty_files(const fs::path& work) {
  for (int file = 0; file < 60; ++file) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
      text += "int function_" + std::to_string(file) + "_" + std::to_string(i) + "(int widget) { return widget * " +
              std::to_string(i) + "; }\n";
    }
    write(work / ("f" + std::to_string(file) + ".c"), text);
  }
}

// The answer is the error that names the damaged `store` and how to mend it.
void expect_damage_named(const Exchange& exchange, const fs::path& store) {
  ASSERT_TRUE(exchange.response.find("error")) << kelvo_base::to_json_string(exchange.response);
  const std::string message = exchange.response.at("error").at("message").get_string();
  EXPECT_NE(message.find(store.string()), std::string::npos) << message;
  const std::string advice = "remove the folder " + store.parent_path().string() + ", then run index/rebuild";
  EXPECT_NE(message.find(advice), std::string::npos) << message;
}

// The main index file damaged only past its first half (a disk's bad
// sectors, a copy cut off and padded), with no server running: the status
// reads only the first pages, a search may read none of the damaged ones,
// and a chunk whose row is lost was skipped, so a fresh server said "ready"
// and answered "no hits". Now the status fails with the file's name, a
// search answers rightly or fails so too, and a rebuild alone makes the
// store afresh.
TEST(IndexMethodsProgram, AStoreDamagedPastItsFirstHalfIsNotReportedReady) {
  const std::vector<std::pair<std::string, std::function<void(std::string&)>>> damages = {
      {"zeros", [](std::string& bytes) { std::fill(bytes.begin() + bytes.size() / 2, bytes.end(), '\0'); }},
      {"random bytes",
       [](std::string& bytes) {
         Garble garble;
         for (std::size_t at = bytes.size() / 2; at < bytes.size(); ++at) bytes[at] = static_cast<char>(garble.next());
       }},
      {"bits flipped",
       [](std::string& bytes) {
         Garble garble;
         const std::size_t half = bytes.size() / 2;
         for (int flip = 0; flip < 200; ++flip) bytes[half + garble.next() % half] ^= static_cast<char>(1 << (flip % 8));
       }},
      {"a byte of each page changed",
       [](std::string& bytes) {
         for (std::size_t page = bytes.size() / 2 / 4096 + 1; page < bytes.size() / 4096; ++page) {
           bytes[page * 4096 + 2000] ^= 0x20;
         }
       }},
  };
  kelvo_base::testing::TempDir scratch;
  const fs::path root = program_root(scratch);
  write_sixty_files(root / "work");
  const fs::path store = rebuilt_store(root);
  ASSERT_FALSE(store.empty());
  ASSERT_GT(fs::file_size(store), 65536u);
  const fs::path sound = root / "sound-store";
  fs::copy(store.parent_path(), sound, fs::copy_options::recursive);
  const std::string query = R"({"query":"function_7_3"})";
  for (const bool search_first : {false, true}) {
    for (const auto& [name, damage] : damages) {
      SCOPED_TRACE(name + (search_first ? ", searched first" : ", status first"));
      fs::remove_all(store.parent_path());
      fs::copy(sound, store.parent_path(), fs::copy_options::recursive);
      std::string bytes = slurp(store);
      damage(bytes);
      std::fstream(store, std::ios::in | std::ios::out | std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      Session server(root);
      const auto fails_named = [&](const Exchange& exchange) { expect_damage_named(exchange, store); };
      if (!search_first) fails_named(server.call("index/status", "{}"));
      // Right, or refused: never a wrong or empty answer as success.
      const Exchange searched = server.call("index/search", query);
      if (searched.response.find("result")) {
        EXPECT_EQ(hit_paths(searched.response.at("result")), std::vector<std::string>{"f7.c"});
      } else {
        fails_named(searched);
      }
      fails_named(server.call("index/status", "{}"));
      EXPECT_EQ(server.result("index/rebuild", "{}").at("status").at("status"), Json("ready"));
      EXPECT_EQ(hit_paths(server.result("index/search", query)), std::vector<std::string>{"f7.c"});
      EXPECT_EQ(server.result("index/status", "{}").at("status").at("status"), Json("ready"));
      EXPECT_EQ(server.finish(), 0);
    }
  }
}

// A status that read every page of a sound store records the pass beside
// it, and later servers skip the read while the files stand as they were
// then. A store written in place after the pass (its times set back too,
// as a copy that keeps them leaves it) is read whole again and refused.
TEST(IndexMethodsProgram, AStoreWrittenAfterItsPagesPassedIsCheckedAgain) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = program_root(scratch);
  write_sixty_files(root / "work");
  const fs::path store = rebuilt_store(root);
  ASSERT_FALSE(store.empty());
  const fs::path sound = root / "sound-store";
  fs::copy(store.parent_path(), sound, fs::copy_options::recursive);
  const auto status_of = [&] {
    Session server(root);
    const Exchange status = server.call("index/status", "{}");
    EXPECT_EQ(server.finish(), 0);
    return status;
  };
  for (const bool times_set_back : {false, true}) {
    SCOPED_TRACE(times_set_back ? "times set back" : "times kept");
    fs::remove_all(store.parent_path());
    fs::copy(sound, store.parent_path(), fs::copy_options::recursive);
    // The first server reads the pages and records the pass; the next
    // trusts the record.
    for (int round = 0; round < 2; ++round) {
      const Exchange status = status_of();
      ASSERT_TRUE(status.response.find("result")) << kelvo_base::to_json_string(status.response);
      EXPECT_EQ(status.response.at("result").at("status").at("status"), Json("ready"));
      ASSERT_TRUE(fs::exists(store.native() + "-checked"));
    }
    struct stat before {};
    ASSERT_EQ(::stat(store.c_str(), &before), 0);
    std::string bytes = slurp(store);
    std::fill(bytes.begin() + bytes.size() / 2, bytes.end(), '\0');
    std::fstream(store, std::ios::in | std::ios::out | std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (times_set_back) {
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, store.c_str(), times, 0), 0);
    }
    expect_damage_named(status_of(), store);
  }
}

// The whole term file changed while no server ran, its layout kept sound
// (a bit flipped in a term, two chunks' hashes swapped): a fresh server
// answered from it, so a search missed its file or named another. Now the
// file fails its checks and is made again from the rows; a file of the
// layout before the checks is made again once, too.
TEST(IndexMethodsProgram, ATermFileChangedInPlaceIsMadeAgainFromTheRows) {
  const auto swap_text = [](std::string& bytes, const std::string& a, const std::string& b) {
    const std::size_t at_a = bytes.find(a);
    const std::size_t at_b = bytes.find(b);
    ASSERT_NE(at_a, std::string::npos);
    ASSERT_NE(at_b, std::string::npos);
    bytes.replace(at_a, a.size(), b);
    bytes.replace(at_b, b.size(), a);
  };
  std::map<std::string, std::string> hashes;  // chunk hash by file
  const std::vector<std::pair<std::string, std::function<void(std::string&)>>> changes = {
      {"a term changed",
       [](std::string& bytes) {
         const std::size_t at = bytes.find("function_3\n");
         ASSERT_NE(at, std::string::npos);
         bytes[at] = 'g';
       }},
      {"two chunk hashes swapped", [&](std::string& bytes) { swap_text(bytes, hashes["f1.c"], hashes["f3.c"]); }},
      {"the layout before the checks",
       [](std::string& bytes) {
         bytes.resize(bytes.size() - 8);  // one block's check
         bytes.replace(0, 8, "KCITERM2");
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    kelvo_base::testing::TempDir scratch;
    const fs::path root = program_root(scratch);
    const fs::path work = root / "work";
    write_five_functions(work);
    const fs::path store = rebuilt_store(root);
    ASSERT_FALSE(store.empty());
    {
      Session server(root);
      for (const char* file : {"f1.c", "f3.c"}) {
        const Json found = server.result("index/search", R"({"query":"function_)" + std::string(1, file[1]) + R"("})");
        ASSERT_EQ(hit_paths(found), std::vector<std::string>{file});
        hashes[file] = found.at("response").at("results").get_array()[0].at("chunk").at("chunkHash").get_string();
      }
      ASSERT_EQ(server.finish(), 0);
    }
    const fs::path terms = store.native() + "-terms";
    std::string bytes = slurp(terms);
    ASSERT_EQ(bytes.size() % 8, 0u);
    change(bytes);
    write(terms, bytes);
    Session server(root);
    EXPECT_EQ(hit_paths(server.result("index/search", R"({"query":"function_1"})")), std::vector<std::string>{"f1.c"});
    EXPECT_EQ(hit_paths(server.result("index/search", R"({"query":"function_3"})")), std::vector<std::string>{"f3.c"});
    EXPECT_EQ(hit_paths(server.result("index/search", R"({"query":"function"})")),
              (std::vector<std::string>{"f1.c", "f2.c", "f3.c", "f4.c", "f5.c"}));
    EXPECT_EQ(server.result("index/status", "{}").at("status").at("status"), Json("ready"));
    EXPECT_EQ(server.finish(), 0);
    // Made again, in the current layout.
    const std::string again = slurp(terms);
    EXPECT_TRUE(again != bytes) << "the changed file was kept";
    EXPECT_EQ(again.substr(0, 8), "KCITERM3");
  }
}

// The server's peak resident memory so far, in MiB.
std::size_t peak_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) / 1024;
  }
  return 0;
}

// A file of a gigabyte put in the workspace after the build (a disk image, a
// database dump): the status, which hashes every file to tell whether the
// index is current, reads it a piece at a time.
TEST(IndexMethodsProgram, TheStatusHashesAHugeFileInLittleMemory) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = program_root(scratch);
  write(root / "work" / "f1.c", "int function_1() { return 1; }\n");
  Session server(root);
  ASSERT_EQ(server.result("index/rebuild", "{}").at("status").at("status"), Json("ready"));
  std::ofstream(root / "work" / "huge.dat").close();
  fs::resize_file(root / "work" / "huge.dat", std::uintmax_t{1} << 30);
  const std::size_t before = peak_mib(server.pid());
  EXPECT_EQ(server.result("index/status", "{}").at("status").at("status"), Json("stale"));
  EXPECT_LT(peak_mib(server.pid()) - before, 128u) << "MiB more at the peak";
  EXPECT_EQ(server.finish(), 0);
}

// A file of 160 MiB that is one endless line with a name at its end (a disk
// image, a minified bundle): the rebuild cuts it a piece at a time, the
// search finds the name and checks its proof, and a read of the chunk's last
// page shows the name, in little memory.
TEST(IndexMethodsProgram, TheRebuildCutsAHugeFileInLittleMemory) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = program_root(scratch);
  write(root / "work" / "f1.c", "int function_1() { return 1; }\n");
  const fs::path huge = root / "work" / "huge.dat";
  std::ofstream(huge).close();
  fs::resize_file(huge, std::uintmax_t{160} << 20);
  std::ofstream(huge, std::ios::app) << " tail_marker_ident";
  Session server(root);
  EXPECT_EQ(server.result("index/status", "{}").at("status").at("status"), Json("missing"));  // started up
  const std::size_t before = peak_mib(server.pid());
  ASSERT_EQ(server.result("index/rebuild", "{}").at("status").at("status"), Json("ready"));
  const Json found = server.result("index/search", R"({"query":"tail_marker_ident"})");
  ASSERT_EQ(hit_paths(found), std::vector<std::string>{"huge.dat"});
  const std::string hash = found.at("response").at("results").get_array()[0].at("chunk").at("chunkHash").get_string();
  const Json page = server.result("index/readChunk", R"({"chunkHash":")" + hash +
                                                         R"(","includeSource":true,"offset":)" +
                                                         std::to_string((std::uint64_t{160} << 20) - 8) + "}");
  EXPECT_EQ(page.at("page").at("text"), Json(std::string(8, '\0') + " tail_marker_ident"));
  EXPECT_EQ(page.at("page").at("hasMore"), Json(false));
  EXPECT_LT(peak_mib(server.pid()) - before, 64u) << "MiB more at the peak";
  EXPECT_EQ(server.finish(), 0);
}

// A tree past what one batch of a rebuild from nothing takes is indexed
// whole; a rebuild that finds nothing changed answers as the one before,
// and the next edit is found.
TEST(IndexMethodsProgram, ATreeOfManyBatchesAndARebuildWithNothingChanged) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = program_root(scratch);
  const fs::path work = root / "work";
  constexpr int kFiles = 2300;
  for (int i = 0; i < kFiles; ++i) {
    write(work / ("d" + std::to_string(i % 37)) / ("f" + std::to_string(i) + ".c"),
          "int batch_ident_" + std::to_string(i) + " = " + std::to_string(i) + ";\n");
  }
  Session server(root);
  const Json built = server.result("index/rebuild", "{}");
  ASSERT_EQ(built.at("status").at("status"), Json("ready")) << kelvo_base::to_json_string(built);
  EXPECT_EQ(built.at("status").at("stats").at("fileCount"), Json(kFiles));
  for (int i : {0, 1000, 2047, 2048, kFiles - 1}) {
    const Json found = server.result("index/search", R"({"query":"batch_ident_)" + std::to_string(i) + R"("})");
    EXPECT_EQ(hit_paths(found).size(), 1u) << i;
  }
  const Json again = server.result("index/rebuild", "{}");
  EXPECT_EQ(again.at("status").at("generationId"), built.at("status").at("generationId"));
  EXPECT_EQ(again.at("status").at("stats").at("chunkCount"), built.at("status").at("stats").at("chunkCount"));
  EXPECT_EQ(again.at("status").at("stats").at("embeddedChunkCount"), Json(0));
  write(work / "d5" / "f5.c", "int batch_ident_5 = 5; int edited_later_ident = 1;\n");
  const Json edited = server.result("index/rebuild", "{}");
  EXPECT_NE(edited.at("status").at("generationId"), built.at("status").at("generationId"));
  EXPECT_EQ(hit_paths(server.result("index/search", R"({"query":"edited_later_ident"})")),
            std::vector<std::string>{"d5/f5.c"});
  EXPECT_EQ(server.finish(), 0);
}

// Odd entries in the workspace: names holding a line feed or bytes that are
// not UTF-8 (two that differ only there), links that loop or point at their
// own folder. The rebuild still stores an index: the files it can name are
// found, the others left out.
TEST(IndexMethodsProgram, OddNamesAndLoopingLinksLeaveTheIndexWhole) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = program_root(scratch);
  const fs::path work = root / "work";
  write(work / "a\nb.c", "int newline_name_ident = 1;\n");
  write(work / "\xff.c", "int bad_name_one = 1;\n");
  write(work / "\xfe.c", "int bad_name_two = 2;\n");
  write(work / "f.c", "int plain_ident = 1;\n");
  fs::create_symlink("loop1", work / "loop2");
  fs::create_symlink("loop2", work / "loop1");
  fs::create_symlink(".", work / "self");
  Session server(root);
  const Json built = server.result("index/rebuild", "{}");
  ASSERT_EQ(built.at("status").at("status"), Json("ready")) << kelvo_base::to_json_string(built);
  EXPECT_EQ(hit_paths(server.result("index/search", R"({"query":"newline_name_ident"})")),
            std::vector<std::string>{"a\nb.c"});
  EXPECT_EQ(hit_paths(server.result("index/search", R"({"query":"plain_ident"})")), std::vector<std::string>{"f.c"});
  EXPECT_TRUE(hit_paths(server.result("index/search", R"({"query":"bad_name_one"})")).empty());
  EXPECT_EQ(server.result("index/status", "{}").at("status").at("status"), Json("ready"));
  EXPECT_EQ(server.finish(), 0);
}

// The hit lines ("- path:lines score … proof … chunk …") of the code-index
// block in the strings of `value`, a model request's body.
void code_context_lines(const Json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const auto& item : value.get_array()) code_context_lines(item, out);
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.get_object()) code_context_lines(item, out);
  } else if (value.is_string()) {
    const std::string& text = value.get_string();
    const std::size_t at = text.find("Indexed semantic code context:");
    if (at == std::string::npos) return;
    std::istringstream lines(text.substr(at));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("- ", 0) == 0 && line.find(" proof ") != std::string::npos) out.push_back(line);
    }
  }
}

// One server whose turns take context from the code index, against a
// loopback model that answers every request.
class ContextServer {
 public:
  ContextServer(const fs::path& root, kelvo_fake_model_server::FakeModelServer& model,
                std::vector<std::string> extra_env = {})
      : model_(model), server_(root, std::move(extra_env)) {
    const Json ws = server_.result("workspace/create", R"({"roots":[{"path":")" + (root / "work").string() + R"("}]})");
    workspace_ = ws.at("workspace").at("id").get_string();
  }
  Session& server() { return server_; }
  struct Turn {
    bool asked = false;              // whether the model was asked at all
    std::vector<std::string> lines;  // the code-index hit lines it was sent
    Json completed;                  // the turn's completion notice
  };
  // Runs one turn in a new thread, so that no earlier turn's context is in
  // its history.
  Turn turn(const std::string& prompt) {
    const std::size_t before = model_.requests().size();
    const Json started = server_.result("thread/start", R"({"workspaceId":")" + workspace_ + R"("})");
    const std::string thread = started.at("thread").at("id").get_string();
    auto turn = server_.call("turn/start", kelvo_base::to_json_string(Json{{"threadId", thread}, {"prompt", prompt}}));
    EXPECT_TRUE(turn.response.find("result")) << kelvo_base::to_json_string(turn.response);
    Turn out;
    for (const auto& note : turn.notifications) {
      if (note.at("method") == Json("turn/completed")) out.completed = note;
    }
    if (out.completed.is_null()) out.completed = server_.await_notification("turn/completed");
    const auto requests = model_.requests();
    out.asked = requests.size() > before;
    for (std::size_t i = before; i < requests.size(); ++i) code_context_lines(requests[i].json(), out.lines);
    return out;
  }

 private:
  kelvo_fake_model_server::FakeModelServer& model_;
  Session server_;
  std::string workspace_;
};

// A server's turns kept the store they first opened: after index/rebuild made
// a damaged store afresh (or after the folder was removed and indexed
// again), they still read the old, removed file (failing on its damage, or
// listing chunks of files as they were) until the server restarted. A turn
// after the rebuild now carries the context a fresh server's turn does.
TEST(IndexMethodsProgram, TurnsAfterARebuildTakeContextFromTheNewStore) {
  // Each case changes the store before the server starts (as damage found
  // at start-up) or after its first turn.
  struct Case {
    std::string name;
    bool before_start;
    std::function<void(const fs::path& store, const fs::path& work)> change;
  };
  const std::vector<Case> cases = {
      {"damaged past its first page", true,
       [](const fs::path& store, const fs::path&) {
         for (const char* suffix : {"-wal", "-shm"}) fs::remove(store.native() + suffix);
         std::string bytes = slurp(store);
         ASSERT_GT(bytes.size(), 8192u);
         std::fill(bytes.begin() + 4096, bytes.end(), '\xff');
         write(store, bytes);
       }},
      {"folder removed, a file changed", false,
       [](const fs::path& store, const fs::path& work) {
         fs::remove_all(store.parent_path());
         write(work / "f1.c", "int function_1() { return 100; }\n");
       }},
  };
  const std::string prompt = "function_1";
  for (const auto& [name, before_start, change] : cases) {
    SCOPED_TRACE(name);
    kelvo_base::testing::TempDir scratch;
    const fs::path root = program_root(scratch);
    const fs::path work = root / "work";
    write_five_functions(work);
    kelvo_fake_model_server::FakeModelServer model;
    model.set_fallback(
        [](const kelvo_fake_model_server::RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("ok"); });
    write(root / "config" / "config.toml", fake_provider_toml(model.base_url()) + "api_key = \"sk-test\"\n");
    fs::permissions(root / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
    const fs::path store = rebuilt_store(root);
    ASSERT_FALSE(store.empty());
    if (before_start) change(store, work);
    {
      ContextServer context(root, model);
      const auto first = context.turn(prompt);
      if (before_start) {
        // The damaged store fails the turn, named, before the model is asked.
        EXPECT_FALSE(first.asked);
        EXPECT_NE(kelvo_base::to_json_string(first.completed).find(store.parent_path().string()), std::string::npos)
            << kelvo_base::to_json_string(first.completed);
      } else {
        ASSERT_TRUE(first.asked);
        ASSERT_EQ(first.lines.size(), 1u);
        EXPECT_EQ(first.lines[0].rfind("- f1.c:1-1 ", 0), 0u) << first.lines[0];
        change(store, work);
      }
      ASSERT_EQ(context.server().result("index/rebuild", "{}").at("status").at("status"), Json("ready"));
      const auto again = context.turn(prompt);
      EXPECT_TRUE(again.asked) << kelvo_base::to_json_string(again.completed);
      ContextServer fresh(root, model);
      const auto expected = fresh.turn(prompt);
      ASSERT_TRUE(expected.asked);
      ASSERT_EQ(expected.lines.size(), 1u);
      EXPECT_EQ(again.lines, expected.lines);
      EXPECT_EQ(fresh.server().finish(), 0);
      EXPECT_EQ(context.server().finish(), 0);
    }
  }
}

// With KELVO_CODE_INDEX_HOME set, index/rebuild built the store below it,
// while turns read (and made, empty) the one in the configuration folder:
// the index was never seen by a turn. Turns now read the store the index
// methods build, and nothing is made in the configuration folder.
TEST(IndexMethodsProgram, TurnsReadTheStoreBelowTheCodeIndexHome) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = program_root(scratch);
  write_five_functions(root / "work");
  kelvo_fake_model_server::FakeModelServer model;
  model.set_fallback(
      [](const kelvo_fake_model_server::RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("ok"); });
  write(root / "config" / "config.toml", fake_provider_toml(model.base_url()) + "api_key = \"sk-test\"\n");
  fs::permissions(root / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path home = root / "index-home";
  ContextServer context(root, model, {"KELVO_CODE_INDEX_HOME=" + home.string()});
  const Json built = context.server().result("index/rebuild", "{}");
  ASSERT_EQ(built.at("status").at("status"), Json("ready")) << kelvo_base::to_json_string(built);
  EXPECT_EQ(built.at("status").at("storePath").get_string().rfind(home.string() + "/", 0), 0u)
      << kelvo_base::to_json_string(built);
  const auto turn = context.turn("function_1");
  ASSERT_TRUE(turn.asked) << kelvo_base::to_json_string(turn.completed);
  ASSERT_EQ(turn.lines.size(), 1u);
  EXPECT_EQ(turn.lines[0].rfind("- f1.c:1-1 ", 0), 0u) << turn.lines[0];
  EXPECT_FALSE(fs::exists(root / "config" / "code-index"));
  EXPECT_EQ(context.server().finish(), 0);
}

#endif

}  // namespace
