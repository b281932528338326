// Snapshots (the last compressed frame, a 24-bit bitmap of the last picture
// or a region of it), the still picture of SetImage, and the still that
// snapshot mode makes of its first picture.
#include "CSorbin.h"

#include <cstring>

#include "picture_convert.h"

namespace cvn::sorbin {

using namespace cvn::com;

namespace {

constexpr int kSnapshotWaitMs = 5000;

// The 44-byte header of a region bitmap.
constexpr std::size_t kRegionHeader = sizeof(BITMAPINFO);

// Takes over the array, and whoever clears the variant frees it. The old content is released
// first, so the variant must have been initialised before the call.
void put_array(VARIANT* out, SAFEARRAY* array) {
    VariantClear(out);
    out->vt = VT_ARRAY | VT_UI1;
    out->parray = array;
}

}  // namespace

HRESULT CSorbin::GetCurrentImage(LONG theFormat, VARIANT* theBuffer, LONG* theBufferSize) {
    return GetCurrentImageWithTimestamp(theFormat, theBuffer, theBufferSize, nullptr);
}

// Format 0 copies the last compressed frame as it came from the stream; any other value takes the
// bitmap path. After a stop the result is an empty variant, size 0 and S_OK, while S_FALSE for a
// stream without a frame leaves the outputs as they were.
HRESULT CSorbin::GetCurrentImageWithTimestamp(LONG theFormat, VARIANT* theBuffer, LONG* theBufferSize,
                                              LONG* Timestamp) {
    if (!theBuffer || !theBufferSize) return E_POINTER;
    if (m_stopFlag) {
        VariantClear(theBuffer);
        *theBufferSize = 0;
        return S_OK;
    }
    if (theFormat != 0) return RegionSnapshot(theBuffer, theBufferSize, 0, 0, -1, -1, Timestamp);

    // The frame handler writes the bytes, their size and the timestamp under this mutex, so the
    // three read here belong to one frame.
    m_lastFrameMutex.lock();
    MutexHold hold(m_lastFrameMutex);
    if (m_lastFrameSize == 0) return S_FALSE;
    // The frame buffer never shrinks and is kept at least one byte longer than the frame, so the
    // length must come from the stored size and not from the vector.
    SAFEARRAY* array = make_byte_array(m_lastFrame.data(), m_lastFrameSize, 1);
    if (!array) return E_OUTOFMEMORY;
    put_array(theBuffer, array);
    *theBufferSize = static_cast<LONG>(m_lastFrameSize);
    if (Timestamp) *Timestamp = m_lastFrameTimestamp;
    return S_OK;
}

HRESULT CSorbin::GetCurrentImageRegion(LONG theFormat, VARIANT* theBuffer, LONG* theBufferSize, LONG Left, LONG Top,
                                       LONG Width, LONG Height) {
    return GetCurrentImageRegionWithTimestamp(theFormat, theBuffer, theBufferSize, Left, Top, Width, Height, nullptr);
}

HRESULT CSorbin::GetCurrentImageRegionWithTimestamp(LONG, VARIANT* theBuffer, LONG* theBufferSize, LONG Left,
                                                    LONG Top, LONG Width, LONG Height, LONG* Timestamp) {
    if (!theBuffer || !theBufferSize) return E_POINTER;
    return RegionSnapshot(theBuffer, theBufferSize, Left, Top, Width, Height, Timestamp);
}

// Builds a bitmap header followed by 24-bit pixels in one byte array. The render mutex is taken
// before the last-frame mutex, as in the frame handler; the opposite order could deadlock with it.
HRESULT CSorbin::RegionSnapshot(VARIANT* theBuffer, LONG* theBufferSize, LONG left, LONG top, LONG width,
                                LONG height, LONG* timestamp) {
    // A frame being decoded into the picture memory would be torn: without
    // the mutex there is no snapshot.
    if (!m_renderMutex.lock(kSnapshotWaitMs)) return S_FALSE;
    MutexHold render(m_renderMutex);
    const BITMAPINFOHEADER& h = m_video.header().bmiHeader;
    const std::optional<Region> region = SnapshotRegion(h.biWidth, h.biHeight, left, top, width, height);
    {
        // A stored frame is required even though the pixels come from the picture memory. The
        // timestamp is written before the region is checked, so it may be set although S_FALSE
        // follows.
        m_lastFrameMutex.lock();
        MutexHold frame(m_lastFrameMutex);
        if (m_lastFrameSize == 0) return S_FALSE;
        if (timestamp) *timestamp = m_lastFrameTimestamp;
    }
    if (!region) return S_FALSE;

    // A region of 320 by 240 gives 960 bytes a row and 230400 bytes of pixels, so with the 44-byte
    // header the array holds 230444 bytes.
    const std::size_t rowBytes = static_cast<std::size_t>(region->width) * 3;
    const std::size_t pixels = rowBytes * static_cast<std::size_t>(region->height);
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 1, static_cast<ULONG>(kRegionHeader + pixels));
    if (!array) return E_OUTOFMEMORY;
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    auto* bytes = static_cast<std::uint8_t*>(data);
    std::memset(bytes, 0, kRegionHeader + pixels);
    // Starting from the stream's own header keeps the fields not set here; those below must
    // describe the region instead of the whole picture.
    BITMAPINFO info = m_video.header();
    info.bmiHeader.biWidth = region->width;
    info.bmiHeader.biHeight = region->height;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = 0;
    info.bmiHeader.biSizeImage = static_cast<DWORD>(pixels);
    std::memcpy(bytes, &info, sizeof info);
    PictureView view;
    if (m_video.LockPicture(&view)) {
        ConvertToBgr24(view, *region, bytes + kRegionHeader, rowBytes);
        m_video.ReleasePicture();
    }
    SafeArrayUnaccessData(array);
    put_array(theBuffer, array);
    *theBufferSize = static_cast<LONG>(kRegionHeader + pixels);
    return S_OK;
}

// The smaller of the array's length and the given size limits the read: 1000 bytes passed with a
// size of 5000 load 1000. An invalid array or a size of zero or less just removes the present
// still.
HRESULT CSorbin::SetImage(VARIANT theBuffer, LONG theSize) {
    m_still.clear();
    ByteArrayView array(theBuffer);
    if (array.valid() && theSize > 0) {
        const std::size_t n = std::min(array.size(), static_cast<std::size_t>(theSize));
        if (!m_still.load(array.bytes().first(n))) TraceLine("SetImage: no picture in %zu bytes\n", n);
    }
    invalidate();
    return S_OK;
}

void CSorbin::DiscardStill() {
    if (m_still.empty()) return;
    m_still.clear();
    invalidate();
}

// Called just before the snapshot stop releases the pipeline, so the picture has to be copied now.
// It goes through a bitmap file in memory because the still loads only encoded images.
void CSorbin::ShowSnapshotStill() {
    m_renderMutex.lock_pumping();
    MutexHold render(m_renderMutex);
    PictureView view;
    if (!m_video.LockPicture(&view)) return;
    std::vector<std::uint8_t> file = BitmapFileImage(m_video.header().bmiHeader, view);
    m_video.ReleasePicture();
    if (file.empty()) return;
    if (!m_still.load(file)) TraceLine("Snapshot still could not be read back\n");
    invalidate();
}

}  // namespace cvn::sorbin
