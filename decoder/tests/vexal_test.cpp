// The video decoder object created by ProgID through the component runtime
// and driven by name: pictures of ffmpeg-made clips against ffmpeg's own
// bgr24 decode, the flags and filters applied, size changes, and the
// answers to bad input.
#include <cvnkit/vexal.h>

#include "MetaDataCopy.h"

#include <clips.h>
#include <componenttest.h>
#include <testsupport.h>

#include <cvnkit/frameformat.h>
#include <cvnkit/lumeral.h>

#include <cvnkit/platform/dispatch.h>
#include <cvnkit/platform/variant.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

using namespace cvn::com;
using namespace cvn::vexal;
using cvn::testing::ClipCodec;
using cvn::testing::ClipRecipe;
namespace tst = cvn::testing;
namespace lum = cvn::lumeral;

namespace {

// How far our pictures may be from ffmpeg's bgr24 of the same clip. Both
// convert with libswscale; with Debian 12's FFmpeg they are identical, and a
// point or two of rounding is allowed for other scaler builds.
constexpr int kMaxChannelDiff = 2;
// The mean catches what the per-byte limit lets through: a picture one point too bright everywhere
// has a maximum of 1 but a mean of 1.0. For 176x144 the 76032 bytes may differ by about 7600
// points in total.
constexpr double kMaxMeanDiff = 0.1;

// Built on the first call and kept until the process ends. The suite set-up and the Decoder
// constructor both call it, so it exists before a ProgID is looked up, and the container test
// hands its environment to the child process.
tst::ComponentRegistry& registry() {
    static tst::ComponentRegistry r{"Vexal"};
    return r;
}

// Shared by all tests of the process. Tests hold the references that get() returns while they ask
// for further clips, so a clip once made has to stay where it is in the cache.
tst::ClipCache& clips() {
    static tst::ClipCache c;
    return c;
}

// Sizes of these clips are also written out as plain numbers in several tests (176, 144, 320, 240,
// the 88-pixel half line, the 76076 bytes of the container's output). A recipe changed here needs
// those changed with it.
const ClipRecipe kH264{ClipCodec::H264, 176, 144, 5, 25, 0, ""};
const ClipRecipe kH264Large{ClipCodec::H264, 320, 240, 2, 25, 0, ""};
const ClipRecipe kMJPEG{ClipCodec::MJPEG, 176, 144, 3, 25, 0, ""};
const ClipRecipe kMJPEGLarge{ClipCodec::MJPEG, 320, 240, 2, 25, 0, ""};
const ClipRecipe kH265{ClipCodec::H265, 176, 144, 3, 25, 0, ""};
const ClipRecipe kMPEG4{ClipCodec::MPEG4, 176, 144, 3, 25, 0, ""};
const ClipRecipe kH263{ClipCodec::H263, 176, 144, 3, 25, 0, ""};

class VexalTest : public ::testing::Test {
protected:
    // Runs once before the first test of the fixture and names every recipe in one call. The tests
    // then fetch their clips by the same recipe objects.
    static void SetUpTestSuite() {
        registry();
        clips().prepare({kH264, kH264Large, kMJPEG, kMJPEGLarge, kH265, kMPEG4, kH263});
    }
};

// The size is passed along, so zero bytes inside a frame or a start code do not end the data
// early.
Variant bytes_of(const std::string& s) { return Variant::bytes(s.data(), s.size()); }

// One decoder object as the player holds it: IDispatch and member names.
class Decoder {
public:
    // Throws instead of using ASSERT, because a fatal gtest assertion has to return from a void
    // function and cannot stand in a constructor. The registry comes first so that the ProgID can
    // be found.
    Decoder() {
        registry();
        if (FAILED(create_instance("Vexal.Vexal.1", IID_IDispatch, disp_.put_void())))
            throw std::runtime_error("cannot create Vexal.Vexal.1");
    }
    // A borrowed pointer: it is valid as long as this Decoder lives, and the caller does not
    // release it.
    IDispatch* disp() { return disp_.get(); }
    // Looks the name up on each call and then invokes by id. The arguments are listed in declared
    // order; invoke turns them round as DISPPARAMS wants them. An unknown name returns its error
    // before result is touched.
    HRESULT call(const char* name, std::initializer_list<Variant> args, Variant* result) {
        DISPID id = DISPID_UNKNOWN;
        HRESULT hr = dispid_of(disp_.get(), name, &id);
        if (FAILED(hr)) return hr;
        return invoke(disp_.get(), id, DISPATCH_METHOD, args, result);
    }
    // For members that answer with a number of their own: a refusal such as -1 or -2 arrives in
    // the result while the HRESULT is still S_OK. EXPECT is used because the function returns a
    // value, so a failed check is recorded and the test goes on.
    SHORT short_call(const char* name, std::initializer_list<Variant> args) {
        Variant r;
        EXPECT_EQ(call(name, args, &r), S_OK) << name;
        EXPECT_EQ(r.vt, VT_I2) << name;
        return r.iVal;
    }
    // The configuration is passed as it is, which lets a test send something that is no byte
    // array. The numbers are SHORTs so that the Variants carry VT_I2; a bare 0 would be an int.
    // The fourth argument is 0 in all tests that come through here.
    SHORT initialize(const Variant& config, SHORT format, SHORT color = 1, SHORT flags = 0) {
        return short_call("Initialize", {config, Variant(format), Variant(color), Variant(SHORT(0)), Variant(flags)});
    }
    SHORT initialize(const std::string& config, SHORT format, SHORT color = 1, SHORT flags = 0) {
        return initialize(bytes_of(config), format, color, flags);
    }
    // The whole returned array, or "" for an empty result.
    std::string decode(const Variant& frame) {
        // A frame that gives no picture is no failed call: the HRESULT is S_OK and the result
        // stays VT_EMPTY, which becomes the empty string the tests compare with.
        Variant r;
        EXPECT_EQ(call("Decode", {frame}, &r), S_OK);
        if (r.vt == VT_EMPTY) return {};
        EXPECT_EQ(r.vt, VT_ARRAY | VT_UI1);
        // Declared after r and so destroyed before it: the view is finished when r gives up the
        // array. The bytes are copied into a string because the array does not outlive this
        // function.
        ByteArrayView b(r);
        EXPECT_EQ(b.lower_bound(), 0);
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }
    std::string decode(const std::string& frame) { return decode(bytes_of(frame)); }
    SHORT add_filter(SHORT id) { return short_call("AddFilter", {Variant(id)}); }
    SHORT remove_filter(SHORT id) { return short_call("RemoveFilter", {Variant(id)}); }
    SHORT set_filter_props(SHORT id, const Variant& props) { return short_call("SetFilterProps", {Variant(id), props}); }
    // A void function, as ASSERT needs. A failure here leaves just this helper; the calling test
    // carries on with its next line.
    void levels(SHORT black, SHORT white, double gamma) {
        Variant r;
        ASSERT_EQ(call("AdjustLevels", {Variant(black), Variant(white), Variant(gamma)}, &r), S_OK);
    }
    void equalize(double v) {
        Variant r;
        ASSERT_EQ(call("Equalize", {Variant(v)}, &r), S_OK);
    }

private:
    ComPtr<IDispatch> disp_;
};

struct Picture {
    BITMAPINFOHEADER header{};
    std::string pixels;
};

Picture split(const std::string& array) {
    Picture p;
    // A short array is reported and then returned as a zero header without pixels, so the checks
    // that follow fail on values instead of reading past the end.
    EXPECT_GE(array.size(), kBitmapInfoBytes);
    if (array.size() < kBitmapInfoBytes) return p;
    std::memcpy(&p.header, array.data(), sizeof p.header);
    // The header takes 40 bytes but the pixels begin at byte 44: the four bytes between them are
    // the colour entry that ends a BITMAPINFO.
    p.pixels = array.substr(kBitmapInfoBytes);
    return p;
}

using tst::ffmpeg_bgr24;

struct Difference {
    int max = 0;
    double mean = 0;
};
Difference difference(const std::string& a, const std::string& b) {
    Difference d;
    // Pictures of different size, or no picture at all, count as 256. Two bytes can differ by 255
    // at most, so this exceeds what real pixels can give and fails every limit used here.
    if (a.size() != b.size() || a.empty()) return {256, 256};
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Through unsigned char first, since char may be signed: 0xFF against 0x00 would otherwise
        // be -1 against 0, a difference of 1 instead of 255.
        const int v = std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) -
                               static_cast<int>(static_cast<unsigned char>(b[i])));
        d.max = std::max(d.max, v);
        sum += v;
    }
    d.mean = sum / static_cast<double>(a.size());
    return d;
}

// Reference transforms of a packed 24-bit picture.
std::string flipped(const std::string& p, int w, int h, bool upside_down, bool left_right) {
    std::string out(p.size(), '\0');
    // Lines are packed, without padding up to a multiple of four: 176 pixels are 528 bytes.
    const std::size_t line = static_cast<std::size_t>(w) * 3;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The source position for each target pixel. With w = 176 and left_right set, x = 0
            // reads column 175 and x = 175 reads column 0. Three bytes move together, so the
            // channel order within a pixel is kept.
            const int sy = upside_down ? h - 1 - y : y, sx = left_right ? w - 1 - x : x;
            std::memcpy(&out[y * line + x * 3], &p[sy * line + sx * 3], 3);
        }
    return out;
}

// A picture through one filter of the library, as a chain of its own runs it.
std::string filtered(const std::string& p, int w, int h, lum::IVideoFilter& f, const void* props = nullptr,
                     int props_size = 0) {
    lum::CVN_Lumeral chain;
    // The filter joins the chain before it gets its properties, and the chain is initialized after
    // both. The destination is set and the input written before Transform runs.
    chain.AddFilter(&f);
    if (props) f.SetFilterProps(const_cast<void*>(props), props_size);
    BITMAPINFO info = cvn::frame::make_info(1, w, h);
    EXPECT_EQ(chain.Initialize(&info), 0);
    std::string out(p.size(), '\0');
    chain.SetDestination(out.data());
    auto* in = static_cast<char*>(chain.GetPTR());
    const std::size_t line = static_cast<std::size_t>(w) * 3;
    const auto pitch = static_cast<std::size_t>(chain.GetPitch());
    // Copied line by line because the distance between input lines is the chain's own and may be
    // more than w * 3; one memcpy of the whole picture would then shift every line after the
    // first.
    for (int y = 0; y < h; ++y) std::memcpy(in + y * pitch, &p[y * line], line);
    EXPECT_EQ(chain.Transform(), 0);
    // The filter belongs to the caller and outlives the chain, so it is taken out before the chain
    // goes.
    chain.RemoveFilter(&f);
    return out;
}

}  // namespace

TEST_F(VexalTest, NamesAndBadCalls) {
    Decoder d;
    // The mixed spellings are deliberate test input: member names are matched without regard to
    // case. The numbers are used directly as ids further down.
    tst::expect_dispids(d.disp(),
                        {{"Initialize", 1}, {"decode", 2}, {"ADJUSTLEVELS", 3}, {"Equalize", 4}, {"AddFilter", 5},
                         {"RemoveFilter", 6}, {"SetFilterProps", 7}, {"GetMetaData", 8}, {"SetTimeStamp", 9}},
                        {"RetVal", "Flags"});

    Variant r;
    IDispatch* x = d.disp();
    // A call without any DISPPARAMS is answered with an error instead of being read through the
    // null pointer.
    EXPECT_EQ(x->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, nullptr, &r, nullptr, nullptr), DISP_E_BADVARTYPE);
    // The members have the ids 1 to 9, so 10 is the first that belongs to none.
    EXPECT_EQ(invoke(x, 10, DISPATCH_METHOD, {}, &r), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(invoke(x, 2, DISPATCH_METHOD, {}, &r), DISP_E_BADPARAMCOUNT);
    const Variant one(SHORT(1));
    // Two more than the five arguments Initialize is called with elsewhere.
    const std::vector<VARIANT> seven(7, one);
    EXPECT_EQ(invoke(x, 1, DISPATCH_METHOD, seven, &r), DISP_E_BADPARAMCOUNT);
    // 99 cannot be an index among five arguments, so the 3 checked below must have been written by
    // the call. DISPPARAMS stores arguments last to first: the second of five sits at 5 - 2 = 3.
    UINT arg_err = 99;
    const Variant config = Variant::bytes("x", 1), word("word");
    const std::vector<VARIANT> bad = {config, word, one, one, one};
    EXPECT_EQ(invoke(x, 1, DISPATCH_METHOD, bad, &r, nullptr, &arg_err), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(arg_err, 3u);  // VideoFormat, second of five, reversed
    VARIANT args[1];
    args[0] = one;
    DISPID named[] = {0};
    // One argument, and that one named. Its type and count suit AddFilter, so the refusal can come
    // from the naming alone.
    DISPPARAMS dp{args, named, 1, 1};
    EXPECT_EQ(x->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr), DISP_E_NONAMEDARGS);

    ComPtr<ISupportErrorInfo> errors;
    ASSERT_EQ(x->QueryInterface(ISupportErrorInfo::iid, errors.put_void()), S_OK);
    EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IVexal::iid), S_OK);
    ComPtr<IProvideClassInfo> info;
    EXPECT_EQ(x->QueryInterface(IProvideClassInfo::iid, info.put_void()), S_OK);
}

TEST_F(VexalTest, NothingDecodesWithoutASuccessfulInitialize) {
    Decoder d;
    const auto& clip = clips().get(kMJPEG);
    // Decode still returns S_OK here, which the helper checks; the missing set-up shows in the
    // empty result.
    EXPECT_EQ(d.decode(clip.frames[0]), "");
    ASSERT_EQ(d.initialize(clip.config, 0), 0);
    EXPECT_NE(d.decode(clip.frames[0]), "");
    // Not a byte array: -1, and the earlier set-up is gone with it.
    EXPECT_EQ(d.initialize(Variant("not bytes"), 0), -1);
    EXPECT_EQ(d.decode(clip.frames[0]), "");
    // A set-up the decoder refuses (no picture header in these bytes).
    EXPECT_EQ(d.initialize(std::string("\xFF\xD8 not a jpeg"), 0), -1);
    EXPECT_EQ(d.decode(clip.frames[0]), "");
    EXPECT_EQ(d.initialize(clip.config, 5), -1) << "no decoder for the unknown format";
    EXPECT_EQ(d.decode(clip.frames[0]), "");
    // Frames that are no byte arrays.
    ASSERT_EQ(d.initialize(clip.config, 0), 0);
    // Unlike a bad Initialize, a bad frame leaves the set-up in place: the frame passed by
    // reference below is decoded without another Initialize.
    EXPECT_EQ(d.decode(Variant("text")), "");
    EXPECT_EQ(d.decode(Variant()), "");
    // A frame passed by reference is the frame it points at.
    Variant frame = bytes_of(clip.frames[1]);
    EXPECT_NE(d.decode(Variant::ref(&frame)), "");
}

TEST_F(VexalTest, ClipsDecodeToTheBitmapLayoutAndMatchFfmpeg) {
    struct Row {
        const char* name;
        ClipRecipe recipe;
        SHORT format;
    };
    const Row rows[] = {
        {"H.264", kH264, 3}, {"MJPEG", kMJPEG, 0}, {"H.265", kH265, 7}, {"MPEG-4", kMPEG4, 1}, {"H.263", kH263, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto& clip = clips().get(row.recipe);
        const auto reference = ffmpeg_bgr24(clip.path, row.recipe.width, row.recipe.height);
        // Each frame has to yield its picture at once, with none held back, so frame i is compared
        // with reference picture i. Equal counts also keep that index in range.
        ASSERT_EQ(reference.size(), clip.frames.size());
        Decoder d;
        ASSERT_EQ(d.initialize(clip.config, row.format), 0);
        // In stream order and through one decoder, because frames after the first may be predicted
        // from earlier ones.
        for (std::size_t i = 0; i < clip.frames.size(); ++i) {
            const std::string array = d.decode(clip.frames[i]);
            // 176 * 144 * 3 = 76032 bytes; with the 44 in front of them the array has 76076.
            const std::size_t pixels = static_cast<std::size_t>(row.recipe.width) * row.recipe.height * 3;
            ASSERT_EQ(array.size(), kBitmapInfoBytes + pixels) << "frame " << i;
            const Picture p = split(array);
            EXPECT_EQ(p.header.biSize, 40u);
            EXPECT_EQ(p.header.biWidth, row.recipe.width);
            EXPECT_EQ(p.header.biHeight, row.recipe.height) << "positive: rows top-down";
            EXPECT_EQ(p.header.biBitCount, 24);
            EXPECT_EQ(p.header.biCompression, 0u);
            EXPECT_EQ(p.header.biSizeImage, pixels);
            // Bytes 40 to 43, between the header and the first pixel, are zero.
            EXPECT_EQ(array.substr(40, 4), std::string(4, '\0'));
            const Difference diff = difference(p.pixels, reference[i]);
            EXPECT_LE(diff.max, kMaxChannelDiff) << "frame " << i;
            EXPECT_LE(diff.mean, kMaxMeanDiff) << "frame " << i;
        }
    }
}

TEST_F(VexalTest, FramesNotShownAreOnlyFedAndTheShownOneIsWrittenIntoTheCallersBuffer) {
    struct Row {
        const char* name;
        ClipRecipe recipe;
        SHORT format;
    };
    for (const Row& row : {Row{"H.264", kH264, 3}, Row{"MJPEG", kMJPEG, 0}}) {
        SCOPED_TRACE(row.name);
        const auto& clip = clips().get(row.recipe);
        ASSERT_GE(clip.frames.size(), 3u);
        // Both get the same stream. One decodes every frame to a picture, the other shows just the
        // last, and the two last pictures must be equal.
        Decoder every, skipping;
        ASSERT_EQ(every.initialize(clip.config, row.format), 0);
        ASSERT_EQ(skipping.initialize(clip.config, row.format), 0);
        ComPtr<IVexalFrames> frames;
        // Another interface of the same object, so what is fed through it uses the set-up made by
        // Initialize.
        ASSERT_EQ(skipping.disp()->QueryInterface(IVexalFrames::iid, frames.put_void()), S_OK);
        const std::size_t pixels = static_cast<std::size_t>(row.recipe.width) * row.recipe.height * 3;
        const auto* last = reinterpret_cast<const BYTE*>(clip.frames.back().data());
        const auto last_size = static_cast<ULONG>(clip.frames.back().size());

        // A buffer too small: the picture's size comes back, nothing is
        // decoded and nothing written.
        std::string small(pixels - 1, '\x5A');
        BITMAPINFO header{};
        LONG r = 0;
        // The last frame is offered here before the earlier ones have been fed. Were it decoded
        // now, the stream would be out of order and the comparison at the end could fail.
        ASSERT_EQ(frames->DecodeInto(last, last_size, reinterpret_cast<BYTE*>(small.data()),
                                     static_cast<ULONG>(small.size()), &header, &r), S_OK);
        EXPECT_EQ(r, kVexalBufferTooSmall);
        EXPECT_EQ(header.bmiHeader.biSizeImage, pixels);
        EXPECT_EQ(header.bmiHeader.biCompression, 0u);
        // One byte less than needed, filled with 0x5A beforehand: a write of any other value
        // anywhere in the buffer would show.
        EXPECT_EQ(small, std::string(pixels - 1, '\x5A'));

        std::string shown;
        for (std::size_t i = 0; i < clip.frames.size(); ++i) {
            shown = every.decode(clip.frames[i]);
            // The break comes after the full decoder has taken the last frame and before the other
            // one is fed it. That one then stands one frame behind, ready for DecodeInto.
            if (i + 1 == clip.frames.size()) break;
            const auto& f = clip.frames[i];
            ASSERT_EQ(frames->DecodeOnly(reinterpret_cast<const BYTE*>(f.data()), static_cast<ULONG>(f.size()), &r),
                      S_OK);
            EXPECT_EQ(r, 0) << "frame " << i;
        }
        std::string buffer(pixels, '\0');
        ASSERT_EQ(frames->DecodeInto(last, last_size, reinterpret_cast<BYTE*>(buffer.data()),
                                     static_cast<ULONG>(buffer.size()), &header, &r), S_OK);
        ASSERT_EQ(r, 0);
        const Picture p = split(shown);
        // The two ways of decoding must agree on the whole header. Its 40 bytes have no padding
        // between the fields, so memcmp compares nothing but values.
        EXPECT_EQ(std::memcmp(&header.bmiHeader, &p.header, sizeof p.header), 0);
        EXPECT_EQ(buffer, p.pixels) << "the same picture as Decode's after every frame";
    }
    // Nothing set up: no picture, nothing fed.
    Decoder bare;
    ComPtr<IVexalFrames> frames;
    ASSERT_EQ(bare.disp()->QueryInterface(IVexalFrames::iid, frames.put_void()), S_OK);
    BITMAPINFO header{};
    LONG r = 0;
    const BYTE byte = 0;
    EXPECT_EQ(frames->DecodeOnly(&byte, 1, &r), S_OK);
    EXPECT_EQ(r, -1);
    // No buffer and no room, yet the answer is -1: without a set-up there is no picture size to
    // report.
    EXPECT_EQ(frames->DecodeInto(&byte, 1, nullptr, 0, &header, &r), S_OK);
    EXPECT_EQ(r, -1);
}

TEST_F(VexalTest, FlagsApplyDeinterlaceAndMirrors) {
    const auto& clip = clips().get(kH264);
    const int w = kH264.width, h = kH264.height;
    Decoder plain;
    ASSERT_EQ(plain.initialize(clip.config, 3), 0);
    const std::string base = split(plain.decode(clip.frames[0])).pixels;
    lum::CVN_FIDeinterlace deinterlace;
    const std::string woven = filtered(base, w, h, deinterlace);
    // If deinterlacing left this picture as it was, the row for the interlaced flag would pass
    // even when the flag did nothing.
    ASSERT_NE(woven, base);
    struct Row {
        const char* what;
        SHORT flags;
        std::string expected;
    };
    // Each expected picture is made from the undecorated one by the reference functions above. In
    // the last row the flips are applied to the deinterlaced picture, which fixes the order:
    // deinterlace first, then mirror.
    const Row rows[] = {
        {"none", 0, base},
        {"interlaced", KLR_FLAG_INTERLACED, woven},
        {"flip vertical: left to right", KLR_FLAG_FLIPVERTIVAL, flipped(base, w, h, false, true)},
        {"flip horizontal: upside down", KLR_FLAG_FLIPHORIZONTAL, flipped(base, w, h, true, false)},
        {"both flips: both axes", KLR_FLAG_FLIPVERTIVAL | KLR_FLAG_FLIPHORIZONTAL, flipped(base, w, h, true, true)},
        {"interlaced and both flips", KLR_FLAG_INTERLACED | KLR_FLAG_FLIPVERTIVAL | KLR_FLAG_FLIPHORIZONTAL,
         flipped(woven, w, h, true, true)},
    };
    // One decoder for all rows, so each Initialize must also drop the flags of the row before.
    Decoder d;
    for (const Row& row : rows) {
        ASSERT_EQ(d.initialize(clip.config, 3, 1, row.flags), 0) << row.what;
        const Picture p = split(d.decode(clip.frames[0]));
        EXPECT_EQ(p.header.biWidth, w) << row.what;
        EXPECT_EQ(p.header.biCompression, 0u) << row.what;
        // Compared inside EXPECT_TRUE so that a failure prints the row's name and not two pictures
        // of 76032 bytes.
        EXPECT_TRUE(p.pixels == row.expected) << row.what;
    }
}

TEST_F(VexalTest, AJpegOfANewSizeSetsUpAgainOnceOthersGiveNothing) {
    const auto& small = clips().get(kMJPEG);
    const auto& large = clips().get(kMJPEGLarge);
    const auto large_reference = ffmpeg_bgr24(large.path, 320, 240);
    Decoder d;
    ASSERT_EQ(d.initialize(small.config, 0), 0);
    EXPECT_EQ(split(d.decode(small.frames[0])).header.biWidth, 176);
    // Each JPEG frame is complete in itself, so the second frame of the large clip can follow the
    // first of the small one. No Initialize comes between them: the decoder finds the new size in
    // the frame.
    Picture p = split(d.decode(large.frames[1]));
    EXPECT_EQ(p.header.biWidth, 320);
    EXPECT_EQ(p.header.biHeight, 240);
    EXPECT_LE(difference(p.pixels, large_reference[1]).max, kMaxChannelDiff);
    p = split(d.decode(small.frames[1]));
    EXPECT_EQ(p.header.biWidth, 176);

    // H.264 set up for 176x144 meets a 320x240 stream: no picture, and
    // nothing written beyond the array (the sanitizer build checks).
    const auto& h264 = clips().get(kH264);
    const auto& h264_large = clips().get(kH264Large);
    Decoder h;
    ASSERT_EQ(h.initialize(h264.config, 3), 0);
    // Shows that the decoder works on its own stream, so the empty result after it is due to the
    // other size.
    EXPECT_NE(h.decode(h264.frames[0]), "");
    EXPECT_EQ(h.decode(h264_large.frames[0]), "");
}

TEST_F(VexalTest, Mpeg4ConfigurationStartsAtTheFirstSequenceOrObjectCode) {
    const auto& clip = clips().get(kMPEG4);
    const std::string& first = clip.frames[0];
    // The length 4 is needed: the text starts with a zero byte and would be an empty string
    // without it. The bytes 00 00 01 20 are the MPEG-4 start code of a video object layer.
    const std::size_t vol = first.find(std::string("\0\0\1\x20", 4));
    // Without a match the substr calls below would throw.
    ASSERT_NE(vol, std::string::npos);
    // Leading bytes that look like a broken object layer must be skipped.
    const std::string junk = std::string("\0\0\1\x20\xFF\xFF\xFF\xFF", 8);
    struct Row {
        const char* what;
        std::string config;
        SHORT result;
    };
    // In each row the junk comes first and offers a layer code with nonsense behind it. The first
    // row has the whole frame after it. The second replaces everything before the real layer with
    // a video object code. The third goes straight from the junk to the real layer, so there is no
    // accepted place to start and Initialize answers -1.
    const Row rows[] = {
        {"from the sequence code", junk + first, 0},
        {"from a video object code (no sequence code)", junk + std::string("\0\0\1\1", 4) + first.substr(vol), 0},
        {"neither", junk + first.substr(vol), -1},
    };
    for (const Row& row : rows) {
        Decoder d;
        EXPECT_EQ(d.initialize(row.config, 1), row.result) << row.what;
        if (row.result == 0) {
            EXPECT_EQ(split(d.decode(first)).header.biWidth, 176) << row.what;
        }
    }
}

TEST_F(VexalTest, LevelsAndEqualizer) {
    const auto& clip = clips().get(kMJPEG);
    const int w = kMJPEG.width, h = kMJPEG.height;
    Decoder d;
    ASSERT_EQ(d.initialize(clip.config, 0), 0);
    const std::string base = split(d.decode(clip.frames[0])).pixels;

    // Takes effect on the next Decode without a new Initialize. The same JPEG frame is decoded
    // again each time, so any change in the pixels comes from the adjustment.
    d.levels(30, 200, 1.5);
    lum::CVN_FILevels levels;
    lum::LevelsProps lp{30, 200, 1.5, {}};
    const std::string leveled = filtered(base, w, h, levels, &lp, sizeof lp);
    EXPECT_TRUE(split(d.decode(clip.frames[0])).pixels == leveled);
    // All zeros switch the levels off. The equaliser is tested after this, so that its result can
    // be compared with the filter run on the plain picture.
    d.levels(0, 0, 0);
    EXPECT_TRUE(split(d.decode(clip.frames[0])).pixels == base);

    d.equalize(0.75);
    lum::CVN_FIEqualizer eq;
    lum::EqualizerProps ep{0.75};
    EXPECT_TRUE(split(d.decode(clip.frames[0])).pixels == filtered(base, w, h, eq, &ep, sizeof ep));
    // Like every set-up, a new Initialize drops levels and equaliser.
    ASSERT_EQ(d.initialize(clip.config, 0), 0);
    EXPECT_TRUE(split(d.decode(clip.frames[0])).pixels == base);
}

TEST_F(VexalTest, FilterIdsAndPropertyBlocks) {
    Decoder d;
    struct IdRow {
        SHORT id;
        SHORT add, remove;
    };
    // No Initialize has been called in this test: filters can be added and removed before it. Ids
    // other than the three named ones are answered with -2 by both calls.
    const IdRow ids[] = {
        {VEXAL_FILTER_MASK_ZONE, 0, 0}, {VEXAL_FILTER_MOTION, 0, 0}, {VEXAL_FILTER_TEXT_OVERLAY, 0, 0},
        {0, -2, -2}, {2, -2, -2}, {3, -2, -2}, {8, -2, -2}, {-1, -2, -2},
    };
    for (const IdRow& row : ids) {
        EXPECT_EQ(d.add_filter(row.id), row.add) << "AddFilter " << row.id;
        // Follows its own add, so each row starts with no filter left from the row before.
        EXPECT_EQ(d.remove_filter(row.id), row.remove) << "RemoveFilter " << row.id;
    }

    struct PropsRow {
        const char* what;
        SHORT id;
        Variant props;
        SHORT result;
    };
    // The result tells whether the id and the kind of value are accepted, not whether the block
    // makes sense: the three bytes "abc" are too short for the four numbers of a mask zone and
    // still get 0.
    const PropsRow props[] = {
        {"empty", 5, Variant(), 0},
        {"null", 5, Variant::null(), 0},
        {"I2", 5, Variant(SHORT(3)), 0},
        {"I4", 5, Variant(LONG(3)), 0},
        {"R4", 5, Variant(FLOAT(3)), 0},
        {"R8", 7, Variant(DOUBLE(3)), 0},
        {"bytes", 1, Variant::bytes("abc", 3), 0},
        {"a string", 5, Variant("text"), -2},
        {"a bool", 5, Variant(true), -2},
        {"another id", 4, Variant(), -2},
    };
    for (const PropsRow& row : props) EXPECT_EQ(d.set_filter_props(row.id, row.props), row.result) << row.what;
    // The array stays the caller's and is not left accessed.
    Variant block = Variant::bytes("abcd", 4);
    EXPECT_EQ(d.set_filter_props(5, block), 0);
    // Accessing an array raises this count and ending the access lowers it. A count left above
    // zero would make the VariantClear below fail, because a locked array cannot be destroyed.
    EXPECT_EQ(block.parray->cLocks, 0u);
    EXPECT_EQ(VariantClear(&block), S_OK);

    // GetMetaData with nothing pending writes nothing.
    SHORT id = 77;
    // The 77 and this LONG are marks: had the call written either argument, its value or type
    // would be different afterwards.
    Variant data(LONG(5));
    Variant r;
    ASSERT_EQ(invoke(d.disp(), DISPID_VEXAL_GETMETADATA, DISPATCH_METHOD, {Variant::ref(&id), Variant::ref(&data)}, &r),
              S_OK);
    EXPECT_EQ(r.iVal, 0);
    EXPECT_EQ(id, 77);
    EXPECT_EQ(data.vt, VT_I4);
    // A second argument with its top bit set, 0xFFFFFFFB as unsigned, is accepted as well.
    EXPECT_EQ(d.call("SetTimeStamp", {Variant(LONG(0x01D9)), Variant(LONG(-5))}, &r), S_OK);
}

// An object that counts its references: what a caller's VARIANT may hold.
class CountedObject : public IUnknown {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IID_IUnknown ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    // Does not delete at zero, since the test keeps the object on the stack. One release too many
    // is then visible as a count of 0 and can be checked afterwards.
    ULONG Release() override { return --refs; }
    // The one reference the caller's VARIANT stands for.
    ULONG refs = 1;
};

// The data argument is [out]: the object writes it and never frees what
// the caller's VARIANT held before (a caller that keeps that value would
// be left with a released object).
TEST_F(VexalTest, GetMetaDataWritesItsOutVariantWithoutFreeingWhatTheCallerHadInIt) {
    const auto& clip = clips().get(kMJPEG);
    Decoder d;
    ASSERT_EQ(d.initialize(clip.config, 0), 0);
    // Without a filter that produces metadata there would be nothing pending, and the out argument
    // would not be written.
    ASSERT_EQ(d.add_filter(VEXAL_FILTER_MOTION), 0);
    Variant r;
    ASSERT_EQ(d.call("SetTimeStamp", {Variant(LONG(0x01D9)), Variant(LONG(0))}, &r), S_OK);
    ASSERT_FALSE(d.decode(clip.frames[0]).empty());
    CountedObject held;
    // A plain VARIANT, not the Variant class: it has no destructor that would release the held
    // object and blur whose release was counted.
    VARIANT data;
    VariantInit(&data);
    data.vt = VT_UNKNOWN;
    data.punkVal = &held;
    SHORT id = 0;
    ASSERT_EQ(invoke(d.disp(), DISPID_VEXAL_GETMETADATA, DISPATCH_METHOD, {Variant::ref(&id), Variant::ref(&data)},
                     &r),
              S_OK);
    // The payload's size in bytes, here one float.
    EXPECT_EQ(r.iVal, 4);
    EXPECT_EQ(held.refs, 1u) << "the caller's object was released by the call";
    ASSERT_EQ(data.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(ByteArrayView(data).size(), 4u);
    // The array now belongs to the caller, and a plain VARIANT does not free it by itself.
    EXPECT_EQ(VariantClear(&data), S_OK);
}

TEST_F(VexalTest, MotionFilterReportsItsLevelThroughGetMetaDataWithEveryStampedFrame) {
    const auto& clip = clips().get(kMJPEG);
    Decoder d;
    ASSERT_EQ(d.initialize(clip.config, 0), 0);
    ASSERT_EQ(d.add_filter(VEXAL_FILTER_MOTION), 0);
    for (std::size_t n = 0; n < 3 && n < clip.frames.size(); ++n) {
        Variant r;
        // 40 ms apart: with stamps every frame is evaluated.
        ASSERT_EQ(d.call("SetTimeStamp", {Variant(LONG(0x01D9)), Variant(LONG(n * 400000))}, &r), S_OK);
        ASSERT_FALSE(d.decode(clip.frames[n]).empty());
        SHORT id = 0;
        // New and empty for each frame. The call overwrites what it is given without freeing it,
        // so an array kept from the frame before would be leaked.
        Variant data;
        ASSERT_EQ(invoke(d.disp(), DISPID_VEXAL_GETMETADATA, DISPATCH_METHOD, {Variant::ref(&id), Variant::ref(&data)},
                         &r),
                  S_OK);
        EXPECT_EQ(r.iVal, 4) << "frame " << n;
        EXPECT_EQ(id, 7);
        ASSERT_EQ(data.vt, VT_ARRAY | VT_UI1);
        ByteArrayView b(data);
        ASSERT_EQ(b.size(), 4u);
        // Outside the accepted range of 0 to 255, so the checks below fail if no level was copied
        // in.
        float level = -1;
        std::memcpy(&level, b.data(), 4);
        EXPECT_GE(level, 0.0f);
        EXPECT_LE(level, 255.0f);
    }
}

TEST_F(VexalTest, MaskZoneBlockStoredBeforeInitialize) {
    const auto& clip = clips().get(kMJPEG);
    Decoder d;
    // The left half of the picture, in thousandths.
    lum::MaskZoneProps mask{{0, 0, 500, 1000}};
    // No AddFilter is needed: the stored block alone puts the mask to work, and it outlives the
    // Initialize that follows. A width of 500 thousandths of 176 pixels is 88 pixels.
    ASSERT_EQ(d.set_filter_props(VEXAL_FILTER_MASK_ZONE, Variant::bytes(&mask, sizeof mask)), 0);
    ASSERT_EQ(d.initialize(clip.config, 0), 0);
    const Picture p = split(d.decode(clip.frames[0]));
    ASSERT_EQ(p.pixels.size(), 176u * 144 * 3);
    const std::size_t line = 176 * 3;
    // Steps of 13 from 0 reach 143 = 11 * 13, so the first and the last line are both among the
    // twelve checked.
    for (int y = 0; y < 144; y += 13) {
        EXPECT_EQ(p.pixels.substr(y * line, 88 * 3), std::string(88 * 3, '\0')) << "line " << y;
        EXPECT_NE(p.pixels.substr(y * line + 88 * 3, 88 * 3), std::string(88 * 3, '\0')) << "line " << y;
    }
    // Removing it shows the whole picture again.
    ASSERT_EQ(d.remove_filter(VEXAL_FILTER_MASK_ZONE), 0);
    EXPECT_NE(split(d.decode(clip.frames[0])).pixels.substr(0, 88 * 3), std::string(88 * 3, '\0'));
}

TEST_F(VexalTest, TextOverlayBlockStoredBeforeInitializeDrawsIntoEveryPicture) {
    const auto& clip = clips().get(kMJPEG);
    Decoder d;
    ASSERT_TRUE(d.initialize(clip.config, 0) == 0);
    const Picture plain = split(d.decode(clip.frames[0]));
    // A black box with white text over the top half.
    std::vector<BYTE> block(4 + sizeof(lum::TextRegionProps));
    // The block is a 4-byte count followed directly by that many regions. Everything is copied in
    // with memcpy, because a region at offset 4 need not be aligned for its type.
    const std::int32_t count = 1;
    std::memcpy(block.data(), &count, 4);
    // Starts as all zeros, so the fields not set below are 0, and the five characters copied into
    // text are followed by a zero.
    lum::TextRegionProps r{};
    r.width = 1000;
    // In thousandths of the picture, like the mask zone: 500 of 144 lines is 72, the boundary used
    // in the checks below.
    r.height = 500;
    r.points = 0;
    r.text_color = 0xFFFFFF;
    r.background_color = 0;
    std::memcpy(r.text, "Cam 1", 5);
    std::memcpy(block.data() + 4, &r, sizeof r);
    Decoder e;
    ASSERT_EQ(e.set_filter_props(VEXAL_FILTER_TEXT_OVERLAY, Variant::bytes(block.data(), block.size())), 0);
    ASSERT_EQ(e.initialize(clip.config, 0), 0);
    const Picture p = split(e.decode(clip.frames[0]));
    ASSERT_EQ(p.pixels.size(), plain.pixels.size());
    const std::size_t line = 176 * 3;
    EXPECT_NE(p.pixels.substr(0, 72 * line), plain.pixels.substr(0, 72 * line)) << "the text and its box";
    EXPECT_EQ(p.pixels.substr(72 * line), plain.pixels.substr(72 * line)) << "the lower half untouched";
    std::size_t black = 0, white = 0;
    // i counts bytes, three to a pixel, over the 72 * 176 = 12672 pixels of the upper half. Pixels
    // that are neither pure black nor pure white, such as softened edges of letters, count for
    // neither.
    for (std::size_t i = 0; i + 2 < 72 * line; i += 3) {
        black += p.pixels.compare(i, 3, std::string(3, '\0')) == 0;
        white += p.pixels.compare(i, 3, std::string(3, '\xFF')) == 0;
    }
    EXPECT_GT(black, 1000u);
    EXPECT_GT(white, 100u);
    ASSERT_EQ(e.remove_filter(VEXAL_FILTER_TEXT_OVERLAY), 0);
    EXPECT_EQ(split(e.decode(clip.frames[0])).pixels, plain.pixels);
}

TEST(VexalMetaData, CopiesNoMoreThanTheRecordHolds) {
    MetaDataCopy copy;
    EXPECT_FALSE(copy.pending());
    // Type 7, a payload size of 4 and one float: 12 bytes, which is the length given to store.
    const lum::MetaDataRecord level{7, 4, {0.25f}};
    copy.store(&level, 12);
    ASSERT_TRUE(copy.pending());
    auto t = copy.take();
    EXPECT_EQ(t.type, 7);
    ASSERT_EQ(t.payload.size(), 4u);
    float v;
    std::memcpy(&v, t.payload.data(), 4);
    EXPECT_EQ(v, 0.25f);
    EXPECT_FALSE(copy.pending()) << "a second GetMetaData returns 0";

    // A record that claims more payload than it has, a type above 16 bits.
    const std::int32_t lying[3] = {0x10009, 1000, 0x1234};
    // Ten bytes are an 8-byte head and two bytes of payload, so two are copied although the record
    // claims 1000. Of the type 0x10009 the low 16 bits remain, which is 9.
    copy.store(lying, 10);
    t = copy.take();
    EXPECT_EQ(t.type, 9);
    EXPECT_EQ(t.payload.size(), 2u);
    copy.store(lying, 7);  // shorter than a record head
    EXPECT_FALSE(copy.pending());
    copy.store(&level, 12);
    copy.store(lying, 10);  // only the last record of a decode is kept
    EXPECT_EQ(copy.take().type, 9);
}

TEST_F(VexalTest, TheTestContainerCreatesItByProgIdAndDrivesItByName) {
    const auto& clip = clips().get(kMJPEG);
    // Walks the string as unsigned char: a negative char would be widened to ffffff.. and not fit
    // the two digits and the end mark in b.
    auto hex = [](const std::string& s) {
        std::string out;
        char b[3];
        for (unsigned char c : s) {
            std::snprintf(b, sizeof b, "%02x", c);
            out += b;
        }
        return out;
    };
    // Declared before the process, so the directory with its output file is removed after the
    // process object is gone.
    tst::TempDir dir;
    tst::Process container({tst::binary_dir() + "/bin/cvncontainer", "create Vexal.Vexal.1",
                            "call Initialize bytes:" + hex(clip.config) + " i2:0 i2:1 i2:0 i2:2",
                            "call Decode bytes:" + hex(clip.frames[0]), "call AddFilter 7", "call AddFilter 5",
                            "call GetMetaData out out", "call Decode str:nothing"},
                           {registry().env()}, dir.file("out"));
    // The output is read after this wait, when the container has finished writing it.
    EXPECT_EQ(container.wait(std::chrono::seconds(20)), 0);
    const std::string out = tst::read_file(dir.file("out"));
    // 44 + 176 * 144 * 3 bytes: biSize 40, biWidth 176, biHeight 144, one plane of 24 bits.
    for (const char* line : {"created Vexal.Vexal.1", "call Initialize = 0",
                             "call Decode = [76076 bytes: 28 00 00 00 B0 00 00 00 90 00 00 00 01 00 18 00 ...]",
                             "call AddFilter = 0", "call GetMetaData = 0", "call Decode = EMPTY"})
        EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\n" << out;
}
