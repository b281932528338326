#include "RTPH265Snedra.h"

#include <cvnkit/platform/trace.h>

namespace cvn::snedra {

using cvn::platform::trace;

namespace {
enum : int {
    kTrailR = 1,
    kBlaFirst = 16,
    kCra = 21,
    kIrapLast = 23,
    kVps = 32,
    kSps = 33,
    kPps = 34,
    kAud = 35,
    kPrefixSei = 39,
    kAp = 48,
    kFu = 49,
};

bool is_irap(int t) { return t >= kBlaFirst && t <= kIrapLast; }
// Units that open an access unit before its first picture.
bool opens_unit(int t) { return t == kVps || t == kSps || t == kPps || t == kAud || t == kPrefixSei; }
// A frame that opens with a parameter set is a key start even without a VPS
// in front: waiting for a key unit ends on an SPS or PPS as well.
bool is_parameter_set(int t) { return t >= kVps && t <= kPps; }
}  // namespace

RTPH265Snedra::RTPH265Snedra() : RtpNalSnedra(&RTPH265Snedra::sample_type, true) {
    m_usersampleformat = KLR_VF_H265;
}

RTPH265Snedra::~RTPH265Snedra() { Stop(); }

int RTPH265Snedra::frame_type(int firstNal) {
    if (is_parameter_set(firstNal)) return 1;
    if (is_irap(firstNal)) return 2;
    if (firstNal >= 0 && firstNal < kVps) return 3;
    return -1;
}

int RTPH265Snedra::sample_type(const CBufferedFrame& frame) {
    const int t = first_nal_type(frame.data, frame.length, true);
    if (is_parameter_set(t)) return 0;
    if (is_irap(t)) return 1;
    return 2;
}

void RTPH265Snedra::_nal(const std::uint8_t* header, const std::uint8_t* body, int bodyLength, bool fragmentStart,
                         const RtpPacket& pkt) {
    const int t = (header[0] >> 1) & 0x3F;
    if (t >= kAp || t == kAud) return;
    // A prefix SEI belongs with the parameter sets it follows; elsewhere the
    // decoder does without it.
    if (t == kPrefixSei && !(m_prevNal == kVps || m_prevNal == kSps || m_prevNal == kPps || m_prevNal == kPrefixSei))
        return;
    if (t >= kVps && t <= kPps && !fragmentStart) _remember(t - kVps, header, bodyLength + 2);
    if (m_waitKey) {
        // IRAP pictures other than IDR_W_RADL (IDR_N_LP, CRA, BLA) restart
        // decoding too.
        const bool key = t == kVps || t == kSps || (t >= kBlaFirst && t <= kCra);
        if (!key || !_endwait(t == kVps ? 0 : t == kSps ? 1 : 3, pkt.timestamp64)) {
            trace("Discard\n");
            return;
        }
        m_waitKey = false;
    }
    if (m_frame->length > 0) {
        const bool vcl = t < kVps;
        // first_slice_segment_in_pic_flag, the first bit of the slice header
        const bool firstSlice = vcl && bodyLength > 0 && (body[0] & 0x80);
        const bool afterVps = m_prevNal == kVps && t == kTrailR;
        if (vcl && m_psStart >= 0) {
            if (afterVps || firstSlice) {
                cvn::platform::trace("New AU 1\n");
                if (!_splitframe(frame_type(_firstnal()), pkt.timestamp64)) return;
                if (afterVps) _push();
            }
            m_psStart = -1;
        } else if (vcl && (afterVps || (!opens_unit(m_prevNal) && firstSlice))) {
            _push();
        } else if (!vcl && opens_unit(t) && m_psStart < 0 && !opens_unit(m_prevNal)) {
            m_psStart = m_frame->length;  // decided by the next slice
        }
        if (!m_frame) {
            _resync();
            return;
        }
    }
    _addunit(header, 2, body, bodyLength, t, fragmentStart, pkt.timestamp64);
}

void RTPH265Snedra::_push() { _pushnal(frame_type(_firstnal())); }

int RTPH265Snedra::_packet(RtpPacket& pkt) {
    _beforepayload(pkt);
    const std::uint8_t* p = pkt.payload;
    const int n = pkt.length;
    if (n < 2) return 0;
    const int type = (p[0] >> 1) & 0x3F;
    if (type != kFu) m_fuActive = false;

    if (type < kAp) {
        _nal(p, p + 2, n - 2, false, pkt);
    } else if (type == kAp) {
        // Cameras and ffmpeg send VPS, SPS and PPS this way.
        _aggregated(p, n, 2, 2, [&](const std::uint8_t* u, int size) { _nal(u, u + 2, size - 2, false, pkt); });
    } else if (type == kFu) {
        if (n < 3) return 0;
        const int unitType = p[2] & 0x3F;
        _fragment(p[2], unitType, p + 3, n - 3, [&] {
            const std::uint8_t header[2] = {static_cast<std::uint8_t>((p[0] & 0x81) | (unitType << 1)), p[1]};
            _nal(header, p + 3, n - 3, true, pkt);
        });
    }
    // PACI (50) and the unspecified types 51 to 63: dropped.
    return _afterpayload(pkt);
}

}  // namespace cvn::snedra
