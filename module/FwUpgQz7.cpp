/*
 * FwUpgQz7.cpp - the module facade. Each method makes its copy of the
 * host-services record current for the length of the call and forwards to
 * the module function of the same name.
 */
#include "IFwUpgQz7.h"

#include <new>

#include "ChipPredicates.h"
#include "Cmds.h"
#include "ExtVpd.h"
#include "FilterDevices.h"
#include "Qz7Module.h"
#include "Utility.h"

// Routes interface calls to the module's free functions, with a scope object set up as the first
// statement of every method so that the function below it runs against the caller's nvm. The
// command methods are stamped out by two macros, which differ in whether the result goes through
// util_commandEnd. The remaining methods are written by hand because they build a FilterDevices
// object, check an argument or turn an int into a bool. The class holds no data members, so one
// static instance serves all callers.
class FwUpgQz7 : public IFwUpgQz7 {
  public:
// The scope is a local, so it ends only after the return value has been worked out. The leading ::
// is needed because the bare name would find this member instead of the free function.
#define QZ7_FORWARD_PLAIN(name)                                                                    \
    int name(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) override {                            \
        SObject scope(&nvm);                                                                       \
        return ::name(argc, argv);                                                                 \
    }
    /* a command that may write: its result tells whether it changed the
     * controller (see util_commandEnd) */
#define QZ7_FORWARD(name)                                                                          \
    int name(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) override {                            \
        SObject scope(&nvm);                                                                       \
        uint64_t writes = util_writeCount();                                                       \
        return util_commandEnd(writes, ::name(argc, argv));                                        \
    }
    // These three hand their result back untouched. The others sample util_writeCount before the
    // command runs, since a count taken afterwards could not show whether the command itself
    // wrote.
    QZ7_FORWARD_PLAIN(CmdDev)
    QZ7_FORWARD_PLAIN(CmdQuit)
    QZ7_FORWARD_PLAIN(CmdLog)
    QZ7_FORWARD(CmdDir)
    QZ7_FORWARD(CmdUpgfrm)
    QZ7_FORWARD(CmdAutoUpgfrm)
    QZ7_FORWARD(CmdDumpNvram)
    QZ7_FORWARD(CmdSeChkSum)
    QZ7_FORWARD(CmdRestoreNvram)
    QZ7_FORWARD(CmdAsfPrg)
    QZ7_FORWARD(CmdErase)
    QZ7_FORWARD(CmdSeRead)
    QZ7_FORWARD(CmdSeWrite)
    QZ7_FORWARD(CmdSeCfg)
    QZ7_FORWARD(CmdAsfCfg)
    QZ7_FORWARD(CmdSePrg)
    QZ7_FORWARD(CmdWol)
    QZ7_FORWARD(CmdNvmPrg)
    QZ7_FORWARD(CmdNvmCfg)
    QZ7_FORWARD(CmdNicReset)
    QZ7_FORWARD(CmdOtpChk)
    QZ7_FORWARD(CmdValPkg)
    QZ7_FORWARD(CmdMrrwCoreDump)
    QZ7_FORWARD(CmdMrrwInfo)
#undef QZ7_FORWARD
#undef QZ7_FORWARD_PLAIN

    bool FilterDev_getDevices(_QZ7_NVM_INTERFACE_ nvm, const char* fileName, uint32_t kind,
                              std::vector<uint32_t>& list) override {
        SObject scope(&nvm);
        FilterDevices* filter = new (std::nothrow) FilterDevices(fileName, kind);
        // The nothrow form yields a null pointer when the object's memory cannot be had, which
        // becomes a message and false.
        if (filter == nullptr) {
            util_print("Memory allocation error.\r\n");
            return false;
        }
        // The && keeps getDevices from running on a filter that failed to load. The result is
        // saved first so that the filter can be deleted while the scope is still active.
        bool ok = filter->isValid() && filter->getDevices(list);
        delete filter;
        return ok;
    }

    bool FilterDev_isDeviceSupported(_QZ7_NVM_INTERFACE_ nvm,
                                     const _KV_ADAPTER_INFO_EX& adapter) override {
        SObject scope(&nvm);
        return FilterDevices::isDeviceSupported(adapter);
    }

    bool FilterDev_isValidFwFile(_QZ7_NVM_INTERFACE_ nvm, const char* fileName,
                                 uint32_t kind) override {
        SObject scope(&nvm);
        // Declared after the scope, so it is destroyed before it and its destructor still runs
        // with the record current.
        FilterDevices filter(fileName, kind);
        return filter.isValid() && filter.isFwValidForCurrentDevice(kind);
    }

    bool FilterDev_getFwFileVerStr(_QZ7_NVM_INTERFACE_ nvm, const char* fileName, uint32_t kind,
                                   char* text) override {
        SObject scope(&nvm);
        FilterDevices filter(fileName, kind);
        return filter.isValid() && filter.getFwFileVerStr(text);
    }

    int util_SetSelectedNic(_QZ7_NVM_INTERFACE_ nvm, uint32_t index) override {
        SObject scope(&nvm);
        return SetSelectedNIC(index);
    }

    int util_EXTVPD_Search(_QZ7_NVM_INTERFACE_ nvm, char key0, char key1, int length,
                           uint8_t* out) override {
        SObject scope(&nvm);
        if (out == nullptr)
            return RC_USAGE;
        (void)length;
        return EXTVPD_find(key0, key1, reinterpret_cast<char*>(out));
    }

    int util_GetPXEVer(_QZ7_NVM_INTERFACE_ nvm, uint32_t* x86, uint32_t* efi) override {
        SObject scope(&nvm);
        return GetPXEVer(x86, efi);
    }

    bool util_isB0(_QZ7_NVM_INTERFACE_ nvm) override {
        SObject scope(&nvm);
        return ::util_isB0() != 0;
    }

    bool util_isIvrelC0(_QZ7_NVM_INTERFACE_ nvm) override {
        SObject scope(&nvm);
        return ::util_isIvrelC0() != 0;
    }
};

static FwUpgQz7 gFwUpgQz7;

// The object has static storage and stays owned by this module; a caller must not delete the
// pointer.
IFwUpgQz7* get_FwUpgQz7() {
    return &gFwUpgQz7;
}
