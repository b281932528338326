// PTZ by mouse: a left click aims the camera, the wheel zooms, through the
// camera query object; with the fisheye dewarping filter they steer its
// views instead. The commands themselves come from PtzMouse.
#include "CSorbin.h"

#include <cvnkit/platform/msgwindow.h>

#include <atomic>

#include "test_seams.h"

namespace cvn::sorbin {

using namespace cvn::platform;
using cvn::com::Variant;

namespace {

std::atomic<SorbinQueryFactory> g_queryFactory{nullptr};

// IBrisel members by dispid.
constexpr DISPID kBriselBrand = 1, kBriselExecute = 3, kBriselDispatcher = 10, kBriselProxy = 12;

// The picture size is read under the render mutex, which a frame being
// decoded holds; a click that cannot have it in this time steers nothing.
constexpr int kPictureWaitMs = 500;

}  // namespace

bool CSorbin::PtzViewNow(PtzView* view) {
    const SIZE client = window_size();
    view->brand = m_brand;
    view->url = m_ptzUrl.utf8();
    view->media_url = m_mediaUrl.utf8();
    view->right = client.cx;
    view->bottom = client.cy;
    if (!m_renderMutex.lock(kPictureWaitMs)) return false;
    MutexHold render(m_renderMutex);
    view->picture_width = m_video.header().bmiHeader.biWidth;
    view->picture_height = m_video.header().bmiHeader.biHeight;
    return true;
}

void CSorbin::OnPtzClick(LPARAM lParam) {
    PtzView view;
    if (!PtzViewNow(&view)) return;
    int x = LOWORD(static_cast<std::uintptr_t>(lParam));
    const int y = HIWORD(static_cast<std::uintptr_t>(lParam));
    if (m_flipVertical) x = view.right - x;
    if (!PtzUsable(view)) {
        TraceLine("PTZ click ignored: window %dx%d, picture %dx%d\n", view.right, view.bottom, view.picture_width,
                  view.picture_height);
        return;
    }
    if (std::optional<cvn::lumeral::HemisphericProps> fisheye = FisheyeRecord()) {
        if (HemisphericReaim(*fisheye, view, x, y)) SetFisheyeRecord(*fisheye);
        return;
    }
    if (std::optional<PtzCommand> command = PtzClick(view, x, y)) SendPtz(*command);
}

void CSorbin::OnPtzWheel(WPARAM wParam) {
    const int delta = GET_WHEEL_DELTA_WPARAM(wParam);
    if (delta == 0) return;
    PtzView view;
    if (!PtzViewNow(&view)) return;
    if (!PtzUsable(view)) {
        TraceLine("PTZ wheel ignored: window %dx%d, picture %dx%d\n", view.right, view.bottom, view.picture_width,
                  view.picture_height);
        return;
    }
    if (std::optional<cvn::lumeral::HemisphericProps> fisheye = FisheyeRecord()) {
        if (HemisphericZoom(*fisheye, view, delta)) SetFisheyeRecord(*fisheye);
        return;
    }
    if (std::optional<PtzCommand> command = PtzWheel(view, delta)) SendPtz(*command);
}

void CSorbin::OnPtzFollowUp() {
    KillTimer(hwnd(), kTimerPtzFollowUp);
    if (m_ptzFollowUp.empty()) return;
    PtzCommand stop;
    stop.url = std::move(m_ptzFollowUp);
    m_ptzFollowUp.clear();
    SendPtz(stop);
}

// The query object runs the command on its worker and returns at once; its
// outcome is not looked at (a camera that does not move is seen on screen).
// A command with a follow-up arms the follow-up timer first.
void CSorbin::SendPtz(const PtzCommand& command) {
    if (!command.follow_up.empty()) {
        m_ptzFollowUp = command.follow_up;
        SetTimer(hwnd(), kTimerPtzFollowUp, command.follow_up_ms);
    }
    IDispatch* q = QueryObject();
    if (!q) {
        TraceLine("PTZ command dropped: no camera query object\n");
        return;
    }
    Variant ignored;
    if (command.query_brand)
        cvn::com::invoke(q, kBriselBrand, DISPATCH_PROPERTYPUT, {Variant(static_cast<LONG>(*command.query_brand))},
                         &ignored);
    cvn::com::invoke(q, kBriselProxy, DISPATCH_PROPERTYPUT, {Variant(m_httpProxy.get())}, &ignored);
    cvn::com::invoke(q, kBriselDispatcher, DISPATCH_PROPERTYPUT, {Variant(m_dispatcher.get())}, &ignored);
    const HRESULT hr = cvn::com::invoke(q, kBriselExecute, DISPATCH_METHOD, {Variant(command.url)}, &ignored);
    if (FAILED(hr)) TraceLine("PTZ command not started (0x%08X)\n", static_cast<unsigned>(hr));
}

// The fisheye dewarping filter's record while that filter is installed.
std::optional<cvn::lumeral::HemisphericProps> CSorbin::FisheyeRecord() { return m_video.filters().HemisphericBlock(); }
void CSorbin::SetFisheyeRecord(const cvn::lumeral::HemisphericProps& props) {
    m_video.filters().SteerHemispheric(props);
}

IDispatch* CSorbin::TestQueryObject() {
    const SorbinQueryFactory factory = g_queryFactory.load();
    return factory ? factory() : nullptr;
}

}  // namespace cvn::sorbin

#if CVN_SORBIN_TEST_SEAMS
extern "C" __attribute__((visibility("default"))) void SorbinTestSetQueryFactory(SorbinQueryFactory factory) {
    cvn::sorbin::g_queryFactory = factory;
}
#endif
