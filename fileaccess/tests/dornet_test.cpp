// The file access object created by ProgID through the component runtime:
// the Win32 file calls by name, lazy writing and its wake-ups, failures on a
// full device, and a soak of random writes and seeks checked with cmp.
#include "dornet_host.h"

#include <componenttest.h>
#include <testsupport.h>

#include <cvnkit/platform/errors.h>
#include <cvnkit/platform/tick.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>

using namespace cvn::com;
using namespace cvn::dornet;
using namespace cvn::dornet::testing;
using namespace cvn::platform;
using namespace std::chrono_literals;
namespace tst = cvn::testing;

namespace {

using tst::thread_count;

// The static is built on the first call and then lives until the process ends, so all tests share
// one registration.
void registered() { static tst::ComponentRegistry r{"Dornet"}; }

// Each test gets a folder of its own, so file names can repeat between tests.
class DornetTest : public ::testing::Test {
protected:
    void SetUp() override { registered(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    tst::TempDir dir_;
};

// Asks the file system and not the object, so bytes still waiting in the lazy buffer are not
// counted. A file that cannot be found gives -1.
long long size_on_disk(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Waits until the file on disk has `want` bytes; false on time-out.
bool wait_size(const std::string& path, long long want, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The size must match exactly: a file that grows past `want` between two looks ends in a
    // time-out.
    while (size_on_disk(path) != want) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}


// How many write calls the thread has made, failed ones too (syscw of
// /proc/self/task/TID/io); -1 when it cannot be read.
long long write_calls(int tid) {
    std::ifstream io("/proc/self/task/" + std::to_string(tid) + "/io");
    std::string key;
    long long value;
    // The file holds pairs such as "syscw: 12". Reading stops at blanks, so the key keeps its
    // colon.
    while (io >> key >> value)
        if (key == "syscw:") return value;
    return -1;
}

// The generator is taken by reference and moves on, so successive calls give different bytes while
// a fixed seed repeats the whole series.
std::string random_bytes(std::size_t n, std::mt19937& rng) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// The file's bytes compared with `expected` by cmp, as a user would check it.
void expect_file_equals(const std::string& path, const std::string& expected, const tst::TempDir& dir) {
    // The expected bytes go into the test's own folder, so a file under test must not be called
    // expected.bin. The paths are not quoted in the command and must hold no blanks.
    const std::string want = dir.file("expected.bin");
    tst::write_file(want, expected);
    const auto r = tst::run_command("cmp " + want + " " + path);
    EXPECT_EQ(r.status, 0) << r.out;
}

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

}  // namespace

TEST_F(DornetTest, NamesAndBadCalls) {
    DornetHost h;
    // Upper and lower case are the same to the lookup, and the property answers to its plain name
    // and to its get_ form with one id.
    tst::expect_dispids(h.disp(),
                        {{"CVNCreateFile", 1}, {"cvnclosehandle", 2}, {"CVNReadFile", 3}, {"CVNWRITEFILE", 4},
                         {"CVNSetFilePointer", 5}, {"CVNGetFileSize", 6}, {"LastError", 7}, {"get_LastError", 7}},
                        {"RetVal", "CreateFile"});

    Variant r;
    IDispatch* d = h.disp();
    // Member 6 takes no arguments, yet a null DISPPARAMS is still refused.
    EXPECT_EQ(d->Invoke(6, IID_NULL, 0, DISPATCH_METHOD, nullptr, &r, nullptr, nullptr), DISP_E_BADVARTYPE);
    EXPECT_EQ(invoke(d, 99, DISPATCH_METHOD, {}, &r), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(invoke(d, 5, DISPATCH_METHOD, {Variant(LONG(0))}, &r), DISP_E_BADPARAMCOUNT);
    const Variant zero(LONG(0));
    const std::vector<VARIANT> seven(7, zero);
    EXPECT_EQ(invoke(d, 1, DISPATCH_METHOD, seven, &r),
              DISP_E_BADPARAMCOUNT);
    // Conversion failures name the argument (rgvarg index: arguments reversed).
    UINT arg_err = 99;
    // A text that is no number, put where CVNCreateFile expects its access flags.
    const Variant name("name"), no_access("no access");
    const std::vector<VARIANT> bad = {name, no_access, zero, Variant(LONG(3)), zero};
    EXPECT_EQ(invoke(d, 1, DISPATCH_METHOD, bad, &r, nullptr, &arg_err),
              DISP_E_TYPEMISMATCH);
    // With 5 arguments stored in reverse, the second one (position 1) has index 5 - 1 - 1 = 3.
    EXPECT_EQ(arg_err, 3u);
    // Named arguments are not taken.
    VARIANT args[2];
    // Both values would suit CVNSetFilePointer in number and type, which leaves the named argument
    // as the reason for the refusal.
    args[0].vt = VT_I4;
    args[0].lVal = 0;
    args[1] = args[0];
    DISPID named[] = {0};
    DISPPARAMS dp{args, named, 2, 1};
    EXPECT_EQ(d->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr), DISP_E_NONAMEDARGS);
}

// Drives the object from a separate process, which finds it through the registry named in the
// command's environment.
TEST_F(DornetTest, TheTestContainerCreatesItByProgIdAndDrivesItByName) {
    const std::string path = file("container.bin");
    // 1073741824 is 0x40000000, GENERIC_WRITE, and the 2 is CREATE_ALWAYS. "call #6" reaches
    // CVNGetFileSize by its id.
    const auto r = tst::run_command(
        "CVN_REGISTRY=" + std::string(std::getenv("CVN_REGISTRY")) + " " + tst::binary_dir() +
        "/bin/cvncontainer 'create Dornet.Dornet.1' 'call CVNCreateFile str:" + path +
        " 1073741824 0 2 0' 'get LastError' 'call CVNSetFilePointer 100 0' 'call #6' 'call CVNCloseHandle'"
        " 'call CVNCloseHandle' 'get LastError' 'call CVNReadFile 0 -1 out' 'get LastError'");
    EXPECT_EQ(r.status, 0) << r.out;
    // Entries with a line break inside also check that the two lines follow each other. The second
    // close returns 0 and leaves no error, while the read without a file leaves error 6, the
    // invalid handle.
    for (const char* line : {"created Dornet.Dornet.1", "get LastError = 0", "call CVNSetFilePointer = 100", "call #6 = 0",
                             "call CVNCloseHandle = 1", "call CVNCloseHandle = 0\nget LastError = 0",
                             "call CVNReadFile = 0 out1=0\nget LastError = 6"})
        EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "\n" << r.out;
    // Moving the pointer to 100 without writing does not make the file longer.
    EXPECT_EQ(size_on_disk(path), 0);
}

TEST_F(DornetTest, DirectRoundTripByName) {
    DornetHost h;
    const std::string path = file("direct.bin");
    const LONG handle = h.create(path, kReadWrite, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(h.last_error(), 0);
    LONG written = 0;
    // In direct mode the result only says success or failure; the count comes back through the
    // by-ref argument.
    EXPECT_NE(h.write("hello, file", &written), 0);
    EXPECT_EQ(written, 11);
    // The count through a VT_BYREF|VT_VARIANT: cleared and set to VT_I4.
    Variant through(std::string_view("old"));
    const std::string more = " and more";
    Variant r;
    ASSERT_EQ(invoke(h.disp(), DISPID_DORNET_WRITEFILE, DISPATCH_METHOD,
                     {DornetHost::address(more.data()), Variant(LONG(more.size())), Variant::ref(&through)}, &r),
              S_OK);
    EXPECT_EQ(through.vt, VT_I4);
    EXPECT_EQ(through.lVal, 9);
    // 11 bytes from the first write and 9 from the second.
    EXPECT_EQ(h.size(), 20);
    // Offset 7 is where "file" starts, so the read that follows finds 20 - 7 = 13 bytes and stops
    // short of its 32.
    EXPECT_EQ(h.seek(7, FILE_BEGIN), 7);
    char buf[32] = {};
    LONG got = 0;
    EXPECT_NE(h.read(buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), "file and more");
    EXPECT_NE(h.read(buf, sizeof buf, &got), 0);  // at the end: success, nothing read
    EXPECT_EQ(got, 0);
    // 20 - 4 = 16, and the next seek adds 2 to that.
    EXPECT_EQ(h.seek(-4, FILE_END), 16);
    EXPECT_EQ(h.seek(2, FILE_CURRENT), 18);
    EXPECT_NE(h.close(), 0);
    EXPECT_EQ(h.last_error(), 0);
    expect_file_equals(path, "hello, file and more", dir_);
}

TEST_F(DornetTest, BufferAddressesAsI4AndI8) {
    DornetHost h;
    const std::string path = file("addresses.bin");
    ASSERT_GE(h.create(path, kReadWrite, CREATE_ALWAYS), 0);
    // A 32-bit caller's address: only memory below 2 GiB fits a VT_I4.
    void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(low, MAP_FAILED);
    // Below 2 GiB the address is still positive once it is cast to LONG.
    ASSERT_LT(reinterpret_cast<std::uintptr_t>(low), 0x80000000u);
    std::memcpy(low, "low memory", 10);
    LONG written = 0;
    Variant r;
    ASSERT_EQ(invoke(h.disp(), DISPID_DORNET_WRITEFILE, DISPATCH_METHOD,
                     {Variant(static_cast<LONG>(reinterpret_cast<std::uintptr_t>(low))), Variant(LONG(10)),
                      Variant::ref(&written)},
                     &r),
              S_OK);
    EXPECT_EQ(written, 10);
    // An ordinary address in this process needs 64 bits, so it is passed as a VT_I8.
    const std::string high = "|any address";
    ASSERT_EQ(invoke(h.disp(), DISPID_DORNET_WRITEFILE, DISPATCH_METHOD,
                     {Variant(static_cast<LONGLONG>(reinterpret_cast<std::uintptr_t>(high.data()))),
                      Variant(LONG(high.size())), Variant::ref(&written)},
                     &r),
              S_OK);
    EXPECT_EQ(written, static_cast<LONG>(high.size()));
    // A negative I4 is no address of this process.
    EXPECT_NE(invoke(h.disp(), DISPID_DORNET_WRITEFILE, DISPATCH_METHOD,
                     {Variant(LONG(-4096)), Variant(LONG(1)), Variant::ref(&written)}, &r),
              S_OK);
    // The mapping can go before the close because a direct write has already handed its bytes over
    // when it returns.
    munmap(low, 4096);
    EXPECT_NE(h.close(), 0);
    // The two texts follow each other with nothing after them, so the refused call wrote nothing.
    EXPECT_EQ(tst::read_file(path), "low memory|any address");
}

// Each row makes one call and then reads LastError, which must hold that call's own error and not
// the one from the row before.
TEST_F(DornetTest, LastErrorAfterEachKindOfFailure) {
    DornetHost h;
    const std::string present = file("present");
    tst::write_file(present, "x");
    char buf[4];
    LONG n = 0;
    struct Row {
        const char* what;
        std::function<LONG()> call;
        LONG result;
        LONG error;
    };
    // Padded to exactly kMaxFileNameChars: a folder path of 30 characters gets the slash and 228
    // times "n", 259 in all.
    const std::string long_name = dir_.path() + "/" + std::string(kMaxFileNameChars - dir_.path().size() - 1, 'n');
    const Row rows[] = {
        {"read without a file", [&] { return h.read(buf, 1, &n); }, 0, ERROR_INVALID_HANDLE},
        {"seek without a file", [&] { return h.seek(0, FILE_BEGIN); }, -1, ERROR_INVALID_HANDLE},
        {"size without a file", [&] { return h.size(); }, -1, ERROR_INVALID_HANDLE},
        {"missing file", [&] { return h.create(file("missing"), GENERIC_READ, OPEN_EXISTING); }, -1, ERROR_FILE_NOT_FOUND},
        {"missing folder", [&] { return h.create(file("no/such"), GENERIC_READ, OPEN_ALWAYS); }, -1, ERROR_PATH_NOT_FOUND},
        {"empty name", [&] { return h.create("", GENERIC_READ, OPEN_EXISTING); }, -1, ERROR_PATH_NOT_FOUND},
        {"CREATE_NEW on an existing file", [&] { return h.create(present, kReadWrite, CREATE_NEW); }, -1, ERROR_FILE_EXISTS},
        {"a folder", [&] { return h.create(dir_.path(), GENERIC_READ, OPEN_EXISTING); }, -1, ERROR_ACCESS_DENIED},
        {"unknown disposition", [&] { return h.create(present, GENERIC_READ, 9); }, -1, ERROR_INVALID_PARAMETER},
        {"260 characters", [&] { return h.create(long_name + "n", kReadWrite, CREATE_ALWAYS); }, -1,
         ERROR_FILENAME_EXCED_RANGE},
        {"a NUL inside the name", [&] { return h.create(present + std::string("\0.txt", 5), GENERIC_READ, OPEN_EXISTING); },
         -1, ERROR_INVALID_NAME},
    };
    // The order counts. The first three rows need an object without a file, and the failing opens
    // after them keep it that way.
    for (const Row& row : rows) {
        EXPECT_EQ(row.call(), row.result) << row.what;
        EXPECT_EQ(h.last_error(), row.error) << row.what;
    }
    // 259 characters are a name like any other.
    ASSERT_EQ(long_name.size(), kMaxFileNameChars);
    // The longest name that is accepted. This file stays open for the rows below.
    EXPECT_GE(h.create(long_name, kReadWrite, CREATE_ALWAYS), 0);
    EXPECT_EQ(h.last_error(), 0);

    // All of these run on the one open file. The last row succeeds, to show that a good call sets
    // the error back to 0.
    const Row open_rows[] = {
        {"negative read count", [&] { return h.read(buf, -1, &n); }, 0, ERROR_INVALID_PARAMETER},
        {"negative write count", [&] { return h.write("abc", -3); }, 0, ERROR_INVALID_PARAMETER},
        {"no buffer", [&] { return h.read(nullptr, 1, &n); }, 0, ERROR_NOACCESS},
        {"before the start", [&] { return h.seek(-1, FILE_BEGIN); }, -1, ERROR_NEGATIVE_SEEK},
        {"unknown move method", [&] { return h.seek(0, 3); }, -1, ERROR_INVALID_PARAMETER},
        {"seek ok", [&] { return h.seek(5, FILE_BEGIN); }, 5, 0},
    };
    for (const Row& row : open_rows) {
        EXPECT_EQ(row.call(), row.result) << row.what;
        EXPECT_EQ(h.last_error(), row.error) << row.what;
    }
    EXPECT_NE(h.close(), 0);
    // Writing through a handle opened for reading only.
    ASSERT_GE(h.create(present, GENERIC_READ, OPEN_EXISTING), 0);
    // The open succeeded, so the missing right to write shows up only here, at the write.
    EXPECT_EQ(h.write("y"), 0);
    EXPECT_EQ(h.last_error(), ERROR_ACCESS_DENIED);
    EXPECT_NE(h.close(), 0);
}

// Closing without a file succeeds in clearing the error; writing without one
// leaves the error of the call before it; reading, seeking and asking the
// size fail with an invalid handle. Each from two starting errors: none, and
// that of a failed open.
TEST_F(DornetTest, CallsWithoutAFileLeaveLastErrorAsEachMemberSays) {
    // Starting at -7 makes it visible at the end that the calls really stored a 0.
    char buf[4];
    LONG n = -7, written = -7;
    struct Row {
        const char* what;
        std::function<LONG(DornetHost&)> call;
        LONG result;
        std::optional<LONG> error;  // none: the error from before stays
    };
    // The two write rows carry no expected error, because a write without a file must leave
    // LastError alone.
    const Row rows[] = {
        {"close", [](DornetHost& h) { return h.close(); }, 0, 0},
        {"direct write", [&](DornetHost& h) { return h.write("a", &written); }, 0, std::nullopt},
        {"empty write", [&](DornetHost& h) { return h.write(""); }, 0, std::nullopt},
        {"read", [&](DornetHost& h) { return h.read(buf, 1, &n); }, 0, ERROR_INVALID_HANDLE},
        {"seek", [](DornetHost& h) { return h.seek(0, FILE_BEGIN); }, -1, ERROR_INVALID_HANDLE},
        {"size", [](DornetHost& h) { return h.size(); }, -1, ERROR_INVALID_HANDLE},
    };
    // Ways to reach an object with no open file, each with the error it leaves behind.
    const struct Start {
        const char* what;
        std::function<void(DornetHost&)> make;
        LONG error;
    } starts[] = {
        {"fresh object", [](DornetHost&) {}, 0},
        {"after a failed open", [&](DornetHost& h) { h.create(file("missing"), GENERIC_READ, OPEN_EXISTING); },
         ERROR_FILE_NOT_FOUND},
        {"after a failed lazy open",
         [&](DornetHost& h) { h.create(file("no/such"), kReadWrite, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED); },
         ERROR_PATH_NOT_FOUND},
        {"after a close", [&](DornetHost& h) {
             h.create(file("closed"), kReadWrite, CREATE_ALWAYS);
             h.close();
         }, 0},
    };
    for (const Start& start : starts) {
        for (const Row& row : rows) {
            // A new host for each pair, since a row such as close changes the error that the next
            // row would start from.
            DornetHost h;
            start.make(h);
            ASSERT_EQ(h.last_error(), start.error) << start.what;
            EXPECT_EQ(row.call(h), row.result) << row.what << ", " << start.what;
            // A row without an error of its own expects the starting one: a write after the failed
            // open must still show ERROR_FILE_NOT_FOUND.
            EXPECT_EQ(h.last_error(), row.error.value_or(start.error)) << row.what << ", " << start.what;
        }
    }
    EXPECT_EQ(written, 0) << "nothing written without a file";
    EXPECT_EQ(n, 0) << "nothing read without a file";
}

TEST_F(DornetTest, LazyFilesAreOpenedWithoutFlagsOrAttributes) {
    DornetHost h;
    const std::string lazy = file("lazy"), direct = file("direct");
    // FILE_FLAG_OVERLAPPED asks for lazy mode, and the attributes given with it are not applied to
    // the file.
    ASSERT_GE(h.create(lazy, kReadWrite, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY), 0);
    EXPECT_NE(h.close(), 0);
    ASSERT_GE(h.create(direct, kReadWrite, CREATE_ALWAYS, FILE_ATTRIBUTE_READONLY), 0);
    EXPECT_NE(h.close(), 0);
    struct stat st;
    ASSERT_EQ(stat(lazy.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0200, 0u) << "the read-only attribute was dropped with the lazy flag";
    ASSERT_EQ(stat(direct.c_str(), &st), 0);
    // The same attribute in direct mode takes the write bits away from owner, group and others.
    EXPECT_EQ(st.st_mode & 0222, 0u);
}

TEST_F(DornetTest, LazyWriterWakesWhenLazyWriteSizeIsReached) {
    // The default LazyWriteSize (524288); a time-out that never comes.
    DornetHost h({.timeout = 600000});
    const std::string path = file("twelve.bin");
    ASSERT_GE(h.create(path, kReadWrite, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED), 0);
    // A fixed seed, so each run of the test writes the same bytes.
    std::mt19937 rng(12);
    std::string all;
    // Eight chunks of 65536 are exactly 524288 bytes, the default size. The four after them,
    // 262144 bytes, stay in the buffer until the close.
    for (int i = 1; i <= 12; ++i) {
        const std::string chunk = random_bytes(65536, rng);
        all += chunk;
        LONG written = 0;
        EXPECT_EQ(h.write(chunk, &written), 65536) << "write " << i;
        EXPECT_EQ(written, 65536);
        // Seven chunks are 458752 bytes, still below the threshold. The pause gives a writer that
        // woke too early the time to show itself.
        if (i == 7) {
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(size_on_disk(path), 0) << "the writer woke before the eighth write";
        }
        if (i == 8) {
            EXPECT_TRUE(wait_size(path, 524288)) << size_on_disk(path);
        }
    }
    // The last four chunks do not reach the threshold again, so the file must not grow before the
    // close.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(size_on_disk(path), 524288);
    EXPECT_NE(h.close(), 0);
    EXPECT_EQ(h.last_error(), 0);
    expect_file_equals(path, all, dir_);
}

TEST_F(DornetTest, WholeBlocksOnRequestAndTheRestAtTheTimeOut) {
    // 10000 bytes pass the size of 8192 and wake the writer. It writes the two whole blocks of
    // 4096 and keeps the other 1808 bytes until the time-out of one second.
    DornetHost h({.timeout = 1000, .size = 8192, .block = 4096});
    const std::string path = file("blocks.bin");
    ASSERT_GE(h.create(path, kReadWrite, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED), 0);
    std::mt19937 rng(10000);
    const std::string data = random_bytes(10000, rng);
    EXPECT_EQ(h.write(data), 10000);
    ASSERT_TRUE(wait_size(path, 8192));
    // Taken after the blocks were seen on disk, a little after the writer's wait began. The
    // measured time can therefore fall short of 1000 ms, and the check below asks for only 500.
    const auto blocks_written = GetTickCount64();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(size_on_disk(path), 8192) << "the 1808 bytes left went out before the time-out";
    ASSERT_TRUE(wait_size(path, 10000));
    // The writer waits a whole time-out after its last write (seen here a little later).
    EXPECT_GE(GetTickCount64() - blocks_written, 500u);
    EXPECT_NE(h.close(), 0);
    expect_file_equals(path, data, dir_);
}

TEST_F(DornetTest, LazyLimitsAndClampedSettings) {
    {
        DornetHost h({.timeout = 600000});
        const std::string path = file("toobig.bin");
        ASSERT_GE(h.create(path, kReadWrite, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED), 0);
        // More than lazy mode takes in one call. The write is refused as a whole with -1.
        std::string big(3000000, 'b');
        LONG written = 0;
        EXPECT_EQ(h.write(big, &written), -1);
        EXPECT_EQ(h.write("tail"), 4);
        EXPECT_NE(h.close(), 0);
        // Nothing of the refused write was kept and it did not move the position, so "tail" starts
        // at offset 0.
        EXPECT_EQ(tst::read_file(path), "tail");
    }
    {
        // A time-out of 0 is taken as 1 ms: the bytes go out at once, not never.
        DornetHost h({.timeout = 0});
        const std::string path = file("timeout0.bin");
        ASSERT_GE(h.create(path, kReadWrite, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED), 0);
        EXPECT_EQ(h.write("soon"), 4);
        // The wait comes before the close, which would write the bytes anyway and prove nothing
        // about the time-out.
        EXPECT_TRUE(wait_size(path, 4, 2s));
        EXPECT_NE(h.close(), 0);
    }
    {
        // LazyWriteSize above 1 MiB is cut to 1 MiB.
        DornetHost h({.timeout = 600000, .size = 0xFFFFFFFF});
        const std::string path = file("capped.bin");
        ASSERT_GE(h.create(path, kReadWrite, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED), 0);
        // Exactly 1 MiB in one write reaches the cut-down size. With a time-out of ten minutes,
        // only that threshold can wake the writer within the wait below.
        EXPECT_EQ(h.write(std::string(1048576, 'c')), 1048576);
        EXPECT_TRUE(wait_size(path, 1048576));
        EXPECT_NE(h.close(), 0);
    }
}

// Trace of the file: "0123456789", then "ab" at 2 gives "01ab456789". The read of 3 bytes moves
// the position from 4 to 7, "XY" gives "01ab456XY9", and "!" goes to the end at 10.
TEST_F(DornetTest, LazyBytesLandWhereTheyWereWritten) {
    // A time-out of ten minutes keeps the writer asleep, so the seeks, the read and the close have
    // to deal with the buffered bytes themselves.
    DornetHost h({.timeout = 600000});
    const std::string path = file("seeks.bin");
    ASSERT_GE(h.create(path, kReadWrite, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED), 0);
    EXPECT_EQ(h.write("0123456789"), 10);
    EXPECT_EQ(h.size(), 10);  // the buffered bytes count
    EXPECT_EQ(h.seek(2, FILE_BEGIN), 2);
    EXPECT_EQ(h.write("ab"), 2);
    char buf[16] = {};
    LONG got = 0;
    EXPECT_NE(h.read(buf, 3, &got), 0);  // reads after the buffered "ab"
    EXPECT_EQ(std::string(buf, got), "456");
    EXPECT_EQ(h.write("XY"), 2);  // at 7
    EXPECT_EQ(h.seek(0, FILE_END), 10);
    EXPECT_EQ(h.write("!"), 1);
    EXPECT_NE(h.close(), 0);
    EXPECT_EQ(tst::read_file(path), "01ab456XY9!");
}

TEST_F(DornetTest, LazyModeOnAFileThatDidNotOpen) {
    DornetHost h;
    // Counted before the open, to show below that a failed lazy open leaves no writer thread
    // behind.
    const int threads = thread_count();
    EXPECT_EQ(h.create(file("none/such"), kReadWrite, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED), -1);
    EXPECT_EQ(h.last_error(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(h.write("lost"), 0);
    EXPECT_EQ(h.last_error(), ERROR_PATH_NOT_FOUND) << "why the open failed stays readable";
    // With no file open the close returns 0, but it still clears the error of the failed open.
    EXPECT_EQ(h.close(), 0);
    EXPECT_EQ(h.last_error(), 0);
}

// /dev/full can be opened like any file, but each write to it fails for lack of space.
TEST_F(DornetTest, DevFullDirect) {
    DornetHost h;
    ASSERT_GE(h.create("/dev/full", GENERIC_WRITE, OPEN_EXISTING), 0);
    LONG written = -1;
    EXPECT_EQ(h.write("no room", &written), 0);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(h.last_error(), ERROR_DISK_FULL);
    // In direct mode the failed write has already been reported, so the close itself succeeds.
    EXPECT_NE(h.close(), 0);
}

TEST_F(DornetTest, DevFullLazyErrorsStayUntilReportedAndFailTheClose) {
    // Many empty wake-ups happen between the failure and the next write.
    DornetHost h({.timeout = 5, .size = 4096});
    // The threads are noted before the open, so that the one it starts can be told apart and its
    // write calls counted.
    const std::set<int> before = cvn::testing::thread_ids();
    ASSERT_GE(h.create("/dev/full", GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_OVERLAPPED), 0);
    const std::set<int> started = cvn::testing::threads_since(before, std::chrono::milliseconds(0));
    ASSERT_EQ(started.size(), 1u) << "one lazy-write thread";
    const int writer = *started.begin();
    // The 8192 bytes wake the writer, which fails them. Which write hears of
    // it depends on who runs first: this one when the writer failed before
    // the call looked, else the next.
    const LONG first = h.write(std::string(8192, 'f'));
    // The writer had already failed when the call looked, so this write reports the error itself.
    if (first == 0) {
        EXPECT_EQ(h.last_error(), ERROR_DISK_FULL);
    } else {
        EXPECT_EQ(first, 8192);
        // Until the writer thread has tried (and failed) to write, then a few
        // of its 5 ms wake-ups more: the error waits through them.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // A count that cannot be read is -1, which is also below 1, so the loop goes on until the
        // deadline ends the test with a failure.
        while (write_calls(writer) < 1) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer never wrote";
            std::this_thread::sleep_for(1ms);
        }
        // About ten of the writer's wake-ups with nothing to write; none of them may clear the
        // stored error.
        std::this_thread::sleep_for(50ms);
        LONG written = 0;
        EXPECT_EQ(h.write("x", &written), 0);
        EXPECT_EQ(written, 1);  // taken: it is the earlier bytes that failed
        EXPECT_EQ(h.last_error(), ERROR_DISK_FULL);
    }
    // Bytes were lost: the close says so.
    EXPECT_EQ(h.close(), 0);
    // The error was already reported by a write, yet it comes back here, because the bytes are
    // still lost.
    EXPECT_EQ(h.last_error(), ERROR_DISK_FULL);

    // A seek writes the buffered bytes first; its failure reaches the next write.
    DornetHost g({.timeout = 600000});
    ASSERT_GE(g.create("/dev/full", GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_OVERLAPPED), 0);
    EXPECT_EQ(g.write("buffered"), 8);
    // The 0 is the new position and not a failure: the seek itself works although the bytes it
    // wrote out were lost.
    EXPECT_EQ(g.seek(0, FILE_BEGIN), 0);
    EXPECT_EQ(g.write("z"), 0);
    EXPECT_EQ(g.last_error(), ERROR_DISK_FULL);
    // Reporting the error to the write of "z" does not settle the loss, so the close fails as
    // well.
    EXPECT_EQ(g.close(), 0);
    EXPECT_EQ(g.last_error(), ERROR_DISK_FULL);
}

TEST_F(DornetTest, ReopeningFinishesTheLazyFile) {
    DornetHost h({.timeout = 600000});
    const std::string first = file("first"), second = file("second");
    const int threads = thread_count();
    ASSERT_GE(h.create(first, kReadWrite, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED), 0);
    // A lazy file has one writer thread of its own for as long as it is open.
    EXPECT_EQ(thread_count(), threads + 1);
    EXPECT_EQ(h.write("first file"), 10);
    // Opening another file on the same object closes the first one. Its buffered bytes are written
    // and its writer thread has ended by the time this call returns.
    ASSERT_GE(h.create(second, kReadWrite, CREATE_ALWAYS), 0);
    EXPECT_EQ(thread_count(), threads);
    // The time-out is far off and 10 bytes are below the threshold, so only the second open can
    // have written them.
    EXPECT_EQ(tst::read_file(first), "first file");
    EXPECT_NE(h.write("second"), 0);
    EXPECT_NE(h.close(), 0);
    EXPECT_EQ(tst::read_file(second), "second");
}

// ---------------------------------------------------------------- soak
//
// Random chunk sizes and random seeks against a model of the file; reads in
// between and cmp at the end must find every byte where it was written.

namespace {

// Runs random operations on a lazy file and on a string that mirrors it until total_bytes have
// been written. The ASSERT macros leave this function only, not the test that calls it.
void soak(const tst::TempDir& dir, std::size_t total_bytes, const Settings& settings, std::uint32_t seed) {
    // Puts the seed into each failure message. Setting DORNET_SOAK_SEED to it repeats the same
    // operations, though not the same thread timing.
    SCOPED_TRACE("seed " + std::to_string(seed));
    DornetHost h(settings);
    ICDornet* f = h.early();
    const std::string path = dir.file("soak.bin");
    LONG handle = -1;
    Bstr name(path);
    ASSERT_EQ(f->CVNCreateFile(name, static_cast<LONG>(kReadWrite), 0, CREATE_ALWAYS, static_cast<LONG>(FILE_FLAG_OVERLAPPED),
                               &handle),
              S_OK);
    ASSERT_GE(handle, 0);
    constexpr std::size_t kRegion = 24u << 20;  // the file never grows past this
    std::string model;
    std::size_t pos = 0;
    std::mt19937 rng(seed);
    std::string chunk;
    std::string back;
    std::size_t written = 0;
    // Only written bytes count towards the end; seeks and reads do not.
    while (written < total_bytes) {
        // Out of 100 operations about 8 are seeks, 3 are reads and 89 are writes.
        const unsigned op = rng() % 100;
        if (op < 8) {
            // The + 1 lets the target be the end of the file itself but never a place beyond it,
            // so this test makes no gaps.
            const LONG target = static_cast<LONG>(model.empty() ? 0 : rng() % (model.size() + 1));
            LONG at = -1;
            f->CVNSetFilePointer(target, FILE_BEGIN, &at);
            ASSERT_EQ(at, target);
            pos = static_cast<std::size_t>(target);
        } else if (op < 11) {
            const std::size_t n = 1 + rng() % 70000;
            back.assign(n, '\0');
            LONG got = -1, ok = 0;
            f->CVNReadFile(reinterpret_cast<std::uintptr_t>(back.data()), static_cast<LONG>(n), &got, &ok);
            ASSERT_NE(ok, 0);
            // What is left between the position and the end, or 0 at the end. With 100 bytes left,
            // a read of 70000 must return 100.
            const std::size_t expect = pos < model.size() ? std::min(n, model.size() - pos) : 0;
            ASSERT_EQ(static_cast<std::size_t>(got), expect);
            ASSERT_EQ(0, std::memcmp(back.data(), model.data() + pos, expect)) << "read at " << pos;
            pos += expect;
        } else {
            // Mostly small chunks, sometimes large ones (up to 600 KB).
            const std::size_t n = (rng() % 10 == 0) ? rng() % 600000 : rng() % 3000;
            // A write that would pass the 24 MiB starts again at offset 0 instead, so later data
            // overwrites earlier data. The chunk is dropped and a new operation is drawn.
            if (pos + n > kRegion) {
                LONG at = -1;
                f->CVNSetFilePointer(0, FILE_BEGIN, &at);
                pos = 0;
                continue;
            }
            chunk.resize(n);
            // Fills four bytes per random number, and the last step copies only what is left: for
            // n = 10 the steps are 4, 4 and 2 bytes.
            for (std::size_t i = 0; i < n; i += 4) {
                const std::uint32_t v = rng();
                std::memcpy(chunk.data() + i, &v, std::min<std::size_t>(4, n - i));
            }
            LONG got = -1, r = 0;
            f->CVNWriteFile(reinterpret_cast<std::uintptr_t>(chunk.data()), static_cast<LONG>(n), &got, &r);
            ASSERT_EQ(r, static_cast<LONG>(n));
            // The position is never beyond the model's end, so growing it leaves no hole before
            // the copied bytes.
            if (n && model.size() < pos + n) model.resize(pos + n);
            std::memcpy(model.data() + pos, chunk.data(), n);
            pos += n;
            written += n;
        }
    }
    LONG size = -1;
    // Asked before the close, while bytes may still be in the buffer, so the answer has to include
    // them.
    f->CVNGetFileSize(&size);
    EXPECT_EQ(static_cast<std::size_t>(size), model.size());
    LONG closed = 0;
    f->CVNCloseHandle(&closed);
    // A lazy close returns 0 when bytes were lost earlier, so this also covers the writer's work
    // during the whole run.
    EXPECT_NE(closed, 0);
    expect_file_equals(path, model, dir);
}

// The seed is read as a decimal number. Without the variable each call draws a new one, so
// repeated runs try different sequences.
std::uint32_t soak_seed() {
    if (const char* s = std::getenv("DORNET_SOAK_SEED")) return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
    return std::random_device{}();
}

}  // namespace

TEST_F(DornetTest, SoakRandomChunksAndSeeks) {
    // 64 MiB of writes into a file of at most 24 MiB, so much of it is overwritten on the way. No
    // block size is set here.
    soak(dir_, 64u << 20, {.timeout = 20, .size = 65536}, soak_seed());
}

TEST_F(DornetTest, SoakRandomChunksAndSeeksInBlocks) {
    // 100000 is no multiple of 4096: it holds 24 whole blocks (98304 bytes) with 1696 bytes over,
    // so the writer has remainders to carry along.
    soak(dir_, 64u << 20, {.timeout = 3, .size = 100000, .block = 4096}, soak_seed());
}

TEST_F(DornetTest, SlowSoakOneGibibyte) {
    // The same check with 1 GiB and larger blocks: 300000 bytes hold four blocks of 65536 and
    // 37856 bytes over.
    soak(dir_, 1u << 30, {.timeout = 7, .size = 300000, .block = 65536}, soak_seed());
}
