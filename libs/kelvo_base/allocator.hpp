// The allocator settings of the kelvo program, set once at the start of
// main before any thread starts. Benchmarks of code the program runs set
// the same, so that they measure what the program meets.
#pragma once

namespace kelvo_base {

// The allocator arenas the program's threads share. Work split over more
// threads than this that does little but allocate waits on their locks.
inline constexpr int kProgramAllocatorArenas = 2;

void set_program_allocator_options() noexcept;

}  // namespace kelvo_base
