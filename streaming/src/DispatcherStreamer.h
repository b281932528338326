// The stream of a relay host: one HTTP multipart response whose parts carry
// video pictures, audio blocks and short text notices. The streamer splits
// it into parts and hands image parts to the video callback and audio parts
// to the audio callback (aux null; data from the part's header lines to the
// next boundary); the relay parser reads the header lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sonymjpegstreamer.h"

namespace cvn::tarnel {

class DispatcherStreamer : public sonymjpegstreamer {
public:
    DispatcherStreamer();
    ~DispatcherStreamer() override;

    int IsAudioEnabled() override;

    // What the splitter holds at most while no whole part has arrived: a
    // part (or, without a boundary, a wrong host's page) larger than this
    // is dropped.
    static constexpr std::size_t kMaxPartBytes = 8u << 20;

    // The splitter, as the multipart video thread calls it.
    static int MultipartCallback(void* context, void* aux, void* data, int length);
    const std::string& Boundary() const { return m_boundary; }
    std::uint64_t DroppedBytes() const { return m_dropped.load(std::memory_order_relaxed); }

protected:
    int OnConnect() override;
    void OnCallBackChange() override;
    int _onaudiotype(const char* audioType) override;

private:
    void _split(const char* contentType, const std::uint8_t* data, std::size_t n);
    void _part(const std::uint8_t* part, std::size_t n);

    std::string m_boundary;
    std::vector<std::uint8_t> m_acc;
    std::size_t m_scan = 0;  // the search for the next boundary resumes here
    // Written by the receive thread, read by anyone (tests, traces).
    std::atomic<std::uint64_t> m_dropped{0};
    DataRecivedCallback m_userVideo = nullptr;
    void* m_userContext = nullptr;
};

}  // namespace cvn::tarnel
