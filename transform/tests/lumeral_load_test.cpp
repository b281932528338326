// Loading the filter library (and what it links: OpenCV and its thread
// pool) starts no thread; only using a filter may.
#include <gtest/gtest.h>
#include <testsupport.h>

#include <dlfcn.h>

#include <set>

namespace {

TEST(LumeralLoad, LoadingStartsNoThread) {
    const std::set<int> before = cvn::testing::thread_ids();
    void* lib = dlopen(LUMERAL_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_EQ(cvn::testing::threads_since(before).size(), 0u);
    EXPECT_NE(dlsym(lib, "_ZN3cvn7lumeral13DefMetaDataCBEPvS1_i"), nullptr);
    dlclose(lib);
}

}  // namespace
