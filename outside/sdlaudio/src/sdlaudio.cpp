#include "sdlaudio.h"

namespace cvn::sdlaudio {

std::mutex& lock() {
    static std::mutex m;
    return m;
}

}  // namespace cvn::sdlaudio
