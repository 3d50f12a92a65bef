/*
 * Tests the provider, its sessions and the docker helpers against a shell script that plays the
 * part of docker, so no engine is needed. FakeDocker logs the arguments and standard input of its
 * calls and plays back prepared answers, and the tests compare the logged words with the expected
 * command line. The fixture joins one fake, a provider pointed at it and a runtime that waits for
 * tasks. The log grows over a fake's life, so tests prove that something was refused early by
 * comparing the call count before and after.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_runner_docker/kelvo_ext_runner_docker.hpp"

namespace kelvo_ext_runner_docker {
namespace {

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_base::testing::error_chain;
using kelvo_base::testing::error_of;
using kelvo_base::testing::TempDir;
using Args = std::vector<std::string>;

// The id "dest-1" reappears in the expected label kelvo.runner.destination=dest-1 and in the
// expected states, so they must change together.
rr::RunnerDestination destination(Json config) {
  rr::RunnerDestination d;
  d.id = "dest-1";
  d.provider_id = "docker";
  d.config = std::move(config);
  return d;
}

// A missing file reads as an empty string, which is why calls() is empty rather than an error
// before the fake has run.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces earlier contents. The stream closes on return, so the text is on disk before the fake
// is started.
void spit(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A `docker` that records each call's arguments (one per line, a call
// ending in "--end--") and its standard input, then prints what the test
// left in its folder: stdout, stderr and an exit status, or for call N
// (from 1) what it left in reply<N>/ when there is such a folder.
class FakeDocker {
 public:
  // The script finds its state through the folder of $0. It logs the call first and then counts
  // the end marks, so the first call is number 1; calls must therefore not overlap. If reply<N>
  // exists, dir is switched to it before standard input is saved, so the input of such a call
  // lands there and not where input() looks. Without an exit file the status is 0.
  FakeDocker() {
    spit(program(), R"(#!/bin/sh
dir=$(dirname "$0")
{ for a in "$@"; do printf '%s\n' "$a"; done; echo --end--; } >> "$dir/argv.log"
n=$(grep -c -- '^--end--$' "$dir/argv.log")
[ -d "$dir/reply$n" ] && dir="$dir/reply$n"
cat > "$dir/stdin.log"
[ -f "$dir/stdout" ] && cat "$dir/stdout"
[ -f "$dir/stderr" ] && cat "$dir/stderr" >&2
exit $(cat "$dir/exit" 2>/dev/null || echo 0)
)");
    // The file must be executable, or the process could not be started at all.
    fs::permissions(program(), fs::perms::owner_all);
  }
  // The name matters: start_docker gives its installation hint for paths ending in /docker, and
  // the search path test looks for a program of this name.
  fs::path program() const { return dir_.path() / "docker"; }
  DockerProgram docker() const { return DockerProgram{program().string()}; }
  // Writes all three files each time, so an earlier error text or status does not leak into the
  // next answer. It then serves every later call that has no reply folder of its own.
  void answer(const std::string& out, int exit = 0, const std::string& err = "") {
    spit(dir_.path() / "stdout", out);
    spit(dir_.path() / "stderr", err);
    spit(dir_.path() / "exit", std::to_string(exit));
  }
  // What call `n` (counted from 1 over the fake's whole life) answers.
  void answer_call(std::size_t n, const std::string& out, int exit = 0, const std::string& err = "") {
    // The folder name carries the call number the script works out, and it takes precedence over
    // what answer() left.
    fs::path reply = dir_.path() / ("reply" + std::to_string(n));
    fs::create_directories(reply);
    spit(reply / "stdout", out);
    spit(reply / "stderr", err);
    spit(reply / "exit", std::to_string(exit));
  }
  // Rebuilds the argument lists from the log. An empty argument survives as an empty line, but one
  // holding a line break would come back as several.
  std::vector<Args> calls() const {
    std::vector<Args> calls;
    Args current;
    std::istringstream in(slurp(dir_.path() / "argv.log"));
    for (std::string line; std::getline(in, line);) {
      if (line == "--end--") {
        calls.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return calls;
  }
  std::string input() const { return slurp(dir_.path() / "stdin.log"); }
  const fs::path& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
};

class DockerRunnerTest : public ::testing::Test {
 protected:
  // Waits for the task and lets its exception through, so error_of and error_chain can catch it.
  template <typename T>
  T run(kelvo_base::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  // Uses up call 1 for docker run, so numbered answers in a test start at 2. The answer "c0ffee"
  // stays in force until the test sets another.
  std::shared_ptr<rr::RemoteRunnerSession> session(Json config = Json::object()) {
    docker_.answer("c0ffee\n");
    auto created = provider_.create_session(destination(std::move(config)));
    return run(std::move(created));
  }

  // The order of these members counts: provider_ takes the program path from docker_, which must
  // have been built before it.
  kelvo_base::Runtime runtime_{kelvo_base::RuntimeOptions{.worker_threads = 2}};
  FakeDocker docker_;
  DockerRunnerProvider provider_{docker_.docker()};
};

TEST(DockerConfigTest, ReadsDestinationsIntoRunArguments) {
  // The words every case begins with; a case lists only what comes after them.
  const Args head = {"run", "-d", "--rm", "--name", "kelvo-n", "--label", "kelvo.runner.destination=dest-1",
                     "-w", "/workspace"};
  // Of the ports [3000,"x",-1,2.5,null,8080] only 3000 and 8080 are used and the rest are dropped.
  // An image or root of the wrong type falls back to the default, while an empty image string is
  // kept as an empty argument.
  struct Case {
    const char* config;
    Args rest;
  } cases[] = {
      {R"({})", {"buildpack-deps:latest", "sleep", "infinity"}},
      {R"({"root":"/src","ports":[3000,"x",-1,2.5,null,8080]})",
       {"-v", "/src:/workspace", "-p", "127.0.0.1:3000:3000", "-p", "127.0.0.1:8080:8080", "buildpack-deps:latest",
        "sleep", "infinity"}},
      {R"({"image":"node:20","ports":[65535]})", {"-p", "127.0.0.1:65535:65535", "node:20", "sleep", "infinity"}},
      {R"({"image":7,"root":false})", {"buildpack-deps:latest", "sleep", "infinity"}},
      {R"({"image":""})", {"", "sleep", "infinity"}},
  };
  for (const Case& c : cases) {
    DockerRunnerConfig config = DockerRunnerConfig::from_destination(destination(kelvo_base::parse_json(c.config)));
    Args expected = head;
    expected.insert(expected.end(), c.rest.begin(), c.rest.end());
    EXPECT_EQ(DockerCommandBuilder::run_args(config, "kelvo-n", "dest-1"), expected) << c.config;
  }
  // 65536 is one above the largest port. Unlike -1 it is not dropped: the whole destination is
  // refused, even though port 80 is fine. error_chain also shows the inner cause.
  EXPECT_EQ(error_chain([] {
              DockerRunnerConfig::from_destination(destination(kelvo_base::parse_json(R"({"ports":[80,65536]})")));
            }),
            "docker runner port out of range: out of range integral type conversion attempted");
  // An image beginning with "-" would stand where docker still reads options.
  EXPECT_EQ(error_of([] {
              DockerRunnerConfig::from_destination(destination(kelvo_base::parse_json(R"({"image":"--privileged"})")));
            }),
            "docker runner image \"--privileged\" is not valid");
}

TEST(DockerConfigTest, MapsPathsAndQuotesWords) {
  // Ways of writing the current folder all give /workspace without a trailing slash, absolute
  // paths are kept, and an inner "./" is left as it is.
  std::pair<const char*, const char*> paths[] = {{"src/main.txt", "/workspace/src/main.txt"},
                                                 {"/tmp/x", "/tmp/x"},
                                                 {".", "/workspace"},
                                                 {"", "/workspace"},
                                                 {"./", "/workspace"},
                                                 {"/", "/"},
                                                 {"a/./b", "/workspace/a/./b"}};
  for (auto [in, out] : paths) EXPECT_EQ(container_path(in), out) << in;
  // The quote is closed, an escaped quote is added and a new one is opened: 'a' takes 3
  // characters, \' takes 2 and 'b' takes 3, which makes the 8 checked next.
  EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
  EXPECT_EQ(shell_quote("a'b").size(), 8u);
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_TRUE(has_parent_component("../etc/passwd"));
  EXPECT_TRUE(has_parent_component("a/../../b"));
  // Dots inside a longer name do not make a parent component.
  EXPECT_FALSE(has_parent_component("a/..b/c.."));

  std::string name = new_container_name();
  // "kelvo-" takes 6 of the 18 characters, leaving 12 that tell one name from another.
  EXPECT_TRUE(name.starts_with("kelvo-") && name.size() == 18) << name;
  EXPECT_NE(new_container_name(), name);
  // The same id must give the same key, because run_command and cancel_command each compute it on
  // their own. The length is 16 even for an empty id.
  EXPECT_EQ(command_key("call_1"), command_key("call_1"));
  EXPECT_NE(command_key("call_1"), command_key("call_2"));
  EXPECT_EQ(command_key("").size(), 16u);
}

TEST(DockerConfigTest, TellsDockersOwnFailuresWithWhatToDo) {
  // Each complaint is checked for its class and its message. Line breaks are folded into spaces,
  // the pointer to docker's help is dropped, and advice in brackets appears for NoDaemon, NoImage
  // and NoAccess. The last case matters for reads: "No such file" must not pass for Gone, or a
  // missing file would lead to a new container.
  struct Case {
    const char* stderr_text;
    DockerTrouble trouble;
    const char* message;
  } cases[] = {
      {"docker: Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n"
       "\nRun 'docker run --help' for more information\n",
       DockerTrouble::NoDaemon,
       "docker run failed: docker: Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker "
       "daemon running? (start dockerd, or point DOCKER_HOST at a running Docker engine)"},
      {"Unable to find image 'img:1' locally\ndocker: Error response from daemon: pull access denied for img\n",
       DockerTrouble::NoImage,
       "docker run failed: Unable to find image 'img:1' locally docker: Error response from daemon: pull access "
       "denied for img (build or pull image img:1, or name another in the destination's config.image)"},
      {"Error response from daemon: No such container: kelvo-1", DockerTrouble::Gone,
       "docker run failed: Error response from daemon: No such container: kelvo-1"},
      {"Error response from daemon: Container 0123 is not running", DockerTrouble::Gone,
       "docker run failed: Error response from daemon: Container 0123 is not running"},
      {"permission denied while trying to connect to the Docker daemon socket at unix:///var/run/docker.sock",
       DockerTrouble::NoAccess,
       "docker run failed: permission denied while trying to connect to the Docker daemon socket at "
       "unix:///var/run/docker.sock (run as a user of the docker group, or point DOCKER_HOST at an engine you may "
       "use)"},
      {"ls: cannot access 'x': No such file or directory", DockerTrouble::None,
       "docker run failed: ls: cannot access 'x': No such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_failure(c.stderr_text), c.trouble) << c.stderr_text;
    // The image "img:1" is passed every time but shows up only in the advice for NoImage.
    EXPECT_EQ(failure_message("docker run", c.stderr_text, "img:1"), c.message);
  }
}

TEST(DockerExtensionTest, InstallsTheProvider) {
  DockerRunnerExtension extension;
  auto manifest = extension.manifest();
  EXPECT_EQ(manifest.id, "kelvo-ext-runner-docker");
  EXPECT_EQ(manifest.name, "Docker Runner");
  EXPECT_EQ(manifest.description, "Runs remote-runner sessions in local Docker containers.");
  ASSERT_EQ(manifest.provides.size(), 1u);
  EXPECT_EQ(manifest.provides[0].id, "docker");
  ASSERT_EQ(manifest.required_capabilities.size(), 2u);
  EXPECT_EQ(manifest.required_capabilities[0].id, "fs.readwrite.workspace");
  EXPECT_EQ(manifest.required_capabilities[1].id, "process.spawn.docker");
  // Installing through the builder shows that the extension registers its provider, beyond
  // describing it in the manifest.
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.install(extension);
  auto registry = std::move(builder).build();
  ASSERT_EQ(registry->services().remote_runner_providers.size(), 1u);
  const auto& provider = *registry->services().remote_runner_providers[0];
  EXPECT_EQ(provider.id(), "docker");
  // The whole JSON text is compared, so a capability that is added, renamed or switched makes this
  // fail.
  EXPECT_EQ(kelvo_base::to_json_string(provider.capabilities()),
            R"({"command_exec":true,"file_read":true,"file_write":true,"port_preview":true,"snapshots":true,)"
            R"("cancellation":true,"artifact_export":false,"mounts":{"s3":false,"gcs":false,"r2":false,)"
            R"("azure_blob":false,"box_storage":false,"provider_native":true},"pausable":false,"detachable":false})");
  EXPECT_FALSE(provider.setup_hint());
}

TEST_F(DockerRunnerTest, CreatesASessionFromTheContainerId) {
  auto s = session(kelvo_base::parse_json(R"({"image":"node:20","root":"/src","ports":[3000]})"));
  const std::string name = s->state().session_id;
  // The session is known by the name chosen before the start, not by the "c0ffee" that docker
  // printed.
  EXPECT_TRUE(name.starts_with("kelvo-")) << name;
  ASSERT_EQ(docker_.calls().size(), 1u);
  // The full list fixes the order as well: options first, then the image, then the command that
  // keeps the container alive.
  EXPECT_EQ(docker_.calls()[0],
            (Args{"run", "-d", "--rm", "--name", name, "--label", "kelvo.runner.destination=dest-1", "-w",
                  "/workspace", "-v", "/src:/workspace", "-p", "127.0.0.1:3000:3000", "node:20", "sleep",
                  "infinity"}));
  EXPECT_EQ(kelvo_base::to_json_string(s->state()),
            R"({"provider_id":"docker","session_id":")" + name + R"(","destination_id":"dest-1","snapshot":null,)"
            R"("metadata":{"image":"node:20","root":"/src"}})");
  // Neither call changes anything, so the states must be equal.
  EXPECT_EQ(run(s->pause()), s->state());
  EXPECT_EQ(run(s->resume()), s->state());
  EXPECT_EQ(run(s->expose_port(3000)).url, "http://127.0.0.1:3000");
  EXPECT_EQ(run(s->acquire_workspace_execution_lease({})), nullptr);
  EXPECT_EQ(error_of([&] { run(s->detach()); }), "runner detach is not supported by this provider");
  EXPECT_EQ(error_of([&] { run(s->export_artifact("a")); }),
            "runner artifact export is not supported by this provider");
}

TEST_F(DockerRunnerTest, SessionStartFailures) {
  // The status is non-zero, so check_exit throws before the output is searched for an id.
  docker_.answer("", 125, "Unable to find image 'buildpack-deps:latest' locally\n");
  EXPECT_EQ(error_of([&] { run(provider_.create_session(destination(Json::object()))); }),
            "docker run failed: Unable to find image 'buildpack-deps:latest' locally (build or pull image "
            "buildpack-deps:latest, or name another in the destination's config.image)");
  // A zero exit with nothing but white space on standard output is still a failed start.
  docker_.answer(" \n");
  EXPECT_EQ(error_of([&] { run(provider_.create_session(destination(Json::object()))); }),
            "docker did not return a container id");
  // Both starts above reached docker. The bad port after them adds no call, since the config is
  // read before a process is started.
  EXPECT_EQ(docker_.calls().size(), 2u);
  EXPECT_EQ(
      error_of([&] { run(provider_.create_session(destination(kelvo_base::parse_json(R"({"ports":[70000]})")))); }),
      "docker runner port out of range");
  EXPECT_EQ(docker_.calls().size(), 2u);

  // Neither program exists. The first path ends in "no-such-docker", so it gets the context alone;
  // the second ends in /docker and gets the installation hint as well.
  DockerRunnerProvider missing(DockerProgram{(docker_.folder() / "no-such-docker").string()});
  std::string chain = error_chain([&] { run(missing.create_session(destination(Json::object()))); });
  EXPECT_TRUE(chain.starts_with("start docker runner container: ")) << chain;
  DockerRunnerProvider unnamed(DockerProgram{(docker_.folder() / "bin" / "docker").string()});
  chain = error_chain([&] { run(unnamed.create_session(destination(Json::object()))); });
  EXPECT_TRUE(chain.starts_with("start docker runner container: is Docker installed? Install it")) << chain;
}

TEST_F(DockerRunnerTest, ValidatesMounts) {
  rr::RunnerDestination d = destination(Json::object());
  run(provider_.validate_destination(d));
  // A mount with an empty specification passes as provider-native; the S3 mount added below is
  // what makes the validation fail.
  d.default_manifest.mounts.push_back(rr::RunnerMount{"m", "/data", false, {}});
  run(provider_.validate_destination(d));
  d.default_manifest.mounts.push_back(rr::RunnerMount{"s", "/s3", false, {rr::RunnerMountKind::S3, "s3://b", {}}});
  EXPECT_EQ(error_of([&] { run(provider_.validate_destination(d)); }),
            "docker runner only supports provider-native mounts");
  // Validation looks only at the destination, so the fake was never started.
  EXPECT_TRUE(docker_.calls().empty());
}

TEST_F(DockerRunnerTest, ResumesOnlyARunningContainer) {
  rr::RunnerSessionState state;
  state.provider_id = "docker";
  // A bare id instead of a "kelvo-" name, which resuming still has to accept and keep in the
  // state.
  state.session_id = "abc123";
  state.destination_id = "dest-9";
  state.metadata = kelvo_base::parse_json(R"({"image":"rust:1","root":null})");
  // Just the running flag, without labels or ports, which must be enough to resume.
  docker_.answer("true\n");
  auto resumed = run(provider_.resume_session(state));
  EXPECT_EQ(docker_.calls().back(), (Args{"inspect", "-f", std::string(kInspectFormat), "abc123"}));
  EXPECT_EQ(kelvo_base::to_json_string(resumed->state()),
            R"({"provider_id":"docker","session_id":"abc123","destination_id":"dest-9","snapshot":null,)"
            R"("metadata":{"image":"rust:1","root":null}})");
  // The same answer is still in force, so rejoining gives an equal state.
  auto rejoined = run(provider_.rejoin_session(state));
  EXPECT_EQ(rejoined->state(), resumed->state());

  docker_.answer("false\n");
  EXPECT_EQ(error_of([&] { run(provider_.resume_session(state)); }), "docker runner container abc123 is not running");
  EXPECT_EQ(error_of([&] { run(provider_.rejoin_session(state)); }), "docker runner container abc123 is not running");
  docker_.answer("", 1, "Error: No such object: abc123");
  EXPECT_EQ(error_of([&] { run(provider_.resume_session(state)); }),
            "docker inspect failed: Error: No such object: abc123");

  std::size_t calls = docker_.calls().size();
  // Each of these is empty or holds a character that a container name may not have in that place.
  // The count after the loop shows that none of them reached docker.
  for (const char* bad : {"", "--help", "-f", "a b", "a;rm"}) {
    state.session_id = bad;
    EXPECT_TRUE(error_of([&] { run(provider_.resume_session(state)); }).starts_with("docker runner container id "))
        << bad;
  }
  EXPECT_EQ(docker_.calls().size(), calls);
}

TEST_F(DockerRunnerTest, RunsCommandsThroughExec) {
  auto s = session();
  const std::string name = s->state().session_id;
  const std::string key = command_key("cmd-1");
  docker_.answer("out\xff", 3, "err");
  rr::RunnerCommandRequest request;
  request.command_id = "cmd-1";
  request.program = "ls";
  request.args = {"-la", "a b"};
  request.env = {{"A", "1"}, {"B", "x=y"}};
  // The byte 0xff in the answer is not valid UTF-8 and must come back as the replacement
  // character, the three bytes ef bf bd. Status 3 has to arrive as a result and not as an
  // exception.
  auto result = run(s->run_command(request));
  // "a b" is still one word, and the value x=y keeps its equals sign.
  EXPECT_EQ(docker_.calls().back(), (Args{"exec", "-w", "/workspace", "-e", "A=1", "-e", "B=x=y", name, "sh", "-c",
                                          std::string(kRunScript), key, "ls", "-la", "a b"}));
  EXPECT_EQ(result.command_id, "cmd-1");
  EXPECT_EQ(result.stdout_text, "out\xef\xbf\xbd");
  EXPECT_EQ(result.stderr_text, "err");
  EXPECT_EQ(result.exit_code, 3);

  request.env.clear();
  request.cwd = "src/app";
  run(s->run_command(request));
  // Without variables no -e is passed, and the relative folder is placed under /workspace.
  EXPECT_EQ(docker_.calls().back(), (Args{"exec", "-w", "/workspace/src/app", name, "sh", "-c",
                                          std::string(kRunScript), key, "ls", "-la", "a b"}));

  // Docker's own failure is the runner's error, not the command's exit code.
  docker_.answer("", 1, "Cannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon running?");
  EXPECT_EQ(error_of([&] { run(s->run_command(request)); }),
            "docker exec failed: Cannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon "
            "running? (start dockerd, or point DOCKER_HOST at a running Docker engine)");

  // The path and the variable name are both checked before docker is called, so this count must
  // still hold at the end.
  std::size_t calls = docker_.calls().size();
  request.cwd = "../up";
  EXPECT_EQ(error_of([&] { run(s->run_command(request)); }), "runner file path ../up escapes workspace");
  request.cwd.reset();
  request.env = {{"A=B", "1"}};
  EXPECT_EQ(error_of([&] { run(s->run_command(request)); }), "invalid environment variable name \"A=B\"");
  EXPECT_EQ(docker_.calls().size(), calls);
}

// Removed by hand or with a restarted daemon: a new container takes the same
// name and the command runs there, once.
TEST_F(DockerRunnerTest, AVanishedContainerIsReplacedUnderItsName) {
  auto s = session(kelvo_base::parse_json(R"({"image":"img:1","root":"/src","ports":[3000]})"));
  const std::string name = s->state().session_id;
  // Call 1 was the docker run in session(). Call 2 is the first try of the command; its answer has
  // nothing on standard output and names a missing container, which sets off calls 3 to 5.
  docker_.answer_call(2, "", 1, "Error response from daemon: No such container: " + name);
  docker_.answer_call(3, "");            // rm -f of the old name
  docker_.answer_call(4, "0123abcd\n");  // run
  docker_.answer_call(5, "hi\n");        // the command again
  rr::RunnerCommandRequest request;
  request.command_id = "c";
  request.program = "echo";
  request.args = {"hi"};
  auto result = run(s->run_command(request));
  EXPECT_EQ(result.stdout_text, "hi\n");
  EXPECT_EQ(result.exit_code, 0);
  auto calls = docker_.calls();
  // The list counts from 0, so calls[0] is the first docker run, calls[1] the failed command, and
  // calls[2] to calls[4] are the removal, the new start and the retry.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2], (Args{"rm", "-f", name}));
  EXPECT_EQ(calls[3], calls[0]) << "the same arguments, name included";
  EXPECT_EQ(calls[4], calls[1]);
  EXPECT_EQ(s->state().session_id, name);

  // A read and a write are replaced the same way; a failed start says so.
  docker_.answer_call(6, "", 1, "Error response from daemon: Container " + name + " is not running");
  // Calls 7 and 8 are the removal and the start that fails. The read is not tried again, because
  // the exception from replace_container ends run_in_container.
  docker_.answer_call(7, "");
  docker_.answer_call(8, "", 125, "docker: Cannot connect to the Docker daemon at unix:///x. Is the docker daemon "
                                  "running?");
  // The outer text comes from replace_container and the inner one from the failed docker run, so a
  // reader sees both the loss and its cause.
  EXPECT_EQ(error_chain([&] { run(s->read_file("a.txt")); }),
            "docker runner container " + name + " is gone and no new one could start: docker run failed: docker: "
            "Cannot connect to the Docker daemon at unix:///x. Is the docker daemon running? (start dockerd, or "
            "point DOCKER_HOST at a running Docker engine)");
}

// A session resumed by a later process was started with ports and an owner
// that its stored state does not carry: the container tells them, and the
// replacement is started with them.
TEST_F(DockerRunnerTest, AResumedSessionsReplacementKeepsItsPortsAndOwner) {
  // What the replacement must be started with. The owner, thread and ports in it are absent from
  // the stored state and can come only from the inspect answer.
  const Args original = {"run", "-d", "--rm", "--name", "kelvo-0123456789ab", "--label",
                         "kelvo.runner.destination=thread-t1", "--label", "kelvo.runner.owner=/data/threads",
                         "--label", "kelvo.runner.thread=t1", "-w", "/workspace", "-v", "/src:/workspace", "-p",
                         "127.0.0.1:3000:3000", "-p", "127.0.0.1:8080:8080", "img:1", "sleep", "infinity"};
  rr::RunnerSessionState state;
  state.provider_id = "docker";
  state.session_id = "kelvo-0123456789ab";
  state.destination_id = "thread-t1";
  state.metadata = kelvo_base::parse_json(R"({"image":"img:1","root":"/src"})");
  docker_.answer_call(1, "true\t{\"kelvo.runner.destination\":\"thread-t1\",\"kelvo.runner.owner\":\"/data/threads\","
                         "\"kelvo.runner.thread\":\"t1\"}\t{\"3000/tcp\":[{\"HostIp\":\"127.0.0.1\",\"HostPort\":"
                         "\"3000\"}],\"8080/tcp\":[{\"HostIp\":\"\",\"HostPort\":\"8080\"}]}\n");
  auto s = run(provider_.resume_session(state));
  // Call 1 was the inspect, so this is the command. The removal, the new start and the second try
  // follow as calls 3 to 5.
  docker_.answer_call(2, "", 1, "Error response from daemon: No such container: kelvo-0123456789ab");
  docker_.answer_call(3, "");
  docker_.answer_call(4, "feed\n");
  docker_.answer_call(5, "hi\n");
  rr::RunnerCommandRequest request;
  request.command_id = "c";
  request.program = "true";
  EXPECT_EQ(run(s->run_command(request)).stdout_text, "hi\n");
  auto calls = docker_.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3], original);
  EXPECT_EQ(s->state(), state) << "the stored state is unchanged";

  // Missing, null or unreadable fields give no ports and no owner instead of an error. In the last
  // case 80/udp is the wrong protocol, "x" is no number and 70000 is too large, while 22/tcp
  // counts even with a null binding.
  struct Case {
    const char* output;
    bool running;
    std::vector<std::uint16_t> ports;
    rr::RunnerOwner owner;
  } cases[] = {
      {"true\n", true, {}, {}},
      {"false\tnull\tnull", false, {}, {}},
      {"true\t{\"kelvo.runner.owner\":\"/d\"}\t{}", true, {}, {}},  // no thread: no owner
      {"true\tnot json\t{\"80/udp\":[],\"x/tcp\":[],\"70000/tcp\":[],\"22/tcp\":null}", true, {22}, {}},
  };
  for (const Case& c : cases) {
    InspectedContainer inspected = parse_inspect(c.output);
    EXPECT_EQ(inspected.running, c.running) << c.output;
    EXPECT_EQ(inspected.ports, c.ports) << c.output;
    EXPECT_EQ(inspected.owner, c.owner) << c.output;
  }
}

TEST_F(DockerRunnerTest, ReadsAndWritesFiles) {
  auto s = session();
  const std::string name = s->state().session_id;
  docker_.answer("hello\n");
  EXPECT_EQ(run(s->read_file("/etc/hostname")), "hello\n");
  EXPECT_EQ(docker_.calls().back(), (Args{"exec", name, "cat", "/etc/hostname"}));
  run(s->read_file("notes/a.txt"));
  EXPECT_EQ(docker_.calls().back(), (Args{"exec", name, "cat", "/workspace/notes/a.txt"}));
  docker_.answer("", 1, "cat: x: No such file\n");
  // The text speaks of a file, not of a container, so the failure is reported as it stands and
  // nothing is replaced.
  EXPECT_EQ(error_of([&] { run(s->read_file("x")); }), "docker exec cat failed: cat: x: No such file");

  // The size check and the read in one exec: the bytes, or the size alone.
  docker_.answer(std::string("a\0\xff", 3));
  auto within = run(s->read_file_within("notes/a.txt", 64));
  ASSERT_TRUE(within);
  // The length 3 is given because the text holds a zero byte, at which a plain literal would end.
  // The bytes come back undecoded.
  EXPECT_EQ(*within, (rr::RunnerBoundedRead{std::string("a\0\xff", 3), std::nullopt}));
  EXPECT_EQ(docker_.calls().back(),
            (Args{"exec", name, "sh", "-c", std::string(kReadWithinScript), "/workspace/notes/a.txt", "64"}));
  docker_.answer("", 3, "kelvo-file-too-large 70000");
  // A file of 70000 bytes against a limit of 64: the size is reported and the bytes stay empty.
  EXPECT_EQ(*run(s->read_file_within("big", 64)), (rr::RunnerBoundedRead{"", 70000}));
  docker_.answer("", 1, "cat: /workspace/x: No such file or directory");
  EXPECT_EQ(error_of([&] { run(s->read_file_within("x", 64)); }),
            "docker exec cat failed: cat: /workspace/x: No such file or directory");
  // The mark and the status fit, but "soon" is not a number, so it is treated as an ordinary
  // failure.
  docker_.answer("", 3, "kelvo-file-too-large soon");
  EXPECT_TRUE(error_of([&] { run(s->read_file_within("x", 64)); }).starts_with("docker exec cat failed: "));

  docker_.answer("");
  // Seven bytes: "line" and its line end make 5, then a zero byte and 0xff. They check that input
  // is passed on as raw bytes.
  std::string bytes("line\n\0\xff", 7);
  run(s->write_file("notes/it's.txt", bytes));
  // The quote in the file name is escaped inside the shell text, and the parent folder is made
  // first.
  EXPECT_EQ(docker_.calls().back(), (Args{"exec", "-i", name, "sh", "-lc",
                                          "mkdir -p '/workspace/notes' && cat > '/workspace/notes/it'\\''s.txt'"}));
  // This works because the write had no reply folder, so the script saved its input in the fake's
  // main folder.
  EXPECT_EQ(docker_.input(), bytes);
  run(s->write_file("top.txt", "x"));
  // For a file at the top the parent is the workspace itself.
  EXPECT_EQ(docker_.calls().back().back(), "mkdir -p '/workspace' && cat > '/workspace/top.txt'");
  docker_.answer("", 2, "sh: read-only file system");
  EXPECT_EQ(error_of([&] { run(s->write_file("a", "b")); }), "docker exec write failed: sh: read-only file system");

  // All three file operations must refuse a parent component before docker is called.
  std::size_t calls = docker_.calls().size();
  EXPECT_EQ(error_of([&] { run(s->read_file("../etc/passwd")); }), "runner file path ../etc/passwd escapes workspace");
  EXPECT_EQ(error_of([&] { run(s->read_file_within("../etc/passwd", 1)); }),
            "runner file path ../etc/passwd escapes workspace");
  EXPECT_EQ(error_of([&] { run(s->write_file("a/../../b", "x")); }), "runner file path a/../../b escapes workspace");
  EXPECT_EQ(docker_.calls().size(), calls);
}

TEST_F(DockerRunnerTest, SnapshotsCancelsAndCloses) {
  auto s = session();
  const std::string name = s->state().session_id;
  // An empty answer will do, since snapshot() looks only at the exit status. The fake writes no
  // archive, so the checks below concern the path and its folder.
  docker_.answer("");
  auto snapshot = run(s->snapshot());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->provider_id, "docker");
  EXPECT_EQ(snapshot->snapshot_id, "docker-export-" + name);
  std::string archive = snapshot->metadata.at("archive_path").get_string();
  EXPECT_EQ(docker_.calls().back(), (Args{"export", "-o", archive, name}));
  EXPECT_EQ(fs::path(archive).filename(), "docker-export-" + name + ".tar");
  struct stat info {};
  ASSERT_EQ(::stat(fs::path(archive).parent_path().c_str(), &info), 0);
  // Only the owner may enter the folder, as mkdtemp promises.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(kelvo_base::to_json_string(snapshot->metadata), R"({"container_id":")" + name + R"(","archive_path":)" +
                                                                kelvo_base::to_json_string(Json(archive)) +
                                                                R"(,"strategy":"docker_export"})");
  // snapshot() leaves the folder to its caller, so the test has to clear it away.
  fs::remove_all(fs::path(archive).parent_path());

  // Cancelling ends the command's own group in the container, not the
  // container: true when it ran, false when nothing runs under that id.
  EXPECT_TRUE(run(s->cancel_command("c1")));
  EXPECT_EQ(docker_.calls().back(), (Args{"exec", name, "sh", "-c", std::string(kCancelScript), command_key("c1")}));
  // Status 3 is how the cancel script says that nothing runs under the key.
  docker_.answer("", 3);
  EXPECT_FALSE(run(s->cancel_command("c2")));
  docker_.answer("", 1, "Error response from daemon: No such container: " + name);
  // A missing container also means that there is nothing to cancel; it gives false and no
  // replacement.
  EXPECT_FALSE(run(s->cancel_command("c3")));

  docker_.answer("");
  run(s->close());
  EXPECT_EQ(docker_.calls().back(), (Args{"rm", "-f", name}));
  // Gone already: nothing is left to remove.
  docker_.answer("", 1, "Error: No such container: " + name);
  run(s->close());
  // This complaint does not say that the container is gone, so close() must report it.
  docker_.answer("", 1, "Error response from daemon: removal of container is already in progress");
  EXPECT_EQ(error_of([&] { run(s->close()); }),
            "docker rm failed: Error response from daemon: removal of container is already in progress");
  // The answer set above still holds, so the export fails too. The first 22 characters are exactly
  // "docker export failed: ".
  EXPECT_EQ(error_of([&] { run(s->snapshot()); }).substr(0, 22), "docker export failed: ");
}

TEST_F(DockerRunnerTest, ListsAndRemovesOnlyItsOwnContainers) {
  // Five fields with tabs between them; the spaces inside the status and the date must not split
  // them.
  docker_.answer("kelvo-aa\tbox\timg:1\tUp 3 minutes\t2027-01-04 03:00:00 +0000 UTC\n");
  auto kept = run(list_kept_containers(docker_.docker()));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].name, "kelvo-aa");
  EXPECT_EQ(kept[0].destination_id, "box");
  EXPECT_EQ(kept[0].image, "img:1");
  EXPECT_EQ(kept[0].status, "Up 3 minutes");
  EXPECT_EQ(docker_.calls().back()[0], "ps");
  // Index 4 follows ps, -a, --no-trunc and --filter.
  EXPECT_EQ(docker_.calls().back()[4], "label=kelvo.runner.destination");

  // Serves both calls of the removal: the inspect reads the label in it, and docker rm ignores the
  // text.
  docker_.answer(R"({"kelvo.runner.destination":"box"})");
  run(remove_kept_container(docker_.docker(), "kelvo-aa"));
  EXPECT_EQ(docker_.calls().back(), (Args{"rm", "-f", "kelvo-aa"}));
  std::size_t calls = docker_.calls().size();
  // The labels belong to someone else's container, so the removal must stop after the inspect.
  docker_.answer(R"({"maintainer":"someone"})");
  EXPECT_EQ(error_of([&] { run(remove_kept_container(docker_.docker(), "db")); }),
            "container db was not started by kelvo; remove it with docker rm");
  docker_.answer("", 1, "Error: No such object: nope");
  EXPECT_EQ(error_of([&] { run(remove_kept_container(docker_.docker(), "nope")); }),
            "no container nope: see kelvo runners containers");
  // One inspect for "db" and one for "nope", with no docker rm after either.
  EXPECT_EQ(docker_.calls().size(), calls + 2) << "only inspected";
  // A name that looks like an option is refused before even the inspect.
  EXPECT_TRUE(error_of([&] { run(remove_kept_container(docker_.docker(), "-f")); }).ends_with("is not valid"));
}

// Only containers labelled with this store's folder are listed, so a sweep
// never sees another data folder's (nor one Kelvo did not start).
TEST_F(DockerRunnerTest, ListsAndEndsTheContainersKeptForAStore) {
  docker_.answer("feed\n");
  rr::RunnerDestination d = destination(Json::object());
  auto s = run(provider_.create_owned_session(d, rr::RunnerOwner{"/data/threads", "t1"}));
  Args started = docker_.calls().back();
  // Skips run, -d, --rm, --name and the name itself, which are the words 0 to 4; the three labels
  // with their flags fill 5 to 10.
  EXPECT_EQ(Args(started.begin() + 5, started.begin() + 11),
            (Args{"--label", "kelvo.runner.destination=dest-1", "--label", "kelvo.runner.owner=/data/threads", "--label",
                  "kelvo.runner.thread=t1"}));

  // Only kelvo-aa and kelvo-dd qualify, the latter with an empty thread. The others fail in turn
  // on a different owner, on an owner that merely begins with the store, on a name starting with
  // "-" and, for the blank last line, on the number of fields.
  docker_.answer("kelvo-aa\tt1\t/data/threads\nkelvo-bb\tt2\t/other/threads\nkelvo-cc\tt3\t/data/threads/x\n"
                 "-rm\tt4\t/data/threads\nkelvo-dd\t\t/data/threads\n\n");
  auto kept = run(provider_.kept_sessions("/data/threads"));
  EXPECT_EQ(kept, (std::vector<rr::KeptRunnerSession>{{"kelvo-aa", "t1"}, {"kelvo-dd", ""}}));
  EXPECT_EQ(docker_.calls().back(),
            (Args{"ps", "-a", "--filter", "label=kelvo.runner.destination", "--filter", "label=kelvo.runner.owner",
                  "--format",
                  "{{.Names}}\t{{.Label \"kelvo.runner.thread\"}}\t{{.Label \"kelvo.runner.owner\"}}"}));
  std::size_t calls = docker_.calls().size();
  // An empty store or one with a tab gets an empty list without a docker call, as the unchanged
  // count shows.
  EXPECT_TRUE(run(provider_.kept_sessions("")).empty());
  EXPECT_TRUE(run(provider_.kept_sessions("/a\tb")).empty());
  EXPECT_EQ(docker_.calls().size(), calls);
  // An unreachable daemon must be an error: an empty list would look as if no containers were
  // kept.
  docker_.answer("", 1, "Cannot connect to the Docker daemon at unix:///x. Is the docker daemon running?");
  EXPECT_TRUE(error_of([&] { run(provider_.kept_sessions("/data/threads")); }).starts_with("docker ps failed: "));

  docker_.answer("");
  run(provider_.end_kept_session({"kelvo-aa", "t1"}));
  EXPECT_EQ(docker_.calls().back(), (Args{"rm", "-f", "kelvo-aa"}));
  // Ending a session whose container is gone succeeds, while the removal still in progress below
  // is reported.
  docker_.answer("", 1, "Error response from daemon: No such container: kelvo-aa");
  run(provider_.end_kept_session({"kelvo-aa", "t1"}));
  docker_.answer("", 1, "Error response from daemon: removal of container kelvo-aa is already in progress");
  EXPECT_TRUE(error_of([&] { run(provider_.end_kept_session({"kelvo-aa", "t1"})); }).starts_with("docker rm failed"));
  calls = docker_.calls().size();
  // The name is checked first, so "-f" never becomes an argument.
  EXPECT_TRUE(error_of([&] { run(provider_.end_kept_session({"-f", "t1"})); }).ends_with("is not valid"));
  EXPECT_EQ(docker_.calls().size(), calls);
}

TEST_F(DockerRunnerTest, FindsDockerOnTheSearchPath) {
  const char* old = std::getenv("PATH");
  // The fake's folder comes first, so it is found before any installed docker. The old path stays
  // behind it because the script itself needs programs such as dirname, grep and cat.
  kelvo_base::testing::ScopedEnv path("PATH", docker_.folder().string() + ":" + (old ? old : ""));
  // Built without arguments, so the program is the bare name "docker" and has to be looked up on
  // the search path.
  DockerRunnerProvider provider;
  docker_.answer("feed\n");
  auto s = run(provider.create_session(destination(Json::object())));
  EXPECT_TRUE(s->state().session_id.starts_with("kelvo-"));
  // The log lies in the fake's folder, so finding the call there proves that the fake was the
  // program started.
  EXPECT_EQ(docker_.calls().back().front(), "run");
}

}  // namespace
}  // namespace kelvo_ext_runner_docker
