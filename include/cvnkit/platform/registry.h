// The registry, Win32-shaped, on a small file-backed store.
//
// Keys are entities: a key exists (possibly empty) or not, so "key cannot be
// opened" (RegOpenKeyExA: ERROR_FILE_NOT_FOUND) and "value absent"
// (RegQueryValueExA: ERROR_FILE_NOT_FOUND on an open key) are different
// answers. Key and value names compare case-insensitively (ASCII letters)
// and keep the case they were created with; '\' separates key names.
// HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\Software\Classes.
//
// The store is one text file: env CVN_REGISTRY, else
// $XDG_CONFIG_HOME/cvnkit/registry, else ~/.config/cvnkit/registry. Every
// call sees the file's current state (it is read again when another process
// replaced it); every change is a read-modify-write under flock on
// "<file>.lock", written to a temporary file and renamed over the store, so
// concurrent writers in several processes lose nothing and readers never
// see half a file. A store file that cannot be parsed reads as empty and is
// never written over: changes fail with ERROR_REGISTRY_CORRUPT (and a trace
// line names the file and line) until it is repaired or removed.
#pragma once

#include <cvnkit/platform/errors.h>
#include <cvnkit/platform/wintypes.h>

#include <optional>
#include <string>
#include <string_view>

namespace cvn::platform {

using HKEY = struct RegKeyHandle*;
using PHKEY = HKEY*;

namespace detail {
extern RegKeyHandle reg_classes_root;
extern RegKeyHandle reg_current_user;
extern RegKeyHandle reg_local_machine;
}  // namespace detail

inline constexpr HKEY HKEY_CLASSES_ROOT = &detail::reg_classes_root;
inline constexpr HKEY HKEY_CURRENT_USER = &detail::reg_current_user;
inline constexpr HKEY HKEY_LOCAL_MACHINE = &detail::reg_local_machine;

// Value types. Data of any type is kept byte for byte.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Access rights and options: accepted, not enforced (volatile keys are
// stored like the others).
constexpr DWORD KEY_QUERY_VALUE = 0x0001;
constexpr DWORD KEY_SET_VALUE = 0x0002;
constexpr DWORD KEY_CREATE_SUB_KEY = 0x0004;
constexpr DWORD KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WRITE = 0x20006;
constexpr DWORD KEY_ALL_ACCESS = 0xF003F;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
// RegCreateKeyExA dispositions.
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// A null or empty subKey opens the key itself (a predefined root is
// returned as is). *out is null after a failure.
LONG RegOpenKeyExA(HKEY root, const char* subKey, DWORD options, DWORD sam, HKEY* out);
// Creates the key and every missing key above it. disposition may be null.
LONG RegCreateKeyExA(HKEY root, const char* subKey, DWORD reserved, char* cls, DWORD options,
                     DWORD sam, void* security, HKEY* out, DWORD* disposition);
// A null or empty name is the key's default value. With data null, only
// *type and *cbData are filled. A short buffer gives ERROR_MORE_DATA with
// the needed size in *cbData. Stored bytes come back as they are (a REG_SZ
// written without its NUL is read without one).
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* cbData);
LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD cb);
LONG RegDeleteValueA(HKEY key, const char* name);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some, or
// names a root).
LONG RegDeleteKeyA(HKEY root, const char* subKey);
// Deletes the key with everything below it; a null or empty subKey deletes
// only the contents of root.
LONG RegDeleteTreeA(HKEY root, const char* subKey);
// Subkeys in case-insensitive name order. *cchName is the buffer size in
// characters on entry and the name length (without NUL) on return; a short
// buffer gives ERROR_MORE_DATA. The class comes back empty; lastWriteTime
// (a FILETIME*) is never written.
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* cchName, DWORD* reserved, char* cls,
                   DWORD* cchClass, void* lastWriteTime);
// Values in the order they were first set; name as RegEnumKeyExA, data as
// RegQueryValueExA.
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* cchName, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* cbData);
// Closing a predefined root does nothing; an unknown or already closed
// handle gives ERROR_INVALID_HANDLE (as does any call with one).
LONG RegCloseKey(HKEY key);

// One-call helpers: path is below root ('\' separated), name the value.
// The getters give nullopt when the key or the value is missing or the
// value has another type (a DWORD must be REG_DWORD of 4 bytes; a string
// REG_SZ or REG_EXPAND_SZ, cut at its first NUL). The setters create the
// key path as needed.
std::optional<DWORD> reg_get_dword(HKEY root, std::string_view path, std::string_view name);
std::optional<std::string> reg_get_string(HKEY root, std::string_view path, std::string_view name);
LONG reg_set_dword(HKEY root, std::string_view path, std::string_view name, DWORD value);
LONG reg_set_string(HKEY root, std::string_view path, std::string_view name, std::string_view value);
LONG reg_delete_tree(HKEY root, std::string_view path);

// The store file in use now (for diagnostics and tests).
std::string registry_file_path();

}  // namespace cvn::platform
