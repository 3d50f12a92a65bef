// A store on a temporary root with a runtime to drive it, and small file
// helpers for tests that look at (or damage) what the store wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kelvo_api/testing/thread_fixtures.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_ext_jsonl_thread_store/jsonl_thread_store.hpp"
#include "kelvo_ext_jsonl_thread_store/tests/temp_dir.hpp"

namespace kelvo_ext_jsonl_thread_store::testing {

namespace fs = std::filesystem;
using namespace kelvo_api::thread_store_testing;

class StoreTest : public ::testing::Test {
 protected:
  // The root sits two levels down so that its sibling archived_threads also falls inside the
  // temporary directory and goes with it.
  StoreTest() : runtime_(options()), root_(dir_.path() / "home" / "threads"), store_(make_thread_store(root_)) {}

  template <class T>
  T run(kelvo_base::Task<T> task) {
    // Blocks the test's thread until the task ends; an exception from the task comes out here,
    // which failure relies on.
    return runtime_.block_on(std::move(task));
  }

  // The whole message of a failure, or "" when it succeeded.
  template <class T>
  std::string failure(kelvo_base::Task<T> task) {
    try {
      run(std::move(task));
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

  kelvo_api::thread::ThreadMetadata create(const std::string& id, std::int64_t updated = 1) {
    return run(store_->create_thread(thread_metadata(id, at(updated))));
  }

  // Keeps the order list_threads gives, without sorting.
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const auto& metadata : run(store_->list_threads())) ids.push_back(metadata.thread_id);
    return ids;
  }

  fs::path thread_path(const std::string& id) const { return root_ / id; }
  static std::string read(const fs::path& path) { return kelvo_base::read_file(path); }
  // Puts a whole new file in place of the old one, unlike append_raw, which extends the existing
  // file.
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    kelvo_base::write_file_atomic(path, text);
  }
  // Bypasses the store and adds no newline, so a test can leave a line torn and finish it later.
  // The folder must exist already.
  static void append_raw(const fs::path& path, std::string_view text) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }

  // Declaration order matters: root_ is built from dir_ and store_ from root_. Destruction runs
  // backwards, so the fixture lets go of the store before the runtime, and the directory goes
  // last.
  TempDir dir_;
  kelvo_base::Runtime runtime_;
  fs::path root_;
  std::shared_ptr<JsonlThreadStore> store_;

 private:
  static kelvo_base::RuntimeOptions options() {
    kelvo_base::RuntimeOptions options;
    options.worker_threads = 2;
    return options;
  }
};

}  // namespace kelvo_ext_jsonl_thread_store::testing
