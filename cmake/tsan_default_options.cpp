// ThreadSanitizer's defaults for every program of a KELVO_TSAN tree
// (TSAN_OPTIONS still adds to them and overrides them).
//
// Qt, GLib and the other system libraries are not instrumented, and the
// locks they take among their own threads are invisible to the sanitizer:
// Qt 6's mutexes are atomics and futex calls made inside the library. The
// copies, allocations and frees such a library makes through the
// sanitizer's interceptors on its worker threads (Qt's raster painting hands
// parts of a fill to a thread pool) would then read as races of memory that
// only the library owns. Interceptors called from those libraries are left
// unchecked; every access made by our own, instrumented code still is.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1";
}
