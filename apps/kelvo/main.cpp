#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kelvo_base/thread.hpp"

namespace {

constexpr std::string_view kVersion = "kelvo 0.7.21";
constexpr std::string_view kUsage = "usage: kelvo [--config-dir <path>] [--version | -V]\n";

int run(const std::vector<std::string_view>& args) {
  (void)args;
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // "--config-dir <path>" may stand anywhere; the first remaining word decides.
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--config-dir" && i + 1 < argc) {
      // The folder holds the configuration and every store, so both
      // variables point at it before anything reads them.
      ::setenv("KELVO_CONFIG_DIR", argv[i + 1], 1);
      ::setenv("KELVO_DATA_DIR", argv[i + 1], 1);
      ++i;
      continue;
    }
    args.push_back(a);
  }
  if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) {
    std::fwrite(kVersion.data(), 1, kVersion.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  // Everything else runs where deep recursion has room.
  return kelvo_base::run_on_thread(
      {std::string(kelvo_base::kMainThreadName), kelvo_base::kThreadStackSize}, [&] { return run(args); });
}
