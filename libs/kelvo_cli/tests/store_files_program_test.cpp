// What the built `kelvo` program leaves on disk, run as a user runs it
// (under `env -i`, with the offline mock provider): who may read it, what a
// killed run left behind, and a thread whose metadata a power loss damaged.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/testing/sanitizer_env.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class StoreFilesProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
  }

  fs::path data() const { return root_ / "data"; }
  fs::path threads() const { return data() / "threads"; }

  // `kelvo words...` under the umask given (as a shell would set it), with
  // only HOME, PATH and the data folder set unless `home_only`.
  kelvo_base::ProcessOutput kelvo(std::vector<std::string> words, const std::string& umask = "022",
                                  const std::string& input = "", bool home_only = false) {
    kelvo_base::ProcessOptions o = options(std::move(words), umask, home_only);
    o.pipe_stdin = !input.empty();
    auto output = runtime_.block_on(kelvo_base::run_process(std::move(o), kRunLimit, input));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return output;
  }

  kelvo_base::ProcessOptions options(std::vector<std::string> words, const std::string& umask = "022",
                                     bool home_only = false) {
    kelvo_base::ProcessOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "umask " + umask + " && exec \"$0\" \"$@\"", KELVO_PROGRAM};
    if (as_nobody_) {
      o.args.insert(o.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", o.program});
      o.program = "/usr/bin/setpriv";
    }
    for (auto& word : words) o.args.push_back(std::move(word));
    o.cwd = root_ / "work";
    o.inherit_env = false;
    o.env = {{"HOME", (root_ / "home").string()}, {"PATH", "/usr/bin:/bin"}};
    if (!home_only) {
      o.env.emplace_back("KELVO_CONFIG_DIR", data().string());
      o.env.emplace_back("KELVO_DATA_DIR", data().string());
    }
    kelvo_base::testing::add_sanitizer_settings(o.env);
    return o;
  }

  // The two requests `serve` sends.
  static std::string serve_input(const std::string& method, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n"
           R"({"jsonrpc":"2.0","id":2,"method":")" + method + R"(","params":)" + params + "}\n";
  }

  // `kelvo app-server` answering one request (after initialize).
  kelvo_base::ProcessOutput serve(const std::string& method, const std::string& params) {
    return kelvo({"app-server"}, "022", serve_input(method, params));
  }

  // A fresh data folder holding one thread whose history index a first
  // history read made: the thread's folder.
  fs::path thread_with_history_index() {
    fs::remove_all(data());
    EXPECT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
    const fs::path thread = thread_folder();
    const auto read = serve("thread/history/read", R"({"threadId":")" + thread.filename().string() + R"("})");
    EXPECT_NE(read.stdout_bytes.find(R"("id":2,"result")"), std::string::npos) << read.stdout_bytes;
    EXPECT_TRUE(fs::is_regular_file(thread / "history.sqlite"));
    return thread;
  }

  // The one thread folder under the thread root.
  fs::path thread_folder() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(threads())) {
      if (entry.is_directory() && entry.path().filename() != "discovery-state") found.push_back(entry.path());
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
  }

  // A log's lines, and a log written from lines.
  static std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    const std::string text = kelvo_base::read_file(file);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  static void write_lines(const fs::path& file, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    kelvo_base::write_file_atomic(file, text, 0600);
  }
  // A line no reader takes, put in as a log's second.
  static void damage_second_line(const fs::path& log) {
    std::vector<std::string> lines = lines_of(log);
    ASSERT_GT(lines.size(), 2u) << log;
    lines.insert(lines.begin() + 1, "{damaged");
    write_lines(log, lines);
  }

  // Every entry under `folder` by its path relative to it, the thread id
  // shown as "<id>", with its permission bits.
  std::map<std::string, unsigned> modes_under(const fs::path& folder, const std::string& thread_id) const {
    std::map<std::string, unsigned> out;
    out["."] = mode_of(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      std::string name = entry.path().lexically_relative(folder).string();
      if (const auto at = name.find(thread_id); !thread_id.empty() && at != std::string::npos) {
        name.replace(at, thread_id.size(), "<id>");
      }
      out[name] = mode_of(entry.path());
    }
    return out;
  }

  // Root reads every folder whatever its mode: a test of a folder the user
  // may not enter runs the program as nobody instead, over files it owns.
  bool run_as_nobody() {
    if (::geteuid() != 0) return true;
    if (!fs::exists("/usr/bin/setpriv")) return false;
    EXPECT_EQ(::chown(root_.c_str(), 65534, 65534), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      EXPECT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    }
    as_nobody_ = true;
    return true;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  bool as_nobody_ = false;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(StoreFilesProgram, EverythingOneRunCreatesIsPrivateWhateverTheUmask) {
  // The files and folders of one run; each must be there, and so must
  // nothing else that others could read.
  const std::map<std::string, unsigned> expected = {
      {".", 0700},
      {"discovery", 0700},
      {"discovery/index.json", 0600},
      {"workspaces.json", 0600},
      {"threads", 0700},
      {"threads/thread-index.json", 0600},
      {"threads/thread-index.lock", 0600},
      {"threads/discovery-state", 0700},
      {"threads/discovery-state/discovery/promotions.json", 0600},
      {"threads/<id>", 0700},
      {"threads/<id>/metadata.json", 0600},
      {"threads/<id>/events.jsonl", 0600},
      {"threads/<id>/item_events.jsonl", 0600},
      // Made by the first read of the thread's history (below).
      {"threads/<id>/history.sqlite", 0600},
  };
  for (const bool home_only : {false, true}) {
    for (const std::string umask : {"022", "000"}) {
      SCOPED_TRACE((home_only ? "~/.kelvo, umask " : "data folder, umask ") + umask);
      fs::remove_all(data());
      fs::remove_all(root_ / "home" / ".kelvo");
      const auto run = kelvo({"exec", "say hi"}, umask, "", home_only);
      ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
      EXPECT_EQ(run.stdout_bytes, "hello from kelvo");
      const fs::path folder = home_only ? root_ / "home" / ".kelvo" : data();
      const fs::path saved_threads = folder / "threads";
      std::string id;
      for (const auto& entry : fs::directory_iterator(saved_threads)) {
        if (entry.is_directory() && entry.path().filename() != "discovery-state") id = entry.path().filename();
      }
      ASSERT_FALSE(id.empty());
      // A one-shot run leaves the history index to whoever pages through
      // the thread first, as a resumed session does.
      EXPECT_FALSE(fs::exists(saved_threads / id / "history.sqlite"));
      const auto paged = kelvo({"app-server"}, umask,
                               R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                               "\n"
                               R"({"jsonrpc":"2.0","id":2,"method":"thread/history/read","params":{"threadId":")" +
                                   id + "\"}}\n",
                               home_only);
      ASSERT_EQ(paged.status.code, 0) << paged.stderr_bytes;
      EXPECT_NE(paged.stdout_bytes.find("say hi"), std::string::npos) << paged.stdout_bytes;
      const std::map<std::string, unsigned> seen = modes_under(folder, id);
      for (const auto& [name, mode] : expected) {
        const auto found = seen.find(name);
        ASSERT_NE(found, seen.end()) << name;
        EXPECT_EQ(found->second, mode) << name;
      }
      for (const auto& [name, mode] : seen) {
        EXPECT_EQ(mode & 077, 0u) << name << " is open to others: " << std::oct << mode;
      }
    }
  }
}

// A recorded run's transcript holds the whole conversation.
TEST_F(StoreFilesProgram, AnExecTranscriptIsPrivateWhateverTheUmask) {
  const fs::path transcript = root_ / "rec" / "exec.jsonl";
  const auto run = kelvo({"exec", "--record-api-transcript", transcript.string(), "say hi"}, "000");
  ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
  EXPECT_EQ(mode_of(transcript), 0600u);
  EXPECT_NE(kelvo_base::read_file(transcript).find("say hi"), std::string::npos);
}

TEST_F(StoreFilesProgram, FilesThatExistKeepTheirMode) {
  ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
  const fs::path thread = thread_folder();
  fs::permissions(data(), fs::perms(0750));
  fs::permissions(thread / "metadata.json", fs::perms(0640));
  fs::permissions(thread / "events.jsonl", fs::perms(0644));
  fs::permissions(data() / "workspaces.json", fs::perms(0644));

  const auto run = kelvo({"exec", "resume", "--last", "and now?"});
  ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
  EXPECT_EQ(mode_of(data()), 0750u);
  EXPECT_EQ(mode_of(thread / "metadata.json"), 0640u);
  EXPECT_EQ(mode_of(thread / "events.jsonl"), 0644u);
  EXPECT_EQ(mode_of(data() / "workspaces.json"), 0644u);
}

TEST_F(StoreFilesProgram, AKeyOthersCanReadIsWarnedAboutOnce) {
  fs::create_directories(data());
  const fs::path config = data() / "config.toml";
  kelvo_base::write_file_atomic(config, "[providers.spare]\nbase_url = \"http://127.0.0.1:9/v1\"\n"
                                        "protocol = \"chat_completions\"\nmodels = [\"m\"]\n"
                                        "api_key = \"sk-spare-secret\"\n",
                                0644);
  const auto warned = kelvo({"exec", "say hi"});
  ASSERT_EQ(warned.status.code, 0) << warned.stderr_bytes;
  const std::string quoted = "\"" + config.string() + "\"";
  EXPECT_EQ(warned.stderr_bytes, "warning: " + quoted +
                                     " holds an API key or other secret and other users can read it; run: chmod 600 " +
                                     quoted + "\n");
  EXPECT_EQ(mode_of(config), 0644u);  // told, not changed behind the user's back

  fs::permissions(config, fs::perms(0600));
  const auto quiet = kelvo({"exec", "say hi"});
  ASSERT_EQ(quiet.status.code, 0) << quiet.stderr_bytes;
  EXPECT_EQ(quiet.stderr_bytes, "");
}

TEST_F(StoreFilesProgram, OldLeftoversOfKilledWritesGoAndTheUnchangedIndexStays) {
  ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
  const fs::path thread = thread_folder();
  const std::string uuid = "0f1e2d3c-4b5a-4697-8877-66554433aabb";
  const std::vector<fs::path> old_leftovers = {
      thread / (".metadata.json." + uuid + ".tmp"), threads() / (".thread-index.json." + uuid + ".tmp"),
      data() / "discovery" / ".index.json.0a1b2c3d.tmp", data() / ".workspaces.json.0a1b2c3d.tmp"};
  const std::vector<fs::path> kept = {data() / "discovery" / ".index.json.1a1b2c3d.tmp",  // fresh
                                      data() / ".notes.tmp",                              // not our name
                                      thread / "scratch.0a1b2c3d.tmp"};
  for (const auto& path : old_leftovers) kelvo_base::write_file_atomic(path, "{");
  for (const auto& path : kept) kelvo_base::write_file_atomic(path, "{");
  // Unmarked names (an older writer's, which did not lock) go once a day old.
  const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(25);
  for (const auto& path : old_leftovers) fs::last_write_time(path, day_ago);
  fs::last_write_time(kept[1], day_ago);
  fs::last_write_time(kept[2], day_ago);
  struct stat before {};
  ASSERT_EQ(::stat((data() / "discovery" / "index.json").c_str(), &before), 0);
  const std::string index_text = kelvo_base::read_file(data() / "discovery" / "index.json");

  // The resumed thread writes its folder and the thread root; a new thread
  // the workspace registry beside them.
  const auto resumed = kelvo({"exec", "resume", "--last", "and now?"});
  ASSERT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
  const auto fresh = kelvo({"exec", "a new thread"});
  ASSERT_EQ(fresh.status.code, 0) << fresh.stderr_bytes;
  for (const auto& path : old_leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  struct stat after {};
  ASSERT_EQ(::stat((data() / "discovery" / "index.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the unchanged discovery index was rewritten";
  EXPECT_EQ(kelvo_base::read_file(data() / "discovery" / "index.json"), index_text);
}

TEST_F(StoreFilesProgram, AnotherExecInAKnownFolderLeavesTheWorkspaceRegistryAlone) {
  ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
  const fs::path registry = data() / "workspaces.json";
  struct stat first {};
  ASSERT_EQ(::stat(registry.c_str(), &first), 0);
  const std::string text = kelvo_base::read_file(registry);
  ASSERT_NE(text.find("\"name\": \"work\""), std::string::npos) << text;

  const auto again = kelvo({"exec", "say hi"});
  ASSERT_EQ(again.status.code, 0) << again.stderr_bytes;
  struct stat second {};
  ASSERT_EQ(::stat(registry.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino) << "an unchanged workspace registry was written again";
  EXPECT_EQ(kelvo_base::read_file(registry), text);

  // A record that differs from what the folder asks for is still put right.
  std::string renamed = text;
  renamed.replace(renamed.find("\"name\": \"work\""), std::string("\"name\": \"work\"").size(),
                  "\"name\": \"elsewhere\"");
  kelvo_base::write_file_atomic(registry, renamed, 0600);
  const auto put_right = kelvo({"exec", "say hi"});
  ASSERT_EQ(put_right.status.code, 0) << put_right.stderr_bytes;
  const std::string rewritten = kelvo_base::read_file(registry);
  EXPECT_NE(rewritten.find("\"name\": \"work\""), std::string::npos) << rewritten;
  EXPECT_EQ(rewritten.find("elsewhere"), std::string::npos) << rewritten;
}

// Inode, size and modification time of every file below `root`.
std::map<std::string, std::string> catalogue_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out[entry.path().lexically_relative(root).string()] = std::to_string(st.st_ino) + " " +
                                                          std::to_string(st.st_size) + " " +
                                                          std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

TEST_F(StoreFilesProgram, AnUnchangedStartLeavesTheDiscoveryCatalogueAloneAndANewSkillReachesIt) {
  ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
  const auto built = catalogue_files(data() / "discovery");
  ASSERT_GT(built.size(), 3u);
  const auto again = kelvo({"exec", "say hi"});
  ASSERT_EQ(again.status.code, 0) << again.stderr_bytes;
  EXPECT_EQ(again.stderr_bytes, "");
  EXPECT_EQ(catalogue_files(data() / "discovery"), built) << "an unchanged catalogue was written again";

  const fs::path skill = root_ / "work" / ".agents" / "skills" / "lint" / "SKILL.md";
  fs::create_directories(skill.parent_path());
  kelvo_base::write_file_atomic(skill, "---\nname: lint\ndescription: Lints the code\n---\nRun it.\n");
  ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
  EXPECT_NE(kelvo_base::read_file(data() / "discovery" / "skills" / "registry" / "index.json").find("Lints the code"),
            std::string::npos);
  // A removed catalogue file is written again at the next start.
  fs::remove(data() / "discovery" / "index.json");
  ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
  EXPECT_NE(kelvo_base::read_file(data() / "discovery" / "index.json").find("skills:registry"), std::string::npos);
}

// "a b" and "a-b" give one file-name segment; each skill still gets a
// summary file of its own.
TEST_F(StoreFilesProgram, SkillsWhoseNamesGiveOneFileNameEachKeepTheirOwnCatalogueSummary) {
  for (const std::string name : {"a b", "a-b"}) {
    const fs::path skill = root_ / "work" / ".agents" / "skills" / name / "SKILL.md";
    fs::create_directories(skill.parent_path());
    kelvo_base::write_file_atomic(skill, "---\nname: " + std::string(name == "a b" ? "spaced" : "dashed") +
                                             "\ndescription: Summary of [" + name + "]\n---\nRun it.\n");
  }
  const auto run = kelvo({"exec", "say hi"});
  ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
  const Json group =
      kelvo_base::parse_json(kelvo_base::read_file(data() / "discovery" / "skills" / "registry" / "index.json"));
  std::map<std::string, std::string> uri_of;  // skill folder -> summary file
  const Json* items = group.find("items");
  ASSERT_TRUE(items != nullptr && items->if_array() != nullptr);
  for (const Json& item : *items->if_array()) {
    const std::string origin = *item.at("source").at("origin").if_string();
    for (const std::string name : {"a b", "a-b"}) {
      if (origin.find("/skills/" + name + "/") != std::string::npos) {
        uri_of[name] = *item.at("schema").at("uri").if_string();
      }
    }
  }
  ASSERT_EQ(uri_of.size(), 2u) << kelvo_base::to_json_pretty(group);
  EXPECT_NE(uri_of["a b"], uri_of["a-b"]);
  for (const auto& [name, uri] : uri_of) {
    const std::string summary = kelvo_base::read_file(data() / "discovery" / uri);
    EXPECT_NE(summary.find("Summary of [" + name + "]"), std::string::npos) << uri << ":\n" << summary;
  }
  // One of the two keeps the name it had before.
  const std::string plain = "skills/workspace/workspace---.agents-skills-a-b-SKILL.md.md";
  EXPECT_TRUE(uri_of["a b"] == plain || uri_of["a-b"] == plain) << uri_of["a b"] << " " << uri_of["a-b"];
}

TEST_F(StoreFilesProgram, AThreadWithDamagedMetadataStaysListedAndReadable) {
  for (const std::string damage : {"empty", "cut"}) {
    SCOPED_TRACE(damage);
    fs::remove_all(data());
    ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
    const fs::path thread = thread_folder();
    const std::string id = thread.filename();
    const fs::path metadata = thread / "metadata.json";
    const std::string whole = kelvo_base::read_file(metadata);
    const std::string damaged = damage == "empty" ? "" : whole.substr(0, whole.size() / 2);
    kelvo_base::write_file_atomic(metadata, damaged);

    const std::string requests =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"thread/list","params":{}})" "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"thread/read","params":{"threadId":")" + id + R"("}})" "\n"
        R"({"jsonrpc":"2.0","id":4,"method":"thread/history/read","params":{"threadId":")" + id + R"("}})" "\n";
    const auto served = kelvo({"app-server"}, "022", requests);
    std::map<std::int64_t, Json> answers;
    for (std::size_t start = 0, end; (end = served.stdout_bytes.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const Json message = kelvo_base::parse_json(served.stdout_bytes.substr(start, end - start));
      if (const Json* number = message.find("id"); number != nullptr && number->as_i64()) {
        answers[*number->as_i64()] = message;
      }
    }
    for (std::int64_t n : {2, 3, 4}) {
      ASSERT_TRUE(answers.count(n)) << n << ": " << served.stdout_bytes;
      EXPECT_TRUE(answers[n].find("result") != nullptr) << kelvo_base::to_json_string(answers[n]);
    }
    EXPECT_NE(kelvo_base::to_json_string(answers[2]).find(id), std::string::npos);
    EXPECT_NE(kelvo_base::to_json_string(answers[4]).find("hello from kelvo"), std::string::npos);
    EXPECT_EQ(kelvo_base::read_file(thread / "metadata.json.corrupt"), damaged);
    EXPECT_NE(served.stderr_bytes.find(metadata.string()), std::string::npos) << served.stderr_bytes;

    // The next turn goes on in the same thread.
    const auto resumed = kelvo({"exec", "resume", "--last", "and now?"});
    ASSERT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
    EXPECT_EQ(thread_folder(), thread);
  }
}

// A metadata file that only a tolerant read understands is rewritten on
// read; when the folder takes no writes, the thread still reads and the
// failed rewrite is said, not passed over.
TEST_F(StoreFilesProgram, AMetadataRewriteThatFailsIsWarnedAbout) {
  ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
  const fs::path thread = thread_folder();
  const fs::path metadata = thread / "metadata.json";
  const std::string damaged = kelvo_base::read_file(metadata) + "\n}trailing";
  kelvo_base::write_file_atomic(metadata, damaged);
  const std::string params = R"({"threadId":")" + thread.filename().string() + R"("})";
  const std::string warning = "warning: could not rewrite thread metadata " + metadata.string();
  {
    // Root writes through permission bits; an immutable folder stops it.
    const bool root = ::geteuid() == 0;
    const std::string quoted = "'" + thread.string() + "'";
    if (root && std::system(("chattr +i " + quoted + " 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no chattr +i";
    if (!root) fs::permissions(thread, fs::perms(0500));
    struct Undo {
      std::function<void()> run;
      ~Undo() { run(); }
    } const writable{[&] {
      if (root) (void)std::system(("chattr -i " + quoted).c_str());
      if (!root) fs::permissions(thread, fs::perms(0700));
    }};
    const auto stuck = serve("thread/read", params);
    EXPECT_NE(stuck.stdout_bytes.find(R"("id":2,"result")"), std::string::npos) << stuck.stdout_bytes;
    EXPECT_NE(stuck.stderr_bytes.find(warning), std::string::npos) << stuck.stderr_bytes;
    EXPECT_EQ(kelvo_base::read_file(metadata), damaged);
  }
  const auto mended = serve("thread/read", params);
  EXPECT_NE(mended.stdout_bytes.find(R"("id":2,"result")"), std::string::npos) << mended.stdout_bytes;
  EXPECT_EQ(mended.stderr_bytes.find("could not rewrite"), std::string::npos) << mended.stderr_bytes;
  EXPECT_NE(kelvo_base::read_file(metadata), damaged);
}

// Metadata rebuilt while the event log cannot be read counts no messages:
// the rebuild says it went without the log.
TEST_F(StoreFilesProgram, MetadataRebuiltWithoutItsEventLogIsWarnedAbout) {
  ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
  const fs::path thread = thread_folder();
  kelvo_base::write_file_atomic(thread / "metadata.json", "");
  fs::remove(thread / "events.jsonl");
  fs::create_directory(thread / "events.jsonl");

  const auto listed = serve("thread/list", "{}");
  EXPECT_NE(listed.stdout_bytes.find(R"("id":2)"), std::string::npos) << listed.stdout_bytes;
  EXPECT_NE(listed.stderr_bytes.find("warning: could not read the event log of thread " + thread.filename().string()),
            std::string::npos)
      << listed.stderr_bytes;
}

// The history index is brought up to date after a turn's records are in
// the log: when only the index fails, the run says so (which index, and
// why) instead of calling the stored record lost, and the turn is kept.
TEST_F(StoreFilesProgram, AHistoryIndexThatCannotBeOpenedAfterATurnIsNamedAndTheTurnKept) {
  struct Case {
    std::string name;
    std::string reason;  // in the report, after the index's path
  };
  const std::vector<Case> cases = {
      {"folder", ": not a regular file"},
      {"immutable", ": attempt to write a readonly database"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const fs::path thread = thread_with_history_index();
    ASSERT_FALSE(thread.empty());
    const std::string id = thread.filename();
    const std::string params = R"({"threadId":")" + id + R"("})";
    const fs::path index = thread / "history.sqlite";
    const std::string quoted = "'" + index.string() + "'";
    if (test.name == "folder") {
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(index.string() + suffix);
      fs::create_directory(index);
    } else if (::geteuid() != 0 || std::system(("chattr +i " + quoted + " 2>/dev/null").c_str()) != 0) {
      continue;  // only root can make a file that root cannot write
    }
    struct Undo {
      std::function<void()> run;
      ~Undo() { run(); }
    } const undo{[&] {
      if (test.name == "immutable") (void)std::system(("chattr -i " + quoted).c_str());
    }};

    const auto resumed = kelvo({"exec", "resume", "--last", "and now?"});
    EXPECT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
    EXPECT_EQ(resumed.stdout_bytes, "hello from kelvo");
    EXPECT_NE(resumed.stderr_bytes.find("failed to update the history index of thread " + id + ": "),
              std::string::npos)
        << resumed.stderr_bytes;
    EXPECT_NE(resumed.stderr_bytes.find(index.string() + test.reason), std::string::npos) << resumed.stderr_bytes;
    EXPECT_EQ(resumed.stderr_bytes.find("failed to append event"), std::string::npos) << resumed.stderr_bytes;

    // Nothing of the turn is lost: once the index can be written again, the
    // history shows it.
    if (test.name == "folder") fs::remove(index);
    undo.run();
    const auto history = serve("thread/history/read", params);
    EXPECT_NE(history.stdout_bytes.find("and now?"), std::string::npos) << history.stdout_bytes;
    EXPECT_NE(kelvo_base::read_file(thread / "events.jsonl").find("and now?"), std::string::npos);
  }
}

// A thread folder the user may not enter is left out of the listing with a
// warning and answers reads with the reason, as one whose metadata cannot be
// read does; it is not shown as an empty, untitled thread. Once the folder
// opens again the thread is listed as it was.
TEST_F(StoreFilesProgram, AThreadFolderThatCannotBeEnteredIsSkippedNotShownEmpty) {
  if (!run_as_nobody()) GTEST_SKIP() << "skipped: root needs setpriv to run the program as another user";
  ASSERT_EQ(kelvo({"exec", "first"}).status.code, 0);
  const fs::path thread = thread_folder();
  const std::string id = thread.filename();
  ASSERT_EQ(kelvo({"exec", "second"}).status.code, 0);
  fs::permissions(thread, fs::perms::none);
  struct Undo {
    fs::path folder;
    ~Undo() { fs::permissions(folder, fs::perms::owner_all); }
  } const undo{thread};

  const std::string denied = "read thread metadata " + (thread / "metadata.json").string() + ": Permission denied";
  const auto listed = serve("thread/list", "{}");
  EXPECT_NE(listed.stdout_bytes.find(R"("id":2,"result")"), std::string::npos) << listed.stdout_bytes;
  EXPECT_EQ(listed.stdout_bytes.find(id), std::string::npos) << listed.stdout_bytes;
  EXPECT_NE(listed.stderr_bytes.find("warning: skipped thread " + id + " in the thread listing: " + denied),
            std::string::npos)
      << listed.stderr_bytes;
  const auto read = serve("thread/read", R"({"threadId":")" + id + R"("})");
  EXPECT_NE(read.stdout_bytes.find(R"("id":2,"error")"), std::string::npos) << read.stdout_bytes;
  EXPECT_NE(read.stdout_bytes.find(denied), std::string::npos) << read.stdout_bytes;

  fs::permissions(thread, fs::perms::owner_all);
  const auto reopened = serve("thread/list", "{}");
  EXPECT_NE(reopened.stdout_bytes.find(R"({"id":")" + id + R"(","preview":"first")"), std::string::npos)
      << reopened.stdout_bytes;
}

// A data folder the user may only read (another user's, a backup, a
// read-only mount) still lists its threads and reads their history, whether
// its thread index and history index are as a run left them, closed by
// another program (no -wal and -shm files left to read them by), or missing
// (to be built again). A turn is refused naming the log it could not write,
// and nothing in the folder changes.
TEST_F(StoreFilesProgram, AFolderTheUserMayOnlyReadIsListedAndReadAndATurnNamesTheFile) {
  if (!run_as_nobody()) GTEST_SKIP() << "skipped: root needs setpriv to run the program as another user";
  struct Case {
    std::string name;
    std::function<void(const fs::path& thread)> prepare;
  };
  const std::vector<Case> cases = {
      {"as a run left it", [](const fs::path&) {}},
      {"history index closed",
       [](const fs::path& thread) {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open((thread / "history.sqlite").c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(db);  // the last connection checkpoints and removes the -wal and -shm
         ASSERT_FALSE(fs::exists(thread / "history.sqlite-wal"));
       }},
      {"no index files",
       [this](const fs::path& thread) {
         for (const char* name : {"history.sqlite", "history.sqlite-wal", "history.sqlite-shm"}) {
           fs::remove(thread / name);
         }
         fs::remove(threads() / "thread-index.json");
       }},
  };
  const auto contents = [this] {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(data())) {
      out[entry.path().string()] = entry.is_regular_file() ? kelvo_base::read_file(entry.path()) : "<folder>";
    }
    return out;
  };
  const auto set_writable = [this](bool writable) {
    const auto bits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    const auto how = writable ? fs::perm_options::add : fs::perm_options::remove;
    fs::permissions(data(), bits, how);
    for (const auto& entry : fs::recursive_directory_iterator(data())) fs::permissions(entry.path(), bits, how);
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const fs::path thread = thread_with_history_index();
    ASSERT_EQ(kelvo({"exec", "resume", "--last", "second"}).status.code, 0);
    const std::string id = thread.filename();
    ASSERT_NO_FATAL_FAILURE(test.prepare(thread));
    set_writable(false);
    struct Undo {
      std::function<void()> run;
      ~Undo() { run(); }
    } const undo{[&] { set_writable(true); }};
    const auto before = contents();

    const auto listed = serve("thread/list", "{}");
    EXPECT_NE(listed.stdout_bytes.find(R"({"id":")" + id + R"(","preview":"say hi")"), std::string::npos)
        << listed.stdout_bytes << listed.stderr_bytes;
    const auto history = serve("thread/history/read", R"({"threadId":")" + id + R"("})");
    EXPECT_NE(history.stdout_bytes.find(R"("id":2,"result")"), std::string::npos)
        << history.stdout_bytes << history.stderr_bytes;
    EXPECT_NE(history.stdout_bytes.find("second"), std::string::npos) << history.stdout_bytes;

    const auto resumed = kelvo({"exec", "resume", "--last", "and now?"});
    EXPECT_EQ(resumed.status.code, 1);
    EXPECT_NE(resumed.stderr_bytes.find("Error: persist turn start: open event log " +
                                        (thread / "events.jsonl").string() + ": Permission denied"),
              std::string::npos)
        << resumed.stderr_bytes;
    EXPECT_EQ(contents(), before);
  }
}

// A thread index that names a thread twice (edited or merged by hand) is
// built again: the thread is listed once, and stays so after its next turn.
TEST_F(StoreFilesProgram, AThreadTheIndexNamesTwiceIsListedOnce) {
  ASSERT_EQ(kelvo({"exec", "first"}).status.code, 0);
  const std::string id = thread_folder().filename();
  ASSERT_EQ(kelvo({"exec", "second"}).status.code, 0);
  const fs::path index_file = threads() / "thread-index.json";
  Json index = kelvo_base::parse_json(kelvo_base::read_file(index_file));
  const kelvo_base::JsonArray& entries = *index.at("threads").if_array();
  ASSERT_EQ(entries.size(), 2u);
  const auto named = std::find_if(entries.begin(), entries.end(),
                                  [&](const Json& entry) { return entry.at("threadId").get_string() == id; });
  ASSERT_NE(named, entries.end());
  index.at("threads").push_back(Json(*named));
  kelvo_base::write_file_atomic(index_file, kelvo_base::to_json_string(index), 0600);

  const auto times_named = [&](const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(R"("id":")" + id + '"', at)) != std::string::npos; ++at) ++count;
    return count;
  };
  const auto listed = serve("thread/list", "{}");
  EXPECT_EQ(times_named(listed.stdout_bytes), 1u) << listed.stdout_bytes;
  ASSERT_EQ(kelvo({"exec", "resume", id, "again"}).status.code, 0);
  EXPECT_EQ(times_named(serve("thread/list", "{}").stdout_bytes), 1u);
  const std::string rewritten = kelvo_base::read_file(index_file);
  EXPECT_EQ(rewritten.find(id), rewritten.rfind(id)) << rewritten;
}

// A thread folder copied under another name by hand holds the metadata of
// the thread it copies: the listing leaves it out, saying why, rather than
// show that thread's id a second time (and open that thread from it).
TEST_F(StoreFilesProgram, AThreadFolderCopiedByHandIsNotListedAsTheThreadItCopies) {
  ASSERT_EQ(kelvo({"exec", "original"}).status.code, 0);
  const fs::path thread = thread_folder();
  const std::string id = thread.filename();
  const fs::path copy = threads() / "0badc0de-0000-4000-8000-000000000001";
  fs::copy(thread, copy, fs::copy_options::recursive);
  fs::remove(threads() / "thread-index.json");  // the next listing indexes the folders again

  const auto listed = serve("thread/list", "{}");
  const std::string& text = listed.stdout_bytes;
  const std::string named = R"("id":")" + id + '"';
  EXPECT_NE(text.find(named), std::string::npos) << text;
  EXPECT_EQ(text.find(named), text.rfind(named)) << text;
  EXPECT_NE(listed.stderr_bytes.find("warning: skipped thread folder " + copy.string() +
                                     " in the thread listing: its metadata.json is that of thread " + id),
            std::string::npos)
      << listed.stderr_bytes;
}

// A damaged history index is built again from the logs, whether the damage
// shows on opening it (not a database at all) or only once its tables are
// read (pages after the first overwritten, rows whose JSON does not parse):
// the turn run over it and every turn before it are in the history, and the
// run says what it rebuilt.
TEST_F(StoreFilesProgram, ADamagedHistoryIndexIsRebuiltFromTheLogs) {
  struct Case {
    std::string name;
    std::string reason;  // SQLite's, in the warning
  };
  const std::vector<Case> cases = {
      {"garbage", "file is not a database"},
      {"damaged pages", "database disk image is malformed"},
      {"damaged rows", "a stored row does not parse: "},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const fs::path thread = thread_with_history_index();
    ASSERT_FALSE(thread.empty());
    const std::string params = R"({"threadId":")" + thread.filename().string() + R"("})";
    const fs::path index = thread / "history.sqlite";
    if (test.name == "garbage") {
      for (const char* suffix : {"-wal", "-shm"}) fs::remove(index.string() + suffix);
      kelvo_base::write_file_atomic(index, std::string(8192, 'x'), 0600);
    } else if (test.name == "damaged rows") {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(index.c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, "UPDATE turns SET payload='{damaged'", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    } else {
      // Everything into the main file, then all but its first page (the
      // schema) overwritten.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(index.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
      std::string bytes = kelvo_base::read_file(index);
      ASSERT_GT(bytes.size(), 4096u);
      std::fill(bytes.begin() + 4096, bytes.end(), '\xff');
      kelvo_base::write_file_atomic(index, bytes, 0600);
    }

    const auto resumed = kelvo({"exec", "resume", "--last", "and now?"});
    EXPECT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
    EXPECT_EQ(resumed.stdout_bytes, "hello from kelvo");
    EXPECT_EQ(resumed.stderr_bytes.find("failed to update the history index"), std::string::npos)
        << resumed.stderr_bytes;
    const auto history = serve("thread/history/read", params);
    EXPECT_NE(history.stdout_bytes.find(R"("text":"say hi")"), std::string::npos) << history.stdout_bytes;
    EXPECT_NE(history.stdout_bytes.find(R"("text":"and now?")"), std::string::npos) << history.stdout_bytes;
    // Said once, by whichever use met the damage first (rows are parsed
    // only when read), and rebuilt for good.
    const std::string said = resumed.stderr_bytes + history.stderr_bytes;
    const std::string warning = "warning: history index " + index.string() + " is unreadable (" + test.reason;
    EXPECT_NE(said.find(warning), std::string::npos) << said;
    EXPECT_EQ(said.find(warning), said.rfind(warning)) << said;
    EXPECT_NE(said.find("); rebuilding it from the logs"), std::string::npos) << said;
    const auto again = serve("thread/history/read", params);
    EXPECT_NE(again.stdout_bytes.find(R"("text":"and now?")"), std::string::npos) << again.stdout_bytes;
    EXPECT_EQ(again.stderr_bytes, "");
  }
}

// Another program holding a thread's history index locked: a history read
// gives up after the busy time-out saying which file is locked, a turn run
// meanwhile is stored in the logs (and says which index fell behind), and
// once the lock is gone the index catches up with everything missed.
TEST_F(StoreFilesProgram, AHistoryIndexLockedByAnotherProcessIsNamedAndCaughtUpLater) {
  ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
  const fs::path thread = thread_folder();
  const std::string params = R"({"threadId":")" + thread.filename().string() + R"("})";
  ASSERT_NE(serve("thread/history/read", params).stdout_bytes.find(R"("id":2,"result")"), std::string::npos);
  const fs::path index = thread / "history.sqlite";

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(index.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(holder);
  // Both wait out the time-out at once.
  auto read_options = options({"app-server"});
  read_options.pipe_stdin = true;
  using Outputs = std::pair<kelvo_base::ProcessOutput, kelvo_base::ProcessOutput>;
  auto both = [&]() -> kelvo_base::Task<Outputs> {
    auto reading = kelvo_base::spawn(
        kelvo_base::run_process(read_options, kRunLimit, serve_input("thread/history/read", params)));
    auto resuming = kelvo_base::run_process(options({"exec", "resume", "--last", "and now?"}), kRunLimit);
    kelvo_base::ProcessOutput second = co_await std::move(resuming);
    kelvo_base::ProcessOutput first = co_await reading.join();
    co_return std::make_pair(std::move(first), std::move(second));
  };
  auto [read, resumed] = runtime_.block_on(both());
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  const std::string locked = index.string() + ": database is locked (another process kept it locked";
  EXPECT_NE(read.stdout_bytes.find(R"("id":2,"error")"), std::string::npos) << read.stdout_bytes;
  EXPECT_NE(read.stdout_bytes.find("read history index " + locked), std::string::npos) << read.stdout_bytes;
  EXPECT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
  EXPECT_EQ(resumed.stdout_bytes, "hello from kelvo");
  EXPECT_NE(resumed.stderr_bytes.find("update history index " + locked), std::string::npos) << resumed.stderr_bytes;
  EXPECT_NE(kelvo_base::read_file(thread / "events.jsonl").find("and now?"), std::string::npos);

  const auto history = serve("thread/history/read", params);
  EXPECT_NE(history.stdout_bytes.find("and now?"), std::string::npos) << history.stdout_bytes;
}

// A thread damaged in its extension-state log and its event log, with a
// turn a killed process left running: the resume's reads warn about both
// logs, and the warnings come in the same order in every run.
TEST_F(StoreFilesProgram, ADamagedThreadsWarningsComeInOneOrder) {
  ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
  ASSERT_EQ(kelvo({"exec", "resume", "--last", "and now?"}).status.code, 0);
  const fs::path thread = thread_folder();
  // The last turn's end was never written: that turn reads as running.
  std::vector<std::string> states = lines_of(thread / "extension_state.jsonl");
  ASSERT_FALSE(states.empty());
  ASSERT_NE(states.back().find(R"("state":"completed")"), std::string::npos) << states.back();
  states.pop_back();
  write_lines(thread / "extension_state.jsonl", states);
  for (const char* log : {"extension_state.jsonl", "events.jsonl", "item_events.jsonl"}) {
    ASSERT_NO_FATAL_FAILURE(damage_second_line(thread / log));
  }
  const fs::path saved = root_ / "saved";
  fs::copy(data(), saved, fs::copy_options::recursive);

  // The log each warning names, in the order printed.
  const auto logs_warned = [](const std::string& errors) {
    std::vector<std::string> logs;
    for (std::size_t start = 0, end; (end = errors.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = errors.substr(start, end - start);
      if (!line.starts_with("warning: skipped")) continue;
      for (const char* log : {"extension_state.jsonl:2", "item_events.jsonl:2", "/events.jsonl:2"}) {
        if (line.find(log) != std::string::npos) logs.emplace_back(log);
      }
    }
    return logs;
  };
  // The reconciliation's two looks at the lifecycle, then the thread's logs
  // as a reader meets them (the reconciliation's re-read after its record
  // among them), then the run's last look.
  const std::vector<std::string> expected = {
      "extension_state.jsonl:2", "extension_state.jsonl:2", "/events.jsonl:2",
      "item_events.jsonl:2",     "extension_state.jsonl:2", "extension_state.jsonl:2",
  };
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::remove_all(data());
    fs::copy(saved, data(), fs::copy_options::recursive);
    const auto resumed = kelvo({"exec", "resume", "--last", "once more"});
    ASSERT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
    EXPECT_EQ(logs_warned(resumed.stderr_bytes), expected) << resumed.stderr_bytes;
  }
}

// A thread's extension-state and item logs written in other JSON forms
// than the program's own (members in another order, escapes where plain
// text would do, spaces between tokens) resume as the same thread: the
// lifecycle of every turn, the items and the one damaged line are read as
// from the program's own form, so the resume writes the same records and
// warns alike.
TEST_F(StoreFilesProgram, LogsInOtherJsonFormsResumeAsTheProgramsOwn) {
  ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
  ASSERT_EQ(kelvo({"exec", "resume", "--last", "and now?"}).status.code, 0);
  const fs::path thread = thread_folder();
  // Every object's members in reverse order, each text's letters a to f
  // escaped, and a space around every token.
  std::function<std::string(const Json&)> other_form = [&other_form](const Json& value) -> std::string {
    if (const auto* object = value.if_object()) {
      std::vector<std::string> members;
      for (const auto& [key, member] : *object) members.push_back(other_form(Json(key)) + " : " + other_form(member));
      std::reverse(members.begin(), members.end());
      std::string out = "{ ";
      for (std::size_t i = 0; i < members.size(); ++i) out += (i == 0 ? "" : " , ") + members[i];
      return out + " }";
    }
    if (const auto* array = value.if_array()) {
      std::string out = "[ ";
      for (std::size_t i = 0; i < array->size(); ++i) out += (i == 0 ? "" : " , ") + other_form((*array)[i]);
      return out + " ]";
    }
    std::string plain = kelvo_base::to_json_string(value);
    if (!value.is_string()) return plain;
    std::string out;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      const char c = plain[i];
      if (c == '\\') {  // an escape the writer made stays as it is
        const std::size_t length = plain[i + 1] == 'u' ? 6 : 2;
        out += plain.substr(i, length);
        i += length - 1;
      } else if (c >= 'a' && c <= 'f') {
        out += "\\u00" + std::string{"0123456789abcdef"[(c >> 4) & 0xF], "0123456789abcdef"[c & 0xF]};
      } else {
        out += c;
      }
    }
    return out;
  };
  for (const char* log : {"extension_state.jsonl", "item_events.jsonl"}) {
    ASSERT_NO_FATAL_FAILURE(damage_second_line(thread / log));
  }
  const fs::path own = root_ / "own";
  fs::copy(data(), own, fs::copy_options::recursive);
  for (const char* log : {"extension_state.jsonl", "item_events.jsonl"}) {
    std::vector<std::string> lines = lines_of(thread / log);
    for (std::string& line : lines) {
      if (line != "{damaged") line = other_form(kelvo_base::parse_json(line));
    }
    write_lines(thread / log, lines);
  }
  const fs::path others = root_ / "others";
  fs::copy(data(), others, fs::copy_options::recursive);

  // What a resume of `saved` printed and appended to each log (each line's
  // ids and times left out: they are the run's own).
  struct Resumed {
    std::string stdout_bytes;
    std::vector<std::string> warnings;
    std::map<std::string, std::vector<std::string>> appended;
  };
  const auto resume = [&](const fs::path& saved) {
    fs::remove_all(data());
    fs::copy(saved, data(), fs::copy_options::recursive);
    std::map<std::string, std::size_t> before;
    for (const char* log : {"extension_state.jsonl", "item_events.jsonl"}) before[log] = lines_of(thread / log).size();
    const auto run = kelvo({"exec", "resume", "--last", "once more"});
    EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
    Resumed out{run.stdout_bytes, {}, {}};
    for (std::size_t start = 0, end; (end = run.stderr_bytes.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = run.stderr_bytes.substr(start, end - start);
      if (line.starts_with("warning:")) out.warnings.push_back(line);
    }
    for (const auto& [log, count] : before) {
      const std::vector<std::string> lines = lines_of(thread / log);
      for (std::size_t i = count; i < lines.size(); ++i) {
        const Json record = kelvo_base::parse_json(lines[i]);
        std::string shape = log;
        if (const Json* state = record.find("value"); state != nullptr && state->find("state") != nullptr) {
          shape += " " + to_json_string(state->at("state"));
        }
        if (const Json* event = record.find("event")) shape += " " + to_json_string(event->at("type"));
        out.appended[log].push_back(shape);
      }
    }
    return out;
  };
  const Resumed from_own = resume(own);
  const Resumed from_others = resume(others);
  EXPECT_EQ(from_own.stdout_bytes, "hello from kelvo");
  EXPECT_EQ(from_others.stdout_bytes, from_own.stdout_bytes);
  EXPECT_EQ(from_others.warnings, from_own.warnings);
  ASSERT_FALSE(from_own.warnings.empty());
  EXPECT_EQ(from_others.appended, from_own.appended);
  // The earlier turns were read as ended: the resume added its own turn's
  // two lifecycle records only, no recovery of theirs.
  EXPECT_EQ(from_own.appended.at("extension_state.jsonl"),
            (std::vector<std::string>{R"(extension_state.jsonl "running")", R"(extension_state.jsonl "completed")"}));
}

// The discovery's folder beside the threads is no thread to resume: a run
// that named it went on as if it were one and wrote a turn into it.
TEST_F(StoreFilesProgram, TheDiscoveryFolderCannotBeResumed) {
  ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
  const fs::path reserved = threads() / "discovery-state";
  ASSERT_TRUE(fs::is_directory(reserved));
  const auto resumed = kelvo({"exec", "resume", "discovery-state", "once more"});
  EXPECT_EQ(resumed.status.code, 1);
  EXPECT_NE(resumed.stderr_bytes.find("thread \"discovery-state\" was not found"), std::string::npos)
      << resumed.stderr_bytes;
  for (const char* name : {"events.jsonl", "metadata.json"}) EXPECT_FALSE(fs::exists(reserved / name)) << name;
}

// A line of the event log cut short by a crash and written after: the next
// resume warns about that line, whatever event it held (a turn's own, or one
// of the streamed events a turn's fold passes over), and the turn goes on.
TEST_F(StoreFilesProgram, AResumeWarnsAboutAnEventLineCutShort) {
  for (const std::string kind : {"inference.event_received", "turn.transcript_item_appended"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(data());
    ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
    const fs::path log = thread_folder() / "events.jsonl";
    const std::string whole = kelvo_base::read_file(log);
    const std::size_t at = whole.find("\"kind\":\"" + kind + "\"");
    ASSERT_NE(at, std::string::npos) << whole;
    const std::size_t start = whole.rfind('\n', at) + 1;  // npos + 1 is the first line
    const std::size_t end = whole.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    kelvo_base::write_file_atomic(log, whole.substr(0, end - 12) + whole.substr(end));
    const auto line = 1 + std::count(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(start), '\n');

    const auto resumed = kelvo({"exec", "resume", "--last", "and now?"});
    ASSERT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
    EXPECT_EQ(resumed.stdout_bytes, "hello from kelvo");
    EXPECT_NE(resumed.stderr_bytes.find("warning: skipped unreadable event record in " + log.string() + ":" +
                                        std::to_string(line) + ": "),
              std::string::npos)
        << resumed.stderr_bytes;
  }
}

// A turn event line in another form than the writer's: a key the reader
// does not know, ahead of the line's event, whose value holds an event key
// of its own. The history a resume sends the model still holds the line's
// item, as a read of the whole log does.
TEST_F(StoreFilesProgram, AResumeSendsAnItemWhoseLineNamesAnotherEventEarlier) {
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_text("first answer"));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("second answer"));
  fs::create_directories(data());
  kelvo_base::write_file_atomic(data() / "config.toml", fake_provider_toml(server.base_url()));
  ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
  const fs::path log = thread_folder() / "events.jsonl";
  std::string whole = kelvo_base::read_file(log);
  const std::string item = R"({"UserMessage":{"text":"say hi"}})";
  const std::size_t at = whole.find(item);
  ASSERT_NE(at, std::string::npos) << whole;
  const std::size_t event = whole.rfind(",\"event\":{", at);
  ASSERT_NE(event, std::string::npos);
  whole.replace(at, item.size(), R"({"UserMessage":{"text":"say hi from an odd line"}})");
  whole.insert(event, R"(,"extra":{"a":1,"event":{"ContextAssemblyStarted":{}}})");
  kelvo_base::write_file_atomic(log, whole);

  const auto resumed = kelvo({"exec", "resume", "--last", "and now?"});
  ASSERT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
  EXPECT_EQ(resumed.stdout_bytes, "second answer");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("say hi from an odd line"), std::string::npos) << requests[1].body;
}

// A long thread's logs are cut into lines on a thread of their own, which
// checks ahead of the readers what they would check of each line. Damaged
// provider metadata values and a damaged item event line are still skipped
// with the same warnings in the same order, and the model is sent the same
// history, as from the same logs read where no such thread cuts them.
TEST_F(StoreFilesProgram, ALongThreadsDamagedLinesAreWarnedOfAsAShortOnesAre) {
  kelvo_fake_model_server::FakeModelServer server;
  for (const char* answer : {"first answer", "second answer", "third answer", "fourth answer"}) {
    server.enqueue(kelvo_fake_model_server::chat_completions_text(answer));
  }
  fs::create_directories(data());
  kelvo_base::write_file_atomic(data() / "config.toml", fake_provider_toml(server.base_url()));
  ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
  ASSERT_EQ(kelvo({"exec", "resume", "--last", "and now?"}).status.code, 0);
  const fs::path thread = thread_folder();
  const fs::path events = thread / "events.jsonl";
  const fs::path items = thread / "item_events.jsonl";
  // A byte no reader takes put into a line's first text from `from` on.
  const auto spoilt = [](std::string line, std::string_view from, const char* byte) {
    const std::size_t at = line.find(from);
    const std::size_t text = at == std::string::npos ? at : line.find("\":\"", at);
    EXPECT_NE(text, std::string::npos) << line;
    if (text != std::string::npos) line.insert(text + 3, byte);
    return line;
  };
  std::vector<std::string> event_lines = lines_of(events);
  std::vector<std::size_t> metadata;
  for (std::size_t i = 0; i < event_lines.size(); ++i) {
    if (event_lines[i].find("\"TranscriptItemAppended\"") != std::string::npos &&
        event_lines[i].find("{\"ProviderMetadata\":") != std::string::npos) {
      metadata.push_back(i);
    }
  }
  ASSERT_GE(metadata.size(), 2u);
  event_lines[metadata[0]] = spoilt(event_lines[metadata[0]], "{\"ProviderMetadata\":", "\x01");
  event_lines[metadata.back()] = spoilt(event_lines[metadata.back()], "{\"ProviderMetadata\":", "\xff");
  write_lines(events, event_lines);
  // In an item event line, past the fields its mark reads.
  std::vector<std::string> item_lines = lines_of(items);
  const auto prompt = std::find_if(item_lines.begin(), item_lines.end(), [](const std::string& line) {
    return line.find("\"id\":") != std::string::npos && line.find("\"text\":\"say hi\"") != std::string::npos;
  });
  ASSERT_NE(prompt, item_lines.end());
  const std::size_t prompt_line = static_cast<std::size_t>(prompt - item_lines.begin()) + 1;
  *prompt = spoilt(*prompt, "\"text\":\"say hi\"", "\x01");
  write_lines(items, item_lines);
  const fs::path as_written = root_ / "as-written";
  fs::copy(data(), as_written, fs::copy_options::recursive);
  // The same logs behind a blank line long enough to have them cut ahead.
  for (const fs::path& log : {events, items}) {
    kelvo_base::write_file_atomic(log, std::string(2 << 20, ' ') + "\n" + kelvo_base::read_file(log), 0600);
  }
  const fs::path long_logs = root_ / "long-logs";
  fs::copy(data(), long_logs, fs::copy_options::recursive);

  // The warnings, each log's line numbers counted from its first line.
  const auto warnings = [](const std::string& errors, int first) {
    std::vector<std::string> out;
    for (std::size_t start = 0, end; (end = errors.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = errors.substr(start, end - start);
      if (!line.starts_with("warning: skipped")) continue;
      const std::size_t log = line.find(".jsonl:");
      if (log != std::string::npos) {
        const std::size_t number = log + 7;
        const std::size_t after = line.find(':', number);
        const int n = std::stoi(line.substr(number, after - number));
        line = line.substr(line.rfind('/', log) + 1, number - line.rfind('/', log) - 1) + std::to_string(n - first) +
               line.substr(after);
      }
      out.push_back(line);
    }
    return out;
  };
  std::vector<std::vector<std::string>> warned;
  for (const fs::path* copy : {&as_written, &long_logs}) {
    fs::remove_all(data());
    fs::copy(*copy, data(), fs::copy_options::recursive);
    const auto resumed = kelvo({"exec", "resume", "--last", "once more"});
    ASSERT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
    warned.push_back(warnings(resumed.stderr_bytes, copy == &long_logs ? 1 : 0));
  }
  const std::vector<std::string> expected_logs = {"events.jsonl:" + std::to_string(metadata[0] + 1),
                                                  "events.jsonl:" + std::to_string(metadata.back() + 1),
                                                  "item_events.jsonl:" + std::to_string(prompt_line)};
  ASSERT_EQ(warned[0].size(), expected_logs.size()) << ::testing::PrintToString(warned[0]);
  for (std::size_t i = 0; i < expected_logs.size(); ++i) {
    EXPECT_TRUE(warned[0][i].starts_with(expected_logs[i] + ":")) << warned[0][i];
  }
  EXPECT_EQ(warned[1], warned[0]);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].body, requests[2].body);
}

#else

TEST(StoreFilesProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
