// vorn_HostInfo: the host's system type, cluster and location.
//
// Owns: three cached values (0 until worked out; 0 is never kept, so an
// unknown location is worked out again on every call) and the base directory
// of the host files. Threads: any. Concurrent first calls may each work a value
// out; they reach the same result and the cache store is one atomic int. The
// base directory's mutex is a leaf. Must not: write any host file.
#include "vorn/proc/vorn_HostInfo.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/sys/vorn_Lockable.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

namespace {

std::atomic<int> s_sys_type{0};
std::atomic<int> s_sys_cluster{0};
std::atomic<int> s_sys_location{0};

// Printed codes of the known locations, in the order the reader tries them.
struct LocationCode {
    const char* code;
    SystemLocation value;
};
const LocationCode kLocationCodes[] = {{"a", SYSTEM_LOCATION_NJ},    {"b", SYSTEM_LOCATION_VA},
                                       {"syd", SYSTEM_LOCATION_SYD}, {"nrt", SYSTEM_LOCATION_NRT},
                                       {"lhr", SYSTEM_LOCATION_LHR}, {"hkg", SYSTEM_LOCATION_HKG},
                                       {"fra", SYSTEM_LOCATION_FRA}};

pthread_mutex_t s_dir_mx = PTHREAD_MUTEX_INITIALIZER;
// Heap-held and never freed, so it outlives every static destructor.
std::string* s_dir = nullptr;

bool host_file_exists(const char* name) {
    return ::access((get_host_info_dir() + name).c_str(), F_OK) == 0;
}

// The location named by the info file's site_code line, or UNKNOWN.
SystemLocation location_from_info() {
    std::ifstream in(get_host_info_dir() + "info");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> pieces;
        split(std::back_inserter(pieces), line.c_str(), '=', true, true);
        if (pieces.size() != 2 || strcasecmp(pieces[0].c_str(), "site_code") != 0) continue;
        std::istringstream value(pieces[1]);
        SystemLocation loc = SYSTEM_LOCATION_UNKNOWN;
        value >> loc;
        return loc;  // an unknown code also ends the reading
    }
    return SYSTEM_LOCATION_UNKNOWN;
}

}  // namespace

std::string get_host_info_dir() {
    ScopedLock<pthread_mutex_t> guard(s_dir_mx);
    return s_dir != nullptr ? *s_dir : std::string("/etc/hxq/");
}

void set_host_info_dir(const std::string& dir) {
    {
        ScopedLock<pthread_mutex_t> guard(s_dir_mx);
        if (s_dir == nullptr)
            s_dir = new std::string(dir);
        else
            *s_dir = dir;
    }
    s_sys_type.store(0);
    s_sys_cluster.store(0);
    s_sys_location.store(0);
}

// The cached value, worked out by `compute` while it is 0; 0 is never kept.
template <class Compute>
int cached(std::atomic<int>& cache, Compute compute) {
    int v = cache.load();
    if (v != 0) return v;
    v = compute();
    if (v != 0) cache.store(v);
    return v;
}

SystemType get_system_type() {
    return static_cast<SystemType>(cached(s_sys_type, [] {
        if (const char* v = std::getenv("HXQ_SYS_TYPE"))
            return strcasecmp(v, "prod") == 0 ? SYSTEM_TYPE_PROD : SYSTEM_TYPE_STAGE;
        if (host_file_exists("prod")) return SYSTEM_TYPE_PROD;
        if (host_file_exists("stage")) return SYSTEM_TYPE_STAGE;
        return SYSTEM_TYPE_DEV;
    }));
}

SystemCluster get_system_cluster() {
    return static_cast<SystemCluster>(cached(s_sys_cluster, [] {
        if (get_system_type() != SYSTEM_TYPE_PROD) return SYSTEM_CLUSTER_C;
        return host_file_exists("b_site") ? SYSTEM_CLUSTER_B : SYSTEM_CLUSTER_A;
    }));
}

SystemLocation get_system_location() {
    return static_cast<SystemLocation>(cached(s_sys_location, [] {
        const SystemLocation from_info = location_from_info();
        if (from_info != SYSTEM_LOCATION_UNKNOWN) return from_info;
        if (host_file_exists("b_site")) return SYSTEM_LOCATION_VA;
        if (host_file_exists("a_site")) return SYSTEM_LOCATION_NJ;
        return SYSTEM_LOCATION_UNKNOWN;
    }));
}

std::ostream& operator<<(std::ostream& os, SystemCluster cluster) {
    switch (cluster) {
        case SYSTEM_CLUSTER_A:
            return os << "a";
        case SYSTEM_CLUSTER_B:
            return os << "b";
        case SYSTEM_CLUSTER_C:
            return os << "c";
        case SYSTEM_CLUSTER_D:
            return os << "d";
        default:  // decimal whatever the stream's base
            return os << std::to_string(static_cast<int>(cluster));
    }
}

std::ostream& operator<<(std::ostream& os, SystemLocation location) {
    if (location == SYSTEM_LOCATION_UNKNOWN) return os << "?";
    for (const LocationCode& c : kLocationCodes)
        if (c.value == location) return os << c.code;
    return os << std::to_string(static_cast<int>(location));  // decimal whatever the base
}

std::istream& operator>>(std::istream& is, SystemLocation& location) {
    std::string word;
    is >> word;
    location = SYSTEM_LOCATION_UNKNOWN;
    for (const LocationCode& c : kLocationCodes) {
        if (strcasecmp(word.c_str(), c.code) == 0) {
            location = c.value;
            break;
        }
    }
    return is;
}

}  // namespace vorn
