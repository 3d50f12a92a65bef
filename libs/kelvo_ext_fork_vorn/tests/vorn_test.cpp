#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_fork_vorn/kelvo_ext_fork_vorn.hpp"

namespace {

namespace fs = std::filesystem;
namespace vorn = kelvo_ext_fork_vorn;
namespace forks = kelvo_api::forks;
using kelvo_base::Task;

// A fake vorn: logs "<cwd>|<argv>" per run, prints $CREATE_OUT for create
// and $LIST_OUT for list, and fails when $FAIL names the subcommand.
class VornTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "src");
    fake_ = root_ / "vorn";
    std::ofstream(fake_) << "#!/bin/sh\n"
                            "echo \"$(pwd)|$*\" >> " << (root_ / "argv.log").string() << "\n"
                            "if [ \"$1\" = \"$FAIL\" ]; then cat " << (root_ / "stderr.txt").string()
                         << " >&2; exit 1; fi\n"
                            "case \"$1\" in create) cat " << (root_ / "create.txt").string()
                         << ";; list) cat " << (root_ / "list.txt").string() << ";; esac\n";
    ::chmod(fake_.c_str(), 0755);
    config_.program = fake_.string();
    config_.forks_dir = (root_ / "forks").string();
  }
  template <class T>
  T run(Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  std::vector<std::string> argv() {
    std::vector<std::string> out;
    std::ifstream in(root_ / "argv.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  template <class F>
  std::string error_of(F f) {
    try {
      f();
    } catch (const kelvo_base::Error& e) {
      return e.what();
    }
    return "<no error>";
  }

  kelvo_base::testing::TempDir dir_;
  fs::path root_;
  fs::path fake_;
  vorn::VornConfig config_;
  kelvo_base::Runtime runtime_{kelvo_base::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(VornTest, CreateRunsInitThenCreateAndTakesTheLastPrintedPath) {
  std::ofstream(root_ / "create.txt") << "snapshotting...\r\n" << (root_ / "forks/fork").string() << "\n\n";
  vorn::VornForkProvider provider(config_);
  forks::ForkRequest request;
  request.source_workspace = root_ / "src";
  auto fork = run(provider.create_fork(request));
  EXPECT_EQ(fork.workspace, (root_ / "forks/fork").string());
  EXPECT_EQ(fork.id, fork.workspace);
  EXPECT_EQ(fork.provenance.snapshot_id, "fork");
  EXPECT_EQ(kelvo_base::to_json_string(fork.metadata), R"({"snapshotName":"fork","copyOnWrite":true})");
  std::string src = (root_ / "src").string();
  EXPECT_EQ(argv(), (std::vector<std::string>{src + "|init", src + "|create fork --dest " + (root_ / "forks").string()}));

  std::ofstream(root_ / "create.txt") << "  \n";
  EXPECT_EQ(error_of([&] { run(provider.create_fork(request)); }),
            "vorn parse_failed: vorn create produced no output; expected the created snapshot path");

  request.name = "my.fork_2-b";
  std::ofstream(root_ / "create.txt") << (root_ / "forks/my.fork_2-b").string() << "\n";
  EXPECT_EQ(error_of([&] { run(provider.create_fork(request)); }), "<no error>");
  request.name = "a/b";
  std::size_t runs = argv().size();
  EXPECT_EQ(error_of([&] { run(provider.create_fork(request)); }),
            "vorn fork names must be alphanumeric/dash/underscore, got \"a/b\"");
  request.name.reset();
  request.allow_dirty_source = true;
  EXPECT_EQ(error_of([&] { run(provider.create_fork(request)); }),
            "the vorn provider snapshots the source as-is; allow_dirty_source has no meaning here and must stay false");
  EXPECT_EQ(argv().size(), runs);  // refused before the tool ran
}

TEST_F(VornTest, ListReadsTabSeparatedLinesAndMarksMissingForks) {
  fs::create_directories(root_ / "forks/a");
  std::ofstream(root_ / "list.txt") << "a\t" << (root_ / "forks/a").string() << "\n"
                                    << "no tab here\n"
                                    << " b \t" << (root_ / "forks/b").string() << "\textra\n"
                                    << "\t/empty/name\n";
  vorn::VornForkProvider provider(config_);
  auto listed = run(provider.list_forks(root_ / "src"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].status, forks::ForkStatus::Active);
  EXPECT_EQ(listed[1].provenance.snapshot_id, "b");
  EXPECT_EQ(listed[1].workspace, (root_ / "forks/b").string() + "\textra");
  EXPECT_EQ(listed[1].status, forks::ForkStatus::Missing);
}

TEST_F(VornTest, RemovalIsPathConfirmedAndToolFailuresAreNamed) {
  vorn::VornForkProvider provider(config_);
  std::string fork = (root_ / "forks/a").string();
  fs::create_directories(fork);
  EXPECT_EQ(error_of([&] { run(provider.remove_fork(fork, root_ / "forks/b")); }),
            "vorn confirmation_mismatch (" + fork + "): removal is path-confirmed: confirm the exact fork workspace");
  EXPECT_TRUE(argv().empty());
  auto removed = run(provider.remove_fork(fork, fork + "/"));
  EXPECT_TRUE(removed.removed);
  EXPECT_EQ(argv(), std::vector<std::string>{(root_ / "forks").string() + "|remove " + fork});

  ::setenv("FAIL", "list", 1);
  std::ofstream(root_ / "stderr.txt") << std::string(1000, 'e');
  std::string failed = error_of([&] { run(provider.list_forks(root_ / "src")); });
  ::unsetenv("FAIL");
  EXPECT_EQ(failed, "vorn command_failed (" + (root_ / "src").string() + "): vorn list exited with exit status: 1: " +
                        std::string(400, 'e') + "\u2026");

  config_.program = (root_ / "missing-vorn").string();
  vorn::VornForkProvider missing(config_);
  std::string text = error_of([&] { run(missing.list_forks(root_ / "src")); });
  EXPECT_EQ(text.rfind("vorn binary_missing (" + config_.program + "): failed to run vorn (", 0), 0u) << text;
  EXPECT_NE(text.find("); set KELVO_VORN_BIN or install vorn"), std::string::npos) << text;
}

}  // namespace
