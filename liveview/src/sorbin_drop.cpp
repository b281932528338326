// OLE drops on the control window: the control does not read the data; it
// hands the host the drag's data through its CDataObj in OLEDragOver and
// OLEDragDrop, and the host may change the effect.
#include "CSorbin.h"

namespace cvn::sorbin {

using namespace cvn::com;

void CSorbin::RegisterDrop() {
    // A second registration of the window fails harmlessly.
    if (m_dropRegistered || !hwnd()) return;
    const HRESULT hr = RegisterDragDrop(hwnd(), static_cast<IDropTarget*>(this));
    if (SUCCEEDED(hr)) m_dropRegistered = true;
    else TraceLine("RegisterDragDrop failed (0x%08X)\n", static_cast<unsigned>(hr));
}

// Whatever OLEDropMode says now: a registration left behind would keep the
// control alive (it holds a reference) and name a window that is gone.
void CSorbin::RevokeDrop() {
    if (!m_dropRegistered) return;
    RevokeDragDrop(hwnd());
    m_dropRegistered = false;
    if (m_dataObj) m_dataObj->Forget();
}

void CSorbin::FireDrag(DISPID event, POINTL pt, DWORD* effect) {
    LONG value = effect ? static_cast<LONG>(*effect) : 0;
    Variant byRef;
    VARIANT& ref = byRef;
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = &value;
    IDispatch* data = m_dataObj ? static_cast<IDispatch*>(m_dataObj.get()) : nullptr;
    const auto x = static_cast<FLOAT>(pt.x), y = static_cast<FLOAT>(pt.y);
    if (event == DISPID_OLEDragOver)
        fire_event(event, {Variant(data), byRef, Variant(SHORT(0)), Variant(SHORT(0)), Variant(x), Variant(y),
                           Variant(SHORT(0))});
    else
        fire_event(event, {Variant(data), byRef, Variant(SHORT(0)), Variant(SHORT(0)), Variant(x), Variant(y)});
    if (effect) *effect = static_cast<DWORD>(value);
}

HRESULT CSorbin::DragEnter(IDataObject* data, DWORD, POINTL, DWORD*) {
    if (m_dataObj) m_dataObj->Take(data);
    return S_OK;
}

HRESULT CSorbin::DragOver(DWORD, POINTL pt, DWORD* effect) {
    FireDrag(DISPID_OLEDragOver, pt, effect);
    return S_OK;
}

HRESULT CSorbin::DragLeave() {
    if (m_dataObj) m_dataObj->Forget();
    return S_OK;
}

HRESULT CSorbin::Drop(IDataObject* data, DWORD, POINTL pt, DWORD* effect) {
    if (m_dataObj) m_dataObj->Take(data);
    FireDrag(DISPID_OLEDragDrop, pt, effect);
    if (m_dataObj) m_dataObj->Forget();
    return S_OK;
}

}  // namespace cvn::sorbin
