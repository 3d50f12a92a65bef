#include "kelvo_base/allocator.hpp"
#include "kelvo_cli/entry.hpp"

int main(int argc, char** argv) {
  kelvo_base::set_program_allocator_options();
  return kelvo::run(argc, argv);
}
