// The exceptions a test binary raises, thrown or rethrown from an exception
// pointer (as an awaited coroutine's failure is): for tests that a wait
// which loses its race to every event ends without unwinding.
//
// It stands in for the unwinder's entry point in the whole binary (every
// copy is the same one, kept although nothing here calls it) and passes each
// call on to the real one.
#pragma once

#include <dlfcn.h>
#include <unwind.h>

#include <atomic>
#include <cstddef>

namespace kelvo_base::testing {
inline std::atomic<std::size_t> raised_exceptions{0};
}  // namespace kelvo_base::testing

extern "C" [[gnu::used]] inline _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
  using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
  static const auto real = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  kelvo_base::testing::raised_exceptions.fetch_add(1, std::memory_order_relaxed);
  return real(exception);
}
