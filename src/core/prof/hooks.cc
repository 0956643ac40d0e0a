// The allocation and thread-creation hooks of the profilers, for the agent's program only:
// a replacement of the global operator new and delete family (C++ allocations; the heap
// profiler samples them while its rate is set) and a wrapper of pthread_create (the
// thread-creation profile). Both apply to the whole executable that links this object, so
// it is its own object library instead of part of qz_core_prof.
//
// Cost while no heap profile runs: one relaxed atomic load per new, and one per delete once
// no sampled object is live; memory comes from malloc and goes back to free as before.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "core/prof/heap.h"
#include "core/prof/threads.h"

namespace {

namespace heap = qz::prof::heap::detail;

__attribute__((always_inline)) inline void* sampled(void* p, std::size_t n) {
  if (heap::g_rate.load(std::memory_order_relaxed) != 0) [[unlikely]] {
    if (p != nullptr) heap::OnAlloc(p, n);
  }
  return p;
}

__attribute__((always_inline)) inline void release(void* p) noexcept {
  if (p != nullptr && heap::g_live.load(std::memory_order_relaxed) != 0) [[unlikely]] heap::OnFree(p);
  std::free(p);
}

void* alloc(std::size_t n) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) return p;
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}

void* alloc_aligned(std::size_t n, std::align_val_t al) {
  std::size_t a = static_cast<std::size_t>(al);
  if (a < sizeof(void*)) a = sizeof(void*);
  if (n == 0) n = 1;
  for (;;) {
    void* p = nullptr;
    if (posix_memalign(&p, a, n) == 0) return p;
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}

void* alloc_nothrow(std::size_t n) noexcept {
  try {
    return alloc(n);
  } catch (...) {
    return nullptr;
  }
}

void* alloc_aligned_nothrow(std::size_t n, std::align_val_t al) noexcept {
  try {
    return alloc_aligned(n, al);
  } catch (...) {
    return nullptr;
  }
}

__attribute__((constructor)) void mark_linked() {
  qz::prof::heap::detail::MarkHooksLinked();
  qz::prof::threads::detail::MarkHooksLinked();
}

}  // namespace

void* operator new(std::size_t n) { return sampled(alloc(n), n); }
void* operator new[](std::size_t n) { return sampled(alloc(n), n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return sampled(alloc_nothrow(n), n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return sampled(alloc_nothrow(n), n); }
void* operator new(std::size_t n, std::align_val_t a) { return sampled(alloc_aligned(n, a), n); }
void* operator new[](std::size_t n, std::align_val_t a) { return sampled(alloc_aligned(n, a), n); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return sampled(alloc_aligned_nothrow(n, a), n);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return sampled(alloc_aligned_nothrow(n, a), n);
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

// Every thread of the program starts here, whoever makes it (std::thread included): the
// creating stack is recorded, then the C library's own pthread_create does the work.
extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  if (real == nullptr) return EAGAIN;
  try {
    qz::prof::threads::detail::OnCreate();
  } catch (...) {
    // Out of memory while recording: the thread is still made.
  }
  return real(thread, attr, start, arg);
}
