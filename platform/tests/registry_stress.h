// The registry stress run shared by the test and its second process: each
// of several threads writes its own DWORD and string values and a value all
// threads of both processes overwrite, and reads back its own, the other
// process's and the shared values while the others write.
#pragma once

#include <string>

namespace cvn::platform::stress {

struct Result {
    int failures = 0;
    long other_seen = 0;  // values of the other process seen during the run
    std::string first_failure;
};

// Self-describing contents: a torn or mixed value never equals the
// pattern its own prefix names.
std::string pattern(int proc, int thread, int index);

// Runs `threads` writers as process `proc` (0 or 1) with `values` values each.
Result run(int proc, int threads, int values);
// Every value process proc wrote is present with its contents.
Result verify(int proc, int threads, int values);

// The start line: the second process announces itself and waits for "go",
// so both write at the same time.
bool announce_and_wait(int proc, int timeoutMs);
bool wait_for_peer_and_go(int peer, int timeoutMs);

}  // namespace cvn::platform::stress
