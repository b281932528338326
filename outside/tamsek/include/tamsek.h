// Tamsek, the keyed frame check: every stored frame of a watermarked
// recording ends with a 4-byte check value computed from the frame's other
// bytes with a key that derives from a password.
//
// The check value is HMAC-SHA-256 of the frame bytes, cut to its first four
// bytes, under a 32-byte MAC key derived from the 32-bit key. A value whose
// last two bytes would be CR LF has its last byte changed (0x0A -> 0x0B):
// the player leaves out the last byte of a frame ending in FF D9, four
// bytes and CR LF, so a signed frame must never end that way by chance.
//
// Tables are opened per key and named by a handle, an index into the
// library's table of open tables with a use count in its high bits, so a
// closed or foreign handle fails instead of reaching freed memory. Every
// function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cvn::tamsek {

inline constexpr std::size_t kCheckBytes = 4;

// GetCRC results besides 0 (the stored check value matches).
enum : std::int32_t {
    TAMSEK_MISMATCH = 1,     // the frame was changed or signed with another key
    TAMSEK_ERR_HANDLE = -1,  // no open table has that handle
    TAMSEK_ERR_LENGTH = -2,  // shorter than a check value, or a null frame
};

// The key of a password; only its first 8 characters count (a null
// password is the empty one).
std::uint32_t GetKey(const char* password);
// A UTF-8 password as GetKey's ANSI text: its first 8 characters, each as
// one Latin-1 byte; a character outside Latin-1, or a byte that is not
// UTF-8, becomes '?' (as the platform's ANSI conversion does), so the
// recorder and the player derive the same key from the same typed text.
std::string ToAnsiPassword(std::string_view utf8);
// A table for `key`; 0 when none could be made.
std::int32_t InitCRCTable(std::uint32_t key);
// 0 when frame[length - 4 .. length) is the check value of
// frame[0 .. length - 4); reads nothing outside frame[0 .. length).
std::int32_t GetCRC(const std::uint8_t* frame, std::uint32_t length, std::int32_t table);
// Closes the table; a bad or closed handle is ignored.
void CloseCRCTable(std::int32_t table);

// The writer's side: the check value of payload[0 .. length) into `out`.
// 0, or TAMSEK_ERR_HANDLE / TAMSEK_ERR_LENGTH (null payload with a length).
std::int32_t SignFrame(const std::uint8_t* payload, std::uint32_t length, std::int32_t table,
                       std::uint8_t out[kCheckBytes]);

// The number of tables open now (tests look for leaks with it).
std::size_t OpenTables();

}  // namespace cvn::tamsek
