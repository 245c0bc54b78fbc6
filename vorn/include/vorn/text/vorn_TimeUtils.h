// Time-of-day conversions: shifts a time of day written as a decimal integer
// (HHMMSS, or HHMMSSmmm for the _ms forms) between US Eastern time and GMT,
// or between GMT and a zone given by its offset in minutes, wrapping around
// midnight. The date is not handled. Stateless and reentrant.
#pragma once

namespace vorn {

int est_to_gmt(int est, bool dst);
int gmt_to_est(int gmt, bool dst);
int est_to_gmt_ms(int est, bool dst);
int gmt_to_est_ms(int gmt, bool dst);

// Daylight-saving flag of the current time in the machine's local zone.
bool is_dst();

// gmt_offset_minutes: the zone's offset from GMT, positive east.
int gmt_to_tz(int gmt, int gmt_offset_minutes);
int gmt_to_tz_ms(int gmt, int gmt_offset_minutes);
int tz_to_gmt(int tzt, int gmt_offset_minutes);
int tz_to_gmt_ms(int tzt, int gmt_offset_minutes);

}  // namespace vorn
