// The UsernameToken of a request the test device received (the device's
// envelope types stay in their own translation unit).
#pragma once

#include <string>

struct soap;

struct DeviceToken {
    bool present = false;
    std::string user, type, digest, nonce, created;
};
DeviceToken token_of(struct soap* s);
