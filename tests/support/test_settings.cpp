/*
 * Reads a positive integer from the environment, else a fallback, and a whole file as bytes.
 */
#include "support/test_settings.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace klxtest {

int env_positive_int(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    // Non-numeric or empty text parses as 0, so it falls back too.
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

std::string read_whole_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace klxtest
