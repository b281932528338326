// The broadcast messenger component "Pavesk.Pavesk.1": programs on one
// machine pass small typed messages to each other as loop-back UDP broadcast
// datagrams. Hosts create it by ProgID or CLSID and drive it through IPavesk
// (early or late bound); received messages arrive as OnMessageReceived on
// the thread that created the object, while that thread runs a message loop.
#pragma once

#include <cvnkit/platform/com.h>
#include <cvnkit/platform/dispatch.h>

namespace cvn::pavesk {

inline constexpr CLSID CLSID_Pavesk = cvn::com::guid("60954BCC-3D07-4D3D-AE7C-907239B6A386");
inline constexpr IID DIID__IPaveskEvents = cvn::com::guid("97470BB2-3417-4276-8968-38970FF902E7");

inline constexpr LONG kDefaultPort = 45132;

// DISPIDs of IPavesk and of the event interface.
enum PaveskDispid : DISPID {
    DISPID_PAVESK_PORT = 1,
    DISPID_PAVESK_REGISTER = 2,
    DISPID_PAVESK_UNREGISTER = 3,
    DISPID_PAVESK_SEND = 4,
};
inline constexpr DISPID DISPID_ONMESSAGERECEIVED = 1;

}  // namespace cvn::pavesk

struct IPavesk : IDispatch {
    static constexpr IID iid = cvn::com::guid("199A282B-C803-4016-ACDB-F3C4D3F6C757");
    using base = IDispatch;
    virtual HRESULT get_Port(LONG* pVal) = 0;
    // The low 16 bits are the port; used from the next send and the next
    // RegisterForMessageType on.
    virtual HRESULT put_Port(LONG newVal) = 0;
    // Starts receiving messages of this type (replacing an earlier type).
    virtual HRESULT RegisterForMessageType(LONG MsgType) = 0;
    virtual HRESULT UnregisterForMessages() = 0;
    // DataToSend: a byte array; at most its first 1024 bytes go out.
    // RetVal 0 sent, -1 failed.
    virtual HRESULT SendBroadcastMessage(LONG MsgType, VARIANT DataToSend, LONG* RetVal) = 0;
};

// The event interface: a dispinterface whose Invoke takes
// OnMessageReceived(I4 MsgType, VARIANT MsgData) with MsgData a byte array.
struct _IPaveskEvents : IDispatch {
    static constexpr IID iid = cvn::pavesk::DIID__IPaveskEvents;
    using base = IDispatch;
};
