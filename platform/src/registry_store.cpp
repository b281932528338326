#include "registry_store.h"

#include "registry_file.h"

#include <cvnkit/platform/errors.h>
#include <cvnkit/platform/trace.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

namespace cvn::platform {
namespace {

// A store file far beyond any registry is refused rather than read.
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) return found->pw_dir;
    return {};
}

// Creates each missing folder of path's parent (mode 0700: per-user data).
void make_parent_dirs(const std::string& path) {
    for (std::size_t cut = path.find('/', 1); cut != std::string::npos; cut = path.find('/', cut + 1))
        mkdir(path.substr(0, cut).c_str(), 0700);
}

bool read_all(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The cross-process lock of one read-modify-write: flock on "<file>.lock",
// a file that is never replaced (the store itself is, by rename).
class FileLock {
public:
    explicit FileLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            errno_ = errno;
            return;
        }
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            errno_ = errno;
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    int error() const { return fd_ >= 0 ? 0 : errno_; }

private:
    int fd_ = -1;
    int errno_ = 0;
};

}  // namespace

RegistryStore& RegistryStore::instance() {
    // Never destroyed: registry calls from other static destructors and
    // from threads still running at exit stay safe.
    static RegistryStore* store = new RegistryStore;
    return *store;
}

RegistryStore::Location RegistryStore::locate() {
    if (const char* env = std::getenv("CVN_REGISTRY"); env && *env) return {env, false};
    std::string base;
    // XDG: only an absolute XDG_CONFIG_HOME counts.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') base = xdg;
    else if (std::string home = home_dir(); !home.empty()) base = home + "/.config";
    else return {};
    return {base + "/cvnkit/registry", true};
}

std::string RegistryStore::path() {
    std::lock_guard lk(m_);
    return locate().path;
}

void RegistryStore::forget_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    loaded_ = false;
    tree_ = RegistryTree();
}

// HKEY_CLASSES_ROOT always exists, as it does on Windows.
void RegistryStore::normalise_locked() { tree_.create(RegRoot::LocalMachine, {"Software", "Classes"}); }

void RegistryStore::load_locked() {
    const std::string where = locate().path;
    if (where != path_) {
        forget_locked();
        path_ = where;
    }
    auto settle = [this](State s, int e) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        state_ = s;
        errno_ = e;
        loaded_ = true;
        tree_ = RegistryTree();
        normalise_locked();
    };
    if (path_.empty()) return settle(State::Unreadable, ENOENT);

    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) return settle(errno == ENOENT ? State::Missing : State::Unreadable, errno);
    if (loaded_ && fd_ >= 0 && same_file(st, id_)) return;

    // O_NONBLOCK: a FIFO put in the store's place must not hang the caller.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return settle(errno == ENOENT ? State::Missing : State::Unreadable, errno);
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { if (*f >= 0) ::close(*f); });
    if (fstat(fd, &st) != 0) return settle(State::Unreadable, errno);
    // Only a regular file is ours to read and replace (never a device).
    if (!S_ISREG(st.st_mode)) {
        trace("Registry %s: not a regular file; not used", path_.c_str());
        return settle(State::Unreadable, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    std::string bytes;
    if (st.st_size > kMaxFileSize) {
        trace("Registry %s: %lld bytes, too large to be a registry; read as empty, never written over",
              path_.c_str(), static_cast<long long>(st.st_size));
        settle(State::Corrupt, 0);
    } else if (!read_all(fd, bytes)) {
        return settle(State::Unreadable, errno);
    } else {
        RegistryFile::Error error;
        if (auto tree = RegistryFile::parse(bytes, &error)) {
            settle(State::Ok, 0);
            tree_ = std::move(*tree);
            normalise_locked();
        } else {
            trace("Registry %s: line %zu: %s; read as empty, never written over", path_.c_str(), error.line,
                  error.what.c_str());
            settle(State::Corrupt, 0);
        }
    }
    fd_ = fd;
    fd = -1;
    id_ = st;
}

LONG RegistryStore::read(const std::function<LONG(const RegistryTree&)>& fn) {
    std::lock_guard lk(m_);
    load_locked();
    return fn(tree_);
}

LONG RegistryStore::modify(const std::function<LONG(RegistryTree&, bool& changed)>& fn) {
    std::lock_guard lk(m_);
    const Location where = locate();
    if (where.path.empty()) return static_cast<LONG>(ERROR_PATH_NOT_FOUND);
    if (where.is_default) make_parent_dirs(where.path);

    // Through a symbolic link the link's target is replaced, not the link.
    std::string target = where.path;
    struct stat lst;
    if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char* real = realpath(target.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }

    FileLock lock(target + ".lock");
    if (int e = lock.error()) {
        trace("Registry %s: cannot lock: %s", target.c_str(), std::strerror(e));
        return static_cast<LONG>(win32_error_from_errno(e));
    }
    load_locked();
    if (state_ == State::Corrupt) return static_cast<LONG>(ERROR_REGISTRY_CORRUPT);
    if (state_ == State::Unreadable) return static_cast<LONG>(win32_error_from_errno(errno_));

    bool changed = false;
    LONG rc = fn(tree_, changed);
    if (changed && rc == static_cast<LONG>(ERROR_SUCCESS)) rc = write_locked(target);
    // A change that did not reach the file must not linger in memory.
    if (changed && rc != static_cast<LONG>(ERROR_SUCCESS)) forget_locked();
    else normalise_locked();
    return rc;
}

LONG RegistryStore::write_locked(const std::string& target) {
    std::string temp = target + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        trace("Registry %s: cannot create a temporary file: %s", target.c_str(), std::strerror(e));
        return static_cast<LONG>(win32_error_from_errno(e));
    }
    // The replacement keeps the permissions of the file it replaces.
    struct stat old;
    if (::stat(target.c_str(), &old) == 0) fchmod(fd, old.st_mode & 07777);

    const std::string text = RegistryFile::format(tree_);
    // Synced before the rename: after a crash the store is the old file or
    // the new one, never an empty one.
    if (!write_all(fd, text) || fdatasync(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
        int e = errno;
        trace("Registry %s: cannot write: %s", target.c_str(), std::strerror(e));
        ::close(fd);
        ::unlink(temp.c_str());
        return static_cast<LONG>(win32_error_from_errno(e));
    }
    struct stat st;
    fstat(fd, &st);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    id_ = st;
    state_ = State::Ok;
    loaded_ = true;
    return static_cast<LONG>(ERROR_SUCCESS);
}

}  // namespace cvn::platform
