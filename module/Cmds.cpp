/*
 * Cmds.cpp - the small commands (dev, q, log, reset, otpchk, valPkg, version)
 * and what every handler shares; they lean on the current controller (Utility).
 */
#include "Cmds.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ChipPredicates.h"
#include "CmdsShared.h"
#include "ExtVpd.h"
#include "Flash.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "Utility.h"

// Serves the small console commands and holds the helpers other command handlers call before and
// around NVRAM work. Handlers check their word count first, then act on the current adapter or
// walk the adapter list, and answer with an RC code. Marks left on an adapter during a run
// (updated, updateFailed, noReset, diagOpen) are settled in CmdQuit, which turns them into the
// final code. The shared helpers split into gates that must pass before NVRAM is used, console
// input, driver suspend and resume, and a save and restore pair for identity fields, where the
// save has to run before the VPD is changed.
static void PrintAdapterTable() {
    util_print("C Brd      MAC      Drv                     Name\r\n");
    util_print(
        "- ---- ------------ --- ------------------------------------------------------\r\n");
    uint32_t count = util_nicCount();
    uint32_t sel = util_curSel();
    for (uint32_t i = 0; i < count; i++) {
        _NIC_INFO* nic = util_nicAt(i);
        bool selected = i == sel;
        // The colour hook is optional, so it is tested on both sides of the row; the second call
        // puts colour 0 back so that later rows are not highlighted.
        if (selected && gpNvm->SetCursorColor != nullptr)
            gpNvm->SetCursorColor(1);
        util_print("%01u %04lX %-12s %-3s %s\r\n", i,
                   static_cast<unsigned long>(nic->adapter.deviceId), nic->adapter.macText,
                   nic->adapter.driverPresent ? "Yes" : "No", nic->adapter.ifName);
        if (selected && gpNvm->SetCursorColor != nullptr)
            gpNvm->SetCursorColor(0);
    }
}

// With no argument it only lists the adapters; with an index it selects first and lists
// afterwards, so the highlighted row is the new selection. A refused index or a failed selection
// returns before the table is printed.
int CmdDev(int argc, char** argv) {
    if (argc > 2) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (argc == 2) {
        // The count is made signed before the subtraction: three adapters give the range 0 to 2,
        // and none gives a high of -1 instead of a wrapped huge number.
        int high = static_cast<int>(util_nicCount()) - 1;
        // The range check has to come before atoi, which gives 0 for text that is no number and
        // would then select adapter 0.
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
    // A missing host hook counts as a failed resume. The failure goes to the debug output only and
    // does not alter the code CmdQuit returns.
    if (gpNvm->kv_resume_drv_ex == nullptr || gpNvm->kv_resume_drv_ex(nic->adapter.handle) != KV_OK)
        util_debug("CmdQuit: resuming the driver of %s failed\n", nic->adapter.ifName);
}

// diagOpen is cleared only after the host confirms the close, so after a failure the flag still
// tells the truth and a later quit tries again.
static void CloseDiagAtQuit(_NIC_INFO* nic) {
    if (nic->diagOpen == 0)
        return;
    if (gpNvm->kv_uninit_diag != nullptr && gpNvm->kv_uninit_diag(nic->adapter.handle) == KV_OK)
        nic->diagOpen = 0;
    else
        util_debug("CmdQuit: closing diagnostics of %s failed\n", nic->adapter.ifName);
}

// Walks the adapters once and gathers two outcomes. A failed update outranks a needed reboot: if
// adapter 0 was updated and adapter 1 failed in command-line mode, the driver of adapter 0 is
// resumed but the result is RC_NVRAM_UPDATE. RC_QUIT is returned only when neither flag was set.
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
            // A command-line run has nobody to ask, so the failure is noted and the loop goes on
            // to the remaining adapters; interactively the user decides adapter by adapter.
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
                // Only a capital 'Y' confirms; the initial 0 counts as a refusal. RC_SUCCESS
                // instead of RC_QUIT lets the caller tell a cancelled quit from an accepted one.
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
    // The descriptor belongs to the host's variables and is changed through this pointer; -1 means
    // that no log is open.
    int* log = gpNvm != nullptr ? gpNvm->m_global_vars.pLogFile : nullptr;
    if (log == nullptr)
        return RC_SUCCESS;
    if (argc < 2) {
        if (*log != -1)
            close(*log);
        *log = -1;
        return RC_SUCCESS;
    }
    // The new file is opened before the old one is closed, so a name that cannot be opened leaves
    // the current log running.
    int fd = OpenLogFile(argv[1]);
    if (fd < 0) {
        util_print("Failed to create file %s\n", argv[1]);
        return RC_SUCCESS;
    }
    if (*log != -1)
        close(*log);
    *log = fd;
    return RC_SUCCESS;
}

/* "reset" asks for a driver restart at the end of a command-line run: the
 * quit bookkeeping turns the mark into 95 and resumes the driver. */
int CmdNicReset(int argc, char** argv) {
    if (argc > 1) {
        util_print(kParamError);
        return RC_USAGE;
    }
    // CmdQuit acts on a successful update mark only in command-line mode, so the command is
    // refused elsewhere.
    if (!util_cmdLineMode()) {
        util_print("The %s command is not valid in Interactive Mode\n", argv[0]);
        return RC_USAGE;
    }
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

/* "otpchk" checks its words and reports whether the OTP can be compared;
 * no controller's OTP is readable by a command, so nothing is compared. */
int CmdOtpChk(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        util_print(kParamError);
        return RC_USAGE;
    }
    // The file name is word 2 after "-mac", otherwise word 1. "otpchk -mac" gives 2 with argc 2
    // and is refused for its missing file; "otpchk a b" gives 1 with argc 3 and is refused for the
    // extra word.
    int fileWord = strcmp(argv[1], "-mac") == 0 ? 2 : 1;
    if (fileWord >= argc) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (fileWord + 1 < argc) {
        util_print("Too many command parameters!\r\n");
        return RC_USAGE;
    }
    if (!util_isOTPSupported()) {
        util_print("Not applicable to this device\n");
        return RC_NOT_APPLICABLE;
    }
    if (util_curNic()->useNVRAM) {
        util_print("Device is not using OTP.\n");
        return RC_NOT_APPLICABLE;
    }
    util_print("Can't access OTP of the NIC\n");
    return RC_OTP_READ;
}
// The refusal is only printed; RC_SUCCESS keeps it from counting as a failed command.
int CmdValPkg(int, char**) {
    util_print("Command not supported for this platform!\r\n");
    return RC_SUCCESS;
}

/* The module's own version reply. */
int CmdVersion(int argc, char**) {
    if (argc != 1) {
        util_print(kParamError);
        return RC_USAGE;
    }
    util_print("%s %s\r\n", "Talvern Network Controller Firmware Upgrade Utility for Linux",
               "v238.0.5");
    return RC_SUCCESS;
}

/* ---- what the handlers share --------------------------------------------- */

namespace {

const char kNoNvram[] = "Can't access OTP of the NIC\n";

const char kNoNvramInfo[] = "Failed to get NVRAM information!\r\nPlease make sure no other "
                            "applications are exercising the same NIC.\r\n";

/* Boards of this OEM customer (MN keyword = its PCI subsystem vendor
 * identifier) keep their own identity fields across an extended-VPD
 * upgrade. */
const char kOemSubVendor[] = "1E0C";

/* EC keeps the new text but ends with the last four characters of the
 * saved one. The update's result. */
int RestoreEc(const KeptField& saved) {
    char now[128];
    char text[128];
    snprintf(text, sizeof(text), "%s", saved.value);
    size_t savedLen = strlen(saved.value);
    // Only RC_NVRAM_READ ends the restore here; with other failures the saved text, already copied
    // above, is written back whole.
    int rc = EXTVPD_find('E', 'C', now);
    if (rc == RC_NVRAM_READ)
        return rc;
    // Both texts need four characters, or the subtractions below would run past the start. With
    // "A1234-0007" in place and "B9999-0042" saved, six characters are kept and "0042" appended,
    // giving "A1234-0042".
    if (rc == RC_SUCCESS && strlen(now) >= 4 && savedLen >= 4) {
        size_t nowLen = strlen(now);
        snprintf(text, sizeof(text), "%.*s%s", (int)(nowLen - 4), now, saved.value + savedLen - 4);
    }
    return EXTVPD_update('E', 'C', 0, text, 0, 1);
}

} // namespace

// True when the native driver is in use and neither inbox support nor, if the caller lets it
// count, VFIO support is there to give access.
bool NativeWithoutAccess(bool vfioCounts) {
    return g_DriverType == DRIVER_NATIVE && !g_bInboxSupport && !(vfioCounts && g_bVfioSupport);
}

int RefuseNoNvram() {
    util_print(kNoNvram);
    return RC_OTP_READ;
}

// The message is held back once a quit was requested, but the code is still RC_NVRAM_READ, so
// callers stop either way.
int NeedNvramInfo() {
    if (HasEEPROMInfo())
        return RC_SUCCESS;
    if (!util_quitRequested())
        util_print(kNoNvramInfo);
    return RC_NVRAM_READ;
}

// A size of 0 means failure and leaves the adapter's stored nvramSize untouched; a good size is
// stored there for later use.
int NeedNvramSize() {
    unsigned size = GetSeepromSize(0);
    if (size == 0) {
        if (!util_quitRequested())
            util_print("Failed to get NVRAM size!\r\n");
        return RC_NVRAM_SIZE;
    }
    util_curNic()->nvramSize = size;
    return RC_SUCCESS;
}

int DriverCheck() {
    return IsValidDriverUp(&util_curNic()->adapter);
}

// The driver check comes first and its code wins; NVRAM information is not asked for when the
// driver check fails.
int DriverAndNvramInfo() {
    int rc = DriverCheck();
    return rc != RC_SUCCESS ? rc : NeedNvramInfo();
}

int AskYesNo(const char* prompt, bool* yes) {
    return util_askYesNo(prompt, yes);
}

// On RC_SUCCESS the line is non-null and has no line ending. A null line or a quit request becomes
// RC_CLOSE_EVENT. The host call gets no buffer length, so the caller must supply enough room.
int ReadInputLine(char* buffer, char** line) {
    if (gpNvm->GetUserInput == nullptr)
        return RC_NOT_SUPPORTED;
    *line = nullptr;
    int rc = gpNvm->GetUserInput(buffer, line);
    if (rc == RC_SUCCESS && (*line == nullptr || util_quitRequested()))
        rc = RC_CLOSE_EVENT;
    if (rc == RC_SUCCESS) {
        size_t n = strlen(*line);
        // Strips every trailing CR and LF, so "9\r\n" becomes "9" and a bare Enter becomes an
        // empty string.
        while (n > 0 && ((*line)[n - 1] == '\r' || (*line)[n - 1] == '\n'))
            (*line)[--n] = '\0';
    }
    return rc;
}

bool Is(const char* word, const char* what) {
    return strcmp(word, what) == 0;
}

// Unlike the resume at quit, a failure here is shown to the user, who has to restart the driver by
// hand.
void ResumeDriver(_NIC_INFO* nic) {
    if (gpNvm->kv_resume_drv_ex != nullptr && gpNvm->kv_resume_drv_ex(nic->adapter.handle) == KV_OK)
        return;
    util_print("Failed to restart adapter %s.\r\nPlease manually restart the driver or the "
               "system.\r\n",
               nic->adapter.ifName);
}

// Other controllers pass without a suspend. The flag is written only after a successful suspend,
// so the caller must start it at false and can use it to decide whether a resume is due.
bool SuspendHelmwardDriver(_NIC_INFO* nic, bool* suspended) {
    if (!util_isHelmward())
        return true;
    if (gpNvm->kv_suspend_drv_ex == nullptr ||
        gpNvm->kv_suspend_drv_ex(nic->adapter.handle) != KV_OK)
        return false;
    *suspended = true;
    return true;
}

int SaveOemFields(OemFields* oem) {
    char mn[128];
    int rc = EXTVPD_find('M', 'N', mn);
    if (rc == RC_NVRAM_READ)
        return rc;
    // The comparison ignores case. A missing or different MN clears keep, which makes the later
    // restore do nothing.
    oem->keep = rc == RC_SUCCESS && strcasecmp(mn, kOemSubVendor) == 0;
    if (!oem->keep)
        return RC_SUCCESS;
    for (KeptField& f : oem->field) {
        rc = EXTVPD_find(f.key[0], f.key[1], f.value);
        if (rc == RC_NVRAM_READ)
            return rc;
        // A field the board lacks is only marked absent and skipped at restore; a read error ends
        // the save instead, since the copy would be incomplete.
        f.present = rc == RC_SUCCESS;
        if (f.present) {
            printf("saving %s field %s \n", f.key, f.value);
            fflush(stdout);
        }
    }
    return RC_SUCCESS;
}

// Takes the result of SaveOemFields. MN is looked up again because the VPD has changed since; if
// it can no longer be found, nothing is put back and that still counts as success.
bool RestoreOemFields(const OemFields& oem, const char* closing) {
    char mn[128];
    if (!oem.keep)
        return true;
    int rc = EXTVPD_find('M', 'N', mn);
    if (rc == RC_NVRAM_READ) {
        util_print("Failed to restore the kept Extended VPD fields!\r\n");
        return false;
    }
    if (rc != RC_SUCCESS)
        return true;
    bool ok = true;
    for (const KeptField& f : oem.field) {
        if (!f.present)
            continue;
        int rc = strcmp(f.key, "EC") == 0 ? RestoreEc(f)
                                          : EXTVPD_update(f.key[0], f.key[1], 0, f.value, 0, 1);
        // One failed field does not stop the others; the failure is remembered and reported once
        // after the loop.
        ok = ok && rc == RC_SUCCESS;
    }
    printf("%s\n", closing);
    fflush(stdout);
    if (!ok)
        util_print("Failed to restore the kept Extended VPD fields!\r\n");
    return ok;
}

// Gives one piece more than there are separators and keeps empty ones: "a,,b" at ',' yields "a",
// "" and "b", and an empty text yields one empty piece.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t at = 0;
    for (size_t end; (end = text.find(separator, at)) != std::string::npos; at = end + 1)
        pieces.push_back(text.substr(at, end - at));
    pieces.push_back(text.substr(at));
    return pieces;
}
