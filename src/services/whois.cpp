/*
 * Builds and parses Who-Is and I-Am and answers Who-Is for this device. handler_who_is checks the
 * optional instance range, then sends this device's I-Am twice: once through Send_I_Am2Port to the
 * requester's port and once through Send_I_Am to the plain broadcast, both built by send_own_i_am.
 * A received I-Am goes into the address cache through handler_i_am_add. address_bind_or_whois
 * either finds a cached address or broadcasts a Who-Is narrowed to one device.
 */
#include "services/whois.h"

#include "services/address.h"
#include "services/apdu.h"
#include "codec/bac_codec.h"
#include "codec/bacenum.h"
#include "services/dcc.h"
#include "net/link_port.h"
#include "net/router.h"
#include "objects/device.h"
#include "platform/model_lock.h"

namespace {

// I-Am of this device to dest.
int send_own_i_am(std::uint8_t* buffer, BACNET_ADDRESS* dest)
{
    // 32 bytes hold the header, a Device identifier, max APDU, segmentation and vendor ID.
    std::uint8_t apdu[32];
    const int len = iam_encode_apdu(apdu, Device_Instance_Number_Get(), MAX_APDU, Device_Segmentation_Supported_Get(),
                                    Device_Vendor_Identifier());
    return apdu_send_unconfirmed(buffer, dest, apdu, static_cast<unsigned>(len));
}

}  // namespace

int whois_encode_apdu(std::uint8_t* apdu, std::int32_t low_limit, std::int32_t high_limit)
{
    apdu[0] = PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST;
    apdu[1] = SERVICE_UNCONFIRMED_WHO_IS;
    int len = 2;
    // Limits are encoded only when both are in 0..BACNET_MAX_INSTANCE; otherwise the Who-Is goes
    // out unlimited, so (5, -1) asks every device.
    if (low_limit >= 0 && high_limit >= 0 && static_cast<std::uint32_t>(low_limit) <= BACNET_MAX_INSTANCE &&
        static_cast<std::uint32_t>(high_limit) <= BACNET_MAX_INSTANCE) {
        len += encode_context_unsigned(apdu + len, 0, static_cast<std::uint32_t>(low_limit));
        len += encode_context_unsigned(apdu + len, 1, static_cast<std::uint32_t>(high_limit));
    }
    return len;
}

int whois_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, std::int32_t* low_limit,
                                 std::int32_t* high_limit)
{
    if (low_limit == nullptr || high_limit == nullptr || (apdu == nullptr && apdu_len > 0))
        return -1;
    *low_limit = -1;
    *high_limit = -1;
    // Empty service data is an unlimited Who-Is: 0 bytes consumed and limits -1.
    if (apdu_len == 0)
        return 0;
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    const int a = decode_context_unsigned(apdu, apdu_len, 0, &low);
    if (a <= 0)
        return -1;
    const int b = decode_context_unsigned(apdu + a, apdu_len - a, 1, &high);
    // Once either tag is present both are required, they must fill the data exactly, and both
    // limits must be valid instances.
    if (b <= 0 || static_cast<unsigned>(a + b) != apdu_len || low > BACNET_MAX_INSTANCE || high > BACNET_MAX_INSTANCE)
        return -1;
    *low_limit = static_cast<std::int32_t>(low);
    *high_limit = static_cast<std::int32_t>(high);
    return a + b;
}

int iam_encode_apdu(std::uint8_t* apdu, std::uint32_t device_id, unsigned max_apdu, int segmentation,
                    std::uint16_t vendor_id)
{
    apdu[0] = PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST;
    apdu[1] = SERVICE_UNCONFIRMED_I_AM;
    int len = 2;
    len += encode_application_object_id(apdu + len, OBJECT_DEVICE, device_id);
    len += encode_application_unsigned(apdu + len, max_apdu);
    len += encode_application_enumerated(apdu + len, static_cast<std::uint32_t>(segmentation));
    len += encode_application_unsigned(apdu + len, vendor_id);
    return len;
}

int iam_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, std::uint32_t* device_id,
                               unsigned* max_apdu, int* segmentation, std::uint16_t* vendor_id)
{
    if (apdu == nullptr)
        return -1;
    std::uint16_t type = 0;
    std::uint32_t instance = 0;
    int pos = decode_application_object_id(apdu, apdu_len, &type, &instance);
    if (pos <= 0 || type != OBJECT_DEVICE)
        return -1;
    std::uint32_t max = 0;
    int len = decode_application_unsigned(apdu + pos, apdu_len - pos, &max);
    if (len <= 0)
        return -1;
    pos += len;
    std::uint32_t seg = 0;
    len = decode_application_enumerated(apdu + pos, apdu_len - pos, &seg);
    if (len <= 0 || seg > SEGMENTATION_NONE)
        return -1;
    pos += len;
    std::uint32_t vendor = 0;
    len = decode_application_unsigned(apdu + pos, apdu_len - pos, &vendor);
    // Vendor IDs above 0xFFFF would not fit the 16-bit output.
    if (len <= 0 || vendor > 0xFFFF)
        return -1;
    pos += len;
    // Outputs are written only once every field has passed, and any of them may be null to skip
    // it.
    if (device_id != nullptr)
        *device_id = instance;
    if (max_apdu != nullptr)
        *max_apdu = max;
    if (segmentation != nullptr)
        *segmentation = static_cast<int>(seg);
    if (vendor_id != nullptr)
        *vendor_id = static_cast<std::uint16_t>(vendor);
    return pos;
}

void handler_who_is(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src)
{
    std::int32_t low = -1;
    std::int32_t high = -1;
    if (whois_decode_service_request(service_request, service_len, &low, &high) < 0)
        return;
    const std::uint32_t own = Device_Instance_Number_Get();
    // Example: own 100 answers limits 0..200 but not 150..200.
    if (low >= 0 && (own < static_cast<std::uint32_t>(low) || own > static_cast<std::uint32_t>(high)))
        return;
    ModelLock guard;
    (void)Send_I_Am2Port(apdu_transmit_buffer(), src);   // unconfirmed: nothing to retry
    (void)Send_I_Am(apdu_transmit_buffer());   // unconfirmed: nothing to retry
}

void handler_i_am_add(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src)
{
    std::uint32_t device_id = 0;
    unsigned max_apdu = 0;
    // Without a source address there is nothing to cache, so the I-Am is ignored.
    if (src != nullptr &&
        iam_decode_service_request(service_request, service_len, &device_id, &max_apdu, nullptr, nullptr) > 0)
        address_add(device_id, max_apdu, src);
}

int Send_I_Am(std::uint8_t* buffer)
{
    if (buffer == nullptr)
        return 0;
    ModelLock guard;
    BACNET_ADDRESS dest{};
    switched_get_broadcast_address(&dest);
    return send_own_i_am(buffer, &dest);
}

int Send_I_Am2Port(std::uint8_t* buffer, const BACNET_ADDRESS* requester)
{
    if (buffer == nullptr)
        return 0;
    ModelLock guard;
    // Only the requester's UDP port is kept; the broadcast address fills in the rest.
    BACNET_ADDRESS dest{};
    // Only a requester reached through the BACnet/IP port lends its port bytes; for any other
    // requester, dest stays zeroed until the broadcast address is filled in.
    if (requester != nullptr && link_port_of(requester) == link_port(BACNET_PORT_BIP)) {
        dest.mac[4] = requester->mac[4];
        dest.mac[5] = requester->mac[5];
    }
    switched_get_broadcast_address(&dest);
    return send_own_i_am(buffer, &dest);
}

void Send_WhoIs(std::int32_t low_limit, std::int32_t high_limit)
{
    // Unlike the I-Am sends, a Who-Is is suppressed while communication is disabled.
    if (!dcc_communication_enabled())
        return;
    ModelLock guard;
    BACNET_ADDRESS dest{};
    switched_get_broadcast_address(&dest);
    // 16 bytes cover the header and two context-tagged limits of at most five bytes each.
    std::uint8_t apdu[16];
    const int len = whois_encode_apdu(apdu, low_limit, high_limit);
    // unconfirmed: nothing to retry
    (void)apdu_send_unconfirmed(apdu_transmit_buffer(), &dest, apdu, static_cast<unsigned>(len));
}

bool address_bind_or_whois(std::uint32_t device_id, unsigned* max_apdu, BACNET_ADDRESS* dest)
{
    if (address_bind_request(device_id, max_apdu, dest))
        return true;
    // Low and high both equal device_id, so only that instance falls in the range; its I-Am
    // reaches handler_i_am_add and the cache.
    Send_WhoIs(static_cast<std::int32_t>(device_id), static_cast<std::int32_t>(device_id));
    return false;
}
