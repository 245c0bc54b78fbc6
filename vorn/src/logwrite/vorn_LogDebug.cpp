// Debug categories and subject filters: the category table, enabling and
// clearing categories, the per-category subject filters and descriptions, the
// subject test, and the debug text command the control bus and the
// environment use.
//
// Owns: the debug word g_logDebugFlags (read without a lock by every debug
// statement) and the category table; the filter and description tables of
// the shared LoggerState are used here, under vorn_logger_lock.
// Threads: every thread with debug statements (the subject test), and the
// threads that change debugging (control-bus commands, the environment reader
// at load, the application).
// Must not: take the logger lock on the plain debug-word test. The INFO and
// ERROR lines of these operations are logged with the lock held, which is why
// it is recursive.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/logwrite/internal/vorn_LoggerState.h"
#include "vorn/text/vorn_SubjectPattern.h"

namespace vorn {

// Holds one bit per category. The set_debug overloads only OR bits in, so categories already on
// stay on, and logger_reset_debug stores zero. A set bit says nothing about a filter: that is kept
// per bit in g_log_state.filters, where null means none.
uint32_t g_logDebugFlags = 0;  // constant-initialised: ready before any load-time code

// The row order is relied on: bit_name reads row bit + 1, so rows 1 to 32 must stay in bit order,
// with NONE ahead of them. The combined masks DB_ALL and ALL come after the single bits, and the
// empty name ends the search in category_to_enum, so it must stay last.
const std::pair<const char*, DebugCategory> _deb_categories[36] = {
    {"NONE", DEB_NONE},
    {"INIT", DEB_INIT},
    {"TRACE", DEB_TRACE},
    {"INPUT", DEB_INPUT},
    {"SOCKET_IN", DEB_SOCKET_IN},
    {"QUEUE_IN", DEB_QUEUE_IN},
    {"OUTPUT", DEB_OUTPUT},
    {"SOCKET_OUT", DEB_SOCKET_OUT},
    {"QUEUE_OUT", DEB_QUEUE_OUT},
    {"MAIN", DEB_MAIN},
    {"MSG_INQ", DEB_MSG_INQ},
    {"MSG_RESP", DEB_MSG_RESP},
    {"MSG_UPD", DEB_MSG_UPD},
    {"MSG_IN", DEB_MSG_IN},
    {"MSG_OUT", DEB_MSG_OUT},
    {"TIMER", DEB_TIMER},
    {"TIMER_Q", DEB_TIMER_Q},
    {"DB_LOOKUP", DEB_DB_LOOKUP},
    {"DB_UPDATE", DEB_DB_UPDATE},
    {"DB_DELETE", DEB_DB_DELETE},
    {"DB_INSERT", DEB_DB_INSERT},
    {"JOB1", DEB_JOB1},
    {"JOB2", DEB_JOB2},
    {"RESV0", DEB_RESV0},
    {"RESV1", DEB_RESV1},
    {"RESV2", DEB_RESV2},
    {"RESV3", DEB_RESV3},
    {"RESV4", DEB_RESV4},
    {"RESV5", DEB_RESV5},
    {"RESV6", DEB_RESV6},
    {"RESV7", DEB_RESV7},
    {"APP", DEB_APP},
    {"OPEN", DEB_OPEN},
    {"DB_ALL", DEB_DB_ALL},
    {"ALL", DEB_ALL},
    {"", DEB_NONE},
};

using Detail::g_log_state;
using Detail::LoggerGuard;

namespace {

// Takes a bit from 0 to 31. Bit 0 reads row 1, INIT, and bit 30 reads row 31, APP.
const char* bit_name(int bit) { return _deb_categories[bit + 1].first; }

// Lowest set bit of a non-zero category, 0-based.
int lowest_bit(uint32_t category) { return ffs(static_cast<int>(category)) - 1; }

// Filters are stored in upper case and is_debug raises the subject too, which makes matching
// ignore case. The caller owns the result and releases it with free; null means the allocation
// failed.
char* upper_dup(const std::string& s) {
    char* p = static_cast<char*>(malloc(s.size() + 1));
    if (p == nullptr) return nullptr;
    for (size_t i = 0; i < s.size(); ++i)
        p[i] = static_cast<char>(toupper(static_cast<unsigned char>(s[i])));
    p[s.size()] = '\0';
    return p;
}

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

const char* const s_dashes = "---------------------------------------------";

// Call with vorn_logger_lock held, as change_debug does: the strings read here are freed by other
// threads under that lock.
std::string debug_listing() {
    std::string out = "The following filter descriptions are defined\n";
    out += s_dashes;
    out += "\n";
    for (int bit = 0; bit < 32; ++bit) {
        if (g_log_state.filt_info[bit] == nullptr) continue;
        out += "  Debug Cat: ";
        out += bit_name(bit);
        out += "  Filt Info: [";
        out += g_log_state.filt_info[bit];
        out += "]\n";
    }
    out += "\nThe following DEBUGS are set for this process\n";
    out += s_dashes;
    out += "\n";
    uint32_t flags = __atomic_load_n(&g_logDebugFlags, __ATOMIC_RELAXED);
    for (int bit = 0; bit < 32; ++bit) {
        if ((flags & (1u << bit)) == 0) continue;
        out += "  Debug Cat: ";
        out += bit_name(bit);
        // The number shown is the bit plus one, which is also the category's table row: bit 0
        // prints as INIT[1].
        out += "[" + std::to_string(bit + 1) + "] ";
        out += " Filt: [";
        out += g_log_state.filters[bit] != nullptr ? g_log_state.filters[bit] : "{None}";
        out += "]\n";
    }
    return out;
}

}  // namespace

void Logger::set_debug() { set_debug(DEB_APP); }

// Turns on every bit in the mask without a filter, dropping a filter set earlier for it. DEB_NONE
// changes nothing.
void Logger::set_debug(DebugCategory category) {
    LoggerGuard guard(vorn_logger_lock);
    for (int bit = 0; bit < 32; ++bit) {
        if ((category & (1u << bit)) == 0) continue;
        free(g_log_state.filters[bit]);
        g_log_state.filters[bit] = nullptr;
        VORN_INFO("Debug set for category: " << bit_name(bit));
    }
    __atomic_fetch_or(&g_logDebugFlags, static_cast<uint32_t>(category), __ATOMIC_RELAXED);
}

// Each bit gets its own copy of the filter, so that one category's can later be freed or replaced
// without touching another's.
void Logger::set_debug(DebugCategory category, const std::string& filter) {
    LoggerGuard guard(vorn_logger_lock);
    char* upper = upper_dup(filter);
    uint32_t noted = 0;
    for (int bit = 0; bit < 32 && upper != nullptr; ++bit) {
        if ((category & (1u << bit)) == 0) continue;
        // Copied before the old filter is freed, so a failed allocation leaves this bit's earlier
        // filter in place.
        char* copy = strdup(upper);
        if (copy == nullptr) {
            VORN_ERROR("Logger::set_debug malloc err:" << errno);
            break;
        }
        free(g_log_state.filters[bit]);
        g_log_state.filters[bit] = copy;
        // Only bits whose filter was stored are collected. If the third of four copies fails, the
        // first two categories are still turned on below and the last two are left as they were.
        noted |= 1u << bit;
        VORN_INFO("Debug set for cat: " << bit_name(bit) << " filt: " << upper);
    }
    if (upper == nullptr) VORN_ERROR("Logger::set_debug malloc err:" << errno);
    free(upper);
    __atomic_fetch_or(&g_logDebugFlags, noted, __ATOMIC_RELAXED);
}

// The lock is held through the match, since another thread could otherwise free the filter while
// it is read. With several bits given, the lowest one picks the filter: 0x6 uses bit 1.
bool Logger::is_debug(DebugCategory category, const std::string& subject) {
    LoggerGuard guard(vorn_logger_lock);
    // Also turns away a zero category, for which lowest_bit would give -1 as the index below.
    if ((__atomic_load_n(&g_logDebugFlags, __ATOMIC_RELAXED) & category) == 0) return false;
    const char* filter = g_log_state.filters[lowest_bit(category)];
    // True is returned only for a filter that matched; a category that is on without one gives
    // false here.
    if (filter == nullptr) return false;
    std::string upper(subject);
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return multisubjcmp(upper.c_str(), filter);
}

void Logger::set_filt_info(DebugCategory category, const std::string& filt_info) {
    // Zero has no lowest bit, and the index would be -1.
    if (category == 0) return;
    LoggerGuard guard(vorn_logger_lock);
    char* copy = strdup(filt_info.c_str());
    if (copy == nullptr) {
        VORN_ERROR("Logger::set_filt_info malloc err:" << errno);
        return;
    }
    int bit = lowest_bit(category);
    free(g_log_state.filt_info[bit]);
    g_log_state.filt_info[bit] = copy;
}

void Logger::clr_filt_info(DebugCategory category) {
    if (category == 0) return;
    LoggerGuard guard(vorn_logger_lock);
    int bit = lowest_bit(category);
    free(g_log_state.filt_info[bit]);
    g_log_state.filt_info[bit] = nullptr;
}

// The match is exact and case-sensitive. The search starts after NONE, so that name is reported as
// invalid, and DEB_NONE as a result always means not found.
DebugCategory Logger::category_to_enum(const std::string& cat) {
    for (int i = 1; _deb_categories[i].first[0] != '\0'; ++i)
        if (cat == _deb_categories[i].first) return _deb_categories[i].second;
    VORN_ERROR("Invalid debug category: " << cat);
    return DEB_NONE;
}

// Each part given ends in a space: DEB_APP with filter "A.B" yields "cat:APP flt:A.B ", and
// neither part yields an empty string.
std::string Logger::to_string(DebugCategory category, const std::string& filter) {
    std::string out;
    if (category != 0) {
        out += "cat:";
        out += bit_name(lowest_bit(category));
        out += ' ';
    }
    if (!filter.empty()) {
        out += "flt:";
        out += filter;
        out += ' ';
    }
    return out;
}

// ---- framework-internal control -------------------------------------------

namespace Detail {

void logger_reset_debug() {
    LoggerGuard guard(vorn_logger_lock);
    for (int bit = 0; bit < 32; ++bit) {
        free(g_log_state.filters[bit]);
        free(g_log_state.filt_info[bit]);
        g_log_state.filters[bit] = nullptr;
        g_log_state.filt_info[bit] = nullptr;
    }
    __atomic_store_n(&g_logDebugFlags, 0u, __ATOMIC_RELAXED);
}

// "DEBUG DB_ALL orders" skips the first word, takes DB_ALL as the name and "orders" as the filter.
// The leading word may be left out.
std::string change_debug(const std::string& body) {
    if (body == "CLEAR") {
        Logger::clear_debug();
        return "Debug's cleared";
    }
    if (body == "PRINT") {
        LoggerGuard guard(vorn_logger_lock);
        return debug_listing();
    }
    size_t pos = 0;
    if (body.size() > 5 && body.compare(0, 5, "DEBUG") == 0)
        while (pos < body.size() && !is_space(body[pos])) ++pos;
    while (pos < body.size() && is_space(body[pos])) ++pos;
    if (pos == body.size()) {
        Logger::set_debug(DEB_APP);
        return "Debug set for non-category debug information";
    }
    size_t end = pos;
    while (end < body.size() && !is_space(body[end])) ++end;
    std::string name = body.substr(pos, end - pos);
    while (end < body.size() && is_space(body[end])) ++end;
    // Everything after the name is the filter, inner and trailing spaces included.
    std::string filter = body.substr(end);

    DebugCategory bits = Logger::category_to_enum(name);
    if (bits == DEB_NONE) return "Invalid debug category: DEB_" + name;
    if (!filter.empty()) {
        Logger::set_debug(bits, filter);
        return "Debug set for DEB_" + name + " filter: " + filter;
    }
    Logger::set_debug(bits);
    return "Debug set for DEB_" + name;
}

}  // namespace Detail

}  // namespace vorn
