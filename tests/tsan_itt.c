/* A collector of oneTBB's synchronisation notifications for the ThreadSanitizer build (make tsan).
 * The system oneTBB is not built with the sanitizer, so the hand-over of work and results
 * between its threads (spawning a task, a worker finishing it, the waiting thread going on) is
 * invisible to it. oneTBB reports each such hand-over through the ITT API: it loads the library
 * named by INTEL_LIBITTNOTIFY64 and takes from it the functions of the groups named by
 * INTEL_ITTNOTIFY_GROUPS ("sync": prepare, cancel, acquired, releasing, destroy). This library
 * is that collector: a release on an address happens before every later acquire of it, which is
 * what ThreadSanitizer's own annotations say. Loaded into a program without the sanitizer, it
 * does nothing. */

void __tsan_acquire(void* addr) __attribute__((weak));
void __tsan_release(void* addr) __attribute__((weak));

#define EXPORT __attribute__((visibility("default")))

/* Its presence makes the loader fill the notifications by name. */
EXPORT const char* __itt_api_version(void) { return "tolvane tsan collector"; }

EXPORT void __itt_sync_releasing(void* addr) {
  if (__tsan_release) __tsan_release(addr);
}

EXPORT void __itt_sync_acquired(void* addr) {
  if (__tsan_acquire) __tsan_acquire(addr);
}

/* About to wait, gave up waiting, object gone: no ordering of their own. */
EXPORT void __itt_sync_prepare(void* addr) { (void)addr; }
EXPORT void __itt_sync_cancel(void* addr) { (void)addr; }
EXPORT void __itt_sync_destroy(void* addr) { (void)addr; }
