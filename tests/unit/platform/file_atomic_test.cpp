/*
 * Tests the write-to-temp-then-rename helpers: file_atomic_replace for a whole buffer,
 * file_atomic_write with a fill callback given the open descriptor, file_atomic_pwrite for writing
 * at an offset inside that callback, and file_atomic_remove_stale for clearing leftover temp
 * files. The temp file is the target path plus ".tmp", so each test checks both the target's
 * contents and that no temp remains.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_atomic.h"
#include "platform_test_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(FileAtomic, ReplacesContentsAndOverwritesAStrayTempFileFromACrash)
{
    PlatformTestDir dir;
    const std::string path = dir.file("data.bin");
    PlatformTestDir::write(path, "old contents, longer than the new ones");
    // A crash between the temp write and the rename left this behind.
    PlatformTestDir::write(path + ".tmp", "half-written garbage from an earlier crash");

    // The stray temp is overwritten rather than blocking the save, and the longer old contents
    // leave no tail behind "new".
    ASSERT_TRUE(file_atomic_replace(path.c_str(), "new", 3));
    EXPECT_EQ(PlatformTestDir::read(path), "new");
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    // Null data with zero length is accepted and yields an empty file; null with a nonzero length
    // fails.
    ASSERT_TRUE(file_atomic_replace(path.c_str(), nullptr, 0));
    EXPECT_EQ(fs::file_size(path), 0u);
}

// A kill between the temp write and the rename left the temp file until the
// next save of that very name, which may never come.
TEST(FileAtomic, StaleTempFilesAreRemovedAndNothingElse)
{
    PlatformTestDir dir;
    struct Entry {
        const char* name;
        bool directory;
        bool removed;
    };
    // Only regular files named by a nonempty stem followed by a ".tmp" ending are removed, so two
    // of the six entries go.
    const Entry entries[] = {
        {"configuration.json.tmp", false, true},
        {"r_tempfile_2.tmp", false, true},
        {"configuration.json", false, false},
        {".tmp", false, false},           // no name before the suffix: not ours
        {"notes.tmp.txt", false, false},
        {"web.tmp", true, false},         // directories are left alone
    };
    for (const Entry& e : entries) {
        if (e.directory)
            fs::create_directory(dir.file(e.name));
        else
            PlatformTestDir::write(dir.file(e.name), "x");
    }
    // Static because the callback is a capture-less lambda used as a plain function pointer and
    // cannot capture a local.
    static std::vector<std::string> reported;
    reported.clear();
    EXPECT_EQ(file_atomic_remove_stale(dir.path().c_str(), [](const char* p) { reported.emplace_back(p); }), 2);
    for (const Entry& e : entries)
        EXPECT_EQ(fs::exists(dir.file(e.name)), !e.removed) << e.name;
    EXPECT_EQ(reported.size(), 2u);
    // A missing directory removes nothing, and a null callback is accepted.
    EXPECT_EQ(file_atomic_remove_stale(dir.file("missing").c_str(), nullptr), 0);
}

TEST(FileAtomic, FailedFillKeepsTheOldFileAndRemovesTheTempFile)
{
    PlatformTestDir dir;
    const std::string path = dir.file("data.bin");
    PlatformTestDir::write(path, "old");
    // A fill that returns false aborts the save: the old file stays and the temp is deleted.
    EXPECT_FALSE(file_atomic_write(path.c_str(), [](int, void*) { return false; }, nullptr));
    EXPECT_EQ(PlatformTestDir::read(path), "old");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(FileAtomic, UnwritableDirectoryOrBadArgumentsFailWithoutTouchingAnything)
{
    PlatformTestDir dir;
    const std::string missing = dir.file("no_such_dir/data.bin");
    EXPECT_FALSE(file_atomic_replace(missing.c_str(), "x", 1));
    EXPECT_FALSE(fs::exists(dir.file("no_such_dir")));
    EXPECT_FALSE(file_atomic_replace(nullptr, "x", 1));
    EXPECT_FALSE(file_atomic_replace("", "x", 1));
    EXPECT_FALSE(file_atomic_replace(dir.file("a").c_str(), nullptr, 1));
    EXPECT_FALSE(file_atomic_write(dir.file("a").c_str(), nullptr, nullptr));
    // Nothing at all, temp or directory, was created by the failed calls.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FileAtomic, WriteAtAnOffsetLeavesAZeroGapBefore)
{
    PlatformTestDir dir;
    const std::string path = dir.file("image.bin");
    ASSERT_TRUE(file_atomic_write(
        path.c_str(), [](int fd, void*) { return file_atomic_pwrite(fd, "AB", 2, 5); }, nullptr));
    EXPECT_EQ(PlatformTestDir::read(path), std::string(5, '\0') + "AB");
}

}  // namespace
