/*
 * Cmds.cpp - the module side of the shell's commands.
 */
#include "Cmds.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "ChipPredicates.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "Utility.h"

static const char kParamError[] = "Command parameter Error!\r\n";

/* A command whose work is not available on this build: it says so and
 * answers 60, never success. */
static int NotSupported() {
    util_print("%s", Qz7ResultMessage(RC_NOT_SUPPORTED));
    return RC_NOT_SUPPORTED;
}

static void PrintAdapterTable() {
    util_print("C Brd      MAC      Drv                     Name\r\n");
    util_print(
        "- ---- ------------ --- ------------------------------------------------------\r\n");
    uint32_t count = util_nicCount();
    uint32_t sel = util_curSel();
    for (uint32_t i = 0; i < count; i++) {
        _NIC_INFO* nic = util_nicAt(i);
        bool selected = i == sel;
        if (selected && gpNvm->SetCursorColor != nullptr)
            gpNvm->SetCursorColor(1);
        util_print("%01u %04lX %-12s %-3s %s\r\n", i,
                   static_cast<unsigned long>(nic->adapter.deviceId), nic->adapter.macText,
                   nic->adapter.driverPresent ? "Yes" : "No", nic->adapter.ifName);
        if (selected && gpNvm->SetCursorColor != nullptr)
            gpNvm->SetCursorColor(0);
    }
}

int CmdDev(int argc, char** argv) {
    if (argc > 2) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (argc == 2) {
        int high = static_cast<int>(util_nicCount()) - 1;
        if (!IsValidRange(argv[1], 0, high))
            return RC_USAGE;
        int rc = SetSelectedNIC(static_cast<uint32_t>(atoi(argv[1])));
        if (rc != RC_SUCCESS)
            return rc;
    }
    PrintAdapterTable();
    return RC_SUCCESS;
}

/* Resume the driver of a controller whose quit step asks for it. */
static void ResumeDriverAtQuit(_NIC_INFO* nic) {
    bool apeFamily = util_hasAPE() && (util_isWendrel() || util_isDrevan() || util_isOmbr());
    if (apeFamily)
        nic->resumeDriver = 1;
    if (nic->resumeDriver == 0)
        return;
    if (gpNvm->kv_resume_drv_ex == nullptr || gpNvm->kv_resume_drv_ex(nic->adapter.handle) != KV_OK)
        util_debug("CmdQuit: resuming the driver of %s failed\n", nic->adapter.ifName);
}

static void CloseDiagAtQuit(_NIC_INFO* nic) {
    if (nic->diagOpen == 0)
        return;
    if (gpNvm->kv_uninit_diag != nullptr && gpNvm->kv_uninit_diag(nic->adapter.handle) == KV_OK)
        nic->diagOpen = 0;
    else
        util_debug("CmdQuit: closing diagnostics of %s failed\n", nic->adapter.ifName);
}

int CmdQuit(int argc, char** argv) {
    (void)argv;
    if (argc > 1) {
        util_print(kParamError);
        return RC_USAGE;
    }
    bool failed = false;
    bool reboot = false;
    uint32_t count = util_nicCount();
    for (uint32_t i = 0; i < count; i++) {
        _NIC_INFO* nic = util_nicAt(i);
        if (nic->updated && nic->updateFailed) {
            if (util_cmdLineMode()) {
                util_print("NVRAM update failed!\r\n");
                failed = true;
            } else {
                uint32_t answer = 0;
                int rc = gpNvm->scrn_yes_no(
                    &answer, 0,
                    "You had NVRAM update failure for adapter %s.\r\nYou could use "
                    "'restorenvram' command to restore the original NVRAM content.\r\nDo you "
                    "still want to quit? (y/n)",
                    nic->adapter.ifName);
                if (rc != 0)
                    return rc;
                if (answer != 'Y')
                    return RC_SUCCESS;
            }
        } else if (nic->updated && !nic->noReset && util_cmdLineMode()) {
            ResumeDriverAtQuit(nic);
            reboot = true;
        }
        CloseDiagAtQuit(nic);
    }
    if (failed)
        return RC_NVRAM_UPDATE;
    if (reboot)
        return RC_REBOOT_REQUIRED;
    return RC_QUIT;
}

/* The module's own log operation; the host serves "log" itself. */
int CmdLog(int argc, char** argv) {
    int* log = gpNvm != nullptr ? gpNvm->m_global_vars.pLogFile : nullptr;
    if (log == nullptr)
        return RC_SUCCESS;
    if (argc < 2) {
        if (*log != -1)
            close(*log);
        *log = -1;
        return RC_SUCCESS;
    }
    int fd = open(argv[1], O_RDWR | O_CREAT | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        util_print("Failed to create file %s\n", argv[1]);
        return RC_SUCCESS;
    }
    if (*log != -1)
        close(*log);
    *log = fd;
    return RC_SUCCESS;
}

int CmdDir(int, char**) {
    return NotSupported();
}
int CmdUpgfrm(int, char**) {
    return NotSupported();
}
int CmdAutoUpgfrm(int, char**) {
    return NotSupported();
}
int CmdDumpNvram(int, char**) {
    return NotSupported();
}
int CmdSeChkSum(int, char**) {
    return NotSupported();
}
int CmdRestoreNvram(int, char**) {
    return NotSupported();
}
int CmdAsfPrg(int, char**) {
    return NotSupported();
}
int CmdErase(int, char**) {
    return NotSupported();
}
int CmdSeRead(int, char**) {
    return NotSupported();
}
int CmdSeWrite(int, char**) {
    return NotSupported();
}
int CmdSeCfg(int, char**) {
    return NotSupported();
}
int CmdAsfCfg(int, char**) {
    return NotSupported();
}
int CmdSePrg(int, char**) {
    return NotSupported();
}
int CmdWol(int, char**) {
    return NotSupported();
}
int CmdNvmPrg(int, char**) {
    return NotSupported();
}
int CmdNvmCfg(int, char**) {
    return NotSupported();
}
int CmdNicReset(int, char**) {
    return NotSupported();
}
int CmdOtpChk(int, char**) {
    return NotSupported();
}
int CmdValPkg(int, char**) {
    util_print("Command not supported for this platform!\r\n");
    return RC_SUCCESS;
}
int CmdMrrwCoreDump(int, char**) {
    return NotSupported();
}
int CmdMrrwInfo(int, char**) {
    return NotSupported();
}
