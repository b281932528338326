// What the test build of the control lets its tests change, reached with
// dlsym on the loaded component (never a setting a host or user sees):
//
//   void SorbinTestSetReconnectDivisor(int divisor)
//       arms the reconnect timer with delay / divisor, so a test sees the
//       5, 10, 20 ... s back-off in milliseconds; the delays the control
//       counts stay the same. The minute of pictures after which a break
//       starts the back-off over is divided too.
//
//   void SorbinTestSetConnectHold(int ms)
//       each connection thread started afterwards waits `ms` (or until a
//       stop) before it makes its streamer: a connection thread held up
//       before its connect event, as a slow streamer constructor would.
//       0 restores the normal start.
//
//   void SorbinTestSetSetUpHold(int ms)
//       the pipeline's set-up for each stream (parameter sets, decoder,
//       renderer) lasts `ms` longer (or until a stop): a machine slow to
//       set a decoder up. 0 restores the normal set-up.
//
//   void SorbinTestSetQueryFactory(IDispatch* (*factory)())
//       controls created afterwards take their camera query object from
//       the factory (an added reference) instead of creating it by class
//       id; null restores the class id.
#pragma once

struct IDispatch;

inline constexpr const char* kSorbinReconnectDivisorSeam = "SorbinTestSetReconnectDivisor";
using SorbinSetReconnectDivisorFn = void (*)(int divisor);

inline constexpr const char* kSorbinConnectHoldSeam = "SorbinTestSetConnectHold";
using SorbinSetConnectHoldFn = void (*)(int ms);

inline constexpr const char* kSorbinSetUpHoldSeam = "SorbinTestSetSetUpHold";
using SorbinSetSetUpHoldFn = void (*)(int ms);

inline constexpr const char* kSorbinQueryFactorySeam = "SorbinTestSetQueryFactory";
using SorbinQueryFactory = IDispatch* (*)();
using SorbinSetQueryFactoryFn = void (*)(SorbinQueryFactory factory);
