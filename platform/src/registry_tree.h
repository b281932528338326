// The registry's keys and values in memory: what the store file holds.
#pragma once

#include <cvnkit/platform/wintypes.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::platform {

// Registry names compare without regard to the case of ASCII letters.
bool reg_name_equal(std::string_view a, std::string_view b);
struct RegNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// Limits of Win32 keys: 255 bytes a name, 512 levels.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxKeyDepth = 512;
// A key name is 1 to 255 bytes without '\' and without control characters.
bool reg_valid_key_name(std::string_view name);

struct RegValue {
    std::string name;  // "" is the default value
    DWORD type = 0;
    std::vector<BYTE> data;
    bool operator==(const RegValue&) const = default;
};

class RegKey {
public:
    RegKey() = default;
    explicit RegKey(std::string name) : name_(std::move(name)) {}
    // Keys nest up to 512 levels and the registry is called from threads
    // with small stacks: destruction and comparison do not recurse per
    // level, and there is no deep copy.
    ~RegKey();
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    RegKey(RegKey&&) = default;
    RegKey& operator=(RegKey&&) = default;

    const std::string& name() const { return name_; }

    RegKey* child(std::string_view name);
    const RegKey* child(std::string_view name) const;
    // The existing child of that name, or a new one; *created says which.
    RegKey& child_or_create(std::string_view name, bool* created = nullptr);
    bool erase_child(std::string_view name);
    // Children in name order.
    const std::map<std::string, std::unique_ptr<RegKey>, RegNameLess>& children() const { return children_; }

    const RegValue* value(std::string_view name) const;
    // Values in the order they were first set.
    const std::vector<RegValue>& values() const { return values_; }
    // False when the value already held exactly this.
    bool set_value(std::string_view name, DWORD type, std::vector<BYTE> data);
    bool erase_value(std::string_view name);
    // Removes every value and subkey; false when it was already empty.
    bool clear();

    bool operator==(const RegKey& other) const;

private:
    std::string name_;
    std::vector<RegValue> values_;
    std::map<std::string, std::unique_ptr<RegKey>, RegNameLess> children_;
};

enum class RegRoot { LocalMachine = 0, CurrentUser = 1 };
constexpr int kRegRootCount = 2;
// The stored name of each root, as the file writes it.
const char* reg_root_name(RegRoot root);

class RegistryTree {
public:
    RegKey& root(RegRoot r) { return roots_[static_cast<int>(r)]; }
    const RegKey& root(RegRoot r) const { return roots_[static_cast<int>(r)]; }

    // The key at path below root, or null.
    RegKey* find(RegRoot r, const std::vector<std::string>& path);
    const RegKey* find(RegRoot r, const std::vector<std::string>& path) const;
    // Creates the missing keys along path; *created when the last one is new.
    RegKey& create(RegRoot r, const std::vector<std::string>& path, bool* created = nullptr);

    bool operator==(const RegistryTree&) const = default;

private:
    RegKey roots_[kRegRootCount] = {RegKey(reg_root_name(RegRoot::LocalMachine)),
                                    RegKey(reg_root_name(RegRoot::CurrentUser))};
};

}  // namespace cvn::platform
