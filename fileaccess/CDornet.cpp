#include "CDornet.h"

#include <cvnkit/platform/bstr.h>
#include <cvnkit/platform/errors.h>
#include <cvnkit/platform/registry.h>
#include <cvnkit/platform/trace.h>

#include <algorithm>
#include <climits>

namespace cvn::dornet {

using namespace cvn::com;
using namespace cvn::platform;

namespace {

LazySettings read_settings() {
    LazySettings s;
    auto value = [](const char* name) { return reg_get_dword(HKEY_LOCAL_MACHINE, kSettingsKey, name); };
    s.timeout_ms = static_cast<int>(std::clamp<DWORD>(value("LazyWriteTimeout").value_or(kDefaultLazyWriteTimeout), 1,
                                                      INT_MAX));
    s.size = std::min<DWORD>(value("LazyWriteSize").value_or(kDefaultLazyWriteSize), kMaxLazyWriteSize);
    s.block_size = std::min<std::size_t>(value("LazyWriteBlockSize").value_or(0), kLazyBufferBytes);
    return s;
}

}  // namespace

const DispatchTable& CDornet::dispatch_table() {
    using D = Disp<CDornet>;
    static constexpr Member members[] = {
        D::retval_method<&CDornet::CVNCreateFile>(
            DISPID_DORNET_CREATEFILE, "CVNCreateFile",
            "FileName,DesiredAccess,ShareMode,CreationDisposition,FlagsAndAttributes,RetVal"),
        D::retval_method<&CDornet::CVNCloseHandle>(DISPID_DORNET_CLOSEHANDLE, "CVNCloseHandle", "RetVal"),
        D::retval_method<&CDornet::CVNReadFile>(DISPID_DORNET_READFILE, "CVNReadFile",
                                                "Buff,NumberOfBytesToRead,NumberOfBytesRead,RetVal"),
        D::retval_method<&CDornet::CVNWriteFile>(DISPID_DORNET_WRITEFILE, "CVNWriteFile",
                                                 "Buff,NumberOfBytesToWrite,NumberOfBytesWritten,RetVal"),
        D::retval_method<&CDornet::CVNSetFilePointer>(DISPID_DORNET_SETFILEPOINTER, "CVNSetFilePointer",
                                                      "DistanceToMove,MoveMethod,RetVal"),
        D::retval_method<&CDornet::CVNGetFileSize>(DISPID_DORNET_GETFILESIZE, "CVNGetFileSize", "RetVal"),
        D::propget<&CDornet::get_LastError>(DISPID_DORNET_LASTERROR, "LastError"),
    };
    static constexpr NameAlias aliases[] = {{"get_LastError", DISPID_DORNET_LASTERROR}};
    static const DispatchTable table{ICDornet::iid, members, {.named_args = false, .deref_variants = true}, aliases};
    return table;
}

CDornet::CDornet() : lazy_(read_settings()) {}

CDornet::~CDornet() {
    if (file_.is_open()) finish_file();
}

DWORD CDornet::finish_file() {
    DWORD lost = 0;
    if (lazy()) {
        writer_->stop();
        lost = writer_->lost_error();
    }
    const DWORD closed = file_.close();
    if (lost) trace("Dornet: %s closed with bytes that were never written (error %u)", name_.c_str(),
                    static_cast<unsigned>(lost));
    return lost ? lost : closed;
}

HRESULT CDornet::CVNCreateFile(BSTR FileName, LONG DesiredAccess, LONG ShareMode, LONG CreationDisposition,
                               LONG FlagsAndAttributes, LONG* RetVal) {
    if (!RetVal) return E_POINTER;
    *RetVal = INVALID_HANDLE_VALUE;
    if (file_.is_open()) finish_file();
    const std::u16string_view wide = bstr_view(FileName);
    if (wide.size() > kMaxFileNameChars) {
        // Never cut: a shortened name would be another file.
        fail(ERROR_FILENAME_EXCED_RANGE);
        return S_OK;
    }
    if (wide.find(u'\0') != std::u16string_view::npos) {
        // The system's paths end at the first NUL: the rest would be dropped.
        fail(ERROR_INVALID_NAME);
        return S_OK;
    }
    name_ = utf8_from_bstr(FileName, wide.size());
    access_ = static_cast<DWORD>(DesiredAccess);
    share_ = static_cast<DWORD>(ShareMode);
    disposition_ = static_cast<DWORD>(CreationDisposition);
    const bool want_lazy = static_cast<DWORD>(FlagsAndAttributes) & FILE_FLAG_OVERLAPPED;
    // Lazy files are opened plain: every other flag and attribute goes too.
    flags_ = want_lazy ? 0 : static_cast<DWORD>(FlagsAndAttributes);
    const DWORD e = file_.open(name_, access_, share_, disposition_, flags_);
    if (e) {
        fail(e);
        return S_OK;
    }
    if (want_lazy) {
        if (!writer_) writer_ = std::make_unique<LazyWriter>(lazy_);
        writer_->start(&file_);
    }
    *RetVal = file_.handle();
    fail(0);
    return S_OK;
}

HRESULT CDornet::CVNCloseHandle(LONG* RetVal) {
    if (!RetVal) return E_POINTER;
    *RetVal = 0;
    if (!file_.is_open()) {
        // Nothing to close is no failure.
        fail(0);
        return S_OK;
    }
    const DWORD e = finish_file();
    *RetVal = e ? 0 : 1;
    fail(e);
    return S_OK;
}

HRESULT CDornet::CVNReadFile(std::uintptr_t Buff, LONG NumberOfBytesToRead, LONG* NumberOfBytesRead, LONG* RetVal) {
    if (!RetVal || !NumberOfBytesRead) return E_POINTER;
    *RetVal = 0;
    *NumberOfBytesRead = 0;
    if (!file_.is_open()) return fail(ERROR_INVALID_HANDLE), S_OK;
    if (NumberOfBytesToRead < 0) return fail(ERROR_INVALID_PARAMETER), S_OK;
    if (!Buff && NumberOfBytesToRead > 0) return fail(ERROR_NOACCESS), S_OK;
    settle();
    std::size_t done = 0;
    const DWORD e = file_.read(reinterpret_cast<void*>(Buff), static_cast<std::size_t>(NumberOfBytesToRead), &done);
    *NumberOfBytesRead = static_cast<LONG>(done);
    *RetVal = e ? 0 : 1;
    fail(e);
    return S_OK;
}

HRESULT CDornet::CVNWriteFile(std::uintptr_t Buff, LONG NumberOfBytesToWrite, LONG* NumberOfBytesWritten,
                              LONG* RetVal) {
    if (!RetVal || !NumberOfBytesWritten) return E_POINTER;
    *RetVal = 0;
    *NumberOfBytesWritten = 0;
    // Without a file the error of the last call stays readable: a host that
    // writes on after a failed open still finds why the open failed.
    if (!file_.is_open()) return S_OK;
    if (NumberOfBytesToWrite < 0) return fail(ERROR_INVALID_PARAMETER), S_OK;
    if (!Buff && NumberOfBytesToWrite > 0) return fail(ERROR_NOACCESS), S_OK;
    const auto n = static_cast<std::size_t>(NumberOfBytesToWrite);
    const void* data = reinterpret_cast<const void*>(Buff);
    if (!lazy()) {
        std::size_t done = 0;
        const DWORD e = file_.write(data, n, &done);
        *NumberOfBytesWritten = static_cast<LONG>(done);
        *RetVal = e ? 0 : 1;
        fail(e);
        return S_OK;
    }
    if (n > kLazyBufferBytes) {
        trace("Dornet: Write buffer too big %zu", n);
        *RetVal = -1;
        fail(ERROR_INVALID_PARAMETER);
        return S_OK;
    }
    writer_->append(data, n);
    *NumberOfBytesWritten = NumberOfBytesToWrite;
    if (const DWORD e = writer_->take_error()) {
        trace("Dornet: Error %u received during write to %s", static_cast<unsigned>(e), name_.c_str());
        fail(e);
        return S_OK;
    }
    *RetVal = NumberOfBytesToWrite;
    fail(0);
    return S_OK;
}

HRESULT CDornet::CVNSetFilePointer(LONG DistanceToMove, LONG MoveMethod, LONG* RetVal) {
    if (!RetVal) return E_POINTER;
    *RetVal = -1;
    if (!file_.is_open()) return fail(ERROR_INVALID_HANDLE), S_OK;
    settle();
    DWORD position = 0;
    const DWORD e = file_.seek(DistanceToMove, static_cast<DWORD>(MoveMethod), &position);
    if (!e) *RetVal = static_cast<LONG>(position);
    fail(e);
    return S_OK;
}

HRESULT CDornet::CVNGetFileSize(LONG* RetVal) {
    if (!RetVal) return E_POINTER;
    *RetVal = -1;
    if (!file_.is_open()) return fail(ERROR_INVALID_HANDLE), S_OK;
    settle();
    DWORD size = 0;
    const DWORD e = file_.size(&size);
    if (!e) *RetVal = static_cast<LONG>(size);
    fail(e);
    return S_OK;
}

HRESULT CDornet::get_LastError(LONG* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = static_cast<LONG>(last_error_);
    return S_OK;
}

}  // namespace cvn::dornet
