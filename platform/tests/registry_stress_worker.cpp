// The second process of the registry stress test:
//   registry_stress_worker <process> <threads> <values>
// with CVN_REGISTRY naming the shared store. Exit 0 when all its checks held.
#include "registry_stress.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <process> <threads> <values>\n", argv[0]);
        return 2;
    }
    const int proc = std::atoi(argv[1]), threads = std::atoi(argv[2]), values = std::atoi(argv[3]);
    using namespace cvn::platform::stress;
    if (!announce_and_wait(proc, 20000)) {
        std::fprintf(stderr, "no start signal\n");
        return 3;
    }
    Result r = run(proc, threads, values);
    std::printf("failures %d, other process's values seen %ld\n", r.failures, r.other_seen);
    if (r.failures) std::fprintf(stderr, "first failure: %s\n", r.first_failure.c_str());
    return r.failures ? 1 : 0;
}
