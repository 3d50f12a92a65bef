// The allocator settings of the kelvo program, set once at the start of
// main before any thread starts. Benchmarks of code the program runs set
// the same, so that they measure what the program meets.
#pragma once

namespace kelvo_base {

void set_program_allocator_options() noexcept;

// For a program that runs one task and ends (exec), set after the options
// above and still before any thread starts: its threads get arenas of their
// own, and reads that spread their work over threads do so (see
// threads_allocate_apart).
void set_one_task_allocator_options() noexcept;

// Whether threads allocate from arenas of their own. Work spread over
// several threads that each allocate per record pays only then: sharing the
// two arenas of a long-lived program, those threads queue for the arenas'
// locks and end later than one thread alone.
bool threads_allocate_apart() noexcept;

// Once a turn is over, the pages its work freed inside the heaps go back to
// the system, on the blocking pool and at most one pass at a time. Nothing
// in a program of one task (it ends soon) or outside a runtime.
void give_back_freed_pages() noexcept;

}  // namespace kelvo_base

