// The Bosch back end against the RCP+ device stand-in: every command of the
// set through the object made by ProgID on its worker thread, the readers of
// short and garbled replies, a silent device and Cancel.
#include "brisel_host.h"

#include "Bosch.h"
#include "PTZFrames.h"

#include <cvnkit/brisel.h>
#include <cvnkit/platform/variant.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

using namespace brisel_test;
using namespace cvn::brisel;
using clk = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Advancing by one and not by the needle's length counts overlapping matches too: "aa" is found
// twice in "aaa".
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Starts the scripted device with the given switches. The tests learn what arrived by reading its
// log, which grows while the device runs.
struct Device : Peer {
    explicit Device(std::vector<std::string> extra = {}) : Peer("rcp_device.py", std::move(extra)) {}
    std::string seen() const { return tst::read_file(log); }
    // The commands of the set that reached the device after offset, one
    // "tag type rw num payload" line each.
    std::vector<std::string> commands(std::size_t from = 0) const {
        std::vector<std::string> out;
        const std::string s = seen();
        // from is a byte offset into the log, so a caller that notes the log's size before a
        // command gets just the lines written after it.
        for (std::size_t at = s.find("\"ev\": \"command\"", from); at != std::string::npos;
             at = s.find("\"ev\": \"command\"", at + 1)) {
            const std::string line = s.substr(at, s.find('\n', at) - at);
            // Takes one value out of the log line as text. It searches from the "ev" entry
            // onwards, ends the value at the first comma or closing brace, and gives "?" when the
            // name is absent, so that an incomplete line shows up in the comparison.
            auto field = [&](const char* name) {
                const std::string key = std::string("\"") + name + "\": ";
                std::size_t p = line.find(key);
                if (p == std::string::npos) return std::string("?");
                p += key.size();
                std::string v = line.substr(p, line.find_first_of(",}", p) - p);
                // An empty payload is logged as two quotes and becomes an empty text, which is why
                // expected lines without a payload end in a blank, as in "002E 10 read 1 ".
                if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
                return v;
            };
            out.push_back(field("tag") + " " + field("type") + " " + field("rw") + " " + field("num") + " " +
                          field("payload"));
        }
        return out;
    }
    // The device logs the end of a tunnel after the client has gone: wait
    // for the count of a line instead of reading the log at once.
    bool wait_for(const std::string& needle, int times = 1, int ms = 10000) const {
        const auto end = clk::now() + milliseconds(ms);
        // The count covers the whole log and not just what is added during the wait, so times is a
        // total. It is taken before the clock is checked, so a line that is already there succeeds
        // even with a wait of 0 ms.
        while (count_of(seen(), needle) < times) {
            if (clk::now() > end) return false;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return true;
    }
};

// The stand-in's picture for a camera number.
std::string snapshot(int camera, std::size_t size = 70000) {
    // Builds size bytes including the two-byte markers that start and end a JPEG; size must be at
    // least 4, or the subtraction below wraps around. The bytes between depend on the camera: for
    // camera 2 they begin 2, 33, 64, so another camera's picture does not compare equal.
    std::string s = "\xff\xd8";
    for (std::size_t i = 0; i < size - 4; ++i) s += static_cast<char>((i * 31 + camera) & 0xFF);
    return s + "\xff\xd9";
}

// Fetches the reply as a byte array, which keeps its zero bytes and exact length. Any other result
// comes back as "<no array>", so the caller's comparison fails with a readable text.
std::string bytes_reply(InProcess& o) {
    cvn::com::Variant result;
    std::vector<cvn::com::Variant> args{cvn::com::Variant(LONG(RTPE_BYTEARRAY))};
    EXPECT_EQ(o.host.call("GetResponse", args, &result), S_OK);
    cvn::com::ByteArrayView view(static_cast<const VARIANT&>(result));
    if (!view.valid()) return "<no array>";
    return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

std::string hex(const std::string& s) {
    std::string out;
    char b[4];
    // The unsigned type matters: a signed char of FF would widen to a negative int and print as
    // more than two digits.
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

std::string last_event(InProcess& o) {
    const auto ev = o.events();
    return ev.empty() ? "" : ev.back();
}

}  // namespace

// Calls the reply readers directly, without a device, with replies at and just below the length
// they need. Most signal an unusable reply with an empty optional; PTZFormat falls back to a
// default format instead.
TEST(BoschReplies, ReadersCheckTheLengthBeforeTheyIndex) {
    auto model = [](const std::string& s) {
        const auto n = bosch::ModelName(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
        return n ? *n : std::string("<none>");
    };
    // Of these replies, one that starts with F needs six characters and the others two: F0002E is
    // named, F0002 is not. The explicit lengths 7 and 3 carry the NUL into the string. The last
    // literal is split because "\01" would be a single octal escape and not a NUL followed by a 1.
    struct {
        std::string reply, name;
    } models[] = {
        {"F0002E01", "BOSCH VG4 Auto Dome"},
        {std::string("F0002E\0", 7), "BOSCH VG4 Auto Dome"},
        {"F000AA", "BOSCH AutoDome IP starlight 7000i"},
        {"F000FF", "UNKNOWN"},
        {"21", "UNKNOWN"},  // low four bits 1
        {"30", "VCS VIP 10 Encoder"},
        {"D2", "VCS VideoJet 8004 Encoder"},
        {"F0002", "<none>"},
        {"F", "<none>"},
        {"2", "<none>"},
        {"", "<none>"},
        {"FxxxZZ", "<none>"},
        {"G1", "<none>"},
        {std::string("2\0" "1", 3), "<none>"},  // the text ends at its NUL
    };
    for (const auto& m : models) EXPECT_EQ(model(m.reply), m.name) << hex(m.reply);

    // The year takes two bytes, high byte first: 07 DF is 7 x 256 + 223 = 2015. The hour at index
    // 3 takes one, so it reads just the 07, and index 6 lies past the last of the six fields.
    const std::uint8_t year[] = {0x07, 0xDF};
    EXPECT_EQ(bosch::DateField(0, year, 2), 2015);
    EXPECT_EQ(bosch::DateField(0, year, 1), std::nullopt);
    EXPECT_EQ(bosch::DateField(3, year, 1), 7);
    EXPECT_EQ(bosch::DateField(5, year, 0), std::nullopt);
    EXPECT_EQ(bosch::DateField(6, year, 2), std::nullopt);

    // The slot needs all four bytes, while DecoderMode is content with two.
    const std::uint8_t slot[] = {0, 0, 0, 0x11};
    EXPECT_EQ(bosch::IDistanceSlot(slot, 4), 0x11);
    EXPECT_EQ(bosch::IDistanceSlot(slot, 3), std::nullopt);
    EXPECT_EQ(bosch::DecoderMode(slot, 2), 0);
    EXPECT_EQ(bosch::DecoderMode(slot, 1), std::nullopt);

    // The length decides and not the pointer: a valid pointer with length 0 gives the same default
    // as null.
    const std::uint8_t ff = 0xFF, three = 3;
    EXPECT_EQ(bosch::PTZFormat(nullptr, 0), kFormat80);
    EXPECT_EQ(bosch::PTZFormat(&ff, 1), kFormat80);
    EXPECT_EQ(bosch::PTZFormat(&three, 1), kFormatPelcoP);
    EXPECT_EQ(bosch::PTZFormat(&three, 0), kFormat80);

    // The dereference relies on this date being accepted. The refused texts have 13 or 15 digits,
    // a letter O in place of a zero, nothing at all, or separators.
    EXPECT_EQ(bosch::DateText(*bosch::ParseDate("20150302070509")), "20150302070509");
    for (const char* bad : {"2015030207050", "201503020705091", "2015O302070509", "", "2015-3-2 070509"})
        EXPECT_EQ(bosch::ParseDate(bad), std::nullopt) << bad;

    // mpeg4 and h263 share one word. h264x is accepted with its extra letter, whereas jpeg is not
    // taken for mjpeg.
    EXPECT_EQ(bosch::CodecWord("mpeg4"), 0x0300);
    EXPECT_EQ(bosch::CodecWord("h263"), 0x0300);
    EXPECT_EQ(bosch::CodecWord("h264x"), 0x0102);
    EXPECT_EQ(bosch::CodecWord("mjpeg"), 0x0104);
    EXPECT_EQ(bosch::CodecWord("jpeg"), 0x0100);
}

// Covers lookups that work, ones that fail with 0xFFFFFFFF and one slower than its wait. For the
// last, look_up is replaced, so the delay does not depend on a real name service.
TEST(BoschNameLookup, ANameResolvesOnTheOwnersWorkerAndALookupThatOutlastsTheWaitIsJoinedNotLeftRunning) {
    const std::atomic<bool> running{false};
    {
        bosch::NameLookup lookup;
        EXPECT_EQ(lookup.resolve("localhost", 5000, running), lookup.resolve("127.0.0.1", 5000, running));
        EXPECT_EQ(lookup.resolve("no-such-host.invalid", 5000, running), 0xFFFFFFFFu);
        EXPECT_EQ(lookup.resolve("", 5000, running), 0xFFFFFFFFu);
    }
    // A name service slower than the wait: the wait ends on time, and the
    // back end waits for the lookup when it goes, so no thread is left.
    const auto before = tst::thread_ids();
    {
        CBosch cam;
        cam.m_sourceLookup.look_up = [](const std::string&) {
            std::this_thread::sleep_for(milliseconds(1500));
            return 0x0100007Fu;
        };
        const auto t0 = clk::now();
        EXPECT_EQ(cam.m_sourceLookup.resolve("slow.example", 100, running), 0xFFFFFFFFu);
        // The bound lies below the 1500 ms of the lookup, so passing means that the wait of 100 ms
        // ended by itself and not with the lookup.
        EXPECT_LT(clk::now() - t0, milliseconds(1200));
        // The next lookup first waits for the one still running.
        EXPECT_EQ(cam.m_sourceLookup.resolve("slow.example", 4000, running), 0x0100007Fu);
        // The 4000 ms above had room for the rest of the first lookup, about 1400 ms, and for 1500
        // ms of its own. This wait runs out again, so a lookup is still running when cam is
        // destroyed.
        EXPECT_EQ(cam.m_sourceLookup.resolve("slow.example", 100, running), 0xFFFFFFFFu);
    }
    // cam is gone by now, so a lookup thread that its destructor had not waited for would be
    // counted here.
    EXPECT_EQ(tst::threads_since(before, milliseconds(300)), std::set<int>{});
}

// Reaches the slow lookup through a whole command: /setdecsource registers with the device, then
// resolves the source's name, and only after that sends its first command.
TEST(BoschNameLookup, CancelEndsTheWaitForASlowLookupAtOnce) {
    Device dev;
    const auto before = tst::thread_ids();
    {
        CBosch cam;
        cam.m_sourceLookup.look_up = [](const std::string&) {
            std::this_thread::sleep_for(milliseconds(1500));
            return 0x0100007Fu;
        };
        int result = -1;
        std::thread worker([&] {
            result = cam.OpenURL(dev.url("/setdecsource?sourceip=slow.example&decoderline=1").c_str(), 0, nullptr, 0);
        });
        // The logged registration shows that the worker is past the connection, with the lookup
        // next.
        ASSERT_TRUE(dev.wait_for("\"ev\": \"register\"")) << dev.seen();
        std::this_thread::sleep_for(milliseconds(100));  // into the lookup's wait
        const auto t0 = clk::now();
        cam.Cancel();
        // The join has to come before result is read, since the worker writes it without a lock.
        worker.join();
        // About 1400 ms of the lookup are left at the cancel, so less than 1000 ms shows that the
        // wait was broken off.
        EXPECT_LT(clk::now() - t0, milliseconds(1000));
        EXPECT_EQ(result, kErrCancelled);
        EXPECT_EQ(dev.commands(), std::vector<std::string>{}) << "nothing sent after the cancel";
    }
    EXPECT_EQ(tst::threads_since(before, milliseconds(300)), std::set<int>{});
}

// Runs the whole table on one object and one device, so the rows depend on their order: the last
// /getdate returns what the second /setdate wrote, and the first /movedir reads the frame format
// for all later frames.
TEST(BoschBackEnd, TheObjectRunsEveryCommandOnItsWorkerWithEventsInOrder) {
    Device dev;
    InProcess o;
    o.set("Brand", cvn::com::Variant(LONG(CB_BOSCH)));
    o.set("NetworkTimeout", cvn::com::Variant(LONG(5000)));
    // Where a command names a camera, line or coder, num usually follows it. /getidistance asks
    // 0600 for coder 2 and then 0604 with 18; coder 0 is treated as coder 1 and leads to 17.
    struct Case {
        std::string path;
        // Dates are written field by field in hexadecimal: for 20240229235958 the year is 07E8,
        // the day 1D, the hour 17, the minute 3B and the second 3A.
        std::vector<std::string> arrived;  // tag type access num payload
        // /setdate leaves the reply to its last write, the seconds: 09 or 3A. /getdate instead
        // joins its six replies into one text.
        std::string reply;
        const char* event = "OnStateChange(0)";
    } cases[] = {
        {"/getmodel", {"002E 10 read 1 "}, "BOSCH VG4 Auto Dome"},
        {"/getmac", {"00BC 0C read 1 "}, std::string("\x00\x07\x5F\x12\x34\x56", 6)},
        {"/getsnapshot?camera=2", {"099E 0C read 2 01"}, snapshot(2)},
        {"/setoutput?state=1&output=2", {"01C1 00 write 2 01"}, "\x01"},
        {"/getoutput?output=2", {"01C1 00 read 2 "}, "\x01"},
        {"/getinput?input=1", {"01C0 00 read 1 "}, "\x01"},
        {"/getmdalarm?camera=2", {"01C3 00 read 2 "}, "\x01"},
        {"/getdate",
         {"002A 02 read 1 ", "0029 01 read 1 ", "0028 01 read 1 ", "002D 01 read 1 ", "002C 01 read 1 ",
          "002B 01 read 1 "},
         "20150302070509"},
        {"/setdate?date=20150302070509",
         {"002A 02 write 1 07DF", "0029 01 write 1 03", "0028 01 write 1 02", "002D 01 write 1 07",
          "002C 01 write 1 05", "002B 01 write 1 09"},
         "\x09"},
        {"/setdate?date=20240229235958",
         {"002A 02 write 1 07E8", "0029 01 write 1 02", "0028 01 write 1 1D", "002D 01 write 1 17",
          "002C 01 write 1 3B", "002B 01 write 1 3A"},
         "\x3A"},
        {"/getdate",
         {"002A 02 read 1 ", "0029 01 read 1 ", "0028 01 read 1 ", "002D 01 read 1 ", "002C 01 read 1 ",
          "002B 01 read 1 "},
         "20240229235958"},
        // The frame format is read once, before the first frame.
        {"/movedir?camera=1&dir=UP", {"01F1 01 read 1 ", "FFDD 0C write 1 00000000FF010008FF3F47"}, ""},
        {"/continuousptz?camera=2&pan=100", {"FFDD 0C write 1 00000000FF020002FF0003"}, ""},
        {"/gotopreset?preset=5&camera=1", {"FFDD 0C write 1 00000000FF01000700050D"}, ""},
        {"/setpreset?preset=3&camera=1", {"FFDD 0C write 1 00000000FF010003000307"}, ""},
        {"/ptzcommand?command=A0010203", {"FFDD 0C write 1 00000000A0010203"}, ""},
        {"/movedir?camera=1&dir=sideways", {}, ""},
        {"/getidistance?coder=2", {"0600 08 read 2 ", "0604 08 read 18 "}, std::string("\0\0\0\x20", 4)},
        {"/setidistance?coder=2&value=7", {"0600 08 read 2 ", "0604 08 write 18 00000007"}, std::string("\0\0\0\x07", 4)},
        {"/getidistance?coder=0", {"0600 08 read 1 ", "0604 08 read 17 "}, std::string("\0\0\0\x20", 4)},
        {"/setdecsource?sourcecoder=1&sourceline=2&decodercoder=3&decoderline=4&sourcecodec=h264&sourceip=localhost",
         {"09A2 0C read 4 ", "09A2 0C write 4 000201020304", "FFCC 0C write 0 7F000001000002010304000001020001"},
         std::string("\x7F\0\0\x01\0\0\x02\x01\x03\x04\0\0\x01\x02\0\x01", 16)},
        {"/setdecsource?decodercoder=0&decoderline=4&sourcecodec=mjpeg&sourceip=127.0.0.9",
         {"09A2 0C read 4 ", "09A2 0C write 4 000101", "FFCC 0C write 0 7F000009000004010004000000000001"},
         std::string("\x7F\0\0\x09\0\0\x04\x01\0\x04\0\0\0\0\0\x01", 16)},
        {"/getvideostatus?camera=1", {"01C2 00 read 1 "}, "\x01"},
        {"/nosuchcommand", {}, "", "OnError(1, 0)"},
    };
    std::vector<std::string> expected_events;
    for (const Case& k : cases) {
        // Noted before Execute, since the worker may log its first line before Execute has
        // returned.
        const std::size_t before = dev.seen().size();
        const auto t0 = clk::now();
        o.call_text("Execute", {cvn::com::Variant(dev.url(k.path))});
        EXPECT_LT(clk::now() - t0, milliseconds(1000)) << k.path << ": Execute waited for the command";
        expected_events.push_back(k.event);
        // The third letter tells the two event names apart: S in OnStateChange, E in OnError. The
        // count is the total of such events due so far, so one left from an earlier row cannot
        // satisfy the wait.
        ASSERT_TRUE(o.host.wait_event(k.event[2] == 'S' ? "OnStateChange" : "OnError",
                                      std::count(expected_events.begin(), expected_events.end(), k.event), 10000))
            << k.path << "\n" << joined(o.events());
        EXPECT_NE(last_event(o).find(k.event), std::string::npos) << k.path << ": " << last_event(o);
        // The command is over once its event has come, so the whole list can be compared: an
        // extra, absent or misplaced step fails the row.
        EXPECT_EQ(dev.commands(before), k.arrived) << k.path;
        if (std::string(k.event) == "OnStateChange(0)") EXPECT_EQ(hex(bytes_reply(o)), hex(k.reply)) << k.path;
    }
    // Rules out a second event for any command, and makes the indexing below valid.
    ASSERT_EQ(o.events().size(), expected_events.size());
    for (std::size_t i = 0; i < expected_events.size(); ++i)
        EXPECT_NE(o.events()[i].find(expected_events[i]), std::string::npos) << i;
    // Each command had a channel of its own, registered and closed again.
    EXPECT_TRUE(dev.wait_for("\"ev\": \"tunnel_closed\"", static_cast<int>(std::size(cases))));
    // Read after the wait for the last closed tunnel, so the registrations of all rows are in it,
    // including those of rows that sent no command.
    const std::string log = dev.seen();
    EXPECT_EQ(count_of(log, "\"ev\": \"register\""), static_cast<int>(std::size(cases))) << log;
    EXPECT_EQ(count_of(log, "\"ev\": \"unregister\""), static_cast<int>(std::size(cases)));
    // The synchronous call gives the model name as text.
    EXPECT_EQ(o.call_text("OpenURL", {cvn::com::Variant(dev.url("/getmodel")), cvn::com::Variant(LONG(0))}),
              "BOSCH VG4 Auto Dome");
}

// Each row starts a device that cuts its replies to the length after --short, names another model
// or answers with an error. Result 1 means failure, and the bytes that did come are kept: /getdate
// needs two bytes for the year, fails with one and keeps the 07.
TEST(BoschBackEnd, ShortAndErrorRepliesFailWithoutReadingPastThem) {
    struct Case {
        std::vector<std::string> device;
        const char* path;
        int result;
        std::string reply;  // kept reply afterwards
    } cases[] = {
        {{"--short", "0"}, "/getmodel", 1, ""},
        {{"--short", "0"}, "/getdate", 1, ""},
        {{"--short", "0"}, "/getidistance?coder=1", 1, ""},
        {{"--short", "0"}, "/setdecsource?decoderline=1", 1, ""},
        {{"--short", "0"}, "/getmac", 0, ""},  // passed through as it came
        {{"--short", "1"}, "/getmodel", 1, "F"},
        {{"--short", "1"}, "/getdate", 1, "\x07"},
        {{"--short", "3"}, "/getidistance?coder=1", 1, std::string(3, '\0')},
        {{"--short", "1"}, "/setdecsource?decoderline=1", 1, std::string(1, '\0')},
        {{"--model", "FxxxZZ"}, "/getmodel", 1, "FxxxZZ"},
        {{"--model", "21"}, "/getmodel", 0, "UNKNOWN"},
        {{"--error"}, "/getmac", 1, "\x02"},
        {{"--error"}, "/setdate?date=20150302070509", 1, "\x02"},
    };
    for (const Case& k : cases) {
        Device dev(k.device);
        CBosch cam;
        cam.m_timeout = 5000;
        // Leaves an old reply behind, so the rows that expect an empty one also show that it was
        // cleared.
        cam.SetReply("before");
        EXPECT_EQ(cam.OpenURL(dev.url(k.path).c_str(), 0, nullptr, 0), k.result) << k.device[0] << " " << k.path;
        EXPECT_EQ(hex(reply_of(cam)), hex(k.reply)) << k.device[0] << " " << k.path;
        // The status stays 0 in the failed rows too; there the result alone tells of the failure.
        EXPECT_EQ(cam.m_status.load(), 0);
    }
    // An empty format reply counts as a failed read: format 4.
    Device dev({"--short", "0"});
    CBosch cam;
    EXPECT_EQ(cam.OpenURL(dev.url("/gotopreset?preset=5&camera=1").c_str(), 0, nullptr, 0), 0);
    EXPECT_EQ(cam.m_frameFormat, kFormat80);
    // The frame still goes out. In hexadecimal 86 + 07 + 05 + 05 is 97, and the low seven bits of
    // that are the closing 17.
    EXPECT_EQ(dev.commands().back(), "FFDD 0C write 1 0000000086000007050517");
}

TEST(BoschBackEnd, ADeviceReportingChangesWhileAReadWaitsStillGivesTheReadsReply) {
    // Before every reply the device sends a message of the read's own tag
    // (an input telling of its change): only the reply answers the read.
    Device dev({"--report-changes"});
    struct Case {
        const char* path;
        std::string reply;
    } cases[] = {
        {"/getinput?input=1", "\x01"},
        {"/getdate", "20150302070509"},
        {"/getmodel", "BOSCH VG4 Auto Dome"},
    };
    // /getdate makes six reads, each with such a message ahead of its reply. Taking one of these
    // for the reply would put a wrong number into the date.
    for (const Case& k : cases) {
        CBosch cam;
        cam.m_timeout = 5000;
        EXPECT_EQ(cam.OpenURL(dev.url(k.path).c_str(), 0, nullptr, 0), 0) << k.path;
        EXPECT_EQ(hex(reply_of(cam)), hex(k.reply)) << k.path;
    }
}

// Sends the same preset call in each format. Camera 1 is 01 in the frame of format 19 but 00 in
// those of 3 and 4, which count from zero. The last byte is a checksum: for 19 the sum 01 + 07 +
// 05 = 0D, for 3 the exclusive or of the bytes from A0 on, also 0D, and for 4 the low seven bits
// of the sum. Format 255 gives the same frame as 4.
TEST(BoschBackEnd, FramesFollowTheDevicesFormatAndAnUnknownFormatSendsNone) {
    struct Case {
        const char* format;
        int result;
        const char* frame;  // the transparent-data payload, or nullptr: none sent
    } cases[] = {
        {"3", 0, "00000000A00000070005AF0D"},
        {"4", 0, "0000000086000007050517"},
        {"19", 0, "00000000FF01000700050D"},
        {"255", 0, "0000000086000007050517"},
        {"7", 1, nullptr},
    };
    for (const Case& k : cases) {
        Device dev({"--ptz-format", k.format});
        CBosch cam;
        EXPECT_EQ(cam.OpenURL(dev.url("/gotopreset?preset=5&camera=1").c_str(), 0, nullptr, 0), k.result) << k.format;
        // Each row begins with the read of the format; with format 7 it stays the only command.
        std::vector<std::string> want{"01F1 01 read 1 "};
        if (k.frame) want.push_back(std::string("FFDD 0C write 1 ") + k.frame);
        EXPECT_EQ(dev.commands(), want) << k.format;
    }
}

// The URLs in the table fail before a connection is made: for a request method of 2, a date that
// is absent or not 14 digits, and an address without a scheme or with ftp.
TEST(BoschBackEnd, RefusalsSendNothingAndAnUnknownCommandOnlyConnects) {
    Device dev;
    CBosch cam;
    struct Case {
        std::string url;
        int method;
        int result;
    } cases[] = {
        {dev.url("/getmac"), 2, kBoschFailed},
        {dev.url("/setdate?date=2015030207050"), 0, kBoschFailed},
        {dev.url("/setdate?date=201503020705091"), 0, kBoschFailed},
        {dev.url("/setdate?date=2015O302070509"), 0, kBoschFailed},
        {dev.url("/setdate"), 0, kBoschFailed},
        {"cam/getmac", 0, kBoschBadUrl},
        {"ftp://127.0.0.1:" + std::to_string(dev.port) + "/getmac", 0, kBoschBadUrl},
    };
    for (const Case& k : cases) EXPECT_EQ(cam.OpenURL(k.url.c_str(), k.method, nullptr, 0), k.result) << k.url;
    // Has to come before the accepted URLs below, as those fill the log.
    EXPECT_EQ(dev.seen(), "") << "something reached the device";
    // The command is recognised by the beginning of its name, so /getmacaddress runs as /getmac.
    // The URL's user part reaches the device as +user:pw+.
    EXPECT_EQ(cam.OpenURL(dev.url("/getmacaddress", "user:pw@").c_str(), 0, nullptr, 0), 0) << "keyword prefix";
    // An unknown command still registers and unregisters, which is why two tunnels close while the
    // log holds one command.
    EXPECT_EQ(cam.OpenURL(dev.url("/reboot").c_str(), 0, nullptr, 0), kBoschFailed);
    EXPECT_TRUE(dev.wait_for("\"ev\": \"tunnel_closed\"", 2));
    const std::string log = dev.seen();
    EXPECT_EQ(count_of(log, "\"ev\": \"unregister\""), 2) << log;
    EXPECT_EQ(dev.commands().size(), 1u) << log;
    EXPECT_NE(log.find("\"credential\": \"+user:pw+\""), std::string::npos) << log;
}

// The back end's wait scaled down (its 30 s is m_replyWaitMs): the longer
// of the wait and the network time-out decides; a device that answers
// within it is heard, one that does not fails the command with 1.
TEST(BoschBackEnd, ARepliesWaitIsTheLongerOfItsOwnAndTheNetworkTimeOutAndASilentDeviceFailsWithOne) {
    // In the first two rows the longer limit is 4000 ms, so a reply after 1000 ms is heard
    // although the other limit of 300 ms has passed. In the silent rows the longer limit is 1000
    // ms.
    struct Case {
        const char* name;
        std::vector<std::string> device;
        int wait_ms, timeout_ms;  // the back end's own wait, the owner's time-out
        int result;
        int min_ms, max_ms;  // how long the command took
    } cases[] = {
        // The object's default time-out (10 s) is shorter than the wait (30 s).
        {"reply after the time-out, within the wait", {"--reply-delay-ms", "1000"}, 4000, 300, 0, 900, 3900},
        // A time-out of 40 s outlasts the wait of 30 s.
        {"reply after the wait, within the time-out", {"--reply-delay-ms", "1000"}, 300, 4000, 0, 900, 3900},
        {"silent to the command", {"--silent", "commands"}, 1000, 300, kBoschFailed, 900, 5000},
        {"silent to the registration", {"--silent", "all"}, 1000, 300, kBoschFailed, 900, 5000},
    };
    for (const Case& k : cases) {
        Device dev(k.device);
        CBosch cam;
        cam.m_replyWaitMs = k.wait_ms;
        cam.m_timeout = k.timeout_ms;
        const auto t0 = clk::now();
        EXPECT_EQ(cam.OpenURL(dev.url("/getvideostatus?camera=1").c_str(), 0, nullptr, 0), k.result) << k.name;
        const auto took = clk::now() - t0;
        // The lower bound of 900 ms leaves 100 ms of slack under the delay or wait of 1000 ms. The
        // upper bound of 3900 ms stays below the limit of 4000 ms, so a reply noticed only when
        // the limit runs out would fail.
        EXPECT_GE(took, milliseconds(k.min_ms)) << k.name;
        EXPECT_LT(took, milliseconds(k.max_ms)) << k.name;
        if (k.result == 0) EXPECT_EQ(hex(reply_of(cam)), "01") << k.name;
    }
}

// The real wait through the object, as the live view uses it: the
// default NetworkTimeout (10 s) no longer cuts a device that takes 12 s.
TEST(BoschBackEndSlow, TheObjectWithItsDefaultTimeOutHearsADeviceThatAnswersAfterTwelveSeconds) {
    Device dev({"--reply-delay-ms", "12000"});
    InProcess o;
    o.set("Brand", cvn::com::Variant(LONG(CB_BOSCH)));
    o.call_text("Execute", {cvn::com::Variant(dev.url("/getvideostatus?camera=1"))});
    // 25 s leave room for the device's 12 s but end before the back end's own 30 s.
    ASSERT_TRUE(o.host.wait_event("OnStateChange", 1, 25000)) << joined(o.events());
    EXPECT_EQ(hex(bytes_reply(o)), "01");
}

// And a device that never answers ends after the full 30 s with 1.
TEST(BoschBackEndSlow, ASilentDeviceFailsTheObjectsRequestWithOneAfterThirtySeconds) {
    Device dev({"--silent", "commands"});
    InProcess o;
    o.set("Brand", cvn::com::Variant(LONG(CB_BOSCH)));
    const auto t0 = clk::now();
    o.call_text("Execute", {cvn::com::Variant(dev.url("/getmac"))});
    // Waits well beyond the 30 s, so that an event that comes late is still received.
    ASSERT_TRUE(o.host.wait_event("OnError", 1, 45000)) << joined(o.events());
    // t0 was taken before Execute, so the measured time includes the whole wait; the 100 ms are
    // slack.
    EXPECT_GE(clk::now() - t0, milliseconds(CBosch::kReplyWaitMs - 100));
    EXPECT_NE(last_event(o).find("OnError(1, 0)"), std::string::npos) << last_event(o);
}

// Cancel does not abandon a read that is under way. It blocks until the reply is in, and the
// command then stops instead of going on to its next read.
TEST(BoschBackEnd, CancelWaitsForTheAwaitedReplyAndTheNextStepFails) {
    Device dev({"--reply-delay-ms", "1200"});
    InProcess o;
    o.set("Brand", cvn::com::Variant(LONG(CB_BOSCH)));
    o.call_text("Execute", {cvn::com::Variant(dev.url("/getdate"))});
    // The year's read is logged on arrival, well before its delayed reply, so the cancel falls
    // into the wait for that reply.
    ASSERT_TRUE(dev.wait_for("\"tag\": \"002A\""));
    const auto t0 = clk::now();
    o.call_text("Cancel", {});
    const auto took = clk::now() - t0;
    EXPECT_GE(took, milliseconds(300)) << "Cancel did not wait for the reply";
    EXPECT_LT(took, milliseconds(CBosch::kCancelWaitMs));
    ASSERT_TRUE(o.host.wait_event("OnError", 1, 5000)) << joined(o.events());
    EXPECT_NE(last_event(o).find("OnError(12017, 0)"), std::string::npos) << last_event(o);
    // Of the six reads of /getdate only the year's was sent.
    EXPECT_EQ(dev.commands(), std::vector<std::string>{"002A 02 read 1 "});
    // The next command runs as usual.
    o.call_text("Execute", {cvn::com::Variant(dev.url("/getvideostatus?camera=1"))});
    // The cancelled command ended in OnError, so the first OnStateChange belongs to this one.
    ASSERT_TRUE(o.host.wait_event("OnStateChange", 1, 5000)) << joined(o.events());
}

// While a command is unanswered, Cancel waits for its reply up to kCancelWaitMs and then returns
// without it. While the registration is unanswered, no command's reply is due and it returns much
// sooner.
TEST(BoschBackEnd, CancelOfASilentDeviceReturnsWithinItsBound) {
    struct Case {
        const char* mode;
        const char* reached;  // in the device's log before the cancel
        int min_ms, max_ms;
    } cases[] = {
        {"commands", "\"tag\": \"00BC\"", CBosch::kCancelWaitMs - 100, CBosch::kCancelWaitMs + 2500},
        {"all", "\"ev\": \"unanswered\"", 0, 1500},  // the registration: nothing to wait for
    };
    for (const Case& k : cases) {
        Device dev({"--silent", k.mode});
        InProcess o;
        o.set("Brand", cvn::com::Variant(LONG(CB_BOSCH)));
        // Lies far beyond the bounds in the table, so it is the cancel and not the time-out that
        // ends the request.
        o.set("NetworkTimeout", cvn::com::Variant(LONG(30000)));
        o.call_text("Execute", {cvn::com::Variant(dev.url("/getmac"))});
        ASSERT_TRUE(dev.wait_for(k.reached)) << k.mode;
        const auto t0 = clk::now();
        o.call_text("Cancel", {});
        const auto took = clk::now() - t0;
        EXPECT_GE(took, milliseconds(k.min_ms)) << k.mode;
        EXPECT_LT(took, milliseconds(k.max_ms)) << k.mode;
        // The request may end a little after Cancel has returned, so its event is given 3 s more.
        ASSERT_TRUE(o.host.wait_event("OnError", 1, 3000)) << k.mode << joined(o.events());
        EXPECT_NE(last_event(o).find("OnError(12017, 0)"), std::string::npos) << k.mode << last_event(o);
    }
}
