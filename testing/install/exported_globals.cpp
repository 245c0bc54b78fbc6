// The framework's names at global scope, called and read by a C++ program
// built against the installed package alone.
#include <cstdint>
#include <cstdio>

#include "vorn/crypto/vorn_SeedPRNG.h"
#include "vorn/rt/vorn_RT_Properties.h"
#include "vorn/text/vorn_VarInt.h"

int main() {
    const unsigned char folded[] = {0x81, 0x02};
    uint32_t value = 0;
    const unsigned char* end = parse_folded_int(folded, &value);
    std::printf("parse_folded_int 0x%x %d\n", static_cast<unsigned>(value),
                static_cast<int>(end - folded));
    unsigned char seed[32];
    for (unsigned i = 0; i < sizeof seed; ++i) {
        seed[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    std::printf("seed_PRNG %d\n", seed_PRNG(seed, sizeof seed));
    std::printf("hxqrt_label %s\n", hxqrt_label);
    return 0;
}
