// CDornet: the file access object. One file at a time, opened directly or,
// with FILE_FLAG_OVERLAPPED, with a LazyWriter in front of its writes.
#pragma once

#include <cvnkit/dornet.h>

#include "LazyWriter.h"
#include "Win32File.h"

#include <cvnkit/platform/dispatch.h>

#include <memory>
#include <string>

namespace cvn::dornet {

class CDornet : public cvn::com::DispatchImpl<CDornet, ICDornet>, public cvn::com::ClassInfoImpl<CDornet> {
public:
    using interfaces = cvn::com::Interfaces<ICDornet, IProvideClassInfo2, cvn::com::IDispatchTables>;

    CDornet();
    ~CDornet();

    static const cvn::com::DispatchTable& dispatch_table();

    HRESULT CVNCreateFile(BSTR FileName, LONG DesiredAccess, LONG ShareMode, LONG CreationDisposition,
                          LONG FlagsAndAttributes, LONG* RetVal) override;
    HRESULT CVNCloseHandle(LONG* RetVal) override;
    HRESULT CVNReadFile(std::uintptr_t Buff, LONG NumberOfBytesToRead, LONG* NumberOfBytesRead, LONG* RetVal) override;
    HRESULT CVNWriteFile(std::uintptr_t Buff, LONG NumberOfBytesToWrite, LONG* NumberOfBytesWritten,
                         LONG* RetVal) override;
    HRESULT CVNSetFilePointer(LONG DistanceToMove, LONG MoveMethod, LONG* RetVal) override;
    HRESULT CVNGetFileSize(LONG* RetVal) override;
    HRESULT get_LastError(LONG* pVal) override;

private:
    // Closes the open file (writer first); the Windows error, 0 when every
    // byte reached the file and the close succeeded.
    DWORD finish_file();
    // Before anything that looks at the file: the buffered bytes go in first.
    void settle() {
        if (lazy()) writer_->drain();
    }
    bool lazy() const { return writer_ && writer_->running(); }
    void fail(DWORD error) { last_error_ = error; }

    Win32File file_;
    std::string name_;
    DWORD access_ = 0, share_ = 0, disposition_ = 0, flags_ = 0;
    DWORD last_error_ = 0;
    LazySettings lazy_;
    // Made at the first lazy file and kept: its buffers serve every later one.
    std::unique_ptr<LazyWriter> writer_;
};

}  // namespace cvn::dornet
