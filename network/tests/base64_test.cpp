// Base64 encoder and decoder: RFC 4648 vectors, round trips of every byte
// value, and the inputs the decoder refuses.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <cvnkit/wirrel.h>

#include "nettest.h"

using cvn::net::Base64Decode;
using cvn::net::Base64Encode;

namespace {

std::string encode(const std::vector<std::uint8_t>& bytes) {
    std::string s((bytes.size() + 2) / 3 * 4, '\0');
    int n = Base64Encode(bytes.data(), static_cast<int>(bytes.size()), s.data());
    s.resize(static_cast<size_t>(n));
    return s;
}

TEST(Base64, DecodesTheRfc4648VectorsWithAndWithoutPadding) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},           {"Zg==", "f"},      {"Zm8=", "fo"},       {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"},
        {"Zg", "f"},        {"Zm8", "fo"},      {"Zm9vYg", "foob"},   {"Zm9vYmE", "fooba"},
    };
    for (auto [text, want] : cases) {
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(Base64Decode(text, out)) << text;
        EXPECT_EQ(std::string(out.begin(), out.end()), want) << text;
    }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
    for (size_t len = 0; len <= 70; ++len) {
        std::vector<std::uint8_t> bytes(len);
        for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>((i * 37 + len * 11) & 0xff);
        std::string text = encode(bytes);
        EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
        std::vector<std::uint8_t> back;
        ASSERT_TRUE(Base64Decode(text, back)) << text;
        EXPECT_EQ(back, bytes) << len;
    }
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(Base64Decode(encode(all), back));
    EXPECT_EQ(back, all);
}

TEST(Base64, BadInputIsRefusedAndLeavesTheOutputAsItWas) {
    const char* bad[] = {
        "Zm9v YmFy",  // blank
        "Zm9v\r\nYmFy",  // line break
        "Zm9v-_==",   // URL-safe alphabet
        "Zm=vYmFy",   // "=" inside
        "Zg=",        // padding that does not complete the group
        "Zg===",      // three "="
        "Z",          // a single character cannot be a byte
        "Zm9vY",      // nor can a last group of one
        "====",
        "=",
    };
    for (const char* text : bad) {
        std::vector<std::uint8_t> out = {1, 2, 3};
        EXPECT_FALSE(Base64Decode(text, out)) << text;
        EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3})) << text;
    }
    // A zero byte inside the text is a character outside the alphabet.
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(Base64Decode(std::string_view("Zm9v\0YmFy", 9), out));
    EXPECT_TRUE(out.empty());
    // Decoded bytes are appended.
    out = {'>'};
    ASSERT_TRUE(Base64Decode("Zm9v", out));
    EXPECT_EQ(std::string(out.begin(), out.end()), ">foo");
}

}  // namespace
