// CDataObj over a stand-in data object: text bounded by its block, bytes
// of other formats, formats the data lacks, and nothing outside a drag.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <cvnkit/platform/variant.h>

#include "CDataObj.h"

namespace cvn::sorbin {
namespace {

using cvn::com::ComObject;
using cvn::com::ComPtr;

// Answers one format with fixed bytes (as a source's block, no NUL added).
class FixedData : public IDataObject {
public:
    using interfaces = cvn::com::Interfaces<IDataObject>;
    FixedData(CLIPFORMAT format, std::string bytes) : format_(format), bytes_(std::move(bytes)) {}
    // The format check goes through QueryGetData, so a fetch also records its request in last. On
    // a match the caller gets a newly allocated block; the medium's null release pointer makes the
    // receiver responsible for freeing it.
    HRESULT GetData(FORMATETC* f, STGMEDIUM* m) override {
        if (QueryGetData(f) != S_OK) return DV_E_FORMATETC;
        // The block is requested at exactly the byte count, with no room for a terminator. GHND
        // gives movable memory, so the handle must be locked to get an address.
        HGLOBAL h = GlobalAlloc(GHND, bytes_.size());
        std::memcpy(GlobalLock(h), bytes_.data(), bytes_.size());
        *m = STGMEDIUM{TYMED_HGLOBAL, h, nullptr};
        ++gets;
        return S_OK;
    }
    HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT QueryGetData(FORMATETC* f) override {
        // Stored before the format is compared, so refused requests are recorded too.
        last = *f;
        return f->cfFormat == format_ ? S_OK : DV_E_FORMATETC;
    }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
    FORMATETC last{};
    int gets = 0;

private:
    CLIPFORMAT format_;
    std::string bytes_;
};

// Anything but a string gives "-", which keeps a missing result distinct from an empty string.
std::string text_of(const VARIANT& v) {
    return v.vt == VT_BSTR ? cvn::com::utf8_from_bstr(v.bstrVal, SysStringLen(v.bstrVal)) : "-";
}

TEST(CDataObj, TextWithoutItsNulEndsWithTheBlock) {
    ComPtr<CDataObj> obj;
    ASSERT_EQ(ComObject<CDataObj>::create(&obj), S_OK);
    ComPtr<FixedData> data;
    ComObject<FixedData>::create(&data, CF_TEXT, std::string("abc"));
    obj->Take(data.get());
    cvn::com::Variant v;
    ASSERT_EQ(obj->GetData(CF_TEXT, &v), S_OK);
    EXPECT_EQ(text_of(v), "abc");
    // Every query asks for the content of a memory block, all pages.
    EXPECT_EQ(data->last.dwAspect, DVASPECT_CONTENT);
    EXPECT_EQ(data->last.lindex, -1);
    EXPECT_EQ(data->last.tymed, TYMED_HGLOBAL);
    EXPECT_EQ(data->last.ptd, nullptr);

    // The explicit length 5 keeps the embedded NUL and "fg" in the block; without it the string
    // would end after "de". The text must stop at that NUL although the block goes on.
    ComObject<FixedData>::create(&data, CF_TEXT, std::string("de\0fg", 5));
    obj->Take(data.get());
    cvn::com::Variant w;
    obj->GetData(CF_TEXT, &w);
    EXPECT_EQ(text_of(w), "de");
}

TEST(CDataObj, OtherFormatsAreTheWholeBlockAsBytesFromIndexOne) {
    ComPtr<CDataObj> obj;
    ComObject<CDataObj>::create(&obj);
    ComPtr<FixedData> data;
    // Six bytes with three NULs among them: a reader that stopped at the first NUL, as for text,
    // would return only one.
    ComObject<FixedData>::create(&data, CF_HDROP, std::string("\x14\0\0\0xy", 6));
    obj->Take(data.get());
    cvn::com::Variant v;
    ASSERT_EQ(obj->GetData(CF_HDROP, &v), S_OK);
    const VARIANT& r = v;
    ASSERT_EQ(r.vt, VT_ARRAY | VT_UI1);
    // Starts at a value the test rejects, so a failed bound query cannot pass.
    LONG lower = -1;
    SafeArrayGetLBound(r.parray, 1, &lower);
    EXPECT_EQ(lower, 1);
    // Declared after v, so it is destroyed first and lets go of the array before v frees it.
    cvn::com::ByteArrayView bytes(r);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), std::string("\x14\0\0\0xy", 6));

    // Preset to the opposite of the first expected answer, which proves that GetFormat writes it.
    VARIANT_BOOL has = VARIANT_TRUE;
    EXPECT_EQ(obj->GetFormat(CF_TEXT, &has), S_OK);
    EXPECT_EQ(has, VARIANT_FALSE);
    EXPECT_EQ(obj->GetFormat(CF_HDROP, &has), S_OK);
    EXPECT_EQ(has, VARIANT_TRUE);
    // An absent format is no error: the call still returns S_OK, and only the VT_EMPTY type tells
    // the caller.
    cvn::com::Variant none;
    EXPECT_EQ(obj->GetData(CF_TEXT, &none), S_OK);
    EXPECT_EQ(static_cast<const VARIANT&>(none).vt, VT_EMPTY);
}

// Take is never called here, so the object has no source to ask.
TEST(CDataObj, OutsideADragItFindsNothing) {
    ComPtr<CDataObj> obj;
    ComObject<CDataObj>::create(&obj);
    cvn::com::Variant v;
    EXPECT_EQ(obj->GetData(CF_TEXT, &v), S_OK);
    EXPECT_EQ(static_cast<const VARIANT&>(v).vt, VT_EMPTY);
    VARIANT_BOOL has = VARIANT_TRUE;
    obj->GetFormat(CF_TEXT, &has);
    EXPECT_EQ(has, VARIANT_FALSE);
    // Without a source these calls still report success.
    EXPECT_EQ(obj->Clear(), S_OK);
    EXPECT_EQ(obj->SetData(cvn::com::Variant(), cvn::com::Variant()), S_OK);
}

}  // namespace
}  // namespace cvn::sorbin
