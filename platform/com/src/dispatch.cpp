// The table-driven half of IDispatch: name lookup and the resolution of
// DISPPARAMS (reversed, possibly named arguments) into the member's
// parameters, with the DISP_E_* answers late-bound callers expect.
#include <cvnkit/platform/dispatch.h>
#include <cvnkit/platform/trace.h>

#include <cstring>
#include <vector>

namespace cvn::com {

namespace {

// Answers late-bound calls from a static table of members. A caller first turns names into ids
// with get_ids_of_names, then DispatchTable::invoke picks the member by id and call kind, lays the
// arguments out in declaration order and calls the member's own invoke function. The free
// functions at the end are the calling side: they build the reversed argument list that this
// layout code undoes. Name comparisons ignore case for ASCII letters only.
char16_t fold(char16_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c - 'A' + 'a') : c; }

// Compares a narrow table name with a UTF-16 name unit by unit. The cast to unsigned char keeps
// bytes from 0x80 up from being sign-extended into unrelated UTF-16 values.
bool iequal(std::string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(static_cast<unsigned char>(a[i])) != fold(b[i])) return false;
    return true;
}

std::u16string_view view_of(const OLECHAR* s) { return s ? std::u16string_view(s) : std::u16string_view(); }

}  // namespace

// Walks the comma-separated parameter names and returns the zero-based position, or -1. With
// "row,column" and the name "Column", the first piece fails, "row," is cut off, and the second
// piece matches at index 1. Spaces are not trimmed, so the list must have none around its commas.
int Member::param_index(std::u16string_view name) const {
    if (!param_names) return -1;
    std::string_view all(param_names);
    int index = 0;
    while (true) {
        std::size_t comma = all.find(',');
        if (iequal(all.substr(0, comma), name)) return index;
        if (comma == std::string_view::npos) return -1;
        all.remove_prefix(comma + 1);
        ++index;
    }
}

// The kind is a bit test, so a property's getter and setter can be separate entries under one id.
// The first match in table order wins.
const Member* DispatchTable::find(DISPID dispid, WORD kinds) const {
    for (const Member& m : members)
        if (m.dispid == dispid && (m.kind & kinds)) return &m;
    return nullptr;
}

const Member* DispatchTable::find(std::u16string_view name) const {
    for (const Member& m : members)
        if (iequal(m.name, name)) return &m;
    return nullptr;
}

const Member* DispatchTable::find(std::string_view name) const {
    // Widens byte by byte without decoding UTF-8, so it suits ASCII names only.
    std::u16string wide(name.begin(), name.end());
    return find(std::u16string_view(wide));
}

const char* DispatchTable::name_of(DISPID dispid) const {
    for (const Member& m : members)
        if (m.dispid == dispid) return m.name;
    // An unknown id gives an empty string rather than null, so the result can be printed directly.
    return "";
}

HRESULT DispatchTable::get_ids_of_names(LPOLESTR* names, UINT count, DISPID* ids) const {
    if (!names || !ids) return E_POINTER;
    if (count == 0) return S_OK;
    HRESULT hr = S_OK;
    const std::u16string_view first = view_of(names[0]);
    const Member* m = find(first);
    ids[0] = m ? m->dispid : DISPID_UNKNOWN;
    if (!m) {
        // Aliases are consulted only when no member has the name. They supply an id but no member,
        // so parameter names passed along with an alias stay unknown.
        for (const NameAlias& a : aliases)
            if (iequal(a.name, first)) {
                ids[0] = a.dispid;
                break;
            }
        if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    // Further names are the member's parameters, numbered by position.
    for (UINT i = 1; i < count; ++i) {
        // The loop goes on after a failure so that each slot of ids is filled; one unknown name is
        // enough to make the whole call return DISP_E_UNKNOWNNAME.
        int index = m ? m->param_index(view_of(names[i])) : -1;
        ids[i] = index;
        if (index < 0) {
            ids[i] = DISPID_UNKNOWN;
            hr = DISP_E_UNKNOWNNAME;
        }
    }
    return hr;
}

HRESULT DispatchTable::invoke(void* self, DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result,
                              EXCEPINFO* excep, UINT* arg_err) const {
    if (!params) return DISP_E_BADVARTYPE;
    // These checks come before any array access: named arguments are part of cArgs, and a nonzero
    // count needs its array.
    if (params->cNamedArgs > params->cArgs || (params->cArgs && !params->rgvarg) ||
        (params->cNamedArgs && !params->rgdispidNamedArgs))
        return E_INVALIDARG;

    const Member* m = nullptr;
    // Both kinds of put are served by the one DISPATCH_PROPERTYPUT entry.
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        m = find(dispid, DISPATCH_PROPERTYPUT);
    } else {
        // Callers may set the method and get flags together; a method is then preferred and a
        // getter is the fallback.
        if (flags & DISPATCH_METHOD) m = find(dispid, DISPATCH_METHOD);
        if (!m && (flags & DISPATCH_PROPERTYGET)) m = find(dispid, DISPATCH_PROPERTYGET);
    }
    if (!m || !m->invoke) return DISP_E_MEMBERNOTFOUND;

    const unsigned n = m->arg_count();
    const UINT total = params->cArgs;
    const UINT named = params->cNamedArgs;
    // Also bounds the fixed arrays below, which are indexed by parameter number.
    if (total > n || n > kMaxDispArgs) return DISP_E_BADPARAMCOUNT;

    // args is in declaration order, with null for an omitted parameter. rg_index remembers which
    // rgvarg slot each came from, because arg_err is reported in the caller's numbering.
    const VARIANT* args[kMaxDispArgs] = {};
    UINT rg_index[kMaxDispArgs] = {};
    if (m->kind == DISPATCH_PROPERTYPUT) {
        // The value: rgvarg[0], marked by the one named DISPID_PROPERTYPUT.
        if (total != 1) return DISP_E_BADPARAMCOUNT;
        if (named > 1 || (named == 1 && params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT))
            return options.named_args ? DISP_E_PARAMNOTFOUND : DISP_E_NONAMEDARGS;
        args[0] = &params->rgvarg[0];
    } else {
        for (UINT j = 0; j < named; ++j) {
            const DISPID id = params->rgdispidNamedArgs[j];
            if (!options.named_args) return DISP_E_NONAMEDARGS;
            // Named arguments fill the front of rgvarg, and their ids are parameter positions. A
            // negative id, one past the last parameter, or a repeated one is refused.
            if (id < 0 || static_cast<unsigned>(id) >= n || args[id]) {
                if (arg_err) *arg_err = j;
                return DISP_E_PARAMNOTFOUND;
            }
            args[id] = &params->rgvarg[j];
            rg_index[id] = j;
        }
        const UINT positional = total - named;
        for (UINT i = 0; i < positional; ++i) {
            if (args[i]) {
                if (arg_err) *arg_err = total - 1 - i;
                return DISP_E_PARAMNOTFOUND;
            }
            // Positional arguments are stored last to first. With total 3 and one named argument,
            // parameter 0 comes from rgvarg[2] and parameter 1 from rgvarg[1], leaving rgvarg[0]
            // to the named one.
            args[i] = &params->rgvarg[total - 1 - i];
            rg_index[i] = total - 1 - i;
        }
        // Only trailing parameters may be missing: with n = 3 and optional = 1, positions 0 and 1
        // are required and 2 may stay null.
        for (unsigned i = 0; i < n; ++i)
            if (!args[i] && i < n - m->optional) return DISP_E_BADPARAMCOUNT;
    }

    // Unwraps one level of reference for input VARIANT parameters, so the member sees the value
    // itself. Only the pointer in args changes, not the caller's data.
    if (options.deref_variants) {
        for (unsigned i = 0; i < n; ++i)
            if (args[i] && m->params[i].dir == Dir::in && m->params[i].vt == VT_VARIANT &&
                args[i]->vt == (VT_BYREF | VT_VARIANT) && args[i]->pvarVal)
                args[i] = args[i]->pvarVal;
    }

    if (result) VariantInit(result);
    // ~0u means no argument was at fault; the member's invoke function stores a parameter index
    // here when a conversion fails.
    UINT bad = ~0u;
    HRESULT hr = m->invoke(self, args, result, &bad);
    if (bad != ~0u) {
        // Failed while converting an argument: the member never ran.
        if (arg_err && bad < n) *arg_err = rg_index[bad];
        return hr == DISP_E_PARAMNOTOPTIONAL ? DISP_E_BADPARAMCOUNT : hr;
    }
    // With an EXCEPINFO to fill, the member's own error moves to scode and DISP_E_EXCEPTION is
    // returned. Without one, the caller gets the error code directly.
    if (FAILED(hr) && excep) {
        std::memset(excep, 0, sizeof *excep);
        excep->scode = hr;
        return DISP_E_EXCEPTION;
    }
    return hr;
}

HRESULT invoke(IDispatch* disp, DISPID id, WORD flags, std::span<const VARIANT> args, VARIANT* result,
               EXCEPINFO* excep, UINT* arg_err) {
    if (!disp) return E_POINTER;
    // The callee overwrites the result; whatever it held is freed here.
    if (result) VariantClear(result);
    // IDispatch wants the last argument first. These are plain struct copies that are not cleared
    // here, so strings and interfaces still belong to the caller.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS dp{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    // A put must name its value with DISPID_PROPERTYPUT. After the reversal, that name applies to
    // the caller's last argument.
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        dp.rgdispidNamedArgs = &put;
        dp.cNamedArgs = 1;
    }
    return disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, result, excep, arg_err);
}

HRESULT invoke(IDispatch* disp, DISPID id, WORD flags, std::initializer_list<Variant> args, VARIANT* result) {
    std::vector<VARIANT> plain(args.begin(), args.end());
    return invoke(disp, id, flags, std::span<const VARIANT>(plain), result);
}

HRESULT dispid_of(IDispatch* disp, std::string_view name, DISPID* id) {
    if (!disp || !id) return E_POINTER;
    // Each byte becomes one UTF-16 unit, so the name should be ASCII. The local string gives
    // GetIDsOfNames the writable, terminated buffer its signature asks for.
    std::u16string wide(name.begin(), name.end());
    LPOLESTR names[] = {wide.data()};
    return disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
}

}  // namespace cvn::com
