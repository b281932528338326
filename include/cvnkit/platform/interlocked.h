// Interlocked counts with the Win32 return values (sequentially consistent,
// as the Win32 functions are full barriers).
#pragma once

#include <atomic>

namespace cvn::platform {

// The new value.
inline long InterlockedIncrement(std::atomic<long>* target) { return target->fetch_add(1) + 1; }
inline long InterlockedDecrement(std::atomic<long>* target) { return target->fetch_sub(1) - 1; }
// The previous value.
inline long InterlockedExchange(std::atomic<long>* target, long value) { return target->exchange(value); }
inline long InterlockedExchangeAdd(std::atomic<long>* target, long value) { return target->fetch_add(value); }
// The previous value; the exchange happens only when it equalled comparand.
inline long InterlockedCompareExchange(std::atomic<long>* target, long exchange, long comparand) {
    target->compare_exchange_strong(comparand, exchange);
    return comparand;
}

}  // namespace cvn::platform
