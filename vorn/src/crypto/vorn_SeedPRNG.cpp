// vorn_SeedPRNG: seeds OpenSSL's random pool from the caller's bytes, the
// time of day, the process id and heap addresses, in passes, until the pool
// reports itself seeded. Runs on the caller's thread and keeps no state; only
// reads the caller's bytes; gives up after a bounded number of passes rather
// than hold the caller forever.
#include "vorn/crypto/vorn_SeedPRNG.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_thread.h"
#include "vorn/sys/vorn_sys_time.h"

namespace {

const unsigned int kMaxSize = 256;
// A pool that counts the estimates is seeded after a few passes (each credits
// at least 5); one that never reports seeded must not hold the caller.
const unsigned int kMaxPasses = 1000;

// One bucket of a pass: bytes and the entropy they are credited with. The
// largest content, the caller's bytes, fills it exactly.
struct SeedData {
    unsigned char data[kMaxSize];
    size_t size = 0;
    double entropy = 0;

    void add(const void* src, size_t n) {
        std::memcpy(data + size, src, n);
        size += n;
    }
    void clear() { size = 0; }
};

}  // namespace

int seed_PRNG(unsigned char* rand_data, unsigned int rand_size) {
    if (RAND_status() == 1) return 0;
    VORN_INFO("PRNG needs to be seeded");
    if (rand_size < 2) {
        VORN_ERROR("param rand_size to seed_PRNG() must be > 1; sz: " << rand_size);
        return -1;
    }
    unsigned int n = kMaxSize;
    if (rand_size > kMaxSize) {
        VORN_INFO("param rand_size to seed_PRNG() too large; decreasing to 256; sz:" << rand_size);
    } else {
        while (n > rand_size) n >>= 1;
        if (n != rand_size)
            VORN_INFO("param rand_size to seed_PRNG() not a power of 2; old_sz:"
                      << rand_size << ", new_sz:" << n);
    }
    const uint8_t mask = static_cast<uint8_t>(n - 1);
    auto at = [&](unsigned int i) { return rand_data[i & mask]; };

    SeedData rand_buckets[4];
    rand_buckets[0].entropy = n * 0.5;
    rand_buckets[1].entropy = 1.0;
    rand_buckets[2].entropy = 1.0;
    rand_buckets[3].entropy = 2.0;
    unsigned int rand_idx = 1;
    for (unsigned int loop_counter = 1;; ++loop_counter) {
        for (SeedData& b : rand_buckets) b.clear();

        // The caller's bytes, rotated left by an amount they choose.
        const unsigned int o = at(rand_idx) & mask;
        rand_buckets[0].add(rand_data + o, n - o);
        rand_buckets[0].add(rand_data, o);

        // The time of day, its two halves in an order the bytes choose.
        const unsigned char b1 = at(at(o));
        vorn::sys_time_t sec = 0;
        unsigned int usec = 0;
        vorn::sys_gettimeofday(&sec, &usec);
        const int64_t seconds = sec;
        const uint32_t millis = usec / 1000;
        if (b1 & 4) {
            rand_buckets[1].add(&seconds, sizeof(seconds));
            rand_buckets[1].add(&millis, sizeof(millis));
        } else {
            rand_buckets[1].add(&millis, sizeof(millis));
            rand_buckets[1].add(&seconds, sizeof(seconds));
        }

        const int32_t pid = vorn::sys_getpid();
        rand_buckets[2].add(&pid, sizeof(pid));

        // Addresses of one to four short-lived heap blocks of 1 to 16 bytes.
        const unsigned char b3 = at(at(b1));
        const unsigned int blocks = (b3 >> 6) + 1u;
        void* heap[4];
        for (unsigned int i = 0; i < blocks; ++i) {
            heap[i] = std::malloc(((b3 >> i) & 15u) + 1u);
            rand_buckets[3].add(&heap[i], sizeof(heap[i]));
        }
        for (unsigned int i = 0; i < blocks; ++i) std::free(heap[i]);

        // All four buckets, in an order the next byte chooses.
        rand_idx = b3 & mask;
        const unsigned char b = rand_data[rand_idx];
        const unsigned int d = (b & 4) ? 1u : 3u;  // +1 or -1, mod 4
        unsigned int order[4];
        order[0] = b & 3u;
        order[1] = (order[0] + d) & 3u;
        if (b & 8) {
            order[2] = (order[1] + 2 * d) & 3u;
            order[3] = (order[2] + 3 * d) & 3u;
        } else {
            order[2] = (order[1] + d) & 3u;
            order[3] = (order[2] + d) & 3u;
        }
        for (unsigned int k : order)
            RAND_add(rand_buckets[k].data, static_cast<int>(rand_buckets[k].size),
                     rand_buckets[k].entropy);

        if (RAND_status() != 0) {
            VORN_INFO("PRNG has been seeded");
            return 0;
        }
        if (loop_counter % 5 == 0)
            VORN_ERROR("Having trouble seeding PRNG; loop_counter: " << loop_counter);
        if (loop_counter >= kMaxPasses) {
            VORN_ERROR("PRNG still not seeded after " << loop_counter << " passes; giving up");
            return -1;
        }
    }
}
