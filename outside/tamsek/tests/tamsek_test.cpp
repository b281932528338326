/*
 * Tests the keyed frame check through its public functions: key derivation, password conversion,
 * signing and checking, handle lifetime, the CR LF rule and use from several threads. Most tests
 * open a table through OpenTable, build a frame with signed_frame and pass it to check, sometimes
 * after changing it. The handle test opens and closes its tables by hand, because it needs handles
 * that are already closed.
 */
#include "tamsek.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace cvn::tamsek;

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// payload followed by its check value under `table`.
std::vector<std::uint8_t> signed_frame(std::vector<std::uint8_t> payload, std::int32_t table) {
    // An empty payload may give a null data pointer, which SignFrame accepts when the length is 0.
    std::uint8_t v[kCheckBytes];
    EXPECT_EQ(SignFrame(payload.data(), static_cast<std::uint32_t>(payload.size()), table, v), 0);
    payload.insert(payload.end(), v, v + kCheckBytes);
    return payload;
}

std::int32_t check(const std::vector<std::uint8_t>& f, std::int32_t table) {
    return GetCRC(f.data(), static_cast<std::uint32_t>(f.size()), table);
}

// Closes its table at the end of the scope, also when an ASSERT leaves the test early, so no table
// leaks into the counts of a later test.
struct OpenTable {
    explicit OpenTable(const char* password) : handle(InitCRCTable(GetKey(password))) {}
    ~OpenTable() { CloseCRCTable(handle); }
    std::int32_t handle;
};

}  // namespace

TEST(Tamsek, OnlyThePasswordsFirstEightCharactersMakeTheKey) {
    struct Row { const char* a; const char* b; bool same; };
    const Row rows[] = {
        {"abcdefghijkl", "abcdefgh", true},
        {"abcdefgh", "abcdefgh-anything", true},
        {"abcdefg", "abcdefgh", false},
        {"abcdefgh", "Abcdefgh", false},
        {"", nullptr, true},
        {"x", "y", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(GetKey(r.a) == GetKey(r.b), r.same) << (r.a ? r.a : "null") << " / " << (r.b ? r.b : "null");
}

TEST(Tamsek, UTF8PasswordsBecomeEightLatin1Characters) {
    struct Row { std::string in, out; };
    const Row rows[] = {
        {"abcdefghijkl", "abcdefgh"},
        {"short", "short"},
        {"", ""},
        {"\xC3\xA9t\xC3\xA9", "\xE9t\xE9"},                   // é as one byte
        {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F" "1234xyz", "\xE4\xF6\xFC\xDF" "1234"},  // counts characters, not bytes
        {"\xE2\x82\xAC" "5", "?5"},                          // the euro sign is outside Latin-1
        {"\xF0\x9F\x94\x91key", "?key"},
        {"a\xFF" "b", "a?b"},                                  // not UTF-8
        {"a\xC3", "a?"},                                       // cut sequence at the end
        {"\xC3(", "?("},
    };
    for (const Row& r : rows) EXPECT_EQ(ToAnsiPassword(r.in), r.out) << r.in;
}

TEST(Tamsek, AFrameSignedWithTheKeyPassesAndAnyChangeFails) {
    OpenTable good("secret-a"), other("secret-b");
    ASSERT_NE(good.handle, 0);
    ASSERT_NE(other.handle, 0);
    std::vector<std::uint8_t> payload(5000);
    // 7 is odd, so the pattern runs through all 256 byte values before it repeats.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const auto frame = signed_frame(payload, good.handle);
    EXPECT_EQ(check(frame, good.handle), 0);
    EXPECT_EQ(check(frame, other.handle), TAMSEK_MISMATCH);

    struct Row { const char* what; std::size_t at; };
    // With 5000 payload bytes the check value lies at 5000 to 5003, so the rows reach both the
    // signed bytes and the stored value.
    const Row flips[] = {{"first byte", 0}, {"middle byte", 2500}, {"last payload byte", 4999},
                         {"first check byte", 5000}, {"last check byte", 5003}};
    for (const Row& r : flips) {
        auto changed = frame;
        changed[r.at] ^= 0x01;
        EXPECT_EQ(check(changed, good.handle), TAMSEK_MISMATCH) << r.what;
    }
    auto shorter = frame;
    // The last four bytes are still the old check value, but it is now compared with the MAC of
    // 4999 bytes.
    shorter.erase(shorter.begin() + 10);
    EXPECT_EQ(check(shorter, good.handle), TAMSEK_MISMATCH);
}

TEST(Tamsek, FramesShorterThanACheckValueFailWithoutBeingRead) {
    OpenTable t("pw");
    const auto empty_signed = signed_frame({}, t.handle);
    ASSERT_EQ(empty_signed.size(), kCheckBytes);
    EXPECT_EQ(check(empty_signed, t.handle), 0);  // an empty payload is still a signed frame
    for (std::uint32_t n = 0; n < kCheckBytes; ++n) {
        // A heap block of exactly n bytes: the address sanitizer sees any overread.
        auto block = std::make_unique<std::uint8_t[]>(n ? n : 1);
        EXPECT_EQ(GetCRC(block.get(), n, t.handle), TAMSEK_ERR_LENGTH) << n;
    }
    EXPECT_EQ(GetCRC(nullptr, 100, t.handle), TAMSEK_ERR_LENGTH);
    std::uint8_t v[kCheckBytes];
    EXPECT_EQ(SignFrame(nullptr, 3, t.handle, v), TAMSEK_ERR_LENGTH);
}

TEST(Tamsek, BadClosedAndStaleHandlesFail) {
    // Counts are compared with this start value, so the test does not depend on tables opened
    // elsewhere.
    const std::size_t before = OpenTables();
    std::int32_t h = InitCRCTable(GetKey("pw"));
    ASSERT_GT(h, 0);
    const auto frame = signed_frame(bytes_of("some frame bytes"), h);
    EXPECT_EQ(OpenTables(), before + 1);
    CloseCRCTable(h);
    EXPECT_EQ(OpenTables(), before);
    // The slot is reused by the next table, but the old handle stays dead.
    const std::int32_t again = InitCRCTable(GetKey("pw"));
    ASSERT_GT(again, 0);
    EXPECT_NE(again, h);
    // In order: the stale handle, two values that are not positive, an index far past the slots, a
    // neighbouring slot with no open table, and the right slot with one bit of its use count
    // flipped.
    for (std::int32_t bad : {h, 0, -1, 0x7FFFFFFF, again + 1, again ^ 0x10000})
        EXPECT_EQ(check(frame, bad), TAMSEK_ERR_HANDLE) << bad;
    EXPECT_EQ(check(frame, again), 0);
    CloseCRCTable(again);
    CloseCRCTable(again);  // twice: ignored
    CloseCRCTable(12345);
    EXPECT_EQ(OpenTables(), before);
}

TEST(Tamsek, ASignedFrameNeverEndsInCarriageReturnLineFeed) {
    // Search payloads until the MAC's last two bytes are CR LF; the stored
    // value then ends CR VT instead, and still checks.
    OpenTable t("pw");
    // The four dots only reserve room; the loop counter overwrites them, so every round signs a
    // different payload.
    std::vector<std::uint8_t> payload = bytes_of("....");
    bool seen = false;
    // A value ends in CR VT when the MAC ends in CR LF or in CR VT itself, 2 of 65536 endings.
    // That is about one payload in 32768, so two million tries leave practically no chance of
    // finding none.
    for (std::uint32_t i = 0; i < 2000000 && !seen; ++i) {
        std::memcpy(payload.data(), &i, 4);
        std::uint8_t v[kCheckBytes];
        ASSERT_EQ(SignFrame(payload.data(), 4, t.handle, v), 0);
        ASSERT_FALSE(v[2] == 0x0D && v[3] == 0x0A);
        if (v[2] == 0x0D && v[3] == 0x0B) {
            auto f = payload;
            f.insert(f.end(), v, v + 4);
            EXPECT_EQ(check(f, t.handle), 0);
            // Index 7 is the last check byte after the 4 payload bytes. GetCRC compares with the
            // adjusted value, so a stored CR LF ending must fail.
            f[7] = 0x0A;
            EXPECT_EQ(check(f, t.handle), TAMSEK_MISMATCH);
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

TEST(Tamsek, ThreadsOpenCheckAndCloseTablesAtOnce) {
    // Four threads with a key each make 4 * 50 * 20 = 4000 checks. Tables open and close all the
    // time, so slots pass between threads, and a handle that reached another thread's table would
    // show as a mismatch.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; ++n)
        threads.emplace_back([&, n] {
            const std::string pw = "pw" + std::to_string(n);
            for (int round = 0; round < 50; ++round) {
                OpenTable t(pw.c_str());
                const auto f = signed_frame(bytes_of(pw + std::to_string(round)), t.handle);
                for (int k = 0; k < 20; ++k)
                    if (check(f, t.handle) != 0) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}
