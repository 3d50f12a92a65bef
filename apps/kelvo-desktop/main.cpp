#include <cstring>

#include "kelvo_desktop/app/desktop.hpp"
#include "kelvo_cli/entry.hpp"

int main(int argc, char** argv) {
  // The program is also its tabs' app-server daemon: then it is the
  // command-line program, arguments and all, and nothing of the desktop runs.
  if (argc > 1 && std::strcmp(argv[1], "app-server") == 0) return kelvo::run(argc, argv);
  return kelvo_desktop_app::run_desktop(argc, argv);
}
