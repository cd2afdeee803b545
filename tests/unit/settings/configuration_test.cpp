/*
 * Tests how configuration.json is parsed, saved and reloaded, by writing file texts through the
 * runtime-directory fixture and reading back the BOARD_CONFIGURATION that parse_configuration,
 * configuration_load and set_default_configuration fill. A table of parse cases runs as a
 * parameterised suite: each checks the return code, console texts that must or must not appear,
 * and chosen fields. A second table patches one key into a valid base file to check range and type
 * fallbacks. Further tests cover which keys a save leaves out at their defaults, how unreadable
 * files are kept aside and leave the structure untouched, a full save-and-read round trip, and
 * copying between the configuration and the general-data record.
 */
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/log.h"

#include "unit/settings/settings_fixture.h"

namespace {

using Check = std::function<void(const BOARD_CONFIGURATION&)>;

// One parse of a file text: the expected return code, console texts that must and must not appear,
// and a check run on the parsed structure.
struct ParseCase {
    const char* name;
    std::string text;
    // parse_configuration's return; it is -1 in only_empty_il_conf, where a missing bacnet_conf
    // still leaves the fields with their fallbacks.
    int result;
    std::vector<std::string> messages;   // each must appear on the console
    std::vector<std::string> absent;     // none of these may appear
    Check check;
};

// Lets gtest print a case by its name in failure messages instead of dumping the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// A small file with an "mstp_capture" member (or none) and a "bacnet_conf.extensions" member (or none).
std::string capture_file(const std::string& capture, const std::string& extensions)
{
    // An empty argument leaves the member out entirely, so "" means absent rather than empty:
    // capture_file("{}", "") gives "mstp_capture": {}, while capture_file("", "") gives no
    // mstp_capture at all.
    return R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": "l",
               "bsp_conf": {"mstp_uart_name": "u", "IPPort": 1})" +
           (capture.empty() ? "" : R"(, "mstp_capture": )" + capture) +
           R"(}, "bacnet_conf": {"device_name": "d", "device_instance": 1)" +
           (extensions.empty() ? "" : R"(, "extensions": )" + extensions) + "}}";
}

std::string many_bbmd(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) {
        // A comma goes before every entry except the first.
        if (i)
            s += ",";
        s += R"({"ip_addr": "10.0.)" + std::to_string(i / 256) + "." + std::to_string(i % 256) +
             R"(", "ip_mask": "255.255.255.255", "port": )" + std::to_string(47808 + i) + "}";
    }
    return s;
}

// log_max_kb, log_files, log_repeat_limit, log_repeat_window_s
void expect_log_limits(const BOARD_CONFIGURATION& c, std::array<uint32_t, 4> expected)
{
    // Comparing the four as one array reports all of them whenever any one differs.
    EXPECT_EQ((std::array{c.log_max_kb, c.log_files, c.log_repeat_limit, c.log_repeat_window_s}), expected);
}

const std::vector<ParseCase>& parse_cases()
{
    // Static, so the table is built once and ValuesIn can refer to it.
    static const std::vector<ParseCase> cases = {
        {"only_empty_il_conf", R"({"il_conf": {}})", -1,
         {"WARNING: Data type for il_interval seems wrong, please check",
          "WARNING: Data type for bacstats_interval seems wrong, please check",
          "INFO: default_log_path NOT set, default is ./log\n",
          "INFO: no configuration for bsp_conf \n",
          "INFO: configuration.json does not contain a JSON object named 'bacnet_conf'\n"},
         {},
         [](const BOARD_CONFIGURATION& c) {
             // The key il_interval lands in stat_interval; both intervals take their fallbacks
             // 1000 and 2000 after the type warnings.
             EXPECT_EQ(c.stat_interval, 1000u);
             EXPECT_EQ(c.bacstats_interval, 2000u);
             EXPECT_STREQ(c.default_log_path, "./log");
             EXPECT_STREQ(c.bsp_conf.mstp_uart_name, "/dev/ttyUSB0");
             // With no bsp_conf object the port stays 0, whereas an empty bsp_conf gives 1000.
             EXPECT_EQ(c.bsp_conf.IPPort, 0);
             // Without a bacnet_conf object device_instance stays 0; an empty bacnet_conf gives
             // 999.
             EXPECT_EQ(c.bacnet_conf.device_instance, 0);
             EXPECT_STREQ(c.bacnet_conf.dcc_password, "quendral");
         }},
        {"retain_write_ms_set", R"({"il_conf": {"retain_write_ms": 250}, "bacnet_conf": {}})", 0, {},
         {"retain_write_ms must"},
         [](const BOARD_CONFIGURATION& c) { EXPECT_EQ(c.retain_write_ms, 250u); }},
        {"retain_write_ms_out_of_range", R"({"il_conf": {"retain_write_ms": 50}, "bacnet_conf": {}})", 0,
         {"WARNING: il_conf.retain_write_ms must be 100 to 3600000 ms, taken as absent"}, {},
         [](const BOARD_CONFIGURATION& c) { EXPECT_EQ(c.retain_write_ms, 0u); }},
        {"comments_allowed_and_missing_subobjects",
         "// controller\n{\"il_conf\": {/* fast */ \"il_interval\": 250, \"bacstats_interval\": 0,"
         " \"default_log_path\": \"/var/log/klx\", \"bsp_conf\": {}}, \"bacnet_conf\": {}}",
         0,
         {"INFO: MSTP UART NOT set, default is /dev/ttyUSB0\n",
          "WARNING: Data type for IPPort seems wrong, please check",
          "INFO: BACNET device name NOT set, default is 'CHANGE_ME'",
          "WARNING: Data type for device_instance seems wrong, please check",
          "INFO: no configuration for mstp_conf \n", "INFO: no configuration for bip_conf \n"},
         {"il_interval seems wrong", "default_log_path NOT set"},
         [](const BOARD_CONFIGURATION& c) {
             EXPECT_EQ(c.stat_interval, 250u);
             EXPECT_EQ(c.bacstats_interval, 0u);
             EXPECT_STREQ(c.default_log_path, "/var/log/klx");
             // An empty bsp_conf warns about IPPort and falls back to 1000.
             EXPECT_EQ(c.bsp_conf.IPPort, 1000);
             const BACNET_CONFIGURATION& b = c.bacnet_conf;
             EXPECT_STREQ(b.devicename, "CHANGE_ME");
             // The MS/TP and B/IP values below are the fallbacks for missing mstp_conf and
             // bip_conf objects.
             EXPECT_EQ(b.device_instance, 999);
             EXPECT_EQ(b.mstp_net, 2000);
             EXPECT_EQ(b.mstp_uart_baud, 38400u);
             EXPECT_EQ(b.mstp_bac_mac, 2);
             EXPECT_EQ(b.mstp_max_info_frames, 16);
             EXPECT_EQ(b.mstp_max_masters, 127);
             EXPECT_STREQ(b.bacnet_iface, "eth0");
             EXPECT_EQ(b.bacnet_port, 47808);
             // ip_net is 0 with no bip_conf, but 20 when bip_conf holds a value of the wrong type.
             EXPECT_EQ(b.ip_net, 0);
             // No bip_conf means no BBMD peer.
             EXPECT_FALSE(c.bbmd[0].valid);
         }},
        {"wrong_types_take_fallbacks",
         R"({"il_conf": {"il_interval": "fast", "bacstats_interval": null, "default_log_path": 7,
             "bsp_conf": {"mstp_uart_name": false, "IPPort": "1000"}},
             "bacnet_conf": {"device_name": 5, "device_instance": true, "dcc_password": 12,
             "mstp_conf": {"mstp_net": "x", "mstp_uart_baud": [], "mstp_bac_mac": {},
               "mstp_max_info_frames": "y", "mstp_max_masters": "many",
               "mstp_led_activity": "z", "mstp_led_polarity": "w"},
             "bip_conf": {"iface_name": 1, "ip_net": "a", "bacnet_port": "b",
               "nat_forward_enable": "c", "nat_forward_site": 2, "nat_forward_port": "d",
               "bbmd": "not an array"}}})",
         0,
         {"WARNING: Data type for il_interval seems wrong, please check",
          "INFO: default_log_path NOT set, default is ./log\n",
          "INFO: MSTP UART NOT set, default is /dev/ttyUSB0\n",
          "WARNING: Data type for IPPort seems wrong, please check",
          "INFO: BACNET device name NOT set, default is 'CHANGE_ME'",
          "WARNING: Data type for mstp_net seems wrong, please check",
          "WARNING: Data type for mstp_baudrate seems wrong, please check",
          "WARNING: Data type for mstp_bac_mac seems wrong, please check",
          "WARNING: Data type for mstp_max_info_frames seems wrong, please check",
          "WARNING: Data type for mstp_led_activity seems wrong, please check",
          "WARNING: Data type for mstp_led_polarity seems wrong, please check",
          "INFO: BACNET IFACE NOT set, default is eth0",
          "WARNING: Data type for ip_net seems wrong, please check",
          "WARNING: Data type for bacnet port seems wrong, please check",
          "WARNING: Data type for nat_forward_enable seems wrong, please check",
          "INFO: NAT site name NOT set, default is 'localhost'",
          "WARNING: Data type for nat_forward_port seems wrong, please check",
          "WARNING: mstp_max_masters \"many\" is not a number, default 127 used"},
         {},
         [](const BOARD_CONFIGURATION& c) {
             // A string is never converted to a number: "fast" and "1000" are both refused, and
             // IPPort's fallback only happens to equal the refused text.
             EXPECT_EQ(c.stat_interval, 1000u);
             EXPECT_EQ(c.bsp_conf.IPPort, 1000);
             const BACNET_CONFIGURATION& b = c.bacnet_conf;
             EXPECT_EQ(b.device_instance, 999);
             EXPECT_EQ(b.mstp_max_masters, 127);
             EXPECT_EQ(b.mstp_bac_mac, 2);
             // The wrong-type fallback for ip_net is 20, not the 0 seen when bip_conf is missing.
             EXPECT_EQ(b.ip_net, 20);
             EXPECT_EQ(b.bacnet_port, 47808);
             EXPECT_EQ(b.nat_forward_port, 47808);
             EXPECT_STREQ(b.nat_forward_site, "localhost");
             // A number given as the password is refused and the default stays.
             EXPECT_STREQ(b.dcc_password, "quendral");
             // A bbmd value that is not an array yields no peers.
             EXPECT_FALSE(c.bbmd[0].valid);
         }},
        {"fractions_truncate_toward_zero",
         R"({"il_conf": {"il_interval": 1500.9, "bacstats_interval": 0, "default_log_path": "l",
             "bsp_conf": {"mstp_uart_name": "u", "IPPort": 1000.5}},
             "bacnet_conf": {"device_name": "d", "device_instance": 7.9, "dcc_password": "s3cret",
             "mstp_conf": {"mstp_bac_mac": 3.2, "mstp_uart_baud": 19200.7, "mstp_net": 5,
               "mstp_max_masters": 64, "mstp_max_info_frames": 1, "mstp_led_activity": 4,
               "mstp_led_polarity": 1},
             "bip_conf": {"iface_name": "lo", "bacnet_port": 47809, "ip_net": 1,
               "nat_forward_enable": 1, "nat_forward_site": "nat.example", "nat_forward_port": 1,
               "link_timeout": 0}}})",
         0, {}, {"WARNING", "INFO"},
         [](const BOARD_CONFIGURATION& c) {
             // Every fraction is cut toward zero without a message: 1500.9 gives 1500, 1000.5
             // gives 1000, 7.9 gives 7, 3.2 gives 3 and 19200.7 gives 19200.
             EXPECT_EQ(c.stat_interval, 1500u);
             EXPECT_EQ(c.bacstats_interval, 0u);
             EXPECT_EQ(c.bsp_conf.IPPort, 1000);
             // a file without the command-port access keys: every address, 30 s
             EXPECT_STREQ(c.bsp_conf.IPBind, "");
             EXPECT_FALSE(c.bsp_conf.IPBindFallback);
             // Missing command-port timeouts fall back to 30 s idle and 5 s per request.
             EXPECT_EQ(c.bsp_conf.IPIdleTimeout, 30u);
             EXPECT_EQ(c.bsp_conf.IPRequestTimeout, 5u);
             const BACNET_CONFIGURATION& b = c.bacnet_conf;
             EXPECT_EQ(b.device_instance, 7);
             EXPECT_EQ(b.mstp_bac_mac, 3);
             EXPECT_EQ(b.mstp_uart_baud, 19200u);
             EXPECT_EQ(b.mstp_net, 5);
             EXPECT_EQ(b.bacnet_port, 47809);
             EXPECT_EQ(b.ip_net, 1);
             EXPECT_EQ(b.link_timeout, 0u);   // retry for ever
             // A string password from the file replaces the default.
             EXPECT_STREQ(b.dcc_password, "s3cret");
         }},
        {"command_port_access",
         R"({"il_conf": {"bsp_conf": {"IPBind": "127.0.0.1", "IPIdleTimeout": 2, "IPRequestTimeout": 3}},
             "bacnet_conf": {}})", 0,
         {}, {"IPIdleTimeout", "IPRequestTimeout"},
         [](const BOARD_CONFIGURATION& c) {
             // The absent list also proves that in-range timeouts raise no warning.
             EXPECT_STREQ(c.bsp_conf.IPBind, "127.0.0.1");
             EXPECT_EQ(c.bsp_conf.IPIdleTimeout, 2u);
             EXPECT_EQ(c.bsp_conf.IPRequestTimeout, 3u);
         }},
        {"command_port_timeouts_out_of_range",
         R"({"il_conf": {"bsp_conf": {"IPIdleTimeout": -5, "IPRequestTimeout": 0}}, "bacnet_conf": {}})", 0,
         {"WARNING: Data type for IPIdleTimeout seems wrong, please check",
          "WARNING: IPRequestTimeout must be seconds from 1 to 3600, taken as 5\n"}, {},
         [](const BOARD_CONFIGURATION& c) {
             // -5 is reported as a wrong data type and 0 as out of range; both take their
             // defaults, 30 and 5.
             EXPECT_EQ(c.bsp_conf.IPIdleTimeout, 30u);
             EXPECT_EQ(c.bsp_conf.IPRequestTimeout, 5u);
         }},
        {"bbmd_element_rules",
         bbmd_file(R"({"ip_addr": "10.0.0.1", "ip_mask": "255.255.255.255", "port": 47808,
                       "valid": true, "default": false},
                      {"ip_addr": "10.0.0.2", "ip_mask": "255.255.255.0", "port": 113617},
                      {"ip_addr": "10.0.0.3", "ip_mask": "255.255.255.255", "valid": false,
                       "default": "yes"},
                      {"ip_addr": "10.0.0.4", "port": 1},
                      {"ip_addr": 4, "ip_mask": "255.255.255.255", "port": 1},
                      17,
                      {"ip_addr": "100.100.100.100.100.100", "ip_mask": "255.255.255.255"})"),
         0, {}, {},
         [](const BOARD_CONFIGURATION& c) {
             // Element 0's "default": false clears keep_present, so that key is what fills
             // keep_present.
             EXPECT_TRUE(c.bbmd[0].valid);
             EXPECT_FALSE(c.bbmd[0].keep_present);
             EXPECT_STREQ(c.bbmd[0].ip_addr, "10.0.0.1");
             EXPECT_EQ(c.bbmd[0].ip_port, 47808);
             // missing booleans count as true; a port out of range takes 0
             EXPECT_TRUE(c.bbmd[1].valid);
             EXPECT_TRUE(c.bbmd[1].keep_present);
             EXPECT_STREQ(c.bbmd[1].ip_mask, "255.255.255.0");
             EXPECT_EQ(c.bbmd[1].ip_port, 0);
             EXPECT_FALSE(c.bbmd[2].valid);
             // A "default" that is not a boolean counts like a missing one, true, while "valid":
             // false still clears valid.
             EXPECT_TRUE(c.bbmd[2].keep_present);
             // without both texts the slot is no peer
             EXPECT_FALSE(c.bbmd[3].valid);
             EXPECT_STREQ(c.bbmd[3].ip_mask, "");
             // A number as the address is not taken: the text stays empty and the slot is invalid.
             EXPECT_FALSE(c.bbmd[4].valid);
             EXPECT_STREQ(c.bbmd[4].ip_addr, "");
             // The bare 17 still takes slot 5, so later entries keep their array positions.
             EXPECT_FALSE(c.bbmd[5].valid);
             // An over-long address is cut to its first 19 characters.
             EXPECT_STREQ(c.bbmd[6].ip_addr, "100.100.100.100.100");
             // Slot 7 lies past the seven entries and stays invalid.
             EXPECT_FALSE(c.bbmd[7].valid);
         }},
        {"mstp_capture_and_line_stats_on",
         capture_file(R"({"file": "line.pcap", "max_kb": 64})", R"({"mstp_line_stats": true})"), 0, {},
         {"mstp_capture"},
         [](const BOARD_CONFIGURATION& c) {
             // Both capture keys are read as given, and true turns the line-statistics switch on.
             EXPECT_STREQ(c.mstp_capture_file, "line.pcap");
             EXPECT_EQ(c.mstp_capture_max_kb, 64u);
             EXPECT_TRUE(c.bacnet_conf.extensions.mstp_line_stats);
         }},
        {"mstp_capture_takes_defaults_and_extensions_need_true",
         capture_file("{}", R"({"mstp_line_stats": "yes"})"), 0, {}, {"mstp_capture"},
         [](const BOARD_CONFIGURATION& c) {
             // An empty mstp_capture object turns capture on with file mstp.pcap and 1024 KB;
             // "yes" is not a boolean, so mstp_line_stats stays off.
             EXPECT_STREQ(c.mstp_capture_file, "mstp.pcap");
             EXPECT_EQ(c.mstp_capture_max_kb, 1024u);
             EXPECT_FALSE(c.bacnet_conf.extensions.mstp_line_stats);
         }},
        {"mstp_capture_missing_is_off", capture_file("", ""), 0, {}, {"mstp_capture"},
         [](const BOARD_CONFIGURATION& c) {
             // Without mstp_capture the file name is empty, which keeps capture off.
             EXPECT_STREQ(c.mstp_capture_file, "");
             EXPECT_FALSE(c.bacnet_conf.extensions.mstp_line_stats);
         }},
        {"mstp_capture_bad_file_stays_off", capture_file(R"({"file": 3})", ""), 0,
         {"WARNING: mstp_capture must be"}, {},
         [](const BOARD_CONFIGURATION& c) { EXPECT_STREQ(c.mstp_capture_file, ""); }},
        {"mstp_capture_negative_size_stays_off", capture_file(R"({"max_kb": -1})", ""), 0,
         {"WARNING: mstp_capture must be"}, {},
         [](const BOARD_CONFIGURATION& c) { EXPECT_STREQ(c.mstp_capture_file, ""); }},
        {"extensions_and_utc_offset",
         R"({"il_conf": {}, "bacnet_conf": {"utc_offset": 900, "extensions": {"time_sync": true,
             "reinitialize": 1, "event_information": false, "unknown": true}}})",
         0, {"utc_offset must be minutes", "extensions.reinitialize is not true or false"}, {},
         [](const BOARD_CONFIGURATION& c) {
             // 900 minutes is refused and utc_offset becomes 0; reinitialize given as 1 is taken
             // as false.
             EXPECT_EQ(c.bacnet_conf.utc_offset, 0);
             EXPECT_TRUE(c.bacnet_conf.extensions.time_sync);
             EXPECT_FALSE(c.bacnet_conf.extensions.reinitialize);
             EXPECT_FALSE(c.bacnet_conf.extensions.event_information);
             // A switch not named in extensions stays off.
             EXPECT_FALSE(c.bacnet_conf.extensions.segmentation);
         }},
        {"extensions_switch_only_what_they_name",
         R"({"il_conf": {}, "bacnet_conf": {"extensions": {"cov": true, "later_key": true}}})", 0, {}, {"extensions"},
         [](const BOARD_CONFIGURATION& c) { EXPECT_TRUE(c.bacnet_conf.extensions.cov); }},
        {"extension_of_wrong_type_stays_off",
         R"({"il_conf": {}, "bacnet_conf": {"extensions": {"cov": 1}}})", 0,
         {"WARNING: extensions.cov is not true or false, taken as false"}, {},
         [](const BOARD_CONFIGURATION& c) { EXPECT_FALSE(c.bacnet_conf.extensions.cov); }},
        {"extensions_not_an_object_are_off", R"({"il_conf": {}, "bacnet_conf": {"extensions": 3}})", 0, {}, {},
         [](const BOARD_CONFIGURATION& c) { EXPECT_FALSE(c.bacnet_conf.extensions.cov); }},
        {"log_limits_default_when_missing", capture_file("", ""), 0, {}, {"WARNING: log_"},
         [](const BOARD_CONFIGURATION& c) { expect_log_limits(c, {1024, 3, 10, 60}); }},
        {"log_limits_set",
         R"({"il_conf": {"log_max_kb": 0, "log_files": 1, "log_repeat_limit": 0, "log_repeat_window_s": 5},
             "bacnet_conf": {}})",
         0, {}, {"WARNING: log_"}, [](const BOARD_CONFIGURATION& c) { expect_log_limits(c, {0, 1, 0, 5}); }},
        {"log_limits_out_of_range_or_wrong_type_take_the_defaults",
         R"({"il_conf": {"log_max_kb": -1, "log_files": 0, "log_repeat_limit": "10", "log_repeat_window_s": 1.5},
             "bacnet_conf": {}})",
         0,
         {"WARNING: log_max_kb must be a whole number from 0 to 4194303, default 1024 is used",
          "WARNING: log_files must be a whole number from 1 to 99, default 3 is used",
          "WARNING: log_repeat_limit must be", "WARNING: log_repeat_window_s must be"},
         {}, [](const BOARD_CONFIGURATION& c) { expect_log_limits(c, {1024, 3, 10, 60}); }},
        // A typo left its setting at the default without a word: every unknown
        // key is named with its path, with the known key it most likely meant.
        {"unknown_keys_at_every_level",
         R"({"il_conf": {"il_intervall": 250, "bsp_conf": {"IPport": 47, "mstp_uart_name": "u"}},
             "bacnet_conf": {"colour": "red", "device_instanse": 7,
                             "mstp_conf": {"mstp_max_master": 5, "max_kb": 1},
                             "bip_conf": {"bbmd": [{"ip_addr": "10.0.0.1", "ip_mask": "255.255.255.255",
                                                    "prot": 47808}]}},
             "bacnet_cnf": {}})",
         0,
         {"WARNING: unknown key il_conf.il_intervall in configuration.json ignored, did you mean il_interval?\n",
          "WARNING: unknown key il_conf.bsp_conf.IPport in configuration.json ignored, did you mean IPPort?\n",
          "WARNING: unknown key bacnet_conf.colour in configuration.json ignored\n",
          "WARNING: unknown key bacnet_conf.device_instanse in configuration.json ignored, did you mean "
          "device_instance?\n",
          "WARNING: unknown key bacnet_conf.mstp_conf.mstp_max_master in configuration.json ignored, did you "
          "mean mstp_max_masters?\n",
          "WARNING: unknown key bacnet_conf.mstp_conf.max_kb in configuration.json ignored\n",
          "WARNING: unknown key bacnet_conf.bip_conf.bbmd[].prot in configuration.json ignored, did you mean "
          "port?\n",
          "WARNING: unknown key bacnet_cnf in configuration.json ignored, did you mean bacnet_conf?\n"},
         {"unknown key il_conf.bsp_conf.mstp_uart_name", "unknown key bacnet_conf.bip_conf.bbmd[].ip_addr"},
         [](const BOARD_CONFIGURATION& c) {
             // The misspelt keys do not count: their settings take the defaults.
             EXPECT_EQ(c.stat_interval, 1000u);
             EXPECT_EQ(c.bsp_conf.IPPort, 1000);
             EXPECT_EQ(c.bacnet_conf.device_instance, 999);
             EXPECT_EQ(c.bacnet_conf.mstp_max_masters, 127);
         }},
        {"known_keys_of_every_object_say_nothing",
         R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": "l", "log_files": 2,
                         "mstp_capture": {"file": "m.pcap", "max_kb": 5}, "web": {"port": 8443, "www": ""},
                         "bsp_conf": {"mstp_uart_name": "u", "IPPort": 1, "IPBind": "", "IPIdleTimeout": 3}},
             "bacnet_conf": {"device_name": "d", "device_instance": 1, "dcc_password": "p", "utc_offset": 0,
                             "extensions": {"cov": true, "standard_events": false, "later_key": true},
                             "mstp_conf": {"mstp_led_activity": 0, "mstp_led_polarity": 0},
                             "bip_conf": {"link_timeout": 5, "bbmd": [{"ip_addr": "10.0.0.1",
                                          "ip_mask": "255.255.255.255", "port": 1, "valid": true,
                                          "default": true}]}}})",
         0, {}, {"unknown key"}, [](const BOARD_CONFIGURATION&) {}},
        {"bbmd_200_elements_fill_128_slots", bbmd_file(many_bbmd(200)), 0, {}, {},
         [](const BOARD_CONFIGURATION& c) {
             EXPECT_TRUE(c.bbmd[127].valid);
             EXPECT_STREQ(c.bbmd[127].ip_addr, "10.0.0.127");
             EXPECT_EQ(c.bbmd[127].ip_port, 47808 + 127);
         }},
    };
    return cases;
}

// Joins the runtime-directory fixture with the parameter, so each case writes its own
// configuration.json before parsing.
class ParseConfiguration : public RuntimeDirTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseConfiguration, FallbacksAndMessages)
{
    const ParseCase& pc = GetParam();
    dir_.write("configuration.json", pc.text);
    auto* conf = new BOARD_CONFIGURATION{};  // big: keep it off the stack
    std::memset(conf, 0xA5, sizeof *conf);   // every field must be set by the parser
    ::testing::internal::CaptureStdout();
    // Output is captured only around the parse, so only messages from parsing are searched.
    int rc = parse_configuration("configuration.json", conf);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, pc.result);
    // A failure prints the whole captured output to show what was said instead.
    for (const std::string& m : pc.messages)
        EXPECT_NE(out.find(m), std::string::npos) << "missing message: " << m << "\nin:\n" << out;
    for (const std::string& m : pc.absent)
        EXPECT_EQ(out.find(m), std::string::npos) << "unexpected: " << m << "\nin:\n" << out;
    // The check runs whatever rc was, so the fallbacks of the -1 case are checked too.
    pc.check(*conf);
    delete conf;
}

// The name generator uses the case name, so each instance runs as
// Cases/ParseConfiguration.FallbacksAndMessages/ followed by that name.
INSTANTIATE_TEST_SUITE_P(Cases, ParseConfiguration, ::testing::ValuesIn(parse_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

using ConfigurationFile = RuntimeDirTest;

// A number outside its key's range was cut to the field: "il_interval": -5
// became a period of 2^64 - 5 ms, the process steps never ran again and
// SIGTERM went unseen. Now it takes the default, with a warning naming it.
TEST_F(ConfigurationFile, NumberOutOfRangeTakesTheDefaultWithAWarningNamingKeyAndValue)
{
    using Field = uint64_t (*)(const BOARD_CONFIGURATION&);
    // One key patched into a base file: the path to it, its JSON text, an accessor for its field,
    // and the value that field must then hold.
    struct Case {
        std::vector<std::string> path;   // section objects, then the key
        const char* value;               // JSON text
        Field field;
        uint64_t expected;
        const char* warning;             // "" = none
    };
    // Captureless lambdas convert to the Field pointer; each widens its field to uint64_t so one
    // comparison serves every field.
    const Field il_interval = [](const BOARD_CONFIGURATION& c) { return c.stat_interval; };
    const Field stats = [](const BOARD_CONFIGURATION& c) { return c.bacstats_interval; };
    const Field ip_port = [](const BOARD_CONFIGURATION& c) { return uint64_t{c.bsp_conf.IPPort}; };
    const Field instance = [](const BOARD_CONFIGURATION& c) { return uint64_t{c.bacnet_conf.device_instance}; };
    const Field mac = [](const BOARD_CONFIGURATION& c) { return uint64_t{c.bacnet_conf.mstp_bac_mac}; };
    const Field baud = [](const BOARD_CONFIGURATION& c) { return c.bacnet_conf.mstp_uart_baud; };
    const Field frames = [](const BOARD_CONFIGURATION& c) { return uint64_t{c.bacnet_conf.mstp_max_info_frames}; };
    const Field masters = [](const BOARD_CONFIGURATION& c) { return uint64_t{c.bacnet_conf.mstp_max_masters}; };
    const Field mstp_net = [](const BOARD_CONFIGURATION& c) { return uint64_t{c.bacnet_conf.mstp_net}; };
    const Field polarity = [](const BOARD_CONFIGURATION& c) { return uint64_t{c.bacnet_conf.mstp_led_polarity}; };
    const Field ip_net = [](const BOARD_CONFIGURATION& c) { return uint64_t{c.bacnet_conf.ip_net}; };
    const Field udp_port = [](const BOARD_CONFIGURATION& c) { return uint64_t{c.bacnet_conf.bacnet_port}; };
    const Field nat = [](const BOARD_CONFIGURATION& c) { return uint64_t{c.bacnet_conf.nat_forward_enable}; };
    const Field nat_port = [](const BOARD_CONFIGURATION& c) { return uint64_t{c.bacnet_conf.nat_forward_port}; };
    const Field link = [](const BOARD_CONFIGURATION& c) { return uint64_t{c.bacnet_conf.link_timeout}; };
    const Field spin = [](const BOARD_CONFIGURATION& c) { return uint64_t{c.bacnet_conf.mstp_turnaround_spin_us}; };
    const std::vector<std::string> il = {"il_conf"}, bsp = {"il_conf", "bsp_conf"}, bac = {"bacnet_conf"},
                                   mstp = {"bacnet_conf", "mstp_conf"}, bip = {"bacnet_conf", "bip_conf"};
    // Takes the section by value and appends the key, so the shared section lists stay unchanged:
    // at(bsp, "IPPort") gives il_conf, bsp_conf, IPPort.
    auto at = [](std::vector<std::string> section, const char* key) {
        section.emplace_back(key);
        return section;
    };
    // Example: il_interval -5 lies outside 10 to 60000, so 1000 is used and the warning names key,
    // value and range; 10 is the lower bound and is kept; 1e30 is printed back as 1e+30.
    const Case cases[] = {
        {at(il, "il_interval"), "-5", il_interval, 1000, "il_interval -5 is out of range (10 to 60000), default 1000 used"},
        {at(il, "il_interval"), "0", il_interval, 1000, "il_interval 0 is out of range"},
        {at(il, "il_interval"), "1e30", il_interval, 1000, "il_interval 1e+30 is out of range"},
        {at(il, "il_interval"), "10", il_interval, 10, ""},
        {at(il, "bacstats_interval"), "-1", stats, 2000, "bacstats_interval -1 is out of range"},
        {at(bsp, "IPPort"), "70000", ip_port, 1000, "IPPort 70000 is out of range (1 to 65535), default 1000 used"},
        {at(bsp, "IPPort"), "0", ip_port, 1000, "IPPort 0 is out of range"},
        {at(bac, "device_instance"), "70000", instance, 999, "device_instance 70000 is out of range"},
        {at(mstp, "mstp_bac_mac"), "128", mac, 2, "mstp_bac_mac 128 is out of range (0 to 127)"},
        {at(mstp, "mstp_uart_baud"), "-38400", baud, 38400, "mstp_uart_baud -38400 is out of range"},
        {at(mstp, "mstp_max_info_frames"), "0", frames, 16, "mstp_max_info_frames 0 is out of range"},
        {at(mstp, "mstp_max_masters"), "200", masters, 127, "mstp_max_masters 200 is out of range"},
        {at(mstp, "mstp_max_masters"), "true", masters, 127, "mstp_max_masters true is not a number, default 127"},
        {at(mstp, "mstp_net"), "65535", mstp_net, 2000, "mstp_net 65535 is out of range (1 to 65534)"},
        {at(mstp, "mstp_led_polarity"), "2", polarity, 0, "mstp_led_polarity 2 is out of range (0 to 1)"},
        {at(mstp, "mstp_turnaround_spin_us"), "1001", spin, 0, "mstp_turnaround_spin_us 1001 is out of range (0 to 1000)"},
        {at(mstp, "mstp_turnaround_spin_us"), "100", spin, 100, ""},
        {at(bip, "ip_net"), "65537", ip_net, 20, "ip_net 65537 is out of range"},
        {at(bip, "bacnet_port"), "-1", udp_port, 47808, "bacnet_port -1 is out of range"},
        {at(bip, "nat_forward_enable"), "2", nat, 0, "nat_forward_enable 2 is out of range"},
        {at(bip, "nat_forward_port"), "0", nat_port, 47808, "nat_forward_port 0 is out of range"},
        {at(bip, "link_timeout"), "-1", link, 60, "link_timeout -1 is out of range (0 to 86400), default 60 used"},
        {at(bip, "link_timeout"), "\"60\"", link, 60, "link_timeout \"60\" is not a number"},
        {at(bip, "link_timeout"), "86400", link, 86400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.back() + " = " + c.value);
        // The base file is complete and in range, so only the patched key can draw a warning;
        // mstp_conf and bip_conf are empty objects for the patch to reach.
        nlohmann::json doc = nlohmann::json::parse(
            R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": "l",
                "bsp_conf": {"mstp_uart_name": "u", "IPPort": 1}},
                "bacnet_conf": {"device_name": "d", "device_instance": 1, "mstp_conf": {}, "bip_conf": {}}})");
        // operator[] on a non-const json adds a missing member, so keys absent from the base, such
        // as mstp_turnaround_spin_us, are created at their path.
        nlohmann::json* slot = &doc;
        for (const std::string& name : c.path)
            slot = &(*slot)[name];
        *slot = nlohmann::json::parse(c.value);
        dir_.write("configuration.json", doc.dump());
        auto conf = std::make_unique<BOARD_CONFIGURATION>();
        ::testing::internal::CaptureStdout();
        // Range and type faults never fail the parse: rc stays 0.
        EXPECT_EQ(parse_configuration("configuration.json", conf.get()), 0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.field(*conf), c.expected);
        // An empty warning demands that the key's name appear nowhere in the output.
        if (*c.warning)
            EXPECT_NE(out.find(std::string("WARNING: ") + c.warning), std::string::npos) << out;
        else
            EXPECT_EQ(out.find(c.path.back()), std::string::npos) << out;
    }
}

// What a save writes back is the default, never the cut value of before.
// A save with nothing else changed leaves the operator's file alone (the
// warning comes again at the next start); the next real change writes the
// default, never the value cut to the field's width.
// A BACnet password has at most 20 characters. A longer one is kept up to the
// field as before (a client beyond the standard may send it), but never
// silently, and the warning never shows the text.
TEST_F(ConfigurationFile, OverLongPasswordIsWarnedAboutWithWhatIsUsed)
{
    // 36 characters, enough for the longest case.
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    struct Case {
        size_t length, used;
        const char* warning;   // "" = none
    };
    // A 20-character password is silent, one of 25 is kept whole with a warning, and one of 36 is
    // cut to its first 31.
    const Case cases[] = {
        {20, 20, ""},
        {25, 25, "WARNING: bacnet_conf.dcc_password has 25 characters: it is used whole, but a BACnet client "
                 "sends at most 20, so only a client beyond the standard can give it\n"},
        {36, 31, "WARNING: bacnet_conf.dcc_password has 36 characters: only its first 31 are used, and a BACnet "
                 "client sends at most 20\n"},
    };
    // One structure serves all cases; each parse sets dcc_password anew.
    static BOARD_CONFIGURATION conf{};
    for (const Case& c : cases) {
        const std::string password = letters.substr(0, c.length);
        dir_.write("configuration.json", R"({"il_conf": {}, "bacnet_conf": {"dcc_password": ")" + password + "\"}}");
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(parse_configuration("configuration.json", &conf), 0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(conf.bacnet_conf.dcc_password, password.substr(0, c.used)) << c.length;
        if (*c.warning == '\0')
            EXPECT_EQ(out.find("dcc_password"), std::string::npos) << out;
        else
            EXPECT_NE(out.find(c.warning), std::string::npos) << out;
        // The first ten characters of the password must not appear in the output, so no warning
        // echoes it.
        EXPECT_EQ(out.find(password.substr(0, 10)), std::string::npos) << "the password was shown";
    }
}

TEST_F(ConfigurationFile, OutOfRangeIntervalIsSavedAsTheDefault)
{
    // -5 is out of range for il_interval, so the load uses 1000.
    const std::string text = R"({"il_conf": {"il_interval": -5}, "bacnet_conf": {"bip_conf": {}}})";
    dir_.write("configuration.json", text);
    ::testing::internal::CaptureStdout();
    // configuration_load and configuration_save report success as 1, unlike parse_configuration's
    // 0.
    ASSERT_EQ(configuration_load(), 1);
    ASSERT_EQ(configuration_save(), 1);
    // A save with nothing changed leaves the file byte for byte as written.
    EXPECT_EQ(dir_.read("configuration.json"), text);
    // A real change makes the next save write the record out.
    conf_change([](BOARD_CONFIGURATION& c) { std::strcpy(c.bacnet_conf.devicename, "renamed"); });
    ASSERT_EQ(configuration_save(), 1);
    ::testing::internal::GetCapturedStdout();
    const auto doc = nlohmann::json::parse(dir_.read("configuration.json"));
    // The out-of-range value is replaced by the default, not by -5 cut to the field's width.
    EXPECT_EQ(doc["il_conf"]["il_interval"], 1000);
    EXPECT_FALSE(doc["bacnet_conf"]["bip_conf"].contains("link_timeout"));   // the default is not written
    EXPECT_FALSE(doc["bacnet_conf"]["mstp_conf"].contains("mstp_turnaround_spin_us"));
}

TEST_F(ConfigurationFile, UnreadableFilesLeaveTheStructureUnchanged)
{
    // Marker values that every failing parse must leave alone.
    BOARD_CONFIGURATION conf{};
    conf.stat_interval = 77;
    std::strcpy(conf.bacnet_conf.devicename, "keep");
    // Three failures, each returning -1: no file, text that is not JSON, and JSON whose top level
    // is an array.
    EXPECT_EQ(parse_configuration("configuration.json", &conf), -1);  // missing
    dir_.write("configuration.json", "{ \"il_conf\": { nope");
    EXPECT_EQ(parse_configuration("configuration.json", &conf), -1);  // not JSON
    dir_.write("configuration.json", "[1, 2]");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(parse_configuration("configuration.json", &conf), -1);  // no il_conf
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "INFO: configuration.json does not contain a JSON object named il_conf\n"),
              std::string::npos);
    EXPECT_EQ(conf.stat_interval, 77u);
    EXPECT_STREQ(conf.bacnet_conf.devicename, "keep");
    // configuration_load reports the failure as 0.
    EXPECT_EQ(configuration_load(), 0);
}

// Each file that cannot be read completely is kept under a name of its own
// before the save replaces it, so a second bad file never overwrites the first.
TEST_F(ConfigurationFile, EveryUnreadableFileIsKeptUnderItsOwnName)
{
    // Each unreadable text gets the next free name: .bad, then .bad.1, then .bad.2. The third is
    // valid JSON, but without bacnet_conf it is not read completely.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"configuration.json.bad", "{ \"il_conf\": { nope"},
        {"configuration.json.bad.1", "[1, 2]"},
        {"configuration.json.bad.2", R"({"il_conf": {"il_interval": 70}})"},
    };
    for (const auto& [kept, text] : cases) {
        SCOPED_TRACE(kept);
        dir_.write("configuration.json", text);
        ::testing::internal::CaptureStdout();
        (void)configuration_load();   // the save below is what is checked
        EXPECT_EQ(configuration_save(), 1);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("WARNING: configuration.json could not be read, kept as " + kept), std::string::npos)
            << out;
        // The kept copy holds the bad text unchanged.
        EXPECT_EQ(dir_.read(kept), text);
        BOARD_CONFIGURATION back{};
        ::testing::internal::CaptureStdout();
        // After the save, configuration.json parses cleanly again.
        EXPECT_EQ(parse_configuration("configuration.json", &back), 0);
        ::testing::internal::GetCapturedStdout();
    }
    // A complete file is simply rewritten.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(configuration_save(), 1);
    ::testing::internal::GetCapturedStdout();
    // A readable file produces no further kept copy.
    EXPECT_FALSE(dir_.exists("configuration.json.bad.3"));
}

TEST_F(ConfigurationFile, RetainWritePeriodIsWrittenOnlyWhenSet)
{
    BOARD_CONFIGURATION conf{};
    // A zero retain_write_ms is left out of the file.
    ASSERT_EQ(save_configuration("configuration.json", &conf), 0);
    EXPECT_EQ(dir_.read("configuration.json").find("retain_write_ms"), std::string::npos);
    conf.retain_write_ms = 400;
    // 400 is written and read back unchanged.
    ASSERT_EQ(save_configuration("configuration.json", &conf), 0);
    BOARD_CONFIGURATION back{};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(parse_configuration("configuration.json", &back), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(back.retain_write_ms, 400u);
}

TEST_F(ConfigurationFile, SyntaxErrorIsReportedWithLineColumnAndReason)
{
    // Logging into the test directory lets the warning be looked up in the log as well as on the
    // console.
    log_set_file((dir_ / "log.txt").c_str());
    dir_.write("configuration.json", "{\n  \"il_conf\": { nope }\n}\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(configuration_load(), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string log = dir_.read("log.txt");
    // Logging to the file stops before the checks, so later output does not reach it.
    log_set_file("");
    // Column 17 is the o of nope, where the literal begun by n stops matching.
    const std::string where = "configuration.json is not valid JSON: line 2, column 17: syntax error";
    EXPECT_NE(out.find("WARNING: " + where), std::string::npos) << out;
    EXPECT_NE(log.find("|1|WARNING: " + where), std::string::npos) << log;
}

TEST_F(ConfigurationFile, SaveAndReadBackReproducesEveryField)
{
    // Filled with values unlike the defaults, so any field the writer or reader drops shows up.
    static BOARD_CONFIGURATION a{}, b{};
    a.stat_interval = 1234;
    a.bacstats_interval = 0;
    // Longer than the 64 characters the original writer kept.
    std::string long_path = "/data/" + std::string(120, 'p');
    // The path is 6 + 120 = 126 characters long.
    std::strcpy(a.default_log_path, long_path.c_str());
    std::strcpy(a.bsp_conf.mstp_uart_name, ("/dev/serial/by-id/" + std::string(45, 'u')).c_str());
    a.bsp_conf.IPPort = 1001;
    BACNET_CONFIGURATION& x = a.bacnet_conf;
    // A quote and a two-byte UTF-8 character check escaping on write and unescaping on read.
    std::strcpy(x.devicename, "Boiler room \"A\" \xC3\xA8 controller");
    x.device_instance = 65535;
    x.bacnet_port = 47809;
    std::strcpy(x.bacnet_iface, "enp0s8");
    x.mstp_net = 7;
    x.ip_net = 8;
    x.mstp_bac_mac = 127;
    x.mstp_uart_baud = 115200;
    x.mstp_max_info_frames = 3;
    x.mstp_max_masters = 99;
    x.nat_forward_enable = 1;
    x.nat_forward_port = 47810;
    std::strcpy(x.nat_forward_site, ("nat." + std::string(110, 'n') + ".example").c_str());
    x.mstp_led_activity = 17;
    x.mstp_led_polarity = 1;
    std::strcpy(x.dcc_password, "open sesame");
    std::strcpy(a.bsp_conf.IPBind, "127.0.0.1");
    a.bsp_conf.IPIdleTimeout = 5;
    a.bsp_conf.IPRequestTimeout = 7;
    // A negative offset, -330 minutes, must survive the trip.
    x.utc_offset = -330;
    x.link_timeout = 120;
    x.mstp_turnaround_spin_us = 80;
    x.extensions.time_sync = true;
    x.extensions.segmentation = true;
    // Three peers with the flags varied: slot 1 is not valid and slot 2 is not kept present.
    for (int i = 0; i < 3; ++i) {
        BBMD_CONFIGURATION& s = a.bbmd[i];
        std::strcpy(s.ip_addr, ("192.168." + std::to_string(i) + ".10").c_str());
        std::strcpy(s.ip_mask, "255.255.255.255");
        s.ip_port = static_cast<uint16_t>(47808 + i);
        s.valid = i != 1;
        s.keep_present = i != 2;
    }

    ASSERT_EQ(save_configuration("configuration.json", &a), 0);
    // A successful save leaves no .tmp file behind.
    EXPECT_FALSE(dir_.exists("configuration.json.tmp"));
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(parse_configuration("configuration.json", &b), 0);
    // A file written by the saver is read back with no message at all.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    EXPECT_EQ(b.stat_interval, a.stat_interval);
    EXPECT_EQ(b.bacstats_interval, a.bacstats_interval);
    EXPECT_STREQ(b.default_log_path, a.default_log_path);
    EXPECT_STREQ(b.bsp_conf.mstp_uart_name, a.bsp_conf.mstp_uart_name);
    EXPECT_EQ(b.bsp_conf.IPPort, a.bsp_conf.IPPort);
    EXPECT_STREQ(b.bsp_conf.IPBind, a.bsp_conf.IPBind);
    EXPECT_EQ(b.bsp_conf.IPIdleTimeout, a.bsp_conf.IPIdleTimeout);
    EXPECT_EQ(b.bsp_conf.IPRequestTimeout, a.bsp_conf.IPRequestTimeout);
    const BACNET_CONFIGURATION& y = b.bacnet_conf;
    EXPECT_STREQ(y.devicename, x.devicename);
    EXPECT_EQ(y.device_instance, x.device_instance);
    EXPECT_EQ(y.bacnet_port, x.bacnet_port);
    EXPECT_STREQ(y.bacnet_iface, x.bacnet_iface);
    EXPECT_EQ(y.mstp_net, x.mstp_net);
    EXPECT_EQ(y.ip_net, x.ip_net);
    EXPECT_EQ(y.mstp_bac_mac, x.mstp_bac_mac);
    EXPECT_EQ(y.mstp_uart_baud, x.mstp_uart_baud);
    EXPECT_EQ(y.mstp_max_info_frames, x.mstp_max_info_frames);
    EXPECT_EQ(y.mstp_max_masters, x.mstp_max_masters);
    EXPECT_EQ(y.nat_forward_enable, x.nat_forward_enable);
    EXPECT_EQ(y.nat_forward_port, x.nat_forward_port);
    EXPECT_STREQ(y.nat_forward_site, x.nat_forward_site);
    EXPECT_EQ(y.mstp_led_activity, x.mstp_led_activity);
    EXPECT_EQ(y.mstp_led_polarity, x.mstp_led_polarity);
    EXPECT_STREQ(y.dcc_password, x.dcc_password);
    EXPECT_EQ(y.utc_offset, x.utc_offset);
    EXPECT_EQ(y.link_timeout, x.link_timeout);
    EXPECT_EQ(y.mstp_turnaround_spin_us, x.mstp_turnaround_spin_us);
    EXPECT_TRUE(y.extensions.time_sync);
    EXPECT_FALSE(y.extensions.reinitialize);
    EXPECT_FALSE(y.extensions.event_information);
    EXPECT_TRUE(y.extensions.segmentation);
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(b.bbmd[i].ip_addr, a.bbmd[i].ip_addr);
        EXPECT_STREQ(b.bbmd[i].ip_mask, a.bbmd[i].ip_mask);
        EXPECT_EQ(b.bbmd[i].ip_port, a.bbmd[i].ip_port);
        EXPECT_EQ(b.bbmd[i].valid, a.bbmd[i].valid);
        EXPECT_EQ(b.bbmd[i].keep_present, a.bbmd[i].keep_present);
    }
    // The slot after the last written peer stays invalid.
    EXPECT_FALSE(b.bbmd[3].valid);

    // Layout: two objects, keys in the documented order, 4-space indentation.
    std::string text = dir_.read("configuration.json");
    // ordered_json keeps the keys in file order, so that order can be checked.
    auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> top, bip;
    for (auto& [k, v] : doc.items())
        top.push_back(k);
    for (auto& [k, v] : doc["bacnet_conf"]["bip_conf"].items())
        bip.push_back(k);
    EXPECT_EQ(top, (std::vector<std::string>{"il_conf", "bacnet_conf"}));
    EXPECT_EQ(bip, (std::vector<std::string>{"iface_name", "bacnet_port", "ip_net", "nat_forward_enable",
                                             "nat_forward_site", "nat_forward_port", "bbmd", "link_timeout"}));
    // rfind at position 0 is a prefix test: the file opens with il_conf, 4-space indentation and
    // il_interval first.
    EXPECT_EQ(text.rfind("{\n    \"il_conf\": {\n        \"il_interval\": 1234,", 0), 0u) << text;
}

TEST_F(ConfigurationFile, LineDiagnosticsSettingsSurviveASaveAndAreAbsentWhenOff)
{
    static BOARD_CONFIGURATION a{}, b{};
    // The defaults have no capture file and no switch on, so a save writes neither member.
    set_default_configuration(&a);
    ASSERT_EQ(save_configuration("off.json", &a), 0);
    const std::string off = dir_.read("off.json");
    EXPECT_EQ(off.find("mstp_capture"), std::string::npos);
    EXPECT_EQ(off.find("extensions"), std::string::npos);

    std::strcpy(a.mstp_capture_file, "line.pcap");
    // A size of 0 survives the save instead of being dropped as absent.
    a.mstp_capture_max_kb = 0;
    a.bacnet_conf.extensions.mstp_line_stats = true;
    ASSERT_EQ(save_configuration("on.json", &a), 0);
    ASSERT_EQ(parse_configuration("on.json", &b), 0);
    EXPECT_STREQ(b.mstp_capture_file, "line.pcap");
    EXPECT_EQ(b.mstp_capture_max_kb, 0u);
    EXPECT_TRUE(b.bacnet_conf.extensions.mstp_line_stats);
}

TEST_F(ConfigurationFile, WebServerIsOffWithoutItsObjectAndItsKeysSurviveASave)
{
    static BOARD_CONFIGURATION a{}, b{};
    set_default_configuration(&a);
    ASSERT_EQ(save_configuration("off.json", &a), 0);
    EXPECT_EQ(dir_.read("off.json").find("\"web\""), std::string::npos);
    ASSERT_EQ(parse_configuration("off.json", &b), 0);
    // Without a web object the server is off.
    EXPECT_FALSE(b.web.enabled);

    // Present: defaults for missing keys, a warning and the default for a bad one.
    dir_.write("on.json", R"({"il_conf": {"web": {"port": 9443, "session_timeout": 0, "bind": 5,
                              "cert": "site/cert.pem"}}, "bacnet_conf": {}})");
    ASSERT_EQ(parse_configuration("on.json", &b), 0);
    EXPECT_TRUE(b.web.enabled);
    EXPECT_EQ(b.web.port, 9443);
    EXPECT_EQ(b.web.session_timeout, 900u);
    EXPECT_STREQ(b.web.bind, "127.0.0.1");
    EXPECT_STREQ(b.web.cert, "site/cert.pem");
    EXPECT_STREQ(b.web.key, "web/key.pem");
    EXPECT_STREQ(b.web.users, "users.json");
    EXPECT_EQ(b.web.login_attempts, 5u);
    ASSERT_EQ(save_configuration("again.json", &b), 0);
    static BOARD_CONFIGURATION c{};
    ASSERT_EQ(parse_configuration("again.json", &c), 0);
    const auto fields = [](const WEB_CONFIGURATION& w) {
        return std::tuple(w.enabled, std::string(w.bind), std::string(w.cert), std::string(w.key),
                          std::string(w.users), std::string(w.www), w.port, w.session_timeout, w.login_attempts,
                          w.lockout_seconds, w.audit_max_kb);
    };
    // Comparing every web field as one tuple shows that a save and read lose none.
    EXPECT_EQ(fields(b.web), fields(c.web));

    dir_.write("bad.json", R"({"il_conf": {"web": true}, "bacnet_conf": {}})");
    ASSERT_EQ(parse_configuration("bad.json", &c), 0);
    // A web value that is not an object leaves the server off.
    EXPECT_FALSE(c.web.enabled);
}

// A save keeps a file without the log keys as it was; changed values survive.
TEST_F(ConfigurationFile, LogLimitsAreWrittenOnlyWhenChanged)
{
    static BOARD_CONFIGURATION a{}, b{};
    set_default_configuration(&a);
    EXPECT_EQ(a.log_max_kb, 1024u);
    EXPECT_EQ(a.log_files, 3u);
    ASSERT_EQ(save_configuration("default.json", &a), 0);
    // Default log limits write no log_ key at all.
    EXPECT_EQ(dir_.read("default.json").find("\"log_"), std::string::npos);
    a.log_max_kb = 64;
    a.log_repeat_window_s = 10;
    ASSERT_EQ(save_configuration("changed.json", &a), 0);
    // Only changed limits are written: log_files, still 3, is left out.
    EXPECT_EQ(dir_.read("changed.json").find("log_files"), std::string::npos);
    ASSERT_EQ(parse_configuration("changed.json", &b), 0);
    // Read back as 64, then the defaults 3 and 10, then the changed window of 10.
    expect_log_limits(b, {64, 3, 10, 10});
}

TEST_F(ConfigurationFile, ExtensionsAreWrittenOnlyWhenASwitchIsOn)
{
    static BOARD_CONFIGURATION conf{};
    set_default_configuration(&conf);
    ASSERT_EQ(save_configuration("configuration.json", &conf), 0);
    // With every switch off no extensions member is written.
    EXPECT_EQ(dir_.read("configuration.json").find("extensions"), std::string::npos);
    conf.bacnet_conf.extensions.cov = true;
    ASSERT_EQ(save_configuration("configuration.json", &conf), 0);
    static BOARD_CONFIGURATION back{};
    ASSERT_EQ(parse_configuration("configuration.json", &back), 0);
    EXPECT_TRUE(back.bacnet_conf.extensions.cov);
}

TEST_F(ConfigurationFile, InvalidUtf8InAFieldStillSaves)
{
    static BOARD_CONFIGURATION a{}, b{};
    // The 0xFF byte is not valid UTF-8; the save must still succeed.
    std::strcpy(a.bacnet_conf.devicename, "bad \xFF byte");
    ASSERT_EQ(save_configuration("configuration.json", &a), 0);
    ASSERT_EQ(parse_configuration("configuration.json", &b), 0);
    // Only the "bad " prefix is checked; what the reader makes of the rest is not.
    EXPECT_EQ(std::string(b.bacnet_conf.devicename).rfind("bad ", 0), 0u);
}

TEST_F(ConfigurationFile, SaveIntoMissingDirectoryFails)
{
    static BOARD_CONFIGURATION a{};
    // A missing directory makes the save fail with -1.
    EXPECT_EQ(save_configuration("no/such/dir/configuration.json", &a), -1);
}

TEST_F(ConfigurationFile, DefaultsTouchOnlyTheirFields)
{
    static BOARD_CONFIGURATION c{};
    std::strcpy(c.default_log_path, "/keep");
    c.bbmd[5].valid = true;
    // A null pointer returns 0; a structure returns 1.
    EXPECT_EQ(set_default_configuration(nullptr), 0);
    EXPECT_EQ(set_default_configuration(&c), 1);
    // These defaults differ from the parse fallbacks: 50 here against 1000 for a missing
    // il_interval.
    EXPECT_EQ(c.stat_interval, 50u);
    // default_log_path is not among the defaulted fields, so the caller's text stays.
    EXPECT_STREQ(c.default_log_path, "/keep");
    EXPECT_STREQ(c.bacnet_conf.bacnet_iface, "enp0s8");
    EXPECT_STREQ(c.bacnet_conf.devicename, "Tavrek Simulator");
    EXPECT_STREQ(c.bacnet_conf.nat_forward_site, "127.0.0.1");
    EXPECT_EQ(c.bacnet_conf.mstp_max_masters, 127);
    EXPECT_EQ(c.bsp_conf.IPPort, 1000);
    // Nobody chose the unauthenticated command port's address: this host only.
    EXPECT_STREQ(c.bsp_conf.IPBind, "127.0.0.1");
    // Defaults turn the bind fallback on, while a parsed file without the access keys leaves it
    // off.
    EXPECT_TRUE(c.bsp_conf.IPBindFallback);
    EXPECT_EQ(c.bsp_conf.IPRequestTimeout, 5u);
    EXPECT_STREQ(c.bacnet_conf.dcc_password, "quendral");
    // BBMD slots are reset, so an earlier valid flag is cleared.
    EXPECT_FALSE(c.bbmd[5].valid);
}

TEST_F(ConfigurationFile, RecordCopiesBothWays)
{
    // conf_get returns a copy, so each call reads the record as it is at that moment.
    const auto c = [] { return conf_get(); };   // as the record is now
    _GEN_DEFS r{};
    r.norflash_valid_code = BAC_VALIDITY;
    // Arrives in the configuration as 4464, that is 70000 - 65536.
    r.instance_number = 70000;
    r.led_polarity = 5;
    std::strcpy(r.dev_object_name, "from record");
    dReplaceGeneralData(r);
    configuration_e2c();
    EXPECT_EQ(c().bacnet_conf.device_instance, 4464);
    EXPECT_STREQ(c().bacnet_conf.devicename, "from record");
    // The record's polarity 5 is copied unchanged into the configuration.
    EXPECT_EQ(c().bacnet_conf.mstp_led_polarity, 5);

    conf_change([](BOARD_CONFIGURATION& conf) {
        std::strcpy(conf.bacnet_conf.devicename, "x");
        conf.bacnet_conf.mstp_led_polarity = 5;
    });
    // set-up; the test checks behaviour
    (void)dSetGeneralDataField(&_GEN_DEFS::numberOfAPDURetries, 9, ParamsSave::none);
    configuration_c2e();
    r = dGetGeneralData();
    // 4464 goes back to the record unchanged.
    EXPECT_EQ(r.instance_number, 4464u);
    // Polarity 5 from the configuration is written to the record as 1.
    EXPECT_EQ(r.led_polarity, 1);
    // A record field the configuration does not hold keeps the 9 set beforehand.
    EXPECT_EQ(r.numberOfAPDURetries, 9);
    // the whole 32-byte field is cleared before the copy
    EXPECT_EQ(std::memcmp(r.dev_object_name, "x\0\0\0\0\0\0\0\0\0\0\0", 12), 0);
}

} // namespace
