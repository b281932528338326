// Identities and member numbers of the components built only for the tests:
// CvnTest.Calculator.1 (an automation object with events fired from a
// worker through a hidden window) and CvnTest.Control.1 (a windowed control).
#pragma once

#include <cvnkit/platform/com.h>

namespace cvntest {

inline constexpr CLSID CLSID_Calculator = cvn::com::guid("50CA8512-3E7C-4552-B97D-29A00DA85764");
inline constexpr IID IID_ICalculator = cvn::com::guid("00DA5D84-DF68-4E07-99E0-DDDD01324F6A");
inline constexpr IID DIID_CalculatorEvents = cvn::com::guid("8EAC401D-F72E-45AC-AE36-B3476E7F8FCC");
inline constexpr CLSID CLSID_TestControl = cvn::com::guid("FB34E682-A87D-4B0F-B101-88D8A4472891");
inline constexpr IID IID_ITestControl = cvn::com::guid("3CEBF88D-8F0C-4ACF-865C-C34EB04F04AC");
inline constexpr IID DIID_TestControlEvents = cvn::com::guid("AEEEE0E2-F787-431B-8414-0AEDC4902AF0");

// Calculator members: 1 Value (I4), 2 Label (BSTR), 3 Enabled (BOOL),
// 4 Add(I4 a, [optional] VARIANT b, [out,retval] I4), 5 Divide(I4 a, I4 b,
// [out] I4 quotient, [out] I4 remainder, [out,retval] I4 status),
// 6 Echo(VARIANT v, [out,retval] VARIANT), 7 Fire(I4 code, BSTR text),
// 8 StartTicks(I4 count). Events: 1 OnResult(I4 code, BSTR text),
// 2 OnTick(I4 n).
//
// Control members: 1 Caption (BSTR), 2 Color (I4, 0xRRGGBB), 3 Flag (BOOL),
// 4 Level (R8), 5 UserMode ([out,retval] BOOL, the ambient), 6 Ticks(I4
// count, I4 period ms: window timer), 7 Notify(I4 count: posted from a
// worker). Persisted: extent, Caption, Color, Flag, Level. Events: 1
// OnResize(I4 w, I4 h), 2 OnMouseDown(I4 button, I4 shift, I4 x, I4 y), 3
// OnMouseUp, 4 OnDoubleClick, 5 OnMouseWheel(I4 shift, I4 delta, I4 x, I4
// y), 6 OnTick(I4 n), 7 OnCreate(). The window is filled with Color and has
// a 16 x 16 white square in its top left corner.

}  // namespace cvntest
