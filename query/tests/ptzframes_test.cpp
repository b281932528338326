// Serial PTZ frames: known frames of each builder and the command paths
// that produce them.
#include "PTZFrames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace cvn::brisel;

namespace {

// Gives the bytes as two-digit upper-case hex with one space between them, so expected frames can
// be written as plain strings. An empty vector gives "", which is what the rows without a frame
// expect.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    // Room for a space, two digits and the terminating zero, the longest piece the loop writes.
    char b[4];
    for (std::uint8_t v : bytes) {
        std::snprintf(b, sizeof b, s.empty() ? "%02X" : " %02X", v);
        s += b;
    }
    return s;
}

}  // namespace

// The last byte can be worked out by hand. Pelco-D adds the bytes after FF modulo 256: 01 + 02 +
// FF = 102, so 02. Pelco-P XORs the bytes before it: A0 ^ 07 ^ 05 ^ AF = 0D. The kFormat80 frames
// add the bytes before it and keep seven bits: 86 + 07 + 04 + 03 = 94, so 14.
TEST(PTZFrames, EachBuilderWritesTheKnownFrameWithItsChecksum) {
    struct Case {
        // With the preset masks speed1 carries the preset number: 200 goes out as C8 in Pelco-D,
        // while kFormat80 keeps seven bits, so 0x85 becomes 05. Pelco-D sends the address as
        // given, the other two send it less one: 129 becomes 128, split in kFormat80 into 01 00.
        int format, mask, speed1, speed2, address;
        const char* frame;
    } cases[] = {
        {kFormatPelcoD, kPtzRight, 0x20, 0, 1, "FF 01 00 02 20 00 23"},
        {kFormatPelcoD, kPtzRight, 255, 0, 1, "FF 01 00 02 FF 00 02"},     // full pan speed: turbo
        {kFormatPelcoD, kPtzRight | kPtzUp, 0x50, 0x50, 1, "FF 01 00 0A 3F 3F 89"},  // clamped to 0x3F
        {kFormatPelcoD, kPtzLeft | kPtzDown | kPtzWide, 3, 255, 7, "FF 07 00 54 03 3F 9D"},
        {kFormatPelcoD, kPtzTele, 0, 0, 1, "FF 01 00 20 00 00 21"},
        {kFormatPelcoD, kPtzStop, 255, 255, 1, "FF 01 00 00 00 00 01"},
        {kFormatPelcoD, kPtzSetPreset, 3, 0, 1, "FF 01 00 03 00 03 07"},
        {kFormatPelcoD, kPtzGotoPreset, 200, 0, 255, "FF FF 00 07 00 C8 CE"},
        {kFormatPelcoP, kPtzGotoPreset, 5, 0, 1, "A0 00 00 07 00 05 AF 0D"},
        {kFormatPelcoP, kPtzRight, 0x20, 0, 1, "A0 00 00 02 20 00 AF 2D"},
        {kFormatPelcoP, kPtzRight, 255, 0, 1, "A0 00 00 02 40 00 AF 4D"},  // turbo 0x40
        {kFormatPelcoP, kPtzUp, 0, 0x90, 2, "A0 01 00 08 00 3F AF 39"},
        {kFormatPelcoP, kPtzStop, 9, 9, 1, "A0 00 00 00 00 00 AF 0F"},
        {kFormat80, kPtzSetPreset, 3, 0, 1, "86 00 00 07 04 03 14"},
        {kFormat80, kPtzGotoPreset, 0x85, 0, 1, "86 00 00 07 05 05 17"},
        {kFormat80, kPtzStop, 0, 0, 1, "87 00 00 05 00 00 00 0C"},
        {kFormat80, kPtzRight, 255, 0, 129, "87 01 00 05 00 78 01 06"},
        {kFormat80, kPtzUp | kPtzTele, 0, 136, 2, "87 00 01 05 78 00 28 2D"},
    };
    for (const Case& k : cases) {
        PTZCommand c;
        c.kind = PTZCommand::kFrame;
        c.mask = k.mask;
        c.speed1 = k.speed1;
        c.speed2 = k.speed2;
        c.address = k.address;
        EXPECT_EQ(hex(BuildFrame(k.format, c)), k.frame) << "format " << k.format << " mask " << k.mask;
    }
    EXPECT_TRUE(BuildFrame(7, PTZCommand{}).empty()) << "unknown format";
}

// length passes the buffer size in. 6 is one short of a Pelco-D frame, and 7 is one short of the
// eight-byte movement frames of the other two formats.
TEST(PTZFrames, ABufferShorterThanTheFrameIsLeftAlone) {
    std::uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int length = 6;
    EXPECT_EQ(BuildPelcoDFrame(buf, &length, kPtzRight, 1, 1, 1), 0);
    length = 7;
    EXPECT_EQ(BuildPelcoPFrame(buf, &length, kPtzRight, 1, 1, 1), 0);
    EXPECT_EQ(BuildPTZFrame80(buf, &length, kPtzRight, 1, 1, 1), 0);
    EXPECT_EQ(length, 7);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[7], 8);
    // Has to follow the checks on buf, because this call succeeds and writes into it.
    EXPECT_EQ(BuildPTZFrame80(buf, &length, kPtzSetPreset, 1, 0, 1), 1) << "a preset frame fits in 7";
    EXPECT_EQ(BuildPelcoDFrame(nullptr, &length, 0, 0, 0, 1), 0);
}

// Pan and tilt are percentages scaled to 0..255, cut to whole numbers and limited: 10 gives 25 (19
// hex), -300 gives 255. The sign picks the direction bit. A zoom of 14 sets no bit, 15 sets tele.
// Preset 261 is sent as its low byte, 05.
TEST(PTZFrames, CommandPathsBecomeMasksSpeedsAndPelcoDFrames) {
    struct Case {
        const char* path;
        // kNothing is a recognised command with nothing to send, such as an unknown direction;
        // kNone is a path that is no PTZ command.
        PTZCommand::Kind kind;
        const char* frame;  // Pelco-D, or the raw bytes
    } cases[] = {
        {"/movedir?dir=up&camera=1", PTZCommand::kFrame, "FF 01 00 08 FF 3F 47"},
        {"/movedir?dir=UP&camera=1", PTZCommand::kFrame, "FF 01 00 08 FF 3F 47"},
        {"/MoveDir?camera=3&dir=DownRight", PTZCommand::kFrame, "FF 03 00 12 FF 3F 53"},
        {"/movedir?dir=sideways&camera=1", PTZCommand::kNothing, ""},
        {"/continuousptz?zoom=14&camera=1", PTZCommand::kFrame, "FF 01 00 00 00 00 01"},
        {"/continuousptz?camera=2&pan=100", PTZCommand::kFrame, "FF 02 00 02 FF 00 03"},
        {"/continuousptz?camera=1&pan=-50&tilt=-300&zoom=-20", PTZCommand::kFrame, "FF 01 00 54 3F 3F D3"},
        {"/continuousptz?camera=1&pan=10&zoom=15", PTZCommand::kFrame, "FF 01 00 22 19 00 3C"},
        {"/gotopreset?preset=5&camera=1", PTZCommand::kFrame, "FF 01 00 07 00 05 0D"},
        {"/setpreset?preset=261&camera=1", PTZCommand::kFrame, "FF 01 00 03 00 05 09"},
        {"/ptzcommand?command=A0010203", PTZCommand::kRaw, "A0 01 02 03"},
        {"/ptzcommand?command=a0f", PTZCommand::kRaw, "A0"},
        {"/ptzcommand?command=zz", PTZCommand::kNothing, ""},
        {"/continuXXptz?pan=100", PTZCommand::kNone, ""},
        {"/status.cgi", PTZCommand::kNone, ""},
    };
    for (const Case& k : cases) {
        const PTZCommand c = ParsePTZCommand(k.path);
        EXPECT_EQ(c.kind, k.kind) << k.path;
        const std::string got = c.kind == PTZCommand::kFrame ? hex(BuildFrame(kFormatPelcoD, c))
                                : c.kind == PTZCommand::kRaw ? hex(c.raw)
                                                             : "";
        EXPECT_EQ(got, k.frame) << k.path;
    }
    // The frame cannot show these speeds apart, since 127 and 255 both go out as 3F, so the parsed
    // fields are checked directly.
    const PTZCommand c = ParsePTZCommand("/continuousptz?camera=1&pan=-50&tilt=-300&zoom=-20");
    EXPECT_EQ(c.mask, kPtzLeft | kPtzDown | kPtzWide);
    EXPECT_EQ(c.speed1, 127);
    EXPECT_EQ(c.speed2, 255);
}
