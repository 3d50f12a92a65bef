// kelvo-cua-browser TOOL ARGUMENTS_JSON RESULT_PATH
//
// The runner launcher of the computer-use tools for Chromium on Linux: runs
// one driver call, writes its result document to RESULT_PATH (through the
// path's ".tmp" twin) and prints {"result_file": RESULT_PATH}. Exits 2 when
// the call cannot be answered; the message goes to standard error.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_cua/browser_driver/driver.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 4) {
    std::fputs("usage: kelvo-cua-browser TOOL ARGUMENTS_JSON RESULT_PATH\n", stderr);
    return 2;
  }
  try {
    const std::string tool = argv[1];
    kelvo_base::Json arguments = kelvo_base::parse_json(argv[2]);
    const fs::path result_path = argv[3];
    if (result_path.extension() != ".json" || !result_path.is_absolute()) {
      throw kelvo_base::Error("the result path must be an absolute .json path");
    }
    kelvo_base::RuntimeOptions options;
    options.worker_threads = 2;
    kelvo_base::Runtime runtime(options);
    kelvo_base::Json document = runtime.block_on(kelvo_ext_cua::browser_driver::run_driver_tool(
        kelvo_ext_cua::browser_driver::driver_options_from_environment(), tool, std::move(arguments)));
    // The results folder is private to the runner's user.
    fs::create_directories(result_path.parent_path());
    ::chmod(result_path.parent_path().c_str(), 0700);
    fs::path twin = result_path;
    twin.replace_extension(".tmp");
    {
      std::FILE* out = std::fopen(twin.c_str(), "wb");
      if (out == nullptr) throw kelvo_base::Error("cannot write " + twin.string());
      const std::string text = kelvo_base::to_json_string(document);
      const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
      if (std::fclose(out) != 0 || !written) throw kelvo_base::Error("cannot write " + twin.string());
    }
    fs::rename(twin, result_path);
    const std::string envelope = kelvo_base::to_json_string(kelvo_base::Json{{"result_file", result_path.string()}});
    std::fputs(envelope.c_str(), stdout);
    std::fputc('\n', stdout);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kelvo-cua-browser: %s\n", error.what());
    return 2;
  }
}
