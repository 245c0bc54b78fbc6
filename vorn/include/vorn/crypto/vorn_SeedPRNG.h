// vorn_SeedPRNG: makes sure OpenSSL's random pool reports itself seeded
// before key material is drawn from it. Any thread; no state between calls
// (concurrent calls rely on the pool's own locking).
#pragma once

// Returns 0 at once when the pool is seeded. Otherwise mixes passes of the
// caller's bytes (the first n of `rand_size`, n the largest power of two up
// to 256), the time of day, the process id and a few heap addresses into the
// pool until it reports seeded (0), and gives up with an ERROR line and -1
// after 1000 passes. A `rand_size` below 2 is refused with -1. `rand_data` is
// only read.
int seed_PRNG(unsigned char* rand_data, unsigned int rand_size);
