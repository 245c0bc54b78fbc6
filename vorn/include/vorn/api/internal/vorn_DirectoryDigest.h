// vorn_DirectoryDigest (private): what the directory's record sources share: the
// MD5 digest of deployment and version-set ids. Stateless; any thread.
#pragma once

#include <string>

#include "vorn/api/vorn_Directory.h"

namespace vorn {

// Lower-case hexadecimal MD5 digest of the bytes (32 characters).
std::string directory_md5_hex(const std::string& bytes);

}  // namespace vorn
