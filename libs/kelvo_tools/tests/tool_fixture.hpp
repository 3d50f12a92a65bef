// A temporary workspace with the built-in tool set installed, and a way to
// call one tool the way routing does.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kelvo_api/tools.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_api/local_process_runner.hpp"
#include "kelvo_tools/tool_set.hpp"

namespace kelvo_tools::testing {

namespace fs = std::filesystem;

// Holds what one tool call gave. When error is set, result keeps its default value. A tool may
// also report trouble inside result, and failed() does not see that.
struct Outcome {
  kelvo_api::tools::ToolResult result;
  std::string error;  // the failed call's message, empty when it returned
  bool failed() const { return !error.empty(); }
};

class ToolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, and the test name separates
    // the tests of one program. Leftovers under the same name are removed first.
    base_ = fs::temp_directory_path() / ("kelvo-tools-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "ws";
    fs::create_directories(root_);
    // canonical needs an existing folder, so it comes after the creation. It resolves links in the
    // temporary path, so that paths built from root_ compare equal to those the tools report.
    root_ = fs::canonical(root_);
    install(ToolPathScope::Workspace);
  }
  void TearDown() override {
    // Emptied first, so that no tool in it can hold on to what the contributor is about to
    // release.
    registry_ = kelvo_api::tools::ToolRegistry();
    // The tools' searcher may still be writing its record under the scratch
    // home: it finishes (or gives up) before the folder goes.
    contributor_.reset();
    fs::remove_all(base_);
  }

  // May be called again within a test; the registry is made anew, so no tool of the earlier scope
  // remains.
  void install(ToolPathScope scope) {
    contributor_ = BuiltinCodingToolsContributor::new_with_path_scope_and_shell(root_, scope, "sh");
    registry_ = kelvo_api::tools::ToolRegistry();
    contributor_->contribute(registry_);
  }

  // Sets no goal controller; a test of the goal tools adds its own.
  kelvo_api::tools::ToolExecutionContext context(std::string thread = "thread-1") const {
    kelvo_api::tools::ToolExecutionContext ctx(std::move(thread), "turn-1");
    ctx.workspace = std::make_shared<ScopedFilesystem>(root_);
    ctx.process_runner = std::make_shared<kelvo_api::tools::LocalProcessRunner>();
    return ctx;
  }

  Outcome call(const std::string& tool, const std::string& arguments_json,
               std::optional<kelvo_api::tools::ToolExecutionContext> ctx = std::nullopt) {
    auto executor = registry_.get(tool);
    EXPECT_NE(executor, nullptr) << tool;
    kelvo_api::tools::ToolCall c;
    c.id = "call-1";
    c.name = tool;
    c.raw_arguments = arguments_json;
    // Malformed JSON is no error at this point: the parsed arguments keep their default and the
    // tool still gets the raw text.
    try {
      c.arguments = kelvo_base::parse_json(arguments_json);
    } catch (...) {
    }
    Outcome out;
    auto context_value = ctx ? *ctx : context();
    try {
      out.result = runtime_.block_on(executor->execute(c, context_value));
    } catch (const kelvo_base::Error& e) {
      out.error = e.what();
      if (out.error.empty()) out.error = "(empty error)";
    }
    return out;
  }

  // Creates parent folders and replaces old content. The stream closes within the statement, so a
  // following tool call sees the whole file.
  void write(const std::string& relative, const std::string& content) {
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string read(const std::string& relative) const { return kelvo_base::read_file(root_ / relative); }

  static kelvo_base::RuntimeOptions small_runtime() {
    kelvo_base::RuntimeOptions options;
    options.worker_threads = 2;
    return options;
  }

  // Declared first and so destroyed last, after the contributor and the registry.
  kelvo_base::Runtime runtime_{small_runtime()};
  fs::path base_;
  fs::path root_;
  std::shared_ptr<BuiltinCodingToolsContributor> contributor_;
  kelvo_api::tools::ToolRegistry registry_;
};

}  // namespace kelvo_tools::testing
