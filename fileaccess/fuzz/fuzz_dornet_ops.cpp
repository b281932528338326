// Random sequences of writes, seeks, reads and size queries against a model
// of the file: in lazy mode (with small buffer thresholds and blocks) as in
// direct mode, every byte must read back where it was written.
#include "../CDornet.h"

#include <cvnkit/platform/bstr.h>
#include <cvnkit/platform/registry.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace cvn::dornet;

// A cursor over the fuzzer's bytes. It never reads past the end: once the input is used up, take()
// returns 0.
struct Input {
    const std::uint8_t* p;
    std::size_t n;
    bool more() const { return n > 0; }
    // Takes the bytes with the highest first: 01 02 gives 258. If only 01 is left, take(2) gives
    // 1, not 256.
    unsigned take(int bytes) {
        unsigned v = 0;
        for (int i = 0; i < bytes && n; ++i, ++p, --n) v = (v << 8) | *p;
        return v;
    }
};

// Runs its setup once per process. It points CVN_REGISTRY at a private folder, so it has to be
// called before the first setting is written.
const std::string& scratch() {
    static const std::string dir = [] {
        char templ[] = "/tmp/fuzz_dornet.XXXXXX";
        // mkdtemp writes the final name into templ, which therefore has to be a writable array.
        const char* d = mkdtemp(templ);
        if (!d) std::abort();
        const std::string path(d);
        setenv("CVN_REGISTRY", (path + "/registry").c_str(), 1);
        return path;
    }();
    return dir;
}

// Aborting makes the fuzzer keep the input as a crash, and unlike assert it also works in builds
// with NDEBUG.
void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cvn::com;
    using namespace cvn::platform;
    const std::string file = scratch() + "/file";
    Input in{data, size};
    // One byte chooses the whole setup. 0x97, for example, gives lazy mode, a time-out of 2 + 1 =
    // 3, a size of 64 << 3 = 512 and a block size of 100.
    const unsigned setup = in.take(1);
    const bool lazy = setup & 1;
    reg_set_dword(HKEY_LOCAL_MACHINE, kSettingsKey, "LazyWriteTimeout", 1 + (setup >> 6));
    // From 64 to 8192 bytes, small enough for single writes of up to 65535 bytes to pass the
    // threshold often.
    reg_set_dword(HKEY_LOCAL_MACHINE, kSettingsKey, "LazyWriteSize", 64u << ((setup >> 1) & 7));
    reg_set_dword(HKEY_LOCAL_MACHINE, kSettingsKey, "LazyWriteBlockSize", (setup & 0x10) ? 100 : 0);

    ComPtr<CDornet> f;
    check(SUCCEEDED(ComObject<CDornet>::create(&f)));
    LONG r = 0;
    Bstr name(file);
    f->CVNCreateFile(name, static_cast<LONG>(GENERIC_READ | GENERIC_WRITE), 0, CREATE_ALWAYS,
                     lazy ? static_cast<LONG>(FILE_FLAG_OVERLAPPED) : 0, &r);
    check(r >= 0);
    std::string model;
    // The model's own file pointer, kept in step with the object's by each case below.
    std::size_t pos = 0;
    std::vector<char> buf;
    while (in.more()) {
        switch (in.take(1) % 4) {
            case 0: {
                const std::size_t n = in.take(2);
                buf.resize(n);
                // Each byte is the low part of its file offset, so data that lands in the wrong
                // place shows unless it is off by a multiple of 256.
                for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(pos + i);
                LONG done = -1;
                f->CVNWriteFile(reinterpret_cast<std::uintptr_t>(buf.data()), static_cast<LONG>(n), &done, &r);
                check(done == static_cast<LONG>(n));
                // Lazy mode returns the count, which is 0 for an empty write; direct mode returns
                // nonzero even then.
                check(lazy ? r == static_cast<LONG>(n) : r != 0);
                // A write past the end leaves a gap of zeros: size 10, position 15 and 5 bytes
                // give size 20 with bytes 10 to 14 zero. An empty write does not grow the file.
                if (n && model.size() < pos + n) model.resize(pos + n, '\0');
                if (n) std::memcpy(model.data() + pos, buf.data(), n);
                pos += n;
                break;
            }
            case 1: {
                const unsigned method = in.take(1) % 4;
                const auto distance = static_cast<std::int16_t>(in.take(2));
                f->CVNSetFilePointer(distance, static_cast<LONG>(method), &r);
                const long long base = method == FILE_BEGIN ? 0 : method == FILE_CURRENT ? static_cast<long long>(pos)
                                                                                         : static_cast<long long>(model.size());
                const long long target = base + distance;
                // Method 3 does not exist and must fail like a negative target. The position
                // stays, so the next operation also checks that the failed seek moved nothing.
                if (method > FILE_END || target < 0) {
                    check(r == -1);
                } else {
                    check(r == target);
                    pos = static_cast<std::size_t>(target);
                }
                break;
            }
            case 2: {
                const std::size_t n = in.take(2);
                // Overwrites what an earlier operation left in the buffer, so stale bytes cannot
                // pass for data that was read.
                buf.assign(n, '\x55');
                LONG got = -1;
                f->CVNReadFile(reinterpret_cast<std::uintptr_t>(buf.data()), static_cast<LONG>(n), &got, &r);
                check(r != 0);
                const std::size_t expect = pos < model.size() ? std::min(n, model.size() - pos) : 0;
                check(static_cast<std::size_t>(got) == expect);
                check(expect == 0 || std::memcmp(buf.data(), model.data() + pos, expect) == 0);
                pos += expect;
                break;
            }
            default:
                f->CVNGetFileSize(&r);
                check(r == static_cast<LONG>(model.size()));
        }
    }
    f->CVNCloseHandle(&r);
    check(r != 0);
    FILE* fp = std::fopen(file.c_str(), "rb");
    check(fp != nullptr);
    // One byte longer than the model, so that a file on disk that is too long gives a larger count
    // and fails the check.
    std::string disk(model.size() + 1, '\0');
    const std::size_t got = std::fread(disk.data(), 1, disk.size(), fp);
    std::fclose(fp);
    check(got == model.size() && std::memcmp(disk.data(), model.data(), got) == 0);
    return 0;
}
