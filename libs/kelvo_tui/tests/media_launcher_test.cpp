// The system browser launcher against fake openers on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_tui/app/panels/browser_launcher.hpp"

namespace kelvo_tui::app::browser {
namespace {

namespace fs = std::filesystem;

kelvo_config::EnvLookup env(std::map<std::string, std::string, std::less<>> vars) {
  return kelvo_config::env_from_map(std::move(vars));
}

// Stands in for a desktop with shell scripts named like the real openers, which leave the URL they
// were given in a file that the test reads back.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null pointer must not reach std::string, so a missing PATH is remembered as empty.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The openers are found on this process's PATH: only the fakes and the shell's tools.
    ::setenv("PATH", (dir_.path().string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  void opener(const std::string& name, const std::string& body) {
    const fs::path path = dir_.path() / name;
    // The temporary stream closes the file at the end of the statement, before the script is made
    // executable and started.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string opened() const {
    // A missing file reads as an empty string, so this can be polled before an opener has written
    // anything.
    std::ifstream in(dir_.path() / "opened");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string open(const std::string& url, const kelvo_config::EnvLookup& lookup) {
    kelvo_base::Runtime runtime;
    // The coroutine uses the captures of this lambda and the parameters by reference, which holds
    // because block_on returns only after it has finished. Errors become plain text, so that a
    // test can compare both outcomes in the same way.
    auto run = [&]() -> kelvo_base::Task<std::string> {
      try {
        auto opening = open_url(url, lookup);
        co_await std::move(opening);
        co_return "ok";
      } catch (const kelvo_base::Error& error) {
        co_return error.what();
      }
    };
    return runtime.block_on(run());
  }
  kelvo_base::testing::TempDir dir_;
  std::string old_path_;
};

TEST(BrowserPrograms, WslTriesItsOpenersFirst) {
  using P = std::vector<BrowserProgram>;
  EXPECT_EQ(browser_programs(env({})), (P{{"xdg-open", {}}}));
  // The variable counts by being set, even to an empty string. xdg-open stays in the list as the
  // last resort.
  EXPECT_EQ(browser_programs(env({{"WSL_INTEROP", ""}})), (P{{"wslview", {}}, {"explorer.exe", {}}, {"xdg-open", {}}}));
  EXPECT_EQ(browser_programs(env({{"WSL_DISTRO_NAME", "Debian"}})).size(), 3u);
}

TEST(BrowserPrograms, OnlyWebAndMailLinksAreOpened) {
  for (const char* ok : {"https://example.com/a?b=c", "HTTP://example.com", "mailto:dev@example.com"}) {
    EXPECT_NO_THROW(check_openable(ok)) << ok;
  }
  struct Case {
    const char* url;
    const char* message;
  };
  // The scheme is named in the message if there is one. "--help" has no colon and "-x" does not
  // begin with a letter, as a scheme must, so neither passes as a link, and neither reaches an
  // opener that could read it as an option.
  for (const Case& c : {Case{"javascript:alert(1)", "refusing to open javascript link"},
                        Case{"file:///etc/passwd", "refusing to open file link"},
                        Case{"--help", "refusing to open unparsable link"},
                        Case{"-x:y", "refusing to open unparsable link"}}) {
    try {
      check_openable(c.url);
      // Without this line a link that is accepted would pass unnoticed, as no exception would be
      // thrown.
      ADD_FAILURE() << c.url << " was accepted";
    } catch (const kelvo_base::Error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST_F(Launcher, TheAwaitedLaunchFallsThroughToTheFirstOpenerThatSucceeds) {
  // No wslview is made at first, so a missing opener and a failing one both have to be passed over
  // before xdg-open is reached.
  opener("explorer.exe", "exit 1");
  opener("xdg-open", "printf '%s' \"$1\" > " + (dir_.path() / "opened").string());
  EXPECT_EQ(open("https://example.com/keys", env({{"WSL_INTEROP", ""}})), "ok");
  EXPECT_EQ(opened(), "https://example.com/keys");

  opener("xdg-open", "exit 4");
  // The script kills its own shell, so this opener ends by signal 15 and not with an exit status.
  opener("wslview", "kill -TERM $$");
  // The message lists the failures in the order in which the openers were tried.
  EXPECT_EQ(open("https://example.com/keys", env({{"WSL_INTEROP", ""}})),
            "failed to open browser: wslview exited with signal: 15; explorer.exe exited with exit status: 1; "
            "xdg-open exited with exit status: 4");
  // The link is checked before any opener is tried, hence the different message.
  EXPECT_EQ(open("javascript:alert(1)", env({})), "refusing to open javascript link");
}

TEST_F(Launcher, TheDetachedLaunchReturnsOnceAnOpenerStarted) {
  // The delay leaves time to see that the call has returned. The final exit status of 3 shows that
  // a detached opener is not judged by how it ends.
  opener("xdg-open", "sleep 0.2; printf '%s' \"$1\" > " + (dir_.path() / "opened").string() + "; exit 3");
  kelvo_base::Runtime runtime;
  auto run = [&]() -> kelvo_base::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    open_url_detached("https://example.com/pair", ex, env({}));
    EXPECT_EQ(opened(), "") << "not waited for";
    // Waits for at most 300 × 10 ms, about 3 seconds. Sleeping through the runtime instead of
    // blocking lets its other work go on meanwhile.
    for (int i = 0; i < 300 && opened().empty(); ++i) {
      auto pausing = kelvo_base::sleep(std::chrono::milliseconds(10));
      co_await std::move(pausing);
    }
  };
  runtime.block_on(run());
  EXPECT_EQ(opened(), "https://example.com/pair");

  ::setenv("PATH", dir_.path().c_str(), 1);
  // PATH now holds only the scratch directory, so with the fake gone an xdg-open installed on the
  // system cannot be found either.
  fs::remove(dir_.path() / "xdg-open");
  try {
    // A failure to start is thrown by the call itself, although the runtime is not running at this
    // point.
    open_url_detached("https://example.com/pair", runtime.executor(), env({}));
    ADD_FAILURE() << "no opener, no error";
  } catch (const kelvo_base::Error& error) {
    // Only the beginning is compared, because the rest is the system's own error text.
    EXPECT_TRUE(std::string(error.what()).starts_with("failed to open browser: xdg-open failed: ")) << error.what();
  }
}

}  // namespace
}  // namespace kelvo_tui::app::browser
