// Thread-affine message windows: how worker threads hand work to the thread
// that owns a component (its events fire there), as hidden windows and
// posted or sent messages do on Windows.
//
// A window belongs to the thread that created it; its procedure runs only on
// that thread, from the thread's run loop (GetMessage / PeekMessage +
// DispatchMessage, pump_messages, msg_wait_any) or from a sent message.
//   PostMessage       queues a message (any thread).
//   SendMessage       calls the procedure directly on the owner's own thread;
//                     from another thread it waits until the owner's run
//                     loop has handled it. send_message() also gives up when
//                     the caller's stop event is signalled first: a message
//                     not yet started is withdrawn (never handled later), one
//                     already running is waited for. So a worker that sends
//                     while the owner waits for it to stop never deadlocks,
//                     and no message is lost or handled twice. While waiting,
//                     a sender that owns windows itself handles the messages
//                     sent to them.
//   PeekMessage       takes pending messages of one window (or all) without
//                     waiting, optionally removing them.
//   SetTimer          WM_TIMER ticks, generated when due and no posted
//                     message is waiting (ticks never pile up); KillTimer
//                     stops it, and a tick not yet taken goes with it.
//   msg_wait_any      waits for one of several objects or for input (a
//                     message, a due timer or the descriptors of loop sources
//                     such as the thread's X11 connection), without polling.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>

#include <cvnkit/platform/event.h>
#include <cvnkit/platform/wintypes.h>

namespace cvn::platform {

// Window handles share the number space of X11 window ids, so a control's
// X11 window is its HWND; hidden windows get ids that no X server hands out.
using HWND = unsigned long;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_SETFOCUS = 0x0007;
inline constexpr UINT WM_KILLFOCUS = 0x0008;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_ERASEBKGND = 0x0014;
inline constexpr UINT WM_SHOWWINDOW = 0x0018;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
inline constexpr UINT WM_MBUTTONDOWN = 0x0207;
inline constexpr UINT WM_MBUTTONUP = 0x0208;
inline constexpr UINT WM_MBUTTONDBLCLK = 0x0209;
inline constexpr UINT WM_MOUSEWHEEL = 0x020A;
inline constexpr UINT WM_USER = 0x0400;

// wParam bits of mouse messages.
inline constexpr WPARAM MK_LBUTTON = 0x0001;
inline constexpr WPARAM MK_RBUTTON = 0x0002;
inline constexpr WPARAM MK_SHIFT = 0x0004;
inline constexpr WPARAM MK_CONTROL = 0x0008;
inline constexpr WPARAM MK_MBUTTON = 0x0010;

inline constexpr WPARAM SIZE_RESTORED = 0;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

inline constexpr UINT USER_TIMER_MINIMUM = 10;

constexpr LPARAM MAKELPARAM(int low, int high) {
    return static_cast<LPARAM>(static_cast<std::uint32_t>((low & 0xFFFF) | ((high & 0xFFFF) << 16)));
}
constexpr WPARAM MAKEWPARAM(int low, int high) {
    return static_cast<WPARAM>(static_cast<std::uint32_t>((low & 0xFFFF) | ((high & 0xFFFF) << 16)));
}
constexpr int LOWORD(std::uintptr_t v) { return static_cast<int>(v & 0xFFFF); }
constexpr int HIWORD(std::uintptr_t v) { return static_cast<int>((v >> 16) & 0xFFFF); }
// Signed coordinates of mouse messages (GET_X_LPARAM / GET_Y_LPARAM).
constexpr int GET_X_LPARAM(LPARAM v) { return static_cast<std::int16_t>(v & 0xFFFF); }
constexpr int GET_Y_LPARAM(LPARAM v) { return static_cast<std::int16_t>((v >> 16) & 0xFFFF); }
constexpr int GET_WHEEL_DELTA_WPARAM(WPARAM v) { return static_cast<std::int16_t>((v >> 16) & 0xFFFF); }
constexpr int GET_KEYSTATE_WPARAM(WPARAM v) { return static_cast<int>(v & 0xFFFF); }

using WindowProc = std::function<LRESULT(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)>;

// A hidden window owned by the calling thread; 0 only while the thread exits.
HWND create_message_window(WindowProc proc);
// Messages, timers and sends for an id that exists elsewhere (a control's
// X11 window); 0 when the id is already a window.
HWND attach_message_window(HWND id, WindowProc proc);
// Owner thread only: the procedure gets WM_DESTROY, then queued messages,
// timers and waiting senders of the window are dropped (senders see
// SendResult::no_window).
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
// The id of the thread that owns the window; 0 when there is none.
std::uint32_t window_thread(HWND hwnd);

// Owns a hidden window (destroyed with the object, on the owner thread).
class MessageWindow {
public:
    explicit MessageWindow(WindowProc proc) : hwnd_(create_message_window(std::move(proc))) {}
    ~MessageWindow() { DestroyWindow(hwnd_); }
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;
    HWND hwnd() const { return hwnd_; }

private:
    HWND hwnd_;
};

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exit_code);
// As PostMessage, but a message of the same window and number still queued
// takes the new parameters instead of a second entry (mouse moves, paints).
BOOL PostMessageCoalesced(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

enum class SendResult {
    handled,    // the procedure ran; *result holds its answer
    cancelled,  // the stop event came first; the message was withdrawn
    no_window,  // no such window, or it was destroyed before handling
};
SendResult send_message(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, Waitable* stop,
                        LRESULT* result = nullptr);
// Without a stop event: 0 when the window does not exist.
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Run loop of the calling thread. hwnd 0 takes every window's messages; a
// range of 0, 0 every message. Sent messages waiting for this thread are
// handled first, and loop sources are drained into their windows' queues.
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove);
// Waits for a message; FALSE once WM_QUIT is taken.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT min, UINT max);
BOOL TranslateMessage(const MSG* msg);
// Calls the window's procedure (owner thread only); 0 for unknown windows.
LRESULT DispatchMessage(const MSG* msg);

// Timers of windows of the calling thread. The period is clamped to at least
// USER_TIMER_MINIMUM ms; setting an existing id restarts it. 0 on failure.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, void* reserved = nullptr);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// MsgWaitForMultipleObjects: the index of the first signalled object
// (consumed as wait_any does), objs.size() when input is waiting for this
// thread's run loop, kWaitTimeout, or kWaitFailed. At most
// kMaxWaitObjects - 1 objects.
int msg_wait_any(std::span<Waitable* const> objs, int timeoutMs);
int msg_wait_any(std::initializer_list<Waitable*> objs, int timeoutMs);
// Handles everything pending now; false when WM_QUIT was taken (it stays
// posted for the outer loop).
bool pump_messages();
// Waits for the object while handling messages; false on time-out.
bool wait_pumping(Waitable& object, int timeoutMs);
// GetMessage / DispatchMessage until WM_QUIT; the exit code.
int run_message_loop();

// Another input of a thread's run loop: a descriptor the loop waits on next
// to messages and objects. pending() says input is already queued (nothing
// to wait for); dispatch() handles what is there without blocking and is
// false when the source is dead (it is then dropped).
class LoopSource {
public:
    virtual ~LoopSource() = default;
    virtual int fd() const = 0;
    virtual bool pending() = 0;
    virtual bool dispatch() = 0;
};
// For the calling thread's loop; the source must outlive its registration.
void add_loop_source(LoopSource* source);
void remove_loop_source(LoopSource* source);

}  // namespace cvn::platform
