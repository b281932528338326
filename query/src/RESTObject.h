// The XML objects of the ISAPI/PSIA REST interface. Each class describes its
// element as a table of fields (element name, kind, member, default, write
// position, read position); one generic writer and one reader in
// CRESTObject walk the tables, so no class carries a serialiser of its own.
//
// Replies are parsed by libxml2 with the network and entity loading off and
// documents carrying a document type declaration refused. Elements are found
// by their local name: real cameras answer with a default namespace
// (xmlns="http://www.hikvision.com/ver20/XMLSchema") that would otherwise hide
// every element.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

class CRESTObject;

namespace resthikvision::detail {

enum class Kind { Integer, Bool, Text, Objects };

// The one, optional or many objects a child field holds: a child pointer
// (0 or 1), an embedded member (always 1) or a list (any number).
struct ObjectSlot {
    std::size_t (*count)(CRESTObject& owner);
    CRESTObject* (*item)(CRESTObject& owner, std::size_t i);
    // A new object to read into (the embedded member itself, reset by its read).
    CRESTObject* (*add)(CRESTObject& owner);
    // What Reset of the owner does to it (nothing for an embedded member).
    void (*clear)(CRESTObject& owner);
    bool all_elements;  // a list reads every element of the name
};

struct Field {
    const char* element;
    Kind kind;
    void* (*at)(CRESTObject& owner);  // the member (integer, bool, text)
    int int_default;                  // integer default, or bool default (0/1)
    int write;                        // position in the write order, 0: not written
    int read;                         // position in the read order, 0: not read
    const ObjectSlot* slot = nullptr;
    // Written only when this holds for the owner (null: always).
    bool (*when)(const CRESTObject& owner) = nullptr;
};

}  // namespace resthikvision::detail

// Base of the REST objects: the document of the last write or read, the
// XML text of the last write, and the table-driven write, read and reset.
class CRESTObject {
public:
    struct Layout {
        const char* root;
        bool version;  // the root's start tag carries version="1.0"
        std::span<const resthikvision::detail::Field> fields;
    };

    CRESTObject() = default;
    virtual ~CRESTObject();
    CRESTObject(const CRESTObject&) = delete;
    CRESTObject& operator=(const CRESTObject&) = delete;

    // Writes the object into its document and keeps the text; 0.
    virtual int ToXML();
    // Reset, then read from an XML text: 0 when it has a root element, -1
    // (every field at its default) when it has none.
    virtual int FromXML(const char* text);
    int FromXML(std::string_view text);
    // Every field to its default, owned children and list items destroyed.
    virtual int Reset();

    const std::string& XML() const { return m_xml; }
    virtual const Layout& layout() const = 0;

    // Element operations; each returns 0, or -1 when the element is absent.
    static int AddTextElement(xmlNode* parent, const char* name, const std::string& text);
    static int AddIntElement(xmlNode* parent, const char* name, int value);
    static int AddBoolElement(xmlNode* parent, const char* name, bool value);
    static int GetElementText(xmlNode* parent, const char* name, std::string& text);
    static int GetElementInt(xmlNode* parent, const char* name, int& value);
    static int GetElementBool(xmlNode* parent, const char* name, bool& value);
    // The first child element of that local name, namespaces aside.
    static xmlNode* FindChild(xmlNode* parent, const char* name);

    // The element's fields read from its children (after Reset), and the
    // object written as the last child of parent: what child fields use.
    void ReadElement(xmlNode* element);
    xmlNode* AppendObject(xmlNode* parent);

private:
    void write_fields(xmlNode* element);
    void free_doc();

    xmlDoc* m_doc = nullptr;
    std::string m_xml;
};

namespace resthikvision::detail {

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
    using owner = C;
    using type = T;
};

template <auto M>
void* member_at(CRESTObject& o) {
    using C = typename MemberOf<decltype(M)>::owner;
    return &(static_cast<C&>(o).*M);
}

template <auto M>
constexpr Field Int(const char* element, int def, int w, int r) {
    return {element, Kind::Integer, &member_at<M>, def, w, r};
}
template <auto M>
constexpr Field Bool(const char* element, bool def, int w, int r) {
    return {element, Kind::Bool, &member_at<M>, def ? 1 : 0, w, r};
}
template <auto M>
constexpr Field Text(const char* element, int w, int r) {
    return {element, Kind::Text, &member_at<M>, 0, w, r};
}

template <auto M>
auto& member_ref(CRESTObject& o) {
    using C = typename MemberOf<decltype(M)>::owner;
    return static_cast<C&>(o).*M;
}

// A child pointer (std::unique_ptr<X>): written when set, made when read.
template <auto M>
inline constexpr ObjectSlot kChildSlot{
    [](CRESTObject& o) -> std::size_t { return member_ref<M>(o) ? 1 : 0; },
    [](CRESTObject& o, std::size_t) -> CRESTObject* { return member_ref<M>(o).get(); },
    [](CRESTObject& o) -> CRESTObject* {
        auto& p = member_ref<M>(o);
        p = std::make_unique<typename std::remove_reference_t<decltype(p)>::element_type>();
        return p.get();
    },
    [](CRESTObject& o) { member_ref<M>(o).reset(); },
    false,
};
// An embedded member: always written, read into when its element exists.
template <auto M>
inline constexpr ObjectSlot kEmbeddedSlot{
    [](CRESTObject&) -> std::size_t { return 1; },
    [](CRESTObject& o, std::size_t) -> CRESTObject* { return &member_ref<M>(o); },
    [](CRESTObject& o) -> CRESTObject* { return &member_ref<M>(o); },
    [](CRESTObject&) {},
    false,
};
// A list (std::vector<std::unique_ptr<X>>): one item per element of the name.
template <auto M>
inline constexpr ObjectSlot kListSlot{
    [](CRESTObject& o) -> std::size_t { return member_ref<M>(o).size(); },
    [](CRESTObject& o, std::size_t i) -> CRESTObject* { return member_ref<M>(o)[i].get(); },
    [](CRESTObject& o) -> CRESTObject* {
        auto& v = member_ref<M>(o);
        using Item = typename std::remove_reference_t<decltype(v)>::value_type::element_type;
        v.push_back(std::make_unique<Item>());
        return v.back().get();
    },
    [](CRESTObject& o) { member_ref<M>(o).clear(); },
    true,
};

template <auto M>
constexpr Field Child(const char* element, int w, int r, bool (*when)(const CRESTObject&) = nullptr) {
    return {element, Kind::Objects, nullptr, 0, w, r, &kChildSlot<M>, when};
}
template <auto M>
constexpr Field Embedded(const char* element, int w, int r, bool (*when)(const CRESTObject&) = nullptr) {
    return {element, Kind::Objects, nullptr, 0, w, r, &kEmbeddedSlot<M>, when};
}
template <auto M>
constexpr Field List(const char* element, int w, int r) {
    return {element, Kind::Objects, nullptr, 0, w, r, &kListSlot<M>};
}

// Integer fields written only under a condition carry it too.
template <auto M>
constexpr Field IntWhen(const char* element, int def, int w, int r, bool (*when)(const CRESTObject&)) {
    Field f = Int<M>(element, def, w, r);
    f.when = when;
    return f;
}

}  // namespace resthikvision::detail
