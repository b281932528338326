/*
 * Turns the NAL units found in RTP packets into frames that each hold one access unit. _packet
 * takes apart single units, STAP-A aggregates and FU-A fragments, and passes each unit to _nal,
 * which filters it, ends the wait for a key picture and looks for a picture boundary before the
 * unit joins m_frame. The boundary test compares the slice header read by _slice with m_prevSlice,
 * and most of that header can only be read with the fields _parameterset kept from earlier SPS and
 * PPS units. Units must therefore pass through in stream order.
 */
#include "RTPH264Snedra.h"

#include "BitReader.h"

#include <cvnkit/platform/trace.h>

namespace cvn::snedra {

using cvn::platform::trace;

namespace {
// Values of the low five bits of a NAL header. From 24 up they are RTP packet types, not codec
// units, so _nal refuses them inside an aggregate or fragment.
enum : int {
    kSlice = 1,
    kIdr = 5,
    kSei = 6,
    kSps = 7,
    kPps = 8,
    kAud = 9,
    kStapA = 24,
    kFuA = 28,
};
bool is_slice(int t) { return t == kSlice || t == kIdr; }

// Profiles whose SPS has chroma format, bit depth and scaling list fields between its id and
// log2_max_frame_num. A wrong answer here would shift every field read after them.
bool high_profile(std::uint32_t profile) {
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
        case 138: case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}

// Only moves the reader past the list. Once next is 0 the rest of the list repeats last and has no
// codes in the stream: a first delta of -8 gives (8 - 8 + 256) % 256 = 0, so one code is read and
// the remaining rounds read nothing.
void skip_scaling_list(BitReader& br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && br.ok(); ++j) {
        if (next != 0) next = (last + br.se() + 256) % 256;
        if (next != 0) last = next;
    }
}
}  // namespace

RTPH264Snedra::RTPH264Snedra() : RtpNalSnedra(&RTPH264Snedra::sample_type, false) {
    m_usersampleformat = KLR_VF_H264;
    m_gapTrace = "Seq Error. Discard buff\n";
}

// Stop is called while this class's members and overrides still exist; in a base destructor they
// would be gone.
RTPH264Snedra::~RTPH264Snedra() { Stop(); }

int RTPH264Snedra::frame_type(int firstNal) {
    switch (firstNal) {
        // A PPS leads only when the SPS is not known: it still opens a key
        // picture.
        case kSps:
        case kPps: return 1;
        case kIdr: return 2;
        case kSlice: return 3;
        default: return -1;
    }
}

int RTPH264Snedra::sample_type(const CBufferedFrame& frame) {
    switch (first_nal_type(frame.data, frame.length, false)) {
        case kIdr: return 1;
        case kSps:
        case kPps: return 0;
        default: return 2;
    }
}

// With an invalid previous slice _newpicture reports no boundary, so the first slice after a reset
// is not measured against one from before it. The stored parameter sets are not cleared here.
void RTPH264Snedra::_onreset() {
    RtpNalSnedra::_onreset();
    m_prevSlice = {};
}

// Keeps the few fields _slice needs. Most codes vary in length, so unwanted fields still have to
// be read, in syntax order, to reach the later ones.
void RTPH264Snedra::_parameterset(int type, const std::uint8_t* body, int bodyLength) {
    if (bodyLength < 1) return;
    BitReader br(body, static_cast<std::size_t>(bodyLength));
    if (type == kSps) {
        const std::uint32_t profile = br.u(8);
        br.u(16);  // constraint flags, reserved bits, level_idc
        const std::uint32_t id = br.ue();
        if (id >= m_sps.size()) return;
        Sps sps;
        if (high_profile(profile)) {
            const std::uint32_t chroma = br.ue();
            if (chroma > 3) return;
            if (chroma == 3) sps.separateColourPlane = br.u(1);
            br.ue();  // bit_depth_luma_minus8
            br.ue();  // bit_depth_chroma_minus8
            br.u(1);  // qpprime_y_zero_transform_bypass_flag
            if (br.u(1)) {
                // Six 4x4 lists come first, then two 8x8 lists, or six with 4:4:4 chroma. A zero
                // flag means the list has no data to skip.
                for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i)
                    if (br.u(1)) skip_scaling_list(br, i < 6 ? 16 : 64);
            }
        }
        // The stream holds the width minus 4, so a coded 4 means that _slice reads frame_num as 8
        // bits.
        const std::uint32_t log2MaxFrameNum = br.ue() + 4;
        const std::uint32_t pocType = br.ue();
        if (log2MaxFrameNum > 16 || pocType > 2) return;
        sps.log2MaxFrameNum = static_cast<int>(log2MaxFrameNum);
        sps.pocType = static_cast<int>(pocType);
        if (pocType == 0) {
            const std::uint32_t log2MaxPocLsb = br.ue() + 4;
            if (log2MaxPocLsb > 16) return;
            sps.log2MaxPocLsb = static_cast<int>(log2MaxPocLsb);
        } else if (pocType == 1) {
            sps.deltaPicOrderAlwaysZero = br.u(1);
            br.se();  // offset_for_non_ref_pic
            br.se();  // offset_for_top_to_bottom_field
            const std::uint32_t cycle = br.ue();
            if (cycle > 255) return;
            for (std::uint32_t i = 0; i < cycle && br.ok(); ++i) br.se();
        }
        br.ue();  // max_num_ref_frames
        br.u(1);  // gaps_in_frame_num_value_allowed_flag
        br.ue();  // pic_width_in_mbs_minus1
        br.ue();  // pic_height_in_map_units_minus1
        sps.frameMbsOnly = br.u(1);
        // The old entry is replaced only after the last field was read, so a set cut short by
        // fragmentation leaves it in force.
        if (!br.ok()) return;
        sps.valid = true;
        m_sps[id] = sps;
    } else if (type == kPps) {
        const std::uint32_t id = br.ue();
        const std::uint32_t spsId = br.ue();
        br.u(1);  // entropy_coding_mode_flag
        const bool bottomField = br.u(1);
        // Both ids index arrays later, hence the range checks. The SPS itself may still be absent;
        // _slice tests for that.
        if (!br.ok() || id >= m_pps.size() || spsId >= m_sps.size()) return;
        m_pps[id] = {true, spsId, bottomField};
    }
}

// Reads the slice header as far as the picture order fields. Fields absent from the stream stay 0,
// so they compare equal between two slices and cannot cause a boundary.
RTPH264Snedra::Slice RTPH264Snedra::_slice(std::uint8_t header, const std::uint8_t* body, int bodyLength) const {
    Slice s;
    s.nalType = header & 0x1F;
    s.nri = (header >> 5) & 3;
    BitReader br(body, static_cast<std::size_t>(bodyLength));
    s.firstMb = br.ue();
    br.ue();  // slice_type
    s.ppsId = br.ue();
    if (!br.ok() || s.ppsId >= m_pps.size()) return s;
    s.valid = true;
    const Pps& pps = m_pps[s.ppsId];
    // The slice stays valid but not known, and _newpicture falls back on its macroblock 0 test.
    if (!pps.valid || !m_sps[pps.spsId].valid) return s;
    const Sps& sps = m_sps[pps.spsId];
    if (sps.separateColourPlane) br.u(2);  // colour_plane_id
    s.frameNum = br.u(sps.log2MaxFrameNum);
    if (!sps.frameMbsOnly) {
        s.fieldPic = br.u(1);
        if (s.fieldPic) s.bottomField = br.u(1);
    }
    if (s.nalType == kIdr) s.idrPicId = br.ue();
    if (sps.pocType == 0) {
        s.pocLsb = br.u(sps.log2MaxPocLsb);
        if (pps.bottomFieldPicOrderInFramePresent && !s.fieldPic) s.deltaPocBottom = br.se();
    } else if (sps.pocType == 1 && !sps.deltaPicOrderAlwaysZero) {
        s.deltaPoc0 = br.se();
        if (pps.bottomFieldPicOrderInFramePresent && !s.fieldPic) s.deltaPoc1 = br.se();
    }
    s.known = br.ok();
    return s;
}

// First VCL NAL unit of a new primary coded picture (H.264 7.4.1.2.4).
bool RTPH264Snedra::_newpicture(const Slice& prev, const Slice& cur) const {
    // If either header could not be read no boundary is claimed, and the slice stays with the
    // current frame.
    if (!cur.valid || !prev.valid) return false;
    if (cur.ppsId != prev.ppsId) return true;
    // Only zero against non-zero counts: nri 3 followed by 2 can be the same picture, 3 followed
    // by 0 cannot.
    if ((cur.nri == 0) != (prev.nri == 0)) return true;
    if ((cur.nalType == kIdr) != (prev.nalType == kIdr)) return true;
    if (!cur.known || !prev.known) {
        // Without the parameter sets, a slice that starts at macroblock 0
        // starts a picture in every stream without arbitrary slice order.
        return cur.firstMb == 0;
    }
    if (cur.frameNum != prev.frameNum) return true;
    // The two fields of an interlaced frame differ in bottomField, so each becomes a picture of
    // its own.
    if (cur.fieldPic != prev.fieldPic || cur.bottomField != prev.bottomField) return true;
    if (cur.nalType == kIdr && cur.idrPicId != prev.idrPicId) return true;
    if (cur.pocLsb != prev.pocLsb || cur.deltaPocBottom != prev.deltaPocBottom) return true;
    if (cur.deltaPoc0 != prev.deltaPoc0 || cur.deltaPoc1 != prev.deltaPoc1) return true;
    return false;
}

void RTPH264Snedra::_push() { _pushnal(frame_type(_firstnal())); }

// Header and body come separately because a fragmented unit's header is rebuilt and does not stand
// in front of its body in the packet. That is also why _remember, which is given body - 1, is
// called for whole units only.
void RTPH264Snedra::_nal(std::uint8_t header, const std::uint8_t* body, int bodyLength, bool fragmentStart,
                         const RtpPacket& pkt) {
    const int t = header & 0x1F;
    // SEI and access unit delimiters are not needed by the decoder; the
    // delimiters would also have to open the next access unit.
    if (t == 0 || t >= kStapA || t == kSei || t == kAud) return;
    // Whole in-band sets are kept even while waiting: the key unit that ends
    // the wait may come without them.
    if ((t == kSps || t == kPps) && !fragmentStart) _remember(t - kSps, body - 1, bodyLength + 1);
    if (m_waitKey) {
        // A PPS alone does not end the wait. The number follows the slots used with _remember, SPS
        // 0 and PPS 1: an SPS has no slot before it, an IDR slice has both.
        if ((t != kIdr && t != kSps) || !_endwait(t == kIdr ? 2 : 0, pkt.timestamp64)) {
            trace(pkt.lost ? "Discard on Seq Error\n" : "Discard\n");
            return;
        }
        m_waitKey = false;
    }
    Slice cur;
    const bool slice = is_slice(t);
    const bool parameterSet = t == kSps || t == kPps;
    if (slice) cur = _slice(header, body, bodyLength);
    if (m_frame->length > 0) {
        // A non-IDR slice right after an SPS goes into a frame of its own,
        // so that a P picture never passes for a key frame.
        const bool afterSps = m_prevNal == kSps && t == kSlice;
        // Parameter sets came after a slice, and this slice tells whose they are: the new
        // picture's, so the frame is split where they began, or the current one's, so they stay.
        if (slice && m_psStart >= 0) {
            if (afterSps || _newpicture(m_prevSlice, cur)) {
                if (!_splitframe(frame_type(_firstnal()), pkt.timestamp64)) return;
                if (afterSps) _push();
            }
            m_psStart = -1;
        } else if (slice && (afterSps || (is_slice(m_prevNal) && _newpicture(m_prevSlice, cur)))) {
            // Here no sets are pending. Asking for a slice as the previous unit keeps a picture's
            // first slice together with the sets at the front of its frame.
            _push();
        } else if (parameterSet && m_psStart < 0 && is_slice(m_prevNal)) {
            // After 5000 bytes of slices an SPS sets this to 5000, and a PPS behind it leaves it
            // there, so both move together.
            m_psStart = m_frame->length;  // decided by the next slice
        }
        // Pushing can leave no frame to write into; the unit is then given up.
        if (!m_frame) {
            _resync();
            return;
        }
    }
    if (t == kSps || t == kPps) _parameterset(t, body, bodyLength);
    if (slice) m_prevSlice = cur;
    _addunit(&header, 1, body, bodyLength, t, fragmentStart, pkt.timestamp64);
}

int RTPH264Snedra::_packet(RtpPacket& pkt) {
    _beforepayload(pkt);
    const std::uint8_t* p = pkt.payload;
    const int n = pkt.length;
    const int type = p[0] & 0x1F;
    // Any other packet type breaks off an unfinished fragmented unit, so later fragments cannot be
    // joined to it.
    if (type != kFuA) m_fuActive = false;

    if (type >= 1 && type < kStapA) {
        _nal(p[0], p + 1, n - 1, false, pkt);
    } else if (type == kStapA) {
        _aggregated(p, n, 1, 1, [&](const std::uint8_t* u, int size) { _nal(u[0], u + 1, size - 1, false, pkt); });
    } else if (type == kFuA) {
        if (n < 2) return 0;
        const int unitType = p[1] & 0x1F;
        _fragment(p[1], unitType, p + 2, n - 2, [&] {
            // F and NRI come from the FU indicator, the type from the FU header: 0x7C and 0x85
            // give 0x60 | 5 = 0x65, an IDR slice.
            _nal(static_cast<std::uint8_t>((p[0] & 0xE0) | unitType), p + 2, n - 2, true, pkt);
        });
    }
    // STAP-B, MTAP and FU-B belong to the interleaved mode; 0, 30 and 31 are
    // undefined: dropped.
    return _afterpayload(pkt);
}

}  // namespace cvn::snedra
