#include "program_path.hpp"

#include <limits.h>
#include <unistd.h>

#include <string>

namespace {

#ifdef KELVO_PROGRAM_FROM_TESTS
std::string find_program() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return KELVO_PROGRAM_FROM_TESTS;
  std::string dir(self, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/') + 1);
  return dir + KELVO_PROGRAM_FROM_TESTS;
}
#else
std::string find_program() { return {}; }
#endif

// Found before main: tests that fork call this in the child, where nothing
// may allocate.
const std::string program = find_program();

}  // namespace

const char* kelvo_program_path() { return program.c_str(); }
