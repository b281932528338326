// The video decoder library: turns one compressed video frame into a picture
// in the caller's buffer. The live view control and the video decoder
// component each hold one decoder object and use it from one thread at a time.
//
// Order of use: CreateKalvor(format) -> [SetInfoCallback] -> Initialize(config,
// output code) -> GetBitmapInfo -> for every frame SetOutputBuffer, SetPitch,
// Decode -> DeleteDecoder. Initialize may be called again at any time (a new
// output code, a new configuration); it starts the stream over.
//
// Initialize learns the picture size from the configuration bytes alone:
//   H.264   the SPS and PPS units (Annex B, with start codes)
//   H.265   the VPS, SPS, PPS and SEI units
//   MPEG-4  the headers up to the first group of VOPs or VOP
//   others  (JPEG, MxPEG, H.263, MPEG-2) a whole frame
// Decode writes a picture only when it has exactly that size; any other size
// gives KLR_UNSUPPORTED_OUTPUT (-2) and leaves the buffer untouched, so the
// caller sets the decoder up again with the new configuration.
#pragma once

#include <cvnkit/frameformat.h>
#include <cvnkit/platform/wintypes.h>

namespace cvn::kalvor {

// Called on the thread inside Initialize (or Decode); `text` is valid only
// during the call; the result is ignored. Info type 0 brings a description of
// the stream after set-up, e.g. "H.264 High 1920x1080, output YV12".
using DecoderInfoCallback = int (*)(int infoType, const char* text, void* user);

enum KalvorInfoTypes : int {
    KLR_INFO_STREAM = 0,
};

class CVN_Kalvor {
public:
    // Target of the next picture. `size` is the buffer's length in bytes when
    // known (a picture that would not fit is not written) or 0 when the caller
    // vouches for room for the whole picture at the pitch it sets.
    virtual void SetOutputBuffer(void* buffer, int size) = 0;

    // Sets up for the stream described by `config` and for pictures in the
    // pixel format `color`. KLR_SUCCESS: ready; KLR_UNSUPPORTED_OUTPUT: this
    // output code cannot be produced for this stream (try another);
    // KLR_ERROR: the configuration holds no usable header. `padding` and
    // `reserved` are accepted and unused (callers pass 0).
    virtual int Initialize(const unsigned char* config, int length, KalvorColorEnum color,
                           int padding, int reserved) = 0;

    // Decodes one whole compressed frame. KLR_SUCCESS: a whole picture was
    // written; KLR_UNSUPPORTED_OUTPUT: the picture's size differs from the
    // one set up (nothing written); KLR_ERROR: no picture (not set up, no
    // buffer, a broken frame, or the decoder holds the picture back).
    virtual int Decode(const unsigned char* frame, int length) = 0;

    // After a successful Initialize: biWidth, biHeight (positive, rows top
    // down), biBitCount, biCompression = the output code, biSizeImage at the
    // tight pitch, and for YUY2 and YV12 the matrix and range of the samples
    // in the colour entry (frameformat.h): what the stream's header says
    // (JPEG: BT.601 at full range), else video range with BT.601 for SD
    // and BT.709 for HD pictures. Before it, a zeroed record.
    virtual void GetBitmapInfo(BITMAPINFO* info) = 0;

    // Keeps the slot order of the interface; never called, does nothing.
    virtual void Reserved() = 0;

    // Row stride in bytes of the output buffer; 0 means the tight pitch of
    // the output code. For YV12 the chroma planes use pitch / 2.
    virtual void SetPitch(int pitch) = 0;

    virtual void SetInfoCallback(DecoderInfoCallback callback, void* user) = 0;

protected:
    virtual ~CVN_Kalvor() = default;
    friend void DeleteDecoder(CVN_Kalvor* decoder);
};

// A decoder for one KalvorFormats code, or null when the format is not decodable.
CVN_Kalvor* CreateKalvor(int KalvorFormats);
// Frees the decoder and everything it holds; null is ignored.
void DeleteDecoder(CVN_Kalvor* decoder);

}  // namespace cvn::kalvor
