#pragma once

// Small BACnet/IP client on the firmware's own codec: Who-Is, Read-Property,
// Read-Property-Multiple, Write-Property, Device-Communication-Control and any
// raw confirmed request, over one UDP socket. Used by the `bacnet` command and
// by the integration tests and benchmarks.

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/bacenum.h"
#include "comm/cov_service.h"
#include "comm/dcc.h"
#include "comm/rpm.h"

using BacBytes = std::vector<std::uint8_t>;

// Answer to a confirmed request.
struct BacReply {
    enum Kind { None, SimpleAck, ComplexAck, Error, Reject, Abort } kind = None;
    std::uint8_t invoke_id = 0;
    std::uint8_t service = 0;
    BacBytes apdu;              // the whole APDU
    BacBytes service_data;      // Complex-ACK: past the service choice
    std::uint32_t error_class = 0;
    std::uint32_t error_code = 0;
    std::uint8_t reason = 0;    // Reject / Abort
};

struct BacIAm {
    std::uint32_t device = 0;
    unsigned max_apdu = 0;
    int segmentation = 0;
    std::uint16_t vendor = 0;
    std::string from;           // "a.b.c.d:port"
};

class BacnetClient {
public:
    BacnetClient() = default;
    ~BacnetClient();
    BacnetClient(const BacnetClient&) = delete;
    BacnetClient& operator=(const BacnetClient&) = delete;

    // Socket on any address, ephemeral port; target host (dotted) and port. false on failure.
    bool open(const std::string& host, std::uint16_t port);
    std::uint16_t local_port() const;
    int timeout_ms = 2000;

    // Confirmed requests; kind None when nothing came back in time.
    BacReply request(std::uint8_t service, const BacBytes& service_request);
    BacReply read_property(BACNET_OBJECT_TYPE type, std::uint32_t instance, BACNET_PROPERTY_ID property,
                           std::uint32_t index = 0xFFFFFFFFu);
    BacReply read_property_multiple(BACNET_OBJECT_TYPE type, std::uint32_t instance,
                                    const std::vector<BACNET_RPM_PROPERTY_REF>& refs);
    // value: application-encoded value(s); priority 0 for none.
    BacReply write_property(BACNET_OBJECT_TYPE type, std::uint32_t instance, BACNET_PROPERTY_ID property,
                            const BacBytes& value, std::uint8_t priority = 0, std::uint32_t index = 0xFFFFFFFFu);
    BacReply device_communication_control(BACNET_COMMUNICATION_ENABLE_DISABLE state, std::uint16_t minutes,
                                          const std::string& password);

    // SubscribeCOV, or SubscribeCOVProperty when data.has_property.
    BacReply subscribe_cov(const BACNET_COV_SUBSCRIBE_DATA& data);

    // Sends a Who-Is and collects I-Ams for wait_ms. Limits -1 for none.
    std::vector<BacIAm> who_is(std::int32_t low, std::int32_t high, int wait_ms);

    // Lower level: sends one request without waiting (invoke ID returned), and
    // waits for the answer to an invoke ID.
    std::uint8_t send_request(std::uint8_t service, const BacBytes& service_request);
    BacReply wait_reply(std::uint8_t invoke_id, int wait_ms);
    // Sends an APDU in a local NPDU as Original-Unicast-NPDU.
    void send_apdu(const BacBytes& apdu, bool expecting_reply);
    // Sends any bytes as they are.
    void send_datagram(const BacBytes& datagram);
    // Waits at most wait_ms for one datagram; empty when none.
    BacBytes receive(int wait_ms);

    // Every datagram received so far (for wire checks).
    const std::vector<BacBytes>& received() const { return received_; }

private:
    int fd_ = -1;
    sockaddr_in server_{};
    std::uint8_t next_invoke_ = 1;
    std::vector<BacBytes> received_;
};

// A COV notification APDU (confirmed or not) into data; false for anything else.
bool bacnet_cov_notification(const BacBytes& apdu, BACNET_COV_DATA* data, bool* confirmed, std::uint8_t* invoke_id);
// One line: "cov <process> (<type>, <instance>) remaining <s>: <property> <value>; ...".
std::string bacnet_cov_text(const BACNET_COV_DATA& data);

// The APDU inside a BACnet/IP datagram; empty when it does not decode or is a
// network-layer message.
BacBytes bacnet_datagram_apdu(const BacBytes& datagram);
// Decodes a reply APDU (Simple/Complex-ACK, Error, Reject, Abort).
BacReply bacnet_decode_reply(const BacBytes& apdu);
// Text of application-encoded values ("21.5", "\"name\"", "{...}").
std::string bacnet_value_text(const std::uint8_t* data, unsigned len);
// Text of a reply: value, "ok", or "error class C code K" / "reject R" / "abort R" / "timeout".
std::string bacnet_reply_text(const BacReply& reply);

// Command-line words: object types, properties and values.
bool bacnet_parse_object_type(const std::string& word, BACNET_OBJECT_TYPE* type);
bool bacnet_parse_property(const std::string& word, BACNET_PROPERTY_ID* property);
// "null", "true"/"false", "u:5", "s:-3", "e:1", "r:21.5" or a bare number (real), "t:text".
bool bacnet_parse_value(const std::string& word, BacBytes* encoded);
