/*
 * Turns a PTZ command path into the bytes for a serial head in two stages. ParsePTZCommand reads
 * the path into a PTZCommand, either ready raw bytes or a direction mask with speeds and an
 * address; BuildFrame then passes the latter to the builder of the wanted format. The three
 * builders share begin_frame, which checks and clears the buffer, so bytes they do not set are
 * zero. Each writes its checksum last, since it covers the bytes before it.
 */
#include "PTZFrames.h"

#include "Camera.h"

#include <cvnkit/byteio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace cvn::brisel {

namespace {

// Pelco-D and Pelco-P share the movement bits of their command byte.
int pelco_direction(int flags) {
    // The bits are not those of PTZMask: up and left, 0x04 + 0x01 on entry, becomes 0x08 + 0x04 =
    // 0x0C.
    int bits = 0;
    if (flags & kPtzRight) bits |= 0x02;
    if (flags & kPtzLeft) bits |= 0x04;
    if (flags & kPtzUp) bits |= 0x08;
    if (flags & kPtzDown) bits |= 0x10;
    if (flags & kPtzTele) bits |= 0x20;
    if (flags & kPtzWide) bits |= 0x40;
    return bits;
}

// Both Pelco protocols take speeds 0x00-0x3F; the full pan speed maps to
// the protocol's turbo value.
std::uint8_t pelco_speed(int speed, int turbo) {
    // A negative turbo switches this case off, so a full tilt speed of 255 becomes 0x3F. A pan
    // speed of 254 is clamped to 0x3F as well; the turbo value needs the full 255.
    if (speed >= 255 && turbo >= 0) return static_cast<std::uint8_t>(turbo);
    return static_cast<std::uint8_t>(std::clamp(speed, 0, 0x3F));
}

// Command byte and two data bytes, laid out alike in both protocols
// (Pelco-D command 2, data 1, data 2; Pelco-P data 2, data 3, data 4).
void pelco_command(std::uint8_t* cmd, int flags, int speed1, int speed2, int turbo) {
    // Presets are compared as whole values, not tested as bits. The preset number goes to the
    // second data byte and cmd[1] stays zero. A stop writes nothing, because the three cleared
    // bytes already are the stop command.
    if (flags == kPtzSetPreset || flags == kPtzGotoPreset) {
        cmd[0] = flags == kPtzSetPreset ? 0x03 : 0x07;
        cmd[2] = static_cast<std::uint8_t>(speed1);
    } else if (flags != kPtzStop) {
        cmd[0] = static_cast<std::uint8_t>(pelco_direction(flags));
        cmd[1] = pelco_speed(speed1, turbo);
        cmd[2] = pelco_speed(speed2, -1);
    }
}

bool begin_frame(std::uint8_t* out, int* length, int size) {
    // *length is the buffer's capacity on entry and the frame's size on return; on failure both it
    // and the buffer stay as they were.
    if (!out || !length || *length < size) return false;
    std::memset(out, 0, static_cast<std::size_t>(*length));
    *length = size;
    return true;
}

// Scales 0-255 to 0-15, rounding down: 127 gives 7, 254 gives 14 and 255 gives 15.
int nibble(int speed) { return std::clamp(speed, 0, 255) * 15 / 255; }

struct Direction {
    const char* name;
    int mask;
};
// The masks are PTZMask bits, a diagonal being the sum of two: "downleft" is 0x08 + 0x01 = 0x09.
constexpr Direction kDirections[] = {
    {"upleft", 0x05}, {"up", 0x04},   {"upright", 0x06}, {"left", 0x01}, {"right", 0x02}, {"downleft", 0x09},
    {"down", 0x08},   {"downright", 0x0A}, {"wide", 0x20}, {"tele", 0x10}, {"stop", 0},
};

}  // namespace

int int_param(const std::string& path, const char* name) {
    const std::string v = GetQueryParam(path.c_str(), name);
    // Reading stops at the first character that is no digit, so "12x" gives 12.
    const long n = std::strtol(v.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(n, -100000, 100000));
}

int BuildPTZFrame80(std::uint8_t* out, int* length, int flags, int speed1, int speed2, int address) {
    const bool preset = flags == kPtzSetPreset || flags == kPtzGotoPreset;
    const int size = preset ? 7 : kFrame80Size;
    if (!begin_frame(out, length, size)) return 0;
    // Addresses count from 1 outside and from 0 in the frame, split so that each byte stays below
    // 0x80: address 200 becomes 199, sent as 1 and 71.
    const int a = (address - 1) & 0xFF;
    // The only byte with the top bit set; its low bits follow the frame's size, 0x87 for 8 bytes
    // and 0x86 for 7.
    out[0] = static_cast<std::uint8_t>(0x7F + size);
    out[1] = static_cast<std::uint8_t>((a >> 7) & 1);
    out[2] = static_cast<std::uint8_t>(a & 0x7F);
    if (preset) {
        out[3] = 0x07;
        out[4] = flags == kPtzSetPreset ? 0x04 : 0x05;
        out[5] = static_cast<std::uint8_t>(speed1 & 0x7F);
    } else {
        out[3] = 0x05;
        int b4 = 0, b5 = 0, b6 = 0;
        // Zoom has a fixed speed in the upper bits, while the tilt speed fills the low four, so
        // both fit in one byte: zoom with full tilt gives 0x7F.
        if (flags & (kPtzTele | kPtzWide)) b4 |= 0x70;
        if (flags & (kPtzUp | kPtzDown)) b4 |= nibble(speed2);
        // The pan speed sits three bits up, so a full 255 gives 15 << 3 = 0x78.
        if (flags & (kPtzLeft | kPtzRight)) b5 = nibble(speed1) << 3;
        if (flags & kPtzRight) b6 |= 0x01;
        if (flags & kPtzLeft) b6 |= 0x02;
        if (flags & kPtzDown) b6 |= 0x04;
        if (flags & kPtzUp) b6 |= 0x08;
        if (flags & kPtzWide) b6 |= 0x10;
        if (flags & kPtzTele) b6 |= 0x20;
        out[4] = static_cast<std::uint8_t>(b4);
        out[5] = static_cast<std::uint8_t>(b5);
        out[6] = static_cast<std::uint8_t>(b6);
    }
    unsigned sum = 0;
    for (int i = 0; i < size - 1; ++i) sum += out[i];
    // A stop for address 1 is 87 00 00 05 00 00 00; the sum 0x8C loses its top bit and leaves
    // 0x0C.
    out[size - 1] = static_cast<std::uint8_t>(sum & 0x7F);
    return 1;
}

int BuildPelcoDFrame(std::uint8_t* out, int* length, int flags, int speed1, int speed2, int address) {
    if (!begin_frame(out, length, kPelcoDFrameSize)) return 0;
    out[0] = 0xFF;
    out[1] = static_cast<std::uint8_t>(address);
    pelco_command(out + 3, flags, speed1, speed2, 0xFF);
    // Sum of address, both commands and both data bytes, modulo 256.
    unsigned sum = 0;
    // Right at full speeds for address 1 is FF 01 00 02 FF 3F; without the leading FF the sum is
    // 0x141, sent as 0x41.
    for (int i = 1; i <= 5; ++i) sum += out[i];
    out[6] = static_cast<std::uint8_t>(sum & 0xFF);
    return 1;
}

int BuildPelcoPFrame(std::uint8_t* out, int* length, int flags, int speed1, int speed2, int address) {
    if (!begin_frame(out, length, kPelcoPFrameSize)) return 0;
    out[0] = 0xA0;
    out[1] = static_cast<std::uint8_t>(address - 1);
    pelco_command(out + 3, flags, speed1, speed2, 0x40);
    out[6] = 0xAF;
    std::uint8_t x = 0;
    // The exclusive or takes in the start and end bytes: a stop for address 1 leaves A0 ^ AF = 0F.
    for (int i = 0; i <= 6; ++i) x ^= out[i];
    out[7] = x;
    return 1;
}

PTZCommand ParsePTZCommand(const std::string& path) {
    PTZCommand c;
    const std::string_view p(path);
    const int camera = int_param(path, "camera");
    if (istarts_with(p, "/continuousptz")) {
        // Percent become speeds up to 255, rounded toward zero: 50 gives 127 and -50 gives -127.
        // The sign then picks the direction and the size the speed.
        const int pan = std::clamp(int_param(path, "pan"), -100, 100) * 255 / 100;
        const int tilt = std::clamp(int_param(path, "tilt"), -100, 100) * 255 / 100;
        int zoom = std::clamp(int_param(path, "zoom"), -100, 100);
        // Small zoom values count as none. Zoom passes on its direction alone, and with all three
        // values at zero the mask is kPtzStop, so a stop frame is sent.
        if (zoom > -15 && zoom < 15) zoom = 0;
        c.kind = PTZCommand::kFrame;
        c.mask = (pan < 0 ? kPtzLeft : pan > 0 ? kPtzRight : 0) | (tilt < 0 ? kPtzDown : tilt > 0 ? kPtzUp : 0) |
                 (zoom < 0 ? kPtzWide : zoom > 0 ? kPtzTele : 0);
        c.speed1 = pan < 0 ? -pan : pan;
        c.speed2 = tilt < 0 ? -tilt : tilt;
        c.address = camera;
    } else if (istarts_with(p, "/movedir")) {
        const std::string dir = GetQueryParam(path.c_str(), "dir");
        // Stays so when "dir" is absent or matches no name in the table; "stop" does match and
        // sends a frame.
        c.kind = PTZCommand::kNothing;
        for (const Direction& d : kDirections)
            if (iequals(dir, d.name)) {
                c.kind = PTZCommand::kFrame;
                c.mask = d.mask;
                c.speed1 = c.speed2 = 255;
                c.address = camera;
            }
    } else if (istarts_with(p, "/gotopreset") || istarts_with(p, "/setpreset")) {
        c.kind = PTZCommand::kFrame;
        c.mask = istarts_with(p, "/gotopreset") ? kPtzGotoPreset : kPtzSetPreset;
        // Only the low eight bits are kept, so preset 300 becomes 44.
        c.speed1 = int_param(path, "preset") & 0xFF;
        c.address = camera;
    } else if (istarts_with(p, "/ptzcommand")) {
        const std::string hex = GetQueryParam(path.c_str(), "command");
        c.kind = PTZCommand::kRaw;
        // Pairs of hex digits; an odd last digit is ignored, a non-hex pair
        // ends the bytes.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
            if (hi < 0 || lo < 0) break;
            c.raw.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        }
        if (c.raw.empty()) c.kind = PTZCommand::kNothing;
    }
    return c;
}

std::vector<std::uint8_t> BuildFrame(int format, const PTZCommand& command) {
    // Eight bytes hold the longest of the three frames; a new format with a longer one needs more,
    // or its builder returns 0.
    std::uint8_t buf[8];
    int length = sizeof buf;
    int ok = 0;
    if (format == kFormatPelcoP)
        ok = BuildPelcoPFrame(buf, &length, command.mask, command.speed1, command.speed2, command.address);
    else if (format == kFormat80)
        ok = BuildPTZFrame80(buf, &length, command.mask, command.speed1, command.speed2, command.address);
    else if (format == kFormatPelcoD)
        ok = BuildPelcoDFrame(buf, &length, command.mask, command.speed1, command.speed2, command.address);
    if (!ok) return {};
    return std::vector<std::uint8_t>(buf, buf + length);
}

}  // namespace cvn::brisel
