#include "kelvo_desktop/app/desktop.hpp"

#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>
#include <QtCore/QUrl>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusVariant>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtQuick/QQuickWindow>
#include <QtQuick/QSGRendererInterface>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <cstring>
#include <ctime>
#include <iostream>
#include <thread>

#include "kelvo_desktop/app/accessible_focus.hpp"
#include "kelvo_desktop/app/attacher.hpp"
#include "kelvo_cli/desktop_daemon/recording.hpp"
#include "kelvo_desktop/app/close_filter.hpp"
#include "kelvo_desktop/app/picker.hpp"
#include "kelvo_desktop/app/remote.hpp"
#include "kelvo_desktop/app/themes.hpp"
#include "kelvo_a2ui/view/actions.hpp"
#include "kelvo_base/child_signals.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_desktop/model/chrome.hpp"
#include "kelvo_desktop/model/geometry.hpp"
#include "kelvo_desktop/model/session.hpp"
#include "kelvo_desktop/model/session_writer.hpp"
#include "kelvo_desktop/model/workspace.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"
#include "kelvo_ui/qt/clipboard.hpp"
#include "kelvo_ui/qt/executor_driver.hpp"
#include "kelvo_ui/qt/text_system.hpp"
#include "kelvo_ui/qt/window_item.hpp"
#include "kelvo_desktop/app/test_control.hpp"

namespace kelvo_desktop_app {

namespace fs = std::filesystem;
namespace model = kelvo_desktop::model;

namespace {

constexpr int kWidth = 1080;
constexpr int kHeight = 720;

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// SIGINT, SIGTERM and SIGHUP end the program the way Ctrl+Q does, so that
// the session written last is on disk: the handler only wakes the event
// loop through a pipe.
int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
}

std::unique_ptr<QSocketNotifier> quit_on_signals(std::function<void()> quit) {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  auto notifier = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, [quit = std::move(quit)] {
    char buf[16];
    while (::read(signal_pipe[0], buf, sizeof buf) > 0) {
    }
    quit();
  });
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
  return notifier;
}

// The desktop's title-bar button layout, through the settings portal. A
// frameless window without buttons could not be closed or zoomed with the
// mouse, so without an answer the common layout (minimize, maximize and
// close on the right) stands in.
model::chrome::ButtonLayout button_layout() {
  // Without a session bus there is no portal to ask (and no bus is
  // autolaunched for it).
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  QDBusConnection bus = address && *address ? QDBusConnection::sessionBus() : QDBusConnection(QString());
  if (bus.isConnected()) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                       QStringLiteral("/org/freedesktop/portal/desktop"),
                                       QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    call << QStringLiteral("org.gnome.desktop.wm.preferences") << QStringLiteral("button-layout");
    const QDBusMessage reply = bus.call(call, QDBus::Block, 500);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      QVariant value = reply.arguments().first();
      // The portal wraps the value in a variant, older ones in two.
      for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>(); ++depth) {
        value = value.value<QDBusVariant>().variant();
      }
      if (value.typeId() == QMetaType::QString) {
        if (auto layout = model::chrome::parse_button_layout(value.toString().toStdString())) return *layout;
      }
    }
  }
  return *model::chrome::parse_button_layout(":minimize,maximize,close");
}

// Whether the desktop asks for reduced motion: its "enable-animations"
// setting, through the settings portal, is false. Without an answer the
// animations stay on.
bool reduced_motion() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  QDBusConnection bus = address && *address ? QDBusConnection::sessionBus() : QDBusConnection(QString());
  if (!bus.isConnected()) return false;
  QDBusMessage call =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                     QStringLiteral("/org/freedesktop/portal/desktop"),
                                     QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
  call << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations");
  const QDBusMessage reply = bus.call(call, QDBus::Block, 500);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  QVariant value = reply.arguments().first();
  for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>(); ++depth) {
    value = value.value<QDBusVariant>().variant();
  }
  return value.typeId() == QMetaType::Bool && !value.toBool();
}

// The same executable with the same arguments, in `folder`.
void start_desktop_in(const fs::path& folder, const std::vector<std::string>& args) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw kelvo_base::Error("the program's own path is unknown: " + ec.message());
  std::vector<std::string> argv_text{self.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv_ptrs;
  for (std::string& a : argv_text) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  kelvo_base::set_default_child_signals(attr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, self.c_str(), &actions, &attr, argv_ptrs.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw kelvo_base::Error(folder.string() + ": " + std::strerror(rc));
}

// Starts another program (searched on PATH), in `folder` when one is given;
// 0 and its pid, or the spawn error. It gets none of the window's sockets
// and pipes (its channel to the agent among them).
int start_other_program(std::vector<std::string> argv_text, const std::string* folder, pid_t& pid) {
  std::vector<char*> argv_ptrs;
  for (std::string& a : argv_text) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (folder != nullptr) posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  kelvo_base::set_default_child_signals(attr);
  const int rc = ::posix_spawnp(&pid, argv_ptrs[0], &actions, &attr, argv_ptrs.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// A web link in the user's browser through xdg-open; the child is reaped on
// a thread of its own so that the window never waits for the browser.
void open_in_browser(const std::string& url) {
  // Only what the surfaces accept as a link reaches the opener: checked
  // again here, as the browser's command line takes it.
  if (!kelvo_a2ui::render::actions::web_url(url)) return;
  pid_t pid = -1;
  const int rc = start_other_program({"xdg-open", url}, nullptr, pid);
  if (rc != 0) {
    std::cerr << "Could not open " << url << ": " << std::strerror(rc) << "\n";
    return;
  }
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

// The window is painted by QPainter (one painted item over the whole
// window), so Qt Quick's software scene graph draws it without OpenGL:
// without a GPU driver that keeps Mesa's LLVM rasteriser (some 65 MB
// resident and a thread per core) out of the process. A scene graph chosen
// in the environment is left alone.
void choose_scene_graph() {
  for (const char* name : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND", "QT_QUICK_BACKEND_HARDWARE"}) {
    const char* value = std::getenv(name);
    if (value && *value) return;
  }
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

// With KELVO_DESKTOP_FRAME_LOG set, one line "frame NANOSECONDS" (the
// monotonic clock) and one "busy NANOSECONDS" (the processor time of the
// thread that swapped) are appended to that file as each frame reaches the
// screen: what the start-up, keystroke and long-reply benchmarks time.
void log_frames(QQuickWindow& window) {
  const char* path = std::getenv("KELVO_DESKTOP_FRAME_LOG");
  if (!path || !*path) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Swapped on the render thread: a single write() per line keeps lines whole.
  // The thread's processor time beside it: with Qt's software renderer the
  // window builds, paints and swaps on the UI thread, so the difference
  // between two frames' is what the window worked for the second.
  QObject::connect(
      &window, &QQuickWindow::frameSwapped, &window,
      [fd] {
        timespec now{};
        timespec busy{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &busy);
        auto ns = [](const timespec& t) {
          return std::to_string(static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec);
        };
        const std::string line = "frame " + ns(now) + "\nbusy " + ns(busy) + "\n";
        [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
      },
      Qt::DirectConnection);
}

// Runs `argv` in `folder` and waits for it on a thread of its own; `done`
// gets whether it started and exited successfully.
void run_in_folder(std::vector<std::string> argv_text, const std::string& folder, std::function<void(bool)> done) {
  pid_t pid = -1;
  const int rc = start_other_program(std::move(argv_text), &folder, pid);
  if (rc != 0) {
    done(false);
    return;
  }
  std::thread([pid, done = std::move(done)] {
    int status = 0;
    const bool ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    done(ok);
  }).detach();
}

// "Finder": the file manager's own D-Bus service shows the folder, else
// xdg-open; "Terminal": the desktop's terminal started in the folder. A
// failure reaches `failed` on the UI thread.
void open_folder_in(const std::string& application, const std::string& folder,
                    std::shared_ptr<kelvo_ui::UiExecutor> executor, std::function<void()> failed) {
  auto report = [executor, failed = std::move(failed)](bool ok) {
    if (!ok) executor->post(failed);
  };
  if (application == "Finder") {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    QDBusConnection bus = address && *address ? QDBusConnection::sessionBus() : QDBusConnection(QString());
    if (bus.isConnected()) {
      QDBusMessage call = QDBusMessage::createMethodCall(
          QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
          QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowFolders"));
      call << QStringList{QUrl::fromLocalFile(QString::fromStdString(folder)).toString()} << QString();
      const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
      if (reply.type() == QDBusMessage::ReplyMessage) return;
    }
  }
  run_in_folder(model::open_in_command(application, folder), folder, std::move(report));
}

// Ctrl-click on a file link: the freedesktop file manager service selects
// the file in its folder (the bus starts one that is installed but not
// running); with no session bus, or when no file manager answers, xdg-open
// opens the folder that holds it. The bus is asked without waiting.
void reveal_in_file_manager(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  auto fall_back = [folder] {
    run_in_folder({"xdg-open", folder}, folder, [folder](bool ok) {
      if (!ok) std::cerr << "Could not show " << folder << " in the file manager\n";
    });
  };
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  QDBusConnection bus = address && *address ? QDBusConnection::sessionBus() : QDBusConnection(QString());
  if (!bus.isConnected()) return fall_back();
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(QString::fromStdString(path)).toString()} << QString();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [fall_back](QDBusPendingCallWatcher* done) {
    if (done->isError()) fall_back();
    done->deleteLater();
  });
}

// A launcher start with no workspace to reopen: only the folder prompt, in
// its one-folder mode; the chosen folder gets a program of its own (the same
// executable and arguments, started in that folder and not waited for).
int run_folder_prompt(char* program_name, const std::vector<std::string>& args) {
  static int qt_argc = 1;
  static char* qt_argv[] = {program_name, nullptr};
  choose_scene_graph();
  QGuiApplication app(qt_argc, qt_argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QGuiApplication::setApplicationDisplayName("Kelvo Zinto");
  kelvo_ui::qt::install_accessibility();
  auto executor = std::make_shared<kelvo_ui::UiExecutor>(std::make_shared<kelvo_ui::SteadyClock>());
  kelvo_ui::qt::QtExecutorDriver driver(executor);
  PathPrompter prompter(executor, std::cerr);
  std::unique_ptr<TestControl> control;
  prompter.prompt(model::path_picker::PickKind::SingleFolder, std::nullopt, model::chrome_colors(std::nullopt),
                  [&](PathPrompter::Paths paths) {
                    if (paths && !paths->empty()) {
                      try {
                        start_desktop_in(paths->front(), args);
                      } catch (const std::exception& e) {
                        std::cerr << "Could not open the selected Zinto workspace: "
                                  << kelvo_base::error_chain_text(e) << "\n";
                      }
                    }
                    QCoreApplication::exit(0);
                  });
  control = install_test_control(nullptr);
  QGuiApplication::exec();
  control.reset();
  return 0;
}

// Lays the hosted element window over the whole Quick window.
void fit(kelvo_ui::qt::WindowItem& item, QQuickWindow& window) {
  item.setSize(QSizeF(window.width(), window.height()));
}

}  // namespace

void require_display() {
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
    throw kelvo_base::Error("Kelvo Zinto needs a graphical desktop. Launch it from an X11 or Wayland session.");
  }
}

std::vector<std::string> apply_config_dir(std::vector<std::string> args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string> dir;
    if (args[i] == "--config-dir") {
      if (i + 1 >= args.size()) throw kelvo_base::Error("--config-dir needs a folder");
      dir = args[++i];
    } else if (args[i].rfind("--config-dir=", 0) == 0) {
      dir = args[i].substr(13);
    }
    if (!dir) {
      out.push_back(args[i]);
      continue;
    }
    if (dir->empty()) throw kelvo_base::Error("--config-dir needs a folder");
    if (::setenv("KELVO_CONFIG_DIR", dir->c_str(), 1) != 0 || ::setenv("KELVO_DATA_DIR", dir->c_str(), 1) != 0) {
      throw kelvo_base::Error("could not apply --config-dir " + *dir);
    }
  }
  return out;
}

fs::path project_state_dir(const fs::path& config_dir, const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) throw kelvo_base::Error(folder.string() + ": " + ec.message());
  return config_dir / "desktop" / kelvo_base::hex_sha256(canonical.native());
}

int run_desktop(int argc, char** argv) {
  std::vector<std::string> args;
  bool prompt_for_folder = false;
  fs::path state_dir;
  fs::path cwd;
  model::SavedSession session;
  std::shared_ptr<kelvo::desktop_daemon::DesktopRecording> recording;
  try {
    require_display();
    args = apply_config_dir(std::vector<std::string>(argv + 1, argv + argc));
    // --record-api-transcript (and --record-ui-frames): the whole session,
    // every tab, goes to the one transcript from the start.
    recording = kelvo::desktop_daemon::DesktopRecording::from_args(args);
    const fs::path config_dir = kelvo_config::config_dir();
    const fs::path last_workspace = config_dir / "desktop" / "last-workspace.json";
    cwd = fs::current_path();
    const model::StartFolder start = model::resolve_start_folder(cwd, last_workspace);
    if (std::holds_alternative<model::PromptForFolder>(start)) {
      prompt_for_folder = true;
    } else {
      const std::string& folder = std::get<model::StartIn>(start).folder;
      if (!model::same_path(folder, cwd.string())) {
        fs::current_path(folder);
        cwd = fs::current_path();
      }
      state_dir = project_state_dir(config_dir, cwd);
      model::record_last_workspace(last_workspace, cwd.string(), std::cerr);
      session = model::read_session_or_recover(state_dir, std::cerr);
    }
  } catch (const std::exception& e) {
    std::cerr << "Error: " << kelvo_base::error_chain_text(e) << "\n";
    return 1;
  }
  if (prompt_for_folder) return run_folder_prompt(argv[0], std::vector<std::string>(argv + 1, argv + argc));

  // Qt sees only the program name: the desktop's own arguments are not its.
  static int qt_argc = 1;
  static char* qt_argv[] = {argv[0], nullptr};
  choose_scene_graph();
  QGuiApplication app(qt_argc, qt_argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QGuiApplication::setApplicationDisplayName("Kelvo Zinto");
  kelvo_ui::qt::install_accessibility();

  auto executor = std::make_shared<kelvo_ui::UiExecutor>(std::make_shared<kelvo_ui::SteadyClock>());
  kelvo_ui::qt::QtExecutorDriver driver(executor);
  // Reports posted once the loop has ended never run, and they hold the
  // window, which holds the executor: dropped last (after the attacher has
  // stopped posting), so that the window and its frame are freed.
  struct DropPending {
    kelvo_ui::UiExecutor& executor;
    ~DropPending() { executor.drop_pending(); }
  } drop_pending{*executor};
  auto window = std::make_shared<kelvo_ui::Window>(std::make_shared<kelvo_ui::qt::QtTextSystem>(), executor);
  window->set_clipboard(std::make_shared<kelvo_ui::qt::QtClipboard>());
  window->set_size({kWidth, kHeight});

  model::SessionWriter writer(state_dir, std::cerr);
  // Attachment reports that arrive once the workspace has gone are dropped.
  auto workspace_slot = std::make_shared<model::Workspace*>(nullptr);
  TabEvents tab_events;
  tab_events.published = [workspace_slot, window](std::uint64_t tab, model::SharedTabView view) {
    if (!*workspace_slot) return;
    model::Workspace& ws = **workspace_slot;
    if (ws.apply_view(tab, std::move(view))) window->refresh();
    // /copy goes through the window's own clipboard.
    ws.carry_out_copy(tab, [&window](const std::string& text) -> std::optional<std::string> {
      kelvo_ui::Clipboard* clip = window->clipboard();
      if (clip == nullptr) return "the window has no clipboard";
      clip->write(kelvo_ui::ClipboardItem::from_text(text));
      return std::nullopt;
    });
  };
  tab_events.history = [workspace_slot, window](std::uint64_t tab, const model::Workspace::HistoryValue& value) {
    if (*workspace_slot && (*workspace_slot)->apply_history(tab, value)) window->refresh();
  };
  tab_events.ended = [workspace_slot, window](std::uint64_t tab, std::optional<std::string> error) {
    if (!*workspace_slot) return;
    (*workspace_slot)->trust.forget(tab);
    (*workspace_slot)->attachment_ended(tab, error);
    window->refresh();
  };
  tab_events.trust = [workspace_slot, window](std::uint64_t tab, model::TrustQuestion question,
                                              std::function<void(bool)> answer) {
    if (!*workspace_slot) return;
    (*workspace_slot)->trust.ask(tab, std::move(question), std::move(answer));
    window->refresh();
  };
  auto attacher = make_attacher(executor, std::move(tab_events), args, recording);
  model::WorkspaceStart start{model::launch_target_for(cwd), state_dir, args, static_cast<float>(kWidth)};
  model::Workspace workspace(std::move(start), std::move(session), *attacher, writer, std::cerr);
  *workspace_slot = &workspace;

  bool quitting = false;
  auto quit = [&] {
    if (quitting) return;
    quitting = true;
    // The session as the window shows it goes to disk before the tabs are
    // dropped (dropping them ends their sessions, not the saved record).
    workspace.persist();
    *workspace_slot = nullptr;
    workspace.window_closed();
    writer.flush();
    // exit(), not quit(): quit() first asks every window to close, and the
    // window's close is this very handler.
    QCoreApplication::exit(0);
  };
  // Declared before the view: the picker's answer reaches the workspace
  // only while both live.
  PathPrompter prompter(executor, std::cerr);
  QQuickWindow* main_window = nullptr;
  kelvo_desktop::views::WorkspaceView* shown = nullptr;
  auto open_folder = [&] {
    workspace.switcher_open = false;
    const auto kind = model::path_picker::PickKind::Folders;
    const model::ChromeColors colors = shown ? shown->colors() : model::chrome_colors(std::nullopt);
    prompter.prompt(kind, workspace.pick_start(kind), colors,
                    [workspace_slot, window, &main_window](PathPrompter::Paths paths) {
                      if (main_window) main_window->requestActivate();
                      if (!paths || !*workspace_slot) return;
                      (*workspace_slot)->open_folders(*paths);
                      window->refresh();
                    });
  };
  // "Add files": the chosen files go to the tab the button was pressed in.
  auto attach_files = [&](std::uint64_t tab) {
    const auto kind = model::path_picker::PickKind::Files;
    const model::ChromeColors colors = shown ? shown->colors() : model::chrome_colors(std::nullopt);
    prompter.prompt(kind, workspace.pick_start(kind), colors,
                    [workspace_slot, window, tab, &main_window](PathPrompter::Paths paths) {
                      if (main_window) main_window->requestActivate();
                      if (!paths || paths->empty() || !*workspace_slot) return;
                      model::tab_input::AttachPaths attach;
                      for (const auto& path : *paths) attach.paths.push_back(path.string());
                      (*workspace_slot)->send_to(tab, std::move(attach));
                      window->refresh();
                    });
  };
  // "Choose folder…" of a thread menu: one folder to move the thread to.
  auto choose_folder = [&](std::uint64_t project, model::Bookmark thread) {
    const auto kind = model::path_picker::PickKind::Folders;
    const model::ChromeColors colors = shown ? shown->colors() : model::chrome_colors(std::nullopt);
    prompter.prompt(kind, workspace.pick_start(kind), colors,
                    [workspace_slot, window, project, thread, &main_window](PathPrompter::Paths paths) {
                      if (main_window) main_window->requestActivate();
                      if (!paths || !*workspace_slot) return;
                      std::vector<std::string> folders;
                      for (const auto& path : *paths) folders.push_back(path.string());
                      (*workspace_slot)->chose_thread_destination(project, thread, folders);
                      window->refresh();
                    });
  };
  auto open_in = [workspace_slot, executor, window](std::string application, std::string folder) {
    open_folder_in(application, folder, executor, [workspace_slot, window, application] {
      if (!*workspace_slot) return;
      (*workspace_slot)->action_error("Could not open this folder in " + application + ".");
      window->refresh();
    });
  };
  kelvo_desktop::views::WorkspaceView view(workspace,
                                         {quit, open_folder, attach_files, choose_folder, open_in, reveal_in_file_manager});
  view.set_theme_catalog(make_theme_catalog());
  shown = &view;
  std::unique_ptr<FocusAnnouncer> announcer;
  window->set_render([&view, &announcer](kelvo_ui::Window& w) {
    kelvo_ui::Element root = view.render(w);
    if (announcer) announcer->frame();
    return root;
  });

  view.set_url_opener(open_in_browser);
  view.set_remote(make_background(executor), remote_machines(), lumo_tool(), check_destination, hosted_sandboxes());
  view.set_button_layout(button_layout());
  if (reduced_motion()) {
    window->set_reduced_motion(true);
    workspace.animations_off = true;
  }

  QQuickWindow quick;
  main_window = &quick;
  // The window draws its own title bar, buttons and resize edges.
  quick.setFlag(Qt::FramelessWindowHint, true);
  quick.setTitle("Kelvo Zinto");
  // A scaled-up small screen has less logical room than the window wants:
  // it then takes the screen's room instead of starting off its edges.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    const model::WindowPlace place =
        model::first_window_place({area.x(), area.y(), area.width(), area.height()}, kWidth, kHeight);
    quick.resize(place.width, place.height);
    quick.setPosition(place.x, place.y);
  } else {
    quick.resize(kWidth, kHeight);
  }
  const bool background = std::getenv("KELVO_ZINTO_BACKGROUND") != nullptr;
  if (background) quick.setFlag(Qt::WindowDoesNotAcceptFocus, true);
  kelvo_desktop_app::CloseFilter close_filter(quit);
  quick.installEventFilter(&close_filter);
  auto* item = new kelvo_ui::qt::WindowItem(window, quick.contentItem());
  fit(*item, quick);
  QObject::connect(&quick, &QWindow::widthChanged, item, [item, &quick] { fit(*item, quick); });
  QObject::connect(&quick, &QWindow::heightChanged, item, [item, &quick] { fit(*item, quick); });
  // Maximized or restored, the zoom button's face follows at the next frame.
  QObject::connect(&quick, &QWindow::windowStateChanged, item, [window] { window->refresh(); });
  view.focus().focus(*window);
  item->forceActiveFocus();
  announcer = std::make_unique<FocusAnnouncer>(item, [&view, w = window.get()] { return view.accessible_focus(*w); });
  auto control = install_test_control(&quick);
  log_frames(quick);
  auto signal_watch = quit_on_signals(quit);
  quick.show();
  if (!background) quick.requestActivate();

  QGuiApplication::exec();
  main_window = nullptr;
  control.reset();
  announcer.reset();
  signal_watch.reset();
  quick.removeEventFilter(&close_filter);
  delete item;
  *workspace_slot = nullptr;
  return 0;
}

}  // namespace kelvo_desktop_app
