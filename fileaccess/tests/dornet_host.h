// A host of the file access object for the tests, the fuzz target and the
// benchmark: created by ProgID through the component runtime, driven by
// name through IDispatch (`call`) or early bound through ICDornet (`early`).
#pragma once

#include <cvnkit/dornet.h>

#include <cvnkit/platform/dispatch.h>
#include <cvnkit/platform/registry.h>
#include <cvnkit/platform/variant.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace cvn::dornet::testing {

// The lazy-writing settings the next object reads; absent values keep their defaults.
struct Settings {
    // The empty initializers let a caller name just the values it sets, as in {.timeout = 1000}.
    std::optional<DWORD> timeout{}, size{}, block{};
    void apply() const {
        using namespace cvn::platform;
        // Clears what an earlier host left behind, so that an absent value really means the
        // default.
        reg_delete_tree(HKEY_LOCAL_MACHINE, kSettingsKey);
        if (timeout) reg_set_dword(HKEY_LOCAL_MACHINE, kSettingsKey, "LazyWriteTimeout", *timeout);
        if (size) reg_set_dword(HKEY_LOCAL_MACHINE, kSettingsKey, "LazyWriteSize", *size);
        if (block) reg_set_dword(HKEY_LOCAL_MACHINE, kSettingsKey, "LazyWriteBlockSize", *block);
    }
};

// Holds two references to the same object, one for each way of calling it. Constructing a host
// rewrites the settings in the registry, which other hosts in the process share.
class DornetHost {
public:
    // The settings have to be in the registry before the object is created. Throws if the object
    // cannot be created or lacks ICDornet.
    explicit DornetHost(const Settings& settings = {}) {
        settings.apply();
        if (FAILED(cvn::com::create_instance("Dornet.Dornet.1", IID_IDispatch, disp_.put_void())))
            throw std::runtime_error("cannot create Dornet.Dornet.1");
        early_ = disp_.as<ICDornet>();
        if (!early_) throw std::runtime_error("Dornet.Dornet.1 without ICDornet");
    }

    // Both accessors lend their pointer without adding a reference; it is good for as long as the
    // host lives.
    IDispatch* disp() const { return disp_.get(); }
    ICDornet* early() const { return early_.get(); }

    // Looks a name up once and then answers from the map. An unknown name throws and is not
    // cached.
    DISPID id(const char* name) {
        auto it = ids_.find(name);
        if (it != ids_.end()) return it->second;
        DISPID d = DISPID_UNKNOWN;
        if (FAILED(cvn::com::dispid_of(disp_.get(), name, &d))) throw std::runtime_error(std::string("no member ") + name);
        return ids_[name] = d;
    }
    // A method by name; its [out,retval] as a LONG.
    LONG call(const char* name, std::initializer_list<cvn::com::Variant> args) {
        cvn::com::Variant r;
        HRESULT hr = cvn::com::invoke(disp_.get(), id(name), DISPATCH_METHOD, args, &r);
        // Only a failed Invoke or a result of another type throws. A file call that fails returns
        // its 0 or -1 like any other result.
        if (FAILED(hr) || r.vt != VT_I4) throw std::runtime_error(std::string("call failed: ") + name);
        return r.lVal;
    }
    LONG last_error() {
        cvn::com::Variant r;
        cvn::com::invoke(disp_.get(), id("LastError"), DISPATCH_PROPERTYGET, {}, &r);
        return r.lVal;
    }

    // Passed as 64 bits, since an address above 4 GiB would be cut short in a VT_I4.
    static cvn::com::Variant address(const void* p) {
        return cvn::com::Variant(static_cast<ULONGLONG>(reinterpret_cast<std::uintptr_t>(p)));
    }
    // The DWORDs are cast to LONG bit for bit, so GENERIC_READ (0x80000000) travels as a negative
    // number. The third argument is always 0.
    LONG create(const std::string& name, DWORD access, DWORD disposition, DWORD flags = 0) {
        return call("CVNCreateFile", {cvn::com::Variant(name), cvn::com::Variant(static_cast<LONG>(access)),
                                      cvn::com::Variant(LONG(0)), cvn::com::Variant(static_cast<LONG>(disposition)),
                                      cvn::com::Variant(static_cast<LONG>(flags))});
    }
    LONG write(const void* p, LONG n, LONG* written = nullptr) {
        // No real count is -7, so a caller that sees it knows the object did not set the count.
        LONG w = -7;
        LONG r = call("CVNWriteFile", {address(p), cvn::com::Variant(n), cvn::com::Variant::ref(&w)});
        if (written) *written = w;
        return r;
    }
    // Uses the string's size, so NUL bytes inside it are written too.
    LONG write(const std::string& s, LONG* written = nullptr) { return write(s.data(), static_cast<LONG>(s.size()), written); }
    LONG read(void* p, LONG n, LONG* got) { return call("CVNReadFile", {address(p), cvn::com::Variant(n), cvn::com::Variant::ref(got)}); }
    LONG seek(LONG distance, DWORD method) {
        return call("CVNSetFilePointer", {cvn::com::Variant(distance), cvn::com::Variant(static_cast<LONG>(method))});
    }
    LONG size() { return call("CVNGetFileSize", {}); }
    LONG close() { return call("CVNCloseHandle", {}); }

private:
    cvn::com::ComPtr<IDispatch> disp_;
    cvn::com::ComPtr<ICDornet> early_;
    std::map<std::string, DISPID> ids_;
};

}  // namespace cvn::dornet::testing
