// Shared work of the H.264 and H.265 depacketisers: Annex B output (each NAL
// unit behind 00 00 00 01), the streamer's parameter-set block in front of
// the first frame, the in-band parameter sets in front of the key unit that
// ends a wait, fragmentation-unit state, and where an access unit ends: at
// the RTP marker bit (RFC 6184 5.1, RFC 7798 4.1) when the stream's markers
// can be trusted, else where the next one begins.
#pragma once

#include "RtpSnedra.h"

#include <cvnkit/platform/trace.h>

#include <array>
#include <string>
#include <vector>

namespace cvn::snedra {

// Type of the first NAL unit of an Annex B buffer; -1 when it does not begin
// with a start code.
int first_nal_type(const std::uint8_t* data, int length, bool hevc);

class RtpNalSnedra : public RtpSnedra {
protected:
    RtpNalSnedra(SampleTypeFn sampletype, bool hevc) : RtpSnedra(sampletype, true), m_hevc(hevc) {}

    void _onreset() override;
    void _onloss() override;
    // Marker bookkeeping, before and after each packet's payload (the
    // formats' _packet: these run for every packet, so no call through the
    // table). Returns _packet's result.
    void _beforepayload(const RtpPacket& pkt) {
        if (m_afterMarker && !pkt.lost) _checkmarker(pkt);
        m_afterMarker = pkt.marker;
        m_markerTs = pkt.timestamp;
        m_aux = pkt.aux;
    }
    int _afterpayload(const RtpPacket& pkt) {
        // The marker ends the access unit: deliver it now rather than when
        // the next one begins (which may be lost, or never come). Markers
        // are taken at their word from the first one on, so the first
        // picture is not a unit late; a camera found marking inside units
        // loses that trust at the next packet (see _checkmarker).
        if (pkt.marker && m_markers != Markers::kDistrusted && m_frame && m_frame->length > 0 && m_vcl) {
            m_fuActive = false;
            if (m_markers == Markers::kUnknown) _keepfirst();
            _push();
            if (!m_frame) _resync();
        }
        return 0;
    }
    // Pushes the frame being assembled as one access unit.
    virtual void _push() = 0;

    int _naltype(const std::uint8_t* header) const {
        return m_hevc ? (header[0] >> 1) & 0x3F : header[0] & 0x1F;
    }
    // Appends start code, NAL header and body (the first fragment of a
    // fragmented unit carries its rebuilt header). False when the frame cap
    // was hit: the frame is emptied and the parser waits for a key unit.
    bool _appendunit(const std::uint8_t* header, int headerLength, const std::uint8_t* body, int bodyLength,
                     std::uint64_t timestamp);
    // Appends a unit and remembers its type; a first fragment opens a
    // fragmented unit.
    void _addunit(const std::uint8_t* header, int headerLength, const std::uint8_t* body, int bodyLength, int type,
                  bool fragmentStart, std::uint64_t timestamp) {
        if (!_appendunit(header, headerLength, body, bodyLength, timestamp)) return;
        m_prevNal = type;
        if (type < m_vclEnd) m_vcl = true;
        if (const int k = _setkind(type); k >= 0 && !fragmentStart) m_setInFrame[static_cast<std::size_t>(k)] = true;
        if (fragmentStart) {
            m_fuActive = true;
            m_fuType = type;
        }
    }
    // The units of an aggregation packet from offset `first`: 16-bit size,
    // then the unit (RFC 6184 5.7.1, RFC 7798 4.4.2). A size past the end of
    // the packet ends the packet.
    template <class Unit>
    void _aggregated(const std::uint8_t* p, int n, int first, int minSize, Unit unit) {
        int i = first;
        while (i + 2 <= n) {
            const int size = be16(p + i);
            i += 2;
            if (size < minSize || size > n - i) break;
            unit(p + i, size);
            if (!m_frame) break;
            i += size;
        }
    }
    // A fragmentation unit (RFC 6184 5.8, RFC 7798 4.4.3) with its S and E
    // bits in `fu`: the first fragment goes to `start`, later ones continue
    // the unit in progress, and fragments of a unit not held are dropped.
    template <class Start>
    void _fragment(std::uint8_t fu, int unitType, const std::uint8_t* body, int bodyLength, Start start) {
        if (fu & 0x80) {
            m_fuActive = false;
            start();
        } else if (m_fuActive && unitType == m_fuType) {
            _appendfragment(body, bodyLength);
        } else if (!m_waitKey && m_current) {
            _drop(Drop::kFragment, *m_current);
        }
        if (fu & 0x40) m_fuActive = false;
    }
    // Appends the body of a later fragment.
    bool _appendfragment(const std::uint8_t* body, int bodyLength) {
        if (!_room(static_cast<std::size_t>(bodyLength), 10240, 1024)) {
            _resync();
            return false;
        }
        m_frame->Put(body, static_cast<std::size_t>(bodyLength));
        return true;
    }
    // Pushes the frame with the given type (see _firstnal).
    void _pushnal(int type) {
        m_psStart = -1;
        m_vcl = false;
        _setsdelivered();
        _pushframe(type);
    }
    // Parameter sets that arrived after a picture's slices open the next
    // picture only if the next slice does: some payloaders repeat them in
    // front of every slice of a key picture. This pushes the bytes before
    // m_psStart and starts the next frame with the parameter sets. False
    // when no frame is left for them.
    bool _splitframe(int type, std::uint64_t timestamp);
    // Type of the first NAL unit in the frame being assembled.
    int _firstnal() const { return m_frame ? first_nal_type(m_frame->data, m_frame->length, m_hevc) : -1; }
    // A parameter set seen in the streamer's block or in band (body: the
    // bytes after the NAL header).
    virtual void _parameterset(int type, const std::uint8_t* body, int bodyLength) {}

    // In-band parameter sets: remembered whole (kind: 0 VPS or SPS, 1 SPS or
    // PPS, 2 PPS), so that a key unit that ends a wait after a loss decodes
    // even when the unit that carried them was lost.
    int _setkind(int type) const {
        if (m_hevc) return type >= 32 && type <= 34 ? type - 32 : -1;
        return type == 7 ? 0 : type == 8 ? 1 : -1;
    }
    void _remember(int kind, const std::uint8_t* unit, int unitLength);
    // A key unit ends the wait: puts in front of it the remembered sets of
    // kinds below `upTo` that the decoder has not been given yet (they came
    // in a unit that was lost with the loss). False when the unit must not
    // end the wait: no parameter set has been seen yet (H.265), or a loss
    // came before any was seen (H.264).
    bool _endwait(int upTo, std::uint64_t timestamp);
    // The frame about to be pushed gives the decoder the sets it holds.
    void _setsdelivered();

    bool m_fuActive = false;  // a fragmented unit is being appended
    int m_fuType = -1;
    int m_prevNal = -1;
    int m_psStart = -1;  // offset of parameter sets that followed a slice, -1 none
    const std::uint8_t* m_aux = nullptr;  // the current packet's block, if the streamer passed one

private:
    // Whether the stream's marker bits end access units: unknown until a
    // marked packet is followed by one with a new time stamp; distrusted for
    // good once one is followed by a packet with the same stamp (cameras that
    // mark every slice).
    enum class Markers { kUnknown, kTrusted, kDistrusted };
    // A packet after a marked one: same time stamp, or a new one.
    void _checkmarker(const RtpPacket& pkt);
    // The unit pushed on the first marker, before the next packet tells
    // whether markers end units: kept so that, when they do not, the rest
    // of the picture joins a copy of it and the next frame is whole.
    void _keepfirst();

    std::vector<std::uint8_t> m_first;  // the unit pushed on an untested marker
    std::uint64_t m_firstTs = 0;
    int m_firstPrevNal = -1;

    const bool m_hevc;
    const int m_vclEnd = m_hevc ? 32 : 6;  // NAL types below this (and above 0) carry slices
    bool m_vcl = false;                    // the frame holds a slice
    Markers m_markers = Markers::kUnknown;
    bool m_afterMarker = false;  // the previous packet carried the marker bit
    std::uint32_t m_markerTs = 0;
    bool m_setsSeen = false;     // a block was put in front, or a set arrived in band
    bool m_lostBeforeSets = false;  // a loss came before any parameter set
    std::array<std::string, 3> m_sets;       // last in-band unit of each kind, header included
    std::array<std::string, 3> m_delivered;  // the last of each kind a pushed frame held
    std::array<bool, 3> m_setInFrame{};      // the frame being assembled holds m_sets[kind]
    std::vector<std::uint8_t> m_carry;  // parameter sets moving to the next frame
};

}  // namespace cvn::snedra
