/*
 * CmdsUpgrade.cpp - "upgrade": its words, its checks and the dispatch to the
 * programmer of each image kind; it leans on the programmers and the directory.
 *
 * The words, in this fixed order: ["-noreset"] ["-F"] kind ["-c"] ["-p"]
 * image [backup ["dev"]]. The command checks the controller, loads the
 * file, saves the backup, enables NVRAM writes, waits out the write
 * protection and hands the image to the programmer of its kind; every
 * exit after the load frees the image, resumes a suspended driver and puts
 * the write-enable register back.
 */
#include "Cmds.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "AntiRollback.h"
#include "BootAgents.h"
#include "BootCode.h"
#include "ChipPredicates.h"
#include "Clock.h"
#include "CmdsShared.h"
#include "DirView.h"
#include "Directory.h"
#include "EECfg.h"
#include "ExtVpd.h"
#include "HostGlobals.h"
#include "Marrow.h"
#include "NvramAccess.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "asf.h"

int createAntiRollbackDir() {
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_ANTI_ROLLBACK, &index);
    if (rc == RC_SUCCESS)
        return RC_SUCCESS;
    if (rc != RC_DIR_NOT_FOUND)
        return rc;
    if (program_antirollback_config() != RC_SUCCESS)
        return RC_NVRAM_UPDATE;
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

namespace {

enum UpgradeKind : int {
    UPG_BOOTCODE = 0,
    UPG_OBR = 1,
    UPG_ASF = 2,
    UPG_SMQ = 4,
    UPG_ISCSI = 5,
    UPG_MGMT = 6,
    UPG_EXTVPD = 7,
    UPG_USER = 8,
    UPG_PCU = 9,
    UPG_MGMT_IA = 10,
    UPG_PACKAGE = 14,
};

struct KindWord {
    const char* word;
    int kind;
    uint32_t flags;
};
const KindWord kKindWords[] = {
    {"-bc", UPG_BOOTCODE, 0},
    {"-obr", UPG_OBR, 0},
    {"-asf", UPG_ASF, 0},
    {"-smq", UPG_SMQ, 0},
    {"-ib", UPG_ISCSI, 0},
    {"-ib_ipv6", UPG_ISCSI, PRG_FLAG_IB_IPV6},
    {"-ib_ipv4n6", UPG_ISCSI, PRG_FLAG_IB_IPV4N6},
    {"-mgmt", UPG_MGMT, 0},
    {"-vpd", UPG_EXTVPD, 0},
    {"-usr", UPG_USER, 0},
    {"-pcu", UPG_PCU, 0},
    {"-mgmt_ia", UPG_MGMT_IA, 0},
    {"-pkg", UPG_PACKAGE, 0},
};

const uint32_t kMaxImageBytes = 0x400000;
const int kWriteProtectProbes = 6;
const uint32_t kWriteProtectWaitMs = 5000;
const uint32_t kQuitPollMs = 100;

/* Step 5: "-noreset", only as word 1 and only in command-line mode. */
int TakeNoReset(const char* word) {
    if (!util_cmdLineMode()) {
        util_print("The %s option is invalid in Interactive Mode\r\n", word);
        return RC_USAGE;
    }
    if (util_isHelmward()) {
        util_print("The %s option is invalid for this device\r\n", word);
        return RC_USAGE;
    }
    g_bNoResetFlag = 1;
    UtilUpdateNoReset();
    return RC_SUCCESS;
}

/* The update marks of this run alone: marks an earlier command left on the
 * controller are set aside for the run and put back afterwards, so the
 * final mapping sees only what this upgrade changed. */
class RunMarks {
  public:
    explicit RunMarks(_NIC_INFO* nic)
        : nic_(nic), updated_(nic->updated), failed_(nic->updateFailed) {
        /* The head cache is trusted only while nothing was written. */
        if (updated_ != 0)
            nic_->eepromInfoState = 0;
        nic_->updated = 0;
        nic_->updateFailed = 0;
    }
    ~RunMarks() {
        nic_->updated |= updated_;
        nic_->updateFailed |= failed_;
    }
    RunMarks(const RunMarks&) = delete;
    RunMarks& operator=(const RunMarks&) = delete;
    /* A failed write in this run ends as 18, whatever the programmer said,
     * unless nothing was written and the programmer reported otherwise. */
    int Map(int rc) const {
        if (nic_->updateFailed == 0)
            return rc;
        if (rc == RC_SUCCESS || nic_->updated != 0)
            return RC_NVRAM_UPDATE;
        return rc;
    }

  private:
    _NIC_INFO* nic_;
    uint32_t updated_, failed_;
};

/* What the clean-up must undo. */
struct UpgradeState {
    const char* path = nullptr; /* programmers that read the file themselves */
    uint8_t* image = nullptr;
    uint32_t length = 0;
    bool suspended = false;
    bool writeEnabled = false;
    uint32_t savedWriteEnable = 0;
};

void CleanUp(_NIC_INFO* nic, UpgradeState* st, int kind) {
    FreeWrapper(st->image);
    st->image = nullptr;
    if (st->suspended)
        ResumeDriver(nic);
    st->suspended = false;
    if (kind != UPG_PACKAGE && st->writeEnabled)
        RestoreNVRAMState(&nic->adapter, st->savedWriteEnable);
    st->writeEnabled = false;
}

/* Step 21: up to six probes five seconds apart; only the locked flag
 * counts. 0 unlocked, 203 still locked after the sixth probe. */
int WaitOutWriteProtect(_NIC_INFO* nic) {
    bool marrow = IsMarrowChipPresentOnCurrCtrl() != 0;
    for (int probe = 1;; probe++) {
        /* the operator's interrupt ends the wait at once: nothing is written yet */
        if (util_quitRequested())
            return RC_CLOSE_EVENT;
        bool locked = false;
        int rc = marrow ? CheckSystemLockDownStateForMarrow(&nic->adapter, &locked)
                        : CheckSystemLockDownState(&nic->adapter, &locked);
        util_debug("upgrade: write-protect probe %d: %d, locked %d\n", probe, rc, (int)locked);
        if (util_quitRequested())
            return RC_CLOSE_EVENT;
        if (!locked)
            return RC_SUCCESS;
        for (uint32_t waited = 0; waited < kWriteProtectWaitMs; waited += kQuitPollMs) {
            if (util_quitRequested())
                return RC_CLOSE_EVENT;
            Qz7SleepMs(kQuitPollMs);
        }
        if (probe >= kWriteProtectProbes) {
            util_print("Upgrade failed. Write protect or System Lockdown is enabled.\n");
            return RC_WRITE_PROTECT;
        }
    }
}

/* Keeps the extended VPD's V0 keyword on the image's boot-code version;
 * the update's result (0 when there is no V0). */
int UpdateV0(const uint8_t* image, uint32_t length) {
    char value[128];
    if (length < 152)
        return RC_SUCCESS;
    int rc = EXTVPD_find('V', '0', value);
    if (rc != RC_SUCCESS)
        return rc == RC_DIR_NOT_FOUND ? RC_SUCCESS : rc;
    char text[16];
    snprintf(text, sizeof(text), "%d.%2.2d", image[150], image[151]);
    return EXTVPD_update('V', '0', 0, text, 0, 1);
}

int UpgradeBootCodeKind(UpgradeState* st, int checkId, uint32_t flags) {
    int rc = util_check_if_all_ports_are_up();
    if (rc != RC_SUCCESS) {
        util_print("Make sure all ports/interfaces of the NIC are up\n");
        return rc;
    }
    /* The programmer may turn the buffer to host order; the version bytes
     * for V0 are taken first. */
    uint8_t version[152] = {};
    memcpy(version, st->image, st->length < sizeof(version) ? st->length : sizeof(version));
    rc = ProgramBootCode(st->image, st->length, checkId, flags, 0);
    g_bNoResetFlag = 0;
    /* V0 names the boot code in NVRAM: only a programmed one, and never
     * when the program is closing */
    if (rc != RC_SUCCESS || util_quitRequested())
        return rc;
    if (UpdateV0(version, st->length) != RC_SUCCESS) {
        util_print("Failed to update the V0 field of the Extended VPD!\r\n");
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    return RC_SUCCESS;
}

int UpgradeExtVpd(const char* path) {
    if (!(util_isWendrel() || util_isDrevan() || util_isOmbr() || util_isTessan())) {
        util_print("Device does not support Extended VPD.\n");
        return RC_NOT_SUPPORTED;
    }
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_EXT_VPD, &index);
    if (rc == RC_NVRAM_READ)
        return rc;
    if (rc != RC_SUCCESS) {
        util_print("Extended VPD is not existing for this device.\n");
        return RC_NOT_SUPPORTED;
    }
    OemFields oem;
    rc = SaveOemFields(&oem);
    if (rc != RC_SUCCESS)
        return rc;
    rc = EXTVPD_se_program(0, path);
    g_bNoResetFlag = 0;
    /* a refused block left the old one, fields and all */
    if (rc != RC_SUCCESS && rc != RC_NVRAM_UPDATE)
        return rc;
    bool kept = RestoreOemFields(oem, "Restoring SN, EC, V2, V4, V5 field ");
    if (rc == RC_NVRAM_UPDATE || (rc == RC_SUCCESS && !kept)) {
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    return rc;
}

int UpgradeUserBlock(UpgradeState* st) {
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_USER_BLOCK, &index);
    if (rc == RC_NVRAM_READ)
        return rc;
    if (rc != RC_SUCCESS) {
        util_print("User block is not existing for this device.\n");
        return RC_NOT_SUPPORTED;
    }
    rc = program_user_block(st->image, st->length);
    g_bNoResetFlag = 0;
    return rc;
}

/* "-asf", "-mgmt" and "-mgmt_ia": the chip decides the programmer. */
int UpgradeMgmtKind(_NIC_INFO* nic, UpgradeState* st, int kind, uint32_t flags) {
    if (util_checkFileType(st->image, st->length) != RC_SUCCESS ||
        (kind == UPG_MGMT_IA && !util_isQuillan())) {
        util_print("Feature is not supported for this device.\n");
        return RC_NOT_SUPPORTED;
    }
    int rc;
    if (util_hasAPE()) {
        uint8_t type = kind == UPG_MGMT_IA ? CODE_IMAGE_APE_CODE_NA : CODE_IMAGE_APE_CODE;
        rc = program_ape_code(st->path, type, 0, 0, flags);
        if (util_isWendrel() || util_isDrevan() || util_isOmbr())
            nic->resumeDriver = 1;
    } else if (kind == UPG_MGMT_IA) {
        util_print("Feature is not available to this device.\n");
        return RC_NOT_SUPPORTED;
    } else {
        rc = program_asf_code(st->path, 0, (flags & PRG_FLAG_FORCE) != 0);
    }
    g_bNoResetFlag = 0;
    return rc;
}

int UpgradeSmqKind(UpgradeState* st, uint32_t flags) {
    if (!util_isGorran()) {
        util_print("N/A to this device.\n");
        return RC_NOT_SUPPORTED;
    }
    int rc = program_smq_code(st->path, (flags & PRG_FLAG_FORCE) != 0);
    g_bNoResetFlag = 0;
    return rc;
}

struct UpgradeWords {
    int kind = -1;
    uint32_t flags = 0;
    int checkId = 1;
    int optC = 0, optP = 0;
    const char* image = nullptr;
    const char* backup = nullptr;
};

/* Steps 4 to 12: the words in their fixed positions. */
int ParseWords(int argc, char** argv, UpgradeWords* w) {
    g_bNoResetFlag = 0;
    w->flags = Is(argv[0], "prg") ? PRG_FLAG_ADD : 0;
    int i = 1;
    if (Is(argv[i], "-noreset")) {
        int rc = TakeNoReset(argv[i]);
        if (rc != RC_SUCCESS)
            return rc;
        i++;
    }
    if (i < argc && Is(argv[i], "-F")) {
        w->flags |= PRG_FLAG_FORCE;
        i++;
    }
    if (i >= argc) {
        util_print(kParamError);
        return RC_USAGE;
    }
    for (const KindWord& k : kKindWords)
        if (Is(argv[i], k.word)) {
            w->kind = k.kind;
            w->flags |= k.flags;
        }
    if (w->kind < 0) {
        util_print("Invalid firmware type.\r\n");
        return RC_USAGE;
    }
    if (++i >= argc) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (Is(argv[i], "-c")) {
        w->optC = 1;
        i++;
    }
    if (i < argc && Is(argv[i], "-p")) {
        w->optP = 1;
        i++;
    }
    if ((w->optC || w->optP) && w->kind != UPG_ISCSI) {
        util_print("Invalid option");
        return RC_USAGE;
    }
    if (util_curNic()->useNVRAM == 0) {
        util_print("Can't access OTP of the NIC\n");
        return RC_OTP_READ;
    }
    if (i >= argc) {
        util_print(kParamError);
        return RC_USAGE;
    }
    w->image = argv[i++];
    /* an option word there is never a file name: "-F" and "-noreset" are
     * the options the refusals recommend, any other is a mistake */
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (Is(argv[i], "-F")) {
            w->flags |= PRG_FLAG_FORCE;
        } else if (Is(argv[i], "-noreset")) {
            int rc = TakeNoReset(argv[i]);
            if (rc != RC_SUCCESS)
                return rc;
        } else {
            util_print("Invalid option %s: a backup file name must not begin with '-'.\r\n",
                       argv[i]);
            return RC_USAGE;
        }
    }
    if (i < argc) {
        w->backup = argv[i++];
        if (i < argc && Is(argv[i], "dev"))
            w->checkId = 0;
    }
    return RC_SUCCESS;
}

/* The backup name, with the MAC text appended when one command serves
 * several controllers. */
std::string BackupName(const _NIC_INFO* nic, const UpgradeWords& w) {
    std::string backup = w.backup != nullptr ? w.backup : "";
    uint8_t* appendMac = gpNvm->m_global_vars.pAppendMACAtEnd;
    if (w.backup != nullptr && appendMac != nullptr && *appendMac)
        backup += std::string(".") + nic->adapter.macText;
    return backup;
}

/* A backup written over the image would replace the file with the old
 * NVRAM before it is programmed. 0, or 2 after a message. */
int RefuseBackupOverImage(const _NIC_INFO* nic, const UpgradeWords& w) {
    if (w.backup == nullptr)
        return RC_SUCCESS;
    std::string backup = BackupName(nic, w);
    struct stat a, b;
    bool same = backup == w.image || (stat(backup.c_str(), &a) == 0 && stat(w.image, &b) == 0 &&
                                      a.st_dev == b.st_dev && a.st_ino == b.st_ino);
    if (!same)
        return RC_SUCCESS;
    util_print("The backup file %s is the image file: choose another name.\r\n", backup.c_str());
    return RC_USAGE;
}

/* Step 15: a co-processor package goes to the co-processor once the flash
 * is writable; the write-enable register is left as it is. */
int UpgradePackage(_NIC_INFO* nic, UpgradeState* st) {
    if (!IsMarrowChipPresentOnCurrCtrl()) {
        util_print("Command meant for Marrow only passed to non-marrow error.\n");
        return RC_MARROW_ABSENT;
    }
    int rc = WaitOutWriteProtect(nic);
    if (rc != RC_SUCCESS)
        return rc;
    return marrowQz7FwPkgUpdate(reinterpret_cast<char*>(st->image), st->length, UPG_PACKAGE);
}

/* Steps 16 to 21, before anything is written: 0 to go on. */
int PrepareController(_NIC_INFO* nic, const UpgradeWords& w, UpgradeState* st) {
    if (!HasEEPROMInfo()) {
        if (!util_quitRequested())
            util_print("Failed to get NVRAM information!\r\nPlease make sure no other "
                       "applications are exercising the same NIC.\r\n");
        return RC_NVRAM_READ;
    }
    if (isBadQuarrixBootCode() && w.kind != UPG_ASF) {
        util_print(BAD_QUARRIX_BOOTCODE_TEXT);
        return RC_BAD_QUARRIX_BOOTCODE;
    }
    /* any length the file system takes */
    std::string backup = BackupName(nic, w);
    if (!SuspendHelmwardDriver(nic, &st->suspended))
        return RC_NVRAM_UPDATE;
    if (w.backup != nullptr) {
        int rc = DumpNvramToFile(backup.c_str());
        if (rc != RC_SUCCESS)
            return rc;
    }
    EnableNVRAMWrite(&nic->adapter, &st->savedWriteEnable);
    st->writeEnabled = true;
    return WaitOutWriteProtect(nic);
}

/* Once a programmer ran, "-noreset" has served its command. */
int AfterProgrammer(int rc) {
    g_bNoResetFlag = 0;
    return rc;
}

/* The configuration program is written only where the NVRAM has one. */
int UpgradeIscsiKind(const UpgradeWords& w, UpgradeState* st) {
    int index = 0;
    int optP = w.optP;
    int rc = FwQz7DirFind(CODE_IMAGE_ISCSI_CFG_PRG, &index);
    if (rc == RC_NVRAM_READ)
        return rc;
    if (rc == RC_DIR_NOT_FOUND)
        optP = 0;
    return program_iscsi_code(st->image, st->length, w.optC, optP, w.flags);
}

int Dispatch(const UpgradeWords& w, UpgradeState* st) {
    switch (w.kind) {
    case UPG_BOOTCODE:
        return UpgradeBootCodeKind(st, w.checkId, w.flags);
    case UPG_EXTVPD:
        return UpgradeExtVpd(w.image);
    case UPG_USER:
        return UpgradeUserBlock(st);
    case UPG_ASF:
    case UPG_MGMT:
    case UPG_MGMT_IA:
        return UpgradeMgmtKind(util_curNic(), st, w.kind, w.flags);
    case UPG_SMQ:
        return UpgradeSmqKind(st, w.flags);
    case UPG_OBR:
        return AfterProgrammer(ProgramPXECode(st->image, st->length, w.flags));
    case UPG_ISCSI:
        return AfterProgrammer(UpgradeIscsiKind(w, st));
    case UPG_PCU:
        return AfterProgrammer(fwqz7_program_pcu_code(st->image, st->length, w.flags));
    default:
        /* no option word names such a kind */
        util_print("Invalid firmware type.\r\n");
        return RC_USAGE;
    }
}

} // namespace

int CmdUpgfrm(int argc, char** argv) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr)
        return RC_NO_SERVICES;
    if (nic->adapter.notPrimary != 0) {
        util_print("The selected device is not a primary device. \r\nPlease select a primary "
                   "device to upgrade the firmware!\r\n");
        return RC_NOT_APPLICABLE;
    }
    if (g_DriverType == 1 && !g_bInboxSupport && !g_bVfioSupport) {
        util_print("Inbox driver is not supported on this platform. Please install OOB "
                   "driver.\r\n");
        return RC_DRIVER_TOO_OLD;
    }
    if (argc < 3) {
        util_print(kParamError);
        return RC_USAGE;
    }
    UpgradeWords w;
    int rc = ParseWords(argc, argv, &w);
    if (rc != RC_SUCCESS)
        return rc;
    rc = RefuseBackupOverImage(nic, w);
    if (rc != RC_SUCCESS)
        return rc;
    UpgradeState st;
    st.path = w.image;
    if (!UtilReadFileMemAlloc(w.image, 0, 0, kMaxImageBytes, &st.length, &st.image)) {
        util_print("Failed to read file (%s) into memory!\r\n", w.image);
        return RC_READ_IMAGE_FILE;
    }
    rc = IsValidDriverUp(&nic->adapter);
    if (rc != RC_SUCCESS) {
        CleanUp(nic, &st, w.kind);
        return rc;
    }
    RunMarks marks(nic);
    if (w.kind == UPG_PACKAGE) {
        rc = UpgradePackage(nic, &st);
        CleanUp(nic, &st, w.kind);
        return marks.Map(rc);
    }
    rc = PrepareController(nic, w, &st);
    if (rc == RC_SUCCESS) {
        nic->eepromInfoState = 0;
        rc = Dispatch(w, &st);
    }
    CleanUp(nic, &st, w.kind);
    return marks.Map(rc);
}
