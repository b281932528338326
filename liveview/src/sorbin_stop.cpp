// The ordered teardown of the pipeline. Safe while the connection thread is
// still inside the streamer's Connect, the parser's delivery thread inside
// the frame handler, and messages of the pipeline wait in the queue.
#include "CSorbin.h"

#include <cvnkit/platform/msgwindow.h>

namespace cvn::sorbin {

using namespace cvn::platform;

void CSorbin::StopPipeline() {
    m_stopFlag = true;
    // From here every message the running pipeline posted, or still posts
    // while it winds down, is stale.
    m_video.Retire();
    TraceLine("Stopping\n");
    if (const HWND window = m_window.load()) {
        KillTimer(window, kTimerReconnect);
        KillTimer(window, kTimerTalkback);
        KillTimer(window, kTimerPtzFollowUp);
    }
    m_stopEvent.set();

    TraceLine("Waiting for _Sampleproccesing\n");
    m_renderMutex.lock();
    MutexHold render(m_renderMutex);
    TraceLine("_Sampleproccesing done\n");

    TraceLine("Stopping audio\n");
    m_talk.Stop();
    TraceLine("Audio Stopped\n");

    if (m_haveConnThread) {
        if (m_video.parser()) {
            TraceLine("Stopping Parser\n");
            m_video.StopParser();
            TraceLine("Stopped Parser\n");
        }
        TraceLine("Waiting for connectevt %p\n", static_cast<void*>(&m_connectEvent));
        m_connectEvent.wait();
        TraceLine("connectevt\n");

        TraceLine("Waiting for connth\n");
        const int first = wait_any({&m_connThread.done(), &m_startTimer}, kInfinite);
        TraceLine("Connth %d\n", first);

        if (m_sound.has_renderer()) {
            m_sound.StopRenderer();
            TraceLine("Stopped audio render\n");
        }
        m_sound.DisconnectSecond();
        TraceLine("Disconnected BelroStreamer\n");
        m_video.Disconnect();
        TraceLine("Disconnected Tarnel\n");

        if (first != 0) {
            TraceLine("Waiting for connectthread\n");
            m_connThread.join();
            TraceLine("connectthread\n");
        }
        m_connThread.join();
        m_haveConnThread = false;
        m_video.ClearStreamerCallbacks();
    }

    TraceLine("Waiting For Message\n");
    DrainMessages();
    TraceLine("Message Cleaned\n");

    m_video.Release();
    m_sound.Release();
    m_streaming = false;
    m_wasVisible = true;
    m_video.ReleaseStreamer();
    TraceLine("Stopped\n");
}

// Runs what is queued for the control window until the pending new-image
// message, which is dropped (its frame handler has left through the stop
// event). Connection messages of the stopped pipeline are dropped too:
// dispatched here, a break would stop again and re-arm the reconnect timer
// for a control the host has just stopped.
void CSorbin::DrainMessages() {
    const HWND window = m_window.load();
    if (!window || m_imageHandled.is_set()) return;
    MSG msg;
    while (PeekMessage(&msg, window, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_NEW_IMAGE) {
            m_imageHandled.set();
            break;
        }
        if ((msg.message == WM_CONNECTION_FAILED || msg.message == WM_CONNECTION_BROKEN) &&
            !IsCurrent(msg.wParam))
            continue;
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
}

}  // namespace cvn::sorbin
