// Win32 registry calls on the file-backed store. Each call is one atomic
// step on the store; a handle remembers only its key's path, so a key
// deleted (here or by another process) answers ERROR_KEY_DELETED.
#include <cvnkit/platform/registry.h>

#include "registry_store.h"

#include <cstring>
#include <mutex>
#include <set>

namespace cvn::platform {

// What an HKEY points at. It holds names and no pointer to a RegKey, because the store may load a
// new tree between two calls.
struct RegKeyHandle {
    RegRoot root;
    bool classes;  // the predefined HKEY_CLASSES_ROOT: path is below Software\Classes
    bool predefined;
    std::vector<std::string> path;
};

namespace detail {
// Constant initialisation makes these three usable from static initialisers in other source files,
// whatever order those run in.
constinit RegKeyHandle reg_classes_root{RegRoot::LocalMachine, true, true, {}};
constinit RegKeyHandle reg_current_user{RegRoot::CurrentUser, false, true, {}};
constinit RegKeyHandle reg_local_machine{RegRoot::LocalMachine, false, true, {}};
}  // namespace detail

namespace {

constexpr LONG kOk = static_cast<LONG>(ERROR_SUCCESS);

LONG code(DWORD e) { return static_cast<LONG>(e); }

struct KeyRef {
    RegRoot root;
    std::vector<std::string> path;
};

// Tells delete_key that a path is the key HKEY_CLASSES_ROOT stands for, however the caller reached
// it, so that the key is emptied at most and not removed.
bool is_classes_base(const KeyRef& k) {
    return k.root == RegRoot::LocalMachine && k.path.size() == 2 && reg_name_equal(k.path[0], "Software") &&
           reg_name_equal(k.path[1], "Classes");
}

// Handles given out and not yet closed: a stale or foreign pointer is
// answered with ERROR_INVALID_HANDLE instead of being followed.
std::mutex g_handles_lock;
// Callers hold g_handles_lock. The set is allocated once and never freed, so handles can still be
// closed from static destructors at exit.
std::set<const RegKeyHandle*>& live_handles() {
    static auto* handles = new std::set<const RegKeyHandle*>;
    return *handles;
}

// Turns a handle into its own copy of root and path, so the caller needs neither the lock nor the
// handle afterwards. The predefined handles are compared by address first because they are not in
// the live set.
std::optional<KeyRef> resolve(HKEY h) {
    if (h == HKEY_CLASSES_ROOT) return KeyRef{RegRoot::LocalMachine, {"Software", "Classes"}};
    if (h == HKEY_LOCAL_MACHINE) return KeyRef{RegRoot::LocalMachine, {}};
    if (h == HKEY_CURRENT_USER) return KeyRef{RegRoot::CurrentUser, {}};
    std::lock_guard lk(g_handles_lock);
    // The pointer is looked up as a bare address; h is followed only once it is known to be live.
    if (!h || !live_handles().count(h)) return std::nullopt;
    return KeyRef{h->root, h->path};
}

// The handle belongs to the caller until RegCloseKey takes it out of the set and deletes it.
HKEY new_handle(const KeyRef& k) {
    auto* h = new RegKeyHandle{k.root, false, false, k.path};
    std::lock_guard lk(g_handles_lock);
    live_handles().insert(h);
    return h;
}

// Appends the '\'-separated names of sub to path; empty names (doubled or
// trailing separators) are skipped, as Windows tolerates them.
bool append_path(std::string_view sub, std::vector<std::string>& path) {
    // With path {"Software"}, the text "a\\b\" (two separators, then one) gives {"Software", "a",
    // "b"}. On failure the names before the bad one stay in path, so callers must drop it then.
    while (!sub.empty()) {
        std::size_t cut = sub.find('\\');
        std::string_view name = sub.substr(0, cut);
        sub.remove_prefix(cut == std::string_view::npos ? sub.size() : cut + 1);
        if (name.empty()) continue;
        // The depth counts the names already in path, so a handle deep in the tree leaves less
        // room for the subkey.
        if (!reg_valid_key_name(name) || path.size() >= kMaxKeyDepth) return false;
        path.emplace_back(name);
    }
    return true;
}

// A null name or subkey becomes empty text, which means the default value or the handle's own key.
std::string_view text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

RegistryStore& store() { return RegistryStore::instance(); }

// The key a handle stands for, or the answer when it is gone.
LONG find(const RegistryTree& tree, const KeyRef& k, const RegKey** out) {
    *out = tree.find(k.root, k.path);
    return *out ? kOk : code(ERROR_KEY_DELETED);
}

LONG find(RegistryTree& tree, const KeyRef& k, RegKey** out) {
    *out = tree.find(k.root, k.path);
    return *out ? kOk : code(ERROR_KEY_DELETED);
}

// RegQueryValueExA's data contract, shared with RegEnumValueA.
LONG copy_data(const RegValue& v, DWORD* type, BYTE* data, DWORD* cbData) {
    // The type is given even if the data turns out not to fit.
    if (type) *type = v.type;
    const auto size = static_cast<DWORD>(v.data.size());
    if (!cbData) return kOk;
    if (data) {
        // A 10-byte value with *cbData = 4 copies nothing, sets *cbData to 10 and answers
        // ERROR_MORE_DATA. With data null the call just reports the size.
        if (*cbData < size) {
            *cbData = size;
            return code(ERROR_MORE_DATA);
        }
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (size) std::memcpy(data, v.data.data(), size);
    }
    *cbData = size;
    return kOk;
}

// A name into a caller's buffer of *cch characters (NUL included).
LONG copy_name(const std::string& name, char* out, DWORD* cch) {
    // "Run" needs *cch of at least 4 and leaves 3 there. When the buffer is too small *cch is not
    // changed, unlike the size in copy_data.
    if (*cch < name.size() + 1) return code(ERROR_MORE_DATA);
    std::memcpy(out, name.c_str(), name.size() + 1);
    *cch = static_cast<DWORD>(name.size());
    return kOk;
}

// Runs fn on the key a handle stands for, in the store's current contents.
LONG read_key(HKEY key, const std::function<LONG(const RegKey&)>& fn) {
    auto ref = resolve(key);
    if (!ref) return code(ERROR_INVALID_HANDLE);
    return store().read([&](const RegistryTree& tree) {
        const RegKey* k = tree.find(ref->root, ref->path);
        return k ? fn(*k) : code(ERROR_KEY_DELETED);
    });
}

// Shared by open and create. It looks first with a plain read and goes on to modify, with its
// cross-process lock, only when the key is missing and may be created. After the null check on
// out, a failure leaves *out null.
LONG open_key(HKEY root, std::string_view sub, bool create, HKEY* out, DWORD* disposition) {
    if (!out) return code(ERROR_INVALID_PARAMETER);
    *out = nullptr;
    auto base = resolve(root);
    if (!base) return code(ERROR_INVALID_HANDLE);
    KeyRef target = *base;
    // A subkey with a bad name cannot exist, so opening it is a plain miss, while creating it is
    // the caller's mistake.
    if (!append_path(sub, target.path)) return code(create ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND);
    // Names are only appended, so an equal length means sub named nothing. A predefined root is
    // then handed back as it is instead of getting a new handle.
    const bool itself = target.path.size() == base->path.size();

    bool created = false;
    LONG rc = store().read([&](const RegistryTree& tree) {
        const RegKey* k;
        // A deleted base gives ERROR_KEY_DELETED, which does not lead into the create step below.
        // Otherwise creating a subkey would bring the deleted base back.
        if (LONG r = find(tree, *base, &k); r != kOk) return r;
        return tree.find(target.root, target.path) ? kOk : code(ERROR_FILE_NOT_FOUND);
    });
    if (rc == code(ERROR_FILE_NOT_FOUND) && create) {
        rc = store().modify([&](RegistryTree& tree, bool& changed) {
            RegKey* k;
            // Checked again because another process may have deleted the base between the read and
            // this step.
            if (LONG r = find(tree, *base, &k); r != kOk) return r;
            tree.create(target.root, target.path, &created);
            // A key that someone else created in the meantime is no change, so the file is not
            // written again.
            changed = created;
            return kOk;
        });
    }
    if (rc != kOk) return rc;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *out = (itself && root->predefined) ? root : new_handle(target);
    return kOk;
}

// Writes one value below the handle's key, creating the missing keys of path in the same store
// step, so no other process sees the key without its value.
LONG set_value(HKEY key, std::string_view path, std::string_view name, DWORD type, std::vector<BYTE> bytes) {
    auto base = resolve(key);
    if (!base) return code(ERROR_INVALID_HANDLE);
    KeyRef target = *base;
    if (!append_path(path, target.path)) return code(ERROR_INVALID_PARAMETER);
    return store().modify([&](RegistryTree& tree, bool& changed) {
        RegKey* k;
        if (LONG r = find(tree, *base, &k); r != kOk) return r;
        bool created = false;
        RegKey& dest = tree.create(target.root, target.path, &created);
        // The order matters: set_value has to run even when the key is new, and putting created
        // first would skip it.
        changed = dest.set_value(name, type, std::move(bytes)) || created;
        return kOk;
    });
}

// Runs inside store().read, so resolve takes g_handles_lock while the store's own lock is held.
// Code holding g_handles_lock must therefore never call the store, or two threads could deadlock.
// The result points into the tree and must not leave the callback.
const RegValue* lookup(const RegistryTree& tree, HKEY root, std::string_view path, std::string_view name) {
    auto base = resolve(root);
    if (!base || !append_path(path, base->path)) return nullptr;
    const RegKey* k = tree.find(base->root, base->path);
    return k ? k->value(name) : nullptr;
}

// Without tree_too this removes one key that has no subkeys; with it, the key and all below it. An
// empty sub means the handle's own key.
LONG delete_key(HKEY root, std::string_view sub, bool tree_too) {
    auto base = resolve(root);
    if (!base) return code(ERROR_INVALID_HANDLE);
    KeyRef target = *base;
    if (!append_path(sub, target.path)) return code(ERROR_FILE_NOT_FOUND);
    const bool itself = target.path.size() == base->path.size();
    // The two roots and Software\Classes must go on existing. A plain delete refuses them here,
    // and a tree delete empties them further down.
    const bool protected_key = target.path.empty() || is_classes_base(target);
    if (!tree_too && protected_key) return code(ERROR_ACCESS_DENIED);
    return store().modify([&](RegistryTree& tree, bool& changed) {
        RegKey* k;
        if (LONG r = find(tree, *base, &k); r != kOk) return r;
        RegKey* victim = tree.find(target.root, target.path);
        if (!victim) return code(ERROR_FILE_NOT_FOUND);
        if (!tree_too) {
            if (!victim->children().empty()) return code(ERROR_ACCESS_DENIED);
        } else if (itself || protected_key) {
            // RegDeleteTree without a subkey empties the key it is given;
            // a root is emptied, never removed.
            changed = victim->clear();
            return kOk;
        }
        // The path has at least one name here, since an empty path is protected and has already
        // returned in both modes. The parent exists because victim was found through it.
        std::vector<std::string> parent_path(target.path.begin(), target.path.end() - 1);
        tree.find(target.root, parent_path)->erase_child(target.path.back());
        changed = true;
        return kOk;
    });
}

}  // namespace

LONG RegOpenKeyExA(HKEY root, const char* subKey, DWORD, DWORD, HKEY* out) {
    return open_key(root, text(subKey), false, out, nullptr);
}

LONG RegCreateKeyExA(HKEY root, const char* subKey, DWORD, char*, DWORD, DWORD, void*, HKEY* out,
                     DWORD* disposition) {
    return open_key(root, text(subKey), true, out, disposition);
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* cbData) {
    // A buffer without a size cannot be filled within its bounds.
    if (data && !cbData) return code(ERROR_INVALID_PARAMETER);
    return read_key(key, [&](const RegKey& k) {
        const RegValue* v = k.value(text(name));
        return v ? copy_data(*v, type, data, cbData) : code(ERROR_FILE_NOT_FOUND);
    });
}

LONG RegSetValueExA(HKEY key, const char* name, DWORD, DWORD type, const BYTE* data, DWORD cb) {
    if (!data && cb) return code(ERROR_INVALID_PARAMETER);
    // The bytes are kept as given: a string passed without its NUL is stored without one.
    std::vector<BYTE> bytes(data, data + (data ? cb : 0));
    return set_value(key, {}, text(name), type, std::move(bytes));
}

LONG RegDeleteValueA(HKEY key, const char* name) {
    auto ref = resolve(key);
    if (!ref) return code(ERROR_INVALID_HANDLE);
    return store().modify([&](RegistryTree& tree, bool& changed) {
        RegKey* k;
        if (LONG r = find(tree, *ref, &k); r != kOk) return r;
        // When there was no such value, changed stays false and the file is not written.
        changed = k->erase_value(text(name));
        return changed ? kOk : code(ERROR_FILE_NOT_FOUND);
    });
}

LONG RegDeleteKeyA(HKEY root, const char* subKey) { return delete_key(root, text(subKey), false); }

LONG RegDeleteTreeA(HKEY root, const char* subKey) { return delete_key(root, text(subKey), true); }

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* cchName, DWORD*, char* cls, DWORD* cchClass, void*) {
    if (!name || !cchName) return code(ERROR_INVALID_PARAMETER);
    return read_key(key, [&](const RegKey& k) {
        if (index >= k.children().size()) return code(ERROR_NO_MORE_ITEMS);
        // The index is a position in the present contents, not a cursor. After child 0 is deleted,
        // the former child 1 answers to index 0, so a loop that deletes as it goes should keep
        // asking for 0.
        auto it = std::next(k.children().begin(), static_cast<std::ptrdiff_t>(index));
        if (LONG r = copy_name(it->second->name(), name, cchName); r != kOk) return r;
        // Keys carry no class here, so a caller that asks gets empty text and length 0.
        if (cls && cchClass && *cchClass > 0) cls[0] = '\0';
        if (cchClass) *cchClass = 0;
        return kOk;
    });
}

LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* cchName, DWORD*, DWORD* type, BYTE* data,
                   DWORD* cbData) {
    if (!name || !cchName || (data && !cbData)) return code(ERROR_INVALID_PARAMETER);
    return read_key(key, [&](const RegKey& k) {
        if (index >= k.values().size()) return code(ERROR_NO_MORE_ITEMS);
        const RegValue& v = k.values()[index];
        // The name is written before the data is checked. If the data then does not fit, *cchName
        // already holds the bare length, so a caller must restore its buffer size before trying
        // again.
        if (LONG r = copy_name(v.name, name, cchName); r != kOk) return r;
        return copy_data(v, type, data, cbData);
    });
}

LONG RegCloseKey(HKEY key) {
    // These are static objects that were never in the live set and must not be deleted.
    if (key == HKEY_CLASSES_ROOT || key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) return kOk;
    {
        std::lock_guard lk(g_handles_lock);
        // Erasing decides who owns the delete: if two threads close one handle, the second finds
        // nothing to erase and gets ERROR_INVALID_HANDLE.
        if (!key || !live_handles().erase(key)) return code(ERROR_INVALID_HANDLE);
    }
    delete key;
    return kOk;
}

std::optional<DWORD> reg_get_dword(HKEY root, std::string_view path, std::string_view name) {
    std::optional<DWORD> out;
    store().read([&](const RegistryTree& tree) {
        const RegValue* v = lookup(tree, root, path, name);
        // RegSetValueExA stores REG_DWORD data of other lengths too, so the size is checked before
        // four bytes are read. Bytes 01 02 00 00 give 513.
        if (v && v->type == REG_DWORD && v->data.size() == 4)
            out = v->data[0] | (v->data[1] << 8) | (v->data[2] << 16) | (static_cast<DWORD>(v->data[3]) << 24);
        return kOk;
    });
    return out;
}

std::optional<std::string> reg_get_string(HKEY root, std::string_view path, std::string_view name) {
    std::optional<std::string> out;
    store().read([&](const RegistryTree& tree) {
        const RegValue* v = lookup(tree, root, path, name);
        if (v && (v->type == REG_SZ || v->type == REG_EXPAND_SZ)) {
            std::string s(v->data.begin(), v->data.end());
            // Cuts at the first NUL; if there is none, find gives npos and the whole text is kept.
            // REG_EXPAND_SZ text comes back with its variables unexpanded.
            out = s.substr(0, s.find('\0'));
        }
        return kOk;
    });
    return out;
}

LONG reg_set_dword(HKEY root, std::string_view path, std::string_view name, DWORD value) {
    // Low byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
    std::vector<BYTE> bytes{static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                            static_cast<BYTE>(value >> 24)};
    return set_value(root, path, name, REG_DWORD, std::move(bytes));
}

LONG reg_set_string(HKEY root, std::string_view path, std::string_view name, std::string_view value) {
    std::vector<BYTE> bytes(value.begin(), value.end());
    // The NUL is part of the stored data, so "abc" takes 4 bytes and RegQueryValueExA returns a
    // terminated string.
    bytes.push_back(0);
    return set_value(root, path, name, REG_SZ, std::move(bytes));
}

LONG reg_delete_tree(HKEY root, std::string_view path) { return delete_key(root, path, true); }

std::string registry_file_path() { return store().path(); }

}  // namespace cvn::platform
