// vorn_HostInfo: what the host says about itself: its system type (from
// HXQ_SYS_TYPE or marker files), its cluster and its location (from an info
// file or marker files), each worked out once per process and cached; the
// printed codes of clusters and locations, and the location reader.
//
// Owns: the three cached values and the base directory of the host files
// (default "/etc/hxq/"). Threads: any; the caches are atomic ints, the base
// directory is guarded by a leaf mutex. Must not: write any host file.
#pragma once

#include <istream>
#include <ostream>
#include <string>

namespace vorn {

enum SystemType {
    SYSTEM_TYPE_UNKNOWN = 0,
    SYSTEM_TYPE_DEV = 1,
    SYSTEM_TYPE_STAGE = 2,
    SYSTEM_TYPE_PROD = 3,
};

enum SystemCluster {
    SYSTEM_CLUSTER_UNKNOWN = 0,
    SYSTEM_CLUSTER_A = 1,
    SYSTEM_CLUSTER_B = 2,
    SYSTEM_CLUSTER_C = 3,
    SYSTEM_CLUSTER_D = 4,
    SYSTEM_CLUSTER_ANY = 9,
};

enum SystemLocation {
    SYSTEM_LOCATION_UNKNOWN = 0,
    SYSTEM_LOCATION_NJ = 1,
    SYSTEM_LOCATION_VA = 2,
    SYSTEM_LOCATION_SYD = 100,
    SYSTEM_LOCATION_NRT = 200,
    SYSTEM_LOCATION_LHR = 300,
    SYSTEM_LOCATION_HKG = 400,
    SYSTEM_LOCATION_FRA = 500,
};

SystemType get_system_type();
SystemCluster get_system_cluster();
SystemLocation get_system_location();

// Directory holding the marker files ("prod", "stage", "a_site", "b_site")
// and "info"; "/etc/hxq/" unless set. The value is used as a prefix, so it
// ends with '/'. Setting it forgets the values worked out so far, since they
// came from the old directory.
std::string get_host_info_dir();
void set_host_info_dir(const std::string& dir);

std::ostream& operator<<(std::ostream& os, SystemCluster cluster);
std::ostream& operator<<(std::ostream& os, SystemLocation location);
// Reads one word; "a", "b", "syd", "nrt", "lhr", "hkg" or "fra" in any case,
// anything else gives SYSTEM_LOCATION_UNKNOWN.
std::istream& operator>>(std::istream& is, SystemLocation& location);

}  // namespace vorn
