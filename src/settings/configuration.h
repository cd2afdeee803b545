#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/limits.h"
#include "platform/model_lock.h"

// Board settings kept in "configuration.json", one instance for the process.

constexpr int CONF_BBMD_ENTRIES = LIMIT_BDT_ENTRIES;        // slots of the broadcast distribution peers
constexpr int CONF_BBMD_ADDR_SIZE = 20;       // dotted-decimal text incl. terminator
// BACnet passwords have 1 to 20 characters; a longer configured one is kept
// up to the field (31, as always) with a warning, since a client may rely on it.
constexpr int CONF_DCC_PASSWORD_SIZE = 32;
constexpr int CONF_DCC_PASSWORD_BACNET_MAX = 20;

// Opt-in behaviour beyond the base device ("bacnet_conf"."extensions", an
// object of booleans); a missing key is false, which keeps the base answers.
struct BACNET_EXTENSIONS {
    bool time_sync;           // TimeSynchronization, UTCTimeSynchronization, UTC_Offset
    bool reinitialize;        // ReinitializeDevice
    bool event_information;   // GetEventInformation
    bool segmentation;        // segmented Complex-ACKs
    bool mstp_line_stats;     // per-station MS/TP statistics, duplicate-MAC reports
    bool cov;                 // change-of-value subscriptions
    bool drop_counters;       // dropped-input counters in stats.txt and on the command port
    bool standard_events;     // exceeding-value and present-value limits as ASHRAE 135 has them
    bool network_port;        // Network Port objects; the router's network-layer messages beyond Who-Is/I-Am-Router
    bool trend_log;           // Trend Log / Trend Log Multiple objects (trendlogs.json), ReadRange
    bool building_controller; // backup and restore, recipient lists of a site, schedules writing objects, RPM import
};

struct BACNET_CONFIGURATION {
    uint16_t bacnet_port;
    char bacnet_iface[32];
    uint16_t device_instance;          // only 0..65535 fit here
    char devicename[32];
    uint16_t mstp_net;
    uint16_t ip_net;
    uint8_t mstp_bac_mac;
    uint64_t mstp_uart_baud;
    uint8_t mstp_max_info_frames;
    uint8_t mstp_max_masters;
    uint8_t nat_forward_enable;
    uint16_t nat_forward_port;
    char nat_forward_site[128];
    uint16_t mstp_led_activity;
    uint16_t mstp_led_polarity;
    uint16_t mstp_turnaround_spin_us;  // the end of the turnaround spun instead of slept, us; 0 = none
    char dcc_password[CONF_DCC_PASSWORD_SIZE];  // DeviceCommunicationControl / ReinitializeDevice
    int16_t utc_offset;                // minutes, local = UTC - offset (Device UTC_Offset)
    BACNET_EXTENSIONS extensions;
    uint32_t link_timeout;             // s the BACnet/IP link may take to come up; 0 = for ever
};

constexpr uint32_t CONF_DEFAULT_LINK_TIMEOUT = 60;

constexpr int CONF_IPBIND_SIZE = 64;
constexpr uint32_t CONF_DEFAULT_IP_IDLE_TIMEOUT = 30;   // seconds
constexpr uint32_t CONF_DEFAULT_IP_REQUEST_TIMEOUT = 5; // seconds
constexpr uint32_t CONF_MAX_IP_REQUEST_TIMEOUT = 3600;
// Without a configuration file nobody chose where the unauthenticated command
// port listens: the defaults keep it on this host.
inline constexpr const char* CONF_FALLBACK_IP_BIND = "127.0.0.1";

struct BSP_CONFIGURATION {
    char mstp_uart_name[64];
    uint16_t IPPort;                   // TCP command port
    char IPBind[CONF_IPBIND_SIZE];     // its IPv4 address; empty = all addresses
    uint32_t IPIdleTimeout;            // seconds a silent connection is kept; 0 = for ever
    uint32_t IPRequestTimeout;         // seconds from a request's first byte to its last
    bool IPBindFallback;               // IPBind comes from the defaults, no file named it
};

// HTTPS management server ("il_conf"."web"); a file without the object has no
// server. Texts are paths relative to the working directory unless absolute.
constexpr int CONF_WEB_TEXT_SIZE = 128;
struct WEB_CONFIGURATION {
    bool enabled;                            // the object is present
    char bind[CONF_WEB_TEXT_SIZE];           // IPv4 address listened on
    char cert[CONF_WEB_TEXT_SIZE];           // PEM certificate (chain), made at first start when absent
    char key[CONF_WEB_TEXT_SIZE];            // PEM private key, made with the certificate
    char users[CONF_WEB_TEXT_SIZE];          // accounts file
    char www[CONF_WEB_TEXT_SIZE];            // status page folder; empty = installed beside the program
    uint16_t port;
    uint32_t session_timeout;                // seconds a session lives without a request
    uint32_t login_attempts;                 // failures before the lock-out
    uint32_t lockout_seconds;
    uint32_t audit_max_kb;                   // audit log rotation size; 0 = no limit
};

struct BBMD_CONFIGURATION {
    char ip_addr[CONF_BBMD_ADDR_SIZE];
    char ip_mask[CONF_BBMD_ADDR_SIZE];
    uint16_t ip_port;                  // host order
    bool valid;
    bool keep_present;                 // "default" in the file
};

// The Secure Connect port ("bacnet_conf"."sc_conf"; absent = no SC port).
constexpr int CONF_SC_URI_SIZE = 128;
constexpr int CONF_SC_PATH_SIZE = 128;
constexpr int CONF_SC_BIND_SIZE = 64;
constexpr const char* CONF_SC_IDENTITY_FILE = "BACnet_SC_identity";

struct BSC_CONFIGURATION {
    bool present;                            // the object is in the file
    bool usable;                             // present and complete enough to start the port
    uint16_t network_number;                 // 1..65534
    char primary_hub_uri[CONF_SC_URI_SIZE];  // wss://...; empty = none
    char failover_hub_uri[CONF_SC_URI_SIZE];
    bool hub_function_enable;
    char hub_function_bind[CONF_SC_BIND_SIZE];        // "address:port" the hub listens on
    bool direct_connect_enable;
    char direct_connect_bind[CONF_SC_BIND_SIZE];      // "address:port" for direct connections
    char direct_connect_uris[2 * CONF_SC_URI_SIZE];   // advertised to peers, space separated
    char certificate[CONF_SC_PATH_SIZE];              // operational certificate (PEM)
    char private_key[CONF_SC_PATH_SIZE];
    char ca_certificates[CONF_SC_PATH_SIZE];
    char csr[CONF_SC_PATH_SIZE];                      // where the device writes its CSR; empty = none
    char identity_file[CONF_SC_PATH_SIZE];            // VMAC and device UUID kept across restarts
    uint32_t minimum_reconnect_s;
    uint32_t maximum_reconnect_s;
    uint32_t heartbeat_timeout_s;
    uint32_t connect_wait_s;
    uint32_t disconnect_wait_s;
};

// Defaults of the timing keys (seconds).
constexpr uint32_t CONF_SC_MIN_RECONNECT_S = 10;
constexpr uint32_t CONF_SC_MAX_RECONNECT_S = 300;
constexpr uint32_t CONF_SC_HEARTBEAT_S = 300;
constexpr uint32_t CONF_SC_CONNECT_WAIT_S = 10;
constexpr uint32_t CONF_SC_DISCONNECT_WAIT_S = 10;

struct BOARD_CONFIGURATION {
    uint64_t stat_interval;            // process period, ms
    uint64_t bacstats_interval;        // statistics file period, ms; 0 = never
    uint64_t retain_write_ms;          // "il_conf.retain_write_ms": retained-memory write period; 0 = absent
    char default_log_path[128];
    uint32_t log_max_kb;               // "il_conf.log_max_kb": log.txt rotation size; 0 = no limit
    uint32_t log_files;                // "il_conf.log_files": log files kept, log.txt included
    uint32_t log_repeat_limit;         // lines of one kind per window in log and console; 0 = no limit
    uint32_t log_repeat_window_s;
    BACNET_CONFIGURATION bacnet_conf;
    BSP_CONFIGURATION bsp_conf;
    BBMD_CONFIGURATION bbmd[CONF_BBMD_ENTRIES];
    char mstp_capture_file[128];       // "il_conf.mstp_capture.file"; empty = no capture at start
    uint32_t mstp_capture_max_kb;      // rotation size; 0 = no limit
    BSC_CONFIGURATION sc_conf;
    WEB_CONFIGURATION web;
};

// File name used by configuration_load/configuration_save (working directory).
constexpr const char* CONFIGURATION_FILE = "configuration.json";
constexpr const char* CONF_DEFAULT_DCC_PASSWORD = "quendral";
// MS/TP line capture: file taken when the configuration names none (also by
// a start from the command port), and its rotation size.
constexpr const char* CONF_MSTP_CAPTURE_FILE = "mstp.pcap";
constexpr uint32_t CONF_MSTP_CAPTURE_MAX_KB = 1024;
// Accepted "il_conf.retain_write_ms": a crash loses at most about this long of
// retained writes; shorter means more writes of the 1 MB image while values change.
constexpr uint32_t CONF_RETAIN_WRITE_MIN_MS = 100;
constexpr uint32_t CONF_RETAIN_WRITE_MAX_MS = 3600000;

// The record of configuration.json has the parameter record's discipline:
// readers get a copy taken under conf_lock(), and it changes only through
// conf_change, which runs `change` on the record under that lock (saving is
// configuration_save's). Nothing hands out a pointer to it.
BOARD_CONFIGURATION conf_get();
void conf_change(const std::function<void(BOARD_CONFIGURATION&)>& change);
// Copy of the board settings (serial line name, command port) taken under the lock.
BSP_CONFIGURATION conf_getBspConf();
// Copy of the web server settings taken under the lock.
WEB_CONFIGURATION conf_getWebConf();
// Lock of the configuration record and file: held by whatever writes the
// record (load, save, the copies to and from the device parameters). Code on
// other threads reads the BACnet settings with conf_getBacnetConf.
OwnedRecursiveMutex& conf_lock();
// Copy of the BACnet settings taken under the lock.
BACNET_CONFIGURATION conf_getBacnetConf();
// Copy of the Secure Connect settings taken under the lock.
BSC_CONFIGURATION conf_getScConf();
// The opt-in switches, read under the lock.
BACNET_EXTENSIONS conf_getExtensions();

// 0 for a null pointer, else 1.
int set_default_configuration(BOARD_CONFIGURATION* conf);
// 0 success, -1 not JSON / no "il_conf" / no "bacnet_conf".
[[nodiscard]] int parse_configuration(const char* file, BOARD_CONFIGURATION* conf);
// 0 success, -1 failure. Written to a temp file and renamed over `file`.
[[nodiscard]] int save_configuration(const char* file, BOARD_CONFIGURATION* conf);

// 1 when "configuration.json" was parsed (BDT restored and filled), else 0.
[[nodiscard]] int configuration_load();
// Live BDT copied back into the peers, then the file saved; 1 on success.
[[nodiscard]] int configuration_save();

// The live broadcast distribution table belongs to the BVLC layer above, which
// hands in two functions at start-up: load runs under the lock once a file has
// been read (table file and peers into the table), store before each save (the
// table back into the peers). Until then the peers stay as the file gives them.
// null restores that.
// "WARNING: " and the text, printed and logged: the log of a start keeps what
// was wrong with the file.
void conf_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

using conf_bdt_function = int (*)();
void conf_set_bdt_sync(conf_bdt_function load, conf_bdt_function store);

// Copies between this structure and the device parameter record; both return 1.
int configuration_c2e();
int configuration_e2c();
