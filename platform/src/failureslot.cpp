/*
 * Keeps one ConnectFailure per thread: a new note replaces the last, and taking it leaves an empty
 * one behind.
 */
#include <cvnkit/platform/failureslot.h>

#include <utility>

namespace cvn::platform {

namespace {
thread_local ConnectFailure t_failure;
}  // namespace

void note_connect_failure(ConnectFailure failure) { t_failure = std::move(failure); }

ConnectFailure take_connect_failure() { return std::exchange(t_failure, ConnectFailure{}); }

void clear_connect_failure() { t_failure = ConnectFailure{}; }

}  // namespace cvn::platform
