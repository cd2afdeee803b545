#pragma once

// BACnet/IP client on the firmware's own codec: confirmed requests (to the
// device or, through a router, to a station on another network), broadcasts
// (local, remote or global) and the unconfirmed messages that come back. Used
// by the `bacnet` command and by the integration tests and benchmarks.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bacnet_names.h"
#include "services/cov_service.h"
#include "services/dcc.h"
#include "services/rpm.h"

using BacBytes = std::vector<std::uint8_t>;
struct BACNET_ADDRESS;

// Answer to a confirmed request.
struct BacReply {
    // NetworkReject: a router sent Reject-Message-To-Network for the request's network.
    enum Kind { None, SimpleAck, ComplexAck, Error, Reject, Abort, NetworkReject } kind = None;
    std::uint8_t invoke_id = 0;
    std::uint8_t service = 0;
    BacBytes apdu;              // the whole APDU
    BacBytes service_data;      // Complex-ACK: past the service choice
    std::uint32_t error_class = 0;
    std::uint32_t error_code = 0;
    std::uint8_t reason = 0;    // Reject / Abort / NetworkReject
    std::uint16_t network = 0;  // NetworkReject: the network refused
    std::string from;           // NetworkReject: the router, "a.b.c.d:port"
};

struct BacIAm {
    std::uint32_t device = 0;
    unsigned max_apdu = 0;
    int segmentation = 0;
    std::uint16_t vendor = 0;
    std::string from;           // "a.b.c.d:port" of the BACnet/IP node that sent it
    std::uint16_t network = 0;  // SNET; 0 on the local network
    BacBytes mac;               // SADR on that network; empty on the local network
};

// Who sent a datagram and what it carries.
struct BacMessage {
    std::string from;           // "a.b.c.d:port" (the originator of a Forwarded-NPDU)
    std::uint16_t network = 0;  // SNET, 0 when local
    BacBytes mac;               // SADR
    bool network_message = false;
    std::uint8_t network_message_type = 0;
    bool expecting_reply = false;
    BacBytes apdu;              // or the network message data
    sockaddr_in peer{};         // the datagram's sender, where a reply goes
};

class BacnetClient {
public:
    BacnetClient() = default;
    ~BacnetClient();
    BacnetClient(const BacnetClient&) = delete;
    BacnetClient& operator=(const BacnetClient&) = delete;

    // Socket on any address, ephemeral port (or local_port); target host (a
    // name or dotted address) and port. false on failure, with error() set.
    bool open(const std::string& host, std::uint16_t port, std::uint16_t local_port = 0);
    std::uint16_t local_port() const;
    // Instead of UDP: a node of a BACnet/SC network, through the hub at hub_uri
    // (wss://...) with this certificate, key and CA file. target_vmac: the
    // device's VMAC (12 hex digits), empty for the broadcast VMAC. Waits up to
    // wait_ms for the hub's Connect-Accept; false with error() set.
    bool open_sc(const std::string& hub_uri, const std::string& certificate, const std::string& key,
                 const std::string& ca, const std::string& target_vmac, int wait_ms);
    // The target as "a.b.c.d:port", for messages.
    std::string target() const;
    const std::string& error() const { return error_; }
    int timeout_ms = 2000;
    // A confirmed request unanswered within timeout_ms goes again with the same
    // invoke ID this many times, as a BACnet client's APDU retries; resent()
    // counts the repeats.
    int retries = 0;
    unsigned resent() const { return resent_; }

    // Segmented answers: with accept_segments the requests say so (with
    // max_segments_code and max_apdu) and wait_reply reassembles them,
    // acknowledging each window of at most segment_window segments.
    bool accept_segments = false;
    std::uint8_t max_segments_code = 7;   // more than 64
    unsigned max_apdu = 1476;
    std::uint8_t segment_window = 4;
    // For recovery tests, once each: the Segment-ACK of this sequence number
    // is not sent; the segment of this sequence number is taken as lost (a
    // negative Segment-ACK answers the next one). -1: off.
    int drop_segment_ack = -1;
    int lose_segment = -1;

    // Segmented requests: with segment_requests, a request whose APDU is
    // longer than peer_max_apdu goes in segments of at most peer_max_apdu
    // octets, proposing segment_window, driven by the device's Segment-ACKs
    // (a window is sent again after timeout_ms, three times at most). For
    // recovery tests, once: the segment of this sequence number is not sent
    // the first time (-1: off).
    bool segment_requests = false;
    unsigned peer_max_apdu = 1476;
    int lose_request_segment = -1;

    // Registration as a foreign device with the BBMD at host:port, for a
    // client on a subnet without a BBMD: broadcasts then go to the BBMD as
    // Distribute-Broadcast-To-Network, the registration is renewed while the
    // client receives (at half the time to live), and it is deleted from the
    // BBMD's table when the client closes.
    enum class Foreign { Registered, Refused, NoAnswer, BadHost };
    Foreign register_foreign(const std::string& host, std::uint16_t port, std::uint16_t ttl_seconds);
    bool foreign() const { return foreign_; }
    // "a.b.c.d:port" of the BBMD.
    std::string bbmd() const;

    // Requests go through a router to network dnet (MAC dadr; empty for a
    // broadcast on that network). dnet 0: the local network again.
    void route(std::uint16_t dnet, const BacBytes& dadr);
    // Also listens on the IP broadcast address of the target's subnet at the
    // target's port, where devices and routers broadcast. false when that
    // address cannot be found or bound (unicast answers still arrive).
    bool listen_broadcasts();
    // Sends an APDU or a network message as an Original-Broadcast-NPDU to the
    // target's subnet, or through the BBMD when registered as a foreign device
    // (DNET 65535 for a global broadcast, or the routed network).
    void broadcast_apdu(const BacBytes& apdu, bool global);
    void broadcast_network_message(std::uint8_t type, const BacBytes& data);
    // Sends a network message in a local NPDU as Original-Unicast-NPDU to `to`.
    void send_network_message(std::uint8_t type, const BacBytes& data, const sockaddr_in& to);
    // The next datagram that decodes within wait_ms, with its origin.
    bool receive_message(int wait_ms, BacMessage* message);
    // Sends an APDU back to the sender of a message (through its router).
    void send_reply(const BacMessage& to, const BacBytes& apdu);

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
    // Unicast to the target unless broadcast; global: DNET 65535.
    std::vector<BacIAm> who_is(std::int32_t low, std::int32_t high, int wait_ms, bool broadcast = false,
                               bool global = false);
    // Who-Is-Router-To-Network for one network: the routers ("a.b.c.d:port")
    // that answer within wait_ms that they reach it.
    std::vector<std::string> routers_to(std::uint16_t network, int wait_ms);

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
    // Every Segment-ACK APDU sent so far.
    const std::vector<BacBytes>& segment_acks() const { return segment_acks_; }
    // Every request segment (APDU) sent so far.
    const std::vector<BacBytes>& request_segments() const { return request_segments_; }

private:
    void send_npdu(const BacBytes& apdu, bool expecting_reply, const BACNET_ADDRESS* dest, bool network_message,
                   std::uint8_t message_type, const sockaddr_in& to, std::uint8_t bvlc_function);
    void send_bvlc(std::uint8_t function, const BacBytes& data, const sockaddr_in& to);
    // A BVLC frame out: to the UDP socket, or on SC its NPDU to the VMAC in `to`.
    void transmit(const BacBytes& frame, const sockaddr_in& to);
    BacBytes receive_sc(int wait_ms);
    void unregister_foreign();
    BacReply request_segmented(std::uint8_t service, const BacBytes& service_request);
    BacBytes last_request_;   // the APDU of the last confirmed request, for a retry
    unsigned resent_ = 0;
    int fd_ = -1;
    int broadcast_fd_ = -1;
    bool sc_ = false;   // on a BACnet/SC network: sockaddr_in carries a VMAC (address + port octets)
    sockaddr_in server_{};
    sockaddr_in broadcast_{};
    sockaddr_in last_from_{};
    std::uint16_t dnet_ = 0;
    BacBytes dadr_;
    std::uint8_t next_invoke_ = 1;
    std::vector<BacBytes> received_;
    std::vector<BacBytes> segment_acks_;
    std::vector<BacBytes> request_segments_;
    std::string error_;
    // Foreign-device registration.
    bool foreign_ = false;
    sockaddr_in bbmd_{};
    std::uint16_t ttl_ = 0;
    std::chrono::steady_clock::time_point renew_at_{};
};

// Origin and contents of a received BACnet/IP datagram; false when it does not decode.
bool bacnet_datagram_decode(const BacBytes& datagram, const sockaddr_in& from, BacMessage* message);
// A COV notification APDU (confirmed or not) into data; false for anything else.
bool bacnet_cov_notification(const BacBytes& apdu, BACNET_COV_DATA* data, bool* confirmed, std::uint8_t* invoke_id);
// One line: "cov <process> <object> remaining <s>: <property> <value>; ...", by name.
std::string bacnet_cov_text(const BACNET_COV_DATA& data);

// The APDU inside a BACnet/IP datagram; empty when it does not decode or is a
// network-layer message.
BacBytes bacnet_datagram_apdu(const BacBytes& datagram);
// Decodes a reply APDU (Simple/Complex-ACK, Error, Reject, Abort).
BacReply bacnet_decode_reply(const BacBytes& apdu);
// GetEventInformation answer (Complex-ACK service data).
struct BacEventSummary {
    std::uint16_t object_type = 0;
    std::uint32_t instance = 0;
    std::uint32_t event_state = 0;
    std::string acked;               // acked-transitions as "110"
    std::uint32_t notify_type = 0;
    std::string enable;              // event-enable as "101"
    std::uint32_t priorities[3] = {};
    BacBytes time_stamps;            // the three stamps, as encoded
};
struct BacEventSummaries {
    std::vector<BacEventSummary> events;
    bool more_events = false;
};
// false when malformed.
bool bacnet_decode_event_summaries(const BacBytes& service_data, BacEventSummaries* out);

// Text of application-encoded values ("21.5", "\"name\"", "{...}").
std::string bacnet_value_text(const std::uint8_t* data, unsigned len);
// Text of a reply: "ok", "ack", or "error <class> <code>" / "reject <reason>" /
// "abort <reason>" / "reject-message-to-network <reason>" by name, or "timeout".
std::string bacnet_reply_text(const BacReply& reply);

// Command-line words: object types, properties and values.
bool bacnet_parse_object_type(const std::string& word, BACNET_OBJECT_TYPE* type);
bool bacnet_parse_property(const std::string& word, BACNET_PROPERTY_ID* property);
// "null", "true"/"false", "u:5", "s:-3", "e:1", "r:21.5" or a bare number (real), "t:text".
bool bacnet_parse_value(const std::string& word, BacBytes* encoded);
