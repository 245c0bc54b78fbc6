// The library's one way to the C library's local and UTC time conversions
// (localtime_r, gmtime_r). Both take the C library's time-zone lock, which a
// child forked while another thread holds it inherits held: these hold a
// leaf mutex of their own around the call, which every fork takes last
// (waiting for it fairly, up to about 1 s) and the child makes anew, so a
// child finds the C library's lock free. Only the library's own calls go
// through here: a child forked while an application's thread is inside
// localtime_r or gmtime_r itself may still hang.
// Any thread; must not log (the logger's formatting calls these).
#pragma once

#include <ctime>

namespace vorn {
namespace sys_localtime {

// localtime_r and gmtime_r under the leaf; false where they fail (a year
// past int's range). In a child whose fork could not take the leaf, and in
// an application's fork handler during such a fork, no C library call: the
// UTC time by hand, shifted for local() by the parent's last local offset
// (none before a local conversion has finished), with no zone name for
// local() (tm_zone null: format the offset with %z, never the name with %Z,
// which would call the C library). `*by_hand`, when given, is set to whether
// the time was converted so: such a time may be off (UTC for local time, an
// old offset, no leap seconds) and is for its one use, never to be kept as
// the time of its second.
bool local(time_t t, struct tm* out, bool* by_hand = nullptr);
bool utc(time_t t, struct tm* out, bool* by_hand = nullptr);

// The broken-down UTC time of `t`, by hand (tm_zone "GMT" as gmtime_r's);
// false, as gmtime_r, for a year past int's range.
bool utc_by_hand(time_t t, struct tm* out);

// For tests: how many forks of this process (and of its parents before it
// was forked) gave up waiting for the leaf.
unsigned forks_that_missed_the_leaf();

}  // namespace sys_localtime
}  // namespace vorn
