// Remote workspaces through real programs: a loopback `sshd` of the test's
// own (temporary host key, authorized key and port) runs the real `kelvo
// app-server --ssh-attach`, which the SSH transport installs from a test
// server-build folder; a turn crosses the SSH channel to "turn/completed".
// And `kelvo zinto` as a user starts it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "approval_exchange.hpp"
#include "kelvo_app_client/remote/ws_codec.hpp"
#include "kelvo_app_client/remote_client.hpp"
#include "kelvo_app_client/remote_client_stdio.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/testing/sanitizer_env.hpp"
#include "kelvo_cli/desktop_daemon/connect.hpp"
#include "kelvo_cli/desktop_daemon/folder.hpp"
#include "kelvo_cli/desktop_daemon/upgrade.hpp"
#include "kelvo_cli/desktop_daemon/ssh.hpp"
#include "kelvo_desktop/tab/attach.hpp"
#include "native_view.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
namespace dd = kelvo::desktop_daemon;
namespace dt = kelvo_desktop::tab;
namespace stdio = kelvo_app_client::remote_client_stdio;
namespace ws_codec = kelvo_app_client::ws_codec;
using kelvo_app_client::remote_client::RemoteAppClient;
using kelvo_base::Json;
using kelvo_base::testing::ScopedEnv;
using kelvo_base::testing::TempDir;

// Runs the real program from outside, over a loopback sshd, over a plain pipe, or as a launched
// command, and judges it by what comes back. For the SSH tests, one struct prepares keys,
// configuration and an installable launcher; a helper starts sshd, a client or desktop tab opens
// the destination, and the daemon is then stopped through its endpoint file. The order matters:
// the machine must be prepared before its destination is used, and the daemon stopped while the
// configuration override is still in place. Coroutines collect results into locals, which the test
// bodies check after the runtime returns.
constexpr auto kSshLimit = std::chrono::seconds(120);
constexpr const char* kSshd = "/usr/sbin/sshd";

// The zeroed address asks for port 0, so the kernel picks an unused port at bind, and getsockname
// reads the choice back in network byte order. The socket is closed again so that sshd can bind
// the same number.
std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One connect attempt, closed at once: true means something is listening on the port. A refused
// connection simply gives false, so the caller can poll with it.
bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A failed ASSERT returns from this helper alone, not from its caller. The steps after it in
// prepare() still run, and the test stops at its ASSERT_NO_FATAL_FAILURE.
void run_or_fail(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Everything of one loopback SSH machine: sshd's files, the client's files
// (an `ssh` on PATH that adds "-F <config>", so ~/.ssh is never read), the
// remote HOME and configuration, and the server-build folder holding a
// small launcher of the kelvo under test.
struct SshMachine {
  // Must stay the first member: the paths and environment overrides below are initialised from it
  // in declaration order, and they are destroyed before it.
  TempDir scratch;
  fs::path root = scratch.path();
  fs::path home = root / "home";
  fs::path config = root / "config";
  fs::path project = root / "project";
  fs::path bundle = root / "bundle";
  // Chosen once per machine, because sshd_config, known_hosts and the destination must all name
  // the same port.
  std::uint16_t port = free_loopback_port();
  std::string user;
  // SHA-256 of the launcher script, set by prepare(). It goes into the manifest and also forms the
  // name of the installed file.
  std::string build;
  // The scratch bin folder comes first, so a lookup of `ssh` finds the wrapper from prepare()
  // before the system's client.
  ScopedEnv path_env{"PATH", (root / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  ScopedEnv bundle_env{"KELVO_ZINTO_SERVER_DIR", bundle.string()};
  // The daemon folder is computed here as the remote program does.
  ScopedEnv config_env{"KELVO_CONFIG_DIR", config.string()};

  // Fills the folders in dependency order: keys before the files that quote them, and the launcher
  // before its hash, archive and manifest. Needs to run before destination() or installed() means
  // anything, since user and build are empty until then.
  void prepare() {
    for (const fs::path& folder : {home, config, project, bundle, root / "bin"}) fs::create_directories(folder);
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    user = entry->pw_name;
    std::string r = root.string();
    run_or_fail("ssh-keygen -q -t ed25519 -N '' -f '" + r + "/host_key'");
    run_or_fail("ssh-keygen -q -t ed25519 -N '' -f '" + r + "/client_key'");
    fs::copy_file(root / "client_key.pub", root / "authorized_keys");
    std::string host_key = read_all(root / "host_key.pub");
    kelvo_base::write_file_atomic(root / "known_hosts",
                                  "[127.0.0.1]:" + std::to_string(port) + " " + host_key.substr(0, host_key.rfind(' ')) +
                                      "\n");
    // A session started by sshd does not inherit this test's environment, so the sanitizer
    // settings are turned into NAME='value' words and written into the launcher's `env` line.
    std::vector<std::pair<std::string, std::string>> settings;
    kelvo_base::testing::add_sanitizer_settings(settings);
    std::string sanitizers;
    for (const auto& [name, value] : settings) sanitizers += " " + name + "='" + value + "'";
    // Key login is the way in, for the current user and on loopback. StrictModes is off because
    // sshd would otherwise check the ownership and modes of the folders above the scratch
    // authorized_keys. SetEnv points the session's HOME at the scratch home, which is where
    // installed() looks.
    kelvo_base::write_file_atomic(root / "sshd_config",
                                  "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + r +
                                      "/host_key\nPidFile " + r + "/sshd.pid\nAuthorizedKeysFile " + r +
                                      "/authorized_keys\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                      "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                                      "AllowUsers " + user + "\nLogLevel ERROR\nSetEnv HOME=" + home.string() + "\n");
    // IdentitiesOnly keeps keys held by a running agent from being offered, so the login depends
    // on the generated client key. The host key must match the one known_hosts entry written
    // above.
    kelvo_base::write_file_atomic(root / "ssh_config", "Host *\n  IdentityFile " + r +
                                                           "/client_key\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                                                           r + "/known_hosts\n  GlobalKnownHostsFile /dev/null\n"
                                                           "  LogLevel ERROR\n");
    // The absolute path is needed: with the scratch bin folder first on PATH, a plain `ssh` here
    // would start this wrapper again without end.
    write_program(root / "bin/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F '" + r + "/ssh_config' \"$@\"\n");
    // The "build" installed on the remote side: the kelvo under test with
    // the test's configuration folder (the offline mock model).
    write_program(root / "server", "#!/bin/sh\nexec env KELVO_CONFIG_DIR='" + config.string() + "' KELVO_DATA_DIR='" +
                                       config.string() + "'" + sanitizers + " '" + kelvo_program_path() + "' \"$@\"\n");
    // Hashes the uncompressed script, so any edit to the launcher has to come before this line;
    // afterwards the manifest and the installed name would no longer match its bytes.
    build = stdio::file_sha256(root / "server");
    // With -c gzip writes to standard output and leaves the script in place. The archive is named
    // after the local platform because the remote side is this same machine.
    run_or_fail("gzip -1 -c '" + r + "/server' > '" + (bundle / (stdio::local_platform() + ".gz")).string() + "'");
    kelvo_base::write_file_atomic(bundle / "manifest.json",
                                  "{\"" + stdio::local_platform() + "\":{\"sha256\":\"" + build + "\"}}");
  }
  static void write_program(const fs::path& path, const std::string& text) {
    kelvo_base::write_file_atomic(path, text);
    // The file is written as plain data, so it needs the execute bit before `ssh` or the server
    // launcher can be started.
    fs::permissions(path, fs::perms::owner_all);
  }
  kelvo_base::ProcessOptions sshd() const {
    kelvo_base::ProcessOptions options;
    options.program = kSshd;
    // -D keeps sshd in the foreground, so the spawned child is the server itself and can be killed
    // as such; -e sends its log to standard error, the stream piped below.
    options.args = {"-D", "-e", "-f", (root / "sshd_config").string()};
    options.pipe_stdout = false;
    options.pipe_stderr = true;
    return options;
  }
  fs::path installed() const { return home / ".local/share/kelvo/zinto-server" / ("kelvo-" + build); }
  std::string destination() const {
    return "ssh://" + user + "@127.0.0.1:" + std::to_string(port) + fs::canonical(project).string();
  }
};

// sshd is skipped only when missing; run as root it wants its privilege
// separation folder, which a package install normally leaves to the service.
std::string sshd_unavailable() {
  if (!fs::exists(kSshd)) return "sshd is not installed (Debian package openssh-server)";
  if (::geteuid() == 0 && !fs::is_directory("/run/sshd")) {
    // The error_code form turns a failure into a skip reason instead of an exception. An existing
    // folder is not an error.
    std::error_code error;
    fs::create_directories("/run/sshd", error);
    if (error) return "sshd needs /run/sshd: " + error.message();
  }
  // The empty string means sshd can be used; the tests skip on anything else and print it.
  return "";
}

// The task owns the pipe, so it may outlive the frame that started it.
kelvo_base::Task<std::string> read_owned(kelvo_base::PipeReader reader) {
  // Completes when the pipe reaches its end, so it finishes only after the processes holding the
  // write end have gone.
  auto reading = reader.read_to_end();
  co_return co_await std::move(reading);
}

// Sends one request and waits for its answer. An error answer becomes an exception naming the
// method, and an answer without a result becomes a null Json. The client is held by reference and
// must outlive the task.
kelvo_base::Task<Json> ask(RemoteAppClient& client, std::string method, Json params) {
  kelvo_protocol::JsonRpcRequest request;
  // The method name doubles as the request id. That is enough here because the tests wait for each
  // answer before asking again; two requests of one method in flight would share an id.
  request.id = Json(method);
  request.method = method;
  request.params = std::move(params);
  auto sending = client.request(std::move(request));
  auto response = co_await std::move(sending);
  if (response.error) throw kelvo_base::Error(method + ": " + response.error->message);
  co_return response.result.value_or(Json());
}

// Discards notifications until one has the wanted method, so waits must be made in the order the
// notifications arrive. The limit applies to each receive, not to the whole wait. A receive that
// yields no value but is not closed just goes round again.
kelvo_base::Task<Json> next_notification(kelvo_app_client::AppNotificationReceiver& notes, std::string method) {
  for (;;) {
    auto receiving = notes.recv();
    auto got = co_await kelvo_base::timeout(kSshLimit, std::move(receiving));
    if (got.is_closed()) throw kelvo_base::Error("notifications closed");
    if (got.has_value() && got.value().method == method) co_return got.value().params;
  }
}

// Splits the destination into the shell that reaches the machine and the remote folder, then
// connects a client to the attach command run there. Both tests of the transport's result rely on
// the machine having been prepared and sshd accepting.
kelvo_base::Task<RemoteAppClient> open_over_ssh(const SshMachine& machine) {
  dd::ssh::RemoteTarget target = dd::ssh::remote_shell(machine.destination());
  stdio::SshCommand command;
  command.command = "app-server --ssh-attach --backend kelvo";
  command.cwd = target.folder;
  command.shell = std::move(target.shell);
  auto connecting = RemoteAppClient::connect_transport(std::move(command));
  co_return co_await kelvo_base::timeout(kSshLimit, std::move(connecting));
}

// Starts the machine's sshd and waits until it accepts connections.
kelvo_base::Task<kelvo_base::ChildProcess> start_sshd(const SshMachine& machine) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto sshd = kelvo_base::ChildProcess::spawn(ex, machine.sshd());
  // At most 500 pauses of 20 ms, about ten seconds. The child is returned even if the port never
  // opened, which leaves it to the first open to fail.
  for (int i = 0; i < 500 && !accepts_connections(machine.port); ++i) {
    auto pause = kelvo_base::sleep(std::chrono::milliseconds(20));
    co_await std::move(pause);
  }
  co_return sshd;
}

// The daemon outlives the SSH connections; true once it has stopped.
kelvo_base::Task<bool> stop_remote_daemon(fs::path project) {
  // The state folder is worked out in this process, so the configuration override must still be in
  // force and match the one the daemon was started with.
  fs::path folder = dd::project_state_dir(project) / "kelvo";
  auto endpoint = dd::upgrade::endpoint(folder);
  // No endpoint means there is no process id to signal, which counts as not stopped and fails the
  // caller's expectation.
  if (!endpoint) co_return false;
  ::kill(static_cast<pid_t>(endpoint->pid), SIGINT);
  // The disappearance of the endpoint file is taken as the sign of a finished shutdown. The wait
  // is up to 3000 pauses of 20 ms, about a minute.
  for (int i = 0; i < 3000 && fs::exists(folder / "endpoint.json"); ++i) {
    auto pause = kelvo_base::sleep(std::chrono::milliseconds(20));
    co_await std::move(pause);
  }
  co_return !fs::exists(folder / "endpoint.json");
}

// Opens the same project twice in a row. The first open installs the build and runs a turn; the
// second compares the installed file and the daemon's process id with those of the first.
TEST(SshProgram, ATurnCrossesTheSshChannelAndTheBuildIsInstalledOnce) {
  if (std::string why = sshd_unavailable(); !why.empty()) GTEST_SKIP() << why;
  SshMachine machine;
  ASSERT_NO_FATAL_FAILURE(machine.prepare());
  // Results are carried out of the coroutine because the ASSERT macros use a plain `return`, which
  // a coroutine body does not allow.
  struct Seen {
    Json info;
    Json completed;
    bool got_event = false;
    ino_t first_inode = 0;
    ino_t second_inode = 0;
    Json second_info;
    bool daemon_stopped = false;
    std::string sshd_log;
  } seen;
  kelvo_base::Runtime runtime;
  try {
    runtime.block_on([&]() -> kelvo_base::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto starting = start_sshd(machine);
      kelvo_base::ChildProcess sshd = co_await std::move(starting);
      // Reading runs beside the test, so a full pipe cannot block sshd while it logs.
      auto log = kelvo_base::spawn(ex, read_owned(sshd.take_stderr()));
      try {
        {
          auto opening = open_over_ssh(machine);
          RemoteAppClient client = co_await std::move(opening);
          // Both subscriptions come before the first request, so nothing the turn sends can pass
          // before someone listens.
          auto notes = client.subscribe_notifications();
          auto events = client.subscribe_events();
          auto info = ask(client, "desktop/sshInfo", Json());
          seen.info = co_await std::move(info);
          auto init = ask(client, "initialize", Json::object());
          co_await std::move(init);
          std::string root = fs::canonical(machine.project).string();
          auto creating = ask(client, "workspace/create",
                              Json{{"roots", Json::array({Json{{"path", Json(root)}}})}, {"defaultRootPath", Json(root)}});
          Json workspace = co_await std::move(creating);
          auto starting = ask(client, "thread/start", Json{{"workspaceId", workspace.at("workspace").at("id")}});
          Json thread = co_await std::move(starting);
          auto turn = ask(client, "turn/start",
                          Json{{"threadId", thread.at("thread").at("id")}, {"prompt", Json("say hi")}});
          co_await std::move(turn);
          auto completing = next_notification(*notes, "turn/completed");
          seen.completed = co_await std::move(completing);
          // Does not wait: by the time the turn has completed, an event must already be queued.
          // Lagging counts too, since it means events arrived faster than they were read.
          auto event = events->try_recv();
          seen.got_event = event.has_value() || event.is_lagged();
        }
        // The inode identifies the installed file: a replacement written beside it and renamed
        // over it would have another number. A failed stat leaves 0, which the checks below
        // reject.
        struct stat first {};
        if (::stat(machine.installed().c_str(), &first) == 0) seen.first_inode = first.st_ino;
        {
          auto reopening = open_over_ssh(machine);
          RemoteAppClient again = co_await std::move(reopening);
          auto info = ask(again, "desktop/sshInfo", Json());
          seen.second_info = co_await std::move(info);
        }
        struct stat second {};
        if (::stat(machine.installed().c_str(), &second) == 0) seen.second_inode = second.st_ino;
      } catch (...) {
        // A handler cannot co_await, so only the immediate kill happens here before the error goes
        // on.
        sshd.kill_group();
        throw;
      }
      auto stopping = stop_remote_daemon(machine.project);
      seen.daemon_stopped = co_await std::move(stopping);
      // The kill must come before the join, because the log task ends only once sshd's standard
      // error closes.
      sshd.kill_group();
      auto joined = log.join();
      seen.sshd_log = co_await std::move(joined);
    }());
  } catch (const std::exception& error) {
    FAIL() << error.what() << "\nsshd: " << seen.sshd_log;
  }
  EXPECT_EQ(seen.info.at("cwd"), Json(fs::canonical(machine.project).string()));
  EXPECT_EQ(seen.info.at("endpoint").at("backend"), Json("kelvo"));
  // A null branch is the expected answer for a plain folder.
  EXPECT_EQ(seen.info.at("branch"), Json()) << "the project is not a git checkout";
  EXPECT_EQ(seen.completed.at("turn").at("status"), Json("completed")) << kelvo_base::to_json_string(seen.completed);
  EXPECT_TRUE(seen.got_event) << "no runtime event crossed the relay";
  EXPECT_NE(seen.first_inode, 0u) << "nothing was installed at " << machine.installed();
  EXPECT_EQ(seen.second_inode, seen.first_inode) << "the second open installed again";
  // Equal process ids show that the second attach found the running daemon and joined it.
  EXPECT_EQ(seen.second_info.at("endpoint").at("pid"), seen.info.at("endpoint").at("pid"))
      << "the second attach started another daemon";
  EXPECT_TRUE(seen.daemon_stopped);
}

// Drives a tab as a person would: wait for its thread, type, press Enter, and wait for the reply
// in the view.
TEST(SshProgram, ADesktopTabOfARemoteProjectConversesOverSsh) {
  if (std::string why = sshd_unavailable(); !why.empty()) GTEST_SKIP() << why;
  SshMachine machine;
  ASSERT_NO_FATAL_FAILURE(machine.prepare());
  // The tab's local project is a separate folder from the remote one named by remote_target.
  TempDir local;
  auto ends = kelvo_tui::app::NativeSurface::create();
  dt::DesktopTab tab;
  tab.project = local.path();
  tab.remote_target = machine.destination();
  // The tab keeps a pointer to the surface, so `ends` has to outlive the attached task.
  tab.surface = &ends.surface;
  kelvo_tui::app::SharedViewState answered;
  bool stopped = false;
  kelvo_base::Runtime runtime;
  try {
    runtime.block_on([&]() -> kelvo_base::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto starting = start_sshd(machine);
      kelvo_base::ChildProcess sshd = co_await std::move(starting);
      // Spawned rather than awaited, because the tab stays attached while the steps below type
      // into it and watch its view.
      auto attaching = kelvo_base::spawn(ex, dt::attach_desktop_tab(std::move(tab)));
      // Typing starts only once the view names a main thread, which shows that the tab has
      // finished opening.
      auto opened = kelvo_cli_testing::view_where(ends.view, [](const auto& v) { return !v.main_thread_id.empty(); });
      co_await std::move(opened);
      // One key event per character, so "say hi" is sent as six keys followed by a separate Enter.
      for (char32_t ch : std::u32string(U"say hi")) {
        ends.input.send(kelvo_tui::app::native_input::Event{kelvo_cli_testing::native_key(ch)});
      }
      ends.input.send(kelvo_tui::app::native_input::Event{
          kelvo_term::key(kelvo_term::KeyCode::of(kelvo_term::KeyCode::Kind::Enter))});
      // A view with the reply text still does not match while `working` is set, so the wait ends
      // on a finished answer and not on a partial one.
      auto replied = kelvo_cli_testing::view_where(ends.view, [](const auto& v) {
        for (const auto& m : v.messages) {
          if (m.role == "Kelvo" && m.text.find("hello from kelvo") != std::string::npos) return !v.working;
        }
        return false;
      });
      answered = co_await std::move(replied);
      { auto dropped = std::move(ends.input); }
      // The input was dropped just above, which is what tells the tab to end; joining while it was
      // still open would wait on a tab that expects more keys.
      auto joining = attaching.join();
      co_await std::move(joining);
      auto stopping = stop_remote_daemon(machine.project);
      stopped = co_await std::move(stopping);
    }());
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }
  ASSERT_TRUE(answered) << "the mock's answer never reached the tab";
  EXPECT_TRUE(stopped);
}

// The desktop's end of the attach command's standard input and output:
// after the greeting, client-role WebSocket frames, read and written the way
// a WebSocket stream is.
class AttachFrames {
 public:
  // Takes over the child's two pipe ends, so the child must have been spawned with both piped. The
  // process itself stays with the caller, who kills it.
  explicit AttachFrames(kelvo_base::ChildProcess& child) : in_(child.take_stdin()), out_(child.take_stdout()) {}

  // The greeting; throws when the output ends first or says something else.
  kelvo_base::Task<void> greeted() {
    std::string got;
    // A pipe has no message bounds, so the greeting may come in several pieces, or together with
    // the first frames.
    while (got.size() < stdio::kGreeting.size()) {
      auto reading = fill();
      co_await std::move(reading);
      got += std::exchange(pending_, "");
    }
    if (!got.starts_with(stdio::kGreeting)) throw kelvo_base::Error("no greeting: " + got);
    // Bytes behind the greeting already belong to the WebSocket stream. If a read brings the
    // greeting and 10 more bytes, those 10 go to the decoder; dropping them would put later frames
    // out of step.
    decoder_.feed(std::string_view(got).substr(stdio::kGreeting.size()));
  }
  kelvo_base::Task<void> async_write(boost::asio::const_buffer text, boost::asio::use_awaitable_t<>) {
    // The role matters for the bytes sent: WebSocket requires a client to mask its frames.
    auto writing = in_.write_all(ws_codec::encode_message(
        ws_codec::Role::Client, std::string_view(static_cast<const char*>(text.data()), text.size())));
    co_await std::move(writing);
  }
  // The next text message.
  kelvo_base::Task<std::size_t> async_read(boost::beast::flat_buffer& buffer, boost::asio::use_awaitable_t<>) {
    for (;;) {
      // Messages already decoded are handed out before the pipe is read again. One chunk may hold
      // several, and reading first could wait for output that will not come.
      while (auto message = decoder_.next()) {
        // Other kinds of message are passed over, so the caller sees text alone.
        if (message->kind != ws_codec::Message::Kind::Text) continue;
        // Appends to whatever the buffer already holds, so the caller consumes a message before
        // asking for the next.
        auto room = buffer.prepare(message->payload.size());
        std::memcpy(room.data(), message->payload.data(), message->payload.size());
        buffer.commit(message->payload.size());
        co_return message->payload.size();
      }
      auto reading = fill();
      co_await std::move(reading);
      decoder_.feed(std::exchange(pending_, ""));
    }
  }

 private:
  // One read of up to 65536 bytes, added to pending_. Zero bytes means the command closed its
  // output, which is thrown so that the loops calling this cannot spin.
  kelvo_base::Task<void> fill() {
    std::string chunk(65536, '\0');
    auto reading = out_.read_some(chunk);
    const std::size_t n = co_await std::move(reading);
    if (n == 0) throw kelvo_base::Error("the attach command's output ended");
    pending_.append(chunk, 0, n);
  }

  kelvo_base::PipeWriter in_;
  kelvo_base::PipeReader out_;
  // Bytes read but not yet passed on. Both users take them with std::exchange, which leaves it
  // empty so that no byte is fed twice.
  std::string pending_;
  ws_codec::Decoder decoder_{ws_codec::Role::Client};
};

// A request that waits for the user's approval does not hold back the
// approval's answer sent through the same attach command.
TEST(SshProgram, AnApprovalARequestWaitsForIsAnsweredThroughTheSameAttach) {
  TempDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  for (const char* dir : {"home", "config", "project"}) fs::create_directories(root / dir);
  // Set in this process as well as for the child below, because stop_remote_daemon works out the
  // daemon's folder here.
  ScopedEnv config_env{"KELVO_CONFIG_DIR", (root / "config").string()};
  ScopedEnv data_env{"KELVO_DATA_DIR", (root / "config").string()};
  ScopedEnv home_env{"HOME", (root / "home").string()};
  auto options = kelvo_program_options({"app-server", "--ssh-attach", "--backend", "kelvo"}, root / "project",
                                       {{"HOME", (root / "home").string()},
                                        {"KELVO_CONFIG_DIR", (root / "config").string()},
                                        {"KELVO_DATA_DIR", (root / "config").string()}});
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  kelvo_base::Runtime runtime;
  kelvo_cli_test::make_repository(runtime, root / "project", root / "home");
  bool stopped = false;
  const auto seen = runtime.block_on([&]() -> kelvo_base::Task<kelvo_cli_test::ApprovalSeen> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = kelvo_base::ChildProcess::spawn(ex, options);
    AttachFrames frames(child);
    kelvo_cli_test::ApprovalSeen exchanged;
    // Failures are recorded instead of passed on, so killing the attach command and stopping the
    // daemon happen either way.
    try {
      auto greeting = kelvo_base::timeout(kSshLimit, frames.greeted());
      co_await std::move(greeting);
      auto exchanging = kelvo_cli_test::refuse_an_approval(frames, (root / "project").string());
      exchanged = co_await std::move(exchanging);
    } catch (const std::exception& e) {
      exchanged.failure = e.what();
    }
    child.kill_group();
    auto stopping = stop_remote_daemon(root / "project");
    stopped = co_await std::move(stopping);
    co_return exchanged;
  }());
  kelvo_cli_test::expect_refused_in_order(seen);
  EXPECT_TRUE(stopped);
}

// The desktop waits for the greeting: an attach command that cannot reach
// its daemon must say why on standard error and write nothing else.
TEST(SshProgram, AnAttachWhoseDaemonCannotStartWritesNoGreeting) {
  TempDir scratch;
  fs::create_directories(scratch.path() / "project");
  // The unknown mode is what keeps the daemon from starting, while the project folder and
  // configuration paths are valid.
  auto options = kelvo_program_options({"app-server", "--ssh-attach", "--mode", "nonsense"}, scratch.path() / "project",
                                       {{"HOME", scratch.path().string()},
                                        {"KELVO_CONFIG_DIR", scratch.path().string()},
                                        {"KELVO_DATA_DIR", scratch.path().string()}});
  options.pipe_stdin = true;
  kelvo_base::Runtime runtime;
  auto out = runtime.block_on(kelvo_base::run_process(options, kRunLimit));
  EXPECT_NE(out.status.code, 0);
  EXPECT_EQ(out.stdout_bytes, "");
  EXPECT_NE(out.stderr_bytes, "");
}

// ---- kelvo zinto ----

struct ZintoRun {
  // An empty value also differs from 0, so the refusal checks accept it, while the success check
  // needs a real exit code of 0.
  std::optional<int> code;
  std::string err;
};

ZintoRun run_zinto(const fs::path& cwd, std::vector<std::pair<std::string, std::string>> env) {
  auto options = kelvo_program_options({"zinto", "--open", "here"}, cwd, {});
  // Replaces the options' environment with the caller's pairs, so a case without DISPLAY stays
  // without it; the sanitizer settings are added afterwards.
  options.env = std::move(env);
  kelvo_base::testing::add_sanitizer_settings(options.env);
  kelvo_base::Runtime runtime;
  auto out = runtime.block_on(kelvo_base::run_process(options, kRunLimit));
  return ZintoRun{out.status.code, out.stderr_bytes};
}

// Three runs that differ only in their environment: no display, a display but no desktop program,
// and both. The first two must name the missing thing in their message.
TEST(ZintoProgram, OpensTheDesktopProgramOrSaysWhyNot) {
  TempDir scratch;
  fs::path bin = scratch.path() / "bin";
  fs::create_directories(bin);
  fs::path marks = scratch.path() / "opened";
  std::vector<std::pair<std::string, std::string>> base{{"HOME", scratch.path().string()},
                                                        {"KELVO_CONFIG_DIR", scratch.path().string()}};

  auto no_display = base;
  no_display.emplace_back("PATH", "/usr/bin:/bin");
  ZintoRun refused = run_zinto(scratch.path(), no_display);
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("Kelvo Zinto needs a graphical desktop. Launch it from an X11 or Wayland session."),
            std::string::npos)
      << refused.err;

  auto missing = no_display;
  missing.emplace_back("DISPLAY", ":7");
  ZintoRun absent = run_zinto(scratch.path(), missing);
  EXPECT_NE(absent.code, 0);
  EXPECT_NE(absent.err.find("Install Kelvo Zinto or place kelvo-desktop on PATH to open the native workspace"),
            std::string::npos)
      << absent.err;

  // Records the display and the arguments it was started with, so the file shows what was handed
  // through.
  kelvo_base::write_file_atomic(bin / "kelvo-desktop",
                                "#!/bin/sh\necho \"$DISPLAY\" \"$@\" > '" + marks.string() + "'\n");
  fs::permissions(bin / "kelvo-desktop", fs::perms::owner_all);
  auto present = base;
  present.emplace_back("PATH", bin.string() + ":/usr/bin:/bin");
  present.emplace_back("DISPLAY", ":7");
  ZintoRun opened = run_zinto(scratch.path(), present);
  EXPECT_EQ(opened.code, 0) << opened.err;
  // The command may return before the script it launched has run, so the file is awaited for up to
  // 500 pauses of 10 ms, about five seconds.
  for (int i = 0; i < 500 && !fs::exists(marks); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // ":7" is the display from the environment, and "--open here" are the words after `zinto`,
  // passed on unchanged and in order.
  EXPECT_EQ(read_all(marks), ":7 --open here\n");
}

#endif  // KELVO_PROGRAM

}  // namespace
