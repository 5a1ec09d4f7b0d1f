/*
 * Registers and removes filters and categories by turning each COM call into one edit of the
 * registry store. The interface methods check their arguments, a helper builds the key path, and
 * the edit runs as a callback that changes the loaded store data and sets a flag when something
 * changed. Both interfaces end in the same write and remove helpers, the older one with the
 * default category and instance name. The object keeps nothing but its reference count, so the
 * store holds all registration state.
 */
#include "platform/filter_mapper.h"

#include <atomic>
#include <new>
#include <string>

#include "platform/filter_mapper_impl.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/registry_store.h"
#include "platform/utf8.h"

namespace korvo {

namespace {

using registry::StoreData;
using registry::StoreValue;

// Lowest byte first, whatever the host's byte order: 0x00600000 gives the bytes 00 00 60 00. The
// braces build a string of exactly four characters, so zero bytes are kept.
std::string Little32(std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
}

// HKEY_CLASSES_ROOT\CLSID\{category}\Instance\{instance}; false for an instance name that is not
// text or would not be a single key name.
bool EntryPath(const CLSID* category, LPCOLESTR instance, REFCLSID filter, std::string* path) {
    std::string name;
    // Only a null instance falls back to the class identifier; an empty one is refused. A
    // backslash is refused because it would add another key level to the path. On failure *path is
    // left as it was.
    if (instance != nullptr) {
        if (!WideToUtf8(instance, &name) || name.empty() || name.find('\\') != std::string::npos) {
            return false;
        }
    } else {
        name = GuidToString(filter);
    }
    *path = "HKEY_CLASSES_ROOT\\CLSID\\" +
            GuidToString(category != nullptr ? *category : CLSID_LegacyAmFilterCategory) +
            "\\Instance\\" + name;
    return true;
}

// Runs one edit on the store file and turns its Win32 code into an HRESULT: ERROR_SUCCESS becomes
// S_OK, ERROR_FILE_NOT_FOUND becomes 0x80070002. An empty store path fails before the callback can
// run.
HRESULT Change(const std::function<LONG(StoreData&, bool&)>& change) {
    const std::string path = registry::StorePath();
    if (path.empty()) {
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }
    return HRESULT_FROM_WIN32(registry::ModifyStoreFile(path, change));
}

void SetValue(registry::StoreKey* key, std::string name, DWORD type, std::string data) {
    // Values are looked up by folded name, so a name that differs only in what folding removes
    // hits the same value. An existing value keeps its first spelling; type and data are replaced.
    StoreValue& value = key->values[registry::FoldName(name)];
    if (value.name.empty()) {
        value.name = std::move(name);
    }
    value.type = type;
    value.data = std::move(data);
}

// Each entry is written in one change of the store, so that no process ever sees half of one.
HRESULT WriteEntry(REFCLSID filter, LPCWSTR name, const CLSID* category, LPCOLESTR instance,
                   DWORD version, DWORD merit, ULONG pins) {
    std::string path;
    std::string friendlyName;
    // Both conversions are done before the store is opened, so bad text changes nothing.
    if (!EntryPath(category, instance, filter, &path) || !WideToUtf8(name, &friendlyName)) {
        return E_INVALIDARG;
    }
    return Change([&](StoreData& data, bool& changed) -> LONG {
        registry::AddKey(&data, path);
        // The map is indexed by the folded path, so this must be the same path that AddKey was
        // given. Registering again lands on the same key and leaves any other values there alone.
        registry::StoreKey* key = &data.keys[registry::FoldName(path)];
        SetValue(key, "FriendlyName", REG_SZ, friendlyName);
        SetValue(key, "CLSID", REG_SZ, GuidToString(filter));
        // Version 1, merit 0x00600000 and 0 pins give 01 00 00 00, 00 00 60 00, 00 00 00 00: 12
        // bytes in this fixed order.
        SetValue(key, "FilterData", REG_BINARY,
                 Little32(version) + Little32(merit) + Little32(pins));
        changed = true;
        return ERROR_SUCCESS;
    });
}

// Removes the entry with anything below it.
HRESULT RemoveEntry(const CLSID* category, LPCOLESTR instance, REFCLSID filter) {
    std::string path;
    if (!EntryPath(category, instance, filter, &path)) {
        return E_INVALIDARG;
    }
    const std::string folded = registry::FoldName(path);
    return Change([&](StoreData& data, bool& changed) -> LONG {
        // Returning before the changed flag is set reports a missing entry without marking the
        // store as modified.
        if (data.keys.count(folded) == 0) {
            return ERROR_FILE_NOT_FOUND;
        }
        // The trailing backslash limits the prefix match to real subkeys: removing Instance\foo
        // takes Instance\foo\x along but leaves Instance\foobar.
        const std::string below = folded + "\\";
        std::erase_if(data.keys, [&](const auto& entry) {
            return entry.first == folded || entry.first.compare(0, below.size(), below) == 0;
        });
        changed = true;
        return ERROR_SUCCESS;
    });
}

// Inherits IUnknown twice, once through each interface; the single set of overrides below serves
// both, so all references share one count.
class CFilterMapper final : public IFilterMapper2, public IFilterMapper {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        // COM identity requires one fixed pointer for IUnknown, so it is always the IFilterMapper2
        // side, whichever interface was asked.
        if (riid == IID_IUnknown || riid == IID_IFilterMapper2) {
            *ppv = static_cast<IFilterMapper2*>(this);
        } else if (riid == IID_IFilterMapper) {
            *ppv = static_cast<IFilterMapper*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        return static_cast<ULONG>(refs_.fetch_add(1, std::memory_order_relaxed) + 1);
    }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG remaining = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (remaining == 0) {
            delete this;
        }
        return static_cast<ULONG>(remaining);
    }

    // IFilterMapper2
    HRESULT STDMETHODCALLTYPE CreateCategory(REFCLSID category, DWORD merit,
                                             LPCWSTR description) override {
        std::string text;
        if (description == nullptr) {
            return E_POINTER;
        }
        if (!WideToUtf8(description, &text)) {
            return E_INVALIDARG;
        }
        // The path is the category key itself, the parent of the Instance key that filter entries
        // go under. Calling again overwrites the two values and keeps those entries.
        const std::string path = "HKEY_CLASSES_ROOT\\CLSID\\" + GuidToString(category);
        return Change([&](StoreData& data, bool& changed) -> LONG {
            registry::AddKey(&data, path);
            registry::StoreKey* key = &data.keys[registry::FoldName(path)];
            SetValue(key, "FriendlyName", REG_SZ, text);
            SetValue(key, "Merit", REG_DWORD, Little32(merit));
            changed = true;
            return ERROR_SUCCESS;
        });
    }
    HRESULT STDMETHODCALLTYPE UnregisterFilter(const CLSID* category, LPCOLESTR instance,
                                               REFCLSID filter) override {
        return RemoveEntry(category, instance, filter);
    }
    HRESULT STDMETHODCALLTYPE RegisterFilter(REFCLSID filter, LPCWSTR name, IMoniker** moniker,
                                             const CLSID* category, LPCOLESTR instance,
                                             const REGFILTER2* info) override {
        if (name == nullptr || info == nullptr) {
            return E_POINTER;
        }
        if (moniker != nullptr || (info->dwVersion != 1 && info->dwVersion != 2)) {
            return E_INVALIDARG;
        }
        // cPins and cPins2 share storage in the union, so reading cPins gives the count for both
        // versions.
        return WriteEntry(filter, name, category, instance, info->dwVersion, info->dwMerit,
                          info->cPins);
    }

    // IFilterMapper
    HRESULT STDMETHODCALLTYPE RegisterFilter(CLSID filter, LPCWSTR name, DWORD merit) override {
        if (name == nullptr) {
            return E_POINTER;
        }
        // The two nulls select the default category and the class identifier as instance name, the
        // same key that UnregisterFilter(filter) removes.
        return WriteEntry(filter, name, nullptr, nullptr, 1, merit, 0);
    }
    HRESULT STDMETHODCALLTYPE UnregisterFilter(CLSID filter) override {
        return RemoveEntry(nullptr, nullptr, filter);
    }

  private:
    // Private, so the object can only end through Release.
    ~CFilterMapper() = default;
    std::atomic<LONG> refs_{1};
};

}  // namespace

HRESULT CreateFilterMapper(LPUNKNOWN outer, REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    auto* mapper = new (std::nothrow) CFilterMapper;
    if (mapper == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The object starts with the creator's reference. If the query succeeds the count goes to 2
    // and Release leaves the caller's one; if it fails, Release drops the count to 0 and deletes
    // the object.
    const HRESULT hr = static_cast<IFilterMapper2*>(mapper)->QueryInterface(riid, ppv);
    static_cast<IFilterMapper2*>(mapper)->Release();
    return hr;
}

}  // namespace korvo
