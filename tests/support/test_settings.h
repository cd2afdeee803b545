#pragma once

// Small helpers of the long-running integration tests.

#include <filesystem>
#include <string>

namespace klxtest {

// A positive integer from the environment (run length, seed, rates set by
// hand for long runs), or `fallback` when unset or not positive.
int env_positive_int(const char* name, int fallback);

// The whole file; empty when it cannot be read.
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace klxtest
