#pragma once

// A tiny tmpfs that a test fills to the last byte, mounted in a mount
// namespace of its own so that nothing else on the host sees it. Needs root
// (CAP_SYS_ADMIN); the reason is given otherwise so the test can skip.

#include <filesystem>
#include <functional>
#include <string>

namespace klxtest {

// Runs fn on a thread of its own whose working directory is a fresh tmpfs of
// `bytes` mounted over `dir` (visible to that thread and to processes it
// starts only). false with the reason in `why` when it cannot be made.
bool run_on_tmpfs(const std::filesystem::path& dir, std::size_t bytes, const std::function<void()>& fn,
                  std::string* why);

// Fills the file system of `dir` with a file until no byte is left.
void fill_file_system(const std::filesystem::path& dir);

}  // namespace klxtest
