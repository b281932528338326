// The whole life of a component: registered by the tool, created by ProgID
// in a second process (the test container), members invoked by name and by
// DISPID, events received through a connection point, unregistered, and
// creation failing with the proper HRESULT. Plus the library's load and
// unload in this process.
#include "testcomponent/testcomponent.h"

#include <cvnkit/platform/connpoint.h>
#include <cvnkit/platform/dispatch.h>
#include <cvnkit/platform/msgwindow.h>
#include <cvnkit/platform/registry.h>
#include <cvnkit/platform/thread.h>

#include <gtest/gtest.h>
#include <testsupport.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace cvn::com;
using namespace cvn::testing;
namespace plat = cvn::platform;

namespace {

std::string bin(const std::string& name) { return binary_dir() + "/bin/" + name; }
// Resolves symbolic links, because the registration test compares this exact text with the path
// stored under InprocServer32. realpath returns null when the file does not exist; the unresolved
// path is then returned, so a missing library shows up as a failing registration rather than as a
// null string here.
std::string component_library() {
    char resolved[PATH_MAX];
    std::string p = binary_dir() + "/lib/libcvncom_testcomponent.so";
    return realpath(p.c_str(), resolved) ? resolved : p;
}

// The newline anchors the end of the line but nothing anchors its start. "call Add = 4" is not
// found in "call Add = 42\n", while "Add = 42" would be. Text on a last line without a newline is
// not found either.
bool contains(const std::string& out, const std::string& line) { return out.find(line + "\n") != std::string::npos; }

// Points this process's registry calls at a store of its own while in scope.
class RegistryScope {
public:
    // The old value is copied into a string before setenv runs, since the pointer from getenv
    // refers to the environment itself and may not survive the change. Child processes are not
    // served by this scope in these tests; their commands carry their own CVN_REGISTRY prefix.
    explicit RegistryScope(const std::string& path) {
        const char* old = std::getenv("CVN_REGISTRY");
        if (old) old_ = old;
        had_ = old != nullptr;
        setenv("CVN_REGISTRY", path.c_str(), 1);
    }
    // A variable that was unset must be removed again, not set to an empty string, which getenv
    // would report as present. had_ keeps the two cases apart.
    ~RegistryScope() {
        if (had_) setenv("CVN_REGISTRY", old_.c_str(), 1);
        else unsetenv("CVN_REGISTRY");
    }

private:
    std::string old_;
    bool had_ = false;
};

// Searches the memory map of the calling process, so a library loaded by a tool in a child process
// does not count.
bool library_loaded() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream s;
    s << maps.rdbuf();
    return s.str().find("libcvncom_testcomponent.so") != std::string::npos;
}

// Event receiver for the in-process test. It is a bare IDispatch that also answers the event
// interface's IID, and it notes the values of the ticks and the thread of each delivery.
class Sink : public IDispatch {
public:
    using interfaces = Interfaces<IDispatch>;
    HRESULT query_extra(REFIID riid, void** ppv) {
        if (riid != cvntest::DIID_CalculatorEvents) return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        // The pointer handed out through ppv carries a reference of its own, which the caller
        // releases.
        AddRef();
        return S_OK;
    }
    HRESULT GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* dp, VARIANT*, EXCEPINFO*, UINT*) override {
        // Event 2 is OnTick, with the tick number as its single argument. Other events leave ticks
        // alone but still add their thread below.
        if (id == 2 && dp->cArgs == 1) ticks.push_back(dp->rgvarg[0].lVal);
        threads.push_back(plat::current_thread_id());
        return S_OK;
    }
    std::vector<LONG> ticks;
    std::vector<std::uint32_t> threads;
};

}  // namespace

TEST(ComponentCycle, RegisterCreateInvokeEventsUnregister) {
    TempDir dir;
    const std::string reg = dir.file("registry");
    // The trailing space separates the assignment from the command that is appended. The shell
    // applies it to that one command, so the tools use the temporary store while this process
    // keeps its own setting.
    const std::string env = "CVN_REGISTRY=" + reg + " ";
    const std::string lib = component_library();

    CommandResult r = run_command(env + bin("cvnregsvr") + " " + lib);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("DllRegisterServer in " + lib + " succeeded."), std::string::npos) << r.out;
    {
        RegistryScope scope(reg);
        using namespace plat;
        const std::string clsid = guid_to_string(cvntest::CLSID_Calculator);
        EXPECT_EQ(reg_get_string(HKEY_CLASSES_ROOT, "CvnTest.Calculator.1\\CLSID", ""), clsid);
        // Asked in lower case on purpose: key names are matched without regard to case. CurVer
        // leads from the version-independent ProgID to the versioned one.
        EXPECT_EQ(reg_get_string(HKEY_CLASSES_ROOT, "cvntest.calculator\\CurVer", ""), "CvnTest.Calculator.1");
        EXPECT_EQ(reg_get_string(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\InprocServer32", ""), lib)
            << "the library's absolute path";
        EXPECT_EQ(reg_get_string(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"),
                  "Apartment");
        EXPECT_EQ(reg_get_string(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\ProgID", ""), "CvnTest.Calculator.1");
        EXPECT_EQ(reg_get_string(HKEY_CLASSES_ROOT, "CLSID\\" + clsid, ""), "Calculator Test Object");
    }

    // A second process creates it by ProgID and drives it by name and DISPID.
    r = run_command(env + bin("cvncontainer") +
                    " 'create CvnTest.Calculator.1' 'set Value 40' 'call Add 2' 'call #4 1 2' 'set #2 \"a b\"'"
                    " 'get Label' 'get #1' 'set Enabled str:True' 'get Enabled' 'call Divide 17 5 out out'"
                    " 'call Echo bytes:0102ff' 'call Fire 7 str:seven' 'call StartTicks 3' 'wait OnTick 3 5000'"
                    " 'set Nothing 1'");
    EXPECT_EQ(r.status, 1) << "the last command fails on purpose";
    // Value stays 40 throughout: Add 2 gives 40 + 2 = 42, the call by DISPID 4 gives 40 + 1 + 2 =
    // 43, and the later "get #1" still reads 40. Divide returns 17 / 5 = 3 and the remainder 2
    // through its two out arguments. The lines are looked up one by one, so their order is not
    // checked.
    for (const char* line : {"created CvnTest.Calculator.1", "set Value ok", "call Add = 42", "call #4 = 43",
                             "set #2 ok", "get Label = \"a b\"", "get #1 = 40", "get Enabled = TRUE",
                             "call Divide = 0 out1=3 out2=2", "call Echo = [3 bytes: 01 02 FF]",
                             "event 1 OnResult(7, \"seven\")", "event 2 OnTick(1)", "event 2 OnTick(2)",
                             "event 2 OnTick(3)", "wait OnTick ok", "set Nothing failed 0x80020006"})
        EXPECT_TRUE(contains(r.out, line)) << "missing: " << line << "\n" << r.out;

    // The version-independent ProgID and the CLSID in braces must both work as the name to create.
    r = run_command(env + bin("cvncontainer") + " 'create CvnTest.Calculator' 'create " +
                    guid_to_string(cvntest::CLSID_Calculator) + "'");
    EXPECT_EQ(r.status, 0) << r.out;

    r = run_command(env + bin("cvnregsvr") + " /u " + lib);
    ASSERT_EQ(r.status, 0) << r.out;
    {
        RegistryScope scope(reg);
        using namespace plat;
        HKEY k = nullptr;
        EXPECT_NE(RegOpenKeyExA(HKEY_CLASSES_ROOT,
                                ("CLSID\\" + guid_to_string(cvntest::CLSID_Calculator)).c_str(), 0, KEY_READ, &k),
                  0);
        EXPECT_FALSE(reg_get_string(HKEY_CLASSES_ROOT, "CvnTest.Calculator.1\\CLSID", ""));
        // A second ProgID, CvnTest.Control, must be gone as well after the one /u run.
        EXPECT_FALSE(reg_get_string(HKEY_CLASSES_ROOT, "CvnTest.Control\\CLSID", ""));
        EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "AppID", 0, KEY_READ, &k), 0) << "HKCR\\AppID itself stays";
        RegCloseKey(k);

        CLSID clsid{};
        // The two ways in fail differently: an unknown ProgID gives CO_E_CLASSSTRING (0x800401F3),
        // an unknown CLSID gives REGDB_E_CLASSNOTREG (0x80040154). The container runs below must
        // print the same codes.
        EXPECT_EQ(CLSIDFromProgID(u"CvnTest.Calculator.1", &clsid), CO_E_CLASSSTRING);
        ComPtr<IDispatch> d;
        EXPECT_EQ(CoCreateInstance(cvntest::CLSID_Calculator, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                   d.put_void()),
                  REGDB_E_CLASSNOTREG);
    }
    r = run_command(env + bin("cvncontainer") + " 'create CvnTest.Calculator.1'");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "create CvnTest.Calculator.1 failed 0x800401F3")) << r.out;
    r = run_command(env + bin("cvncontainer") + " 'create " + guid_to_string(cvntest::CLSID_Calculator) + "'");
    EXPECT_TRUE(contains(r.out, "create " + guid_to_string(cvntest::CLSID_Calculator) + " failed 0x80040154"))
        << r.out;
}

TEST(ComponentCycle, LibraryLoadsOnceAndUnloadsWhenNoObjectLives) {
    // The build registered the test components into the build-tree store.
    RegistryScope scope(binary_dir() + "/registry");
    // Drops a copy that earlier work in this process may have left loaded, so that the test starts
    // from a known state.
    CoFreeUnusedLibraries();
    ASSERT_FALSE(library_loaded());
    // Two objects are needed to show that releasing one of them is not enough to unload the
    // library.
    ComPtr<IDispatch> a, b;
    ASSERT_EQ(create_instance("CvnTest.Calculator.1", IID_IDispatch, a.put_void()), S_OK);
    ASSERT_EQ(create_instance("CvnTest.Calculator", IID_IDispatch, b.put_void()), S_OK);
    EXPECT_TRUE(library_loaded());

    // Events fired from a worker's posts arrive on this thread's loop.
    ComPtr<Sink> sink;
    ASSERT_EQ(ComObject<Sink>::create(&sink), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(advise(a.get(), cvntest::DIID_CalculatorEvents, static_cast<IDispatch*>(sink.get()), &cookie), S_OK);
    ASSERT_EQ(invoke(a.get(), 8, DISPATCH_METHOD, {Variant(LONG(4))}, nullptr), S_OK);
    // The ticks are delivered while this thread pumps its messages, so it has to wait and pump in
    // turn. The number of rounds is bounded: a lost tick fails the comparison below instead of
    // hanging the test.
    for (int i = 0; i < 100 && sink->ticks.size() < 4; ++i) {
        plat::msg_wait_any({}, 50);
        plat::pump_messages();
    }
    EXPECT_EQ(sink->ticks, (std::vector<LONG>{1, 2, 3, 4}));
    for (auto t : sink->threads) EXPECT_EQ(t, plat::current_thread_id());
    // Disconnects before the object is released, so that the connection does not outlast the part
    // of the test that uses it.
    EXPECT_EQ(unadvise(a.get(), cvntest::DIID_CalculatorEvents, cookie), S_OK);

    a.reset();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(library_loaded()) << "kept while an object lives";
    b.reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(library_loaded());
    // The pointer was emptied by reset above and can take a new object. This one is released again
    // at the end, and the library is given another chance to unload, so nothing is left behind for
    // later tests.
    ASSERT_EQ(create_instance("CvnTest.Calculator.1", IID_IDispatch, a.put_void()), S_OK) << "and loads again";
    a.reset();
    CoFreeUnusedLibraries();
}

// An installed tree: the runtime in lib/, the component in lib/cvnkit/, the
// tools in bin/. The store names the component relative to the runtime, so
// the tree can move and the store still finds it, next to the runtime the
// host loaded.
TEST(InstalledTree, AComponentBesideTheRuntimeIsFoundAfterTheTreeMoves) {
    namespace fs = std::filesystem;
    TempDir dir;
    const std::string reg = dir.file("registry");
    const fs::path tree = dir.file("tree");
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "lib" / "cvnkit");
    // A versioned library goes in under its soname (what the link names),
    // the name the tools and the component load it by.
    for (const char* lib : {"libcvnplatform.so", "libcvnx11.so", "libcvncom.so"}) {
        // copy_file follows the link and copies the real file's contents, while read_symlink
        // supplies the name the link points to. A link libx.so to libx.so.1 thus becomes a regular
        // file libx.so.1 in the tree; a library that is no link keeps its own name.
        const fs::path from = binary_dir() + "/lib/" + lib;
        fs::copy_file(from, tree / "lib" / (fs::is_symlink(from) ? fs::read_symlink(from).filename() : fs::path(lib)));
    }
    fs::copy_file(component_library(), tree / "lib" / "cvnkit" / "libcvncom_testcomponent.so");
    for (const char* tool : {"cvnregsvr", "cvncontainer"}) fs::copy_file(bin(tool), tree / "bin" / tool);
    // The copied tools carry the build tree's run path; the tree's own
    // runtime comes first this way.
    auto env = [&](const fs::path& t) {
        // Takes the root as a parameter because the tree is renamed halfway through, while the
        // store stays at the same path.
        return "CVN_REGISTRY=" + reg + " LD_LIBRARY_PATH=" + (t / "lib").string() + " ";
    };

    CommandResult r = run_command(env(tree) + (tree / "bin" / "cvnregsvr").string() + " /s " +
                                  (tree / "lib" / "cvnkit" / "libcvncom_testcomponent.so").string());
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string key = "CLSID\\" + guid_to_string(cvntest::CLSID_Calculator) + "\\InprocServer32";
    {
        RegistryScope scope(reg);
        EXPECT_EQ(plat::reg_get_string(plat::HKEY_CLASSES_ROOT, key, ""), "cvnkit/libcvncom_testcomponent.so");
    }

    const fs::path moved = dir.file("moved");
    // After the rename the path used for registration no longer exists. The container run that
    // follows can succeed only if the stored relative name is resolved from the new place; nothing
    // is registered again in between.
    fs::rename(tree, moved);
    r = run_command(env(moved) + (moved / "bin" / "cvncontainer").string() +
                    " 'create CvnTest.Calculator.1' 'set Value 40' 'call Add 2'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "call Add = 42")) << r.out;

    r = run_command(env(moved) + (moved / "bin" / "cvnregsvr").string() + " /s /u " +
                    (moved / "lib" / "cvnkit" / "libcvncom_testcomponent.so").string());
    EXPECT_EQ(r.status, 0) << r.out;
    RegistryScope scope(reg);
    EXPECT_FALSE(plat::reg_get_string(plat::HKEY_CLASSES_ROOT, key, ""));
}
