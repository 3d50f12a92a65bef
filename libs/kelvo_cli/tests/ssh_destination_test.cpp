// What the user types as a remote workspace, turned into the remote shell
// and folder; and the desktop window's launcher choosing its program.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_cli/desktop_daemon/ssh.hpp"
#include "kelvo_cli/desktop_daemon/window.hpp"
#include "program_path.hpp"

namespace {

namespace fs = std::filesystem;
namespace dd = kelvo::desktop_daemon;
namespace stdio = kelvo_app_client::remote_client_stdio;
using kelvo_base::testing::ScopedEnv;
using kelvo_base::testing::TempDir;

// Expected for an empty, option-like or spaced host, and also for port 0: "box:0" gets this text,
// while "box:65536" and "box:22a" get the port error.
constexpr const char* kEnterHost = "Enter an SSH host or ssh://user@host:port/path";

TEST(SshDestination, SshLumoAndSandboxDestinations) {
  // The result is flattened into one string, so a single comparison covers the shell, its
  // arguments, the folder and any error.
  struct Case {
    std::string destination;
    std::string expected;  // "ssh <tail after the fixed options> | <folder>", "lumo <machine> | <folder>", or the error
  };
  // Near-identical rows mark the boundaries: "build-box:" yields no folder but "build-box/" yields
  // "/", surrounding blanks are dropped, and "+22" is passed on as 22.
  const Case cases[] = {
      {"ssh://me@build-box:2222/srv/app", "ssh -p 2222 -- me@build-box | /srv/app"},
      {"build-box", "ssh -- build-box | -"},
      {"build-box:", "ssh -- build-box | -"},
      {"  build-box/  ", "ssh -- build-box | /"},
      {"box:+22", "ssh -p 22 -- box | -"},
      {"[::1]", "ssh -- [::1] | -"},
      {"[::1]:22/x", "ssh -p 22 -- [::1] | /x"},
      {"box:0", kEnterHost},
      {"box:65536", "Invalid SSH port"},
      {"box:22a", "Invalid SSH port"},
      {"-oProxyCommand=touch /tmp/x", kEnterHost},
      {"ssh://-p", kEnterHost},
      {"my box", kEnterHost},
      {"", kEnterHost},
      {"bo\tx", "Invalid control character in SSH destination"},
      {"box\n/srv", "Invalid control character in SSH destination"},
      {"lumo://lm_abc123/work/dir", "lumo lm_abc123 | /work/dir"},
      {"lumo://lm_abc", "lumo lm_abc | -"},
      {"lumo://lm_", "Invalid Lumo destination"},
      {"lumo://lm_a-b", "Invalid Lumo destination"},
      {"lumo://vm_abc", "Invalid Lumo destination"},
      {"lumo://lm_abc/x\ty", "Invalid Lumo destination"},
      {"computesdk://0f8fad5b-d9cb-469f-a165-70867728950e\x01", "Invalid ComputeSDK path"},
      {"computesdk://0F8FAD5B-d9cb-469f-a165-70867728950e/w", "sandbox | /w"},
      {"computesdk://0f8fad5b-d9cb-469f-a165-70867728950", "Invalid ComputeSDK sandbox ID"},
      {"computesdk://0f8fad5b-d9cb-469f-a165-70867728950g", "Invalid ComputeSDK sandbox ID"},
      {"computesdk://0f8fad5bd-9cb-469f-a165-70867728950e", "Invalid ComputeSDK sandbox ID"},
  };
  // These must lead the argument list in this order. BatchMode stops ssh from prompting, strict
  // checking refuses unknown host keys, and two unanswered probes 15 seconds apart end a dead
  // connection after about 30 seconds.
  const std::vector<std::string> fixed = {"-T", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                                          "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=15",
                                          "-o", "ServerAliveCountMax=2"};
  for (const Case& c : cases) {
    std::string got;
    try {
      dd::ssh::RemoteTarget target = dd::ssh::remote_shell(c.destination);
      if (const auto* ssh = std::get_if<stdio::remote_shell::Ssh>(&target.shell)) {
        // This has to be fatal: with fewer arguments, the iterator range on the next line would
        // run past the end.
        ASSERT_GE(ssh->args.size(), fixed.size()) << c.destination;
        EXPECT_EQ(std::vector<std::string>(ssh->args.begin(), ssh->args.begin() + fixed.size()), fixed);
        got = "ssh";
        // Only the variable tail is added. For the first row it is "-p 2222 -- me@build-box"; the
        // "--" keeps ssh from reading the host as an option.
        for (std::size_t i = fixed.size(); i < ssh->args.size(); ++i) got += " " + ssh->args[i];
      } else if (const auto* lumo = std::get_if<stdio::remote_shell::Lumo>(&target.shell)) {
        got = "lumo " + lumo->machine;
      } else {
        got = "sandbox";
      }
      // "-" stands for no folder given, which differs from the explicit root "/".
      got += " | " + target.folder.value_or("-");
    } catch (const std::exception& error) {
      // A refused destination arrives as an exception, and its message becomes the whole result.
      got = error.what();
    }
    EXPECT_EQ(got, c.expected) << "destination: " << c.destination;
  }
}

// ---- the desktop window's launcher ----

struct LauncherScratch {
  // Members are initialised in declaration order, so this must stay first: the paths and PATH
  // below are built from it.
  TempDir scratch;
  fs::path beside = scratch.path() / "app";
  fs::path on_path = scratch.path() / "bin";
  fs::path marks = scratch.path() / "marks";
  ScopedEnv path_env{"PATH", on_path.string() + ":/usr/bin:/bin"};
  LauncherScratch() {
    fs::create_directories(beside);
    fs::create_directories(on_path);
  }
  void desktop(const fs::path& folder, const std::string& name, fs::perms perms = fs::perms::owner_all) const {
    fs::path program = folder / "kelvo-desktop";
    // The stub records its label and arguments on one line, so the mark tells which program ran
    // and what it was given. The path is single-quoted for the shell and must hold no single
    // quote.
    kelvo_base::write_file_atomic(program, "#!/bin/sh\necho " + name + " \"$@\" > '" + marks.string() + "'\n");
    fs::permissions(program, perms);
  }
  std::string mark() const {
    // The launcher does not wait for the desktop program, and the script's
    // redirect makes the file before its line is in it.
    std::string text;
    // Waits at most 500 times 10 ms, about 5 seconds, then returns what it has, so a missing
    // launch fails the comparison instead of hanging.
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(marks)) text = read_all(marks);
      if (text.ends_with("\n")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }
};

// An empty result means that open_window did not throw. The executable passed in these tests is
// never created; only its folder holds anything.
std::string launch_error(const std::vector<std::string>& args, const fs::path& executable) {
  try {
    dd::open_window(args, executable);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(DesktopLauncher, FindsTheProgramBesideThenOnPathAndNeedsADisplay) {
  {
    LauncherScratch s;
    // An empty DISPLAY counts as none. The stub on PATH is there so that the display is the only
    // thing lacking.
    ScopedEnv display("DISPLAY", std::string());
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    s.desktop(s.on_path, "path");
    EXPECT_EQ(launch_error({}, s.beside / "kelvo"),
              "Kelvo Zinto needs a graphical desktop. Launch it from an X11 or Wayland session.");
  }
  {
    LauncherScratch s;
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::string("wayland-0"));
    s.desktop(s.beside, "beside");
    // With both stubs present, the mark shows that the one beside the executable wins.
    s.desktop(s.on_path, "path");
    EXPECT_EQ(launch_error({"--new-window", "/srv"}, s.beside / "kelvo"), "");
    EXPECT_EQ(s.mark(), "beside --new-window /srv\n");
  }
  {
    LauncherScratch s;
    ScopedEnv display("DISPLAY", std::string(":5"));
    s.desktop(s.on_path, "path");
    EXPECT_EQ(launch_error({"x"}, s.beside / "kelvo"), "");
    EXPECT_EQ(s.mark(), "path x\n");
  }
  {
    LauncherScratch s;
    ScopedEnv display("DISPLAY", std::string(":5"));
    // Without the execute bit the file beside is still chosen, and its failure is reported: the
    // runnable stub on PATH is not used as a fallback.
    s.desktop(s.beside, "beside", fs::perms::owner_read | fs::perms::owner_write);
    s.desktop(s.on_path, "path");
    EXPECT_EQ(launch_error({}, s.beside / "kelvo"), "Permission denied (os error 13)");
    EXPECT_FALSE(fs::exists(s.marks));
  }
  {
    LauncherScratch s;
    // A display is set and neither folder holds a stub, so the lookup itself fails.
    ScopedEnv display("DISPLAY", std::string(":5"));
    EXPECT_EQ(launch_error({}, s.beside / "kelvo"),
              "Install Kelvo Zinto or place kelvo-desktop on PATH to open the native workspace");
  }
}

}  // namespace
