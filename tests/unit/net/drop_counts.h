#pragma once

// The drop counters that are not 0, as "path.reason" -> count, so that a test
// states exactly which drops one input caused.

#include <map>
#include <string>
#include <vector>

#include "net/link_drops.h"

namespace drop_test {

using Counts = std::map<std::string, uint64_t>;

// One malformed input and the counter it must bump.
struct Case {
    const char* name;
    std::vector<uint8_t> input;
    const char* counter;   // "path.reason"
};

inline Counts counted()
{
    Counts out;
    for (int p = 0; p < DROP_PATH_COUNT; ++p)
        for (int r = 0; r < DROP_REASON_COUNT; ++r) {
            const auto path = static_cast<LINK_DROP_PATH>(p);
            const auto reason = static_cast<LINK_DROP_REASON>(r);
            if (const uint64_t n = link_drops_get(path, reason))
                out[std::string(link_drops_path_name(path)) + "." + link_drops_reason_name(reason)] = n;
        }
    return out;
}

}  // namespace drop_test
