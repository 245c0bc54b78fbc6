// MD_CDateTime: the C functions over date-time values (MD_DateTime_*): makes,
// reads, serialises and frees the handles. Each handle is an independent
// value used by one thread at a time; nothing here is shared.
#include <memory>

#include "MD/MD_DateTime.h"
#include "MD_CGuard.h"
#include "quorvet/quorvet.h"

using MD::c_api::guarded;
using MD::c_api::make_handle;

namespace {

bool usable(const MD_DateTimeHandle* d) { return d != nullptr && d->ptr != nullptr; }

}  // namespace

extern "C" {

MD_DateTimeHandle* MD_DateTime_new(int date, int time, int16_t exch_gmt_offset) {
    // Packing a year outside 1900..2155 ends the process, as for the C++ value.
    return guarded<MD_DateTimeHandle*>(nullptr, [&] {
        return make_handle<MD_DateTimeHandle>(
            std::make_unique<MD::MD_DateTime>(date, time, exch_gmt_offset));
    });
}

MD_DateTimeHandle* MD_DateTime_new_empty(void) {
    return guarded<MD_DateTimeHandle*>(nullptr, [] {
        return make_handle<MD_DateTimeHandle>(std::make_unique<MD::MD_DateTime>());
    });
}

void MD_DateTime_delete(MD_DateTimeHandle* d) {
    if (d == nullptr) return;
    delete d->ptr;
    delete d;
}

bool MD_DateTime_serialize(char* dst, const MD_DateTimeHandle* src) {
    if (dst == nullptr || !usable(src)) return false;
    MD::MD_DateTime::serialize(dst, *src->ptr);
    return true;
}

bool MD_DateTime_deserialize(MD_DateTimeHandle* dst, const char* src) {
    if (!usable(dst) || src == nullptr) return false;
    MD::MD_DateTime::deserialize(*dst->ptr, src);
    return true;
}

size_t MD_DateTime_serialized_size(void) { return 8; }

bool MD_DateTime_date(MD_DateTimeHandle* d, int* result_out) {
    if (!usable(d) || result_out == nullptr) return false;
    *result_out = d->ptr->date();
    return true;
}

bool MD_DateTime_time(MD_DateTimeHandle* d, int* result_out) {
    if (!usable(d) || result_out == nullptr) return false;
    *result_out = d->ptr->time();
    return true;
}

bool MD_DateTime_exch_gmt_offset(MD_DateTimeHandle* d, int16_t* result_out) {
    if (!usable(d) || result_out == nullptr) return false;
    *result_out = d->ptr->exch_gmt_offset();
    return true;
}

}  // extern "C"
