/*
 * Steps a 48-bit state held by the caller or in one process-wide atomic; both paths share the same
 * step and scaling helpers, so equal states give equal draws.
 */
#include "vcall/rand48.h"

#include <atomic>

namespace {

constexpr uint64_t kMask48 = (uint64_t(1) << 48) - 1;

// The 64-bit product may wrap harmlessly: 2^48 divides 2^64, so the low 48 bits stay exact.
inline uint64_t rand48_step(uint64_t x) { return (UINT64_C(0x5DEECE66D) * x + 0xB) & kMask48; }

// A 48-bit value converts to double exactly, and so does the division by a power of two.
inline double rand48_unit(uint64_t x) { return double(x) / double(uint64_t(1) << 48); }

std::atomic<uint64_t> g_rand48_state{0};

}  // namespace

void rand48_reset(rand48_state* st) { st->x = 0; }

double rand48_erand48(rand48_state* st)
{
    st->x = rand48_step(st->x & kMask48);
    return rand48_unit(st->x);
}

void rand48_srand48(long seed)
{
    g_rand48_state.store((uint64_t(uint32_t(seed)) << 16) | 0x330E, std::memory_order_relaxed);
}

double rand48_drand48()
{
    uint64_t old = g_rand48_state.load(std::memory_order_relaxed);
    uint64_t next = rand48_step(old);
    // A failed exchange reloads old, so next must be recomputed before retrying.
    while (!g_rand48_state.compare_exchange_weak(old, next, std::memory_order_relaxed)) {
        next = rand48_step(old);
    }
    return rand48_unit(next);
}
