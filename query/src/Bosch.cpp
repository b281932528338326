/*
 * Carries out one command URL as RCP+ exchanges with a device. OpenURL picks a table row by the
 * start of the path, connects, and calls the row's handler, which sends its exchanges through
 * request and stops at the first one that fails. The free functions in the bosch namespace turn
 * reply bytes into values; where one returns nullopt, the handler fails the command. Two threads
 * meet here: the one inside OpenURL publishes its phase, and Cancel reads that phase to choose
 * between waiting for a reply and cutting the channel at once.
 */
#include "Bosch.h"

#include "PTZFrames.h"

#include <cvnkit/platform/trace.h>

#include <cvnkit/byteio.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace cvn::brisel {

using cvn::platform::trace;

namespace bosch {

namespace {

struct ModelEntry {
    int code;
    const char* name;
};
// The two kinds of model reply use separate code ranges: an F reply gives 0 to 255, an older one
// 0x1000 to 0x100F. Codes may share a name, as 5 and 9 do, but a second row with the same code
// would have no effect because the first match is returned.
constexpr ModelEntry kModels[] = {
    {1, "BOSCH VIPX1 Video Server"},
    {2, "BOSCH VIPX2 Video Server"},
    {5, "BOSCH VideoJet X10"},
    {9, "BOSCH VideoJet X10"},
    {6, "BOSCH VideoJet X20"},
    {10, "BOSCH VideoJet X20"},
    {7, "BOSCH VideoJet X40"},
    {8, "BOSCH VideoJet X40"},
    {13, "BOSCH Dinion Network Camera"},
    {14, "BOSCH Gen4 Auto Dome"},
    {21, "BOSCH VIP X1600 XF"},
    {35, "BOSCH Auto Dome Easy II"},
    {39, "BOSCH VideoJet X40 XF-E"},
    {41, "BOSCH Auto Dome 700"},
    {42, "BOSCH NDC-455 Series Network Camera"},
    {44, "BOSCH NBC-455 Series Network Camera"},
    {46, "BOSCH VG4 Auto Dome"},
    {48, "BOSCH NDC-255 Series Network Camera"},
    {56, "BOSCH NDN-265 Series Network Camera"},
    {69, "BOSCH VG5 Auto Dome HD IVA"},
    {82, "BOSCH Auto Dome 7000"},
    {85, "BOSCH VIP X16 XF-E"},
    {86, "BOSCH Dinion HD"},
    {109, "BOSCH Dinion 5000 HD"},
    {150, "BOSCH Flexidome IP 4000"},
    {161, "BOSCH Dinion IP 5000i IR"},
    {170, "BOSCH AutoDome IP starlight 7000i"},
    {0x1002, "VCS VideoJet 8000 Encoder"},
    {0x1003, "VCS VIP 10 Encoder"},
    {0x1004, "VCS VIP 1000 Encoder"},
    {0x1006, "VCS VideoJet 400 Encoder"},
    {0x1007, "VCS VIP 100 Encoder"},
    {0x1008, "VCS VideoJet ES Encoder"},
    {0x1009, "VCS VideoJet 1000 Encoder"},
    {0x100A, "VCS VideoJet 100 Encoder"},
    {0x100B, "VCS VideoJet 10 Encoder"},
    {0x100C, "VCS VideoJet 8008 Encoder"},
    {0x100D, "VCS VideoJet 8004 Encoder"},
};

constexpr const char* kUnknownModel = "UNKNOWN";

// Two hexadecimal digits as a byte; nullopt when either is none.
std::optional<int> hex_byte(char hi, char lo) {
    const int h = hex_digit(hi), l = hex_digit(lo);
    // Both digits are checked before they are combined, because a negative one could still give a
    // plausible byte: 1 and -1 would make 15.
    if (h < 0 || l < 0) return std::nullopt;
    return h * 16 + l;
}

}  // namespace

// The result is a string literal and not null, so callers may keep the pointer and must not free
// it.
const char* ModelNameOfCode(int code) {
    for (const ModelEntry& m : kModels)
        if (m.code == code) return m.name;
    return kUnknownModel;
}

// For "F0000E" the characters at 4 and 5 give 0x0E, code 14, "BOSCH Gen4 Auto Dome". For the older
// form "30" the byte is 0x30, its high half 3 is added to 0x1000, and 0x1003 is "VCS VIP 10
// Encoder".
std::optional<std::string> ModelName(const std::uint8_t* reply, std::size_t length) {
    if (!reply) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(reply);
    // The length bounds the search for the NUL, so a reply without a terminator is not read past
    // its end.
    const std::string_view t(text, strnlen(text, length));
    if (!t.empty() && t[0] == 'F') {
        if (t.size() < 6) return std::nullopt;
        const auto code = hex_byte(t[4], t[5]);
        if (!code) return std::nullopt;
        return std::string(ModelNameOfCode(*code));
    }
    if (t.size() < 2) return std::nullopt;
    const auto b = hex_byte(t[0], t[1]);
    if (!b) return std::nullopt;
    // In the older form a low half of 1 means no listed model, whatever the high half says: "21"
    // gives UNKNOWN and not the entry for 0x1002.
    if ((*b & 0x0F) == 1) return std::string(kUnknownModel);
    return std::string(ModelNameOfCode(0x1000 + (*b >> 4)));
}

// The field number selects the width from kDateTags. For field 0 the bytes 07 E8 give the year
// 2024; the other fields take the first byte. Bytes beyond the width are ignored.
std::optional<int> DateField(int field, const std::uint8_t* reply, std::size_t length) {
    if (field < 0 || field > 5 || !reply) return std::nullopt;
    const int bytes = kDateTags[field].bytes;
    if (length < static_cast<std::size_t>(bytes)) return std::nullopt;
    return bytes == 2 ? int(be16(reply)) : int(reply[0]);
}

std::optional<Date> ParseDate(std::string_view text) {
    if (text.size() != 14) return std::nullopt;
    for (char ch : text)
        if (ch < '0' || ch > '9') return std::nullopt;
    // Reads n digits from a position; the digit check above must come first, since any other
    // character would be added in as a number. In "20240305070900", num(4, 2) gives month 3.
    auto num = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    return Date{num(0, 4), num(4, 2), num(6, 2), num(8, 2), num(10, 2), num(12, 2)};
}

// Zero padding keeps every part at its place, so ParseDate can read the text back: 2024, 3, 5, 7,
// 9, 0 becomes "20240305070900".
std::string DateText(const Date& d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", d[0], d[1], d[2], d[3], d[4], d[5]);
    return buf;
}

// Has no failure result: a missing or empty reply yields the default format, so the caller need
// not check the length first.
int PTZFormat(const std::uint8_t* reply, std::size_t length) {
    if (!reply || length < 1 || reply[0] == 0xFF) return kFormat80;
    return reply[0];
}

std::optional<int> IDistanceSlot(const std::uint8_t* reply, std::size_t length) {
    if (!reply || length < 4) return std::nullopt;
    return reply[3];
}

std::optional<int> DecoderMode(const std::uint8_t* reply, std::size_t length) {
    if (!reply || length < 2) return std::nullopt;
    return reply[1];
}

// The match is by prefix and case-sensitive, so "h264" with any suffix still gives 0x0102.
// Unlisted or empty names fall through to 0x0100.
std::uint16_t CodecWord(std::string_view codec) {
    if (codec.starts_with("mpeg4") || codec.starts_with("h263")) return 0x0300;
    if (codec.starts_with("h264")) return 0x0102;
    if (codec.starts_with("mjpeg")) return 0x0104;
    return 0x0100;
}

// The array starts zeroed, and bytes 4, 5, 10 and 11 stay zero. The address is copied as it lies
// in memory because it is already in network order, while the codec word goes low byte first:
// 0x0102 becomes 02 01.
std::array<std::uint8_t, 16> DecoderSourcePayload(const DecoderSource& s) {
    std::array<std::uint8_t, 16> p{};
    std::memcpy(p.data(), &s.ipv4, 4);
    p[6] = static_cast<std::uint8_t>(s.codec & 0xFF);
    p[7] = static_cast<std::uint8_t>(s.codec >> 8);
    p[8] = static_cast<std::uint8_t>(s.decoderCoder);
    p[9] = static_cast<std::uint8_t>(s.decoderLine);
    p[12] = static_cast<std::uint8_t>(s.sourceCoder);
    p[13] = static_cast<std::uint8_t>(s.sourceLine);
    p[14] = 0x00;  // 0x0100, low byte first
    p[15] = 0x01;
    return p;
}

std::uint32_t LookUpIPv4(const std::string& name) {
    addrinfo hints{};
    // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::uint32_t address = 0xFFFFFFFF;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res)
        address = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    if (res) ::freeaddrinfo(res);
    return address;
}

// The join has to happen here, before the members are destroyed: the lock and the condition
// variable are declared after the worker, so they would go first while a running lookup still
// needs them.
NameLookup::~NameLookup() { m_worker.join(); }

void NameLookup::wake() {
    // The cancel flag is not guarded by this lock. Taking it here keeps the notification from
    // falling between a waiter's look at the flag and its going to sleep, where it would be lost.
    // The caller must set the flag before calling.
    std::lock_guard lk(m_lock);
    m_cv.notify_all();
}

// A literal address or an empty name returns without a thread. Otherwise the previous worker is
// joined, the result fields are reset, a new worker is started, and the caller waits for whichever
// comes first: the answer, the cancel or the deadline.
std::uint32_t NameLookup::resolve(const std::string& name, int timeout_ms, const std::atomic<bool>& cancelled) {
    in_addr a{};
    if (::inet_pton(AF_INET, name.c_str(), &a) == 1) return a.s_addr;
    if (name.empty()) return 0xFFFFFFFF;
    // Taken before the join below so that both waits share one budget: if the old lookup takes 4
    // of 10 seconds to end, the new one gets the remaining 6.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (m_worker.joinable() && !m_worker.join(timeout_ms)) {
        trace("Bosch: the previous name lookup still runs; source not resolved\n");
        return 0xFFFFFFFF;
    }
    {
        // Reset only after the old worker has been joined, so a late answer to the earlier name
        // cannot be taken for this one.
        std::lock_guard lk(m_lock);
        m_done = false;
        m_address = 0xFFFFFFFF;
    }
    // The name is captured by value because the caller may give up and return while the lookup
    // still runs. Capturing this is sound because the destructor joins the worker.
    if (!m_worker.start([this, name] {
            // Runs without the lock; holding it through a slow lookup would block both the timed
            // wait and wake.
            const std::uint32_t address = look_up(name);
            std::lock_guard lk(m_lock);
            m_address = address;
            m_done = true;
            m_cv.notify_all();
        })) {
        trace("Bosch: no thread for the name lookup\n");
        return 0xFFFFFFFF;
    }
    std::unique_lock lk(m_lock);
    if (!m_cv.wait_until(lk, deadline, [&] { return m_done || cancelled.load(); })) {
        trace("Bosch: name of the source not resolved within %d ms\n", timeout_ms);
        return 0xFFFFFFFF;
    }
    // The wait also ends on a cancel, in which case no answer has been stored. If the answer and
    // the cancel arrive together, the answer is returned.
    return m_done ? m_address : 0xFFFFFFFF;
}

}  // namespace bosch

// One command of the table: its keyword (the path begins with it, case
// ignored; the first match wins) and its handler. The simple commands are
// one request each, described by the row itself.
struct CBosch::Row {
    const char* keyword;
    int (CBosch::*run)(const std::string& path, const Row& row);
    std::uint16_t tag = 0;
    std::uint8_t type = 0;
    // True reads the tag, false writes it.
    bool read = true;
    const char* num = nullptr;   // parameter naming the numeric descriptor; null: 1
    const char* byte = nullptr;  // parameter giving a one-byte payload
    int fixed = -1;              // a fixed one-byte payload
};

// The table sits inside a member function so that it can name the private handlers. Since the
// first prefix match wins, a keyword that begins with another keyword must stand before the
// shorter one. Null means that no command fits.
const CBosch::Row* CBosch::find_row(std::string_view path) {
    static const Row kRows[] = {
        {"/getmodel", &CBosch::get_model},
        {"/getmac", &CBosch::simple, kTagMac, 0x0C},
        {"/getsnapshot", &CBosch::simple, kTagSnapshot, 0x0C, true, "camera", nullptr, 0x01},
        {"/setoutput", &CBosch::simple, kTagOutput, 0x00, false, "output", "state"},
        {"/getoutput", &CBosch::simple, kTagOutput, 0x00, true, "output"},
        {"/getinput", &CBosch::simple, kTagInput, 0x00, true, "input"},
        {"/getmdalarm", &CBosch::simple, kTagMotionAlarm, 0x00, true, "camera"},
        {"/getdate", &CBosch::get_date},
        {"/setdate", &CBosch::set_date},
        {"/movedir", &CBosch::ptz},
        {"/continuousptz", &CBosch::ptz},
        {"/gotopreset", &CBosch::ptz},
        {"/setpreset", &CBosch::ptz},
        {"/ptzcommand", &CBosch::ptz},
        {"/getidistance", &CBosch::get_idistance},
        {"/setidistance", &CBosch::set_idistance},
        {"/setdecsource", &CBosch::set_decsource},
        {"/getvideostatus", &CBosch::simple, kTagVideoStatus, 0x00, true, "camera"},
    };
    for (const Row& r : kRows)
        if (istarts_with(path, r.keyword)) return &r;
    return nullptr;
}

// Closes the channel first; the destruction of m_sourceLookup afterwards waits for a name lookup
// that is still running.
CBosch::~CBosch() { m_client.Disconnect(); }

// Called by the request's thread around each blocking step. The notification lets Cancel react to
// the change at once instead of at its next 20 ms poll.
void CBosch::set_phase(Phase p) {
    std::lock_guard lk(m_phaseLock);
    m_phase = p;
    m_phaseCv.notify_all();
}

void CBosch::Cancel() {
    using clock = std::chrono::steady_clock;
    // Set before the phase is read: a request that has not started its next step then sees the
    // flag, and one that has just passed that check meets the closed channel from the final cut.
    m_cancel.store(true);
    const auto deadline = clock::now() + std::chrono::milliseconds(kCancelWaitMs);
    {
        std::unique_lock lk(m_phaseLock);
        // A connect or a registration has no reply of a command to wait for:
        // it is cut at once (and again, should the cut land before the
        // client's Connect has begun). A command's reply is waited for up to
        // the bound; then the channel is cut, which ends that wait at once.
        bool cut_awaiting = false;
        // With kCancelWaitMs at 2000, an awaited reply gets 2 seconds before the single cut, and
        // the loop gives up after 4 seconds in total. While connecting, the cut is repeated on
        // each pass, about every 20 ms, until the phase changes.
        while (m_phase == Phase::kConnecting || m_phase == Phase::kAwaiting) {
            const auto now = clock::now();
            if (m_phase == Phase::kConnecting || (now >= deadline && !cut_awaiting)) {
                if (m_phase == Phase::kAwaiting) {
                    trace("Bosch: no reply within %d ms of the cancel; channel closed\n", kCancelWaitMs);
                    cut_awaiting = true;
                }
                // The lock is dropped during the cut so that the request's thread can publish its
                // new phase in set_phase meanwhile.
                lk.unlock();
                m_client.cut();
                lk.lock();
            }
            if (now >= deadline + std::chrono::milliseconds(kCancelWaitMs)) break;  // the owner's wait takes over
            m_phaseCv.wait_for(lk, std::chrono::milliseconds(20));
        }
    }
    // The step after the awaited reply must fail: the tunnel goes down now.
    m_client.cut();
    // A handler waiting for a name is in phase kBetween and not on the channel, so cutting the
    // channel does not end its wait.
    m_sourceLookup.wake();
}

// With the default of 30000, a network time-out of 10000 still gives 30 seconds, while 60000 gives
// 60.
int CBosch::reply_timeout() const { return std::max(m_replyWaitMs, m_timeout.load()); }

// Port 0 means 80, and an empty user or password is passed as null. Any earlier connection is
// dropped first.
int CBosch::open_channel(const UrlComponents& c) {
    set_phase(Phase::kConnecting);
    m_client.Disconnect();
    const int r = m_client.Connect(c.host.c_str(), c.port ? c.port : 80, c.user.empty() ? nullptr : c.user.c_str(),
                                   c.password.empty() ? nullptr : c.password.c_str(), reply_timeout());
    set_phase(Phase::kBetween);
    // Looked at before the result, so a connect that succeeds during a cancel still ends the
    // command.
    if (m_cancel.load()) return kErrCancelled;
    if (r == 0) return 0;
    if (m_client.timedout()) {
        trace("Bosch: %s:%u did not answer the registration within %d ms\n", c.host.c_str(), unsigned(c.port),
              reply_timeout());
        return kErrTimeout;
    }
    trace("Bosch: no RCP+ channel to %s:%u\n", c.host.c_str(), unsigned(c.port));
    return kBoschFailed;
}

// The one path by which handlers talk to the device. On 0 the payload is in m_payload for the
// readers and has also been handed to SetReply. The next request overwrites it, so a handler must
// take what it needs before sending again.
int CBosch::request(std::uint16_t tag, std::uint8_t type, bool read, int num, const void* payload, int length) {
    if (m_cancel.load()) return kErrCancelled;
    set_phase(Phase::kAwaiting);
    const int sent = m_client.SendRCPRequest(tag, type, payload, length, false, read, static_cast<std::uint16_t>(num), 0, 0);
    set_phase(Phase::kBetween);
    // A cut channel also shows up as a failed send, so the cancel is checked first and the
    // time-out second; otherwise a cancelled command would be logged as a device fault.
    if (sent <= 0) {
        if (m_cancel.load()) return kErrCancelled;
        if (m_client.timedout()) {
            trace("Bosch: no reply to tag 0x%04X within %d ms\n", unsigned(tag), reply_timeout());
            return kErrTimeout;
        }
        trace("Bosch: request for tag 0x%04X failed (%d)\n", unsigned(tag), sent);
        return kBoschFailed;
    }
    m_client.GetLastResponseRCPHdr(&m_lastHeader);
    m_payload.assign(static_cast<std::size_t>(m_client.GetLastResponseLength()), '\0');
    m_client.GetLastResponsePayload(m_payload.data(), static_cast<int>(m_payload.size()));
    // The reply is kept before the action is checked, so the payload of an error message stays
    // available to the host too.
    SetReply(m_payload);
    // The mask ignores the top bit: 0x01 and 0x81 both pass as replies.
    if ((m_lastHeader.action & 0x7F) != 1) {
        trace("Bosch: tag 0x%04X answered with an error message (action 0x%02X, %zu bytes)\n", unsigned(tag),
              unsigned(m_lastHeader.action), m_payload.size());
        return kBoschFailed;
    }
    return 0;
}

int CBosch::short_reply(std::uint16_t tag, const char* what) {
    trace("Bosch: reply to tag 0x%04X too short or unreadable for %s (%zu bytes)\n", unsigned(tag), what,
          m_payload.size());
    return kBoschFailed;
}

// Builds the request from the row alone. For "/setoutput" with output 3 and state 1 it writes tag
// kTagOutput under descriptor 3 with the single byte 01. A fixed byte takes precedence over a
// parameter, and without either no payload is sent.
int CBosch::simple(const std::string& path, const Row& row) {
    const int num = row.num ? int_param(path, row.num) : 1;
    std::uint8_t b = 0;
    if (row.byte) b = static_cast<std::uint8_t>(int_param(path, row.byte));
    if (row.fixed >= 0) b = static_cast<std::uint8_t>(row.fixed);
    const bool has_payload = row.byte || row.fixed >= 0;
    return request(row.tag, row.type, row.read, num, has_payload ? &b : nullptr, has_payload ? 1 : 0);
}

// The raw reply that request stored is replaced by the readable model name.
int CBosch::get_model(const std::string&, const Row&) {
    if (const int r = request(kTagModel, 0x10, true, 1)) return r;
    const auto name = bosch::ModelName(bytes(), payload().size());
    if (!name) return short_reply(kTagModel, "a model code");
    SetReply(name->substr(0, 127));
    return 0;
}

// Each field is its own request, made in the order of kDateTags, which is also the order of the
// text. One failed or short field ends the command before any date text is set.
int CBosch::get_date(const std::string&, const Row&) {
    bosch::Date d{};
    for (int i = 0; i < 6; ++i) {
        const bosch::DateTag& t = bosch::kDateTags[i];
        if (const int r = request(t.tag, t.type, true, 1)) return r;
        const auto v = bosch::DateField(i, bytes(), payload().size());
        if (!v) return short_reply(t.tag, "a date field");
        d[static_cast<std::size_t>(i)] = *v;
    }
    SetReply(bosch::DateText(d));
    return 0;
}

bool CBosch::date_usable(const std::string& path) { return bosch::ParseDate(GetQueryParam(path.c_str(), "date")).has_value(); }

// Writes the six fields one by one. A failure midway returns at once, and the fields already
// written stay changed on the device.
int CBosch::set_date(const std::string& path, const Row&) {
    const auto d = bosch::ParseDate(GetQueryParam(path.c_str(), "date"));
    if (!d) return kBoschFailed;  // refused before connecting; see OpenURL
    for (int i = 0; i < 6; ++i) {
        const bosch::DateTag& t = bosch::kDateTags[i];
        std::uint8_t v[2];
        const int value = (*d)[static_cast<std::size_t>(i)];
        if (t.bytes == 2)
            put_be16(v, static_cast<std::uint16_t>(value));
        else
            v[0] = static_cast<std::uint8_t>(value);
        if (const int r = request(t.tag, t.type, false, 1, v, t.bytes)) return r;
    }
    return 0;
}

// Raw commands carry their own bytes and skip the format query. Others need the device's frame
// format, from which BuildFrame makes the bytes. kNothing succeeds without sending anything; kNone
// fails.
int CBosch::ptz(const std::string& path, const Row&) {
    const PTZCommand command = ParsePTZCommand(path);
    if (command.kind == PTZCommand::kNothing) return 0;
    if (command.kind == PTZCommand::kNone) return kBoschFailed;
    std::vector<std::uint8_t> frame;
    if (command.kind == PTZCommand::kRaw) {
        frame = command.raw;
    } else {
        // -1 means not read yet. Once set, the format is kept for later commands, including the
        // default taken after an error reply.
        if (m_frameFormat == -1) {
            const int r = request(kTagPTZFormat, 0x01, true, 1);
            // A time-out or a cancel ends the command and the format is read
            // again next time; an error reply counts as a failed read.
            if (r == kErrTimeout || r == kErrCancelled) return r;
            if (r == 0 && payload().empty()) trace("Bosch: empty PTZ format reply; format 4 taken\n");
            m_frameFormat = r == 0 ? bosch::PTZFormat(bytes(), payload().size()) : kFormat80;
        }
        frame = BuildFrame(m_frameFormat, command);
        if (frame.empty()) {
            trace("Bosch: PTZ frame format %d cannot drive the head\n", m_frameFormat);
            return kBoschFailed;
        }
    }
    // Four zero bytes go in front of the serial frame, so a 7-byte frame makes an 11-byte payload.
    std::vector<std::uint8_t> out(4, 0);
    out.insert(out.end(), frame.begin(), frame.end());
    return request(kTagTransparent, 0x0C, false, 1, out.data(), static_cast<int>(out.size()));
}

// The distance value has no fixed descriptor: the device names it in this first reply. A reply of
// 00 00 00 05 gives slot 5. A coder of 0 is asked for as 1.
int CBosch::idistance_slot(const std::string& path, int& slot) {
    const int coder = int_param(path, "coder");
    if (const int r = request(kTagIDistanceSlot, 0x08, true, coder ? coder : 1)) return r;
    const auto p = bosch::IDistanceSlot(bytes(), payload().size());
    if (!p) return short_reply(kTagIDistanceSlot, "the distance slot");
    slot = *p;
    return 0;
}

int CBosch::get_idistance(const std::string& path, const Row&) {
    int slot = 0;
    if (const int r = idistance_slot(path, slot)) return r;
    // This second reply is left as it came, so the host receives the raw value bytes.
    return request(kTagIDistance, 0x08, true, slot);
}

int CBosch::set_idistance(const std::string& path, const Row&) {
    int slot = 0;
    if (const int r = idistance_slot(path, slot)) return r;
    // The value travels in the last of four bytes: 7 is sent as 00 00 00 07.
    const std::uint8_t v[4] = {0, 0, 0, static_cast<std::uint8_t>(int_param(path, "value"))};
    return request(kTagIDistance, 0x08, false, slot, v, 4);
}

// Takes up to three requests: read the line's mode, change it if it does not suit the wanted
// coder, then send the source. The mode has to be right before the source is written, so a failed
// change ends the command.
int CBosch::set_decsource(const std::string& path, const Row&) {
    bosch::DecoderSource s;
    s.codec = bosch::CodecWord(GetQueryParam(path.c_str(), "sourcecodec"));
    // Resolved before the first request. A cancel during this wait makes that request return
    // kErrCancelled without sending.
    s.ipv4 = m_sourceLookup.resolve(GetQueryParam(path.c_str(), "sourceip"), reply_timeout(), m_cancel);
    s.sourceCoder = int_param(path, "sourcecoder") & 0xFF;
    s.sourceLine = int_param(path, "sourceline") & 0xFF;
    s.decoderCoder = int_param(path, "decodercoder") & 0xFF;
    s.decoderLine = int_param(path, "decoderline") & 0xFF;
    if (const int r = request(kTagDecoderMode, 0x0C, true, s.decoderLine)) return r;
    const auto mode = bosch::DecoderMode(bytes(), payload().size());
    if (!mode) return short_reply(kTagDecoderMode, "the decoder mode");
    // Mode 1 goes with decoder coder 0 and mode 2 with the others. A write is needed just when the
    // two disagree: mode 1 with coder 3 is switched, mode 2 with coder 3 is left alone. Other
    // modes are not touched.
    if (*mode == 1 && s.decoderCoder != 0) {
        const std::uint8_t v[] = {0x00, 0x02, 0x01, 0x02, 0x03, 0x04};
        if (const int r = request(kTagDecoderMode, 0x0C, false, s.decoderLine, v, sizeof v)) return r;
    } else if (*mode == 2 && s.decoderCoder == 0) {
        const std::uint8_t v[] = {0x00, 0x01, 0x01};
        if (const int r = request(kTagDecoderMode, 0x0C, false, s.decoderLine, v, sizeof v)) return r;
    }
    const auto p = bosch::DecoderSourcePayload(s);
    return request(kTagDecoderSource, 0x0C, false, 0, p.data(), static_cast<int>(p.size()));
}

// The lock is held for the whole command, so requests on one object run one after another. Cancel
// does not take it and can therefore reach a running request.
int CBosch::OpenURL(const char* url, int method, const char* /*body*/, int /*length*/) {
    std::lock_guard<std::mutex> req(m_requestLock);
    m_status = 0;
    if (method != 0) {
        trace("Bosch: method other than GET refused\n");
        return kBoschFailed;
    }
    UrlComponents c;
    if (!url || !CrackURL(url, static_cast<int>(std::strlen(url)), 0, c) || !CommandURLUsable(c)) {
        trace("Bosch: command URL not usable\n");
        return kBoschBadUrl;
    }
    const Row* row = find_row(c.path);
    // Checked before connecting, so a malformed date costs no traffic.
    if (row && row->run == &CBosch::set_date && !date_usable(c.path)) {
        trace("Bosch: date of /setdate is not fourteen digits; nothing sent\n");
        return kBoschFailed;
    }
    if (m_cancel.load()) return kErrCancelled;
    int result = open_channel(c);
    if (result == 0) {
        if (row) {
            result = (this->*row->run)(c.path, *row);
        } else {
            trace("Bosch: no command of the table begins the path\n");
            result = kBoschFailed;
        }
    }
    // Reached after a failed connect as well. The idle phase is published after the disconnect and
    // releases a Cancel that is still waiting.
    m_client.Disconnect();
    set_phase(Phase::kIdle);
    // A cancel replaces a failure but not a success: a command that completed before the cut still
    // returns 0.
    if (result != 0 && m_cancel.load()) result = kErrCancelled;
    // A device that did not answer within the wait fails the command like
    // any other step (the time-out code only steers the steps above).
    if (result == kErrTimeout) result = kBoschFailed;
    return result;
}

}  // namespace cvn::brisel
