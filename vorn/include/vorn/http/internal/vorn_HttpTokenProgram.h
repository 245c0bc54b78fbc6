// vorn_HttpTokenProgram: runs the authentication service's token program and
// collects what it prints. For HttpPrincipal only. Any thread; each call has
// its own pipe and child.
#pragma once

#include <string>

#include "vorn/text/vorn_DynBuffer.h"

namespace vorn {
namespace http_detail {

// The program to run: $GKX_TOKEN_BINARY as it was at the first call, else
// the default path. Read once per process.
const std::string& token_program_path();

// Runs `path` with the arguments (default path, "", "system"), no shell,
// standard output into a close-on-exec pipe and every other descriptor
// inherited, and reads its whole output into `out`, waiting at most
// `timeout_ms` for output and exit together. 0 when it exited with status 0;
// otherwise the pipe, fork or read error (110 on time-out: the child is
// killed and reaped), the non-zero exit status (1 when it could not be
// started), or -1 for a child ended by a signal. Logs failures at ERROR,
// never the output.
int run_token_program(const std::string& path, unsigned timeout_ms, DynBuffer* out);

}  // namespace http_detail
}  // namespace vorn
