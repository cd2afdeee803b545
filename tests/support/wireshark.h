#pragma once

// Wire-format check with Wireshark's dissector: frames given as bytes are
// written to a pcap with text2pcap and read back with tshark; a frame tshark
// marks malformed or with an expert error is reported. BVLC lengths and MS/TP
// CRCs, which tshark 4.0 does not flag, are checked here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace klx::test {

using Frame = std::vector<std::uint8_t>;

struct WiresharkReport {
    bool available = false;   // tshark and text2pcap found
    bool ok = false;          // every frame well formed
    std::string problems;     // one line per bad frame, then tshark's full decode of the capture
    std::string decode;       // tshark -V output of the whole capture
};

bool wireshark_available();

// BACnet/IP datagrams (BVLC header first), sent to UDP port 47808. With
// warnings, an expert warning (a value out of its range, such as a date with
// month 0) counts as bad too.
WiresharkReport wireshark_check_bip(const std::vector<Frame>& datagrams, bool warnings = false);
// MS/TP frames starting with the 0x55 0xFF preamble (link type 165).
WiresharkReport wireshark_check_mstp(const std::vector<Frame>& frames);

// Runs tshark -n with the arguments; its output without the root warning,
// or none when it cannot run or fails.
std::optional<std::string> wireshark_tshark(const std::vector<std::string>& args);

// Builders for tests that make frames by hand.
Frame wireshark_npdu(const Frame& apdu, bool expecting_reply = false);          // local NPDU, no addresses
Frame wireshark_bvlc_unicast(const Frame& npdu);                                // Original-Unicast-NPDU
Frame wireshark_mstp_frame(std::uint8_t frame_type, std::uint8_t dest, std::uint8_t src, const Frame& data);

}  // namespace klx::test
