// An XML text as one line that names its elements in order with their
// texts: root[version](child=text,other(inner=text)); namespaces, white
// space between elements and the declaration left out. "" for no XML.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <string_view>

namespace brisel_test {

inline std::string xml_node_tree(xmlNode* e) {
    std::string s = reinterpret_cast<const char*>(e->name);
    if (xmlChar* v = xmlGetProp(e, reinterpret_cast<const xmlChar*>("version"))) {
        s += "[" + std::string(reinterpret_cast<const char*>(v)) + "]";
        xmlFree(v);
    }
    std::string kids;
    bool elements = false;
    for (xmlNode* c = e->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        kids += (elements ? "," : "") + xml_node_tree(c);
        elements = true;
    }
    if (elements) return s + "(" + kids + ")";
    xmlChar* text = xmlNodeGetContent(e);
    const std::string t = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    // A root without children or text (an empty list) is its name alone.
    const bool root = !e->parent || e->parent->type == XML_DOCUMENT_NODE;
    return root && t.empty() ? s : s + "=" + t;
}

inline std::string xml_tree(std::string_view xml) {
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "t.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS);
    if (!doc) return {};
    xmlNode* root = xmlDocGetRootElement(doc);
    std::string s = root ? xml_node_tree(root) : std::string();
    xmlFreeDoc(doc);
    return s;
}

}  // namespace brisel_test
