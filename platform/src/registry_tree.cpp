/*
 * Keeps the registry in memory as a tree of keys, each owning its subkeys in a map sorted by
 * case-folded name and its values in a vector. One folding function backs both the equality used
 * for values and the ordering used for subkeys, so the two agree on which names are the same. Path
 * lookup and creation start at a root and go down one child at a time. Destruction and comparison
 * use a work list on the heap, so their stack use does not grow with depth.
 */
#include "registry_tree.h"

#include <algorithm>

namespace cvn::platform {
namespace {

// Win32 folds case with its Unicode tables; names here are ASCII in
// practice (class ids, product and value names), so ASCII folding suffices.
unsigned char fold(char c) {
    // Unsigned, so bytes from 0x80 up pass through unchanged and sort after ASCII whatever the
    // sign of plain char.
    auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

}  // namespace

bool reg_name_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

bool RegNameLess::operator()(std::string_view a, std::string_view b) const {
    // Names that differ only in case are equivalent here, so "Abc" and "ABC" cannot both be
    // children of one key.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return fold(x) < fold(y); });
}

bool reg_valid_key_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxKeyNameLength) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // As a signed char, a UTF-8 byte from 0x80 up would be negative and be rejected by the u <
        // 0x20 test.
        auto u = static_cast<unsigned char>(c);
        return u == '\\' || u < 0x20 || u == 0x7F;
    });
}

RegKey::~RegKey() {
    // Children are detached before their parent goes, so each destructor
    // below finds no children of its own.
    std::vector<std::unique_ptr<RegKey>> doomed;
    // Moving a pointer out leaves a null entry in the map, which costs nothing when the map itself
    // is destroyed.
    auto detach = [&doomed](RegKey& k) {
        for (auto& entry : k.children_)
            if (entry.second) doomed.push_back(std::move(entry.second));
    };
    detach(*this);
    while (!doomed.empty()) {
        // k owns the key until the end of this pass, after its children have moved to the list.
        std::unique_ptr<RegKey> k = std::move(doomed.back());
        doomed.pop_back();
        detach(*k);
    }
}

RegKey* RegKey::child(std::string_view name) {
    auto it = children_.find(name);
    return it == children_.end() ? nullptr : it->second.get();
}

const RegKey* RegKey::child(std::string_view name) const {
    auto it = children_.find(name);
    return it == children_.end() ? nullptr : it->second.get();
}

RegKey& RegKey::child_or_create(std::string_view name, bool* created) {
    auto it = children_.find(name);
    if (created) *created = it == children_.end();
    // A new key takes the caller's spelling; an existing one keeps the spelling it was created
    // with.
    if (it == children_.end())
        it = children_.emplace(std::string(name), std::make_unique<RegKey>(std::string(name))).first;
    return *it->second;
}

bool RegKey::erase_child(std::string_view name) {
    auto it = children_.find(name);
    if (it == children_.end()) return false;
    children_.erase(it);
    return true;
}

// The pointer goes into the vector, so adding or erasing a value on this key can invalidate it.
const RegValue* RegKey::value(std::string_view name) const {
    for (const RegValue& v : values_)
        if (reg_name_equal(v.name, name)) return &v;
    return nullptr;
}

bool RegKey::set_value(std::string_view name, DWORD type, std::vector<BYTE> data) {
    for (RegValue& v : values_) {
        if (!reg_name_equal(v.name, name)) continue;
        if (v.type == type && v.data == data) return false;
        v.type = type;
        v.data = std::move(data);
        return true;
    }
    values_.push_back(RegValue{std::string(name), type, std::move(data)});
    return true;
}

bool RegKey::erase_value(std::string_view name) {
    auto it = std::find_if(values_.begin(), values_.end(), [&](const RegValue& v) { return reg_name_equal(v.name, name); });
    if (it == values_.end()) return false;
    values_.erase(it);
    return true;
}

bool RegKey::clear() {
    if (values_.empty() && children_.empty()) return false;
    values_.clear();
    children_.clear();
    return true;
}

bool RegKey::operator==(const RegKey& other) const {
    std::vector<std::pair<const RegKey*, const RegKey*>> pending{{this, &other}};
    while (!pending.empty()) {
        auto [a, b] = pending.back();
        pending.pop_back();
        // Stricter than lookup: names must match in case and values in order. Equal child counts
        // also let the loop below test only one iterator for the end.
        if (a->name_ != b->name_ || a->values_ != b->values_ || a->children_.size() != b->children_.size())
            return false;
        // Children are paired by position; a pair with different names is caught when it is
        // popped.
        for (auto i = a->children_.begin(), j = b->children_.begin(); i != a->children_.end(); ++i, ++j)
            pending.emplace_back(i->second.get(), j->second.get());
    }
    return true;
}

const char* reg_root_name(RegRoot root) {
    return root == RegRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

RegKey* RegistryTree::find(RegRoot r, const std::vector<std::string>& path) {
    // An empty path yields the root itself.
    RegKey* k = &root(r);
    for (const std::string& name : path)
        if (!(k = k->child(name))) return nullptr;
    return k;
}

const RegKey* RegistryTree::find(RegRoot r, const std::vector<std::string>& path) const {
    return const_cast<RegistryTree*>(this)->find(r, path);
}

RegKey& RegistryTree::create(RegRoot r, const std::vector<std::string>& path, bool* created) {
    RegKey* k = &root(r);
    // Overwritten at each level, so it ends up describing the last key; an empty path leaves it
    // false.
    bool made = false;
    for (const std::string& name : path) k = &k->child_or_create(name, &made);
    if (created) *created = made;
    return *k;
}

}  // namespace cvn::platform
