/*
 * Turns objects into XML and back by walking the field table that layout() returns, so a new class
 * needs only a table. ToXML builds a document from the root down and saves it as text; FromXML
 * parses a text and hands its root to ReadElement. Both recurse into child objects through the
 * slot functions of a field. An object owns one libxml2 document, and each write or read frees the
 * previous one first, so node pointers into it do not outlive the next call.
 */
#include "RESTObject.h"

#include <cvnkit/byteio.h>

#include <libxml/parser.h>
#include <libxml/xmlsave.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

using resthikvision::detail::Field;
using resthikvision::detail::Kind;

namespace {

const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Fields in the order of one of the two position columns.
template <class F>
void in_order(std::span<const Field> fields, int Field::*column, F f) {
    // Counting positions from 1 skips the fields marked 0. Gaps do no harm, and fields sharing a
    // position are visited in table order.
    int last = 0;
    for (const Field& k : fields) last = std::max(last, k.*column);
    for (int pos = 1; pos <= last; ++pos)
        for (const Field& k : fields)
            if (k.*column == pos) f(k);
}

// libxml2 sets up its globals once, before threads share it.
void init_libxml() {
    // The initialiser of a function static runs once even when several threads arrive together;
    // the others wait for it.
    static const bool done = (xmlInitParser(), true);
    (void)done;
}

// The caller owns the returned document. Malformed text gives null, since recovery is not asked
// for. The length check comes first because xmlReadMemory takes an int size.
xmlDoc* parse(std::string_view text) {
    init_libxml();
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "reply.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // A camera's reply needs no DTD; one that has one (entity expansion
    // tricks) is not read at all.
    if (doc && (doc->intSubset || doc->extSubset)) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

}  // namespace

CRESTObject::~CRESTObject() { free_doc(); }

// Clearing the pointer lets this run again, from the next write or read and then the destructor,
// without freeing twice.
void CRESTObject::free_doc() {
    if (m_doc) xmlFreeDoc(m_doc);
    m_doc = nullptr;
}

int CRESTObject::AddTextElement(xmlNode* parent, const char* name, const std::string& text) {
    if (!parent) return -1;
    // xmlNewTextChild escapes the text: markup characters stay text.
    return xmlNewTextChild(parent, nullptr, x(name), x(text.c_str())) ? 0 : -1;
}

int CRESTObject::AddIntElement(xmlNode* parent, const char* name, int value) {
    return AddTextElement(parent, name, std::to_string(value));
}

int CRESTObject::AddBoolElement(xmlNode* parent, const char* name, bool value) {
    return AddTextElement(parent, name, value ? "true" : "false");
}

// Looks at direct children only. The node name in libxml2 excludes the prefix, so comparing it
// alone ignores namespaces.
xmlNode* CRESTObject::FindChild(xmlNode* parent, const char* name) {
    if (!parent) return nullptr;
    for (xmlNode* n = parent->children; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0) return n;
    return nullptr;
}

int CRESTObject::GetElementText(xmlNode* parent, const char* name, std::string& text) {
    text.clear();
    xmlNode* e = FindChild(parent, name);
    if (!e) return -1;
    // The content is a fresh copy joining the text of all descendants, and xmlFree must release
    // it. An element without text still counts as found and gives "".
    if (xmlChar* content = xmlNodeGetContent(e)) {
        text = reinterpret_cast<const char*>(content);
        xmlFree(content);
    }
    return 0;
}

int CRESTObject::GetElementInt(xmlNode* parent, const char* name, int& value) {
    std::string text;
    if (GetElementText(parent, name, text) != 0) return -1;
    // A leading decimal number (white space and a sign allowed); a text
    // without one leaves the value as it was. Out-of-range numbers clamp.
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    // No digits were consumed, so the caller's default survives. "12abc" passes and gives 12.
    if (end == s) return -1;
    // Where long has 64 bits, 3000000000 arrives whole and is cut to 2147483647 here; where it has
    // 32, strtol has already stopped at that limit.
    value = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    return 0;
}

// A present element always settles the value: text that does not equal "true", such as "1", reads
// as false and still returns 0. Only an absent element leaves the value alone.
int CRESTObject::GetElementBool(xmlNode* parent, const char* name, bool& value) {
    std::string text;
    if (GetElementText(parent, name, text) != 0) return -1;
    value = cvn::iequals(text, "true");
    return 0;
}

// Derived constructors call this to set their plain int and bool members. It works there because
// the virtual layout() already resolves to the class being constructed; the base constructor could
// not do it.
int CRESTObject::Reset() {
    for (const Field& f : layout().fields) {
        switch (f.kind) {
            case Kind::Integer: *static_cast<int*>(f.at(*this)) = f.int_default; break;
            case Kind::Bool: *static_cast<bool*>(f.at(*this)) = f.int_default != 0; break;
            case Kind::Text: static_cast<std::string*>(f.at(*this))->clear(); break;
            case Kind::Objects: f.slot->clear(*this); break;
        }
    }
    return 0;
}

void CRESTObject::write_fields(xmlNode* element) {
    in_order(layout().fields, &Field::write, [&](const Field& f) {
        // The condition counts for writing only; ReadElement takes the field regardless.
        if (f.when && !f.when(*this)) return;
        switch (f.kind) {
            case Kind::Integer: AddIntElement(element, f.element, *static_cast<int*>(f.at(*this))); break;
            case Kind::Bool: AddBoolElement(element, f.element, *static_cast<bool*>(f.at(*this))); break;
            case Kind::Text: AddTextElement(element, f.element, *static_cast<std::string*>(f.at(*this))); break;
            case Kind::Objects:
                // An unset child pointer counts 0 and writes nothing, whereas integers, bools and
                // texts get an element even when zero or empty.
                for (std::size_t i = 0, n = f.slot->count(*this); i < n; ++i)
                    f.slot->item(*this, i)->AppendObject(element);
                break;
        }
    });
}

// The tag comes from the child's own layout, while reading looks for the field's element name, so
// the two must match for a round trip. The new node belongs to the parent's document and is freed
// with it.
xmlNode* CRESTObject::AppendObject(xmlNode* parent) {
    const Layout& l = layout();
    xmlNode* e = xmlNewChild(parent, nullptr, x(l.root), nullptr);
    if (!e) return nullptr;
    if (l.version) xmlNewProp(e, x("version"), x("1.0"));
    write_fields(e);
    return e;
}

int CRESTObject::ToXML() {
    free_doc();
    m_xml.clear();
    init_libxml();
    m_doc = xmlNewDoc(x("1.0"));
    if (!m_doc) return -1;
    const Layout& l = layout();
    xmlNode* root = xmlNewDocNode(m_doc, nullptr, x(l.root), nullptr);
    if (!root) return -1;
    // Attached before the fields are written, so the document owns the whole tree from here on.
    xmlDocSetRootElement(m_doc, root);
    if (l.version) xmlNewProp(root, x("version"), x("1.0"));
    write_fields(root);
    xmlBuffer* buf = xmlBufferCreate();
    if (!buf) return -1;
    if (xmlSaveCtxt* save = xmlSaveToBuffer(buf, "UTF-8", XML_SAVE_NO_DECL)) {
        xmlSaveDoc(save, m_doc);
        // Closing flushes the output, so the buffer is complete only after this.
        xmlSaveClose(save);
        m_xml.assign(reinterpret_cast<const char*>(xmlBufferContent(buf)), static_cast<std::size_t>(xmlBufferLength(buf)));
    }
    xmlBufferFree(buf);
    return 0;
}

// The element's own name is not checked. Results of the single reads are ignored because an absent
// element simply keeps the default set by Reset.
void CRESTObject::ReadElement(xmlNode* element) {
    Reset();
    in_order(layout().fields, &Field::read, [&](const Field& f) {
        switch (f.kind) {
            case Kind::Integer: GetElementInt(element, f.element, *static_cast<int*>(f.at(*this))); break;
            case Kind::Bool: GetElementBool(element, f.element, *static_cast<bool*>(f.at(*this))); break;
            case Kind::Text: GetElementText(element, f.element, *static_cast<std::string*>(f.at(*this))); break;
            case Kind::Objects:
                if (!f.slot->all_elements) {
                    // Only the first element of the name is read; further ones are ignored.
                    if (xmlNode* c = FindChild(element, f.element)) f.slot->add(*this)->ReadElement(c);
                    break;
                }
                // Items are added in document order: three matching elements give three items.
                for (xmlNode* n = element->children; n; n = n->next)
                    if (n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), f.element) == 0)
                        f.slot->add(*this)->ReadElement(n);
                break;
        }
    });
}

// Success means only that a root exists. A reply of another kind also returns 0, with the fields
// it does not contain at their defaults.
int CRESTObject::FromXML(std::string_view text) {
    Reset();
    free_doc();
    m_doc = parse(text);
    xmlNode* root = m_doc ? xmlDocGetRootElement(m_doc) : nullptr;
    if (!root) return -1;
    ReadElement(root);
    return 0;
}

// A string_view cannot be built from a null pointer, so null becomes empty text, which parse
// refuses, giving -1.
int CRESTObject::FromXML(const char* text) { return FromXML(std::string_view(text ? text : "")); }
