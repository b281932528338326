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
        switch (_sequence(pkt.sequence, true)) {
            case Seq::kDuplicate:
            case Seq::kLate:
                return false;
            case Seq::kGap:
                cvn::platform::trace("Seq Error. Discard buff\n");
                _emptyframe();
                m_fuActive = false;
                m_waitKey = true;
                m_psStart = -1;
                break;
            default:
                break;
        }
        pkt.timestamp64 = _timestamp64(pkt.timestamp);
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
