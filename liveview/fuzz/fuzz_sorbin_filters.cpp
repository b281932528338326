// A host's filter requests in any order with any property blocks, the
// set-ups that rebuild the chain from them, pictures run through it, and
// metadata records of any shape: the control's filter state must refuse
// what does not fit and never read or write past a block or a record.
// (The text overlay stays out: its font set-up is not the state's.)
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FilterSlots.h"

namespace {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // Up to n bytes, in a buffer of exactly their size.
    std::vector<std::uint8_t> bytes(std::size_t n) {
        n = std::min(n, m_size - std::min(m_at, m_size));
        std::vector<std::uint8_t> out(m_data + m_at, m_data + m_at + n);
        m_at += n;
        return out;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

constexpr SHORT kIds[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 20, -1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using cvn::sorbin::FilterSlots;
    // The analytics filters unload their library with their last wrapper;
    // libFuzzer keeps reading the coverage counters of every library it saw
    // loaded, so one reference stays for the whole run.
    static void* const resident = dlopen("libOrlith.so", RTLD_NOW | RTLD_LOCAL);
    (void)resident;
    cvn::lumeral::CVN_Lumeral chain;
    cvn::platform::CriticalSection lock;
    cvn::wendal::CVN_Wendal audio;
    FilterSlots slots(chain, lock);
    slots.SetAudioChain(&audio);
    constexpr int kW = 64, kH = 48;
    std::vector<std::uint8_t> picture(kW * kH * 3);
    Input in(data, size);
    bool invalidate = false;
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        const std::uint8_t op = in.byte();
        const SHORT id = kIds[in.byte() % std::size(kIds)];
        switch (op % 8) {
        case 0: slots.Add(id, &invalidate); break;
        case 1: slots.Remove(id, &invalidate); break;
        case 2: {
            const std::vector<std::uint8_t> block = in.bytes(static_cast<std::size_t>(in.byte()) * 2);
            const SHORT r = slots.SetProps(id, block);
            if (r != 0 && r != FilterSlots::kUnsupported) __builtin_trap();
            break;
        }
        case 3: slots.Equalize(static_cast<double>(in.byte()) / 128.0); break;
        case 4: {
            const std::int16_t black = static_cast<std::int16_t>(in.byte() - 64), white = in.byte();
            slots.AdjustLevels(black, white, static_cast<double>(in.byte()) / 64.0);
            break;
        }
        case 5: {
            const VARIANT_BOOL v = (in.byte() & 1) ? VARIANT_TRUE : VARIANT_FALSE;
            const VARIANT_BOOL h = (in.byte() & 1) ? VARIANT_TRUE : VARIANT_FALSE;
            slots.SetFlips(v, h, in.byte() & 1 ? v : h);
            break;
        }
        case 6: {
            // A set-up and a few pictures, 24-bit or YV12.
            std::lock_guard l(lock);
            slots.Rebuild();
            BITMAPINFO format{};
            format.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
            format.bmiHeader.biWidth = kW;
            format.bmiHeader.biHeight = kH;
            format.bmiHeader.biCompression = in.byte() & 1 ? 5 : 1;
            format.bmiHeader.biSizeImage = static_cast<DWORD>(picture.size());
            if (chain.Initialize(&format) != 0) break;
            for (int i = 0; i < 3; ++i) {
                chain.SetDestination(picture.data());
                if (void* p = chain.GetPTR()) std::memset(p, in.byte(), picture.size() / 2);
                chain.Transform();
            }
            break;
        }
        case 7: {
            const std::vector<std::uint8_t> record = in.bytes(in.byte() % 24);
            slots.KeepRecord(record.empty() ? nullptr : record.data(), static_cast<int>(record.size()));
            if (auto r = slots.TakeRecord()) {
                if (r->payload.size() + 8 > record.size()) __builtin_trap();
            }
            break;
        }
        }
    }
    slots.ReleaseAll();
    return 0;
}
