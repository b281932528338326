// The recording reader on arbitrary files: the input is split into the
// description, frame, audio and event text files (three little-endian u32
// lengths, then the four files; a length past the end takes what is left),
// which are written to a scratch folder and opened. Every member the player
// calls then runs on whatever opened: no read outside a record, no
// allocation beyond the caps, KeyFrameOf never above its argument, dates
// never decreasing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "tessel.h"

namespace {

struct Scratch {
    std::string dir;
    // Runs once, before the first reader is made. The fixed time zone makes local date
    // conversions, and so any failure, repeatable on another machine.
    Scratch() {
        ::setenv("CVN_LOG_LEVEL", "off", 1);
        ::setenv("TZ", "Europe/Berlin", 1);
        char tmpl[] = "/tmp/fuzz_tessel.XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
    }
    ~Scratch() {
        // rmdir removes only an empty folder, so the files go first.
        for (const char* s : {"rec.dsc", "rec.frames", "rec.audio", "rec.texts"}) std::remove((dir + "/" + s).c_str());
        ::rmdir(dir.c_str());
    }
};

// Mode "wb" empties the file first, so nothing of a longer earlier input remains.
void write(const std::string& path, const std::uint8_t* p, std::size_t n) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (n) std::fwrite(p, 1, n, f);
    std::fclose(f);
}

// Aborting is what the fuzzer records as a crash; unlike assert it also works in builds with
// NDEBUG.
void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cvn::tessel;
    static Scratch scratch;
    std::size_t lengths[3] = {0, 0, 0};
    std::size_t at = 0;
    for (auto& l : lengths) {
        std::uint32_t v = 0;
        if (at + 4 <= size) std::memcpy(&v, data + at, 4);
        // A cut length counts as 0 and uses up the rest: with 6 bytes, the first length is read,
        // the other two are 0 and all four files are empty.
        at = at + 4 <= size ? at + 4 : size;
        l = v;
    }
    const char* names[4] = {"/rec.dsc", "/rec.frames", "/rec.audio", "/rec.texts"};
    for (int i = 0; i < 4; ++i) {
        const std::size_t left = size - at;
        // The text file has no length and takes the remainder: lengths 10, 20 and 5 with 100 bytes
        // left give it 65.
        const std::size_t n = i < 3 && lengths[i] < left ? lengths[i] : left;
        write(scratch.dir + names[i], data + at, n);
        at += n;
    }

    CRecDSC rec;
    rec.OpenMode(0);
    std::int32_t error = -1;
    rec.Open(scratch.dir + "/rec.dsc", error);
    const std::int32_t count = rec.FrameCount();
    check(count >= 0 && (error == TSL_OK || count == 0));
    std::vector<std::uint8_t> bytes;
    std::int32_t length = 0, extra = 0;
    FileTime date = 0, previous = INT64_MIN;
    std::uint8_t flag = 0, reserved = 1;
    // Starts below frame 0 and runs past the last frame to try bad indices too; the cap of 256
    // keeps each input quick.
    for (std::int32_t i = -1; i <= count + 1 && i < 256; ++i) {
        const std::int32_t r = rec.GetFrame(i, bytes, length, date, flag, 255, 255, &reserved, &extra);
        check(length == static_cast<std::int32_t>(bytes.size()) && (r == TSL_OK || length == 0));
        rec.GetRawFrame(i, bytes, length, date, flag);
        check(length == static_cast<std::int32_t>(bytes.size()));
        std::int32_t info_length = 0;
        rec.GetFrameInfo(i, info_length, date, flag);
        if (i >= 1 && i <= count) {
            check(r == TSL_OK && date >= previous);
            previous = date;
            const std::int32_t key = rec.KeyFrameOf(i);
            check(key >= 1 && key <= i);
            bool replace = true;
            // A copy, because FrameAtUTCDate overwrites its argument with the date of the frame
            // found, which must not be later than the one asked for.
            FileTime d = date;
            check(rec.FrameAtUTCDate(d, replace) >= 1 && d <= date);
        }
        check(rec.KeyFrameOf(i) <= i);
    }
    std::int32_t index = 0;
    // Noon on 15 March 2023, local time; index stays 0 only when there are no frames.
    rec.FrameAtDate(45000.5, true, index);
    check(index >= 0 && index <= count);

    if (rec.LoadTexts() >= 0) {
        std::string text;
        std::int32_t unused = 0;
        for (std::int32_t i = 0; i < rec.TextCount() && i < 64; ++i)
            check(rec.GetText(i, text, date, unused) == TSL_OK && text.size() <= 4096);
    }

    if (rec.HasAudio()) {
        rec.AudioFormat();
        FileTime next = rec.NextAudioSegment();
        for (int segments = 0; segments < 16; ++segments) {
            std::vector<std::uint8_t> codes;
            std::int32_t got = 0;
            bool end = false;
            for (int reads = 0; reads < 8 && !end; ++reads) {
                rec.ReadAudio(codes, 640, got, end);
                check(got >= -1);
            }
            next = rec.NextAudioSegment();
            if (next == -1) break;
            // Reading stays within one segment, so the reader must be moved to the next one; 3
            // ticks is 300 ns past its start.
            rec.AudioPositionAtUTC(next + 3);
        }
        rec.AudioPositionAt(rec.StartDate());
    }
    rec.Close();
    return 0;
}
