/*
 * Gathers the BACnet statistics into one JSON document and writes it into the given directory. The
 * document holds per-port packet counters, valid router-table rows, MS/TP presence entries and the
 * program state, plus line and drop sections when the configuration turns them on. A missing file
 * first resets the counters and tables, and Router_Table_Compile runs before any row is read.
 */
#include "runtime/bac_stats.h"

#include <cstdio>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "net/link_drops.h"
#include "net/mstp_capture.h"
#include "net/mstp_line.h"
#include "net/link_port.h"
#include "settings/configuration.h"
#include "platform/bsp_time.h"
#include "net/bac_presence.h"
#include "settings/file_replace.h"
#include "runtime/router_table.h"

namespace {

using json = nlohmann::ordered_json;

// "errors" carries packet_invalid; the other keys match their fields.
json counters(const S_BACNET_STATS& s)
{
    return json{{"rx", s.packet_rx}, {"tx", s.packet_tx}, {"errors", s.packet_invalid},
                {"repeat", s.packet_repeat}};
}

// The zeroed buffer holds what bsp_TimestampToString writes, and the returned string is a copy of
// it.
std::string stamp_text(uint64_t timestamp)
{
    char text[BSP_TIMESTAMP_TEXT_SIZE] = {};
    bsp_TimestampToString(timestamp, text);
    return text;
}

// Per-station rows of the MS/TP line, its noise and duplicate-MAC counts and
// the capture's state.
void add_line_stats(json& root)
{
    json stations = json::array();
    for (int mac = 0; mac < MSTP_LINE_STATIONS; ++mac) {
        MSTP_STATION_STATS s{};
        // Stations that mstp_line_station reports false for are left out, and a last_heard of 0
        // gives an empty string rather than a timestamp.
        if (!mstp_line_station(static_cast<uint8_t>(mac), &s))
            continue;
        stations.push_back(json{{"mac", s.mac},
                                {"rx_frames", s.rx_frames},
                                {"rx_octets", s.rx_octets},
                                {"header_crc_errors", s.header_crc_errors},
                                {"data_crc_errors", s.data_crc_errors},
                                {"tokens_to", s.tokens_to},
                                {"tokens_from", s.tokens_from},
                                {"pfm_replies", s.pfm_replies},
                                {"reply_timeouts", s.reply_timeouts},
                                {"last_heard", s.last_heard ? stamp_text(s.last_heard) : std::string()}});
    }
    root["mstp_stations"] = stations;
    const MSTP_LINE_STATS l = mstp_line_stats();
    const MSTP_CAPTURE_STATS c = mstp_capture_stats();
    // The capture state sits inside "mstp_line", not at the top level.
    root["mstp_line"] = json{{"noise_octets", l.noise_octets},
                             {"duplicate_mac_frames", l.duplicate_mac_frames},
                             {"capture", json{{"active", c.active},
                                              {"records", c.records},
                                              {"dropped", c.dropped},
                                              {"rotations", c.rotations}}}};
}

// "link_drops": per path, the count of each reason that path drops for.
void add_link_drops(json& root)
{
    json paths = json::object();
    for (int path = 0; path < DROP_PATH_COUNT; ++path) {
        const auto pa = static_cast<LINK_DROP_PATH>(path);
        json reasons = json::object();
        for (int reason = 0; reason < DROP_REASON_COUNT; ++reason) {
            const auto re = static_cast<LINK_DROP_REASON>(reason);
            // Only pairs that link_drops_applies accepts are written, so each path may list a
            // different set of reasons.
            if (link_drops_applies(pa, re))
                reasons[link_drops_reason_name(re)] = link_drops_get(pa, re);
        }
        paths[link_drops_path_name(pa)] = reasons;
    }
    root["link_drops"] = paths;
}

}  // namespace

int Log_Bacnet_Stats(const char* directory)
{
    // A null directory returns -1 before anything is reset or written.
    if (!directory)
        return -1;
    const std::string path = std::string(directory) + "/" + BAC_STATS_FILE;

    // Deleting the file restarts the statistics.
    if (access(path.c_str(), F_OK) != 0) {
        // These resets run before the table is compiled and read below, so a new file starts from
        // zeroed counts.
        link_port_stats_init_all();
        Router_Table_Init();
        bac_presence_init();
        mstp_line_init();
        link_drops_init();
    }
    Router_Table_Compile();

    // ordered_json keeps insertion order, so keys appear in the file in the order this code adds
    // them.
    json root;
    // Last row first: the order the file has always had (mstp, ip).
    const auto ports = link_ports();
    for (auto row = ports.rbegin(); row != ports.rend(); ++row)
        root["packets"][row->stats_key] = counters(link_port_stats(row->port));

    json routers = json::array();
    for (int i = 0; i < ROUTER_TABLE_SIZE; ++i) {
        _My_ROUTER_TABLE r{};
        if (!Router_Table_Get(i, &r) || !r.valid)
            continue;
        char ip[32];
        std::snprintf(ip, sizeof ip, "%d.%d.%d.%d:%d", r.mac[0], r.mac[1], r.mac[2], r.mac[3], r.port);
        json nets = json::array();
        // The net list ends at the first negative entry or after ROUTER_TABLE_NETS entries.
        for (int n = 0; n < ROUTER_TABLE_NETS && r.nets[n] >= 0; ++n)
            nets.push_back(r.nets[n]);
        routers.push_back(json{{"ip", ip}, {"last_seen", stamp_text(r.timestamp)}, {"nets", nets}});
    }
    root["routers"] = routers;

    json nodes = json::array();
    S_BACPRESENCE_STATS p{};
    // The loop ends at the first index that bac_presence_get rejects, and p is reused for each
    // entry.
    for (int i = 0; bac_presence_get(i, &p); ++i)
        nodes.push_back(json{{"mac", static_cast<uint32_t>(p.mac_addr)}, {"last_seen", stamp_text(p.timestamp)}});
    root["mstp_nodes"] = nodes;
    // Whether a program runs, is stopped, failed to load or there is none.
    root["program"] = prg_programStateName(prg_getProgramState());
    if (conf_getBacnetConf().extensions.mstp_line_stats)
        add_line_stats(root);
    if (conf_getBacnetConf().extensions.drop_counters)
        add_link_drops(root);

    // dump(4) indents with four spaces, and a failed file_replace gives -1.
    const std::string text = root.dump(4);
    return file_replace(path.c_str(), text.data(), text.size()) ? 0 : -1;
}
