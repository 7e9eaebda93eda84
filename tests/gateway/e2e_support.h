// Small helpers shared by the end-to-end tests: a private temporary folder, whole-file reads and
// plain TCP connections to a loopback port.
#pragma once

#include <filesystem>
#include <string>

#include "base/fd.h"

namespace vantrel::testing {

// Makes a new folder /tmp/<prefix>-XXXXXX; an empty path when it cannot be made. The caller
// removes it.
std::filesystem::path MakeTempDir(const std::string& prefix);

// The whole content of the file at p; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);

// A TCP connection to 127.0.0.1:port, or an invalid descriptor when it cannot be made.
UniqueFd Connect(int port);

}  // namespace vantrel::testing
