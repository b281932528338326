// Drop target registration and memory blocks: what RegisterDragDrop and
// RevokeDragDrop answer, and the blocks' sizes and release.
#include <gtest/gtest.h>

#include <cstring>

#include <cvnkit/platform/control.h>
#include <cvnkit/platform/dragdrop.h>
#include <cvnkit/platform/x11window.h>

using cvn::com::ComObject;
using cvn::com::ComPtr;

namespace {

// Checks drop target registration against a real X window, and how a global memory block fares
// when a storage medium takes it over. The target's methods simply succeed, because no drag takes
// place here: it exists to be registered and to have its references counted. The registration test
// stops at once if the thread has no X connection.
class CountingTarget : public IDropTarget {
public:
    using interfaces = cvn::com::Interfaces<IDropTarget>;
    HRESULT DragEnter(IDataObject*, DWORD, POINTL, DWORD*) override { return S_OK; }
    HRESULT DragOver(DWORD, POINTL, DWORD*) override { return S_OK; }
    HRESULT DragLeave() override { return S_OK; }
    HRESULT Drop(IDataObject*, DWORD, POINTL, DWORD*) override { return S_OK; }
};

// Release returns the count that is left, so the pair reads the current count and leaves it
// unchanged.
ULONG refs(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

TEST(DragDrop, RegistrationHoldsTheTargetUntilRevoked) {
    auto conn = cvn::com::thread_x11_connection();
    ASSERT_TRUE(conn) << "no X server";
    auto window = cvn::platform::X11Window::create(conn, {});
    ComPtr<CountingTarget> target;
    ComObject<CountingTarget>::create(&target);
    const ULONG before = refs(target.get());

    EXPECT_EQ(RegisterDragDrop(window->id(), nullptr), E_INVALIDARG);
    EXPECT_EQ(RegisterDragDrop(0, target.get()), DRAGDROP_E_INVALIDHWND);
    EXPECT_EQ(RegisterDragDrop(0x7FFFFFF0, target.get()), DRAGDROP_E_INVALIDHWND);  // no such window
    EXPECT_EQ(RevokeDragDrop(window->id()), DRAGDROP_E_NOTREGISTERED);

    ASSERT_EQ(RegisterDragDrop(window->id(), target.get()), S_OK);
    EXPECT_TRUE(IsDropTargetRegistered(window->id()));
    EXPECT_EQ(refs(target.get()), before + 1);
    // The refused second registration must not keep a reference: after a single revoke the count
    // has to be back at its starting value.
    EXPECT_EQ(RegisterDragDrop(window->id(), target.get()), DRAGDROP_E_ALREADYREGISTERED);
    EXPECT_EQ(RevokeDragDrop(window->id()), S_OK);
    EXPECT_FALSE(IsDropTargetRegistered(window->id()));
    EXPECT_EQ(refs(target.get()), before);
}

TEST(DragDrop, BlocksKeepTheirSizeAndGoWithTheirMedium) {
    HGLOBAL h = GlobalAlloc(GHND, 5);
    ASSERT_TRUE(h);
    EXPECT_EQ(GlobalSize(h), 5u);
    const auto* p = static_cast<const unsigned char*>(GlobalLock(h));
    EXPECT_EQ(std::memcmp(p, "\0\0\0\0\0", 5), 0);
    GlobalUnlock(h);
    // With a null pUnkForRelease the medium owns the block, so ReleaseStgMedium frees it and h
    // must not be used afterwards.
    STGMEDIUM m{TYMED_HGLOBAL, h, nullptr};
    ReleaseStgMedium(&m);
    EXPECT_EQ(m.hGlobal, nullptr);
    EXPECT_EQ(m.tymed, TYMED_NULL);
    EXPECT_EQ(GlobalSize(nullptr), 0u);
    EXPECT_EQ(GlobalLock(nullptr), nullptr);
}

}  // namespace
