// Test stand-in for the ONVIF client. A test binary that links OskelFake
// ahead of the streamer library gets these CreateOskel/DeleteOskel instead
// of the real ones (the executable's libraries come first in symbol lookup).
#pragma once

#include <string>

namespace cvn::oskel::fake {

enum class Behaviour {
    ReturnUrl,       // GetStreamURL leaves the configured URL
    ReturnNothing,   // leaves an empty text
    BlockUntilAbort  // waits until Abort, then leaves an empty text
};

void set_behaviour(Behaviour b, const std::string& url = {});

struct Record {
    int created = 0;
    int deleted = 0;
    int aborts = 0;
    int calls = 0;          // GetStreamURL calls
    int blocked = 0;        // calls waiting in BlockUntilAbort right now
    std::string user, password, proxy, url;
    int timeout = 0;
};
Record record();
void reset();

}  // namespace cvn::oskel::fake
