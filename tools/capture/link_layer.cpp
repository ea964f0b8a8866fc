/*
 * Strips the link-layer header from a captured frame and yields the IP packet behind it as a
 * pointer into the frame and the remaining length, with nothing copied. The link type selects how
 * the header is measured, and a frame that is too short or carries another protocol yields
 * nothing. The IP header itself is not examined here.
 */
#include "link_layer.h"

namespace pelkqelta::capture {
namespace {

inline constexpr uint32_t kLinkEthernet = 1;
inline constexpr uint32_t kLinkRawBsd = 12; // how some systems wrote raw IP
inline constexpr uint32_t kLinkRaw = 101;
inline constexpr uint32_t kLinkLinuxSll = 113;
inline constexpr uint32_t kLinkIpv4 = 228;
inline constexpr uint32_t kLinkIpv6 = 229;
inline constexpr uint32_t kLinkLinuxSll2 = 276;
inline constexpr uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
inline constexpr uint16_t kEtherTypeVlan = 0x8100;
inline constexpr uint16_t kEtherTypeQinQ = 0x88A8;

uint16_t get16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

bool is_ip(uint16_t ether_type) {
    return ether_type == kEtherTypeIpv4 || ether_type == kEtherTypeIpv6;
}

using Packet = std::optional<std::pair<const uint8_t*, size_t>>;

// A frame that ends right at its header gives an empty packet, not nullopt.
Packet after(const uint8_t* frame, size_t length, size_t header) {
    if (length < header) return std::nullopt;
    return std::make_pair(frame + header, length - header);
}

// Untagged, the type is at offset 12 and the packet at 14; one VLAN tag moves them to 16 and 18.
// The length is checked before each read of the type, which also ends the loop on a frame made up
// of tags.
Packet ethernet(const uint8_t* frame, size_t length) {
    size_t type_at = 12;
    // VLAN tags sit between the addresses and the type.
    while (length >= type_at + 2 &&
           (get16(frame + type_at) == kEtherTypeVlan || get16(frame + type_at) == kEtherTypeQinQ))
        type_at += 4;
    if (length < type_at + 2 || !is_ip(get16(frame + type_at))) return std::nullopt;
    return after(frame, length, type_at + 2);
}

} // namespace

// Must list the same link types as ip_packet_of.
bool link_type_supported(uint32_t link_type) {
    switch (link_type) {
    case kLinkEthernet:
    case kLinkRawBsd:
    case kLinkRaw:
    case kLinkLinuxSll:
    case kLinkIpv4:
    case kLinkIpv6:
    case kLinkLinuxSll2:
        return true;
    default:
        return false;
    }
}

Packet ip_packet_of(uint32_t link_type, const uint8_t* frame, size_t length) {
    switch (link_type) {
    case kLinkEthernet:
        return ethernet(frame, length);
    case kLinkRawBsd:
    case kLinkRaw:
    case kLinkIpv4:
    case kLinkIpv6:
        // There is no protocol field to check, so the bytes pass through unchanged, even for the
        // two types that name one IP version.
        return after(frame, length, 0);
    case kLinkLinuxSll: // protocol at offset 14 of a 16-byte header
        if (length < 16 || !is_ip(get16(frame + 14))) return std::nullopt;
        return after(frame, length, 16);
    case kLinkLinuxSll2: // protocol at offset 0 of a 20-byte header
        if (length < 20 || !is_ip(get16(frame))) return std::nullopt;
        return after(frame, length, 20);
    default:
        return std::nullopt;
    }
}

} // namespace pelkqelta::capture
