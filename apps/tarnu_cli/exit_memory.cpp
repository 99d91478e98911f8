// Leaving a finished run's memory to the process's exit.
//
// A run on a large vault ends holding ten thousand decrypted records and their
// keys. Their destructors wipe every secret, which is cheap; handing each of
// the hundreds of thousands of blocks back to the allocator is not (the
// allocator merges its free lists as large blocks come back), and it cost
// about a tenth of a `get` on such a vault. Once a run's work is done, the
// destructors still run and still wipe, but the blocks themselves stay where
// they are until the exit returns the whole address space at once.
//
// The replacements below are the standard library's own (the default `new`
// takes its memory from malloc) until then. A sanitizer build keeps its own
// allocator's operators, so its leak and mismatch checks see every block.

#include <atomic>
#include <cstdlib>
#include <new>

#include "cli.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNU_OWN_DELETE 0
#endif
#endif
#if !defined(TARNU_OWN_DELETE) && defined(__SANITIZE_ADDRESS__)
#define TARNU_OWN_DELETE 0
#endif
#if !defined(TARNU_OWN_DELETE)
#define TARNU_OWN_DELETE 1
#endif

namespace {
std::atomic<bool> g_run_over{false};

inline void give_back(void* p) noexcept {
  if (!g_run_over.load(std::memory_order_relaxed)) std::free(p);
}
}  // namespace

namespace tarnu::cli {
void leave_memory_to_exit() noexcept { g_run_over.store(true, std::memory_order_relaxed); }
}  // namespace tarnu::cli

#if TARNU_OWN_DELETE
void operator delete(void* p) noexcept { give_back(p); }
void operator delete[](void* p) noexcept { give_back(p); }
void operator delete(void* p, std::size_t) noexcept { give_back(p); }
void operator delete[](void* p, std::size_t) noexcept { give_back(p); }
// The aligned forms: the default aligned `new` takes its memory from
// aligned_alloc, which free() releases.
void operator delete(void* p, std::align_val_t) noexcept { give_back(p); }
void operator delete[](void* p, std::align_val_t) noexcept { give_back(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { give_back(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { give_back(p); }
#endif
