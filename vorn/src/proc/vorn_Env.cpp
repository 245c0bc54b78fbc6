// vorn_Env: the environment cache behind vorn::getenv and vorn::getenv_int.
// Owns a snapshot of the process environment in two ordered maps (exact and
// case-insensitive), built by whichever thread calls first and freed by an
// exit clean-up. Every call, the snapshot and the clean-up run under one leaf
// mutex; nothing else is locked while it is held. It never writes the process
// environment.
#include "vorn/proc/vorn_Env.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

#include "vorn/log/internal/vorn_LoadOrder.h"
#include "vorn/sys/vorn_Lockable.h"

namespace vorn {

namespace {

struct CaseCompare {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};

struct iCaseCompare {
    bool operator()(const char* a, const char* b) const {
        for (;; ++a, ++b) {
            int ca = std::toupper(static_cast<unsigned char>(*a));
            int cb = std::toupper(static_cast<unsigned char>(*b));
            if (ca != cb) return ca < cb;
            if (ca == 0) return false;
        }
    }
};

typedef std::map<const char*, std::string, CaseCompare> ExactMap;
typedef std::map<const char*, std::string, iCaseCompare> ICaseMap;

pthread_mutex_t g_mx = PTHREAD_MUTEX_INITIALIZER;
ExactMap* g_data = nullptr;
ICaseMap* g_idata = nullptr;
bool g_deleted = false;

// Frees the snapshot; the name copies are owned by the exact map.
void free_maps(ExactMap* data, ICaseMap* idata) {
    delete idata;
    if (data != nullptr) {
        for (auto& entry : *data) std::free(const_cast<char*>(entry.first));
        delete data;
    }
}

void build_snapshot() {
    ExactMap* data = new ExactMap;
    ICaseMap* idata = new ICaseMap;
    try {
        for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
            const char* entry = *env;
            const char* eq = std::strchr(entry, '=');
            if (eq == nullptr) continue;
            char* name = strndup(entry, static_cast<size_t>(eq - entry));
            if (name == nullptr) throw std::bad_alloc();
            std::pair<ExactMap::iterator, bool> ins;
            try {
                ins = data->emplace(name, std::string(eq + 1));
            } catch (...) {
                std::free(name);
                throw;
            }
            if (!ins.second) {
                // The first entry for a name wins.
                std::free(name);
                continue;
            }
            idata->emplace(name, std::string(eq + 1));
        }
    } catch (...) {
        free_maps(data, idata);
        throw;
    }
    g_data = data;
    g_idata = idata;
}

// Answers from the snapshot: exact name first, then ignoring case.
bool getenv_impl(const char* name, std::string& value) {
    if (g_data == nullptr) build_snapshot();
    ExactMap::const_iterator it = g_data->find(name);
    if (it != g_data->end()) {
        value = it->second;
        return true;
    }
    ICaseMap::const_iterator iit = g_idata->find(name);
    if (iit != g_idata->end()) {
        value = iit->second;
        return true;
    }
    return false;
}

// Name part of an environment entry equal to `name`, exactly or ignoring case.
bool name_equals(const char* entry, size_t name_len, const char* name, bool ignore_case) {
    if (std::strlen(name) != name_len) return false;
    return ignore_case ? strncasecmp(entry, name, name_len) == 0
                       : std::strncmp(entry, name, name_len) == 0;
}

// After the clean-up: the same rule over the live environment.
bool getenv_impl_deleted(const char* name, std::string& value) {
    const char* first_icase = nullptr;
    for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
        const char* entry = *env;
        const char* eq = std::strchr(entry, '=');
        if (eq == nullptr) continue;
        size_t len = static_cast<size_t>(eq - entry);
        if (name_equals(entry, len, name, false)) {
            value = eq + 1;
            return true;
        }
        if (first_icase == nullptr && name_equals(entry, len, name, true)) first_icase = eq + 1;
    }
    if (first_icase == nullptr) return false;
    value = first_icase;
    return true;
}

bool lookup(const char* name, std::string& value) {
    if (name == nullptr) return false;
    ScopedLock<pthread_mutex_t> guard(g_mx);
    return g_deleted ? getenv_impl_deleted(name, value) : getenv_impl(name, value);
}

struct deleter {
    ~deleter() {
        ExactMap* data;
        ICaseMap* idata;
        {
            ScopedLock<pthread_mutex_t> guard(g_mx);
            data = g_data;
            idata = g_idata;
            g_data = nullptr;
            g_idata = nullptr;
            g_deleted = true;
        }
        free_maps(data, idata);
    }
};

deleter g_deleter VORN_LOAD_STEP(load_order::ENVIRONMENT_SNAPSHOT);

}  // namespace

std::string getenv(const char* name) {
    std::string value;
    lookup(name, value);
    return value;
}

std::string getenv(const char* name, const char* defval) {
    std::string value;
    if (lookup(name, value)) return value;
    return defval != nullptr ? std::string(defval) : std::string();
}

std::string getenv(const char* name, const std::string& defval) {
    std::string value;
    if (lookup(name, value)) return value;
    return defval;
}

int getenv_int(const char* name, int defval) {
    std::string value;
    if (!lookup(name, value)) return defval;
    return static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
}

}  // namespace vorn
