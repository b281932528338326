/*
 * answer picks a challenge from a 401 and stores it in the request; apply then sets user and
 * password on a request, and leaves it as it stands until an answer has succeeded.
 */
#include "HttpAuth.h"

#include <brevik.h>

namespace cvn::tarnel {

bool HttpCredentials::answer(cvn::net::CVN_HTTPResponse& response, cvn::net::CVN_HTTPRequest& request,
                             const char* camera) {
    // Checked first, so without a user name the request stays unchanged; an empty password passes.
    if (m_user.empty()) {
        cvn::log::ilog_error("HTTP stream: %s asks for credentials and none are set", camera);
        return false;
    }
    std::string chosen;
    if (!cvn::net::ChooseChallenge(response.GetResponseHeaders("WWW-Authenticate"), chosen)) {
        cvn::log::ilog_error("HTTP stream: 401 from %s offers no Basic or Digest challenge; credentials not sent",
                             camera);
        return false;
    }
    request.SetAuthorizationType(chosen.c_str());
    m_answering = true;
    return true;
}

void HttpCredentials::apply(cvn::net::CVN_HTTPRequest& request) const {
    if (m_answering) request.SetAuthorization(m_user.c_str(), m_password.c_str());
}

}  // namespace cvn::tarnel
