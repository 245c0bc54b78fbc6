// vorn_TarnVerifierSeams (private): the seams tests use to drive the ticket
// verifier's time rules, to look into its key cache and to run its exit
// clean-up. Not for programs.
// Callable from any thread; each takes the verifier's lock except
// tarn_set_clock.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace vorn {

// The key cache's clean-up: a static instance's destructor runs it at
// process exit. A test runs it by destroying an instance of its own.
class VerifierCleaner {
public:
    ~VerifierCleaner();
};

namespace detail {

typedef time_t (*TarnClock)();

// The clock of every time rule (expiry, key lifetime, retry delay); null
// puts back time().
void tarn_set_clock(TarnClock clock);

// Frees the cached keys and forgets every fetch; the lifetime, the retry
// delay and the key URL go back to their defaults (HXQA_TICKET_KEY_URL is
// read again).
void tarn_reset();

// SHA-256 fingerprints (lower-case hex of the DER public key) of the cached
// keys in the order they are tried.
std::vector<std::string> tarn_key_fingerprints();

}  // namespace detail
}  // namespace vorn
