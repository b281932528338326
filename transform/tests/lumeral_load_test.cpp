// Loading the filter library (and what it links: OpenCV and its thread
// pool) starts no thread; only using a filter may.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

namespace {

int threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

TEST(LumeralLoad, LoadingStartsNoThread) {
    const int before = threads();
    void* lib = dlopen(LUMERAL_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_EQ(threads(), before);
    EXPECT_NE(dlsym(lib, "_ZN3cvn7lumeral13DefMetaDataCBEPvS1_i"), nullptr);
    dlclose(lib);
}

}  // namespace
