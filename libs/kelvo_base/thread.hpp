// Named threads with a chosen stack size.
//
// The threads the system names (the main work thread "kelvo-main", the
// runtime's workers, the blocking pool) are started through this one helper so
// that they show up under their names in `top -H`, gdb and core dumps, and so
// that deep recursion (parsers, tree walks) gets the stack it was sized for.
//
//   int code = kelvo_base::run_on_thread(
//       {std::string(kelvo_base::kMainThreadName), kelvo_base::kThreadStackSize},
//       [&] { return real_main(argc, argv); });
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kelvo_base {

inline constexpr std::string_view kMainThreadName = "kelvo-main";
// The stack every thread of the program gets.
inline constexpr std::size_t kThreadStackSize = std::size_t{32} * 1024 * 1024;

struct ThreadOptions {
  // Kept to its first 15 bytes: the kernel's limit for a thread name.
  // Empty leaves the name inherited from the parent.
  std::string name;
  // 0 is the system default; other sizes are rounded up to whole pages.
  std::size_t stack_size = 0;
};

// A joinable thread started with ThreadOptions. Like std::thread, an exception
// escaping its function ends the process. Destroying a joinable Thread joins it.
class Thread {
 public:
  Thread() = default;
  // Throws std::system_error when the thread cannot be created.
  Thread(ThreadOptions options, std::function<void()> fn);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const noexcept { return joinable_; }
  void join();

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool joinable_ = false;
};

// Names the calling thread (first 15 bytes).
void set_current_thread_name(std::string_view name);
std::string current_thread_name();

// Runs `fn` on a new thread with `options`, waits for it, and returns its
// result or rethrows its exception on the calling thread.
template <typename F>
std::invoke_result_t<F&> run_on_thread(ThreadOptions options, F fn) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    Thread thread(std::move(options), [&] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    });
    thread.join();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    Thread thread(std::move(options), [&] {
      try {
        result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    });
    thread.join();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

}  // namespace kelvo_base
