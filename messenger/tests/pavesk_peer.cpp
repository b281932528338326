// A second host of the messenger for the two-process tests:
//   pavesk_peer <port> <listen type> <reply type>
// creates "Pavesk.Pavesk.1" by ProgID, drives it by name through IDispatch,
// and answers every message of the listen type with a message of the reply
// type whose payload is "echo:" and the payload received. A payload of
// "quit" ends it. Prints "ready" once it receives.
#include "pavesk_sink.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace cvn::com;
using namespace cvn::pavesk;
using namespace cvn::pavesk::testing;

namespace {

DISPID id_of(IDispatch* d, const char* name) {
    DISPID id = DISPID_UNKNOWN;
    if (FAILED(dispid_of(d, name, &id))) {
        std::fprintf(stderr, "peer: no member %s\n", name);
        std::exit(3);
    }
    return id;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <port> <listen type> <reply type>\n", argv[0]);
        return 2;
    }
    const LONG port = std::atoi(argv[1]);
    const LONG listen_type = std::atoi(argv[2]);
    const LONG reply_type = std::atoi(argv[3]);
    CoInitialize(nullptr);
    {
        ComPtr<IDispatch> messenger;
        if (FAILED(create_instance("Pavesk.Pavesk.1", IID_IDispatch, messenger.put_void()))) {
            std::fprintf(stderr, "peer: cannot create Pavesk.Pavesk.1\n");
            return 3;
        }
        ComPtr<PaveskSink> sink;
        ComObject<PaveskSink>::create(&sink);
        DWORD cookie = 0;
        if (FAILED(advise(messenger.get(), DIID__IPaveskEvents, sink.get(), &cookie))) return 3;

        const DISPID port_id = id_of(messenger.get(), "Port");
        const DISPID register_id = id_of(messenger.get(), "RegisterForMessageType");
        const DISPID send_id = id_of(messenger.get(), "SendBroadcastMessage");
        const DISPID unregister_id = id_of(messenger.get(), "UnregisterForMessages");
        Variant ignored;
        invoke(messenger.get(), port_id, DISPATCH_PROPERTYPUT, {Variant(port)}, &ignored);
        invoke(messenger.get(), register_id, DISPATCH_METHOD, {Variant(listen_type)}, &ignored);

        bool quit = false;
        sink->on_message = [&](const Received& r) {
            if (r.payload == "quit") {
                quit = true;
                cvn::platform::PostQuitMessage(0);
                return;
            }
            const std::string reply = "echo:" + r.payload;
            Variant result;
            invoke(messenger.get(), send_id, DISPATCH_METHOD, {Variant(reply_type), Variant::bytes(reply.data(), reply.size())},
                   &result);
            std::printf("got %d %zu %ld\n", static_cast<int>(r.type), r.payload.size(), static_cast<long>(result.lVal));
            std::fflush(stdout);
        };
        std::printf("ready\n");
        std::fflush(stdout);
        cvn::platform::run_message_loop();
        invoke(messenger.get(), unregister_id, DISPATCH_METHOD, {}, &ignored);
        unadvise(messenger.get(), DIID__IPaveskEvents, cookie);
        if (!quit) return 1;
    }
    CoUninitialize();
    return 0;
}
