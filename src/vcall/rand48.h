#ifndef VCALL_RAND48_H
#define VCALL_RAND48_H

#include <cstdint>

// The 48-bit linear congruential generator X' = (0x5DEECE66D * X + 0xB) mod 2^48, each draw
// returning X' / 2^48 in [0, 1). The constants are fixed here (the C library's family lets them
// be changed at run time), so a seed gives the same numbers on every platform and build.

// Caller-held generator state. Only the low 48 bits of `x` are used. A zero-initialised state is
// the zero state, whose first draw is 11 / 2^48.
struct rand48_state {
    uint64_t x;
};

// Puts the state back to the zero state. Never fails.
void rand48_reset(rand48_state* st);

// Advances the state once and returns the new X / 2^48, a value in [0, 1) with 48 random bits.
// Reentrant: touches only *st.
double rand48_erand48(rand48_state* st);

// Seeds the process-wide state: X = (low 32 bits of seed) * 2^16 + 0x330E. Before any seeding the
// process-wide state is the zero state.
void rand48_srand48(long seed);

// Advances the process-wide state and returns the next draw, as rand48_erand48 does. Safe to call
// from several threads (each call takes one distinct step of the sequence), but which thread gets
// which draw is then up to the scheduler; deterministic output needs one thread.
double rand48_drand48();

#endif
