// The Secure Connect port's settings: read, checked with a warning per bad
// value, written back as read, and absent when the file has none.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "unit/settings/settings_fixture.h"

namespace {

// Builds a minimal configuration file and puts the given text in as the value of "sc_conf" inside
// "bacnet_conf". An empty argument leaves the key out entirely, which is how the absent case is
// written.
std::string file_with_sc(const std::string& sc)
{
    // The closing "}}" ends both "bacnet_conf" and the outer object. With sc = "{}" the tail reads
    // `"device_instance": 1, "sc_conf": {}}}`.
    return R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": "l",
               "bsp_conf": {"mstp_uart_name": "u", "IPPort": 1}},
               "bacnet_conf": {"device_name": "d", "device_instance": 1)" +
           (sc.empty() ? "" : R"(, "sc_conf": )" + sc) + "}}";
}

// Every field here is valid and gives no warning. Each bad-value case edits exactly one substring
// of this text, so any warning it produces comes from that one edit.
const char* kComplete = R"({"network_number": 30, "primary_hub_uri": "wss://hub1.site:4443",
    "failover_hub_uri": "wss://[fd00::2]:4443", "hub_function": {"enable": true, "bind": "0.0.0.0:4443"},
    "direct_connect": {"enable": true, "bind": "[::]:4444", "uris": ["wss://10.1.1.1:4444", "wss://dev.site:4444"]},
    "certificate": "sc/cert.pem", "private_key": "sc/key.pem", "ca_certificates": "sc/ca.pem", "csr": "sc/dev.csr",
    "minimum_reconnect_time": 5, "maximum_reconnect_time": 60, "heartbeat_timeout": 120,
    "connect_wait_timeout": 8, "disconnect_wait_timeout": 4})";

using ScConf = RuntimeDirTest;

// Writes the file, parses it and hands back a copy of the SC part. The parse must still return 0
// when values are bad: bad values only warn. Stdout is captured so callers can look for warnings.
BSC_CONFIGURATION parse(klxtest::TempDir& dir, const std::string& sc, std::string* out = nullptr)
{
    dir.write("configuration.json", file_with_sc(sc));
    // Static keeps the structure off the stack. Every call refills the same object, which is safe
    // because only a copy of sc_conf leaves the function.
    static BOARD_CONFIGURATION conf;
    // The 0xA5 fill means a checked field only matches if this parse wrote it. A value left over
    // from an earlier call or from zeroing cannot make a test pass.
    std::memset(&conf, 0xA5, sizeof conf);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(parse_configuration("configuration.json", &conf), 0);
    const std::string text = ::testing::internal::GetCapturedStdout();
    if (out) *out = text;
    return conf.sc_conf;
}

TEST_F(ScConf, AbsentMeansNoPortAndStaysAbsentOnSave)
{
    // With "" the file has no "sc_conf" key, so both flags must come out false.
    const BSC_CONFIGURATION sc = parse(dir_, "");
    EXPECT_FALSE(sc.present);
    EXPECT_FALSE(sc.usable);
    static BOARD_CONFIGURATION conf;
    ASSERT_EQ(parse_configuration("configuration.json", &conf), 0);
    ASSERT_EQ(save_configuration("saved.json", &conf), 0);
    // The saved text must not contain the key at all, not even an empty object, so the port stays
    // absent on the next read.
    EXPECT_EQ(dir_.read("saved.json").find("sc_conf"), std::string::npos);
}

TEST_F(ScConf, CompleteSettingsAreReadAndSurviveASave)
{
    std::string out;
    const BSC_CONFIGURATION sc = parse(dir_, kComplete, &out);
    // Every warning names its key with a "sc_conf." prefix, so any occurrence of "sc_conf" in the
    // output means something was warned.
    EXPECT_EQ(out.find("sc_conf"), std::string::npos) << out;   // no warning
    EXPECT_TRUE(sc.present && sc.usable);
    EXPECT_EQ(sc.network_number, 30);
    EXPECT_STREQ(sc.failover_hub_uri, "wss://[fd00::2]:4443");
    EXPECT_TRUE(sc.hub_function_enable);
    EXPECT_STREQ(sc.direct_connect_bind, "[::]:4444");
    // The JSON list of direct-connect URIs is stored as one string, joined by single spaces.
    EXPECT_STREQ(sc.direct_connect_uris, "wss://10.1.1.1:4444 wss://dev.site:4444");
    // The identity file is a fixed name and is not taken from the JSON.
    EXPECT_STREQ(sc.identity_file, CONF_SC_IDENTITY_FILE);
    EXPECT_EQ(sc.maximum_reconnect_s, 60u);
    EXPECT_EQ(sc.disconnect_wait_s, 4u);

    // Both structures are static and so zero-initialised. Any bytes the parser never writes are
    // therefore equal, which the byte-wise memcmp below depends on.
    static BOARD_CONFIGURATION conf, back;
    ASSERT_EQ(parse_configuration("configuration.json", &conf), 0);
    ASSERT_EQ(save_configuration("saved.json", &conf), 0);
    ASSERT_EQ(parse_configuration("saved.json", &back), 0);
    EXPECT_EQ(0, std::memcmp(&conf.sc_conf, &back.sc_conf, sizeof conf.sc_conf));
}

// One bad-value case. "replace" is a substring of kComplete and "with" is what it becomes.
// "warning" is the message text after "WARNING: ", and "check" asserts the fallback value that was
// taken.
struct BadValue {
    const char* what;
    std::string replace, with;   // in kComplete
    const char* warning;
    std::function<void(const BSC_CONFIGURATION&)> check;
};

TEST_F(ScConf, BadValuesAreWarnedAndTakeTheirFallback)
{
    // Fallbacks traced: a minimum reconnect of 1 becomes the default named in the warning. A
    // maximum of 3 against the minimum of 5 is raised to 5. One non-wss direct URI is dropped and
    // the other is kept. Replacing the certificate entry with "" removes the key together with its
    // comma.
    const BadValue cases[] = {
        {"network number 0", R"("network_number": 30)", R"("network_number": 0)",
         "sc_conf.network_number must be 1 to 65534: the SC port does not start",
         [](const BSC_CONFIGURATION& c) { EXPECT_FALSE(c.usable); }},
        {"http hub URI", "wss://hub1.site:4443", "http://hub1.site", "sc_conf.primary_hub_uri must be a wss:// URI",
         [](const BSC_CONFIGURATION& c) {
             // A rejected primary hub URI is emptied, yet the port stays usable.
             EXPECT_STREQ(c.primary_hub_uri, "");
             EXPECT_TRUE(c.usable);
         }},
        {"hub bind without port", R"("bind": "0.0.0.0:4443")", R"("bind": "0.0.0.0")",
         "sc_conf.hub_function.bind must be \"address:port\", taken as off",
         [](const BSC_CONFIGURATION& c) { EXPECT_FALSE(c.hub_function_enable); }},
        {"enable not a boolean", R"("enable": true, "bind": "0.0.0.0:4443")", R"("enable": 1, "bind": "0.0.0.0:4443")",
         "sc_conf.hub_function must be an object with \"enable\" true or false",
         [](const BSC_CONFIGURATION& c) { EXPECT_FALSE(c.hub_function_enable); }},
        {"reconnect too short", R"("minimum_reconnect_time": 5)", R"("minimum_reconnect_time": 1)",
         "sc_conf.minimum_reconnect_time must be seconds from 2 to 300, taken as 10",
         [](const BSC_CONFIGURATION& c) { EXPECT_EQ(c.minimum_reconnect_s, CONF_SC_MIN_RECONNECT_S); }},
        {"maximum below minimum", R"("maximum_reconnect_time": 60)", R"("maximum_reconnect_time": 3)",
         "sc_conf.maximum_reconnect_time is below minimum_reconnect_time, taken as 5",
         [](const BSC_CONFIGURATION& c) { EXPECT_EQ(c.maximum_reconnect_s, 5u); }},
        {"a direct-connect URI that is not wss", R"("wss://10.1.1.1:4444", )", R"("ws://10.1.1.1:4444", )",
         "sc_conf.direct_connect.uris must be a list of wss:// URIs",
         [](const BSC_CONFIGURATION& c) { EXPECT_STREQ(c.direct_connect_uris, "wss://dev.site:4444"); }},
        {"no certificate", R"("certificate": "sc/cert.pem", )", "",
         "sc_conf.certificate must name a file: the SC port does not start",
         [](const BSC_CONFIGURATION& c) { EXPECT_FALSE(c.usable); }},
    };
    for (const BadValue& bad : cases) {
        SCOPED_TRACE(bad.what);
        std::string text = kComplete;
        // find returns the first match. `"enable": true` appears under both hub_function and
        // direct_connect, and the hub_function one comes first, so that is the one edited.
        const std::size_t at = text.find(bad.replace);
        // Stops the case if the text it wants to replace is no longer in kComplete, rather than
        // silently testing the unedited settings.
        ASSERT_NE(at, std::string::npos);
        text.replace(at, bad.replace.size(), bad.with);
        std::string out;
        const BSC_CONFIGURATION sc = parse(dir_, text, &out);
        EXPECT_NE(out.find(std::string("WARNING: ") + bad.warning), std::string::npos) << out;
        // A bad value never makes the section absent. Even a case that leaves the port unusable
        // keeps "present" true.
        EXPECT_TRUE(sc.present);
        bad.check(sc);
    }
}

}  // namespace
