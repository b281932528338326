// The Win32 answers of the registry calls on the file-backed store, the
// store file's format, and how the store treats files it did not write.
#include <cvnkit/platform/registry.h>
#include <cvnkit/platform/thread.h>

#include "testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace cvn::platform {
namespace {

using cvn::testing::read_file;
using cvn::testing::TempDir;
using cvn::testing::write_file;

// ERROR_SUCCESS typed as the LONG that the registry calls return, so gtest compares values of one
// type.
constexpr LONG kOk = ERROR_SUCCESS;

// Gives each test its own store path in a temporary folder through CVN_REGISTRY, so that the
// user's registry stays untouched. SetUp creates no file there: a test starts with a missing store
// unless it writes one itself.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_.file("registry");
        setenv("CVN_REGISTRY", file_.c_str(), 1);
    }
    void TearDown() override { unsetenv("CVN_REGISTRY"); }

    // Replaces the store as another process would: a new file renamed in.
    void replace_file(const std::string& text) {
        // The text is complete before the rename, so a reader finds either the old file or the new
        // one, never half of it. The path also gets a new inode, unlike with an edit in place.
        write_file(file_ + ".new", text);
        ASSERT_EQ(rename((file_ + ".new").c_str(), file_.c_str()), 0);
    }

    void set_bytes(HKEY root, const char* path, const char* name, DWORD type, std::vector<BYTE> data) {
        HKEY k;
        // Creating also opens a key that exists, so repeated calls can add values to one key. A
        // failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), kOk);
        ASSERT_EQ(RegSetValueExA(k, name, 0, type, data.data(), static_cast<DWORD>(data.size())), kOk);
        RegCloseKey(k);
    }

    TempDir dir_;
    std::string file_;
};

// Copies exactly the bytes in the view and adds no NUL. Callers that want one stored pass a
// std::string with an explicit length, as in std::string("abc\0", 4).
std::vector<BYTE> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The settings key the libraries read, opened and queried as they do.
TEST_F(Registry, OpenAndQueryAnswersTable) {
    ASSERT_EQ(reg_set_dword(HKEY_LOCAL_MACHINE, "software\\corvane\\Sorbin", "IGMPMode", 1), kOk);
    ASSERT_EQ(reg_set_string(HKEY_LOCAL_MACHINE, "software\\corvane\\Sorbin", "Name", "cam"), kOk);
    // A null name addresses the key's default value. Its 5 bytes are "dflt" and the NUL, the size
    // the table expects below.
    set_bytes(HKEY_LOCAL_MACHINE, "software\\corvane\\Sorbin", nullptr, REG_SZ, bytes(std::string("dflt\0", 5)));
    set_bytes(HKEY_CLASSES_ROOT, "Vexal.Vexal\\CLSID", "", REG_SZ, bytes(std::string("{AD16}\0", 7)));
    HKEY empty;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Empty", 0, nullptr, 0, KEY_WRITE, nullptr, &empty, nullptr), kOk);
    RegCloseKey(empty);

    // One byte more than the 255 a key name may have.
    const std::string long_name(256, 'k');
    // Where open_rc is an error the remaining columns are unused, because the loop goes on to the
    // next case before any query. Type and size count only if the query succeeds as well.
    struct Case {
        const char* what;
        HKEY root;
        const char* key;
        const char* value;
        LONG open_rc, query_rc;
        DWORD type, size;
    } cases[] = {
        {"DWORD value", HKEY_LOCAL_MACHINE, "software\\corvane\\Sorbin", "IGMPMode", kOk, kOk, REG_DWORD, 4},
        {"absent value of a present key", HKEY_LOCAL_MACHINE, "software\\corvane\\Sorbin", "RenderMode", kOk,
         ERROR_FILE_NOT_FOUND, 0, 0},
        {"absent key", HKEY_LOCAL_MACHINE, "software\\corvane\\Nothing", "RenderMode", ERROR_FILE_NOT_FOUND, 0, 0, 0},
        {"absent key under another root", HKEY_CURRENT_USER, "software\\corvane\\Sorbin", "IGMPMode",
         ERROR_FILE_NOT_FOUND, 0, 0, 0},
        {"names in another case", HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\sorbin", "igmpmode", kOk, kOk, REG_DWORD, 4},
        {"string size counts the NUL", HKEY_LOCAL_MACHINE, "software\\corvane\\Sorbin", "Name", kOk, kOk, REG_SZ, 4},
        {"default value by null name", HKEY_LOCAL_MACHINE, "software\\corvane\\Sorbin", nullptr, kOk, kOk, REG_SZ, 5},
        {"default value by empty name", HKEY_LOCAL_MACHINE, "software\\corvane\\Sorbin", "", kOk, kOk, REG_SZ, 5},
        {"doubled and trailing separators", HKEY_LOCAL_MACHINE, "software\\\\corvane\\Sorbin\\", "IGMPMode", kOk, kOk,
         REG_DWORD, 4},
        {"classes root is HKLM\\Software\\Classes", HKEY_LOCAL_MACHINE, "Software\\Classes\\Vexal.Vexal\\CLSID", "",
         kOk, kOk, REG_SZ, 7},
        {"and the other way", HKEY_CLASSES_ROOT, "vexal.vexal\\clsid", nullptr, kOk, kOk, REG_SZ, 7},
        {"an empty key exists", HKEY_CURRENT_USER, "empty", "x", kOk, ERROR_FILE_NOT_FOUND, 0, 0},
        {"a key name with a control byte", HKEY_LOCAL_MACHINE, "soft\nware", "x", ERROR_FILE_NOT_FOUND, 0, 0, 0},
        {"a key name above 255 bytes", HKEY_LOCAL_MACHINE, long_name.c_str(), "x", ERROR_FILE_NOT_FOUND,
         0, 0, 0},
        {"a bad root handle", reinterpret_cast<HKEY>(&file_), "software", "x", ERROR_INVALID_HANDLE, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as a non-null dummy, so the null check below proves that a failed open cleared
        // the handle.
        HKEY k = reinterpret_cast<HKEY>(1);
        ASSERT_EQ(RegOpenKeyExA(c.root, c.key, 0, KEY_READ, &k), c.open_rc);
        if (c.open_rc != kOk) {
            EXPECT_EQ(k, nullptr);
            continue;
        }
        // 99 is no registry type, so a call that left the type unset would be noticed. The null
        // data pointer in the query asks for type and size without copying anything.
        DWORD type = 99, size = 0;
        EXPECT_EQ(RegQueryValueExA(k, c.value, nullptr, &type, nullptr, &size), c.query_rc);
        if (c.query_rc == kOk) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(size, c.size);
        }
        EXPECT_EQ(RegCloseKey(k), kOk);
    }
}

TEST_F(Registry, QueryBufferContract) {
    set_bytes(HKEY_CURRENT_USER, "k", "s", REG_SZ, bytes(std::string("abc\0", 4)));
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "k", 0, KEY_READ, &k), kOk);
    struct Case {
        const char* what;
        bool with_data;
        // cb is the buffer size passed in and cb_after the size reported back. The latter is 4 in
        // each case, so a caller whose buffer was too short learns how much to allocate.
        DWORD cb;
        LONG rc;
        DWORD cb_after;
    } cases[] = {
        {"size only", false, 0, kOk, 4},
        {"short buffer", true, 3, ERROR_MORE_DATA, 4},
        {"empty buffer", true, 0, ERROR_MORE_DATA, 4},
        {"exact buffer", true, 4, kOk, 4},
        {"large buffer", true, 64, kOk, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char buf[64];
        // The fill leaves no stray zero in the buffer, so the string comparison below passes only
        // if the NUL was copied too.
        std::memset(buf, 'x', sizeof buf);
        DWORD cb = c.cb, type = 0;
        EXPECT_EQ(RegQueryValueExA(k, "s", nullptr, &type, c.with_data ? reinterpret_cast<BYTE*>(buf) : nullptr, &cb),
                  c.rc);
        EXPECT_EQ(cb, c.cb_after);
        // The type is expected even when the call answers ERROR_MORE_DATA.
        EXPECT_EQ(type, REG_SZ);
        if (c.with_data && c.rc == kOk) {
            EXPECT_STREQ(buf, "abc");
        }
    }
    BYTE b[4];
    // A data buffer without a size is refused, since the call could not know how much fits.
    EXPECT_EQ(RegQueryValueExA(k, "s", nullptr, nullptr, b, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExA(k, "s", nullptr, nullptr, nullptr, nullptr), kOk) << "a pure existence check";
    RegCloseKey(k);
}

TEST_F(Registry, CreateDispositionAndIntermediateKeys) {
    HKEY k;
    DWORD disp = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "a\\b\\c", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp), kOk);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    RegCloseKey(k);
    // The same path in capitals must find the key just made, so the disposition changes from
    // created to opened.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A\\B\\C", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp), kOk);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    RegCloseKey(k);
    // Only a\b\c was asked for, so opening a\b shows that the levels in between became real keys.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "a\\b", 0, KEY_READ, &k), kOk);
    // A subkey created through a handle.
    HKEY sub;
    ASSERT_EQ(RegCreateKeyExA(k, "d", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, &disp), kOk);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    RegCloseKey(sub);
    RegCloseKey(k);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "a\\b\\d", 0, KEY_READ, &k), kOk);
    RegCloseKey(k);
    // Creating a key with a control byte in its name is an invalid parameter, whereas opening such
    // a name, as in the table test above, just finds nothing.
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "bad\x01name", 0, nullptr, 0, 0, nullptr, &k, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "x", 0, nullptr, 0, 0, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    // Opening a predefined root itself gives the root back.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, nullptr, 0, KEY_READ, &k), kOk);
    // Since k is the predefined handle itself, no key handle was allocated and the test has none
    // to close.
    EXPECT_EQ(k, HKEY_CURRENT_USER);
}

TEST_F(Registry, HandlesOfDeletedKeysAndClosedHandles) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "gone\\inner", 0, nullptr, 0, 0, nullptr, &k, nullptr), kOk);
    // Deletes the parent while k is still open on the inner key, and in another case than it was
    // created with.
    ASSERT_EQ(reg_delete_tree(HKEY_CURRENT_USER, "GONE"), kOk);
    DWORD cb = 0;
    // The handle is still open but its key is gone, which has its own error, distinct from the
    // ERROR_INVALID_HANDLE of a closed handle.
    EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, nullptr, &cb), ERROR_KEY_DELETED);
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_KEY_DELETED);
    HKEY sub;
    EXPECT_EQ(RegOpenKeyExA(k, "x", 0, KEY_READ, &sub), ERROR_KEY_DELETED);
    // A handle to a deleted key must still be closed, and closing works once. The second close and
    // any later use are refused.
    EXPECT_EQ(RegCloseKey(k), kOk);
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, nullptr, &cb), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    // Closing a predefined root reports success, so callers need not tell roots from handles they
    // opened.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), kOk);
}

TEST_F(Registry, DeleteValueKeyAndTree) {
    ASSERT_EQ(reg_set_dword(HKEY_CURRENT_USER, "t\\a", "v", 1), kOk);
    ASSERT_EQ(reg_set_dword(HKEY_CURRENT_USER, "t\\b", "v", 2), kOk);
    ASSERT_EQ(reg_set_dword(HKEY_CURRENT_USER, "t", "top", 3), kOk);
    HKEY t;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "t", 0, KEY_ALL_ACCESS, &t), kOk);
    EXPECT_EQ(RegDeleteValueA(t, "TOP"), kOk);
    EXPECT_EQ(RegDeleteValueA(t, "top"), ERROR_FILE_NOT_FOUND);
    // t still has the subkeys a and b, and RegDeleteKeyA removes only a key without subkeys.
    EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "t"), ERROR_ACCESS_DENIED) << "has subkeys";
    EXPECT_EQ(RegDeleteKeyA(t, "a"), kOk);
    EXPECT_EQ(RegDeleteKeyA(t, "a"), ERROR_FILE_NOT_FOUND);
    // With an empty or null subkey the call is aimed at the handle's own key, here a predefined
    // root, which cannot be deleted.
    EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED) << "a root";
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, nullptr), ERROR_ACCESS_DENIED) << "a root";
    EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "nothing"), ERROR_FILE_NOT_FOUND);
    // Without a subkey, RegDeleteTree empties the key and keeps it.
    ASSERT_EQ(reg_set_dword(HKEY_CURRENT_USER, "t", "top", 3), kOk);
    EXPECT_EQ(RegDeleteTreeA(t, nullptr), kOk);
    // Both the key's own value and the one in subkey b must be gone.
    EXPECT_EQ(reg_get_dword(HKEY_CURRENT_USER, "t", "top"), std::nullopt);
    EXPECT_EQ(reg_get_dword(HKEY_CURRENT_USER, "t\\b", "v"), std::nullopt);
    DWORD cb = 0;
    // ERROR_FILE_NOT_FOUND rather than ERROR_KEY_DELETED proves that t itself outlived the call
    // and only its value went.
    EXPECT_EQ(RegQueryValueExA(t, "top", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
    RegCloseKey(t);
    // Classes root survives the removal of everything above it.
    ASSERT_EQ(reg_set_dword(HKEY_CLASSES_ROOT, "x", "v", 1), kOk);
    // HKEY_CLASSES_ROOT is a view of Software\Classes under HKEY_LOCAL_MACHINE, so this removes x
    // as well. The next write through the classes root has to work all the same.
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software"), kOk);
    EXPECT_EQ(reg_get_dword(HKEY_CLASSES_ROOT, "x", "v"), std::nullopt);
    EXPECT_EQ(reg_set_dword(HKEY_CLASSES_ROOT, "x", "v", 2), kOk);
    EXPECT_EQ(reg_get_dword(HKEY_CLASSES_ROOT, "x", "v"), 2u);
}

TEST_F(Registry, EnumerateKeysInNameOrderAndValuesInSetOrder) {
    for (const char* name : {"beta", "Alpha", "gamma"}) ASSERT_EQ(reg_set_dword(HKEY_CURRENT_USER, std::string("e\\") + name, "v", 1), kOk);
    // "z", "a", "M" is in no alphabetical order, with or without regard to case, so an enumeration
    // that sorted the values would fail the check below.
    for (const char* name : {"z", "a", "M"}) ASSERT_EQ(reg_set_dword(HKEY_CURRENT_USER, "e", name, 7), kOk);
    HKEY e;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "e", 0, KEY_READ, &e), kOk);
    std::vector<std::string> keys, values;
    char name[32];
    for (DWORD i = 0;; ++i) {
        // Going in, cch is the buffer size with room for the NUL. Coming out, it is the name
        // length without it, so it is set afresh for each index.
        DWORD cch = sizeof name;
        LONG rc = RegEnumKeyExA(e, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, kOk);
        EXPECT_EQ(cch, std::strlen(name));
        keys.push_back(name);
    }
    for (DWORD i = 0;; ++i) {
        DWORD cch = sizeof name, type = 0, data = 0, cb = sizeof data;
        LONG rc = RegEnumValueA(e, i, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&data), &cb);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, kOk);
        EXPECT_EQ(type, REG_DWORD);
        EXPECT_EQ(data, 7u);
        values.push_back(name);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    EXPECT_EQ(values, (std::vector<std::string>{"z", "a", "M"}));
    DWORD cch = 5;  // "Alpha" needs 6 with its NUL
    EXPECT_EQ(RegEnumKeyExA(e, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(RegEnumKeyExA(e, 0, nullptr, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    RegCloseKey(e);
}

TEST_F(Registry, HelpersCheckTypes) {
    // Two bytes marked REG_DWORD, then four bytes marked REG_BINARY: one has the wrong size, the
    // other the wrong type, and reg_get_dword must refuse both.
    set_bytes(HKEY_CURRENT_USER, "h", "short", REG_DWORD, {1, 2});
    set_bytes(HKEY_CURRENT_USER, "h", "bin", REG_BINARY, {1, 0, 0, 0});
    set_bytes(HKEY_CURRENT_USER, "h", "nul", REG_SZ, bytes(std::string("ab\0cd\0", 6)));
    set_bytes(HKEY_CURRENT_USER, "h", "nonul", REG_SZ, bytes("xyz"));
    set_bytes(HKEY_CURRENT_USER, "h", "exp", REG_EXPAND_SZ, bytes(std::string("%HOME%\0", 7)));
    EXPECT_EQ(reg_get_dword(HKEY_CURRENT_USER, "h", "short"), std::nullopt);
    EXPECT_EQ(reg_get_dword(HKEY_CURRENT_USER, "h", "bin"), std::nullopt);
    EXPECT_EQ(reg_get_string(HKEY_CURRENT_USER, "h", "bin"), std::nullopt);
    // The stored data runs on after the first NUL, but the returned string ends there.
    EXPECT_EQ(reg_get_string(HKEY_CURRENT_USER, "h", "nul"), "ab");
    // Data stored without a NUL comes back whole, with no byte lost to a terminator that isn't
    // there.
    EXPECT_EQ(reg_get_string(HKEY_CURRENT_USER, "h", "nonul"), "xyz");
    // REG_EXPAND_SZ is accepted as a string, but the variable in it is left unexpanded.
    EXPECT_EQ(reg_get_string(HKEY_CURRENT_USER, "h", "exp"), "%HOME%");
    EXPECT_EQ(reg_get_string(HKEY_CURRENT_USER, "nokey", "x"), std::nullopt);
    ASSERT_EQ(reg_set_dword(HKEY_CURRENT_USER, "h", "d", 0xDEADBEEF), kOk);
    EXPECT_EQ(reg_get_dword(HKEY_CURRENT_USER, "H", "D"), 0xDEADBEEFu);
}

TEST_F(Registry, FileFormatIsReadableAndExact) {
    ASSERT_EQ(reg_set_dword(HKEY_LOCAL_MACHINE, "software\\corvane\\Sorbin", "IGMPMode", 1), kOk);
    // Holds quotes, a backslash and a line feed, the characters that need escapes to stay on one
    // quoted line.
    ASSERT_EQ(reg_set_string(HKEY_CURRENT_USER, "Tz", "Std", "W. Europe \"Std\"\\\n"), kOk);
    set_bytes(HKEY_CURRENT_USER, "Tz", "TZI", REG_BINARY, {0xc4, 0xff, 0, 1});
    // A quoted string in the file stands for data with a closing NUL. This one has none, so it is
    // written as hex(1), where 1 is REG_SZ, to keep the exact bytes. REG_QWORD is type 11, hence
    // hex(b).
    set_bytes(HKEY_CURRENT_USER, "Tz", nullptr, REG_SZ, bytes("no NUL"));
    set_bytes(HKEY_CURRENT_USER, "Tz", "q", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
    // The comparison covers every byte, so a change to the format shows up here. Software\Classes
    // is listed though the test never made it, the key created as "software" appears as
    // "Software", and values keep the order in which they were set.
    EXPECT_EQ(read_file(file_),
              "CVNREG 1\n"
              "[HKEY_LOCAL_MACHINE\\Software]\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Classes]\n"
              "[HKEY_LOCAL_MACHINE\\Software\\corvane]\n"
              "[HKEY_LOCAL_MACHINE\\Software\\corvane\\Sorbin]\n"
              "\"IGMPMode\"=dword:00000001\n"
              "[HKEY_CURRENT_USER\\Tz]\n"
              "\"Std\"=\"W. Europe \\\"Std\\\"\\\\\\n\"\n"
              "\"TZI\"=hex:c4,ff,00,01\n"
              "@=hex(1):6e,6f,20,4e,55,4c\n"
              "\"q\"=hex(b):01,02,03,04,05,06,07,08\n");
}

TEST_F(Registry, ReadsSeeFilesReplacedOrEditedByOthers) {
    ASSERT_EQ(reg_set_dword(HKEY_CURRENT_USER, "k", "v", 1), kOk);
    EXPECT_EQ(reg_get_dword(HKEY_CURRENT_USER, "k", "v"), 1u);
    replace_file("CVNREG 1\n[HKEY_CURRENT_USER\\k]\n\"v\"=dword:00000002\n");
    EXPECT_EQ(reg_get_dword(HKEY_CURRENT_USER, "k", "v"), 2u);
    // Edited in place (same inode), as a text editor may do.
    write_file(file_, "CVNREG 1\n; by hand\n[HKCU\\k]\n\"v\"=dword:3\n\n");
    // The hand-written text also uses a comment, the short root name HKCU, an unpadded number and
    // a blank line, and all of them must be accepted.
    EXPECT_EQ(reg_get_dword(HKEY_CURRENT_USER, "k", "v"), 3u);
    ASSERT_EQ(unlink(file_.c_str()), 0);
    // After the file is removed, the value read earlier must not be served from memory.
    EXPECT_EQ(reg_get_dword(HKEY_CURRENT_USER, "k", "v"), std::nullopt);
    EXPECT_EQ(reg_set_dword(HKEY_CURRENT_USER, "k", "v", 4), kOk) << "a missing store is created";
    EXPECT_EQ(reg_get_dword(HKEY_CURRENT_USER, "k", "v"), 4u);
}

// A damaged store reads as empty and is never written over, so the
// registrations it still holds can be recovered by hand.
TEST_F(Registry, CorruptOrForeignFilesAreNeverWrittenOver) {
    // In turn: a bad number after a good value, a value before any key, an unknown root, a file
    // without the header line, and a string with no closing quote.
    const std::string bad[] = {
        "CVNREG 1\n[HKEY_CURRENT_USER\\k]\n\"v\"=dword:00000001\n\"w\"=dword:xyz\n",
        "CVNREG 1\n\"v\"=dword:1\n",
        "CVNREG 1\n[HKEY_NOWHERE\\k]\n",
        "root:x:0:0:root:/root:/bin/bash\n",
        "CVNREG 1\n[HKCU\\k]\n\"v\"=\"unterminated\n",
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        replace_file(text);
        // In the first text v is well formed and only w is broken, yet v must not be found: one
        // bad line rejects the whole file.
        EXPECT_EQ(reg_get_dword(HKEY_CURRENT_USER, "k", "v"), std::nullopt);
        HKEY k;
        EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "k", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
        // Reads treat the damaged store as empty, but changes must report the damage instead of
        // starting a new store over it.
        EXPECT_EQ(reg_set_dword(HKEY_CURRENT_USER, "k", "v", 5), static_cast<LONG>(ERROR_REGISTRY_CORRUPT));
        EXPECT_EQ(reg_delete_tree(HKEY_CURRENT_USER, "k"), static_cast<LONG>(ERROR_REGISTRY_CORRUPT));
        EXPECT_EQ(read_file(file_), text);
    }
}

TEST_F(Registry, OnlyARegularFileIsUsed) {
    // A folder now sits at the store's path, so reads find nothing and writes must fail.
    ASSERT_EQ(mkdir(file_.c_str(), 0700), 0);
    EXPECT_EQ(reg_get_dword(HKEY_CURRENT_USER, "k", "v"), std::nullopt);
    EXPECT_NE(reg_set_dword(HKEY_CURRENT_USER, "k", "v", 1), kOk);
    setenv("CVN_REGISTRY", "/dev/null", 1);
    EXPECT_EQ(reg_get_dword(HKEY_CURRENT_USER, "k", "v"), std::nullopt);
    EXPECT_NE(reg_set_dword(HKEY_CURRENT_USER, "k", "v", 1), kOk);
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    // A store that renamed a new file over its path could, with enough rights, turn /dev/null into
    // a regular file. The character device must still be there.
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the store replaced a device";
}

TEST_F(Registry, WritesKeepLinksAndPermissions) {
    const std::string real = dir_.file("real");
    write_file(real, "CVNREG 1\n");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    // The store path is now a link to the real file. A rename onto the link itself would replace
    // it and leave the real file unchanged.
    ASSERT_EQ(symlink(real.c_str(), file_.c_str()), 0);
    ASSERT_EQ(reg_set_dword(HKEY_CURRENT_USER, "k", "v", 6), kOk);
    struct stat st;
    // lstat looks at the link and stat at the file behind it, so the two checks cover different
    // objects.
    ASSERT_EQ(lstat(file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must still be the 0640
    // set above.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(read_file(real).find("dword:00000006"), std::string::npos);
}

TEST_F(Registry, DefaultFileIsPerUserUnderTheConfigFolder) {
    unsetenv("CVN_REGISTRY");
    const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
    // The text is copied because the setenv calls below may invalidate what getenv returned.
    // Afterwards the old pointers only tell whether the variable was set.
    std::string saved_xdg = old_xdg ? old_xdg : "";
    const char* old_home = std::getenv("HOME");
    std::string saved_home = old_home ? old_home : "";

    setenv("XDG_CONFIG_HOME", dir_.file("xdg").c_str(), 1);
    EXPECT_EQ(registry_file_path(), dir_.file("xdg") + "/cvnkit/registry");
    EXPECT_EQ(reg_set_dword(HKEY_CURRENT_USER, "k", "v", 7), kOk) << "the folders are created";
    EXPECT_NE(read_file(dir_.file("xdg") + "/cvnkit/registry").find("dword:00000007"), std::string::npos);

    // A relative XDG_CONFIG_HOME does not count, so the path must fall back to .config under HOME.
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    setenv("HOME", dir_.file("home").c_str(), 1);
    EXPECT_EQ(registry_file_path(), dir_.file("home") + "/.config/cvnkit/registry");

    // TearDown restores neither variable, so the test does it here. The checks above are EXPECTs,
    // which let the test run on to this point after a failure.
    if (old_xdg) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    if (old_home) setenv("HOME", saved_home.c_str(), 1);
    else unsetenv("HOME");
}

// Any byte may appear in a value name or a string and comes back as it was.
TEST_F(Registry, OddNamesAndDataSurviveTheFile) {
    // The quotes, backslash and control bytes would break a quoted name if written unescaped. The
    // key name used below ends in the bracket that closes a key line in the file.
    std::string name = "a \"quoted\" \\ name\twith\x01 bytes \xC3\xA9";
    std::vector<BYTE> data;
    // Covers each byte value once, from 0 to 255. The data ends in 0xFF, so it is a REG_SZ without
    // a closing NUL.
    for (int b = 0; b < 256; ++b) data.push_back(static_cast<BYTE>(b));
    set_bytes(HKEY_CURRENT_USER, "odd key ]", name.c_str(), REG_SZ, data);
    set_bytes(HKEY_CURRENT_USER, "odd key ]", "empty", REG_BINARY, {});
    // Read back by a fresh reader of the file (a new store contents).
    replace_file(read_file(file_));
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "ODD KEY ]", 0, KEY_READ, &k), kOk);
    std::vector<BYTE> back(300);
    DWORD cb = 300, type = 0;
    ASSERT_EQ(RegQueryValueExA(k, name.c_str(), nullptr, &type, back.data(), &cb), kOk);
    // cb now holds the stored size, so the spare part of the 300-byte buffer is cut off before the
    // comparison.
    back.resize(cb);
    EXPECT_EQ(back, data);
    cb = 300;
    ASSERT_EQ(RegQueryValueExA(k, "empty", nullptr, &type, back.data(), &cb), kOk);
    // A value without data still exists: the query succeeds and reports size 0, not
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(cb, 0u);
    EXPECT_EQ(type, REG_BINARY);
    RegCloseKey(k);
}

// The deepest key Windows allows, from a thread with the libraries'
// 128 KiB stack: nothing in reading or writing the store recurses per level.
TEST_F(Registry, DeepestKeysOnASmallStack) {
    std::string path;
    // Builds k0\k1\...\k511, which is 512 levels.
    for (int i = 0; i < 512; ++i) path += (i ? "\\k" : "k") + std::to_string(i);
    // -1 is not kOk, so the check after the join fails if the thread never stored its result.
    LONG set_rc = -1;
    std::optional<DWORD> back;
    Thread t;
    ASSERT_TRUE(t.start([&] {
        set_rc = reg_set_dword(HKEY_CURRENT_USER, path, "v", 8);
        // Puts the same text in a new file, so the deep path is parsed on the small stack too and
        // not only written there.
        replace_file(read_file(file_));
        back = reg_get_dword(HKEY_CURRENT_USER, path, "v");
        // Removing the top key takes the whole chain with it, so deletion at full depth also runs
        // on this stack.
        reg_delete_tree(HKEY_CURRENT_USER, "k0");
    }));
    ASSERT_TRUE(t.join());
    EXPECT_EQ(set_rc, kOk);
    EXPECT_EQ(back, 8u);
    // The added name makes 513 levels, one above the limit, and is refused even though k0 and all
    // below it were just deleted.
    EXPECT_EQ(reg_set_dword(HKEY_CURRENT_USER, path + "\\one_too_many", "v", 1), ERROR_INVALID_PARAMETER);
}

// Threads of one process writing and reading at once: nothing is lost.
TEST_F(Registry, ThreadsWriteAndReadAtOnce) {
    constexpr int kThreads = 8, kValues = 5;
    std::vector<Thread> threads(kThreads);
    std::atomic<int> failures{0};
    // Each thread gets t by value, since the loop changes it while the threads run. The threads
    // share only the failure counter and the store.
    for (int t = 0; t < kThreads; ++t)
        ASSERT_TRUE(threads[t].start([&, t] {
            for (int i = 0; i < kValues; ++i) {
                std::string key = "mt\\t" + std::to_string(t);
                if (reg_set_dword(HKEY_CURRENT_USER, key, "v" + std::to_string(i), t * 1000 + i) != kOk) ++failures;
                // Value i of thread t is t * 1000 + i, so thread 3 stores 3004 as v4. With fewer
                // than 1000 values per thread no two are equal, and a mix-up between threads would
                // show.
                if (reg_get_dword(HKEY_CURRENT_USER, key, "v" + std::to_string(i)) != DWORD(t * 1000 + i)) ++failures;
                HKEY k;
                // Opens the parent that all the threads write beneath, so key lookups also run
                // during the writes. The outcome is not counted as a failure.
                if (RegOpenKeyExA(HKEY_CURRENT_USER, "mt", 0, KEY_READ, &k) == kOk) RegCloseKey(k);
            }
        }));
    // The threads use failures and the loop's locals by reference, so all must have ended before
    // the checks below.
    for (auto& t : threads) ASSERT_TRUE(t.join());
    EXPECT_EQ(failures, 0);
    // Reads all 40 values again once the writing is over. A thread's own check passes right after
    // its write, so a value that another thread's later write dropped would only be missed here.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kValues; ++i)
            EXPECT_EQ(reg_get_dword(HKEY_CURRENT_USER, "mt\\t" + std::to_string(t), "v" + std::to_string(i)),
                      DWORD(t * 1000 + i));
}

}  // namespace
}  // namespace cvn::platform
