// The file streamer on outside input: the "INC_EXT" printf pattern and the
// name it builds (first line of the input), and the reader itself playing
// the rest of the input as a stream file, which must come out byte for byte.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "stdfilestreamer.h"

using namespace cvn::tarnel;

namespace {
// Checks the file streamer in two steps. The first input line is tried as a numbering pattern; the
// rest is written to a temporary file, played through a file client and compared with what
// arrived. Collect gathers the chunks and notes the end, which the main thread polls for before it
// disconnects.
struct Collect {
    std::string bytes;
    std::atomic<bool> ended{false};
    static int data(void* self, void*, void* p, int n) {
        if (n <= 0 || n > stdfilestreamer::kChunk) __builtin_trap();
        static_cast<Collect*>(self)->bytes.append(static_cast<const char*>(p), static_cast<std::size_t>(n));
        return 0;
    }
    static int event(void* self, int e, int) {
        if (e == SC_ENDED || e == SC_ERROR) static_cast<Collect*>(self)->ended = true;
        return 0;
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = in.find('\n');
    // Without a line feed the whole input is the pattern and the body stays empty.
    const std::string pattern = in.substr(0, nl);
    const std::string body = nl == std::string::npos ? std::string() : in.substr(nl + 1);

    // Spreads the sizes over the int range, negative numbers included: size 1 gives -1640531535.
    const int number = static_cast<int>(size * 2654435761u);
    const std::string name = stdfilestreamer::numbered_name("/tmp/v1.2/cam.jpg", pattern, number);
    if (name.size() > stdfilestreamer::kNameMax) __builtin_trap();
    // The directory has a dot of its own, so a name cut at the wrong dot would lose this prefix.
    if (!name.empty() && name.rfind("/tmp/v1.2/cam", 0) != 0) __builtin_trap();
    if (stdfilestreamer::valid_pattern(pattern) != !name.empty()) __builtin_trap();
    (void)stdfilestreamer::path_of_url(pattern);

    // A writable array, because mkstemp puts the final name in place of the X characters.
    char path[] = "/tmp/fuzz_file_streamXXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return 0;
    if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
        ::close(fd);
        ::unlink(path);
        // A short write would look like a playback mismatch, so the input is dropped instead.
        return 0;
    }
    ::close(fd);
    Collect c;
    CVN_Tarnel* s = CreateTarnel(TB_FILE, 5);
    s->SetStreamControl(&Collect::event, &c);
    s->SetVideoRecivedCallback(&Collect::data, &c);
    const std::string url = std::string("file://") + path + "?VFORMAT=H264";
    if (s->Connect(url.c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 0) != 1) __builtin_trap();
    s->Start();
    for (int i = 0; i < 5000 && !c.ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s->Disconnect();  // joins the reader
    // bytes is a plain string, so it is compared only after Disconnect has joined the thread that
    // appends to it.
    if (!c.ended || c.bytes != body) __builtin_trap();
    s->SetVideoRecivedCallback(nullptr, nullptr);
    s->SetStreamControl(nullptr, nullptr);
    DeleteTarnel(s);
    ::unlink(path);
    return 0;
}
