// Fuzz target for the breakpoint segmentation: any profile (missing runs, NaN, infinities, huge
// and negative values) must give -1 or a result with ascending breakpoints inside the profile,
// never a crash, a hang or an index outside the vectors.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "ravlex/Segmentation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FILE* quiet = std::freopen("/dev/null", "w", stdout);  // the progress lines are noise here
    (void)quiet;
    if (size < 2) return 0;
    // Byte 0: breakpoint type (low 3 bits, 7 meaning "other"), raw-float mode (bit 7).
    // Byte 1: threshold. The rest: one window per byte, or per 4 bytes in raw mode.
    const int type = (data[0] & 7) == 7 ? 9 : (data[0] & 7);
    const bool raw = (data[0] & 0x80) != 0;
    const double threshold = (data[1] - 64) / 16.0;
    std::vector<float> values;
    if (raw) {
        for (size_t i = 2; i + 4 <= size; i += 4) {
            float v;
            std::memcpy(&v, data + i, 4);
            values.push_back(v);
        }
    } else {
        for (size_t i = 2; i < size; i++) {
            const uint8_t b = data[i];
            float v = b / 32.0f;
            if (b == 255) v = -1;
            if (b == 254) v = std::numeric_limits<float>::quiet_NaN();
            if (b == 253) v = std::numeric_limits<float>::infinity();
            if (b == 252) v = 1e30f;
            if (b == 251) v = -1e30f;
            values.push_back(v);
        }
    }
    const int length = static_cast<int>(values.size());
    std::vector<int> breakpoints = {-7};
    const int n = calculateBreakpoints_general(threshold, length, values, breakpoints, 0, type);
    if (n == -1) {
        if (breakpoints.size() != 1 || breakpoints[0] != -7) std::abort();
        return 0;
    }
    if (n < 1 || n > length || breakpoints.empty()) std::abort();
    for (size_t i = 0; i < breakpoints.size(); i++) {
        if (breakpoints[i] < 0 || breakpoints[i] >= length) std::abort();
        if (i > 0 && breakpoints[i] <= breakpoints[i - 1]) std::abort();
    }
    return 0;
}
