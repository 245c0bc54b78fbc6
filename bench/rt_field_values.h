// The record benchmarks' field values: field f of a 20-field update as a feed
// sends it (prices, sizes, times, codes, counts), from a random number and a
// sequence number. Shared by the framing and the record cache benchmarks so
// that both carry the same values.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace rt_bench {

inline std::string field_value(int f, uint32_t r, int seq) {
    char v[32];
    switch (f % 5) {
        case 0:
            std::snprintf(v, sizeof v, "%u.%02u", 10 + r % 400, r % 100);
            break;
        case 1:
            std::snprintf(v, sizeof v, "%u", (r % 500) * 100);
            break;
        case 2:
            std::snprintf(v, sizeof v, "%02u:%02u:%02u.%03u", 9 + r % 7, r % 60, (r >> 8) % 60,
                          static_cast<unsigned>(seq) % 1000);
            break;
        case 3:
            std::snprintf(v, sizeof v, "%c", "QNPZ"[r % 4]);
            break;
        default:
            std::snprintf(v, sizeof v, "%u", r % 100000);
            break;
    }
    return v;
}

}  // namespace rt_bench
