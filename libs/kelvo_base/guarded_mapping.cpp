#include "kelvo_base/guarded_mapping.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kelvo_base {

namespace {

// The mappings whose SIGBUS is answered here: a read past the end of a file
// cut short gets a page of zeros in place of the lost one, and the mapping
// is marked damaged. Slots are claimed and released by their mappings; the
// handler only reads them, so it takes no lock.
struct GuardedMapping {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> damaged{false};
};
constexpr int kGuardedMappings = 256;
GuardedMapping g_guarded[kGuardedMappings];
std::atomic<bool> g_claimed[kGuardedMappings];
struct sigaction g_previous_sigbus {};
std::uintptr_t g_page_size = 4096;

void on_sigbus(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (GuardedMapping& guarded : g_guarded) {
    const std::uintptr_t begin = guarded.begin.load(std::memory_order_acquire);
    if (begin == 0 || address < begin || address >= guarded.end.load(std::memory_order_acquire)) continue;
    // The raw call: the handler must not enter the allocator or a wrapper
    // that may take a lock.
    const std::uintptr_t page = address & ~(g_page_size - 1);
    const long mapped =
        ::syscall(SYS_mmap, page, g_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (mapped != -1) {
      guarded.damaged.store(true, std::memory_order_release);
      return;  // the read is made again, of the zeros
    }
  }
  // Not one of these mappings: as it would have gone without this handler.
  if ((g_previous_sigbus.sa_flags & SA_SIGINFO) != 0 && g_previous_sigbus.sa_sigaction != nullptr) {
    g_previous_sigbus.sa_sigaction(signal, info, context);
  } else if ((g_previous_sigbus.sa_flags & SA_SIGINFO) == 0 && g_previous_sigbus.sa_handler != SIG_DFL &&
             g_previous_sigbus.sa_handler != SIG_IGN) {
    g_previous_sigbus.sa_handler(signal);
  } else {
    // The fault comes again on return and ends the process as SIGBUS does.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
  }
}

}  // namespace

int guard_mapping(const char* data, std::size_t size) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    if (const long page = ::sysconf(_SC_PAGESIZE); page > 0) g_page_size = static_cast<std::uintptr_t>(page);
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previous_sigbus);
  });
  for (int slot = 0; slot < kGuardedMappings; ++slot) {
    bool free = false;
    if (!g_claimed[slot].compare_exchange_strong(free, true, std::memory_order_acq_rel)) continue;
    GuardedMapping& guarded = g_guarded[slot];
    guarded.damaged.store(false, std::memory_order_relaxed);
    guarded.end.store(reinterpret_cast<std::uintptr_t>(data) + size, std::memory_order_release);
    guarded.begin.store(reinterpret_cast<std::uintptr_t>(data), std::memory_order_release);
    return slot;
  }
  return -1;
}

void release_mapping(int slot) noexcept {
  if (slot < 0) return;
  g_guarded[slot].begin.store(0, std::memory_order_release);
  g_guarded[slot].end.store(0, std::memory_order_release);
  g_claimed[slot].store(false, std::memory_order_release);
}

bool mapping_damaged(int slot) noexcept {
  return slot >= 0 && slot < kGuardedMappings && g_guarded[slot].damaged.load(std::memory_order_acquire);
}

}  // namespace kelvo_base
