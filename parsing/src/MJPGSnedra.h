// Cuts a continuous byte stream into frames between a start and an end
// marker: JPEG SOI/EOI by default, the multipart boundary once the
// streamer's Content-Type announces one. The base of the HTTP stream
// cutters (MxPEG, Cisco, the Sony bitstreams).
#pragma once

#include <cvnkit/snedra.h>

#include <brevik_ratelimit.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cvn::snedra {

class MJPGSnedra : public CVN_Snedra {
public:
    MJPGSnedra();
    ~MJPGSnedra() override;

    int ReceiveSample(void* aux, void* data, int length) override;
    int Initialize() override;
    int GetSampleFormat() override { return KLR_VF_JPG; }
    void SetOnNewSampleCallBack(NewSampleCallBack callback, void* user) override;

    // First occurrence of pattern in haystack at or after from, or null.
    // Every marker search of the cutter goes through it.
    virtual const char* FindPattern(const char* haystack, int length, const char* pattern, int patternLength,
                                    int from);

    // Part header lines longer than this are not a part header: the part is
    // dropped.
    static constexpr std::size_t kMaxHeaderBytes = 8192;

    // What was refused since construction (tests and traces).
    struct Drops {
        std::uint64_t oversized = 0;  // frames passing kMaxFrameBytes
        std::uint64_t headers = 0;    // part headers passing kMaxHeaderBytes
        std::uint64_t nopool = 0;     // frames cut while the pool had none free
        std::uint64_t joined = 0;     // pieces a joining filter could not hold
    };
    Drops drops() const { return m_drops; }
    const std::string& boundary() const { return m_boundary; }

protected:
    int ParseSample() override;

    void SetMarkers(std::string start, bool startIncluded, std::string end, bool endIncluded, bool headerSkip);
    // Classes that join or rewrite frames before the user sees them set
    // this in their constructor and override _filter.
    bool m_hasFilter = false;
    virtual void _filter(std::uint8_t* data, int length, int timestamp);
    // Calls the user's callback (the one installed through
    // SetOnNewSampleCallBack) from a filter.
    void _touser(void* data, int length, int timestamp);
    // Bytes a joining filter may hold: beyond this the joined data is dropped.
    static constexpr std::size_t kMaxJoinBytes = 2u << 20;
    // The joining buffer of the filters: appends a piece (false, and the
    // piece dropped, when the buffer would pass kMaxJoinBytes), and hands
    // the joined data to the user with a sample type, emptying it.
    bool _join(const std::uint8_t* data, int length);
    void _deliverjoined(int timestamp, int sampletype);
    std::vector<std::uint8_t> m_join;
    // Sets the markers unless a multipart boundary has replaced them.
    void _ownmarkers(std::string start, bool startIncluded, std::string end, bool endIncluded);

private:
    enum class State { Seek, Header, InFrame };
    static void _filterthunk(void* self, void* data, int length, int timestamp);
    void _reset();
    void _compact();
    // FindPattern over bytes: the offset of needle at or after from, or -1.
    std::ptrdiff_t _find(const std::uint8_t* hay, std::size_t n, const std::uint8_t* needle, std::size_t m,
                         std::size_t from);
    // Starts a frame with the bytes of m_acc from offset `from`.
    void _beginframe(std::size_t from);
    void _endframe(std::size_t end);
    void _dropframe(const char* why);
    // Content-Length of the part header in m_acc[from, to), 0 when absent.
    std::size_t _contentlength(std::size_t from, std::size_t to) const;
    CBufferedFrame* _target() { return m_frame ? m_frame : &m_scratch; }

    std::vector<std::uint8_t> m_acc;  // bytes before a frame starts
    std::size_t m_head = 0;           // first unconsumed byte of m_acc
    std::size_t m_scan = 0;           // start-marker search resumes here
    std::size_t m_hscan = 0;          // header-end search resumes here
    std::size_t m_hstart = 0;         // where the part header began
    std::size_t m_fscan = 0;          // end-marker search resumes here (in the frame)
    // The part's Content-Length, when its header gave one: the boundary is
    // looked for there first, so the picture itself is not scanned. 0 =
    // none, or it proved wrong (the scan then starts at m_fscan).
    std::size_t m_expect = 0;
    State m_state = State::Seek;

    std::string m_start, m_end;
    bool m_startIncluded = true, m_endIncluded = true, m_headerSkip = false;
    bool m_learnBoundary = true;
    std::string m_boundary;

    std::int32_t m_step = 0;
    std::int32_t m_nextTs = 1;
    CBufferedFrame* m_frame = nullptr;  // from the pool, null when none was free
    CBufferedFrame m_scratch;           // cuts frames that will be dropped
    Drops m_drops;
    struct DropLines {
        cvn::log::RateLimit oversized, headers, nopool, joined;
    } m_dropLines;

    NewSampleCallBack m_userCallback = _onnewsample;
    void* m_userUser = nullptr;
};

}  // namespace cvn::snedra
