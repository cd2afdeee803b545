#include "engine/retain_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "engine/io_file.h"
#include "engine/memory.h"
#include "platform/bsp_time.h"
#include "platform/file_atomic.h"
#include "platform/model_lock.h"
#include "platform/module_state.h"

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
    std::uint64_t min_interval_ms = RETAIN_FILE_MIN_INTERVAL_MS;
    // The image last written or restored: writes compare against it, so changes
    // made through any path (engine, properties, TCP port) are caught and an
    // unchanged image is never written again (a flash card wears out).
    std::array<std::uint8_t, MAX_RETAINSPACE> last_image{};
    bool last_image_on_disk = false;
    // A failing store is reported once, not at every retry.
    bool failing = false;
};
constinit RetainFileState rf;
KLX_MODULE_STATE(rf, "engine/retain_file", rf_Reset);

// The writer state and the files: the main thread's periodic writer and the
// command port's save share them. Taken together with the object-model lock by
// std::lock (the restart path already holds the model lock when it comes here),
// and the model lock is given back before the file is written.
std::mutex writer_mx;

class WriterLock {
public:
    WriterLock() : writer_(writer_mx, std::defer_lock), model_(model_lock(), std::defer_lock) {
        std::lock(writer_, model_);
    }
    // The snapshot is taken: the file write needs only the writer lock.
    void release_model() { model_.unlock(); }

private:
    std::unique_lock<std::mutex> writer_;
    std::unique_lock<OwnedRecursiveMutex> model_;
};

struct Name {
    std::array<char, 128> text;
};
Name file_name(std::uint8_t index) {
    Name n;
    rf_getFileName(n.text.data(), index);
    return n;
}

// Under the writer and the model lock (the link threads write retained
// variables through properties).
bool saved_and_unchanged() {
    const auto mem = IO_retainMemory();
    return rf.last_image_on_disk && std::equal(mem.begin(), mem.end(), rf.last_image.begin());
}

// Writes the image to file `index`; takes the snapshot under both locks, then
// gives the model lock back for the write itself.
int write_image(WriterLock& lock, std::uint8_t index) {
    {
        const auto mem = IO_retainMemory();
        std::copy(mem.begin(), mem.end(), rf.last_image.begin());
    }
    lock.release_model();
    const Name name = file_name(index);
    const bool ok = IO_fileReplace(name.text.data(), rf.last_image);
    rf.last_image_on_disk = ok;
    if (!ok && !rf.failing)
        file_atomic_report(name.text.data());
    else if (ok && rf.failing)
        file_atomic_report_recovered(name.text.data());
    rf.failing = !ok;
    return ok ? RETAIN_IMAGE_SIZE : -1;
}

// Next write goes to the next file of the ring.
void advance_ring() {
    rf.retain_file_index = static_cast<std::uint8_t>((rf.retain_file_index + 1) % RETAIN_FILE_COUNT);
}

}  // namespace

void rf_getFileName(char* buffer, std::uint8_t index) {
    if (buffer == nullptr) return;
    std::snprintf(buffer, 128, FILE_NAME_PREFIX, index);
}

void rf_setActualFile(std::uint8_t index) {
    if (index >= RETAIN_FILE_COUNT) return;
    std::lock_guard lock(writer_mx);
    rf.retain_file_index = index;
    rf.check_number = 0;
}

std::uint8_t rf_getActualFile() {
    std::lock_guard lock(writer_mx);
    return rf.retain_file_index;
}

void rf_setWriteInterval(std::uint64_t ms) {
    std::lock_guard lock(writer_mx);
    rf.min_interval_ms = ms;
}

int rf_memory2file(std::uint8_t index) {
    if (index >= RETAIN_FILE_COUNT) return -1;
    WriterLock lock;
    return write_image(lock, index);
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
    std::lock_guard lock(writer_mx);
    // In place: the image is too big for a temporary on the stack.
    std::construct_at(&rf);
}

void rf_Init() {
    WriterLock lock;
    rf.check_number = 0;
    rf.last_time_modified = 0;
    IO_ClearRetainModified();
    const int recent = bsp_rf_getMostRecentFileIndex();
    if (recent < 0) {
        IO_RetainMemoryInit();
        rf.retain_file_index = 0;
        (void)write_image(lock, 0);   // a failed write is printed; the next check writes again
        return;
    }
    rf.retain_file_index = static_cast<std::uint8_t>(recent);
    const bool read = rf_file2memory(static_cast<std::uint8_t>(recent)) == RETAIN_IMAGE_SIZE;
    // Vanished or shrank between the size check and the read: start clean.
    if (!read) IO_RetainMemoryInit();
    const auto mem = IO_retainMemory();
    std::copy(mem.begin(), mem.end(), rf.last_image.begin());
    rf.last_image_on_disk = read;
}

void rf_Check(std::uint64_t check_limit) {
    WriterLock lock;
    ++rf.check_number;
    if (rf.check_number <= check_limit && IO_GetRetainModified() <= RETAIN_FILE_MODIFY_LIMIT) return;
    rf.check_number = 0;
    IO_ClearRetainModified();
    const std::uint64_t now = bsp_time_ms();
    if (now - rf.last_time_modified < rf.min_interval_ms || saved_and_unchanged()) return;
    rf.last_time_modified = now;
    (void)write_image(lock, rf.retain_file_index);   // a failed write is printed; the next check writes again
    advance_ring();
}

int rf_SaveNow() {
    WriterLock lock;
    if (saved_and_unchanged()) return 0;
    const int r = write_image(lock, rf.retain_file_index);
    advance_ring();
    rf.last_time_modified = bsp_time_ms();
    return r == RETAIN_IMAGE_SIZE ? 1 : -1;
}

int rf_FlushOnStop() { return rf_SaveNow(); }
