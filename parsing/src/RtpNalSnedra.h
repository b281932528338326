// Shared work of the H.264 and H.265 depacketisers: Annex B output (each NAL
// unit behind 00 00 00 01), the streamer's parameter-set block in front of
// the first frame, fragmentation-unit state and the wait for a key unit
// after a loss.
#pragma once

#include "RtpSnedra.h"

#include <platform/trace.h>

#include <vector>

namespace cvn::snedra {

// Type of the first NAL unit of an Annex B buffer; -1 when it does not begin
// with a start code.
int first_nal_type(const std::uint8_t* data, int length, bool hevc);

class RtpNalSnedra : public RtpSnedra {
protected:
    RtpNalSnedra(SampleTypeFn sampletype, bool hevc) : RtpSnedra(sampletype), m_hevc(hevc) {}

    void _onreset() override;

    int _naltype(const std::uint8_t* header) const {
        return m_hevc ? (header[0] >> 1) & 0x3F : header[0] & 0x1F;
    }
    // Header checks common to every packet; false = drop it. After a loss
    // the frame in progress is gone and the parser waits for a key unit.
    bool _begin(void* aux, void* data, int length, RtpPacket& pkt) {
        if (!unwrap_rtp(aux, data, length, pkt)) return false;
        if (pkt.payloadtype != (m_payloadtype & 0x7F)) return false;
        bool lost = false;
        if (!_follow(pkt, true, lost, "Seq Error. Discard buff\n")) return false;
        if (lost) {
            m_fuActive = false;
            m_waitKey = true;
            m_psStart = -1;
        }
        m_aux = pkt.aux;
        if (pkt.length <= 0) return false;
        if (!_haveframe()) {
            // Nowhere to put the data: whatever follows until a key unit would
            // decode against a hole.
            m_waitKey = true;
            m_fuActive = false;
            m_psStart = -1;
            return false;
        }
        return true;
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
        }
        if (fu & 0x40) m_fuActive = false;
    }
    // Appends the body of a later fragment.
    bool _appendfragment(const std::uint8_t* body, int bodyLength) {
        if (!_room(static_cast<std::size_t>(bodyLength), 10240, 1024)) {
            m_waitKey = true;
            m_fuActive = false;
            m_psStart = -1;
            return false;
        }
        m_frame->Put(body, static_cast<std::size_t>(bodyLength));
        return true;
    }
    // Pushes the frame with the given type (see _firstnal).
    void _pushnal(int type) {
        m_psStart = -1;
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

    bool m_fuActive = false;  // a fragmented unit is being appended
    int m_fuType = -1;
    bool m_waitKey = true;
    int m_prevNal = -1;
    int m_psStart = -1;  // offset of parameter sets that followed a slice, -1 none
    const std::uint8_t* m_aux = nullptr;  // the current packet's block, if the streamer passed one

private:
    const bool m_hevc;
    std::vector<std::uint8_t> m_carry;  // parameter sets moving to the next frame
};

}  // namespace cvn::snedra
