#include "kelvo_base/allocator.hpp"

#include <malloc.h>

#include <atomic>
#include <exception>

#include "kelvo_base/async/runtime.hpp"

namespace kelvo_base {

namespace {

std::atomic<bool> apart{false};
std::atomic<bool> giving_back{false};

}  // namespace

void set_program_allocator_options() noexcept {
  // Blocks of 4 MiB and more (a long prompt and its serialised forms) are
  // mapped on their own and handed back to the system when freed: glibc would
  // otherwise raise its threshold to the largest block freed so far and keep
  // every later one in heaps that never shrink.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Fixing it also leaves the trim threshold at 128 KiB, so a heap handed
  // back its top after every large free and a long thread's next request
  // faulted the history's copy in again, page by page. A heap now keeps one
  // MiB above its top when it shrinks (and grows by as much at a time).
  mallopt(M_TOP_PAD, 1 << 20);
  // glibc gives threads arenas of their own, up to eight per core, and a
  // freed block stays in its arena: a long terminal session's turns,
  // allocated on whichever worker ran them, left RSS at several times the
  // live heap. Two arenas keep it near the heap; set before any thread
  // starts, as glibc fixes the limit once its ninth arena is wanted.
  mallopt(M_ARENA_MAX, 2);
}

void set_one_task_allocator_options() noexcept {
  // A run that ends after its one task leaves no long session's heaps to
  // grow, and its start reads a long thread's logs on several threads at
  // once: on two arenas they waited for each other's locks (a resume of
  // 1,000 turns took milliseconds longer). Sixteen: a resume's two long
  // reads take a reader and three helpers each, beside the runtime's
  // workers, the blocking pool and the extension states' read; on eight
  // they still shared arenas, and a resume of 1,000 shell-call turns ended
  // about 1.8 ms later (for about 3 MB less at its peak).
  mallopt(M_ARENA_MAX, 16);
  // Each of those arenas starts with its pad made usable and grows a page
  // run at a time past it: a resume's readers, growing four arenas at once,
  // waited on each other's mapping changes and page faults (a 5,000-turn
  // thread's resume spent about 3 ms more). Sixteen MiB up front, for a few
  // MiB more at the peak.
  mallopt(M_TOP_PAD, 16 << 20);
  apart.store(true, std::memory_order_relaxed);
}

bool threads_allocate_apart() noexcept { return apart.load(std::memory_order_relaxed); }

void give_back_freed_pages() noexcept {
  if (threads_allocate_apart()) return;
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr || giving_back.exchange(true)) return;
  try {
    runtime->submit_blocking([] {
      // glibc keeps the pages of freed blocks inside a heap: a long-running
      // server's resident size grew turn by turn over a heap that did not.
      // The top keeps its pad, as set above, for the next request's copy.
      ::malloc_trim(1 << 20);
      giving_back.store(false);
    });
  } catch (const std::exception&) {
    giving_back.store(false);  // no pool to be had: the next turn asks again
  }
}

}  // namespace kelvo_base
