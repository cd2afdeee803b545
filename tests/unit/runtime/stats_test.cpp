/*
 * Tests the BACnet statistics code: the presence table of heard stations, the router table
 * compiled from learned router entries, and the per-port packet counters, all of which
 * Log_Bacnet_Stats writes as one JSON file. SetUp resets every table and counter before each test,
 * FakeClock drives all timestamps, and write_and_read parses the file with ordered_json so that
 * key order can be checked. Whether the file exists decides what a write keeps: a write that finds
 * it missing restarts the counters and the presence table but not the router table. Tests that
 * need their counts in the file therefore create it first.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <string>

#include "net/link_drops.h"
#include "net/link_port.h"
#include "net/router.h"
#include "platform/bsp_time.h"
#include "net/bac_presence.h"
#include "runtime/bac_stats.h"
#include "runtime/router_table.h"
#include "settings/configuration.h"
#include "support/fake_clock.h"
#include "support/process_runner.h"

namespace {

using json = nlohmann::ordered_json;

class StatsTest : public ::testing::Test {
protected:
    // Resets the four stores the file is built from, so every test starts from empty tables and
    // zero counters whatever earlier tests left.
    void SetUp() override
    {
        bac_presence_init();
        Router_Entry_Init();
        Router_Table_Init();
        link_port_stats_init_all();
    }

    std::string stats_path() const { return (dir_ / BAC_STATS_FILE).string(); }
    // The write must return 0. The parse then reads whatever the write left in the temporary
    // directory, so a failed write surfaces as a parse of stale or missing text.
    json write_and_read()
    {
        EXPECT_EQ(Log_Bacnet_Stats(dir_.path().c_str()), 0);
        return json::parse(dir_.read(BAC_STATS_FILE));
    }
    // Formats a timestamp with the same routine the file uses for last_seen, so expected JSON can
    // be built from bsp_getTimestamp() and compared as text.
    static std::string stamp(uint64_t ts)
    {
        char text[BSP_TIMESTAMP_TEXT_SIZE] = {};
        bsp_TimestampToString(ts, text);
        return text;
    }

    // Replaces the clock behind bsp_getTimestamp, so timestamps and ageing move only when a test
    // advances it.
    FakeClock clock_;
    klxtest::TempDir dir_;
};

// Packs a BACnet/IP address as four IPv4 octets followed by the port in big-endian order. For
// example, 47808 gives 0xBA then 0xC0 (186 * 256 + 192).
BACNET_ADDRESS bip_router(uint8_t last_octet, uint16_t port)
{
    BACNET_ADDRESS a{};
    a.mac_len = 6;
    const uint8_t mac[6] = {192, 168, 1, last_octet, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    std::memcpy(a.mac, mac, 6);
    // source_net marks the entry as heard on the IP port; the router table keeps only these.
    a.source_net = BACNET_PORT_BIP;
    return a;
}

// ---- presence table -------------------------------------------------------

TEST_F(StatsTest, PresenceListsStationsOnceInTableOrder)
{
    EXPECT_TRUE(bac_presence_insert(0));   // 0 is a valid station, not a free slot
    EXPECT_TRUE(bac_presence_insert(7));
    clock_.advance_ms(5000);
    EXPECT_TRUE(bac_presence_insert(0));   // refresh, not a second entry
    // Stations 0 and 7, the refresh of 0 having updated its slot in place.
    EXPECT_EQ(bac_presence_number(), 2);

    S_BACPRESENCE_STATS e{};
    ASSERT_TRUE(bac_presence_get(0, &e));
    EXPECT_EQ(e.mac_addr, 0u);
    EXPECT_EQ(e.timestamp, bsp_getTimestamp());
    ASSERT_TRUE(bac_presence_get(1, &e));
    EXPECT_EQ(e.mac_addr, 7u);
    // Timestamps count seconds: the 5000 ms advance shows as a difference of 5.
    EXPECT_EQ(e.timestamp, bsp_getTimestamp() - 5);
    // Valid indexes are 0 up to the station count minus one; a gap, a negative index or the table
    // size all read as false.
    EXPECT_FALSE(bac_presence_get(2, &e));
    EXPECT_FALSE(bac_presence_get(-1, &e));
    EXPECT_FALSE(bac_presence_get(BAC_PRESENCE_SIZE, &e));
}

TEST_F(StatsTest, FullTableRefusesNewStationUntilOneAgesOut)
{
    // Station n is heard at second n, so station 0 ends up BAC_PRESENCE_SIZE seconds older than
    // the clock.
    for (int mac = 0; mac < BAC_PRESENCE_SIZE; ++mac) {
        ASSERT_TRUE(bac_presence_insert(static_cast<uint64_t>(mac)));
        clock_.advance_ms(1000);
    }
    EXPECT_FALSE(bac_presence_insert(200));
    EXPECT_TRUE(bac_presence_insert(5));   // a known station is still refreshed
    EXPECT_EQ(bac_presence_number(), BAC_PRESENCE_SIZE);

    // Station 0 was heard first: it alone reaches six hours of silence.
    clock_.advance_ms((BAC_PRESENCE_AGE_S - BAC_PRESENCE_SIZE) * 1000);
    // The argument is the age limit in seconds. Station 0 is now exactly BAC_PRESENCE_AGE_S old
    // and is dropped, while station 1, one second younger, stays.
    bac_presence_timer(BAC_PRESENCE_AGE_S);
    EXPECT_EQ(bac_presence_number(), BAC_PRESENCE_SIZE - 1);
    EXPECT_TRUE(bac_presence_insert(200));
    S_BACPRESENCE_STATS e{};
    ASSERT_TRUE(bac_presence_get(0, &e));
    EXPECT_EQ(e.mac_addr, 200u);   // took the freed first slot
}

TEST_F(StatsTest, AgeingFollowsTheTickNotTheWallClock)
{
    ASSERT_TRUE(bac_presence_insert(9));
    const uint64_t first_seen = bsp_getTimestamp();

    // Clock jumps (forward a day, then back) neither age nor revive a station.
    clock_.set_unix(clock_.unix_seconds() + 86400);
    bac_presence_timer(BAC_PRESENCE_AGE_S);
    EXPECT_EQ(bac_presence_number(), 1);

    // Ageing counts only advance_ms: BAC_PRESENCE_AGE_S - 1 seconds keeps the station and the next
    // second removes it, as the test below shows, so removal happens at an age equal to the limit.
    clock_.advance_ms((BAC_PRESENCE_AGE_S - 1) * 1000);
    bac_presence_timer(BAC_PRESENCE_AGE_S);
    EXPECT_EQ(bac_presence_number(), 1);
    clock_.advance_ms(1000);
    bac_presence_timer(BAC_PRESENCE_AGE_S);
    EXPECT_EQ(bac_presence_number(), 0);

    // A frame brings it back with a new "last seen".
    ASSERT_TRUE(bac_presence_insert(9));
    S_BACPRESENCE_STATS e{};
    ASSERT_TRUE(bac_presence_get(0, &e));
    EXPECT_GT(e.timestamp, first_seen);
    EXPECT_EQ(bac_presence_number(), 1);

    // Destroy empties the table outright, regardless of age.
    bac_presence_destroy();
    EXPECT_EQ(bac_presence_number(), 0);
}

// ---- router table ---------------------------------------------------------

TEST_F(StatsTest, RouterTableLearnsOneNewRouterPerCall)
{
    BACNET_ADDRESS r1 = bip_router(10, 47808), r2 = bip_router(11, 47809);
    Router_Entry_Add(&r1, 100);
    Router_Entry_Add(&r2, 200);
    Router_Entry_Add(&r1, 101);
    BACNET_ADDRESS mstp{};   // a router on the MS/TP side is not an IP router
    mstp.mac_len = 1;
    mstp.mac[0] = 4;
    mstp.source_net = BACNET_PORT_MSTP;
    Router_Entry_Add(&mstp, 300);

    _My_ROUTER_TABLE e{};
    // Each compile adds at most one router not yet in the table: after the first call only slot 0
    // is filled.
    Router_Table_Compile();
    ASSERT_TRUE(Router_Table_Get(0, &e));
    EXPECT_TRUE(e.valid);
    ASSERT_TRUE(Router_Table_Get(1, &e));
    EXPECT_FALSE(e.valid);

    Router_Table_Compile();
    Router_Table_Compile();   // nothing new: no third router (the MS/TP one is skipped)
    ASSERT_TRUE(Router_Table_Get(0, &e));
    // Four bytes compare the IPv4 part; the port is checked separately from MAC bytes 4 and 5.
    EXPECT_EQ(std::memcmp(e.mac, r1.mac, 4), 0);
    EXPECT_EQ(e.port, 47808);
    // Nets appear in the order they were added to the router, and -1 ends the list.
    EXPECT_EQ(e.nets[0], 100);
    EXPECT_EQ(e.nets[1], 101);
    EXPECT_EQ(e.nets[2], -1);
    ASSERT_TRUE(Router_Table_Get(1, &e));
    EXPECT_TRUE(e.valid);
    EXPECT_EQ(e.port, 47809);
    EXPECT_EQ(e.nets[0], 200);
    EXPECT_EQ(e.nets[1], -1);
    ASSERT_TRUE(Router_Table_Get(2, &e));
    EXPECT_FALSE(e.valid);
    EXPECT_FALSE(Router_Table_Get(ROUTER_TABLE_SIZE, &e));
}

TEST_F(StatsTest, RouterRowKeepsItsEndMarkerWhenFull)
{
    BACNET_ADDRESS r = bip_router(20, 47808);
    // Adds more nets than one row can list.
    for (uint16_t net = 1; net <= MAX_ROUTER_ENTRIES; ++net)
        Router_Entry_Add(&r, net);
    for (int i = 0; i < 3; ++i)
        Router_Table_Compile();
    _My_ROUTER_TABLE e{};
    ASSERT_TRUE(Router_Table_Get(0, &e));
    // A row keeps at most ROUTER_TABLE_NETS - 1 nets, in order 1, 2, ..., so its last slot still
    // holds the -1 end marker.
    for (int i = 0; i < ROUTER_TABLE_NETS - 1; ++i)
        EXPECT_EQ(e.nets[i], i + 1);
    EXPECT_EQ(e.nets[ROUTER_TABLE_NETS - 1], -1);
}

// ---- counters and the file --------------------------------------------------

TEST_F(StatsTest, FileHasTheLayoutAndRestartsWhenDeleted)
{
    for (int i = 0; i < 3; ++i)
        link_port_inc(BACNET_PORT_BIP, PORT_PACKET_RX);
    link_port_inc(BACNET_PORT_BIP, PORT_PACKET_TX);
    link_port_inc(BACNET_PORT_BIP, PORT_PACKET_INVALID);
    link_port_inc(BACNET_PORT_MSTP, PORT_PACKET_RX);
    link_port_inc(BACNET_PORT_MSTP, PORT_PACKET_INVALID);
    link_port_inc(BACNET_PORT_MSTP, PORT_PACKET_REPEAT);
    BACNET_ADDRESS r = bip_router(10, 47808);
    Router_Entry_Add(&r, 100);
    ASSERT_TRUE(bac_presence_insert(0x1234567805ull));

    // The first write finds no file and restarts everything: write once so
    // the counters above land in the second file.
    dir_.write(BAC_STATS_FILE, "{}");
    const json j = write_and_read();
    // PORT_PACKET_INVALID appears as "errors" and PORT_PACKET_REPEAT as "repeat"; mstp is listed
    // before ip.
    const json expected_packets = json::parse(R"({"mstp": {"rx": 1, "tx": 0, "errors": 1, "repeat": 1},
                                                  "ip": {"rx": 3, "tx": 1, "errors": 1, "repeat": 0}})");
    EXPECT_EQ(j["packets"], expected_packets);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items())
        keys.push_back(k);
    // ordered_json keeps the file's key order, so this checks the layout and not just the content.
    EXPECT_EQ(keys, (std::vector<std::string>{"packets", "routers", "mstp_nodes", "program"}));
    EXPECT_EQ(j["program"], "none");   // no program state set in this test

    // The router's MAC prints as dotted IPv4 with the port, and last_seen equals now because the
    // clock never moved.
    const json routers = json::parse(R"([{"ip": "192.168.1.10:47808", "last_seen": ")" +
                                     stamp(bsp_getTimestamp()) + R"(", "nets": [100]}])");
    EXPECT_EQ(j["routers"], routers);
    // The station's value appears as 878082053, which is 0x34567805, the low 32 bits of
    // 0x1234567805.
    const json nodes = json::parse(R"([{"mac": 878082053, "last_seen": ")" + stamp(bsp_getTimestamp()) + R"("}])");
    EXPECT_EQ(j["mstp_nodes"], nodes);
    EXPECT_NE(dir_.read(BAC_STATS_FILE).find("\n    \"packets\": {"), std::string::npos);   // 4-space pretty form

    // Deleting the file makes the next write restart the counters and the presence table.
    std::filesystem::remove(stats_path());
    const json again = write_and_read();
    EXPECT_EQ(again["packets"]["ip"]["rx"], 0);
    EXPECT_EQ(again["packets"]["mstp"]["errors"], 0);
    EXPECT_TRUE(again["mstp_nodes"].empty());
    // The router is merged again from the routing table, which is not reset.
    EXPECT_EQ(again["routers"].size(), 1u);
}

TEST_F(StatsTest, DropCountersFollowTheOtherKeysWithTheExtensionAndRestartWithTheFile)
{
    // With the drop_counters extension on, a link_drops object follows the four usual keys.
    conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.drop_counters = true; });
    dir_.write(BAC_STATS_FILE, "{}");
    link_drops_init();
    link_drops_inc(DROP_PATH_BVLC, DROP_UNKNOWN_FUNCTION);
    link_drops_inc(DROP_PATH_NPDU, DROP_HOP_COUNT);
    const json j = write_and_read();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"packets", "routers", "mstp_nodes", "program", "link_drops"}));
    EXPECT_EQ(j["link_drops"]["bvlc"], json::parse(R"({"short_frame": 0, "bad_length": 0, "bad_header": 0,
                                                       "unknown_function": 1, "queue_full": 0})"));
    EXPECT_EQ(j["link_drops"]["npdu"], json::parse(R"({"short_frame": 0, "bad_header": 0, "hop_count": 1})"));
    // The mstp path has five drop counters, none touched here.
    EXPECT_EQ(j["link_drops"]["mstp"].size(), 5u);

    std::filesystem::remove(stats_path());
    // The drop counters restart with the file as well.
    EXPECT_EQ(write_and_read()["link_drops"]["npdu"]["hop_count"], 0);
    // The extension is switched back off, since the configuration outlives this test.
    conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.drop_counters = false; });
}

TEST_F(StatsTest, UnwritableDirectoryIsSkipped)
{
    // Both a directory that does not exist and a null path return -1 and write nothing.
    EXPECT_EQ(Log_Bacnet_Stats((dir_.path() / "missing").c_str()), -1);
    EXPECT_EQ(Log_Bacnet_Stats(nullptr), -1);
}

}  // namespace
