// The allocator settings of the kelvo program, set once at the start of
// main before any thread starts. Benchmarks of code the program runs set
// the same, so that they measure what the program meets.
#pragma once

namespace kelvo_base {

void set_program_allocator_options() noexcept;

}  // namespace kelvo_base
