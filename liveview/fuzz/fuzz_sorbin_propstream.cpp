// A persisted property stream as a host hands it to the control's
// IPersistStreamInit::Load: refused whole or taken, and what was taken is
// saved again unchanged by a second load.
#include <cvnkit/platform/com.h>
#include <cvnkit/platform/persist.h>

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <cvnkit/sorbin.h>

namespace {

IClassFactory* factory() {
    static IClassFactory* f = [] {
        void* lib = dlopen(CVN_SORBIN_LIBRARY, RTLD_NOW);
        if (!lib) std::abort();
        auto get = reinterpret_cast<PFN_DllGetClassObject>(dlsym(lib, "DllGetClassObject"));
        IClassFactory* out = nullptr;
        if (!get || FAILED(get(cvn::sorbin::CLSID_Sorbin, IID_IClassFactory, reinterpret_cast<void**>(&out))))
            std::abort();
        return out;
    }();
    return f;
}

// Load, then Save; empty when the control refuses the stream.
std::vector<BYTE> load_and_save(const std::vector<BYTE>& bytes, bool* loaded) {
    cvn::com::ComPtr<IPersistStreamInit> control;
    if (FAILED(factory()->CreateInstance(nullptr, IPersistStreamInit::iid, control.put_void()))) std::abort();
    cvn::com::ComPtr<IStream> in;
    cvn::com::create_memory_stream(bytes, in.put());
    *loaded = SUCCEEDED(control->Load(in.get()));
    if (!*loaded) return {};
    cvn::com::ComPtr<IStream> out;
    cvn::com::create_memory_stream({}, out.put());
    if (FAILED(control->Save(out.get(), TRUE))) std::abort();
    return cvn::com::stream_bytes(out.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bool loaded = false;
    const std::vector<BYTE> saved = load_and_save({data, data + size}, &loaded);
    if (!loaded) return 0;
    bool again = false;
    if (load_and_save(saved, &again) != saved || !again) __builtin_trap();
    return 0;
}
