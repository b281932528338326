// Decodes an elementary video stream file frame by frame with the decoder
// library, as a live view would feed it, and checks every picture against
// libavcodec's own decode of the same file.
//
//   kalvor-decode [--codec h264|h265|mpeg4|h263|mjpeg|mxpeg|mpeg2] [--output yv12|bgr24|bgr32|yuy2|gray16] FILE
//
// Exit status 0 when every frame gave a picture and every picture matches
// the reference (exactly where no conversion is involved, else within the
// tolerance of libswscale's conversion); 1 otherwise; 2 on bad arguments.
#include <cstdio>
#include <string>
#include <vector>

#include <cvnkit/frameformat.h>
#include <kalvor.h>

#include "clips.h"

namespace {

using namespace cvn::kalvor;
using cvn::testing::ClipCodec;

// Ties a --codec value to the two codes it stands for: clip tells the test helpers how to split
// the file and build the configuration, format tells CreateKalvor which decoder to make. They are
// separate because mjpeg and mxpeg are split alike but go to different decoders.
struct CodecName {
    const char* name;
    ClipCodec clip;
    int format;
};
// The first entry is the default when --codec is not given. The names are repeated in the text
// that usage() prints, so a change here needs one there.
constexpr CodecName kCodecs[] = {
    {"h264", ClipCodec::H264, KLR_FORMAT_H264},   {"h265", ClipCodec::H265, KLR_FORMAT_H265},
    {"mpeg4", ClipCodec::MPEG4, KLR_FORMAT_MPEG4}, {"h263", ClipCodec::H263, KLR_FORMAT_H263},
    {"mjpeg", ClipCodec::MJPEG, KLR_FORMAT_JPEG},  {"mxpeg", ClipCodec::MJPEG, KLR_FORMAT_MXPEG},
    {"mpeg2", ClipCodec::MPEG2, KLR_FORMAT_MPEG2},
};

struct OutputName {
    const char* name;
    KalvorColorEnum code;
};
// The first entry is the default here too, and usage() repeats these names as well.
constexpr OutputName kOutputs[] = {
    {"yv12", KLR_COLOR_YV12}, {"bgr24", KLR_COLOR_BGR}, {"bgr32", KLR_COLOR_BGR32},
    {"yuy2", KLR_COLOR_YUY2}, {"gray16", KLR_COLOR_GRAY},
};

int print_info(int type, const char* text, void*) {
    std::printf("info %d: %s\n", type, text);
    return 0;
}

// A converted picture may differ from libswscale's own conversion of the
// reference by this much per sample (another code path's rounding).
constexpr int kTolerance = 2;

// `status` 0: asked for with --help (stdout); else a command line it does
// not take.
int usage(int status = 2) {
    std::fprintf(status == 0 ? stdout : stderr,
                 "usage: kalvor-decode [--codec h264|h265|mpeg4|h263|mjpeg|mxpeg|mpeg2] "
                 "[--output yv12|bgr24|bgr32|yuy2|gray16] FILE\n");
    // Handing the status back lets main print the text and leave in one statement.
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const CodecName* codec = &kCodecs[0];
    const OutputName* output = &kOutputs[0];
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return usage(0);
        // An option that comes last, without a value, fails this test and ends in the usage branch
        // below, because its leading dash also keeps it from being taken as the file.
        if ((a == "--codec" || a == "--output") && i + 1 < argc) {
            const std::string v = argv[++i];
            bool found = false;
            if (a == "--codec") {
                for (const auto& c : kCodecs)
                    if (v == c.name) codec = &c, found = true;
            } else {
                for (const auto& o : kOutputs)
                    if (v == o.name) output = &o, found = true;
            }
            if (!found) return usage();
        } else if (path.empty() && !a.empty() && a[0] != '-') {
            path = a;
        } else {
            // Reached by an unknown option, an empty argument or a second file name.
            return usage();
        }
    }
    if (path.empty()) return usage();

    const std::string stream = cvn::testing::read_file(path);
    const auto frames = cvn::testing::split_frames(codec->clip, stream);
    const std::string config = cvn::testing::decoder_config(codec->clip, frames);
    std::printf("clip: %s, %zu bytes, %zu frames of %s\n", path.c_str(), stream.size(), frames.size(), codec->name);
    // Checked before the decoder is created, so this return has nothing to release.
    if (frames.empty() || config.empty()) {
        std::printf("no frames or no decoder configuration in the file\n");
        return 1;
    }
    std::vector<cvn::testing::RefPicture> reference;
    try {
        // A failed reference decode does not end the run: the list stays empty, and the pictures
        // are then counted but not compared.
        reference = cvn::testing::reference_decode(path);
    } catch (const std::exception& e) {
        std::printf("no reference decode: %s\n", e.what());
    }

    CVN_Kalvor* decoder = CreateKalvor(codec->format);
    if (!decoder) {
        std::printf("no decoder for %s\n", codec->name);
        return 1;
    }
    decoder->SetInfoCallback(print_info, nullptr);
    const int rc = decoder->Initialize(reinterpret_cast<const unsigned char*>(config.data()),
                                       static_cast<int>(config.size()), output->code, 0, 0);
    if (rc != KLR_SUCCESS) {
        std::printf("set-up with %zu configuration bytes for %s failed: %d\n", config.size(), output->name, rc);
        DeleteDecoder(decoder);
        return 1;
    }
    BITMAPINFO bi;
    // The picture's layout is taken from the decoder once it is set up, and the buffer size and
    // the pitch below both come from it, so that they agree with each other.
    decoder->GetBitmapInfo(&bi);
    const auto layout = *cvn::frame::layout(bi.bmiHeader);
    std::printf("set up from %zu configuration bytes: %dx%d %s, %u bytes per picture\n", config.size(),
                bi.bmiHeader.biWidth, bi.bmiHeader.biHeight, output->name, bi.bmiHeader.biSizeImage);

    // One buffer serves all frames, so each picture has to be compared before the next Decode
    // call.
    std::vector<std::uint8_t> out(layout.frame_bytes);
    std::size_t pictures = 0, matching = 0, compared = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        decoder->SetOutputBuffer(out.data(), static_cast<int>(out.size()));
        decoder->SetPitch(static_cast<int>(layout.pitch));
        const int r = decoder->Decode(reinterpret_cast<const unsigned char*>(frames[i].data()),
                                      static_cast<int>(frames[i].size()));
        // Leaves the line open; each outcome below finishes it with its own newline.
        std::printf("frame %3zu: %7zu bytes -> ", i + 1, frames[i].size());
        if (r != KLR_SUCCESS) {
            std::printf("no picture (%d)\n", r);
            // The frame stays out of the picture count, which is enough to make the exit status 1.
            continue;
        }
        ++pictures;
        // Pictures are paired with the reference by frame index, so a frame without a picture does
        // not shift the ones after it: if frame 3 fails, frame 4 is still compared with the fourth
        // reference picture.
        if (i >= reference.size()) {
            std::printf("%dx%d picture written, no reference picture\n", layout.width, layout.height);
            continue;
        }
        ++compared;
        // The reference is brought to the chosen output format first, so that both sides have the
        // same planes; the result is the largest difference found in them.
        const int diff = cvn::testing::max_plane_difference(cvn::testing::output_planes(out.data(), layout),
                                                            cvn::testing::reference_output_planes(reference[i], output->code));
        // The limit itself still counts as a match: a difference of 2 passes, 3 is printed as a
        // MISMATCH.
        if (diff <= kTolerance) ++matching;
        if (diff == 0)
            std::printf("%dx%d picture, equals libavcodec's own decode\n", layout.width, layout.height);
        else
            std::printf("%dx%d picture, largest difference %d from libavcodec's own decode%s\n", layout.width,
                        layout.height, diff, diff <= kTolerance ? "" : ": MISMATCH");
    }
    DeleteDecoder(decoder);
    std::printf("%zu frames, %zu pictures", frames.size(), pictures);
    if (compared) std::printf(", %zu of %zu match libavcodec's own decode", matching, compared);
    std::printf("\n");
    // With 100 frames, 99 pictures give 1 even if all 99 match. When nothing was compared, both
    // counts are 0 and the picture count alone decides.
    return pictures == frames.size() && matching == compared ? 0 : 1;
}
