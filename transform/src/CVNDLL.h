// Wrappers of the analytics library's function groups. Each wrapper loads the
// library by name (the loader's search order applies), agrees an interface
// version with it through CVN_DLLAPI_GetVersion, and looks up its group's
// functions. The analytics filters bind theirs in Initialize.
#pragma once

#include <cstdint>

#include <cvnkit/platform/wintypes.h>

namespace cvn::lumeral {

inline constexpr const char* kOrlithLibrary = "libOrlith.so";

class ICVNDLL {
public:
    virtual int Load() = 0;
    virtual int GetVersion(int* low, int* high) = 0;
    virtual bool CheckVersion() = 0;
    virtual int Unload() = 0;
    virtual int Init(int version) = 0;
    virtual int ReleaseFunctions() = 0;
    virtual int LoadFunctions(int version) = 0;
    virtual ~ICVNDLL() = default;
};

class CVNDLLBase : public ICVNDLL {
public:
    using VersionFunction = int (*)(int* low, int* high);

    CVNDLLBase(const char* path, const int* lowest, const int* highest);
    ~CVNDLLBase() override;
    CVNDLLBase(const CVNDLLBase&) = delete;
    CVNDLLBase& operator=(const CVNDLLBase&) = delete;

    // 0 = loaded and CVN_DLLAPI_GetVersion found; 1 = either failed.
    int Load() override;
    // 0 = the library filled its range.
    int GetVersion(int* low, int* high) override;
    // True when the ranges overlap; the chosen version is then the highest
    // both support.
    bool CheckVersion() override;
    // 1 when the library could not be unloaded.
    int Unload() override;
    // Version -1: agree one first. 0 = functions found.
    int Init(int version) override;
    int ReleaseFunctions() override;
    int LoadFunctions(int version) override;

    bool loaded() const { return m_module != nullptr; }
    int version() const { return m_version; }
    const char* path() const { return m_path; }

protected:
    // Looks a function up; null, with a trace line, when it is missing.
    void* symbol(const char* name) const;
    template <class F>
    bool find(F& out, const char* name) const {
        out = reinterpret_cast<F>(symbol(name));
        return out != nullptr;
    }
    // A function set's pointers, visited by `each` in lookup order: all
    // found (0), or none kept (1) once one name is missing.
    template <class Each>
    int find_all(Each each) const {
        bool all = true;
        each([&](auto& f, const char* name) { all = all && find(f, name); });
        if (!all) clear_all(each);
        return all ? 0 : 1;
    }
    template <class Each>
    static void clear_all(Each each) {
        each([](auto& f, const char*) { f = nullptr; });
    }

    const char* m_path;
    void* m_module = nullptr;
    VersionFunction m_getversion = nullptr;
    int m_version = -1;
    const int* m_lowest;
    const int* m_highest;
};

class MottionDet_DLL : public CVNDLLBase {
public:
    explicit MottionDet_DLL(const char* path = kOrlithLibrary);

private:
    static const int kLowest, kHighest;
};

class VirtualBarrier_DLL : public CVNDLLBase {
public:
    explicit VirtualBarrier_DLL(const char* path = kOrlithLibrary);

private:
    static const int kLowest, kHighest;
};

// The foreground detector's functions.
class IMOTTDET : public MottionDet_DLL {
public:
    using MOTTDET_Init = void* (*)(int, int, int, int, int, int, int, int, int, int, int, int, int);
    using MOTTDET_AddImage = int (*)(void*, const void*, int);
    using MOTTDET_Finalize = void (*)(void*);
    using MOTTDET_GetImageRGB = int (*)(void*, std::uint8_t*);
    using MOTTDET_GetCVNOFImage = int (*)(void*, std::uint8_t*, int);
    using MOTTDET_GetCVN32fImage = int (*)(void*, float*, int);

    using MottionDet_DLL::MottionDet_DLL;
    int ReleaseFunctions() override;
    int LoadFunctions(int version) override;

    MOTTDET_Init Init_ = nullptr;
    MOTTDET_AddImage AddImage = nullptr;
    MOTTDET_Finalize Finalize = nullptr;
    MOTTDET_GetImageRGB GetImageRGB = nullptr;
    MOTTDET_GetCVNOFImage GetCVNOFImage = nullptr;
    MOTTDET_GetCVN32fImage GetCVN32fImage = nullptr;

private:
    template <class F>
    void each(F&& f) {
        f(Init_, "CVN_MOTTDET_Init");
        f(AddImage, "CVN_MOTTDET_AddImage");
        f(Finalize, "CVN_MOTTDET_Finalize");
        f(GetImageRGB, "CVN_MOTTDET_GetImageRGB");
        f(GetCVNOFImage, "CVN_MOTTDET_GetCVNOFImage");
        f(GetCVN32fImage, "CVN_MOTTDET_GetCVN32fImage");
    }
};

// The barrier checker's functions.
class IVBARRIER : public VirtualBarrier_DLL {
public:
    using VBARRIER_Init = void* (*)(int, int);
    using VBARRIER_AddRegion = int (*)(void*, const POINT*, int, int);
    using VBARRIER_AddCondition = int (*)(void*, int, int, int);
    using VBARRIER_CheckConditions = std::int16_t (*)(void*, const POINT*, const POINT*);
    using VBARRIER_Finalize = void (*)(void*);

    using VirtualBarrier_DLL::VirtualBarrier_DLL;
    int ReleaseFunctions() override;
    int LoadFunctions(int version) override;

    VBARRIER_Init Init_ = nullptr;
    VBARRIER_AddRegion AddRegion = nullptr;
    VBARRIER_AddCondition AddCondition = nullptr;
    VBARRIER_CheckConditions CheckConditions = nullptr;
    VBARRIER_Finalize Finalize = nullptr;

private:
    template <class F>
    void each(F&& f) {
        f(Init_, "CVN_VBARRIER_Init");
        f(AddRegion, "CVN_VBARRIER_AddRegion");
        f(AddCondition, "CVN_VBARRIER_AddCondition");
        f(CheckConditions, "CVN_VBARRIER_CheckConditions");
        f(Finalize, "CVN_VBARRIER_Finalize");
    }
};

// Load, then Init(-1): 0 when the wrapper is ready.
int bind(ICVNDLL& wrapper);

}  // namespace cvn::lumeral
