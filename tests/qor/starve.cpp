// The starving shim: loaded with LD_PRELOAD into a sanitizer build's qor, it
// makes C++ allocations fail once the process would hold more than a budget,
// as an address-space limit makes them fail in an optimised build. A
// sanitizer build cannot run under such a limit (its shadow memory alone is
// terabytes of address space), and its own operator new ends the process on
// a failed allocation whatever its options say, so a word's refusal of an
// allocation that fails could not be seen there at all.
//
// Environment:
//   MV_STARVE_BYTES  the most bytes operator new may hold live at once; an
//                    allocation that would pass it fails (the throwing forms
//                    throw std::bad_alloc, the nothrow forms return null).
//                    Without it nothing fails here. An anonymous mapping
//                    longer than what the budget leaves beside those
//                    allocations fails too (ENOMEM), as one would under the
//                    limit; mappings are not counted once they stand.
//
// What counts is what the program holds at once, freed blocks given back: a
// buffer that grows into a fresh one holds the old beside the new, and that
// is what an address-space limit of about the cap refuses. Every operator new
// and its operator delete are defined as a pair over the C library's malloc
// and free, which in a sanitizer build are the sanitizer's own, so the memory
// is still checked and new/delete pairs still match. The shim must come
// before the sanitizer runtime in the load order (ASAN_OPTIONS then needs
// verify_asan_link_order=0) so that its operator new is the one the program
// binds; it is built without instrumentation.
#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// What operator new holds now, as the allocator measures its blocks.
constinit std::atomic<std::size_t> g_live{0};

std::size_t budget() {
  // Read once: neither getenv nor strtoull allocates.
  static const std::size_t most = [] {
    const char* text = std::getenv("MV_STARVE_BYTES");
    return text == nullptr ? SIZE_MAX : static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
  }();
  return most;
}

// A block of n bytes (aligned to `align` where it is not 0), or null when it
// would pass the budget or the allocator has none.
void* take(std::size_t n, std::size_t align) noexcept {
  if (n == 0) n = 1;
  const std::size_t most = budget();
  if (n > most) return nullptr;
  if (g_live.fetch_add(n, std::memory_order_relaxed) + n > most) {
    g_live.fetch_sub(n, std::memory_order_relaxed);
    return nullptr;
  }
  void* p = nullptr;
  if (align == 0) {
    p = std::malloc(n);
  } else if (::posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n) != 0) {
    p = nullptr;
  }
  if (p == nullptr) {
    g_live.fetch_sub(n, std::memory_order_relaxed);
    return nullptr;
  }
  // Counted as the allocator measures it, as the release below counts it.
  g_live.fetch_add(::malloc_usable_size(p) - n, std::memory_order_relaxed);
  return p;
}

void* take_or_throw(std::size_t n, std::size_t align) {
  for (;;) {
    if (void* p = take(n, align)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void give(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

std::size_t bytes(std::align_val_t a) { return static_cast<std::size_t>(a); }

using Map = void* (*)(void*, std::size_t, int, int, int, off_t);

// Set once the process has its environment: the loader and the runtimes
// map memory before that, and a budget read then would find no setting and
// keep that for good.
constinit std::atomic<bool> g_started{false};

__attribute__((constructor)) void start() {
  (void)budget();
  g_started.store(true, std::memory_order_release);
}

// The program's own anonymous mappings (a buffer in huge pages, a ring)
// fail past what the budget leaves; any other goes to the next definition,
// the sanitizer's or the C library's. The sanitizer maps its own memory
// without calling here.
void* map_within(Map next, void* at, std::size_t n, int prot, int flags, int fd, off_t offset) noexcept {
  if (!g_started.load(std::memory_order_acquire)) return next(at, n, prot, flags, fd, offset);
  const std::size_t most = budget();
  if ((flags & MAP_ANONYMOUS) != 0 && n > most - std::min(most, g_live.load(std::memory_order_relaxed))) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return next(at, n, prot, flags, fd, offset);
}

}  // namespace

void* operator new(std::size_t n) { return take_or_throw(n, 0); }
void* operator new[](std::size_t n) { return take_or_throw(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return take_or_throw(n, bytes(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return take_or_throw(n, bytes(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return take(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return take(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return take(n, bytes(a)); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return take(n, bytes(a)); }

void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, std::size_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t) noexcept { give(p); }
void operator delete(void* p, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { give(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { give(p); }

extern "C" void* mmap(void* at, std::size_t n, int prot, int flags, int fd, off_t offset) noexcept {
  static const Map next = reinterpret_cast<Map>(::dlsym(RTLD_NEXT, "mmap"));
  return map_within(next, at, n, prot, flags, fd, offset);
}
extern "C" void* mmap64(void* at, std::size_t n, int prot, int flags, int fd, off_t offset) noexcept {
  static const Map next = reinterpret_cast<Map>(::dlsym(RTLD_NEXT, "mmap64"));
  return map_within(next, at, n, prot, flags, fd, offset);
}
