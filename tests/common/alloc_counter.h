// Counts heap allocations of the whole program: glibc lets a program
// interpose malloc and friends, and every operator new goes through malloc;
// the aligned forms are counted too (FFmpeg's allocator uses them).
// Include in exactly one source file of a program, and never in a
// sanitized build (the sanitizers bring their own malloc).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

inline std::atomic<long> g_allocs{0};

// Allocations so far.
inline long allocations() {
  return g_allocs.load(std::memory_order_relaxed);
}

extern "C" {
void* malloc(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t m) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void* realloc(void* p, std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  return memalign(alignment, n);
}
int posix_memalign(void** p, std::size_t alignment, std::size_t n) {
  *p = memalign(alignment, n);
  return *p == nullptr && n != 0 ? ENOMEM : 0;
}
void free(void* p) {
  __libc_free(p);
}
}
