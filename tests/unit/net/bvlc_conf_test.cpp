// The peers of configuration.json and the BVLC broadcast distribution table:
// loaded into the table, saved back, refused when not IPv4, and the table file
// of an interrupted Write-BDT.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "net/bvlc.h"
#include "unit/settings/settings_fixture.h"

namespace {

class BroadcastTable : public RuntimeDirTest {
protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        bvlc_init_tables();
        conf_set_bdt_sync(bvlc_bdt_load_conf, table_to_bbmd);
    }
    void TearDown() override
    {
        conf_set_bdt_sync(nullptr, nullptr);
        bvlc_init_tables();
        RuntimeDirTest::TearDown();
    }
};

TEST_F(BroadcastTable, PeersGoToTheLinkTableAndComeBack)
{
    dir_.write("configuration.json", bbmd_file(R"(
        {"ip_addr": "192.168.1.10", "ip_mask": "255.255.255.0", "port": 47808, "default": false},
        {"ip_addr": "192.168.1.10", "ip_mask": "255.255.255.0", "port": 47808},
        {"ip_addr": "10.1.2.3", "ip_mask": "255.255.255.255", "port": 47809},
        {"ip_addr": "10.9.9.9", "ip_mask": "255.255.255.255", "port": 1, "valid": false})"));
    ASSERT_EQ(configuration_load(), 1);

    BBMD_TABLE_ENTRY table[MAX_BBMD_ENTRIES];
    ASSERT_EQ(bvlc_get_bdt_local(table), 2);  // duplicate skipped, invalid slot not added
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&table[0].dest_address.s_addr);
    EXPECT_EQ(a[0], 192);
    EXPECT_EQ(a[3], 10);
    EXPECT_EQ(table[0].dest_port, htons(47808));
    EXPECT_FALSE(table[0].keep_present);
    const uint8_t* m = reinterpret_cast<const uint8_t*>(&table[0].broadcast_mask.s_addr);
    EXPECT_EQ(m[2], 255);
    EXPECT_EQ(m[3], 0);
    EXPECT_EQ(table[1].dest_port, htons(47809));

    ASSERT_EQ(configuration_save(), 1);
    const BOARD_CONFIGURATION c = conf_get();
    EXPECT_STREQ(c.bbmd[1].ip_addr, "10.1.2.3");
    EXPECT_STREQ(c.bbmd[1].ip_mask, "255.255.255.255");
    EXPECT_EQ(c.bbmd[1].ip_port, 47809);
    EXPECT_FALSE(c.bbmd[2].valid);
    auto doc = nlohmann::json::parse(dir_.read("configuration.json"));
    const auto& saved = doc["bacnet_conf"]["bip_conf"]["bbmd"];
    // Two live peers first; slots past them keep their "default" mark and stay in
    // the file as not valid.
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved[0]["ip_addr"], "192.168.1.10");
    EXPECT_EQ(saved[1]["valid"], true);
    EXPECT_EQ(saved[2]["valid"], false);
    EXPECT_EQ(saved[3]["valid"], false);
    EXPECT_EQ(saved[0]["default"], false);
    // The file keeps its own period, not the start-up one the loop runs with.
    EXPECT_EQ(doc["il_conf"]["il_interval"], 100);
}

// An octet above 255 would wrap to another host (300 -> 44), which would then
// receive every forwarded broadcast.
TEST_F(BroadcastTable, PeerWithAnOctetAbove255IsRefused)
{
    dir_.write("configuration.json", bbmd_file(R"(
        {"ip_addr": "300.1.1.1", "ip_mask": "255.255.255.255", "port": 47808},
        {"ip_addr": "10.0.0.256", "ip_mask": "255.255.255.255", "port": 47808},
        {"ip_addr": "10.0.0.1", "ip_mask": "255.255.255.300", "port": 47808},
        {"ip_addr": "10.0.0", "ip_mask": "255.255.255.255", "port": 47808},
        {"ip_addr": "10.0.0.2", "ip_mask": "255.255.255.255", "port": 47808})"));
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(configuration_load(), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    BBMD_TABLE_ENTRY table[MAX_BBMD_ENTRIES];
    ASSERT_EQ(bvlc_get_bdt_local(table), 1);
    EXPECT_EQ(table[0].dest_address.s_addr, inet_addr("10.0.0.2"));
    for (const char* bad : {"300.1.1.1", "10.0.0.256", "255.255.255.300", "'10.0.0'"})
        EXPECT_NE(out.find(bad), std::string::npos) << bad << "\n" << out;
    EXPECT_NE(out.find("WARNING: BBMD entry 0 "), std::string::npos) << out;
}

// A kill between the two saves of a Write-BDT leaves the table file newer than
// the configuration: the file alone is the table, not a merge with old peers.
TEST_F(BroadcastTable, TableFileNewerThanConfigurationIsNotMergedWithOldPeers)
{
    const std::string conf = bbmd_file(
        R"({"ip_addr": "10.8.8.8", "ip_mask": "255.255.255.255", "port": 47808})");
    // Table file holding only 10.9.9.9.
    BBMD_TABLE_ENTRY peer{};
    peer.dest_address.s_addr = inet_addr("10.9.9.9");
    peer.broadcast_mask.s_addr = inet_addr("255.255.255.255");
    peer.dest_port = htons(47808);
    BBMD_TABLE_ENTRY table[MAX_BBMD_ENTRIES];

    struct Case {
        const char* name;
        bool table_file_newer;
        int entries;
    };
    for (const Case& c : {Case{"interrupted Write-BDT", true, 1}, Case{"edited configuration", false, 2}}) {
        SCOPED_TRACE(c.name);
        const timespec older[2] = {{1000, 0}, {1000, 0}};
        const timespec newer[2] = {{2000, 0}, {2000, 0}};
        bvlc_init_tables();
        ASSERT_TRUE(bvlc_add_bdt_entry_local(&peer));
        ASSERT_TRUE(bvlc_bdt_save_local());
        dir_.write("configuration.json", conf);
        ASSERT_EQ(utimensat(AT_FDCWD, BVLC_BDT_FILE, c.table_file_newer ? newer : older, 0), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, "configuration.json", c.table_file_newer ? older : newer, 0), 0);
        bvlc_init_tables();
        ASSERT_EQ(configuration_load(), 1);
        ASSERT_EQ(bvlc_get_bdt_local(table), c.entries);
        EXPECT_EQ(table[0].dest_address.s_addr, inet_addr("10.9.9.9"));
    }
}

} // namespace
