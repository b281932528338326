// The credential rule of the HTTP streamers, the one the RTSP session keeps:
// credentials go only in answer to a 401 that offers a Basic or Digest
// challenge (the strongest of them, RFC 7616 §3.7), and every later request
// answers the challenge the camera last gave, computed afresh for its
// command and URI (Digest counts nc up).
#pragma once

#include <string>

#include <cvnkit/wirrel.h>

namespace cvn::tarnel {

class HttpCredentials {
public:
    HttpCredentials(const std::string& user, const std::string& password) : m_user(user), m_password(password) {}

    // After a 401: takes the response's strongest challenge that we speak
    // for the requests from now on (apply puts the answer on each). False,
    // with a log line naming the camera, when there is no user name or no
    // such challenge: no credentials are sent then.
    bool answer(cvn::net::CVN_HTTPResponse& response, cvn::net::CVN_HTTPRequest& request, const char* camera);
    // Before each later request: its Authorization for the command and URI
    // it carries, once a challenge was answered.
    void apply(cvn::net::CVN_HTTPRequest& request) const;
    bool answering() const { return m_answering; }

private:
    std::string m_user;
    std::string m_password;
    bool m_answering = false;
};

}  // namespace cvn::tarnel
