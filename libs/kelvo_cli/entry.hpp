// The program entry: the version answer without starting anything, then the
// dispatcher on the "kelvo-main" thread (32 MiB stack) inside the process's
// asynchronous runtime. The program's main only returns run()'s status.
#pragma once

namespace kelvo {

// Prints "Error: ..." with its causes on failure and returns 1.
int run(int argc, char** argv);

}  // namespace kelvo
