/*
 * Drives many writer threads against one registry store and checks what they read while others
 * write. Two processes first meet through values under stress\ready, then each calls run, whose
 * threads write to private keys and to one shared value, and afterwards verify rereads all the
 * private values. Contents are computed from process, thread and index, so a reader can work out
 * the expected value without talking to the writer. Threads share only a Recorder, which counts
 * failures and sightings of the other process's values.
 */
#include "registry_stress.h"

#include <cvnkit/platform/registry.h>
#include <cvnkit/platform/thread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace cvn::platform::stress {
namespace {

constexpr const char* kRoot = "stress";
constexpr const char* kShared = "stress\\shared";

std::string key_of(int proc, int thread) {
    return std::string(kRoot) + "\\p" + std::to_string(proc) + "\\t" + std::to_string(thread);
}

DWORD dword_of(int proc, int thread, int index) {
    // Process, thread and index get 8, 8 and 16 bits, so 1, 3, 5 gives 0x01030005. Values stay
    // distinct while thread is below 256 and index below 65536.
    return static_cast<DWORD>(proc) << 24 | static_cast<DWORD>(thread) << 16 | static_cast<DWORD>(index);
}

// True when text is one whole value some writer wrote.
bool valid_shared(const std::string& text) {
    int p, t, i;
    if (std::sscanf(text.c_str(), "p%d t%d i%d|", &p, &t, &i) != 3) return false;
    // The prefix only says who claims to have written the text. Rebuilding the full pattern from
    // it exposes a tail that came from another write.
    return text == pattern(p, t, i);
}

class Recorder {
public:
    void fail(const std::string& what) {
        std::lock_guard lk(m_);
        // The post-increment makes the test true for the first failure alone, so later ones are
        // counted without replacing its message.
        if (result_.failures++ == 0) result_.first_failure = what;
    }
    void saw_other() { ++other_; }
    Result result() {
        std::lock_guard lk(m_);
        result_.other_seen = other_;
        return result_;
    }

private:
    std::mutex m_;
    Result result_;
    std::atomic<long> other_{0};
};

void writer(int proc, int thread, int values, Recorder& rec) {
    const std::string key = key_of(proc, thread);
    // A separate, fixed seed per thread gives rand_r its own state, with nothing shared between
    // threads.
    unsigned seed = static_cast<unsigned>(proc * 100 + thread);
    auto where = [&](const char* what, int i) {
        return std::string(what) + " p" + std::to_string(proc) + " t" + std::to_string(thread) + " i" + std::to_string(i);
    };
    for (int i = 0; i < values; ++i) {
        const std::string v = "v" + std::to_string(i), s = "s" + std::to_string(i);
        if (reg_set_dword(HKEY_CURRENT_USER, key, v, dword_of(proc, thread, i)) != ERROR_SUCCESS) rec.fail(where("set dword", i));
        if (reg_set_string(HKEY_CURRENT_USER, key, s, pattern(proc, thread, i)) != ERROR_SUCCESS) rec.fail(where("set string", i));
        if (reg_set_string(HKEY_CURRENT_USER, kShared, "last", pattern(proc, thread, i)) != ERROR_SUCCESS)
            rec.fail(where("set shared", i));

        // Own values so far: all there, none changed, in the order set.
        HKEY k;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) {
            rec.fail(where("open own key", i));
            continue;
        }
        DWORD count = 0;
        char name[32];
        for (;; ++count) {
            // RegEnumValueA overwrites cch with the name length, so it must be reset to the buffer
            // size on each pass.
            DWORD cch = sizeof name;
            if (RegEnumValueA(k, count, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        }
        RegCloseKey(k);
        // Each round adds one v and one s value, so after i = 3 the key must hold exactly 8.
        if (count != static_cast<DWORD>(2 * (i + 1))) rec.fail(where("own value count", i));
        // j lies in 0..i, so it picks a value this thread has already written.
        const int j = static_cast<int>(rand_r(&seed) % static_cast<unsigned>(i + 1));
        if (reg_get_dword(HKEY_CURRENT_USER, key, "v" + std::to_string(j)) != dword_of(proc, thread, j))
            rec.fail(where("own dword lost or changed", j));
        if (reg_get_string(HKEY_CURRENT_USER, key, "s" + std::to_string(j)) != pattern(proc, thread, j))
            rec.fail(where("own string lost or changed", j));

        auto shared = reg_get_string(HKEY_CURRENT_USER, kShared, "last");
        if (!shared || !valid_shared(*shared)) rec.fail(where("shared value torn", i));

        // The other process's values appear as it writes them, whole.
        const int other = 1 - proc, ot = static_cast<int>(rand_r(&seed) % 8), oi = static_cast<int>(rand_r(&seed) % values);
        // An absent value is no failure here, since the peer may not have reached it yet. Only
        // contents that are present and wrong count.
        if (auto d = reg_get_dword(HKEY_CURRENT_USER, key_of(other, ot), "v" + std::to_string(oi))) {
            if (*d != dword_of(other, ot, oi)) rec.fail(where("other dword wrong", i));
            rec.saw_other();
        }
        if (auto str = reg_get_string(HKEY_CURRENT_USER, key_of(other, ot), "s" + std::to_string(oi))) {
            if (*str != pattern(other, ot, oi)) rec.fail(where("other string torn", i));
            rec.saw_other();
        }
    }
}

}  // namespace

std::string pattern(int proc, int thread, int index) {
    std::string head = "p" + std::to_string(proc) + " t" + std::to_string(thread) + " i" + std::to_string(index) + "|";
    // Whole heads are appended until 160 bytes are reached: the 9-byte "p0 t3 i2|" is repeated 18
    // times, giving 162.
    std::string out;
    while (out.size() < 160) out += head;
    return out;
}

Result run(int proc, int threads, int values) {
    Recorder rec;
    std::vector<Thread> workers(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t)
        if (!workers[t].start([&, t] { writer(proc, t, values, rec); })) rec.fail("thread start");
    // The workers hold references to rec, so they must finish before it is read and destroyed.
    for (auto& w : workers) w.join();
    return rec.result();
}

Result verify(int proc, int threads, int values) {
    Recorder rec;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < values; ++i) {
            const std::string key = key_of(proc, t);
            if (reg_get_dword(HKEY_CURRENT_USER, key, "v" + std::to_string(i)) != dword_of(proc, t, i))
                rec.fail("lost dword p" + std::to_string(proc) + " t" + std::to_string(t) + " i" + std::to_string(i));
            if (reg_get_string(HKEY_CURRENT_USER, key, "s" + std::to_string(i)) != pattern(proc, t, i))
                rec.fail("lost string p" + std::to_string(proc) + " t" + std::to_string(t) + " i" + std::to_string(i));
        }
    return rec.result();
}

bool announce_and_wait(int proc, int timeoutMs) {
    // The announcement must come before the polling, because the peer sets "go" only after seeing
    // it.
    if (reg_set_dword(HKEY_CURRENT_USER, "stress\\ready", "p" + std::to_string(proc), 1) != ERROR_SUCCESS) return false;
    for (int waited = 0; waited < timeoutMs; ++waited) {
        if (reg_get_dword(HKEY_CURRENT_USER, "stress\\ready", "go")) return true;
        sleep_ms(1);
    }
    return false;
}

bool wait_for_peer_and_go(int peer, int timeoutMs) {
    // The limit counts 1 ms sleeps, so the time spent in registry reads comes on top of it.
    for (int waited = 0; waited < timeoutMs; ++waited) {
        if (reg_get_dword(HKEY_CURRENT_USER, "stress\\ready", "p" + std::to_string(peer)))
            return reg_set_dword(HKEY_CURRENT_USER, "stress\\ready", "go", 1) == ERROR_SUCCESS;
        sleep_ms(1);
    }
    return false;
}

}  // namespace cvn::platform::stress
