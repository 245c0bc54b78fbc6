// Per-thread CPU snapshots for the end-to-end bench and the pthread_create
// wrapper that remembers what each thread was started for. The wrapper runs
// on whichever thread starts a thread and on the new thread's first steps;
// it hands the real pthread_create the same attributes and must never fail
// where the real call would not (an unknown start routine gets no role).
#include "thread_cpu.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

namespace e2e_cpu {

namespace {

std::mutex& roles_lock() {
    static std::mutex lock;
    return lock;
}

std::map<pid_t, std::string>& roles() {
    static std::map<pid_t, std::string> table;
    return table;
}

// One function or object of a file's symbol table.
struct FileSymbol {
    std::uintptr_t value = 0;
    std::uintptr_t size = 0;
    std::string name;
};

// The symbol table (.symtab, local symbols included) of an ELF file, which
// dladdr cannot see: the closure types of lambdas have no linkage, so their
// std::thread state vtables are never exported.
std::vector<FileSymbol> read_symbols(const std::string& path) {
    std::vector<FileSymbol> out;
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < sizeof(Elf64_Ehdr)) return out;
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file.data());
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != ELFCLASS64 ||
        header->e_shoff + header->e_shnum * sizeof(Elf64_Shdr) > file.size())
        return out;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        const Elf64_Shdr& table = sections[i];
        if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum) continue;
        const Elf64_Shdr& names = sections[table.sh_link];
        if (table.sh_offset + table.sh_size > file.size() ||
            names.sh_offset + names.sh_size > file.size())
            continue;
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file.data() + table.sh_offset);
        for (std::size_t k = 0; k < table.sh_size / sizeof(Elf64_Sym); ++k) {
            const Elf64_Sym& sym = symbols[k];
            if (sym.st_size == 0 || sym.st_name >= names.sh_size) continue;
            out.push_back(
                {sym.st_value, sym.st_size, file.c_str() + names.sh_offset + sym.st_name});
        }
    }
    return out;
}

std::string demangled(const char* name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && plain != nullptr ? plain : name;
    std::free(plain);
    return out;
}

// The demangled name of the symbol at `address`, from its file's symbol
// table, else from the exported ones ("" when none is known). The tables
// are read once per file, under the roles' lock.
std::string symbol_at(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0) return std::string();
    if (info.dli_fname != nullptr) {
        static std::map<std::string, std::vector<FileSymbol>> files;
        std::lock_guard<std::mutex> guard(roles_lock());
        auto file = files.find(info.dli_fname);
        if (file == files.end())
            file = files.emplace(info.dli_fname, read_symbols(info.dli_fname)).first;
        const auto offset = reinterpret_cast<std::uintptr_t>(address) -
                            reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        for (const FileSymbol& sym : file->second)
            if (offset >= sym.value && offset < sym.value + sym.size)
                return demangled(sym.name.c_str());
    }
    return info.dli_sname != nullptr ? demangled(info.dli_sname) : std::string();
}

// Without template arguments: "a::B<x::Y>::f" -> "a::B::f".
std::string without_templates(const std::string& text) {
    std::string out;
    int depth = 0;
    for (const char c : text) {
        if (c == '<') ++depth;
        if (depth == 0) out += c;
        if (c == '>' && depth > 0) --depth;
    }
    return out;
}

// "ns::Class::method()" -> "Class::method"; "vtable for ns::Class" -> "Class".
std::string short_name(std::string text) {
    const std::string vtable = "vtable for ";
    const bool type = text.compare(0, vtable.size(), vtable) == 0;
    if (type) text.erase(0, vtable.size());
    text = without_templates(text);
    const std::size_t call = text.find('(');
    if (call != std::string::npos) text.erase(call);
    const std::size_t last = text.rfind("::");
    if (last == std::string::npos) return text;
    if (type) return text.substr(last + 2);
    const std::size_t before = last == 0 ? std::string::npos : text.rfind("::", last - 1);
    return before == std::string::npos ? text : text.substr(before + 2);
}

// std::thread (a start routine in libstdc++, not exported) gives
// pthread_create its state object, whose vtable names the
// lambda or function it runs ("vtable for std::thread::_State_impl<...
// std::tuple<ns::Class::method()::{lambda()#1}> > >"). A channel component's
// lambda captures only `this`, stored right after the state's vtable
// pointer: the component's own vtable then names the channel's class.
std::string role_of(void* (*routine)(void*), void* arg) {
    Dl_info library{};
    if (::dladdr(reinterpret_cast<void*>(routine), &library) == 0 || library.dli_fname == nullptr ||
        std::strstr(library.dli_fname, "libstdc++") == nullptr)
        return short_name(symbol_at(reinterpret_cast<void*>(routine)));
    const std::string state = symbol_at(*static_cast<void**>(arg));
    const std::string tuple = "std::tuple<";
    const std::size_t from = state.find(tuple);
    if (from == std::string::npos) return std::string();
    std::string function = state.substr(from + tuple.size());
    const std::size_t lambda = function.find("::{lambda");
    if (lambda != std::string::npos) function.erase(lambda);
    function = short_name(function);
    if (function == "ZmqComponent::start") {
        void* component = *reinterpret_cast<void**>(static_cast<char*>(arg) + sizeof(void*));
        const std::string type = short_name(symbol_at(*static_cast<void**>(component)));
        if (!type.empty()) return type;
    }
    return function;
}

struct Launch {
    void* (*routine)(void*);
    void* arg;
    std::string role;
};

void* launch(void* raw) {
    std::unique_ptr<Launch> start(static_cast<Launch*>(raw));
    {
        std::lock_guard<std::mutex> guard(roles_lock());
        roles()[current_tid()] = std::move(start->role);
    }
    void* (*routine)(void*) = start->routine;
    void* arg = start->arg;
    start.reset();
    return routine(arg);
}

std::string read_name(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::int64_t thread_cpu_ns(pid_t tid) {
    // The kernel's CPU clock of a thread of this process, as
    // pthread_getcpuclockid builds it from the thread id.
    const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Snapshot snapshot() {
    Snapshot out;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return out;
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (tid <= 0) continue;
        ThreadTime& t = out[tid];
        t.cpu_ns = thread_cpu_ns(tid);
        t.name = read_name(tid);
    }
    ::closedir(dir);
    std::lock_guard<std::mutex> guard(roles_lock());
    for (auto& entry : out) {
        const auto role = roles().find(entry.first);
        if (role != roles().end()) entry.second.role = role->second;
    }
    return out;
}

Snapshot spent(const Snapshot& before, const Snapshot& after) {
    Snapshot out;
    for (const auto& entry : after) {
        ThreadTime t = entry.second;
        const auto was = before.find(entry.first);
        if (was != before.end()) t.cpu_ns -= was->second.cpu_ns;
        out[entry.first] = t;
    }
    return out;
}

}  // namespace e2e_cpu

// Every thread of the process starts here, so that its role is known.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*routine)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    auto* start = new e2e_cpu::Launch{routine, arg, e2e_cpu::role_of(routine, arg)};
    const int rc = real(thread, attr, &e2e_cpu::launch, start);
    if (rc != 0) delete start;
    return rc;
}
