// The Honeywell back end: paths under "/equip/" and "/equip2/" log in by a
// form request and POST small XML documents to the login action, reading a
// model name or MAC address out of the XML replies; every other URL is one
// plain GET.
#pragma once

#include "LoginCamera.h"

#include <string>
#include <string_view>

namespace cvn::brisel {

// Text of the first element of that name in an XML reply (namespaces and
// prefixes aside); empty when the reply is no well-formed document, holds a
// document type declaration, lacks the element or its text has 128
// characters or more. The network and entity loading stay off.
std::string XmlElementText(std::string_view xml, const char* name);
// The five XML special characters as entity references.
std::string XmlEscape(std::string_view text);
// The reply of "/getmodel" for a product and model text.
std::string HoneywellModelName(const std::string& product, const std::string& model);

class CHoneywell : public CLoginCamera {
private:
    // One request (after the form login when asked), POSTing xml to the
    // mode's login action or, without xml, GETting the URL's path. The body
    // goes to *reply on success.
    int request(const UrlComponents& c, int mode, bool login, const std::string& xml, std::string* reply);
    int Run(const UrlComponents& c, const char* url) override;
};

}  // namespace cvn::brisel
