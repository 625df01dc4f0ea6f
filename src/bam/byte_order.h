#ifndef BAM_BYTE_ORDER_H
#define BAM_BYTE_ORDER_H

// Numbers in byte buffers: the little-endian order of the file formats (BAM, BGZF, BAI) whatever
// the host, host-order values at addresses of any alignment, and byte reversal for converting
// between the two on a big-endian host. Every function is thread-safe and touches only the bytes
// it is given.

#include <cstdint>
#include <cstring>

inline uint16_t le_load_u16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t le_load_u32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline void le_store_u16(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
inline void le_store_u32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
inline void le_store_u64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

// A host-order value of type T stored at `p`, which need not be aligned for T.
template <typename T> inline T host_load(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Reverses the n bytes at p.
inline void byte_swap(uint8_t* p, int n)
{
    for (int i = 0; i < n / 2; ++i) {
        const uint8_t t = p[i];
        p[i] = p[n - 1 - i];
        p[n - 1 - i] = t;
    }
}

#endif
