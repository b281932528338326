/*
 * Rebuilds whole JPEG images from RFC 2435 packets, which carry scan data and a short description
 * instead of the JPEG headers. A packet with fragment offset 0 starts a picture: _packet settles
 * the quantisation tables, has _writeheader put a complete header into m_frame and appends the
 * scan data. Later fragments are accepted only while their offset equals m_scanBytes, and the
 * marker bit closes and pushes the image. After a gap everything is dropped until the next offset
 * 0. The tables outlive a picture, because a later one may refer back to them.
 */
#include "RTPMJPEGSnedra.h"

#include <cvnkit/platform/trace.h>

#include <cstring>

namespace cvn::snedra {

using cvn::platform::trace;

namespace {
constexpr std::size_t kGrowStep = 2048;
constexpr int kJpegPayloadType = 26;
// Bound on the announced table length. Two 16-bit tables need only 256 bytes; whatever follows the
// tables in use is skipped.
constexpr int kMaxTableBytes = 1024;

// ITU-T T.81 annex K.1 and K.2 tables, natural order.
constexpr std::uint8_t kLuma[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::uint8_t kChroma[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Position in natural order of each zig-zag entry.
constexpr std::uint8_t kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// ITU-T T.81 annex K.3 Huffman tables: code counts per length, then values.
constexpr std::uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr std::uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Cursor that writes big-endian, as JPEG segments require. It leaves the size of the target to its
// caller.
struct Writer {
    std::uint8_t* p;
    void byte(int b) { *p++ = static_cast<std::uint8_t>(b); }
    void word(int w) {
        byte(w >> 8);
        byte(w & 0xFF);
    }
    void bytes(const std::uint8_t* b, int n) {
        std::memcpy(p, b, static_cast<std::size_t>(n));
        p += n;
    }
    // count must equal the sum of the sixteen entries in bits, since a decoder derives the number
    // of values from them. The segment length includes its own two bytes but not the marker: 31
    // for 12 values, 181 for 162.
    void huffman(int classAndId, const std::uint8_t* bits, const std::uint8_t* values, int count) {
        word(0xFFC4);
        word(2 + 1 + 16 + count);
        byte(classAndId);
        bytes(bits, 16);
        bytes(values, count);
    }
};
}  // namespace

// Every frame reports sample type 0, as each JPEG can be decoded without the others.
RTPMJPEGSnedra::RTPMJPEGSnedra() : RtpSnedra([](const CBufferedFrame&) { return 0; }, false) {
    m_usersampleformat = KLR_VF_JPG;
    m_gapTrace = "RTP Sequence Number mismatch. Discarding packets\n";
}

RTPMJPEGSnedra::~RTPMJPEGSnedra() { Stop(); }

// A table length of 0 makes _packet refuse a picture that asks for the previous tables until some
// have been set again.
void RTPMJPEGSnedra::_onreset() {
    m_tableLength = 0;
    m_tableCount = 0;
    m_tablePrecision = 0;
    m_scanBytes = 0;
    m_inPicture = false;
}

// Fills out with 128 bytes, luminance then chrominance, in the zig-zag order a DQT segment uses.
// The standard tables are for quality 50.
void RTPMJPEGSnedra::make_tables(int q, std::uint8_t* out) {
    if (q < 1) q = 1;
    if (q > 99) q = 99;
    // A percentage: q 25 gives 200 and doubles the entries, 50 gives 100, 75 gives 50 and halves
    // them.
    const int factor = q < 50 ? 5000 / q : 200 - q * 2;
    for (int i = 0; i < 64; ++i) {
        int l = (kLuma[kZigzag[i]] * factor + 50) / 100;
        int c = (kChroma[kZigzag[i]] * factor + 50) / 100;
        // Entries must fit a byte and must not be 0. For the first luminance entry, 16, q 99 gives
        // (16 * 2 + 50) / 100 = 0, raised to 1, and q 1 gives 800, cut to 255.
        out[i] = static_cast<std::uint8_t>(l < 1 ? 1 : l > 255 ? 255 : l);
        out[64 + i] = static_cast<std::uint8_t>(c < 1 ? 1 : c > 255 ? 255 : c);
    }
}

// Writes everything from the start of the image to its scan header, using the tables _packet has
// just settled. A false result means the frame could not take the header, and the picture is
// dropped.
bool RTPMJPEGSnedra::_writeheader(int type, int width8, int height8, int restartInterval) {
    // At most 739 bytes are used: 266 for two 16-bit tables, 432 for the four Huffman segments and
    // 41 for the rest.
    std::uint8_t header[1024];
    Writer w{header};
    w.word(0xFFD8);
    const std::uint8_t* table = m_tables;
    for (int id = 0; id < m_tableCount; ++id) {
        // Bit id of the precision tells the size of that table: with precision 2 the first takes
        // 64 bytes and the second 128, and they lie back to back in m_tables.
        const int sixteen = (m_tablePrecision >> id) & 1;
        const int size = 64 << sixteen;
        w.word(0xFFDB);
        w.word(2 + 1 + size);
        w.byte(sixteen << 4 | id);
        w.bytes(table, size);
        table += size;
    }
    if (restartInterval) {
        w.word(0xFFDD);
        w.word(4);
        w.word(restartInterval);
    }
    w.word(0xFFC0);
    w.word(17);
    w.byte(8);
    // Sizes arrive in units of 8 pixels, so 135 becomes 1080, and one byte reaches 2040 at most.
    // JPEG puts the height before the width.
    w.word(height8 * 8);
    w.word(width8 * 8);
    w.byte(3);
    // Type 0 is 4:2:2 (luma 2x1), type 1 4:2:0 (luma 2x2), RFC 2435 4.1.
    w.byte(0), w.byte(type == 0 ? 0x21 : 0x22), w.byte(0);
    // With a single table chrominance has to point to table 0, because no table 1 was written.
    const int chromaTable = m_tableCount > 1 ? 1 : 0;
    w.byte(1), w.byte(0x11), w.byte(chromaTable);
    w.byte(2), w.byte(0x11), w.byte(chromaTable);
    w.huffman(0x00, kDcLumaBits, kDcValues, 12);
    w.huffman(0x10, kAcLumaBits, kAcLumaValues, 162);
    w.huffman(0x01, kDcChromaBits, kDcValues, 12);
    w.huffman(0x11, kAcChromaBits, kAcChromaValues, 162);
    static constexpr std::uint8_t kScan[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x00, 0x00,
                                               0x01, 0x11, 0x02, 0x11, 0x00, 0x3F, 0x00};
    // The scan header comes last since the entropy-coded bytes must follow it directly; _packet
    // appends them next.
    w.bytes(kScan, 14);
    return m_frame->Append(header, static_cast<std::size_t>(w.p - header), kGrowStep);
}

bool RTPMJPEGSnedra::_payloadtypeok(const RtpPacket& pkt) {
    // Static type 26, or the dynamic type a session description gave JPEG.
    if (pkt.payloadtype == kJpegPayloadType) return true;
    return RtpSnedra::_payloadtypeok(pkt);
}

// Returns 1 when the packet completed a picture and 0 otherwise, including when it was dropped.
int RTPMJPEGSnedra::_packet(RtpPacket& pkt) {
    const std::uint64_t ts = pkt.timestamp64;
    const std::uint8_t* p = pkt.payload;
    const int n = pkt.length;
    // RFC 2435 3.1: type-specific, 24-bit fragment offset, type, Q, width
    // and height in 8-pixel units.
    if (n < 8) return 0;
    const std::uint32_t offset = be24(p + 1);
    const int type = p[4];
    const int q = p[5];
    int pos = 8;
    int restartInterval = 0;
    // Types 64 to 127 are types 0 to 63 with restart markers, so the type is masked with 0x3F
    // further down. Of the four extra bytes only the interval is needed.
    if (type >= 64 && type <= 127) {  // restart marker header, 3.1.7
        if (n < pos + 4) return 0;
        restartInterval = be16(p + pos);
        pos += 4;
    }
    // Clearing m_inPicture as well makes the remaining fragments of a broken picture fail the
    // check below instead of landing in an empty frame.
    auto drop = [&] {
        _emptyframe();
        m_inPicture = false;
        return 0;
    };
    // With 1400 scan bytes held, offset 1400 continues the picture, while 2800 shows that a packet
    // between them is missing.
    if (offset != 0) {
        // A fragment only continues the picture when nothing before it is
        // missing.
        if (!m_inPicture || offset != m_scanBytes) {
            // Fragments that arrive during the initial wait, before any picture start, are
            // discarded without this report.
            if (m_inPicture || !m_waitKey) _drop(Drop::kFragment, pkt);
            return drop();
        }
    } else {
        if ((type & 0x3F) > 1) return drop();  // only the 4:2:2 and 4:2:0 types are defined
        // From 128 up the tables travel in the packet, or a length of 0 refers to the ones already
        // held; below that they are computed from q.
        if (q >= 128) {  // quantisation table header, 3.1.8
            if (n < pos + 4) return drop();
            const int precision = p[pos + 1];
            const int tableLength = be16(p + pos + 2);
            pos += 4;
            if (tableLength > kMaxTableBytes || tableLength > n - pos) return drop();
            if (tableLength > 0) {
                // Two tables (luminance, chrominance) as RFC 2435 expects, or
                // one for all components as ffmpeg sends for encoders that
                // use a single table.
                const int first = 64 << (precision & 1);
                const int second = 64 << ((precision >> 1) & 1);
                // With precision 0, 128 bytes make two tables and 64 make one. With precision 1
                // the first table alone takes 128, so two need 192.
                const int count = tableLength >= first + second ? 2 : tableLength >= first ? 1 : 0;
                if (count == 0) return drop();
                const int used = count == 2 ? first + second : first;
                std::memcpy(m_tables, p + pos, static_cast<std::size_t>(used));
                m_tableLength = used;
                m_tableCount = count;
                m_tablePrecision = precision & 3;
                // Advances by the announced length, not by the part used, so that surplus table
                // bytes do not end up in the scan data.
                pos += tableLength;
            } else if (m_tableLength == 0) {
                return drop();  // "same tables as before", and there were none
            }
        } else {
            make_tables(q, m_tables);
            m_tableLength = 128;
            m_tableCount = 2;
            m_tablePrecision = 0;
        }
        // A new start discards a picture whose marker packet never came, and the header has to be
        // the first thing in the frame.
        _emptyframe();
        m_frame->timestamp = ts;
        // Counts scan bytes only, without the generated header, because the RTP fragment offset
        // does the same.
        m_scanBytes = 0;
        if (!_writeheader(type & 0x3F, p[6], p[7], restartInterval)) return drop();
        // Set only once the header is in place, so that no fragment can join a frame without one.
        m_inPicture = true;
        m_waitKey = false;
    }
    const int scan = n - pos;
    // The two extra bytes keep room for the end marker, which is then put without another check.
    if (!_room(static_cast<std::size_t>(scan) + 2, kGrowStep)) return drop();
    m_frame->Put(p + pos, static_cast<std::size_t>(scan));
    m_scanBytes += static_cast<std::uint32_t>(scan);
    if (!pkt.marker) return 0;
    static constexpr std::uint8_t kEoi[2] = {0xFF, 0xD9};
    m_frame->Put(kEoi, 2);
    _pushframe(0);
    m_inPicture = false;
    return 1;
}

}  // namespace cvn::snedra
