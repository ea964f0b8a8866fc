/*
 * Walks the bytes of a capture file and hands each packet to a callback, with its time turned into
 * nanoseconds. The first four bytes choose the pcapng or the pcap reader, and for pcap also the
 * byte order and the unit of time. Both readers check that a block or record lies inside the file
 * before they use its fields, then step by its length. The pcapng reader also carries state from
 * block to block: the section's byte order and its list of interfaces, which must be declared
 * before their packets.
 */
#include "capture_records.h"

#include "capture_file.h"

#include <limits>

namespace pelkqelta::capture {
namespace {

inline constexpr uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
inline constexpr uint32_t kInterfaceBlock = 1;
inline constexpr uint32_t kObsoletePacketBlock = 2;
inline constexpr uint32_t kSimplePacketBlock = 3;
inline constexpr uint32_t kEnhancedPacketBlock = 6;
// Stored in the writer's own byte order, so whichever order reads back this value is the order of
// the section.
inline constexpr uint32_t kByteOrderMark = 0x1A2B3C4D;
inline constexpr uint16_t kOptionTimestampResolution = 9;
inline constexpr uint16_t kOptionTimestampOffset = 14;

// Reads integers of the file's byte order at offsets the caller has checked.
struct Bytes {
    const std::vector<uint8_t>& file;
    bool big_endian = false;

    uint16_t u16(size_t at) const {
        const uint16_t a = file[at], b = file[at + 1];
        return static_cast<uint16_t>(big_endian ? a << 8 | b : b << 8 | a);
    }
    uint32_t u32(size_t at) const {
        const uint32_t a = u16(at), b = u16(at + 2);
        return big_endian ? a << 16 | b : b << 16 | a;
    }
    uint64_t u64(size_t at) const {
        const uint64_t a = u32(at), b = u32(at + 4);
        return big_endian ? a << 32 | b : b << 32 | a;
    }
};

// Timestamps are converted in 128 bits so that no resolution can overflow on the way.
__extension__ typedef unsigned __int128 Wide;

// Timestamp units of one interface: `resolution` ticks per second as a power of 10 or of 2.
struct Interface {
    uint32_t link_type = 0;
    uint32_t snap_length = 0;
    bool binary = false;
    uint8_t exponent = 6; // pcapng's default: microseconds
    int64_t offset_seconds = 0;

    // Multiplies before it shifts, so a binary fraction keeps its precision: exponent 10 and 512
    // ticks give 512 * 10^9 / 1024 = 500000000 ns. With a decimal exponent of 6, 1500000 ticks are
    // multiplied by 1000; exponents above 9 divide and drop what is finer than a nanosecond.
    uint64_t to_ns(uint64_t ticks) const {
        Wide ns = ticks;
        if (binary) {
            ns = (ns * 1000000000U) >> exponent;
        } else if (exponent <= 9) {
            for (int i = exponent; i < 9; ++i)
                ns *= 10;
        } else {
            for (int i = 9; i < exponent && ns != 0; ++i)
                ns /= 10;
        }
        // The product is still 64-bit here; it fits because read_interface_options() limits the
        // offset to 9000000000 seconds either way, which makes at most 9 * 10^18.
        const auto shift = static_cast<Wide>(
            (offset_seconds < 0 ? -offset_seconds : offset_seconds) * 1000000000LL);
        if (offset_seconds >= 0)
            ns += shift;
        else
            ns = ns > shift ? ns - shift : 0;
        // Times outside the range are clamped, not wrapped: before 1970 gives 0, too late gives
        // the largest value.
        return ns > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                         : static_cast<uint64_t>(ns);
    }
};

[[noreturn]] void damaged(const std::string& name, const std::string& what, size_t at) {
    throw CaptureError(name + ": " + what + " at byte " + std::to_string(at));
}

// Reads the options of an interface block, from `at` to `end`.
void read_interface_options(const std::string& name, const Bytes& in, size_t block, size_t at,
                            size_t end, Interface& interface) {
    while (at + 4 <= end) {
        const uint16_t code = in.u16(at);
        const size_t length = in.u16(at + 2);
        if (code == 0) return;
        // Values are padded to four bytes, but the length leaves the padding out: a one-byte
        // resolution takes up four. The loop condition ensures that the subtraction below cannot
        // go under zero.
        const size_t padded = (length + 3) & ~size_t{3};
        if (padded > end - at - 4) damaged(name, "option runs past the end of the block", block);
        const size_t value = at + 4;
        if (code == kOptionTimestampResolution && length >= 1) {
            const uint8_t resolution = in.file[value];
            interface.binary = (resolution & 0x80) != 0;
            interface.exponent = resolution & 0x7F;
            // Beyond these limits to_ns() would lose its guarantees: ticks of 2^-64 s still shift
            // within 128 bits, and 10^19 is the largest power of ten that fits in 64 bits.
            if (interface.exponent > (interface.binary ? 64 : 19))
                damaged(name, "unusable timestamp resolution", block);
        } else if (code == kOptionTimestampOffset && length >= 8) {
            interface.offset_seconds = static_cast<int64_t>(in.u64(value));
            if (interface.offset_seconds < -9000000000LL || interface.offset_seconds > 9000000000LL)
                damaged(name, "unusable timestamp offset", block);
        }
        at = value + padded;
    }
}

// A file that ends inside the block or record at `at`: an error, or (with `cut_short`) the end
// of the reading, with a warning that says how much was left out.
bool ends_inside(const std::string& name, const std::vector<uint8_t>& file, const char* what,
                 size_t at, std::string* cut_short) {
    // Returns true or throws, never false, so callers can join it to their size check with && and
    // leave the loop at once.
    if (cut_short == nullptr) damaged(name, std::string("truncated ") + what, at);
    *cut_short = "file cut short: the last " + std::to_string(file.size() - at) +
                 " bytes, from byte " + std::to_string(at) + ", are an incomplete " + what +
                 "; left out";
    return true;
}

void read_pcapng(const std::string& name, const std::vector<uint8_t>& file,
                 const std::function<void(const CapturedPacket&)>& take, std::string* cut_short) {
    Bytes in{file};
    std::vector<Interface> interfaces;
    size_t at = 0;
    while (at < file.size()) {
        // The smallest block is 12 bytes: type, length, and the length again at the end.
        if (file.size() - at < 12 && ends_inside(name, file, "block", at, cut_short)) return;
        // A section header sets the byte order of everything up to the next one.
        if (Bytes{file}.u32(at) == kSectionHeaderBlock) {
            if (file.size() - at < 28 && ends_inside(name, file, "block", at, cut_short)) return;
            Bytes little{file, false};
            if (little.u32(at + 8) == kByteOrderMark) {
                in.big_endian = false;
            } else if (Bytes{file, true}.u32(at + 8) == kByteOrderMark) {
                in.big_endian = true;
            } else {
                damaged(name, "section header without a byte-order mark", at);
            }
            // Interface numbers start again from 0 in each section.
            interfaces.clear();
        } else if (at == 0) {
            damaged(name, "not a pcapng section header", at);
        }
        const uint32_t type = in.u32(at);
        const size_t length = in.u32(at + 4);
        // The minimum also keeps the loop moving: a length of 0 would read the same block for
        // ever.
        if (length < 12 || length % 4 != 0) damaged(name, "block with a bad length", at);
        if (length > file.size() - at && ends_inside(name, file, "block", at, cut_short)) return;
        if (in.u32(at + length - 4) != length) damaged(name, "block whose two lengths differ", at);
        const size_t body_end = at + length - 4;

        switch (type) {
        case kSectionHeaderBlock:
            if (length < 28) damaged(name, "section header too short", at);
            if (in.u16(at + 12) != 1) damaged(name, "unsupported pcapng version", at);
            break;
        case kInterfaceBlock: {
            if (length < 20) damaged(name, "interface block too short", at);
            Interface interface;
            interface.link_type = in.u16(at + 8);
            interface.snap_length = in.u32(at + 12);
            read_interface_options(name, in, at, at + 16, body_end, interface);
            interfaces.push_back(interface);
            break;
        }
        case kEnhancedPacketBlock:
        case kObsoletePacketBlock: {
            // 28 bytes come before the packet's data and 4 after it, hence the 32 here and in the
            // check of the captured length. Both block types share this layout except for the
            // interface number, which is 16 bits wide in the obsolete one.
            if (length < 32) damaged(name, "packet block too short", at);
            const uint32_t id = type == kEnhancedPacketBlock ? in.u32(at + 8) : in.u16(at + 8);
            if (id >= interfaces.size()) damaged(name, "packet of an undeclared interface", at);
            const size_t captured = in.u32(at + 20);
            if (captured > length - 32) damaged(name, "packet longer than its block", at);
            // The high half comes first in either byte order, so u64() would swap the halves in a
            // little-endian file.
            const uint64_t ticks = static_cast<uint64_t>(in.u32(at + 12)) << 32 | in.u32(at + 16);
            const Interface& interface = interfaces[id];
            take({interface.link_type, interface.to_ns(ticks), file.data() + at + 28, captured,
                  interface.snap_length});
            break;
        }
        case kSimplePacketBlock: {
            if (length < 16) damaged(name, "packet block too short", at);
            if (interfaces.empty()) damaged(name, "packet of an undeclared interface", at);
            const Interface& interface = interfaces[0];
            // This block stores only the packet's original length, so the captured part is worked
            // out: 1500 bytes with a snap length of 96 leave 96. It has no timestamp either, and
            // its packet goes out with time 0.
            size_t captured = in.u32(at + 8);
            if (interface.snap_length != 0 && captured > interface.snap_length)
                captured = interface.snap_length;
            if (captured > length - 16) damaged(name, "packet longer than its block", at);
            take({interface.link_type, 0, file.data() + at + 12, captured, interface.snap_length});
            break;
        }
        default: // statistics, name resolution, custom blocks: nothing to reassemble
            break;
        }
        // Skips unknown blocks too, as their length has been checked like that of the others.
        at += length;
    }
}

void read_pcap(const std::string& name, const std::vector<uint8_t>& file, bool big_endian,
               bool nanoseconds, const std::function<void(const CapturedPacket&)>& take,
               std::string* cut_short) {
    // An incomplete file header is an error even with `cut_short`, as there is nothing to read
    // before it.
    if (file.size() < 24) damaged(name, "truncated file header", 0);
    const Bytes in{file, big_endian};
    if (in.u16(4) != 2) damaged(name, "unsupported pcap version", 4);
    const uint32_t snap_length = in.u32(16);
    const uint32_t link_type = in.u32(20) & 0xFFFF; // the upper bits describe a frame check
    const uint64_t fraction_ns = nanoseconds ? 1 : 1000;
    size_t at = 24;
    while (at < file.size()) {
        if (file.size() - at < 16 && ends_inside(name, file, "packet record", at, cut_short))
            return;
        const size_t captured = in.u32(at + 8);
        // The check above left at least 16 bytes, so this subtraction cannot wrap.
        if (captured > file.size() - at - 16 &&
            ends_inside(name, file, "packet record", at, cut_short))
            return;
        // Seconds are widened before the multiplication: 2 s and 500000 microseconds give
        // 2500000000 ns.
        const uint64_t time_ns =
            static_cast<uint64_t>(in.u32(at)) * 1000000000U + in.u32(at + 4) * fraction_ns;
        take({link_type, time_ns, file.data() + at + 16, captured, snap_length});
        // Unlike pcapng blocks, these records have no padding between them.
        at += 16 + captured;
    }
}

} // namespace

// Packets are passed on as they are read, so `take` may have had some before damage further on
// throws. Their data points into `file` and is not a copy.
void for_each_packet(const std::string& name, const std::vector<uint8_t>& file,
                     const std::function<void(const CapturedPacket&)>& take,
                     std::string* cut_short) {
    if (file.size() < 4) throw CaptureError(name + ": too short to be a capture file");
    // Read as big-endian whatever the file's order, so a little-endian pcap file shows its magic
    // number reversed: the bytes D4 C3 B2 A1 select little-endian with microseconds.
    const uint32_t magic = Bytes{file, true}.u32(0);
    switch (magic) {
    case kSectionHeaderBlock:
        return read_pcapng(name, file, take, cut_short);
    case 0xA1B2C3D4:
        return read_pcap(name, file, true, false, take, cut_short);
    case 0xD4C3B2A1:
        return read_pcap(name, file, false, false, take, cut_short);
    case 0xA1B23C4D:
        return read_pcap(name, file, true, true, take, cut_short);
    case 0x4D3CB2A1:
        return read_pcap(name, file, false, true, take, cut_short);
    default:
        throw CaptureError(name + ": not a pcapng or pcap file");
    }
}

} // namespace pelkqelta::capture
