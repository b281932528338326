// The messenger created by ProgID through the component runtime and driven
// by name, against socat, raw sockets and a second process hosting it.
#include "pavesk_sink.h"

#include <componenttest.h>
#include <testsupport.h>

#include <cvnkit/platform/thread.h>
#include <cvnkit/platform/unicode.h>
#include <cvnkit/platform/tick.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
// Clang reports its sanitizers through __has_feature. The test for that name stands in an #if of
// its own, because a compiler without it could not parse the call even behind an && on the same
// line.
#define PAVESK_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// GCC predefines these macros instead. A compiler that passes both tests repeats the same
// definition with the same text, which the preprocessor accepts.
#define PAVESK_SANITIZED 1
#endif

#ifndef PAVESK_SANITIZED
#include <dlfcn.h>

#include <atomic>

// The component's recv, interposed by this binary (exported, see the build):
// with a stall set, a receive thread whose socket was shut down stays in
// recv that long, as one stuck in a slow system would.
namespace {
// Zero means no stall. It is atomic because a test sets it on its own thread while receive threads
// read it inside recv.
std::atomic<int> g_recv_stall_ms{0};
}
// The signature and C linkage must match the C library's recv, since the dynamic linker binds
// callers to this definition by symbol name alone.
extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
    using Fn = ssize_t (*)(int, void*, size_t, int);
    // RTLD_NEXT finds the definition that comes after this binary in the lookup order. A plain
    // lookup could return this very function and recurse without end. The static makes the lookup
    // happen once, even with several threads arriving together.
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "recv"));
    const ssize_t r = real(fd, buf, n, flags);
    // On a datagram socket 0 means a shutdown or an empty datagram, so with a stall set both are
    // delayed. The value is read after the real call has returned, so a stall set while a thread
    // is already blocked in recv still takes effect.
    if (r == 0)
        if (const int ms = g_recv_stall_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return r;
}
#endif

using namespace cvn::com;
using namespace cvn::pavesk;
using namespace cvn::pavesk::testing;
using namespace std::chrono_literals;
namespace tst = cvn::testing;

namespace {

using tst::thread_count;

// Built on first use and kept until the process ends. Its env() is also what the tests hand to
// child processes, so that they can create the class too.
tst::ComponentRegistry& registry() {
    static tst::ComponentRegistry r{"Pavesk"};
    return r;
}

// Whether a UDP socket is bound to 127.255.255.255:port (socat's readiness).
bool udp_broadcast_bound(int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof want, "FFFFFF7F:%04X", port);
    while (std::getline(in, line))
        if (line.find(want) != std::string::npos) return true;
    return false;
}

bool wait_udp_broadcast_bound(int port) {
    // At most 500 tries 10 ms apart, about five seconds. Waiting matters because UDP keeps nothing
    // for a socket that is not bound yet: a datagram sent too early is simply lost.
    for (int i = 0; i < 500; ++i) {
        if (udp_broadcast_bound(port)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}


std::string le32(std::int32_t v) {
    std::string s(4, '\0');
    // The lowest byte goes first, whatever the machine's own order: 0x01020304 becomes 04 03 02
    // 01, and -2 becomes FE FF FF FF. The cast to unsigned makes the shifts work on the plain bit
    // pattern of a negative type.
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
}

// A raw datagram to the loop-back broadcast address, as any program may send.
void send_raw(int port, const std::string& bytes) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    // Linux refuses a send to a broadcast address with EACCES unless this option is set on the
    // socket.
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = inet_addr("127.255.255.255");
    // An empty string is a valid input: it sends a datagram of length zero, and sendto then
    // returns 0, which equals the size. ASSERT_EQ returns from the function on failure, which is
    // why this helper returns void.
    ASSERT_EQ(sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
    close(s);
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // The bytes run 3, 10, 17 and so on. As 7 is odd, they repeat only after 256 positions, so a
    // payload shifted by a few bytes does not compare equal. The pattern also contains zero bytes,
    // the first at index 219, which would expose code that handles a payload as a C string.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return s;
}

// One messenger object as a late-bound host holds it: IDispatch and names.
class Messenger {
public:
    Messenger() {
        // Must come before create_instance, so that the registry exists when the ProgID is looked
        // up.
        registry();
        HRESULT hr = create_instance("Pavesk.Pavesk.1", IID_IDispatch, disp_.put_void());
        // Throws because gtest's ASSERT macros return from the function and cannot be used in a
        // constructor. Nothing else in this class could work without the object.
        if (FAILED(hr)) throw std::runtime_error("cannot create Pavesk.Pavesk.1");
        sink_ = make_sink();
        EXPECT_EQ(advise(disp_.get(), DIID__IPaveskEvents, sink_.get(), &cookie_), S_OK);
    }
    ~Messenger() {
        // After release() the pointer is null and the cookie has no object left to go to, so the
        // unadvise is skipped.
        if (disp_) unadvise(disp_.get(), DIID__IPaveskEvents, cookie_);
    }
    // Static, so that a test can make further sinks, including ones that outlive the Messenger
    // whose events they record.
    static ComPtr<PaveskSink> make_sink() {
        ComPtr<PaveskSink> s;
        ComObject<PaveskSink>::create(&s);
        return s;
    }

    DISPID id(const char* name) {
        DISPID d = DISPID_UNKNOWN;
        // A failed lookup marks the test as failed but does not stop it: the caller goes on with
        // DISPID_UNKNOWN.
        EXPECT_EQ(dispid_of(disp_.get(), name, &d), S_OK) << name;
        return d;
    }
    HRESULT call(const char* name, std::initializer_list<Variant> args, Variant* result = nullptr) {
        Variant ignored;
        return invoke(disp_.get(), id(name), DISPATCH_METHOD, args, result ? result : &ignored);
    }
    void set_port(LONG port) {
        Variant ignored;
        ASSERT_EQ(invoke(disp_.get(), id("Port"), DISPATCH_PROPERTYPUT, {Variant(port)}, &ignored), S_OK);
    }
    LONG port() {
        Variant v;
        EXPECT_EQ(invoke(disp_.get(), id("Port"), DISPATCH_PROPERTYGET, {}, &v), S_OK);
        return v.lVal;
    }
    // The S_OK asserted here says that the call was accepted, not that datagrams can arrive: a
    // registration on a port another program holds passes this check as well.
    void listen(LONG type) { ASSERT_EQ(call("RegisterForMessageType", {Variant(type)}), S_OK); }
    void unlisten() { ASSERT_EQ(call("UnregisterForMessages", {}), S_OK); }
    // Two results are kept apart. The HRESULT is expected to be S_OK even for data the messenger
    // refuses; the outcome of the send is the RetVal returned here, 0 when sent and -1 when the
    // data is no byte array.
    LONG send(LONG type, const Variant& data) {
        Variant r;
        EXPECT_EQ(call("SendBroadcastMessage", {Variant(type), data}, &r), S_OK);
        EXPECT_EQ(r.vt, VT_I4);
        return r.lVal;
    }
    LONG send(LONG type, const std::string& bytes) { return send(type, Variant::bytes(bytes.data(), bytes.size())); }
    // Takes the text up to its first zero byte. Payloads that contain zeros must go through the
    // std::string overload, which passes the size along.
    LONG send(LONG type, const char* bytes) { return send(type, std::string(bytes)); }

    IDispatch* disp() { return disp_.get(); }
    PaveskSink& sink() { return *sink_.get(); }
    // Drops the wrapper's reference while the wrapper and its sink live on, so a test can end the
    // object at a chosen moment, even from inside an event.
    void release() { disp_.reset(); }

private:
    ComPtr<IDispatch> disp_;
    ComPtr<PaveskSink> sink_;
    DWORD cookie_ = 0;
};

// socat receiving exactly one datagram on the broadcast address into a file.
class SocatReceiver {
public:
    explicit SocatReceiver(int port)
        : file_(dir_.file("datagram")),
          proc_({"socat", "-u", "UDP-RECVFROM:" + std::to_string(port) + ",bind=127.255.255.255,reuseaddr",
                 "OPEN:" + file_ + ",creat,trunc"}) {
        // The constructor returns once the socket is bound, so a test may send straight after
        // making the receiver. Because socat ends after one datagram, each expected datagram needs
        // a receiver of its own.
        EXPECT_TRUE(wait_udp_broadcast_bound(port));
    }
    std::string datagram() {
        // Waiting for socat to exit comes before reading, since the file is complete only then.
        EXPECT_EQ(proc_.wait(5s), 0);
        return tst::read_file(file_);
    }

private:
    // The order of these members matters. The file name is made from the directory and the command
    // line from the file name, and destruction runs in reverse, so the process goes before the
    // directory it writes to.
    tst::TempDir dir_;
    std::string file_;
    tst::Process proc_;
};

void socat_send(int port, const std::string& bytes) {
    tst::TempDir dir;
    // The bytes travel through a file because a shell command line cannot carry zero bytes, and
    // the encoded type nearly always has some.
    tst::write_file(dir.file("d"), bytes);
    auto r = tst::run_command("socat -u OPEN:" + dir.file("d") + " UDP-DATAGRAM:127.255.255.255:" + std::to_string(port) +
                              ",broadcast");
    ASSERT_EQ(r.status, 0) << r.out;
}

}  // namespace

TEST(PaveskDispatch, NamesResolveToMembersAndArgumentPositions) {
    Messenger m;
    struct Row {
        std::vector<std::u16string> names;
        HRESULT hr;
        std::vector<DISPID> ids;
    };
    // Each row gives the names of one call, its result and the expected ids. The first name may be
    // a member; a name that stands for an argument gives its zero-based position. One unknown name
    // fails the call, yet the known names beside it still get their ids, as in {4,
    // DISPID_UNKNOWN}.
    const Row rows[] = {
        {{u"Port"}, S_OK, {1}},
        {{u"get_Port"}, S_OK, {1}},
        {{u"PUT_PORT"}, S_OK, {1}},
        {{u"registerformessagetype"}, S_OK, {2}},
        {{u"UnregisterForMessages"}, S_OK, {3}},
        {{u"SendBroadcastMessage"}, S_OK, {4}},
        {{u"SendBroadcastMessage", u"MsgType", u"DataToSend", u"RetVal"}, S_OK, {4, 0, 1, 2}},
        {{u"RegisterForMessageType", u"msgtype"}, S_OK, {2, 0}},
        // An argument name given alone is its position in the argument list.
        {{u"RetVal"}, S_OK, {2}},
        {{u"retval"}, S_OK, {2}},
        {{u"DataToSend"}, S_OK, {1}},
        {{u"MsgType"}, S_OK, {0}},
        {{u"pVal"}, S_OK, {0}},
        {{u"DataToSend", u"RetVal"}, S_OK, {1, 2}},
        {{u"put_Port", u"pVal"}, S_OK, {1, 0}},
        {{u"SendBroadcastMessage", u"Nope"}, DISP_E_UNKNOWNNAME, {4, DISPID_UNKNOWN}},
        {{u"Nope", u"MsgType"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, 0}},
        {{u"RetVa"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{u"RetValue"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{u"MsgData"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{u"OnMessageReceived"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
    };
    for (const Row& row : rows) {
        std::vector<std::u16string> copies = row.names;
        std::vector<LPOLESTR> ptrs;
        for (auto& s : copies) ptrs.push_back(s.data());
        // The ids start at a value no row expects, so an entry that GetIDsOfNames leaves unwritten
        // shows up as a mismatch.
        std::vector<DISPID> ids(ptrs.size(), 12345);
        EXPECT_EQ(m.disp()->GetIDsOfNames(IID_NULL, ptrs.data(), static_cast<UINT>(ptrs.size()), 0, ids.data()), row.hr)
            << cvn::platform::utf16_to_utf8(row.names[0]);
        EXPECT_EQ(ids, row.ids) << cvn::platform::utf16_to_utf8(row.names[0]);
    }
}

TEST(PaveskDispatch, InvokeAnswersBadCalls) {
    Messenger m;
    IDispatch* d = m.disp();
    Variant r;
    EXPECT_EQ(d->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, nullptr, &r, nullptr, nullptr), DISP_E_BADVARTYPE);
    // The port is a property: a method call on dispid 1 finds nothing.
    EXPECT_EQ(invoke(d, 1, DISPATCH_METHOD, {}, &r), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(invoke(d, 9, DISPATCH_METHOD, {}, &r), DISP_E_MEMBERNOTFOUND);
    // One argument is too few for MsgType and DataToSend. The next call passes four, more than the
    // three names of the member even with RetVal counted.
    EXPECT_EQ(invoke(d, 4, DISPATCH_METHOD, {Variant(LONG(1))}, &r), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(invoke(d, 4, DISPATCH_METHOD, {Variant(LONG(1)), Variant(LONG(2)), Variant(LONG(3)), Variant(LONG(4))}, &r),
              DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(invoke(d, 2, DISPATCH_METHOD, {Variant("not a number")}, &r), DISP_E_TYPEMISMATCH);
    // Strings that read as numbers convert, as the Automation rules say.
    EXPECT_EQ(invoke(d, 2, DISPATCH_METHOD, {Variant("17")}, &r), S_OK);
    // Ends the registration that the converted "17" has just made.
    EXPECT_EQ(invoke(d, 3, DISPATCH_METHOD, {}, &r), S_OK);

    // A named argument outside the member's arguments.
    VARIANT args[1];
    args[0].vt = VT_I4;
    args[0].lVal = 5;
    // Member 2 has a single argument, at position 0, so position 7 does not exist.
    DISPID named[] = {7};
    DISPPARAMS dp{args, named, 1, 1};
    UINT arg_err = 99;
    EXPECT_EQ(d->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, &arg_err), DISP_E_PARAMNOTFOUND);
    // The index counts within the args array passed in. Starting arg_err at 99 proves that Invoke
    // wrote the 0.
    EXPECT_EQ(arg_err, 0u);
}

TEST(PaveskDispatch, PortDefaultsAndUsesItsLow16Bits) {
    const int port = tst::free_udp_port();
    Messenger m;
    EXPECT_EQ(m.port(), kDefaultPort);
    // With port 5000 the property becomes 70536. Reading it back gives 70536 unchanged, while the
    // send uses 70536 & 0xFFFF = 5000, where socat listens.
    m.set_port(port + 0x10000);
    EXPECT_EQ(m.port(), port + 0x10000);
    SocatReceiver socat(port);
    EXPECT_EQ(m.send(77, "low bits"), 0);
    EXPECT_EQ(socat.datagram(), le32(77) + "low bits");
}

TEST(PaveskSend, DatagramsOnTheWire) {
    const int port = tst::free_udp_port();
    Messenger m;
    m.set_port(port);
    struct Row {
        const char* what;
        LONG type;
        std::string payload;
        std::string wire;
    };
    const std::string big = pattern(2000);
    // The wire format is the type as four little-endian bytes followed by at most 1024 payload
    // bytes. The rows cover a payload above the limit, one exactly at it, an empty one and a
    // negative type.
    const Row rows[] = {
        {"2000 bytes go out as type and the first 1024", 0x01020304, big, le32(0x01020304) + big.substr(0, 1024)},
        {"exactly 1024", -2, big.substr(0, 1024), le32(-2) + big.substr(0, 1024)},
        {"empty array: the type alone", 9, "", le32(9)},
        {"small", 1, "hi", le32(1) + "hi"},
    };
    for (const Row& row : rows) {
        SocatReceiver socat(port);
        EXPECT_EQ(m.send(row.type, row.payload), 0) << row.what;
        const std::string got = socat.datagram();
        // Compared separately so that a wrong length is reported as two numbers before the full
        // binary strings are.
        EXPECT_EQ(got.size(), row.wire.size()) << row.what;
        EXPECT_EQ(got, row.wire) << row.what;
    }
    EXPECT_EQ(le32(0x01020304).size() + 1024, 1028u);
}

TEST(PaveskSend, OnlyByteArraysAreSent) {
    const int port = tst::free_udp_port();
    Messenger m;
    m.set_port(port);
    EXPECT_EQ(m.send(1, Variant("text")), -1);
    EXPECT_EQ(m.send(1, Variant(LONG(5))), -1);
    EXPECT_EQ(m.send(1, Variant()), -1);
    // Arrays of other element types are no byte arrays.
    SAFEARRAY* longs = SafeArrayCreateVector(VT_I4, 0, 4);
    EXPECT_EQ(m.send(1, Variant::adopt(longs, VT_I4)), -1);
    // A byte array with a lower bound of its own is sent from its first element.
    SocatReceiver socat(port);
    // The elements are numbered 7 to 11 here. Code that assumed index 0 for the first one would
    // read the wrong place.
    EXPECT_EQ(m.send(3, Variant::bytes("bound", 5, 7)), 0);
    EXPECT_EQ(socat.datagram(), le32(3) + "bound");
}

TEST(PaveskSend, DataByReferenceAndNamedArguments) {
    const int port = tst::free_udp_port();
    Messenger m;
    m.set_port(port);
    {
        // DataToSend as VT_BYREF|VT_VARIANT, as script hosts pass variables.
        SocatReceiver socat(port);
        Variant data = Variant::bytes("byref", 5);
        Variant r;
        // This helper takes the arguments in declared order, so MsgType comes first and the
        // reference second.
        EXPECT_EQ(invoke(m.disp(), 4, DISPATCH_METHOD, {Variant(LONG(11)), Variant::ref(&data)}, &r), S_OK);
        EXPECT_EQ(r.lVal, 0);
        EXPECT_EQ(socat.datagram(), le32(11) + "byref");
    }
    {
        // Named arguments in the other order: DataToSend (1), then MsgType (0).
        SocatReceiver socat(port);
        Variant data = Variant::bytes("named", 5);
        Variant type(LONG(12));
        VARIANT args[2] = {data, type};
        // Each entry names the position of the value at the same index in args: args[0] is
        // argument 1, DataToSend, and args[1] is argument 0, MsgType.
        DISPID named[] = {1, 0};
        DISPPARAMS dp{args, named, 2, 2};
        Variant r;
        EXPECT_EQ(m.disp()->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr), S_OK);
        EXPECT_EQ(r.lVal, 0);
        EXPECT_EQ(socat.datagram(), le32(12) + "named");
    }
}

TEST(PaveskReceive, DatagramsOfTheRegisteredTypeFromSocat) {
    const int port = tst::free_udp_port();
    Messenger m;
    m.set_port(port);
    m.listen(42);
    socat_send(port, le32(41) + "other type");
    socat_send(port, "abc");  // shorter than a type
    socat_send(port, le32(42) + "first");
    // The datagrams queue on one socket, so once "first" has arrived, the two before it have been
    // read and dropped without an event.
    ASSERT_TRUE(m.sink().pump_until(1, 5s));
    // recv returns 0 for this datagram, just as it does after a shutdown, so the receive loop must
    // not take 0 alone as its signal to end.
    send_raw(port, "");  // an empty datagram does not end the registration
    send_raw(port, le32(42) + pattern(1500));
    ASSERT_TRUE(m.sink().pump_until(2, 5s));
    // Keeps pumping after the expected count, so that a surplus event would still be recorded
    // before the count is checked.
    m.sink().pump_for(100ms);
    auto got = m.sink().received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, 42);
    EXPECT_EQ(got[0].payload, "first");
    EXPECT_EQ(got[0].vt, VT_ARRAY | VT_UI1);
    // The sink starts lbound at -1 and sets it only for a valid byte array, so 0 is a value really
    // read from the event's data.
    EXPECT_EQ(got[0].lbound, 0);
    // Longer than the protocol allows: the first 1024 payload bytes.
    EXPECT_EQ(got[1].payload, pattern(1500).substr(0, 1024));
}

TEST(PaveskReceive, TwoObjectsShareThePortAndRegisteringAgainReplacesTheType) {
    const int port = tst::free_udp_port();
    Messenger a, b;
    a.set_port(port);
    b.set_port(port);
    // Taken after both objects exist, so the difference counts receive threads alone. Three
    // registrations on two objects add two threads, because the second one on a has replaced the
    // first.
    const int threads_before = thread_count();
    a.listen(1);
    a.listen(2);
    b.listen(2);
    EXPECT_EQ(thread_count(), threads_before + 2);
    Messenger sender;
    sender.set_port(port);
    // Type 1 goes out before type 2, so by the time "both" reaches a, a wrongly kept registration
    // for type 1 would have had its chance to fire.
    EXPECT_EQ(sender.send(1, "old type"), 0);
    EXPECT_EQ(sender.send(2, "both"), 0);
    ASSERT_TRUE(a.sink().pump_until(1, 5s));
    ASSERT_TRUE(b.sink().pump_until(1, 5s));
    a.sink().pump_for(100ms);
    ASSERT_EQ(a.sink().count(), 1u);
    EXPECT_EQ(a.sink().received()[0].payload, "both");
    EXPECT_EQ(b.sink().received()[0].payload, "both");
    a.unlisten();
    b.unlisten();
    EXPECT_EQ(thread_count(), threads_before);
}

TEST(PaveskReceive, APortHeldWithoutReuseGivesNoEventsAndUnregisterReturns) {
    // Another program holds the broadcast address's port without SO_REUSEADDR.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.255.255.255");
    socklen_t len = sizeof a;
    // The port in the address is still 0, so the kernel picks a free one; getsockname then reads
    // back which.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    Messenger m;
    m.set_port(port);
    m.listen(5);
    send_raw(port, le32(5) + "lost");
    m.sink().pump_for(100ms);
    EXPECT_EQ(m.sink().count(), 0u);
    const auto t0 = cvn::platform::GetTickCount64();
    m.unlisten();
    // One second is far below the five seconds that stopping waits for a thread that does not end,
    // so a stop that ran into that limit would fail here.
    EXPECT_LT(cvn::platform::GetTickCount64() - t0, 1000u);
    close(holder);
}

TEST(PaveskEvents, TheEventInterfaceOfTheObjectRaisesToEverySink) {
    Messenger m;
    auto second = Messenger::make_sink();
    DWORD cookie = 0;
    ASSERT_EQ(advise(m.disp(), DIID__IPaveskEvents, second.get(), &cookie), S_OK);
    ComPtr<IDispatch> events;
    ASSERT_EQ(m.disp()->QueryInterface(DIID__IPaveskEvents, events.put_void()), S_OK);
    DISPID id = 0;
    ASSERT_EQ(dispid_of(events.get(), "OnMessageReceived", &id), S_OK);
    EXPECT_EQ(id, DISPID_ONMESSAGERECEIVED);
    Variant r;
    // The event is raised on this thread within the call, which is why both sinks are checked
    // straight afterwards without pumping.
    ASSERT_EQ(invoke(events.get(), id, DISPATCH_METHOD, {Variant(LONG(8)), Variant::bytes("raised", 6)}, &r), S_OK);
    ASSERT_EQ(m.sink().count(), 1u);
    ASSERT_EQ(second->count(), 1u);
    EXPECT_EQ(second->received()[0].type, 8);
    EXPECT_EQ(second->received()[0].payload, "raised");
    // The object's identity is the same through either interface.
    ComPtr<IUnknown> u1, u2;
    m.disp()->QueryInterface(IID_IUnknown, u1.put_void());
    events->QueryInterface(IID_IUnknown, u2.put_void());
    EXPECT_EQ(u1.get(), u2.get());
    unadvise(m.disp(), DIID__IPaveskEvents, cookie);
}

TEST(PaveskPeer, TwoProcessesOnOnePortExchangeMessagesBothWays) {
    const int port = tst::free_udp_port();
    tst::TempDir dir;
    registry();
    // The peer listens for type 100 and answers with type 200. The registry's environment lets the
    // new process find the class.
    tst::Process peer({tst::binary_dir() + "/bin/pavesk_peer", std::to_string(port), "100", "200"}, {registry().env()},
                      dir.file("out"));
    // The peer prints "ready" after registering, so a message sent from then on is not lost. The
    // wait gives up after about five seconds.
    for (int i = 0; i < 500 && tst::read_file(dir.file("out")).find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(tst::read_file(dir.file("out")).find("ready"), std::string::npos);

    Messenger m;
    m.set_port(port);
    // Both processes share the port, so this object's socket also gets its own type 100
    // broadcasts; the type filter keeps them from raising events here.
    m.listen(200);
    const std::string payloads[] = {"one", pattern(1024), ""};
    for (std::size_t i = 0; i < std::size(payloads); ++i) {
        ASSERT_EQ(m.send(100, payloads[i]), 0);
        ASSERT_TRUE(m.sink().pump_until(i + 1, 5s)) << i;
        const Received got = m.sink().received()[i];
        EXPECT_EQ(got.type, 200);
        // "echo:" takes five bytes, so the answer to the 1024-byte payload is 1029 bytes long and
        // arrives cut to the prefix and the first 1019. The empty payload comes back as "echo:"
        // alone.
        EXPECT_EQ(got.payload, ("echo:" + payloads[i]).substr(0, 1024));
    }
    EXPECT_EQ(m.send(100, "quit"), 0);
    // The peer exits with 0 only if its handler saw "quit", so this also proves that the last
    // message arrived.
    EXPECT_EQ(peer.wait(5s), 0);
    const std::string out = tst::read_file(dir.file("out"));
    // The peer prints the type, the payload size and the RetVal of its answer, here 100, 3 and 0.
    EXPECT_NE(out.find("got 100 3 0"), std::string::npos) << out;
    EXPECT_NE(out.find("got 100 1024 0"), std::string::npos) << out;
}

TEST(PaveskPeer, TheTestContainerCreatesItByProgIdAndDrivesItByName) {
    const int port = tst::free_udp_port();
    tst::TempDir dir;
    registry();
    // The answer goes to another port, where only socat listens.
    const int answer_port = tst::free_udp_port();
    SocatReceiver socat(answer_port);
    const std::string p = std::to_string(port);
    // The commands run in order: register on the first port, wait up to five seconds for one
    // event, then move Port and answer. 6f6b is "ok" in hex. The string sent last is refused with
    // -1, so it puts no datagram on the wire.
    tst::Process container({tst::binary_dir() + "/bin/cvncontainer", "create Pavesk.Pavesk.1", "set Port " + p, "get Port",
                            "call RegisterForMessageType 5", "echo ready", "wait OnMessageReceived 1 5000",
                            "set Port " + std::to_string(answer_port), "call SendBroadcastMessage 6 bytes:6f6b",
                            "call SendBroadcastMessage 6 str:text"},
                           {registry().env()}, dir.file("out"));
    for (int i = 0; i < 500 && tst::read_file(dir.file("out")).find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    send_raw(port, le32(5) + "ABC");
    EXPECT_EQ(container.wait(10s), 0);
    EXPECT_EQ(socat.datagram(), le32(6) + "ok");
    const std::string out = tst::read_file(dir.file("out"));
    for (const std::string& line : std::vector<std::string>{"created Pavesk.Pavesk.1", "get Port = " + p, "event 1 OnMessageReceived(5, [3 bytes: 41 42 43])",
                                   "wait OnMessageReceived ok", "call SendBroadcastMessage = 0",
                                   "call SendBroadcastMessage = -1"})
        EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\n" << out;
}

// ---------------------------------------------------------------- hand-offs
//
// A receive thread waits in a sent message until the object's thread has
// raised the event. Stopping the registration must never wait for a thread
// that waits for us, and no event may follow it.

namespace {

// Sends one message and gives the receive thread time to read it and wait
// in its hand-off (nothing here pumps, so it stays pending).
void make_pending(Messenger& m, LONG type) {
    ASSERT_EQ(m.send(type, "pending"), 0);
    // The pause is what makes the hand-off pending: the receive thread has time to block in its
    // sent message, while this thread, which would have to answer it, sleeps without pumping.
    std::this_thread::sleep_for(50ms);
}

}  // namespace

TEST(PaveskHandoff, UnregisterWithAPendingDeliveryReturnsAtOnceAndRaisesNothing) {
    const int port = tst::free_udp_port();
    Messenger m;
    m.set_port(port);
    m.listen(7);
    ASSERT_EQ(m.send(7, "first"), 0);
    // One complete delivery first proves that the registration works, so the silence later on is
    // due to the stop and not to a thread that never received.
    ASSERT_TRUE(m.sink().pump_until(1, 5s));
    make_pending(m, 7);
    const auto t0 = cvn::platform::GetTickCount64();
    m.unlisten();
    EXPECT_LT(cvn::platform::GetTickCount64() - t0, 1000u);
    // A hand-off left over from before the stop would be handled in this loop and raise its event,
    // taking the count to 2.
    m.sink().pump_for(200ms);
    EXPECT_EQ(m.sink().count(), 1u);
}

TEST(PaveskHandoff, ReleaseWithAPendingDeliveryRaisesNothing) {
    const int port = tst::free_udp_port();
    const int threads_before = thread_count();
    // Held outside the block so that it can still record events after the Messenger and its own
    // sink are gone.
    auto sink = Messenger::make_sink();
    {
        Messenger m;
        m.set_port(port);
        DWORD cookie;
        ASSERT_EQ(advise(m.disp(), DIID__IPaveskEvents, sink.get(), &cookie), S_OK);
        m.listen(7);
        make_pending(m, 7);
    }
    sink->pump_for(200ms);
    EXPECT_EQ(sink->count(), 0u);
    EXPECT_EQ(thread_count(), threads_before);
}

TEST(PaveskHandoff, UnregisterInsideTheEventStopsTheOtherSinksAndLaterEvents) {
    const int port = tst::free_udp_port();
    Messenger m;
    m.set_port(port);
    auto second = Messenger::make_sink();
    DWORD cookie;
    ASSERT_EQ(advise(m.disp(), DIID__IPaveskEvents, second.get(), &cookie), S_OK);
    const int threads_before = thread_count();
    m.listen(7);
    // This sink was advised first and is called first, so the stop happens before the event
    // reaches the second sink, whose count must stay 0.
    m.sink().on_message = [&](const Received&) { m.unlisten(); };
    ASSERT_EQ(m.send(7, "a"), 0);
    // Sent before anything pumps, so "b" is already on its way when the handler for "a" stops the
    // registration.
    ASSERT_EQ(m.send(7, "b"), 0);
    ASSERT_TRUE(m.sink().pump_until(1, 5s));
    // Besides catching a late event, this pumping lets the object handle the message it posts to
    // itself to join the stopped thread. The join cannot happen inside the handler, where that
    // thread still waits for the hand-off to return.
    m.sink().pump_for(200ms);
    EXPECT_EQ(m.sink().count(), 1u);
    EXPECT_EQ(second->count(), 0u);
    // The stopped receive thread was joined once its hand-off returned.
    EXPECT_EQ(thread_count(), threads_before);
    // And the object registers again as usual.
    m.sink().on_message = nullptr;
    m.listen(8);
    ASSERT_EQ(m.send(8, "again"), 0);
    // The count is a running total: one event from before the stop and one from the new
    // registration.
    ASSERT_TRUE(m.sink().pump_until(2, 5s));
    EXPECT_EQ(second->count(), 1u);
    unadvise(m.disp(), DIID__IPaveskEvents, cookie);
}

TEST(PaveskHandoff, ReleaseInsideTheEvent) {
    const int port = tst::free_udp_port();
    const int threads_before = thread_count();
    auto sink = Messenger::make_sink();
    auto m = std::make_unique<Messenger>();
    m->set_port(port);
    DWORD cookie;
    ASSERT_EQ(advise(m->disp(), DIID__IPaveskEvents, sink.get(), &cookie), S_OK);
    m->listen(7);
    // The host drops its last reference from inside the event.
    sink->on_message = [&](const Received&) { m->release(); };
    ASSERT_EQ(m->send(7, "bye"), 0);
    ASSERT_EQ(m->send(7, "never"), 0);
    ASSERT_TRUE(sink->pump_until(1, 5s));
    sink->pump_for(200ms);
    EXPECT_EQ(sink->count(), 1u);
    // Its receive thread ended as soon as the handler returned.
    EXPECT_EQ(thread_count(), threads_before);
    // The handler refers to m, so it is cleared before m is destroyed.
    sink->on_message = nullptr;
    m.reset();
}

TEST(PaveskHandoff, RegisterUnregisterAgainstAStreamOfMessages) {
    const int port = tst::free_udp_port();
    Messenger m;
    m.set_port(port);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (!done) {
            send_raw(port, le32(3) + "flood");
            std::this_thread::sleep_for(200us);
        }
    });
    for (int i = 0; i < 40; ++i) {
        m.listen(3);
        // Pumping for 0, 1, 2 or 3 ms in turn makes the stop fall at different points: before any
        // delivery, between two, or with one pending.
        m.sink().pump_for(std::chrono::milliseconds(i % 4));
        m.unlisten();
        // Read after the stop has returned. Events raised before that are legitimate, so just an
        // increase from here on is an error.
        const std::size_t after = m.sink().count();
        m.sink().pump_for(2ms);
        ASSERT_EQ(m.sink().count(), after) << "event after UnregisterForMessages, round " << i;
    }
    // Must come before the join, as the sender loops until it sees the flag.
    done = true;
    sender.join();
}

namespace {

// The trace lines written since the object was made (CVN_TRACE_FILE).
class TraceTail {
public:
    // A std::string cannot be made from a null pointer, so an unset variable becomes an empty
    // path, which available() reports.
    TraceTail() : path_(std::getenv("CVN_TRACE_FILE") ? std::getenv("CVN_TRACE_FILE") : "") {
        // Opened at its end, the file gives its current size as the position. Lines written
        // earlier, by other tests for example, are skipped that way; a file that does not exist
        // yet starts at 0.
        std::ifstream in(path_, std::ios::ate);
        start_ = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    }
    bool available() const { return !path_.empty(); }
    std::vector<std::string> lines() const {
        std::ifstream in(path_);
        in.seekg(start_);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }
    // The lines that belong to the receive thread's join, in order.
    std::vector<std::string> join_lines() const {
        std::vector<std::string> out;
        // The two markers must match the whole line, while the third is searched for as a part,
        // since that line may carry other text around it.
        for (const auto& l : lines())
            if (l == "_waitforthread" || l == "_END waitforthread" || l.find("left to end by itself") != std::string::npos)
                out.push_back(l);
        return out;
    }

private:
    std::string path_;
    std::streamoff start_ = 0;
};

using Lines = std::vector<std::string>;
const Lines kOneJoin = {"_waitforthread", "_END waitforthread"};

}  // namespace

TEST(PaveskJoin, EachStoppedReceiveThreadIsJoinedBetweenTheTwoTraceLines) {
    const TraceTail probe;
    ASSERT_TRUE(probe.available()) << "run with CVN_TRACE=1 and CVN_TRACE_FILE";
    const int port = tst::free_udp_port();
    // Each row lists the join lines its steps must leave. Stopping with nothing registered leaves
    // none, and a second registration joins the thread of the first, so registering twice and
    // unregistering once gives two pairs.
    const struct Row {
        const char* what;
        std::function<void(Messenger&)> steps;
        Lines lines;
    } rows[] = {
        {"unregister without a registration", [](Messenger& m) { m.unlisten(); }, {}},
        {"register then unregister", [](Messenger& m) { m.listen(3); m.unlisten(); }, kOneJoin},
        {"unregister twice", [](Messenger& m) { m.listen(3); m.unlisten(); m.unlisten(); }, kOneJoin},
        {"register twice then unregister",
         [](Messenger& m) { m.listen(3); m.listen(4); m.unlisten(); },
         {"_waitforthread", "_END waitforthread", "_waitforthread", "_END waitforthread"}},
        {"released while registered", [](Messenger& m) { m.listen(3); m.release(); }, kOneJoin},
    };
    for (const Row& row : rows) {
        const TraceTail tail;
        {
            // The block ends the Messenger before the trace is read, so a join done by releasing
            // the object is counted as well.
            Messenger m;
            m.set_port(port);
            row.steps(m);
        }
        EXPECT_EQ(tail.join_lines(), row.lines) << row.what;
    }
}

TEST(PaveskJoin, AReceiveThreadThatDoesNotEndIsLeftAfterFiveSeconds) {
#ifdef PAVESK_SANITIZED
    GTEST_SKIP() << "the sanitizers' own recv cannot be interposed";
#else
    const int port = tst::free_udp_port();
    const int threads_before = thread_count();
    const TraceTail tail;
    Messenger m;
    m.set_port(port);
    m.listen(5);
    // Set after registering, and longer than the five-second limit, so the thread is still held in
    // recv when the stop gives up on it.
    g_recv_stall_ms = 8000;
    const auto t0 = std::chrono::steady_clock::now();
    m.unlisten();
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The stalled thread has already read its 8000 ms and sleeps on; the reset keeps the threads
    // of later registrations from stalling.
    g_recv_stall_ms = 0;
    EXPECT_GE(waited, 4900ms);
    // The lower bound leaves a little room for timer rounding. The upper one lies well under 8000
    // ms, which shows that the stop gave up instead of sitting out the stall.
    EXPECT_LT(waited, 6500ms);
    const Lines lines = tail.join_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "_waitforthread");
    EXPECT_EQ(lines[1], "_END waitforthread");
    EXPECT_NE(lines[2].find("left to end by itself"), std::string::npos);
    // The object works on meanwhile: a new registration receives.
    m.listen(6);
    ASSERT_EQ(m.send(6, "after"), 0);
    ASSERT_TRUE(m.sink().pump_until(1, 5s));
    m.unlisten();
    // Once the stalled thread has ended, the next unregister joins it.
    std::this_thread::sleep_for(3500ms);
    // About 3 of the 8 seconds were left when the stop gave up, so after the 3.5-second sleep the
    // thread has ended. This call has no registration to stop, but it still joins what earlier
    // stops left behind.
    m.unlisten();
    EXPECT_EQ(thread_count(), threads_before + 0) << "every receive thread was joined";
#endif
}
