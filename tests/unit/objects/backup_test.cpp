// Backup and restore: the order of the ReinitializeDevice states, what a
// backup reads back into a restore, and the check of each file that keeps a
// damaged restore away from the controller's files.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "objects/backup.h"
#include "settings/device_params.h"
#include "support/clean_state.h"
#include "support/fake_clock.h"
#include "support/process_runner.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Two configuration documents that differ only in device_instance. The restore tests back up
// kOriginal, put kChanged in its place, and compare the file text to tell whether a commit brought
// the backed-up copy back.
constexpr const char* kOriginal = R"({"il_conf": {}, "bacnet_conf": {"device_instance": 7}})";
constexpr const char* kChanged = R"({"il_conf": {}, "bacnet_conf": {"device_instance": 8}})";

// Each test works in a fresh temporary directory made the working directory, so the relative file
// names the backup code uses land there. SetUp fills it with the files a backup collects, and
// TearDown ends any session and returns to the old directory.
class BackupTest : public klx_test::CleanStateTest {
protected:
    void SetUp() override
    {
        CleanStateTest::SetUp();
        old_cwd_ = std::filesystem::current_path();
        // The directory changes before LoadConfig and the writes so that eeprom.bin and the JSON
        // and journal files are created inside the temporary directory. The old path is kept so
        // TearDown can go back to it.
        std::filesystem::current_path(dir_.path());
        ASSERT_TRUE(LoadConfig());   // a valid parameter record (eeprom.bin made with the defaults)
        dir_.write("configuration.json", kOriginal);
        dir_.write("equipment.json", R"({"description": "x"})");
        dir_.write("trendlogs.json", R"({"trend_logs": []})");
        dir_.write("trendlog_20_1.dat", "journal");
        dir_.write("trendlog_journal.dat", "shared journal");
    }
    void TearDown() override
    {
        // Reset comes first so a session left open by a failed assertion does not carry into the
        // next test.
        Backup_Reset();
        std::filesystem::current_path(old_cwd_);
        CleanStateTest::TearDown();
    }

    // Sizes the buffer from Backup_File_Size and expects one read at offset 0 to return all of it.
    // This only gives data while a backup session holds its snapshot, since after Backup_End the
    // size reads 0.
    static Bytes read_back(unsigned index)
    {
        Bytes out(Backup_File_Size(index));
        EXPECT_EQ(Backup_File_Read(index, 0, out.data(), static_cast<std::uint32_t>(out.size())), out.size());
        return out;
    }
    // Runs one full backup session: start, read every index in order, end. The result has
    // BACKUP_FILE_COUNT entries indexed like BackupFile and can be handed straight to write_all.
    static std::vector<Bytes> backup()
    {
        EXPECT_EQ(Backup_Start(), BACKUP_OK);
        std::vector<Bytes> files;
        for (unsigned i = 0; i < BACKUP_FILE_COUNT; ++i)
            files.push_back(read_back(i));
        EXPECT_EQ(Backup_End(), BACKUP_OK);
        return files;
    }
    static void write_all(const std::vector<Bytes>& files)
    {
        for (unsigned i = 0; i < files.size(); ++i) {
            // Two writes, as a client sends them: the first at 0, the rest after it.
            const auto half = static_cast<std::uint32_t>(files[i].size() / 2);
            // For a 9-byte file half is 4, so bytes 0..3 go at offset 0 and bytes 4..8 at offset
            // 4. The restore must accept a write that starts at the current end. An empty file
            // gives two zero-length writes.
            EXPECT_EQ(Backup_File_Write(i, 0, files[i].data(), half), static_cast<int>(half));
            EXPECT_EQ(Backup_File_Write(i, half, files[i].data() + half,
                                        static_cast<std::uint32_t>(files[i].size() - half)),
                      static_cast<int>(files[i].size() - half));
        }
    }

    klxtest::TempDir dir_;
    std::filesystem::path old_cwd_;
};

// Walks the session rules. Ending or aborting while idle is denied, and writes are refused outside
// a restore. A backup blocks a restore, and a restore blocks a backup. Abort returns the state to
// idle.
TEST_F(BackupTest, StatesFollowTheProcedureAndRefuseWhatIsOutOfOrder)
{
    EXPECT_EQ(Backup_End(), ERROR_CODE_SERVICE_REQUEST_DENIED);
    EXPECT_EQ(Restore_End(), ERROR_CODE_SERVICE_REQUEST_DENIED);
    EXPECT_EQ(Restore_Abort(), ERROR_CODE_SERVICE_REQUEST_DENIED);
    const std::uint8_t byte = 1;
    EXPECT_EQ(Backup_File_Write(0, 0, &byte, 1), -1);   // no restore, no writes

    ASSERT_EQ(Backup_Start(), BACKUP_OK);
    EXPECT_EQ(Backup_State_Get(), BACKUP_STATE_PERFORMING_A_BACKUP);
    EXPECT_EQ(Restore_Start(), ERROR_CODE_CONFIGURATION_IN_PROGRESS);
    EXPECT_EQ(Backup_File_Write(0, 0, &byte, 1), -1);
    ASSERT_EQ(Backup_End(), BACKUP_OK);
    EXPECT_EQ(Backup_File_Size(0), 0u);   // the snapshot went with the backup

    ASSERT_EQ(Restore_Start(), BACKUP_OK);
    EXPECT_EQ(Backup_Start(), ERROR_CODE_CONFIGURATION_IN_PROGRESS);
    EXPECT_EQ(Backup_File_Write(0, 5, &byte, 1), -1);   // past the end of what was written
    EXPECT_EQ(Restore_Abort(), BACKUP_OK);
    EXPECT_EQ(Backup_State_Get(), BACKUP_STATE_IDLE);
}

// With a 10 s failure timeout the restore session is still open after 9 s without traffic and idle
// after 11 s. Reading the state is the only call between the two clock steps.
TEST_F(BackupTest, IdleSessionEndsAfterTheFailureTimeout)
{
    FakeClock clock;
    ASSERT_TRUE(Backup_Failure_Timeout_Set(10));
    ASSERT_EQ(Restore_Start(), BACKUP_OK);
    clock.advance_ms(9000);
    EXPECT_EQ(Backup_State_Get(), BACKUP_STATE_PERFORMING_A_RESTORE);
    clock.advance_ms(2000);
    EXPECT_EQ(Backup_State_Get(), BACKUP_STATE_IDLE);
}

TEST_F(BackupTest, RestoreOfTheBackupStagesOnlyWhatChanged)
{
    // Retained byte 100 is 42 in the backup and 7 before the second restore, so the retained file
    // also differs from the live memory there.
    IO_retainMemory()[100] = 42;
    const std::vector<Bytes> files = backup();
    ASSERT_EQ(files.size(), BACKUP_FILE_COUNT);
    EXPECT_TRUE(files[static_cast<unsigned>(BackupFile::program)].empty());   // no program file
    for (unsigned i = 0; i < BACKUP_FILE_COUNT; ++i)
        EXPECT_TRUE(Backup_Check_File(static_cast<BackupFile>(i), files[i])) << i;

    // Unchanged: accepted, nothing to write.
    ASSERT_EQ(Restore_Start(), BACKUP_OK);
    write_all(files);
    ASSERT_EQ(Restore_End(), BACKUP_OK);
    // A restore is reported pending even when nothing was staged. The commit that follows clears
    // it before the next session.
    EXPECT_TRUE(Backup_Restore_Pending());
    EXPECT_FALSE(std::filesystem::exists("configuration.json.restore"));
    Backup_Restore_Commit();

    // Changed since: the files come back at the commit, the extra journal goes.
    dir_.write("configuration.json", kChanged);
    dir_.write("trendlog_20_2.dat", "new journal");
    dir_.write("trendlog_journal.dat", "records since the backup");
    dir_.write("trendlog_journal_prev.dat", "set aside since the backup");
    IO_retainMemory()[100] = 7;
    // By this point the configuration, a new per-log journal, the shared journal, an added
    // set-aside journal and retained byte 100 all differ from the backup.
    ASSERT_EQ(Restore_Start(), BACKUP_OK);
    write_all(files);
    ASSERT_EQ(Restore_End(), BACKUP_OK);
    // Only a file whose content differs is staged, as a copy with the .restore suffix beside the
    // live file.
    EXPECT_TRUE(std::filesystem::exists("configuration.json.restore"));
    EXPECT_EQ(dir_.read("configuration.json"), kChanged);   // the live file is untouched until the commit
    Backup_Restore_Commit();
    EXPECT_EQ(dir_.read("configuration.json"), kOriginal);
    // At the commit, a journal that was not in the backup is removed, and so is the set-aside
    // journal. The backed-up journal contents come back.
    EXPECT_FALSE(std::filesystem::exists("trendlog_20_2.dat"));
    EXPECT_EQ(dir_.read("trendlog_20_1.dat"), "journal");
    EXPECT_EQ(dir_.read("trendlog_journal.dat"), "shared journal");
    EXPECT_FALSE(std::filesystem::exists("trendlog_journal_prev.dat"));
    EXPECT_FALSE(Backup_Restore_Pending());
}

// Each non-empty file is cut in turn. The check must refuse the whole restore, leave the session
// idle, stage nothing and keep the changed live configuration.
TEST_F(BackupTest, DamagedFileRefusesTheWholeRestoreAndWritesNothing)
{
    const std::vector<Bytes> good = backup();
    // The live configuration differs from the backup, so any staging would show up as
    // configuration.json.restore.
    dir_.write("configuration.json", kChanged);
    for (unsigned i = 0; i < BACKUP_FILE_COUNT; ++i) {
        if (good[i].empty())
            continue;
        SCOPED_TRACE(i);
        std::vector<Bytes> files = good;
        files[i].resize(files[i].size() - 1);   // cut short by one byte
        ASSERT_EQ(Restore_Start(), BACKUP_OK);
        write_all(files);
        EXPECT_EQ(Restore_End(), ERROR_CODE_INVALID_CONFIGURATION_DATA);
        EXPECT_FALSE(Backup_Restore_Pending());
        EXPECT_EQ(Backup_State_Get(), BACKUP_STATE_IDLE);
        EXPECT_FALSE(std::filesystem::exists("configuration.json.restore"));
        EXPECT_EQ(dir_.read("configuration.json"), kChanged);
    }
}

TEST_F(BackupTest, FileChecksRefuseWhatTheStartCouldNotRead)
{
    const auto check = [](BackupFile f, const std::string& text) {
        // Views the string's characters as bytes without copying. The span only lives for the
        // call.
        return Backup_Check_File(f, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    struct Case {
        BackupFile file;
        std::string bytes;
        bool accepted;
    };
    // Built with an explicit length so the embedded zero bytes are kept. A plain literal would
    // stop at the first zero.
    const std::string trend_head("KLXT\x00\x00\x00\x00", 8);
    const Case cases[] = {
        {BackupFile::configuration, R"({"il_conf": {}, "bacnet_conf": {}})", true},
        {BackupFile::configuration, R"({"il_conf": {}})", false},
        {BackupFile::configuration, "[1, 2]", false},
        {BackupFile::parameters, std::string(256, '\0'), false},   // no validity code
        {BackupFile::program, "", true},                            // no program
        {BackupFile::program, "*0000000A\r\n0x01\r\n0x0", false},   // ends inside a line
        {BackupFile::retained, "KLXR", false},
        {BackupFile::retained, std::string("KLXR\x01\x00\x00\x00\x00\x00\x00\x00", 12), false},   // CRC
        {BackupFile::equipment, "", true},
        {BackupFile::equipment, "{\"description\": ", false},
        {BackupFile::trend_logs, trend_head + "CRC!", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(c.file, c.bytes), c.accepted) << static_cast<unsigned>(c.file) << " " << c.bytes;
}

}  // namespace
