// Components built only for the tests (see testcomponent.h).
#include "testcomponent.h"

#include <cvnkit/platform/comserver.h>
#include <cvnkit/platform/connpoint.h>
#include <cvnkit/platform/control.h>
#include <cvnkit/platform/msgwindow.h>
#include <cvnkit/platform/thread.h>

#include <cairo.h>

#include <atomic>
#include <memory>

using namespace cvn::com;
using namespace cvn::platform;

namespace cvntest {
namespace {

// Implements two COM classes, an automation object and a windowed control, and publishes both
// through one class table. Calls come in by member number through the dispatch tables, and events
// go out by the numbers in the event tables. Each class can run a worker thread that only posts
// WM_TICK to a window, whose message handler then fires the event. Before a worker is restarted or
// its object goes away, stop_ is set and the thread is joined, because the worker's lambda holds a
// plain this pointer.
struct ICalculator : IDispatch {
    static constexpr IID iid = IID_ICalculator;
    using base = IDispatch;
};

// Shared by both classes. The WPARAM carries the tick number, and LPARAM is unused.
constexpr UINT WM_TICK = WM_USER + 1;

// The hidden window, the worker and both connection points are members, so they live exactly as
// long as the object. The connection points hold a pointer back to it, and points_ holds pointers
// into it.
class Calculator : public DispatchImpl<Calculator, ICalculator>,
                   public ConnectionPointContainerImpl<Calculator>,
                   public ClassInfoImpl<Calculator> {
public:
    using interfaces = Interfaces<ICalculator, IConnectionPointContainer, IProvideClassInfo2, IDispatchTables>;
    static const DispatchTable& dispatch_table();
    static const DispatchTable& event_table();
    std::span<ConnectionPoint* const> connection_points() { return points_; }

    // Worker threads never fire: they post to the hidden window, whose
    // procedure fires on the object's thread.
    Calculator()
        : window_([this](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
              // events_ is declared after window_, so it does not exist yet while the window is
              // being built. The test for WM_TICK keeps other messages away from it, and that
              // message is posted only once StartTicks has run.
              if (m == WM_TICK) events_.fire(2, {Variant(static_cast<LONG>(w))});
              return 0;
          }) {}
    // The order matters: stop_ makes the loop end at its next check, join waits until the worker
    // no longer uses this, and only then are the event connections cleared. It also runs when
    // StartTicks was never called.
    void final_release() {
        stop_.set();
        worker_.join();
        events_.clear();
    }

    HRESULT get_Value(LONG* v) { *v = value_; return S_OK; }
    HRESULT put_Value(LONG v) { value_ = v; return S_OK; }
    HRESULT get_Label(BSTR* v) { *v = label_.copy(); return S_OK; }
    HRESULT put_Label(BSTR v) {
        label_ = Bstr::copy_of(v);
        // A null v is a valid way to clear the label. Only a non-null v that leaves a null copy
        // means that the allocation failed.
        return v && !label_.get() ? E_OUTOFMEMORY : S_OK;
    }
    HRESULT get_Enabled(VARIANT_BOOL* v) { *v = enabled_; return S_OK; }
    HRESULT put_Enabled(VARIANT_BOOL v) { enabled_ = v; return S_OK; }
    // Adds the stored value, a and an optional b. With value_ 10, a 2 and b the string "3", the
    // sum is 15; without b it is 12.
    HRESULT Add(LONG a, VARIANT b, LONG* sum) {
        LONG extra = 0;
        // Automation passes an omitted optional argument as VT_ERROR with this code. A VT_ERROR
        // with another code goes on to the conversion.
        if (!(b.vt == VT_ERROR && b.scode == DISP_E_PARAMNOTFOUND)) {
            Variant v;
            // Any conversion failure, an overflow included, is reported as a type mismatch, and
            // sum is not written.
            if (FAILED(VariantChangeType(&v, &b, 0, VT_I4))) return DISP_E_TYPEMISMATCH;
            extra = v.lVal;
        }
        *sum = value_ + a + extra;
        return S_OK;
    }
    // Division by zero is reported through status and not through the HRESULT; quotient and
    // remainder then keep what the caller put there. Otherwise the division truncates toward zero:
    // -7 by 2 gives quotient -3 and remainder -1.
    HRESULT Divide(LONG a, LONG b, LONG* quotient, LONG* remainder, LONG* status) {
        if (b == 0) {
            *status = -1;
            return S_OK;
        }
        *quotient = a / b;
        *remainder = a % b;
        *status = 0;
        return S_OK;
    }
    // VariantCopyInd follows a by-reference argument, so the caller gets a value of its own and
    // not a pointer into its arguments. It clears out first, so out must be an initialized
    // variant.
    HRESULT Echo(VARIANT v, VARIANT* out) { return VariantCopyInd(out, &v); }
    HRESULT Fire(LONG code, BSTR text) {
        // A null BSTR counts as an empty string in Automation, so sinks get u"" in its place. The
        // event fires on the calling thread, before Fire returns.
        events_.fire(1, {Variant(code), Variant(static_cast<const OLECHAR*>(text ? text : u""))});
        return S_OK;
    }
    // Starts a new run and ends the previous one first. Joining stops further posts, but ticks
    // already in the message queue are still delivered.
    HRESULT StartTicks(LONG count) {
        stop_.set();
        worker_.join();
        // Resetting before the join could hide the stop request from the old worker, and the join
        // would then wait for its full count.
        stop_.reset();
        const HWND target = window_.hwnd();
        worker_.start([this, target, count] {
            // Posts 1 to count; a count of zero or less posts nothing. PostMessage does not wait
            // for the window's thread, so that thread can block in join without a deadlock.
            for (LONG i = 1; i <= count && !stop_.is_set(); ++i) PostMessage(target, WM_TICK, static_cast<WPARAM>(i), 0);
        });
        return S_OK;
    }

private:
    LONG value_ = 0;
    Bstr label_;
    VARIANT_BOOL enabled_ = VARIANT_FALSE;
    MessageWindow window_;
    Event stop_{true, false};
    Thread worker_;
    ConnectionPoint events_{this, DIID_CalculatorEvents};
    ConnectionPoint notify_{this, IID_IPropertyNotifySink};
    // Holds addresses of this object's own members, so the object must stay where it was built.
    ConnectionPoint* points_[2] = {&events_, &notify_};
};

// A getter and its setter share one number. Numbers and parameter order must agree with the list
// in testcomponent.h. The trailing 1 on Add marks its one optional argument, b.
const DispatchTable& Calculator::dispatch_table() {
    using D = Disp<Calculator>;
    static constexpr Member members[] = {
        D::propget<&Calculator::get_Value>(1, "Value"),
        D::propput<&Calculator::put_Value>(1, "Value"),
        D::propget<&Calculator::get_Label>(2, "Label"),
        D::propput<&Calculator::put_Label>(2, "Label"),
        D::propget<&Calculator::get_Enabled>(3, "Enabled"),
        D::propput<&Calculator::put_Enabled>(3, "Enabled"),
        D::retval_method<&Calculator::Add>(4, "Add", "a,b,sum", 1),
        D::retval_method<&Calculator::Divide>(5, "Divide", "a,b,quotient,remainder,status"),
        D::retval_method<&Calculator::Echo>(6, "Echo", "v,out"),
        D::method<&Calculator::Fire>(7, "Fire", "code,text"),
        D::method<&Calculator::StartTicks>(8, "StartTicks", "count"),
    };
    static const DispatchTable table{IID_ICalculator, members};
    return table;
}

// Each entry's types must match the arguments given to events_.fire: a number and a string for 1,
// a number for 2.
const DispatchTable& Calculator::event_table() {
    static constexpr Member members[] = {
        event<VT_I4, VT_BSTR>(1, "OnResult", "code,text"),
        event<VT_I4>(2, "OnTick", "n"),
    };
    static const DispatchTable table{DIID_CalculatorEvents, members};
    return table;
}

// ---------------------------------------------------------------- control

struct ITestControl : IDispatch {
    static constexpr IID iid = IID_ITestControl;
    using base = IDispatch;
};

class TestControl : public DispatchImpl<TestControl, ITestControl>, public Control<TestControl> {
public:
    using interfaces = ControlInterfaces<ITestControl>;
    static const ControlClass& control_class();
    static const DispatchTable& dispatch_table();
    static const DispatchTable& event_table();

    // Covers a control released while its worker still runs. When WM_DESTROY has already stopped
    // the worker, this repeats the same steps on a finished thread.
    void on_final_release() {
        stop_.set();
        worker_.join();
    }

    HRESULT get_Caption(BSTR* v) { *v = caption_.copy(); return S_OK; }
    // The value is stored before the notification, so a sink that reads the property back sees the
    // new one. The argument is the member number. No repaint is requested, as on_draw does not use
    // the caption.
    HRESULT put_Caption(BSTR v) { caption_ = Bstr::copy_of(v); fire_on_changed(1); return S_OK; }
    HRESULT get_Color(LONG* v) { *v = color_; return S_OK; }
    HRESULT put_Color(LONG v) {
        color_ = v;
        fire_on_changed(2);
        // on_draw paints with color_, so the window needs a repaint to show the change.
        invalidate();
        return S_OK;
    }
    HRESULT get_Flag(VARIANT_BOOL* v) { *v = flag_; return S_OK; }
    HRESULT put_Flag(VARIANT_BOOL v) { flag_ = v; fire_on_changed(3); return S_OK; }
    HRESULT get_Level(DOUBLE* v) { *v = level_; return S_OK; }
    HRESULT put_Level(DOUBLE v) { level_ = v; fire_on_changed(4); return S_OK; }
    // Maps true to VARIANT_TRUE, which is -1; assigning the bool directly would store 1.
    HRESULT UserMode(VARIANT_BOOL* v) {
        *v = ambient_user_mode(false) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // Fires OnTick from a window timer, so it needs a window. A count of 3 sends 1, 2 and 3. The
    // counter is tested after the event, so a count of zero or less still sends one tick.
    HRESULT Ticks(LONG count, LONG period) {
        if (!hwnd()) return E_UNEXPECTED;
        ticks_left_ = count;
        tick_ = 0;
        // Using the same timer number again replaces a running timer and does not add a second
        // one.
        SetTimer(hwnd(), 1, static_cast<UINT>(period));
        return S_OK;
    }
    HRESULT Notify(LONG count) {
        if (!hwnd()) return E_UNEXPECTED;
        stop_.set();
        worker_.join();
        stop_.reset();
        // The handle is read here, on the calling thread, and copied into the lambda, so the
        // worker does not ask the control for it.
        const HWND target = hwnd();
        worker_.start([this, target, count] {
            for (LONG i = 1; i <= count && !stop_.is_set(); ++i) PostMessage(target, WM_TICK, static_cast<WPARAM>(i), 0);
        });
        return S_OK;
    }

    // handled starts as true, so a case that returns claims the message. A case that breaks
    // reaches the end, where handled becomes false and the message is left to the caller.
    LRESULT on_message(UINT msg, WPARAM w, LPARAM l, bool& handled) {
        handled = true;
        switch (msg) {
        case WM_CREATE: fire_event(7, {}); return 0;
        case WM_SIZE:
            fire_event(1, {Variant(static_cast<LONG>(LOWORD(l))), Variant(static_cast<LONG>(HIWORD(l)))});
            invalidate();
            return 0;
        case WM_LBUTTONDOWN: mouse(2, 1, w, l); return 0;
        case WM_RBUTTONDOWN: mouse(2, 2, w, l); return 0;
        case WM_LBUTTONUP: mouse(3, 1, w, l); return 0;
        case WM_RBUTTONUP: mouse(3, 2, w, l); return 0;
        // Windows sends a double click as down, up, double click, up, so the second press arrives
        // here and not as another OnMouseDown.
        case WM_LBUTTONDBLCLK: mouse(4, 1, w, l); return 0;
        case WM_RBUTTONDBLCLK: mouse(4, 2, w, l); return 0;
        case WM_MOUSEWHEEL:
            // The wheel delta is signed, with 120 for one notch. This event has no button
            // argument, so it cannot go through mouse().
            fire_event(5, {Variant(static_cast<LONG>((GET_KEYSTATE_WPARAM(w) & MK_SHIFT) ? 4 : 0)),
                           Variant(static_cast<LONG>(GET_WHEEL_DELTA_WPARAM(w))),
                           Variant(static_cast<LONG>(LOWORD(l))), Variant(static_cast<LONG>(HIWORD(l)))});
            return 0;
        case WM_TIMER:
            // Timers with another number are left unhandled.
            if (w != 1) break;
            fire_event(6, {Variant(static_cast<LONG>(++tick_))});
            // For a count of 2, the first tick leaves 1 and the timer runs on; the second leaves 0
            // and stops it.
            if (--ticks_left_ <= 0) KillTimer(hwnd(), 1);
            return 0;
        case WM_TICK: fire_event(6, {Variant(static_cast<LONG>(w))}); return 0;
        case WM_DESTROY:
            // The worker posts to this window, so it has to end before the handle becomes invalid.
            stop_.set();
            worker_.join();
            return 0;
        default: break;
        }
        handled = false;
        return 0;
    }

    void on_draw(cairo_t* cr, const RECT& r) {
        // Red is the high byte, unlike in a Windows COLORREF. The default 0x2040C0 gives 32, 64
        // and 192, or about 0.13, 0.25 and 0.75 for cairo.
        cairo_set_source_rgb(cr, ((color_ >> 16) & 0xFF) / 255.0, ((color_ >> 8) & 0xFF) / 255.0, (color_ & 0xFF) / 255.0);
        cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        // Drawn after the fill, which would otherwise cover it.
        cairo_rectangle(cr, r.left, r.top, 16, 16);
        cairo_fill(cr);
    }

private:
    // As the live view reports buttons: 1 left, 2 right; shift 4 with Shift.
    void mouse(DISPID event, LONG button, WPARAM w, LPARAM l) {
        fire_event(event, {Variant(button), Variant(static_cast<LONG>((w & MK_SHIFT) ? 4 : 0)),
                           Variant(static_cast<LONG>(LOWORD(l))), Variant(static_cast<LONG>(HIWORD(l)))});
    }

    Bstr caption_;
    LONG color_ = 0x2040C0;
    VARIANT_BOOL flag_ = VARIANT_FALSE;
    DOUBLE level_ = 1.0;
    LONG ticks_left_ = 0;
    LONG tick_ = 0;
    Event stop_{true, false};
    Thread worker_;
};

const DispatchTable& TestControl::dispatch_table() {
    using D = Disp<TestControl>;
    static constexpr Member members[] = {
        D::propget<&TestControl::get_Caption>(1, "Caption"), D::propput<&TestControl::put_Caption>(1, "Caption"),
        D::propget<&TestControl::get_Color>(2, "Color"),     D::propput<&TestControl::put_Color>(2, "Color"),
        D::propget<&TestControl::get_Flag>(3, "Flag"),       D::propput<&TestControl::put_Flag>(3, "Flag"),
        D::propget<&TestControl::get_Level>(4, "Level"),     D::propput<&TestControl::put_Level>(4, "Level"),
        D::retval_method<&TestControl::UserMode>(5, "UserMode"),
        D::method<&TestControl::Ticks>(6, "Ticks", "count,period"),
        D::method<&TestControl::Notify>(7, "Notify", "count"),
    };
    static const DispatchTable table{IID_ITestControl, members};
    return table;
}

// The number of types in each entry has to match the arguments of fire_event. OnTick serves both
// the window timer and the worker.
const DispatchTable& TestControl::event_table() {
    static constexpr Member members[] = {
        event<VT_I4, VT_I4>(1, "OnResize", "w,h"),
        event<VT_I4, VT_I4, VT_I4, VT_I4>(2, "OnMouseDown", "nButton,nShiftState,fX,fY"),
        event<VT_I4, VT_I4, VT_I4, VT_I4>(3, "OnMouseUp", "nButton,nShiftState,fX,fY"),
        event<VT_I4, VT_I4, VT_I4, VT_I4>(4, "OnDoubleClick", "nButton,nShiftState,fX,fY"),
        event<VT_I4, VT_I4, VT_I4, VT_I4>(5, "OnMouseWheel", "nShiftState,zDelta,fX,fY"),
        event<VT_I4>(6, "OnTick", "n"),
        event<>(7, "OnCreate"),
    };
    static const DispatchTable table{DIID_TestControlEvents, members};
    return table;
}

// The map names the persisted members by their dispatch numbers, with the extent first. UserMode
// is left out because it is a read-only answer, not stored state. The tables are function statics,
// so the addresses kept here stay valid.
const ControlClass& TestControl::control_class() {
    static constexpr PropertyEntry map[] = {
        PropertyEntry::extent_x(), PropertyEntry::extent_y(), {"Caption", 1}, {"Color", 2}, {"Flag", 3}, {"Level", 4},
    };
    static const ControlClass cls{CLSID_TestControl, &dispatch_table(), &event_table(), map};
    return cls;
}

const ClassInfo kCalculatorClass{
    .clsid = CLSID_Calculator,
    .progid = "CvnTest.Calculator.1",
    .version_independent_progid = "CvnTest.Calculator",
    .friendly_name = "Calculator Test Object",
};

const ClassInfo kControlClass{
    .clsid = CLSID_TestControl,
    .progid = "CvnTest.Control.1",
    .version_independent_progid = "CvnTest.Control",
    .friendly_name = "Test Control",
    .control = true,
    .appid = &CLSID_TestControl,
    .appid_name = "CvnTest",
    .module_file = "libcvncom_testcomponent.so",
};

// Lists the classes the server can create; a class without an entry here is not reachable through
// it. The entries use the two descriptions above, which must be defined first.
const ClassEntry kClasses[] = {
    class_entry<Calculator>(kCalculatorClass),
    class_entry<TestControl>(kControlClass),
};

}  // namespace
}  // namespace cvntest

CVN_COM_SERVER(cvntest::kClasses)
