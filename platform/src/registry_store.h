// The registry's file: where it lives, what it holds now, and changing it
// so that concurrent writers in other processes lose nothing.
#pragma once

#include "registry_tree.h"

#include <cvnkit/platform/wintypes.h>

#include <functional>
#include <mutex>
#include <string>

#include <sys/stat.h>

namespace cvn::platform {

class RegistryStore {
public:
    static RegistryStore& instance();

    // Runs fn on the file's current contents (read again when the file was
    // replaced since the last call). A missing, unreadable or corrupt file
    // reads as an empty registry.
    LONG read(const std::function<LONG(const RegistryTree&)>& fn);
    // Read-modify-write under the cross-process lock: fn sees the current
    // contents and sets `changed` when it altered them; a successful change
    // is written to a temporary file and renamed over the store. A corrupt
    // store is never written over (ERROR_REGISTRY_CORRUPT).
    LONG modify(const std::function<LONG(RegistryTree&, bool& changed)>& fn);

    std::string path();

private:
    enum class State { Missing, Ok, Unreadable, Corrupt };
    struct Location {
        std::string path;
        bool is_default = false;  // ours to create the folder for
    };

    static Location locate();
    void load_locked();
    void forget_locked();
    void normalise_locked();
    LONG write_locked(const std::string& target);

    std::mutex m_;
    std::string path_;
    bool loaded_ = false;
    // The parsed file stays open, so its inode number cannot be reused by a
    // later file and "same inode, size and times" means "same contents".
    int fd_ = -1;
    struct stat id_ {};
    State state_ = State::Missing;
    int errno_ = 0;
    RegistryTree tree_;
};

}  // namespace cvn::platform
