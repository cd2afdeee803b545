/*
 * Exercises the device parameter record and how it is persisted. It covers the byte layout of the
 * fixed-size record inside the EEPROM image, and how LoadConfig reconciles eeprom.bin with
 * configuration.json in the fixture's runtime directory `dir_`. It also covers the single change
 * path dChangeGeneralData with its refuse, save, undo and keep outcomes, field repair by
 * CheckConfig, and a few string and NaN helpers. Most tests prepare or damage files in `dir_`,
 * call the loader or setters with stdout captured, then read the stored record back through the
 * EEPROM and the file through nlohmann::json. The in-memory record, the board configuration and
 * the router's network numbers are process-wide, so tests set them explicitly before checking.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/eeprom.h"
#include "unit/settings/settings_fixture.h"

namespace {

// A complete image holds everything before the record's offset plus the record itself, so a
// written eeprom.bin must be exactly this long; tests compare its size with this value to show the
// record was written in full.
constexpr uint64_t kImageSize = GEN_DEFS_EEPROM_OFFSET + GEN_DEFS_SIZE;

// Decodes what is actually persisted rather than the in-memory copy. EXPECT is used instead of
// ASSERT because gtest's fatal assertions only compile in functions returning void.
_GEN_DEFS stored_record()
{
    std::array<uint8_t, GEN_DEFS_SIZE> raw{};
    EXPECT_EQ(BSP_EEPROM_Read(GEN_DEFS_EEPROM_OFFSET, raw.data(), raw.size()), 1);
    _GEN_DEFS r;
    dGenDefsDecode(raw.data(), &r);
    return r;
}

// Writes an encoded record straight to the EEPROM, bypassing the loader, to set up a stored state
// before a load.
void store_record(const _GEN_DEFS& r)
{
    std::array<uint8_t, GEN_DEFS_SIZE> raw{};
    dGenDefsEncode(&r, raw.data());
    ASSERT_EQ(BSP_EEPROM_Write(GEN_DEFS_EEPROM_OFFSET, raw.data(), raw.size()), 1);
}

// Every field here passes CheckConfig unchanged, which the repair cases rely on: whatever they see
// altered comes from the one field they broke. The values are also distinct enough for the layout
// test to find each one by its bytes.
_GEN_DEFS valid_record()
{
    _GEN_DEFS r{};
    r.norflash_valid_code = BAC_VALIDITY;
    r.instance_number = 4321;
    r.baudrate = 76800;
    r.bacnet_mac = 12;
    r.max_info_frames = 4;
    r.max_masters = 64;
    r.numberOfAPDURetries = 2;
    r.APDUtimeout_ms = 3000;
    std::strcpy(r.dev_object_name, "Plant 7");
    r.mstp_net = 11;
    r.ip_net = 12;
    r.bacnet_port = 47900;
    return r;
}

TEST(DeviceRecord, StoredLayoutIsLittleEndianAtFixedOffsets)
{
    _GEN_DEFS r = valid_record();
    r.bac_reload = 1;
    r.led_activity = 0x0102;
    r.led_polarity = 1;
    std::array<uint8_t, GEN_DEFS_SIZE> raw{};
    dGenDefsEncode(&r, raw.data());
    EXPECT_EQ(raw[0], 0xA0);
    EXPECT_EQ(raw[1], 0xC1);
    // Multi-byte fields are little-endian: 4321 is stored low byte first, so raw[8] | raw[9] << 8
    // rebuilds it.
    EXPECT_EQ(raw[8] | raw[9] << 8, 4321);
    // 76800 is 0x12C00, more than 16 bits, so the baud rate needs at least three bytes to
    // round-trip.
    EXPECT_EQ(raw[16] | raw[17] << 8 | raw[18] << 16, 76800);
    EXPECT_EQ(raw[24], 12);
    EXPECT_EQ(raw[26], 64);
    EXPECT_EQ(raw[29], 1);
    EXPECT_EQ(raw[30] | raw[31] << 8, 3000);
    // The name is a zero-terminated string starting at byte 32; the std::string constructor stops
    // at its terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&raw[32])), "Plant 7");
    // 0x0102 was chosen with two different bytes so their order is visible: 0x02 lands at 242 and
    // 0x01 at 243.
    EXPECT_EQ(raw[242], 0x02);
    EXPECT_EQ(raw[243], 0x01);
    EXPECT_EQ(raw[246], 11);
    EXPECT_EQ(raw[248], 12);
    EXPECT_EQ(raw[250] | raw[251] << 8, 47900);

    _GEN_DEFS back;
    // Decoding the same bytes must give back the values just encoded, including the three-byte
    // baud rate and the name.
    dGenDefsDecode(raw.data(), &back);
    EXPECT_EQ(back.instance_number, r.instance_number);
    EXPECT_EQ(back.baudrate, r.baudrate);
    EXPECT_EQ(back.led_activity, r.led_activity);
    EXPECT_STREQ(back.dev_object_name, "Plant 7");

    // A name that fills its field still ends inside it once decoded.
    std::memset(&raw[32], 'n', 32);
    dGenDefsDecode(raw.data(), &back);
    // Thirty-two 'n' bytes with no terminator decode to 31 characters plus a terminator, so the
    // string never runs past the field.
    EXPECT_EQ(std::strlen(back.dev_object_name), 31u);
}

using DeviceParams = RuntimeDirTest;

TEST_F(DeviceParams, FreshDirectoryGetsAValidRecordAndFile)
{
    ::testing::internal::CaptureStdout();
    // With neither file present the load reports the invalid code, writes a default record and
    // configuration, and still returns true.
    EXPECT_TRUE(LoadConfig());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("NORFLASH code invalid, set default\n\r"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(dir_ / "eeprom.bin"), kImageSize);
    _GEN_DEFS r = stored_record();
    EXPECT_EQ(r.norflash_valid_code, BAC_VALIDITY);
    EXPECT_EQ(r.instance_number, 1u);
    EXPECT_EQ(r.max_masters, 7);
    EXPECT_EQ(r.bacnet_port, 0xBAC1);
    EXPECT_EQ(r.APDUtimeout_ms, 10000);
    EXPECT_STREQ(r.dev_object_name, "KLX 714 - TODO");
    EXPECT_TRUE(dir_.exists("configuration.json"));
    // The router's network numbers are published from the new default record right away: 20 for IP
    // and 2000 for MS/TP.
    EXPECT_EQ(router_getIpNet(), 20);
    EXPECT_EQ(router_getMstpNet(), 2000);

    // The second start finds everything valid and says nothing about it.
    ::testing::internal::CaptureStdout();
    // The record written by the first load now carries the validity code, so no NORFLASH message
    // is printed.
    EXPECT_TRUE(LoadConfig());
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("NORFLASH"), std::string::npos);
}

// The first start (no configuration.json, no eeprom.bin) writes exactly the
// values of the README's "Without a configuration file" table: the documented
// defaults and the code cannot drift apart again (instance 999 against 1, and
// LED pin 5 driven on a host that never named one).
TEST_F(DeviceParams, FirstStartWritesTheDocumentedDefaults)
{
    std::ifstream readme(KLX_SOURCE_DIR "/README.md");
    ASSERT_TRUE(readme);
    std::vector<std::pair<std::string, std::string>> rows;   // key path, value
    bool in_section = false;
    // A heading line, or a blank line once rows have been collected, recomputes in_section. Only
    // the named heading switches it on, and the first blank line after the table switches it off;
    // a blank line before the table's first row changes nothing.
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("#", 0) == 0 || (line.empty() && !rows.empty()))
            in_section = line == "### Without a configuration file";
        // key_end is the closing backtick of the key column; rows without "| `" at the start or
        // without it are skipped.
        const auto key_end = line.find("` | ");
        if (!in_section || line.rfind("| `", 0) != 0 || key_end == std::string::npos)
            continue;
        // The value lies between "` | " and the last " |". For example, "| `a.b` | 7 (note) |"
        // gives "7 (note)", the next line cuts it to "7", and a value written as `x` loses its
        // backticks.
        std::string value = line.substr(key_end + 4, line.rfind(" |") - key_end - 4);
        value = value.substr(0, value.find(" ("));   // an explanation may follow
        if (value.size() > 1 && value.front() == '`')
            value = value.substr(1, value.size() - 2);
        // The key starts after the three characters "| `" and ends at key_end.
        rows.emplace_back(line.substr(3, key_end - 3), value);
    }
    // A lower bound on the row count keeps a renamed heading from making the loop below check
    // nothing.
    ASSERT_GE(rows.size(), 20u) << "table not found in README.md";

    // The period of the last file read is process-wide: a file without one
    // puts back what a process that never read a file has.
    dir_.write("configuration.json", R"({"il_conf": {}})");
    ::testing::internal::CaptureStdout();
    (void)configuration_load();
    // Removing the file again, after the load above, makes the next LoadConfig a true first start.
    std::filesystem::remove(dir_ / "configuration.json");
    // Value-initialising the board configuration keeps values loaded by earlier tests from
    // reaching the file written below.
    conf_change([](BOARD_CONFIGURATION& c) { c = BOARD_CONFIGURATION{}; });
    EXPECT_TRUE(LoadConfig());
    (void)::testing::internal::GetCapturedStdout();
    const auto doc = nlohmann::json::parse(dir_.read("configuration.json"));
    // Each dotted key becomes a JSON pointer, e.g. "bacnet_conf.device_instance" becomes
    // "/bacnet_conf/device_instance". Strings are compared as text and other values through
    // dump(), so the number 20 is compared as "20".
    for (const auto& [path, value] : rows) {
        std::string pointer = "/" + path;
        std::replace(pointer.begin(), pointer.end(), '.', '/');
        ASSERT_TRUE(doc.contains(nlohmann::json::json_pointer(pointer))) << path;
        const auto& v = doc.at(nlohmann::json::json_pointer(pointer));
        EXPECT_EQ(v.is_string() ? v.get<std::string>() : v.dump(), value) << path;
    }
    // The default record drives no LED, both in the BACnet configuration and in the record.
    EXPECT_EQ(conf_getBacnetConf().mstp_led_activity, 0);   // no GPIO driven
    EXPECT_EQ(dGetGeneralData().led_activity, 0);
}

TEST_F(DeviceParams, ExistingConfigurationSurvivesAMissingEeprom)
{
    const char* file = R"({
        "il_conf": {"il_interval": 500, "bacstats_interval": 0, "default_log_path": "./mylog",
                    "bsp_conf": {"mstp_uart_name": "/dev/ttyS9", "IPPort": 1500}},
        "bacnet_conf": {"device_name": "Keep me", "device_instance": 4242,
                        "mstp_conf": {"mstp_net": 5, "mstp_uart_baud": 19200, "mstp_bac_mac": 9,
                                      "mstp_max_info_frames": 2, "mstp_max_masters": 30},
                        "bip_conf": {"iface_name": "lo", "bacnet_port": 47999, "ip_net": 6,
                                     "nat_forward_site": "n", "bbmd": []}}})";
    // Only the configuration file exists, so the load must build the record from the file's shared
    // fields instead of overwriting the file with defaults.
    dir_.write("configuration.json", file);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(LoadConfig());
    ::testing::internal::GetCapturedStdout();

    _GEN_DEFS r = stored_record();
    EXPECT_EQ(r.norflash_valid_code, BAC_VALIDITY);
    EXPECT_EQ(r.instance_number, 4242u);
    EXPECT_EQ(r.baudrate, 19200u);
    EXPECT_EQ(r.bacnet_port, 47999);
    EXPECT_STREQ(r.dev_object_name, "Keep me");
    // Fields the file does not carry take the record's defaults.
    EXPECT_EQ(r.numberOfAPDURetries, 3);  // not in the file: record default

    // The file is rewritten after the load, yet it must keep the operator's il_conf and link
    // values.
    auto doc = nlohmann::json::parse(dir_.read("configuration.json"));
    EXPECT_EQ(doc["il_conf"]["il_interval"], 500);
    EXPECT_EQ(doc["il_conf"]["default_log_path"], "./mylog");
    EXPECT_EQ(doc["il_conf"]["bsp_conf"]["IPPort"], 1500);
    EXPECT_EQ(doc["bacnet_conf"]["device_name"], "Keep me");
    EXPECT_EQ(doc["bacnet_conf"]["bip_conf"]["iface_name"], "lo");
    EXPECT_EQ(doc["bacnet_conf"]["mstp_conf"]["mstp_max_masters"], 30);
}

// Every start saved the record several times (the MS/TP link sets each of its
// parameters through the saving setter) and so rewrote configuration.json in
// its own layout, losing the operator's comments and wearing the flash card.
TEST_F(DeviceParams, SavingUnchangedSettingsLeavesBothFilesAlone)
{
    // The comments and odd spacing let a byte-for-byte comparison detect any rewrite of the file;
    // the loader must accept both comment styles.
    const std::string file = "// site 7\n{\"il_conf\": {\"il_interval\": 500,  \"bacstats_interval\": 0,\n"
                             "  \"default_log_path\": \".\", \"bsp_conf\": {\"IPPort\": 1500}},\n"
                             "\"bacnet_conf\": {\"device_instance\": 4242, /* ours */ \"device_name\": \"Keep me\"}}\n";
    dir_.write("configuration.json", file);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(LoadConfig());   // writes the missing record once
    ::testing::internal::GetCapturedStdout();
    // Returns 0 when stat fails. A save that writes a temporary file and renames it gives
    // eeprom.bin a new inode, so an unchanged inode shows no save happened.
    const auto inode = [this](const char* name) {
        struct stat st {};
        return ::stat((dir_ / name).c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const ino_t eeprom = inode("eeprom.bin");
    ASSERT_NE(eeprom, 0u);

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(LoadConfig());
    // Repeated saves and a change that assigns a field its own value must all succeed without
    // touching either file.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(SaveConfig());
    EXPECT_EQ(SaveConfigChange([](_GEN_DEFS& r) { r.max_masters = r.max_masters; }), true);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(dir_.read("configuration.json"), file);
    EXPECT_EQ(inode("eeprom.bin"), eeprom);   // never replaced

    // A change is written to both.
    EXPECT_TRUE(SaveConfigChange([](_GEN_DEFS& r) { r.instance_number = 4243; }));
    EXPECT_EQ(nlohmann::json::parse(dir_.read("configuration.json"))["bacnet_conf"]["device_instance"], 4243);
    EXPECT_EQ(stored_record().instance_number, 4243u);
    // This time the record was replaced, so the inode differs from the one captured before.
    EXPECT_NE(inode("eeprom.bin"), eeprom);
    // A file removed meanwhile is written again even when nothing changed.
    std::filesystem::remove(dir_ / "configuration.json");
    // Nothing changed, but the file is missing, so this save must still write it.
    EXPECT_TRUE(SaveConfig());
    EXPECT_TRUE(dir_.exists("configuration.json"));
}

// A file with its "il_conf" values but no "bacnet_conf" object used to lose
// them all to the defaults (command port 1000, period 1000 ms) and be
// overwritten without a copy.
TEST_F(DeviceParams, IlConfWithoutBacnetConfKeepsItsValuesAndTheFile)
{
    const std::string file = R"({"il_conf": {"il_interval": 50, "bacstats_interval": 3000,
        "default_log_path": "./mylog", "bsp_conf": {"mstp_uart_name": "/dev/ttyS3", "IPPort": 1234}}})";
    dir_.write("configuration.json", file);
    ::testing::internal::CaptureStdout();
    // Without eeprom.bin, the default record is saved during this load, which also rewrites
    // configuration.json.
    EXPECT_TRUE(LoadConfig());   // no eeprom.bin: defaults saved at once
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Calls conf_get afresh each time, so checks after the reload see the reloaded state rather
    // than a stale copy.
    const auto c = [] { return conf_get(); };   // as the record is now
    const auto expect_il_values = [&](uint16_t port) {
        EXPECT_EQ(c().stat_interval, 50u);
        EXPECT_EQ(c().bacstats_interval, 3000u);
        EXPECT_STREQ(c().default_log_path, "./mylog");
        EXPECT_STREQ(c().bsp_conf.mstp_uart_name, "/dev/ttyS3");
        EXPECT_EQ(c().bsp_conf.IPPort, port);
    };
    expect_il_values(1234);
    // Copied before the reload, so the BACnet settings in use can be compared afterwards.
    const BACNET_CONFIGURATION bacnet = c().bacnet_conf;
    // The original file is kept unchanged under the .bad name before the new one is written, and
    // the output names that copy.
    EXPECT_EQ(dir_.read("configuration.json.bad"), file);
    EXPECT_NE(out.find("kept as configuration.json.bad"), std::string::npos) << out;
    auto doc = nlohmann::json::parse(dir_.read("configuration.json"));
    EXPECT_EQ(doc["il_conf"]["il_interval"], 50);
    EXPECT_EQ(doc["il_conf"]["bsp_conf"]["IPPort"], 1234);
    EXPECT_TRUE(doc["bacnet_conf"].is_object());

    // The same on a reload: the BACnet settings in use are not wiped either.
    dir_.write("configuration.json", std::string(file).replace(file.find("1234"), 4, "4321"));
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(LoadConfig());
    ::testing::internal::GetCapturedStdout();
    expect_il_values(4321);
    EXPECT_STREQ(c().bacnet_conf.bacnet_iface, bacnet.bacnet_iface);
    EXPECT_STREQ(c().bacnet_conf.nat_forward_site, bacnet.nat_forward_site);
    // The name and port in use still agree with the record, so the reload neither wiped them nor
    // let them drift from it.
    EXPECT_STREQ(c().bacnet_conf.devicename, dGetGeneralData().dev_object_name);
    EXPECT_EQ(c().bacnet_conf.bacnet_port, dGetGeneralData().bacnet_port);
}

TEST_F(DeviceParams, FileWinsOverRecordForSharedFields)
{
    // The record is stored first, so this load sees both a valid record and a file naming the same
    // fields differently.
    store_record(valid_record());
    dir_.write("configuration.json",
               R"({"il_conf": {}, "bacnet_conf": {"device_name": "From file", "device_instance": 77}})");
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(LoadConfig());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(dGetGeneralData().instance_number, 77u);
    EXPECT_STREQ(dGetGeneralData().dev_object_name, "From file");
    // The APDU timeout has no entry in the file, so the stored record's 3000 survives.
    EXPECT_EQ(dGetGeneralData().APDUtimeout_ms, 3000);  // not shared: record kept
}

// The links read the BACnet settings on their own threads while setters save
// and the main thread reloads: a copy is always one whole configuration, never
// a mix of two or the zeroed record of a reload in progress.
TEST_F(DeviceParams, LinkThreadsReadWholeConfigurations)
{
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(LoadConfig());
    // Changes the MAC and the name together in one locked change: even i gives mac 1 and "Alpha",
    // odd i gives mac 2 and "Bravo". ParamsSave::keep leaves the in-memory change in place even
    // when the save fails.
    const auto set_record = [](int i) {
        // set-up; the test checks behaviour
        (void)dChangeGeneralData(
            [i](_GEN_DEFS& rec) {
                rec.bacnet_mac = static_cast<uint8_t>(1 + i % 2);
                std::snprintf(rec.dev_object_name, sizeof rec.dev_object_name, "%s", i % 2 ? "Bravo" : "Alpha");
                return true;
            },
            ParamsSave::keep);
    };
    set_record(0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i < 40; ++i) {
            set_record(i);
            // Every fourth iteration (i = 3, 7, 11, …) reloads, so reads also race the reload's
            // rebuild of the record.
            if (i % 4 == 3)
                (void)LoadConfig();   // races the writers; only the record matters
        }
        done = true;
    });
    int reads = 0, mixed = 0;
    // Reads at least once even if the writer finishes before the first pass.
    while (!done || reads == 0) {
        const BACNET_CONFIGURATION c = conf_getBacnetConf();
        const std::string name = c.devicename;
        // A zeroed record, with mac 0 and an empty name, also counts as mixed, as does mac 1
        // paired with "Bravo".
        const bool whole = (c.mstp_bac_mac == 1 && name == "Alpha") || (c.mstp_bac_mac == 2 && name == "Bravo");
        mixed += whole ? 0 : 1;
        ++reads;
    }
    writer.join();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
}

// Every change goes through one path: a refused change touches nothing, a
// saved one reaches the files with the zero-timeout rule applied, a failed save
// is undone or kept as asked, and the network numbers the router reads on the
// link threads follow each outcome at once.
TEST_F(DeviceParams, OneWritePathChecksSavesAndPublishesTheNetworkNumbers)
{
    ::testing::internal::CaptureStdout();
    // Installs the record in memory and publishes its IP network 12 without writing any file.
    dReplaceGeneralData(valid_record());
    EXPECT_EQ(router_getIpNet(), 12);
    // Builds a change that sets both network numbers, zeroes the APDU timeout, and then accepts or
    // refuses according to `accept`.
    const auto set_nets = [](uint16_t ip, uint16_t mstp, bool accept) {
        return [=](_GEN_DEFS& r) {
            r.ip_net = ip;
            r.mstp_net = mstp;
            r.APDUtimeout_ms = 0;
            return accept;
        };
    };
    // A refusal returns 0 and leaves the record, the router and the directory as they were: the
    // zeroed timeout is discarded with the rest.
    EXPECT_EQ(dChangeGeneralData(set_nets(99, 98, false), ParamsSave::keep), 0);
    EXPECT_EQ(dGetGeneralData().APDUtimeout_ms, 3000);
    EXPECT_EQ(router_getIpNet(), 12);
    EXPECT_FALSE(dir_.exists("eeprom.bin"));

    // An accepted change that saves returns 1, and the router sees the new numbers at once.
    EXPECT_EQ(dChangeGeneralData(set_nets(30, 31, true), ParamsSave::keep), 1);
    EXPECT_EQ(router_getIpNet(), 30);
    EXPECT_EQ(router_getMstpNet(), 31);
    EXPECT_EQ(stored_record().ip_net, 30);
    // The zero timeout is replaced before the save, because the record still asks for two retries.
    EXPECT_EQ(stored_record().APDUtimeout_ms, 10000);   // retries 2: no zero timeout
    EXPECT_EQ(nlohmann::json::parse(dir_.read("configuration.json"))["bacnet_conf"]["bip_conf"]["ip_net"], 30);

    // A directory where the save puts its temporary file makes it fail.
    std::filesystem::create_directory(dir_ / "eeprom.bin.tmp");
    // The save fails and returns -1; with undo, the record and the router go back to 30 and 31.
    EXPECT_EQ(dChangeGeneralData(set_nets(40, 41, true), ParamsSave::undo), -1);
    EXPECT_EQ(router_getIpNet(), 30);
    EXPECT_EQ(router_getMstpNet(), 31);
    EXPECT_EQ(dGetGeneralData().ip_net, 30);
    // With keep, the same failure still returns -1, but memory and the router hold 40 and 41.
    EXPECT_EQ(dChangeGeneralData(set_nets(40, 41, true), ParamsSave::keep), -1);
    EXPECT_EQ(router_getIpNet(), 40);
    EXPECT_EQ(dGetGeneralData().mstp_net, 41);
    std::filesystem::remove(dir_ / "eeprom.bin.tmp");
    // Both failed saves left the stored image untouched, so it still holds 30.
    EXPECT_EQ(stored_record().ip_net, 30);
    ::testing::internal::GetCapturedStdout();
}

TEST_F(DeviceParams, TruncatedEepromReportsFailureAndIsRepaired)
{
    // The file stops 100 bytes into the record, so the record cannot be read whole.
    dir_.write("eeprom.bin", std::string(GEN_DEFS_EEPROM_OFFSET + 100, '\0'));
    ::testing::internal::CaptureStdout();
    // The first load reports the short image as a failure; the second succeeds, and afterwards the
    // image has full size and a valid code.
    EXPECT_FALSE(LoadConfig());
    EXPECT_TRUE(LoadConfig());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::filesystem::file_size(dir_ / "eeprom.bin"), kImageSize);
    EXPECT_EQ(stored_record().norflash_valid_code, BAC_VALIDITY);
}

// One repair case: `set` breaks a single field of the valid record, `expect` checks the result
// both in memory and, when saved, in the EEPROM, and `repaired` tells whether CheckConfig must
// have written eeprom.bin.
struct RepairCase {
    const char* name;
    std::function<void(_GEN_DEFS&)> set;
    std::function<void(const _GEN_DEFS&)> expect;
    bool repaired;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class CheckConfigRepairs : public RuntimeDirTest, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(CheckConfigRepairs, InvalidFieldIsReplacedAndSaved)
{
    const RepairCase& rc = GetParam();
    _GEN_DEFS r = valid_record();
    rc.set(r);
    dReplaceGeneralData(r);
    CheckConfig();
    rc.expect(dGetGeneralData());
    // The fixture directory starts without eeprom.bin and dReplaceGeneralData writes none, so the
    // file exists only if CheckConfig saved.
    EXPECT_EQ(dir_.exists("eeprom.bin"), rc.repaired);
    if (rc.repaired)
        rc.expect(stored_record());
}

// The cases come in boundary pairs: 127 masters kept but 200 reset to 7, instance 4194302 kept but
// 4194303 reset to 1, and MAC 127 kept but 128 reset to 0. The last case changes the timeout in
// memory without saving. The final lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Fields, CheckConfigRepairs,
    ::testing::Values(
        RepairCase{"max_masters_200", [](_GEN_DEFS& r) { r.max_masters = 200; },
                   [](const _GEN_DEFS& r) { EXPECT_EQ(r.max_masters, 7); }, true},
        RepairCase{"max_masters_127", [](_GEN_DEFS& r) { r.max_masters = 127; },
                   [](const _GEN_DEFS& r) { EXPECT_EQ(r.max_masters, 127); }, false},
        RepairCase{"baud_4800", [](_GEN_DEFS& r) { r.baudrate = 4800; },
                   [](const _GEN_DEFS& r) { EXPECT_EQ(r.baudrate, 38400u); }, true},
        RepairCase{"baud_115200", [](_GEN_DEFS& r) { r.baudrate = 115200; },
                   [](const _GEN_DEFS& r) { EXPECT_EQ(r.baudrate, 115200u); }, false},
        RepairCase{"instance_4194303", [](_GEN_DEFS& r) { r.instance_number = 4194303; },
                   [](const _GEN_DEFS& r) { EXPECT_EQ(r.instance_number, 1u); }, true},
        RepairCase{"instance_4194302", [](_GEN_DEFS& r) { r.instance_number = 4194302; },
                   [](const _GEN_DEFS& r) { EXPECT_EQ(r.instance_number, 4194302u); }, false},
        RepairCase{"info_frames_0", [](_GEN_DEFS& r) { r.max_info_frames = 0; },
                   [](const _GEN_DEFS& r) { EXPECT_EQ(r.max_info_frames, 16); }, true},
        RepairCase{"mac_127", [](_GEN_DEFS& r) { r.bacnet_mac = 127; },
                   [](const _GEN_DEFS& r) { EXPECT_EQ(r.bacnet_mac, 127); }, false},
        RepairCase{"mac_128", [](_GEN_DEFS& r) { r.bacnet_mac = 128; },
                   [](const _GEN_DEFS& r) { EXPECT_EQ(r.bacnet_mac, 0); }, true},
        RepairCase{"apdu_timeout_0_with_retries",
                   [](_GEN_DEFS& r) { r.APDUtimeout_ms = 0; },
                   [](const _GEN_DEFS& r) { EXPECT_EQ(r.APDUtimeout_ms, 10000); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceHelpers, DefaultObjectNameFitsItsBuffer)
{
    char name[32];
    // The default name fits a 32-byte buffer whole; an 8-byte buffer holds seven characters plus
    // the terminator, giving "KLX 714".
    setDefaultDeviceObjectName(name, sizeof name);
    EXPECT_STREQ(name, "KLX 714 - TODO");
    char small[8];
    setDefaultDeviceObjectName(small, sizeof small);
    EXPECT_STREQ(small, "KLX 714");
    EXPECT_TRUE(Check_DeviceObjectName(name));
    // Names of up to 127 characters are accepted; 128 characters and a null pointer are rejected.
    EXPECT_TRUE(Check_DeviceObjectName(std::string(127, 'a').c_str()));
    EXPECT_FALSE(Check_DeviceObjectName(std::string(128, 'a').c_str()));
    EXPECT_FALSE(Check_DeviceObjectName(nullptr));
}

TEST(DeviceHelpers, StringTrimBlanks)
{
    // Leading and trailing spaces, tabs and newlines go, inner blanks stay, and an all-blank or
    // empty input ends as "". The buffer is writable because the helper works in place on
    // buf.data().
    struct { const char* in; const char* out; } cases[] = {
        {"  abc\t", "abc"}, {"abc", "abc"}, {" \t\n ", ""}, {"", ""}, {" a b ", "a b"}};
    for (auto& c : cases) {
        std::string buf = c.in;
        EXPECT_STREQ(stringTrimBlanks(buf.data()), c.out) << '"' << c.in << '"';
    }
}

TEST(DeviceHelpers, NaNMarkers)
{
    auto bits = [](float f) { uint32_t b; std::memcpy(&b, &f, 4); return b; };
    float v = 1.5f;
    // A regular float is overwritten with a fixed marker bit pattern, and the call returns 1.
    EXPECT_EQ(toNaN(&v), 1);
    EXPECT_EQ(bits(v), 0x7F810000u);
    float q = std::nanf("");
    uint32_t before = bits(q);
    toNaN(&q);
    EXPECT_EQ(bits(q), before);  // an existing NaN is left alone
    // toNaNNull writes a marker that isNaNNull recognises; an ordinary zero is not taken for it.
    EXPECT_EQ(toNaNNull(&v), 1);
    EXPECT_TRUE(isNaNNull(&v));
    float zero = 0.0f;
    EXPECT_FALSE(isNaNNull(&zero));
}

} // namespace
