/*
 * Derives keys from passwords, keeps the open tables and computes or compares the check values. A
 * password goes through ToAnsiPassword and GetKey to a 32-bit key, from which InitCRCTable makes a
 * keyed HMAC context and puts it in a slot of g_slots. GetCRC and SignFrame turn the handle back
 * into that table with find and share Table::value, so both sides cut and adjust the value alike.
 * g_lock guards the slots and each table's own lock guards its context, so hashing never holds up
 * calls on other tables.
 */
#include "tamsek.h"

#include <brevik.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace cvn::tamsek {

namespace {

constexpr std::size_t kPasswordChars = 8;
constexpr std::uint32_t kIndexBits = 16;
constexpr std::uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr std::uint32_t kMaxTables = kIndexMask;  // index + 1 must fit
// Domain-separation labels, so the same bytes never serve as key and MAC key.
constexpr char kKeyLabel[] = "tamsek key v1";
constexpr char kMacLabel[] = "tamsek mac v1";

// Hashes the bytes of a followed by those of b, as if they were one buffer; callers pass a label
// first.
bool sha256(const void* a, std::size_t an, const void* b, std::size_t bn, std::uint8_t out[32]) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    unsigned int n = 0;
    const bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, a, an) == 1 &&
                    EVP_DigestUpdate(ctx, b, bn) == 1 && EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == 32;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// One open table: an HMAC context keyed once; every frame re-initialises it
// with the same key, which allocates nothing.
struct Table {
    std::mutex lock;
    EVP_MAC_CTX* ctx = nullptr;
    ~Table() { EVP_MAC_CTX_free(ctx); }

    // The lock is needed because threads that share a handle share this one context. The null key
    // in EVP_MAC_init restarts the MAC under the key set in make_table. A MAC starting 12 34 0D 0A
    // gives 12 34 0D 0B.
    bool value(const std::uint8_t* data, std::size_t length, std::uint8_t out[kCheckBytes]) {
        std::lock_guard<std::mutex> hold(lock);
        std::uint8_t mac[EVP_MAX_MD_SIZE];
        std::size_t n = 0;
        if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 || (length && EVP_MAC_update(ctx, data, length) != 1) ||
            EVP_MAC_final(ctx, mac, &n, sizeof mac) != 1 || n < kCheckBytes)
            return false;
        std::memcpy(out, mac, kCheckBytes);
        // A signed frame never ends in CR LF (see the header).
        if (out[2] == 0x0D && out[3] == 0x0A) out[3] = 0x0B;
        return true;
    }
};

struct Slot {
    std::shared_ptr<Table> table;
    // Kept when the table closes; resetting it would make the next handle equal an old one.
    std::uint32_t uses = 0;  // bumped at every open, so old handles go stale
};

std::mutex g_lock;
std::vector<Slot> g_slots;

// Slot 0 on its first open gives 0x00010001, on its second 0x00020001. Index + 1 keeps every
// handle nonzero, and the 15-bit mask keeps the sign bit clear, so 0 and negative values are free
// to mean failure.
std::int32_t handle_of(std::size_t index, std::uint32_t uses) {
    const std::uint32_t h = ((uses & 0x7FFFu) << kIndexBits) | static_cast<std::uint32_t>(index + 1);
    return static_cast<std::int32_t>(h);
}

// Returns a shared reference, so the table outlives a close by another thread while the caller
// still uses it.
std::shared_ptr<Table> find(std::int32_t handle) {
    if (handle <= 0) return nullptr;
    const auto h = static_cast<std::uint32_t>(handle);
    const std::size_t index = (h & kIndexMask) - 1;
    std::lock_guard<std::mutex> hold(g_lock);
    if ((h & kIndexMask) == 0 || index >= g_slots.size()) return nullptr;
    const Slot& s = g_slots[index];
    if (!s.table || handle_of(index, s.uses) != handle) return nullptr;
    return s.table;
}

std::unique_ptr<Table> make_table(std::uint32_t key) {
    // The byte order is spelled out, lowest byte first, so a key gives the same MAC key on any
    // host.
    const std::uint8_t k[4] = {static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8),
                               static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 24)};
    std::uint8_t mac_key[32];
    if (!sha256(kMacLabel, sizeof kMacLabel - 1, k, sizeof k, mac_key)) return nullptr;
    auto t = std::make_unique<Table>();
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac) t->ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    const bool ok = t->ctx && EVP_MAC_init(t->ctx, mac_key, sizeof mac_key, params) == 1;
    OPENSSL_cleanse(mac_key, sizeof mac_key);
    return ok ? std::move(t) : nullptr;
}

}  // namespace

std::uint32_t GetKey(const char* password) {
    // strnlen stops after 8 characters, so longer passwords with the same start give the same key.
    const std::size_t n = password ? strnlen(password, kPasswordChars) : 0;
    std::uint8_t d[32];
    if (!sha256(kKeyLabel, sizeof kKeyLabel - 1, password ? password : "", n, d)) return 0;
    const std::uint32_t key = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
    OPENSSL_cleanse(d, sizeof d);
    return key;
}

std::string ToAnsiPassword(std::string_view utf8) {
    std::string out;
    std::size_t i = 0;
    while (i < utf8.size() && out.size() < kPasswordChars) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // The number of continuation bytes the lead byte announces; 4 marks a byte that cannot
        // start a character. For C3 A9, more is 1 and cp goes from 3 to (3 << 6) | 0x29 = 0xE9.
        std::size_t more = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 4;
        std::uint32_t cp = more == 0 ? b : more == 1 ? b & 0x1Fu : more == 2 ? b & 0x0Fu : b & 0x07u;
        bool ok = more < 4 && i + more < utf8.size();
        for (std::size_t k = 1; ok && k <= more; ++k) {
            const auto c = static_cast<unsigned char>(utf8[i + k]);
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3Fu);
        }
        if (!ok) more = 0;  // a stray byte: one '?' for it, then go on
        out.push_back(ok && cp <= 0xFF ? static_cast<char>(cp) : '?');
        i += more + 1;
    }
    return out;
}

std::int32_t InitCRCTable(std::uint32_t key) {
    // Built before g_lock is taken, so the key setup does not block other threads.
    std::shared_ptr<Table> t = make_table(key);
    if (!t) {
        log::ilog_error("tamsek: cannot set up the HMAC-SHA-256 context");
        return 0;
    }
    std::lock_guard<std::mutex> hold(g_lock);
    std::size_t index = 0;
    while (index < g_slots.size() && g_slots[index].table) ++index;
    if (index == g_slots.size()) {
        if (g_slots.size() >= kMaxTables) {
            log::ilog_error("tamsek: %zu tables are open already", g_slots.size());
            return 0;
        }
        g_slots.emplace_back();
    }
    Slot& s = g_slots[index];
    s.table = std::move(t);
    ++s.uses;
    return handle_of(index, s.uses);
}

std::int32_t GetCRC(const std::uint8_t* frame, std::uint32_t length, std::int32_t table) {
    if (!frame || length < kCheckBytes) return TAMSEK_ERR_LENGTH;
    const std::shared_ptr<Table> t = find(table);
    if (!t) return TAMSEK_ERR_HANDLE;
    std::uint8_t want[kCheckBytes];
    if (!t->value(frame, length - kCheckBytes, want)) return TAMSEK_ERR_HANDLE;
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(want, frame + length - kCheckBytes, kCheckBytes) == 0 ? 0 : TAMSEK_MISMATCH;
}

std::int32_t SignFrame(const std::uint8_t* payload, std::uint32_t length, std::int32_t table,
                       std::uint8_t out[kCheckBytes]) {
    if ((!payload && length) || !out) return TAMSEK_ERR_LENGTH;
    const std::shared_ptr<Table> t = find(table);
    if (!t) return TAMSEK_ERR_HANDLE;
    return t->value(payload, length, out) ? 0 : TAMSEK_ERR_HANDLE;
}

void CloseCRCTable(std::int32_t table) {
    std::shared_ptr<Table> gone;  // freed outside the lock; a running check keeps its own reference
    if (!find(table)) return;
    std::lock_guard<std::mutex> hold(g_lock);
    // find has proved the index valid and g_slots never shrinks, so it still is. The handle is
    // compared again because another thread may have closed and reopened the slot between the two
    // locks.
    const std::size_t index = (static_cast<std::uint32_t>(table) & kIndexMask) - 1;
    Slot& s = g_slots[index];
    if (handle_of(index, s.uses) == table) gone = std::move(s.table);
}

std::size_t OpenTables() {
    std::lock_guard<std::mutex> hold(g_lock);
    std::size_t n = 0;
    for (const Slot& s : g_slots) n += s.table ? 1 : 0;
    return n;
}

}  // namespace cvn::tamsek
