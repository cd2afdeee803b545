#include "engine/retain_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/io_file.h"
#include "engine/memory.h"
#include "platform/bsp_time.h"
#include "platform/model_lock.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr int RETAIN_IMAGE_SIZE = static_cast<int>(MAX_RETAINSPACE);

struct RetainFileState {
    std::uint8_t retain_file_index = 0;
    std::uint64_t check_number = 0;
    std::uint64_t last_time_modified = 0;
    // The image last written or restored: the stop flush compares against it, so
    // changes made through any path (engine, properties, TCP port) are caught.
    std::array<std::uint8_t, MAX_RETAINSPACE> last_image{};
    bool last_image_on_disk = false;
};
constinit RetainFileState rf;

struct Name {
    std::array<char, 128> text;
};
Name file_name(std::uint8_t index) {
    Name n;
    rf_getFileName(n.text.data(), index);
    return n;
}

bool same_as_last_image() {
    ModelLock guard;   // the link threads write retained variables through properties
    const auto mem = IO_retainMemory();
    return std::equal(mem.begin(), mem.end(), rf.last_image.begin());
}

}  // namespace

void rf_getFileName(char* buffer, std::uint8_t index) {
    if (buffer == nullptr) return;
    std::snprintf(buffer, 128, FILE_NAME_PREFIX, index);
}

void rf_setActualFile(std::uint8_t index) {
    if (index >= RETAIN_FILE_COUNT) return;
    rf.retain_file_index = index;
    rf.check_number = 0;
}

std::uint8_t rf_getActualFile() { return rf.retain_file_index; }

int rf_memory2file(std::uint8_t index) {
    if (index >= RETAIN_FILE_COUNT) return -1;
    // Snapshot first: the file and last_image hold the same bytes. Only the
    // copy holds the object-model lock, not the file write.
    {
        ModelLock guard;
        const auto mem = IO_retainMemory();
        std::copy(mem.begin(), mem.end(), rf.last_image.begin());
    }
    rf.last_image_on_disk = IO_fileReplace(file_name(index).text.data(), rf.last_image);
    return rf.last_image_on_disk ? RETAIN_IMAGE_SIZE : -1;
}

int rf_file2memory(std::uint8_t index) {
    if (index >= RETAIN_FILE_COUNT) return -1;
    const Name name = file_name(index);
    File f(std::fopen(name.text.data(), "rb"));
    if (!f) return -1;
    ModelLock guard;
    const auto mem = IO_retainMemory();
    const std::size_t n = std::fread(mem.data(), 1, mem.size(), f.get());
    return n == mem.size() ? RETAIN_IMAGE_SIZE : -1;
}

int bsp_rf_getMostRecentFileIndex() {
    int best = -1;
    timespec best_time{};
    for (int i = 0; i < RETAIN_FILE_COUNT; ++i) {
        const Name name = file_name(static_cast<std::uint8_t>(i));
        struct stat st {};
        if (access(name.text.data(), R_OK) != 0 || stat(name.text.data(), &st) != 0) continue;
        // A truncated image (crash during an old-style write, disk full) is skipped.
        if (!S_ISREG(st.st_mode) || st.st_size != RETAIN_IMAGE_SIZE) continue;
        // Nanoseconds: the stop flush may follow a periodic write within the same second.
        const timespec t = st.st_mtim;
        const bool newer = best < 0 || t.tv_sec > best_time.tv_sec ||
                           (t.tv_sec == best_time.tv_sec && t.tv_nsec >= best_time.tv_nsec);
        if (newer) {
            best = i;
            best_time = t;
        }
    }
    return best;
}

void rf_Reset() {
    // In place: the image is too big for a temporary on the stack.
    std::construct_at(&rf);
}

void rf_Init() {
    rf.check_number = 0;
    rf.last_time_modified = 0;
    IO_ClearRetainModified();
    const int recent = bsp_rf_getMostRecentFileIndex();
    if (recent < 0) {
        IO_RetainMemoryInit();
        rf_setActualFile(0);
        (void)rf_memory2file(0);   // a failed write is printed; the next check writes again
        return;
    }
    rf_setActualFile(static_cast<std::uint8_t>(recent));
    const bool read = rf_file2memory(static_cast<std::uint8_t>(recent)) == RETAIN_IMAGE_SIZE;
    // Vanished or shrank between the size check and the read: start clean.
    ModelLock guard;
    if (!read) IO_RetainMemoryInit();
    const auto mem = IO_retainMemory();
    std::copy(mem.begin(), mem.end(), rf.last_image.begin());
    rf.last_image_on_disk = read;
}

void rf_Check(std::uint64_t check_limit) {
    ++rf.check_number;
    if (rf.check_number <= check_limit && IO_GetRetainModified() <= RETAIN_FILE_MODIFY_LIMIT) return;
    const std::uint64_t now = bsp_time_ms();
    if (now - rf.last_time_modified >= RETAIN_FILE_MIN_INTERVAL_MS) {
        rf.last_time_modified = now;
        (void)rf_memory2file(rf.retain_file_index);   // a failed write is printed; the next check writes again
        rf.retain_file_index = static_cast<std::uint8_t>((rf.retain_file_index + 1) % RETAIN_FILE_COUNT);
    }
    rf.check_number = 0;
    IO_ClearRetainModified();
}

int rf_FlushOnStop() {
    if (rf.last_image_on_disk && same_as_last_image()) return 0;
    const int r = rf_memory2file(rf.retain_file_index);
    rf.retain_file_index = static_cast<std::uint8_t>((rf.retain_file_index + 1) % RETAIN_FILE_COUNT);
    rf.last_time_modified = bsp_time_ms();
    return r == RETAIN_IMAGE_SIZE ? 1 : -1;
}
