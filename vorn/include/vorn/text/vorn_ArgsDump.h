// vorn_ArgsDump: the `args_dump` stream manipulator, an argument vector as
// " argc:N { {arg}, {arg} }". Owns no state; any thread. Must not log.
#pragma once

#include <ostream>

namespace vorn {

struct args_dump {
    args_dump(int argc_, char** argv_) : argc(argc_), argv(argv_) {}

    int argc;
    char** argv;
};

// A null entry is inserted like a null character pointer: the stream's bad
// bit is set and later output is dropped.
std::ostream& operator<<(std::ostream& os, const args_dump& ad);
std::wostream& operator<<(std::wostream& os, const args_dump& ad);

}  // namespace vorn
