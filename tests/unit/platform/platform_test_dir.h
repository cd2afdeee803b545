/*
 * The constructor creates a uniquely named directory under the system temp path and, if asked,
 * makes it the working directory. The destructor restores the earlier working directory before
 * deleting the tree, so the deletion never removes the directory the process is standing in. read
 * and write are static helpers that take or replace a whole file in binary mode.
 */
#pragma once

// Fresh temporary directory, optionally made the working directory for the
// test's lifetime (the EEPROM image lives in the working directory).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class PlatformTestDir {
public:
    explicit PlatformTestDir(bool enter = false)
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "klx_platform_XXXXXX").string();
        // mkdtemp rewrites the XXXXXX inside tmpl, so after success tmpl holds the created path;
        // on failure the test process aborts.
        if (mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        dir_ = tmpl;
        if (enter) {
            old_ = std::filesystem::current_path();
            std::filesystem::current_path(dir_);
        }
    }
    ~PlatformTestDir()
    {
        // old_ stays empty when the directory was not entered, which skips the restore.
        if (!old_.empty())
            std::filesystem::current_path(old_);
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir_, ec);
    }
    PlatformTestDir(const PlatformTestDir&) = delete;
    PlatformTestDir& operator=(const PlatformTestDir&) = delete;

    const std::filesystem::path& path() const { return dir_; }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

    static std::string read(const std::filesystem::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write(const std::filesystem::path& p, const std::string& content)
    {
        std::ofstream(p, std::ios::binary) << content;
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path old_;
};
