#include "kelvo_base/thread.hpp"

#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

namespace kelvo_base {
namespace {

static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "pthread_t must fit the handle");

constexpr std::size_t kMaxNameBytes = 15;

// A thread's heap otherwise grows a page or two at a time through its first
// milliseconds, one mprotect each (glibc pads only the main heap's growth).
// Growing it by this much once leaves the room mapped: untouched, it is not
// resident, and handing the block back keeps the mapping.
constexpr std::size_t kHeapHeadroom = std::size_t{3} << 20;

void grow_thread_heap() {
  // Only glibc's own allocator grows that way; a sanitizer's would map the
  // block apart and keep it in quarantine.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // volatile: a malloc whose block is only freed may be dropped altogether.
  void* volatile block = std::malloc(kHeapHeadroom);
  std::free(block);
#endif
}

struct Start {
  std::string name;
  std::function<void()> fn;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) set_current_thread_name(start->name);
  grow_thread_heap();
  try {
    start->fn();
  } catch (...) {
    // Inside the handler, so the terminate handler can still name the exception.
    std::terminate();
  }
  return nullptr;
}

std::size_t rounded_stack_size(std::size_t requested) {
  long page = ::sysconf(_SC_PAGESIZE);
  std::size_t page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
  std::size_t size = std::max<std::size_t>(requested, PTHREAD_STACK_MIN);
  return (size + page_size - 1) / page_size * page_size;
}

// What a failed start is told with. pthread_create gives EAGAIN both when
// the user's process count is at its limit and when no stack fits under the
// address-space limit: the finite ones are named, so that the user can tell
// which to raise.
std::string start_failure(const std::string& name, int error) {
  std::string text = "cannot start thread \"" + name + "\"";
  if (error != EAGAIN) return text;
  std::string limits;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    limits += "process limit " + std::to_string(limit.rlim_cur) + ", ulimit -u";
  }
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    if (!limits.empty()) limits += "; ";
    limits += "address-space limit " + std::to_string(limit.rlim_cur / 1024) + " KiB, ulimit -v";
  }
  return limits.empty() ? text : text + " (" + limits + ")";
}

}  // namespace

Thread::Thread(ThreadOptions options, std::function<void()> fn) {
  const std::string name = options.name.substr(0, kMaxNameBytes);
  auto start = std::make_unique<Start>(Start{std::move(options.name), std::move(fn)});
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0 && options.stack_size != 0) {
    rc = ::pthread_attr_setstacksize(&attr, rounded_stack_size(options.stack_size));
  }
  pthread_t handle{};
  if (rc == 0) rc = ::pthread_create(&handle, &attr, &thread_main, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    throw std::system_error(rc, std::system_category(), start_failure(start->name, rc));
  }
  // Named here as well: a new thread carries its creator's name until it
  // names itself, and a look at the process's threads (a worker that starts
  // a watchdog, say) would count it under the creator's name meanwhile.
  // (The name is copied first: the thread may end and free `start` at once.)
  if (!name.empty()) (void)::pthread_setname_np(handle, name.c_str());
  start.release();  // owned by the new thread now
  handle_ = static_cast<unsigned long>(handle);
  joinable_ = true;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable_) ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

void Thread::join() {
  if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "thread is not joinable");
  joinable_ = false;
  int rc = ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
  if (rc != 0) throw std::system_error(rc, std::system_category(), "cannot join thread");
}

void set_current_thread_name(std::string_view name) {
  std::string truncated(name.substr(0, kMaxNameBytes));
  ::pthread_setname_np(::pthread_self(), truncated.c_str());
}

std::string current_thread_name() {
  char buffer[kMaxNameBytes + 1] = {};
  if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace kelvo_base
