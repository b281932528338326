// The file access component "Dornet.Dornet.1": the Win32 file calls for one
// file at a time, for automation hosts in the same process, with optional
// lazy writing (FILE_FLAG_OVERLAPPED in the flags): writes are copied into
// memory and a writer thread puts them on disk in large pieces.
//
// Buffers are addresses in the host's own process. The interface takes them
// as uintptr_t; through IDispatch they arrive as VT_I4 (enough only for
// addresses below 2 GiB) or as VT_I8 / VT_UI8.
#pragma once

#include <cvnkit/platform/com.h>
#include <cvnkit/platform/dispatch.h>

#include <cstdint>

namespace cvn::dornet {

inline constexpr CLSID CLSID_Dornet = cvn::com::guid("8130A9F2-B93B-4089-9CCB-B31315A433C2");

// The Win32 values callers pass.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD GENERIC_ALL = 0x10000000u;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr LONG INVALID_HANDLE_VALUE = -1;

// The lazy-writing buffer and the settings that steer it.
inline constexpr std::size_t kLazyBufferBytes = 2097152;
inline constexpr const char* kSettingsKey = "software\\corvane\\Sorbin";
inline constexpr DWORD kDefaultLazyWriteTimeout = 5000;
inline constexpr DWORD kDefaultLazyWriteSize = 524288;
inline constexpr DWORD kMaxLazyWriteSize = 1048576;
inline constexpr std::size_t kMaxFileNameChars = 259;

enum DornetDispid : DISPID {
    DISPID_DORNET_CREATEFILE = 1,
    DISPID_DORNET_CLOSEHANDLE = 2,
    DISPID_DORNET_READFILE = 3,
    DISPID_DORNET_WRITEFILE = 4,
    DISPID_DORNET_SETFILEPOINTER = 5,
    DISPID_DORNET_GETFILESIZE = 6,
    DISPID_DORNET_LASTERROR = 7,
};

}  // namespace cvn::dornet

struct ICDornet : IDispatch {
    static constexpr IID iid = cvn::com::guid("19E74BD3-B190-484C-A183-2F876A677393");
    using base = IDispatch;
    // RetVal: the handle, INVALID_HANDLE_VALUE (-1) on failure.
    virtual HRESULT CVNCreateFile(BSTR FileName, LONG DesiredAccess, LONG ShareMode, LONG CreationDisposition,
                                  LONG FlagsAndAttributes, LONG* RetVal) = 0;
    // RetVal non-zero when the file was closed with every byte written.
    virtual HRESULT CVNCloseHandle(LONG* RetVal) = 0;
    virtual HRESULT CVNReadFile(std::uintptr_t Buff, LONG NumberOfBytesToRead, LONG* NumberOfBytesRead,
                                LONG* RetVal) = 0;
    // Direct: RetVal non-zero on success. Lazy: the bytes accepted, 0 after
    // a writer error (reported once), -1 for a block over 2 MiB.
    virtual HRESULT CVNWriteFile(std::uintptr_t Buff, LONG NumberOfBytesToWrite, LONG* NumberOfBytesWritten,
                                 LONG* RetVal) = 0;
    // RetVal: the new position (low 32 bits), -1 on failure.
    virtual HRESULT CVNSetFilePointer(LONG DistanceToMove, LONG MoveMethod, LONG* RetVal) = 0;
    virtual HRESULT CVNGetFileSize(LONG* RetVal) = 0;
    // The Windows error code of the last call, 0 after success.
    virtual HRESULT get_LastError(LONG* pVal) = 0;
};
