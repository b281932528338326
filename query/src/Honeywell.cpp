/*
 * Answers model, MAC address and PTZ commands by posting small XML documents to the camera. Run
 * derives the mode from the path's prefix, and request uses it to pick the login and action
 * addresses from kModes. A command logs in with its first request, and XmlElementText then takes
 * single values out of the reply. A path without a known prefix is fetched as it is, without
 * login, and its reply is passed on unchanged.
 */
#include "Honeywell.h"

#include <xmltext.h>

#include <cvnkit/platform/trace.h>

#include <cvnkit/byteio.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>

namespace cvn::brisel {

using cvn::platform::trace;

namespace {

constexpr std::size_t kMaxElementText = 127;
constexpr std::size_t kPtzTextLength = 18;

struct Mode {
    const char* prefix;
    const char* login;  // followed by user and password
    const char* action;
};
// request indexes this table with mode - 1, and Run's loop has the count 2 written out, so a new
// row needs that bound raised too.
constexpr Mode kModes[] = {
    {"/equip/", "/cgi-bin/loginHTTPAction", "/cgi-bin/loginHTTPAction"},
    {"/equip2/", "/goform/loginHTTPAction", "/goform/loginHTTPAction"},
};

// Searches depth first in document order and returns the first match, so an element of the same
// name earlier in the reply wins over a later one.
xmlNode* find_element(xmlNode* node, const char* name) {
    for (; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0)
            return node;
        if (xmlNode* inner = find_element(node->children, name)) return inner;
    }
    return nullptr;
}

}  // namespace

// An oversized or malformed reply, a missing element and a text over 127 bytes all give an empty
// string; a long text is dropped, not cut. The content is copied because libxml2's buffer has to
// be released with xmlFree.
std::string XmlElementText(std::string_view xml, const char* name) {
    if (xml.empty() || xml.size() > kMaxSmallReply) return {};
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "reply.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
    if (!doc) return {};
    std::string text;
    // A camera's settings reply needs no DTD; one that has one (entity
    // tricks) is not read at all.
    if (!doc->intSubset && !doc->extSubset) {
        if (xmlNode* e = find_element(xmlDocGetRootElement(doc), name)) {
            if (xmlChar* content = xmlNodeGetContent(e)) {
                text = reinterpret_cast<const char*>(content);
                xmlFree(content);
            }
        }
    }
    xmlFreeDoc(doc);
    return text.size() > kMaxElementText ? std::string() : text;
}

std::string XmlEscape(std::string_view text) { return cvn::xml_escape(text); }

// Only SEYMOUR needs the model: "1" gives HCD554IP and anything else, also an empty text,
// HCS554IP. Unknown products keep their own name.
std::string HoneywellModelName(const std::string& product, const std::string& model) {
    if (product == "SEYMOUR") return model == "1" ? "HCD554IP" : "HCS554IP";
    if (product == "CYPRESS") return "HD4DIP";
    if (product == "ACUIX") return "ACUIX IP";
    if (product == "CYPRESSII") return "HD3MDIP";
    return product;
}

int CHoneywell::request(const UrlComponents& c, int mode, bool login, const std::string& xml, std::string* reply) {
    const Mode& m = kModes[mode - 1];
    // If the login fails, the command is not sent. User and password are escaped because a "&" in
    // them would otherwise start a new parameter.
    if (login) {
        HttpStep form;
        form.path = std::string(m.login) + "?lstUser=" + Escape(c.user) + "&txtPassword=" + Escape(c.password);
        form.cap = kMaxSmallReply;
        const HttpAnswer a = Step(c, form);
        if (!a.ok()) return Failed(a);
    }
    HttpStep s;
    // An empty xml selects a plain fetch of the URL's own path.
    if (!xml.empty()) {
        s.method = 2;
        s.path = m.action;
        s.headers = {"Content-Type: text/xml"};
        s.body = xml;
        s.cap = kMaxSmallReply;
    } else {
        s.path = c.path;
    }
    HttpAnswer a = Step(c, s);
    if (!a.ok()) return Failed(a);
    *reply = std::move(a.body);
    return 0;
}

int CHoneywell::Run(const UrlComponents& c, const char* /*url*/) {
    int mode = 0;
    for (int i = 0; i < 2; ++i)
        if (c.path.rfind(kModes[i].prefix, 0) == 0) mode = i + 1;
    std::string reply;
    if (mode == 0) {
        // Mode 1 is just a valid index here: without login and XML no address is taken from the
        // row.
        const int r = request(c, 1, false, std::string(), &reply);
        if (r == 0) SetReply(std::move(reply));
        return r;
    }
    // Replies that hosts read: the text with its NUL counted in the length.
    auto answer = [&](const std::string& text) {
        // "OK" is stored as 3 bytes.
        SetReply(text + '\0');
        return 0;
    };
    if (c.path.find("/getmodel") != std::string::npos) {
        if (const int r = request(c, mode, true, "<DeviceSettings/>", &reply); r != 0) return r;
        // The product has to be read out before the next request, which overwrites reply. That
        // second request skips the login made by the first.
        const std::string product = XmlElementText(reply, "Productname");
        if (const int r = request(c, mode, false, "<CameraSettings/>", &reply); r != 0) return r;
        const std::string model = XmlElementText(reply, "Model");
        if (product.empty()) {
            trace("Honeywell: no product name in the device settings\n");
            return -1;
        }
        return answer(HoneywellModelName(product, model));
    }
    if (c.path.find("/getmac") != std::string::npos) {
        if (const int r = request(c, mode, true, "<DeviceSettings/>", &reply); r != 0) return r;
        const std::string mac = XmlElementText(reply, "MACAddress");
        if (mac.empty()) {
            trace("Honeywell: no MAC address in the device settings\n");
            return -1;
        }
        return answer(mac);
    }
    if (c.path.find("/ptzcommand") != std::string::npos) {
        const std::size_t q = c.path.find('?');
        // Exactly 18 characters must follow the "?": in "/equip/ptzcommand?" it stands at 17, so
        // the path must be 36 long. Any other length returns 0 with nothing sent and the reply
        // untouched.
        if (q == std::string::npos || c.path.size() - q - 1 != kPtzTextLength) return 0;
        const std::string text = c.path.substr(q + 1);
        if (const int r = request(c, mode, true, "<PTZCommand>" + XmlEscape(text) + "</PTZCommand>", &reply); r != 0)
            return r;
        return answer("OK");
    }
    return 0;
}

}  // namespace cvn::brisel
