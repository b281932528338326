// The Bosch back end: the command named by the URL path becomes RCP+ reads
// and writes on a command channel opened for the request and closed after
// it; pan-tilt-zoom commands pass serial frames through the device's
// transparent-data tag. The readers of the device's replies are free
// functions so that they can be fed bytes directly.
#pragma once

#include "Camera.h"

#include <cvnkit/platform/thread.h>
#include <cvnkit/ulmar.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cvn::brisel {

// Results beside 0 (done) and kErrCancelled: a step that failed, a device
// that did not answer within the wait among them.
inline constexpr int kBoschFailed = 1;
inline constexpr int kBoschBadUrl = 12005;  // the Internet error "invalid URL"

// RCP+ tags of the command set.
enum BoschTag : std::uint16_t {
    kTagModel = 0x002E,
    kTagMac = 0x00BC,
    kTagSnapshot = 0x099E,
    kTagOutput = 0x01C1,
    kTagInput = 0x01C0,
    kTagMotionAlarm = 0x01C3,
    kTagVideoStatus = 0x01C2,
    kTagYear = 0x002A,
    kTagMonth = 0x0029,
    kTagDay = 0x0028,
    kTagHour = 0x002D,
    kTagMinute = 0x002C,
    kTagSecond = 0x002B,
    kTagPTZFormat = 0x01F1,
    kTagTransparent = 0xFFDD,
    kTagIDistanceSlot = 0x0600,
    kTagIDistance = 0x0604,
    kTagDecoderMode = 0x09A2,
    kTagDecoderSource = 0xFFCC,
};

namespace bosch {

// Year, month, day, hour, minute, second: the order of the date text and of
// the device's date tags.
using Date = std::array<int, 6>;
struct DateTag {
    std::uint16_t tag;
    std::uint8_t type;
    int bytes;  // the year travels as two big-endian bytes, the rest as one
};
inline constexpr DateTag kDateTags[6] = {
    {kTagYear, 0x02, 2},   {kTagMonth, 0x01, 1},  {kTagDay, 0x01, 1},
    {kTagHour, 0x01, 1},   {kTagMinute, 0x01, 1}, {kTagSecond, 0x01, 1},
};

// Every reader looks at a byte only after checking that the reply holds it;
// nullopt means a reply too short (or not of the expected form).

// The model name of a model reply (text up to its first NUL): "F" replies
// carry the code in their fifth and sixth characters as hexadecimal, older
// devices in their first two.
std::optional<std::string> ModelName(const std::uint8_t* reply, std::size_t length);
// Name of a model code; "UNKNOWN" for codes outside the list.
const char* ModelNameOfCode(int code);
// One date field from the reply to its tag (field 0 to 5).
std::optional<int> DateField(int field, const std::uint8_t* reply, std::size_t length);
// Exactly fourteen ASCII digits: yyyymmddhhmmss.
std::optional<Date> ParseDate(std::string_view text);
std::string DateText(const Date& d);
// The PTZ frame format code: the first byte; an empty reply or 0xFF gives
// the device default 4.
int PTZFormat(const std::uint8_t* reply, std::size_t length);
// The descriptor under which the intelligent-distance value lives: the
// fourth byte of the slot reply.
std::optional<int> IDistanceSlot(const std::uint8_t* reply, std::size_t length);
// The decoder line's mode: the second byte.
std::optional<int> DecoderMode(const std::uint8_t* reply, std::size_t length);
// Codec word of a source codec name (by prefix).
std::uint16_t CodecWord(std::string_view codec);
// The 16-byte payload that switches a decoder line to a source; ipv4 in
// network byte order.
struct DecoderSource {
    std::uint32_t ipv4 = 0xFFFFFFFF;
    std::uint16_t codec = 0x0100;
    int decoderCoder = 0, decoderLine = 0, sourceCoder = 0, sourceLine = 0;
};
std::array<std::uint8_t, 16> DecoderSourcePayload(const DecoderSource& s);
// The name service's first IPv4 address of a host name (network byte
// order); 0xFFFFFFFF when there is none.
std::uint32_t LookUpIPv4(const std::string& name);

// A source's IPv4 address with a deadline. The name service has no time-out
// of its own, so a name is looked up on a worker this object owns while the
// caller waits at most the time-out; a lookup that outlasts the wait runs to
// its end and is joined by the next resolve or by the destructor, so no
// thread outlives the back end (nor the library it is in).
// Threads: resolve and the destructor on the request's thread, wake from
// any thread; the worker only writes the result under the lock.
class NameLookup {
public:
    NameLookup() = default;
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;
    ~NameLookup();

    // A dotted IPv4 address as it is; a name through the worker.
    // 0xFFFFFFFF when it does not resolve within timeout_ms, when
    // `cancelled` is set (checked at every wake), or when the previous
    // lookup is still running after timeout_ms.
    std::uint32_t resolve(const std::string& name, int timeout_ms, const std::atomic<bool>& cancelled);
    // Makes a waiting resolve look at its cancel flag now.
    void wake();

    // The name service call; a test hands in a slow one.
    std::function<std::uint32_t(const std::string&)> look_up = LookUpIPv4;

private:
    cvn::platform::Thread m_worker;
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_done = false;
    std::uint32_t m_address = 0xFFFFFFFF;
};

}  // namespace bosch

class CBosch : public CCamera {
public:
    CBosch() = default;
    ~CBosch() override;

    // Lets a request that waits for its reply finish, for at most
    // kCancelWaitMs, then closes the channel: the step after fails.
    void Cancel() override;
    void CloseRequest() override {}
    int OpenURL(const char* url, int method, const char* body, int length) override;

    static constexpr int kCancelWaitMs = 2000;
    // The wait for the registration and for each reply: a busy device (a
    // snapshot, a decoder switching) can take many seconds. The owner's
    // network time-out lengthens it, never shortens it: the object's
    // default of 10 s is meant for HTTP back ends.
    static constexpr int kReplyWaitMs = 30000;
    int m_replyWaitMs = kReplyWaitMs;

    // The device's PTZ frame format, read the first time a frame is needed.
    int m_frameFormat = -1;
    // The name of /setdecsource's source.
    bosch::NameLookup m_sourceLookup;

    struct Row;

private:
    // The channel, with a way to cut it from another thread.
    class Channel : public rcpplus::CVN_RCPCLient {
    public:
        void cut() { _cancel(); }
    };
    enum class Phase { kIdle, kConnecting, kBetween, kAwaiting };

    static const Row* find_row(std::string_view path);
    void set_phase(Phase p);
    int open_channel(const UrlComponents& c);
    int reply_timeout() const;
    // One request and its reply check: 0 when a reply came and was kept as
    // the reply; otherwise the result code of the command.
    int request(std::uint16_t tag, std::uint8_t type, bool read, int num, const void* payload = nullptr,
                int length = 0);
    const std::string& payload() const { return m_payload; }
    const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(m_payload.data()); }
    // A reply shorter than its reader needs: logged, the command fails.
    int short_reply(std::uint16_t tag, const char* what);

    int simple(const std::string& path, const Row& row);
    int get_model(const std::string& path, const Row& row);
    int get_date(const std::string& path, const Row& row);
    int set_date(const std::string& path, const Row& row);
    int ptz(const std::string& path, const Row& row);
    int idistance_slot(const std::string& path, int& slot);
    int get_idistance(const std::string& path, const Row& row);
    int set_idistance(const std::string& path, const Row& row);
    int set_decsource(const std::string& path, const Row& row);
    static bool date_usable(const std::string& path);

    Channel m_client;
    rcpplus::RCPPHEADER m_lastHeader{};
    std::string m_payload;  // the last reply's payload, worker side

    std::mutex m_phaseLock;
    std::condition_variable m_phaseCv;
    Phase m_phase = Phase::kIdle;
};

}  // namespace cvn::brisel
