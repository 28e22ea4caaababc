/*
 * IFwUpgQz7.h - the one seam between host and module. Every method takes a
 * freshly built host-services record by value; the module reaches the
 * controller and the console only through that record while the call runs.
 */
#ifndef IFWUPGQZ7_H
#define IFWUPGQZ7_H

#include <stdint.h>

#include <vector>

#include "HostServices.h"

/* Defines the abstract interface through which the host runs module commands and asks the module
   about adapters and firmware files. The host obtains the object from get_FwUpgQz7 and passes the
   record anew with each call, since the class itself has no data members. Commands take argument
   lists and return an int, while the other methods take typed arguments and hand further results
   back through pointers or references. The methods are pure virtual, so an implementation must
   define them all before it can be instantiated. */
class IFwUpgQz7 {
  public:
    /* Virtual so that deleting an implementation through a pointer to this class runs the derived
       destructor. */
    virtual ~IFwUpgQz7() {}
    /* The Cmd methods share this signature, so one pointer-to-member type can address them all.
       argv is not const, so an implementation may alter the argument strings. */
    virtual int CmdDev(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdQuit(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdLog(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdDir(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdUpgfrm(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdAutoUpgfrm(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdDumpNvram(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdSeChkSum(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdRestoreNvram(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdAsfPrg(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdErase(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdSeRead(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdSeWrite(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdSeCfg(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdAsfCfg(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdSePrg(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdWol(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdNvmPrg(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdNvmCfg(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdNicReset(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdOtpChk(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdValPkg(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdMrrwCoreDump(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    virtual int CmdMrrwInfo(_QZ7_NVM_INTERFACE_ nvm, int argc, char** argv) = 0;
    /* The vector belongs to the caller and is filled by reference, so host and module must be
       built against the same standard library. */
    virtual bool FilterDev_getDevices(_QZ7_NVM_INTERFACE_ nvm, const char* file, uint32_t kind,
                                      std::vector<uint32_t>& devices) = 0;
    virtual bool FilterDev_isDeviceSupported(_QZ7_NVM_INTERFACE_ nvm,
                                             const _KV_ADAPTER_INFO_EX& adapter) = 0;
    virtual bool FilterDev_isValidFwFile(_QZ7_NVM_INTERFACE_ nvm, const char* file,
                                         uint32_t kind) = 0;
    /* No buffer size is passed, so the caller must provide room for the whole version text and its
       terminating null. */
    virtual bool FilterDev_getFwFileVerStr(_QZ7_NVM_INTERFACE_ nvm, const char* file, uint32_t kind,
                                           char* version) = 0;
    virtual int util_SetSelectedNic(_QZ7_NVM_INTERFACE_ nvm, uint32_t index) = 0;
    /* The keyword arrives as two separate characters: V0 is passed as 'V' and '0'. */
    virtual int util_EXTVPD_Search(_QZ7_NVM_INTERFACE_ nvm, char key0, char key1, int length,
                                   uint8_t* buffer) = 0;
    virtual int util_GetPXEVer(_QZ7_NVM_INTERFACE_ nvm, uint32_t* major, uint32_t* minor) = 0;
    /* A bool leaves no separate value for a failed query. */
    virtual bool util_isB0(_QZ7_NVM_INTERFACE_ nvm) = 0;
    virtual bool util_isIvrelC0(_QZ7_NVM_INTERFACE_ nvm) = 0;
};

/* The module object; never fails. */
IFwUpgQz7* get_FwUpgQz7();

#endif /* IFWUPGQZ7_H */
