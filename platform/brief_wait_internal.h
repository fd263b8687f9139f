// Internal to the platform layer: waiting a few microseconds by spinning, for a thread that
// expects what it waits for sooner than going to sleep and being woken would take (a futex wait
// and wake cost two context switches and, on a virtual machine, an interrupt between cores).
// Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform_internal {

// Tells the processor that this is a spin (less power, no penalty when it ends).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Spins until ready() is true (returns true) or `budget` has passed (returns false).
template <typename Ready>
bool SpinFor(std::chrono::nanoseconds budget, Ready ready) {
  if (ready()) return true;
  if (budget.count() <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (std::uint32_t round = 1;; ++round) {
    if (ready()) return true;
    CpuRelax();
    // The clock is read now and then only: ready() is the cheap part.
    if ((round & 31) == 0 && std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

}  // namespace platform_internal
