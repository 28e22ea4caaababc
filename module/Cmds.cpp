/*
 * Cmds.cpp - the module side of the shell's commands.
 */
#include "Cmds.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ChipPredicates.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "Utility.h"

static const char kParamError[] = "Command parameter Error!\r\n";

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
int CmdValPkg(int, char**) {
    util_print("Command not supported for this platform!\r\n");
    return RC_SUCCESS;
}

/* ==== NVRAM commands: dir, erase, crc, dumpnvram, show, write ===============
 * Refusals come in one order wherever they apply: the host's native driver
 * without register access, a controller without NVRAM, the driver check, an
 * unusable NVRAM head, the old boot code that must not be touched.
 */

#include <string.h>
#include <strings.h>

#include "DirView.h"
#include "Directory.h"
#include "EECfg.h"
#include "Eeprom.h"
#include "Flash.h"
#include "selfboot.h"

namespace {

const char kInboxRefused[] =
    "Inbox driver is not supported on this platform. Please install OOB driver.\r\n";
const char kNoNvram[] = "Can't access OTP of the NIC\n";
const char kNoNvramInfo[] = "Failed to get NVRAM information!\r\nPlease make sure no other "
                            "applications are exercising the same NIC.\r\n";
const char kNvramReadFailed[] = "Failed to read NVRAM!\r\n";

bool NativeWithoutAccess(bool vfioCounts) {
    return g_DriverType == DRIVER_NATIVE && !g_bInboxSupport && !(vfioCounts && g_bVfioSupport);
}

int RefuseNoNvram() {
    util_print(kNoNvram);
    return RC_OTP_READ;
}

/* 0 when the head is usable, else 4 (message unless quitting). */
int NeedNvramInfo() {
    if (HasEEPROMInfo())
        return RC_SUCCESS;
    if (!util_quitRequested())
        util_print(kNoNvramInfo);
    return RC_NVRAM_READ;
}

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

/* The driver is acceptable and the NVRAM head can be read: 0 to go on. */
int DriverAndNvramInfo() {
    int rc = DriverCheck();
    return rc != RC_SUCCESS ? rc : NeedNvramInfo();
}

/* yes/no through the record: 0 with *yes, or the prompt's result. */
int AskYesNo(const char* prompt, bool* yes) {
    return util_askYesNo(prompt, yes);
}

bool DirKeyType(const char* key, uint8_t* type) {
    for (const CodeImageKey* k = g_codeImageKeys; k->key != nullptr; k++) {
        if (strcasecmp(k->key, key) == 0) {
            *type = k->type;
            return true;
        }
    }
    return false;
}

} // namespace

int CmdDir(int argc, char** argv) {
    if (NativeWithoutAccess(true)) {
        util_print(kInboxRefused);
        return RC_DRIVER_TOO_OLD;
    }
    uint8_t type = 0;
    bool remove = false;
    if (argc != 1) {
        if (argc != 3 || strcasecmp(argv[1], "-delete") != 0 || !DirKeyType(argv[2], &type)) {
            util_print(kParamError);
            return RC_USAGE;
        }
        remove = true;
    }
    if (!util_curNic()->useNVRAM)
        return RefuseNoNvram();
    int rc = DriverAndNvramInfo();
    if (rc != RC_SUCCESS)
        return rc;
    return remove ? util_delete_dir(type) : util_show_dir(1, nullptr, 0, nullptr);
}

int CmdSeChkSum(int argc, char** argv) {
    if (argc >= 3) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (util_curNic()->useNVRAM != 1) {
        util_print("N/A to the device using OTP.\n");
        return RC_SUCCESS;
    }
    int rc = DriverCheck();
    if (rc != RC_SUCCESS)
        return rc;
    int repair = 1;
    if (argc == 2) {
        if (strcmp(argv[1], "-skipfix") != 0)
            return RC_USAGE;
        repair = 0;
    }
    return EpromChksum(repair) == 1 ? RC_SUCCESS : RC_NVRAM_CHECKSUM;
}

int CmdDumpNvram(int argc, char** argv) {
    if (argc < 2) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (NativeWithoutAccess(false)) {
        util_print(kInboxRefused);
        return RC_DRIVER_TOO_OLD;
    }
    if (!util_curNic()->useNVRAM)
        return RefuseNoNvram();
    int rc = DriverCheck();
    if (rc != RC_SUCCESS)
        return rc;
    rc = NeedNvramSize();
    if (rc != RC_SUCCESS)
        return rc;
    return DumpNvramToFile(argv[1]);
}

/* ---- erase --------------------------------------------------------------- */

namespace {

const uint32_t kPort0Feature = 0x0C4;
const uint32_t kPort1Feature = 0x0D4;

struct EraseFeatures {
    uint32_t word[2] = {0, 0};
    uint32_t original[2] = {0, 0};
    bool changed() const { return word[0] != original[0] || word[1] != original[1]; }
};

/* The feature bit of an entry's type, and its question; 0 when none. */
uint32_t FeatureBitOf(uint32_t type, const char** prompt) {
    if (type >= 1 && type <= 4) {
        *prompt = "Advanced Firmware is enabled. Erase Advanced Firmware Block? Y/N";
        return FEATURE_ADV_FW_ENABLE;
    }
    if (type == 0) {
        *prompt = "PXE firmware is enabled. Erase PXE Block? Y/N";
        return FEATURE_PXE_ENABLE;
    }
    return 0;
}

/*
 * Writes the feature words into the manufacturing block as NVRAM holds it
 * now: the erases before rewrote its directory checksum byte and CRC, so a
 * copy read before them must not go back.
 */
int WriteEraseFeatures(const EraseFeatures& f) {
    if (!f.changed())
        return RC_SUCCESS;
    uint8_t block[NVRAM_MANUF_SIZE];
    if (util_nvmRead(NVRAM_MANUF_OFFSET, reinterpret_cast<uint32_t*>(block),
                     NVRAM_MANUF_SIZE / 4) != KV_OK) {
        util_print(kNvramReadFailed);
        return RC_NVRAM_READ;
    }
    NvramPutBe32(block + kPort0Feature - NVRAM_MANUF_OFFSET, f.word[0]);
    NvramPutBe32(block + kPort1Feature - NVRAM_MANUF_OFFSET, f.word[1]);
    NvramPutLe32(block + NVRAM_MANUF_CRC_SPAN,
                 ~Q5ComputeCrc32(block, NVRAM_MANUF_CRC_SPAN, 0xFFFFFFFFu));
    if (util_quitRequested())
        return RC_CLOSE_EVENT;
    if (util_nvmWrite(NVRAM_MANUF_OFFSET, reinterpret_cast<uint32_t*>(block),
                      NVRAM_MANUF_SIZE / 4) != KV_OK) {
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();
    UtilResetFWVersion();
    return RC_SUCCESS;
}

/* After the TPM area is gone the size words of the block are rewritten. */
int ResizeAfterTpmErase() {
    uint8_t block[NVRAM_MANUF_SIZE];
    if (util_nvmRead(NVRAM_MANUF_OFFSET, reinterpret_cast<uint32_t*>(block),
                     NVRAM_MANUF_SIZE / 4) != KV_OK) {
        util_print(kNvramReadFailed);
        return RC_NVRAM_READ;
    }
    if (nvSizeBurn(block, -1, -1, 0) == -1) {
        util_print("Update NVRAM size failed!\r\n");
        return RC_NVRAM_UPDATE;
    }
    return RC_SUCCESS;
}

enum EraseStep { ERASE_NEXT, ERASE_STOP };

/*
 * One entry of "erase". Bits are cleared in a tentative copy and kept only
 * when the entry is really erased, so a "no" leaves every erased entry with
 * its bit cleared and every kept entry with its bit as it was.
 */
int EraseOne(int index, bool single, EraseFeatures* f, EraseStep* step) {
    *step = ERASE_NEXT;
    uint8_t e[NVRAM_DIR_ENTRY_SIZE];
    if (util_nvmRead(NVRAM_DIR_OFFSET + index * NVRAM_DIR_ENTRY_SIZE,
                     reinterpret_cast<uint32_t*>(e), 3) != KV_OK) {
        util_print(kNvramReadFailed);
        return RC_NVRAM_READ;
    }
    uint32_t w1 = NvramGetBe32(e + 4);
    uint32_t type = DirEntryType(w1);
    bool interactive = !util_cmdLineMode();
    EraseFeatures next = *f;
    const char* prompt = nullptr;
    uint32_t bit = FeatureBitOf(type, &prompt);
    if (type == CODE_IMAGE_TPM && interactive) {
        bool yes = false;
        int rc = AskYesNo("Erase Zorlight Block? Y/N", &yes);
        if (rc == 0 && yes)
            rc = AskYesNo("Are you sure?", &yes);
        if (rc != 0)
            return rc;
        if (!yes) {
            *step = ERASE_STOP;
            return RC_SUCCESS;
        }
    }
    if (bit != 0) {
        int words = util_isDualPorts() ? 2 : 1;
        bool set = (next.word[0] & bit) || (words == 2 && (next.word[1] & bit));
        if (set && interactive) {
            bool yes = false;
            int rc = AskYesNo(prompt, &yes);
            if (rc != 0)
                return rc;
            if (!yes) {
                *step = ERASE_STOP;
                return RC_SUCCESS;
            }
        }
        if (set)
            for (int i = 0; i < words; i++)
                next.word[i] &= ~bit;
    }
    if (DirEntryWords(w1) == 0) {
        *f = next;
        if (single) {
            util_print("Entry %d is already empty\r\n", index);
            *step = ERASE_STOP;
        }
        return RC_SUCCESS;
    }
    util_print("Erase entry %d...\r\n", index);
    int rc = FwQz7DirErase((uint8_t)type, 1);
    if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND) {
        util_print("Directory erase failed!\r\n");
        return rc;
    }
    *f = next;
    if (type == CODE_IMAGE_TPM)
        return ResizeAfterTpmErase();
    return RC_SUCCESS;
}

} // namespace

int CmdErase(int argc, char** argv) {
    if (argc < 2) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (!util_curNic()->useNVRAM)
        return RefuseNoNvram();
    SbNvramKind kind = SB_KIND_LEGACY;
    int rc = util_isKirrow() ? RC_SUCCESS : sb_nvramKind(&kind);
    if (rc != RC_SUCCESS)
        return rc;
    if (util_isKirrow() || kind == SB_KIND_SW) {
        util_print("N/A to this device.\n");
        return RC_NOT_SUPPORTED;
    }
    rc = DriverAndNvramInfo();
    if (rc != RC_SUCCESS)
        return rc;
    int first = 0, last = 7;
    bool all = strcmp(argv[1], "all") == 0;
    if (all) {
        char dirWord[] = "dir";
        char* dirArgs[] = {dirWord, nullptr};
        rc = CmdDir(1, dirArgs);
        if (rc != RC_SUCCESS)
            return rc;
        if (!util_cmdLineMode()) {
            bool yes = false;
            rc = AskYesNo("Erase all NVRAM directory entries? (y/n)", &yes);
            if (rc != 0)
                return rc;
            if (!yes)
                return RC_SUCCESS;
        }
    } else {
        if (!IsValidRange(argv[1], 0, 7))
            return RC_USAGE;
        first = last = atoi(argv[1]);
    }
    uint8_t block[NVRAM_MANUF_SIZE];
    if (util_nvmRead(NVRAM_MANUF_OFFSET, reinterpret_cast<uint32_t*>(block),
                     NVRAM_MANUF_SIZE / 4) != KV_OK) {
        util_print(kNvramReadFailed);
        return RC_NVRAM_READ;
    }
    EraseFeatures f;
    f.word[0] = f.original[0] = NvramGetBe32(block + kPort0Feature - NVRAM_MANUF_OFFSET);
    f.word[1] = f.original[1] = NvramGetBe32(block + kPort1Feature - NVRAM_MANUF_OFFSET);
    if (!FwQz7DirValidBootCode()) {
        util_print("Directory is not supported by bootcode\r\n");
        return 28;
    }
    if (isBadQuarrixBootCode()) {
        util_print(BAD_QUARRIX_BOOTCODE_TEXT);
        return RC_BAD_QUARRIX_BOOTCODE;
    }
    for (int i = first; i <= last; i++) {
        EraseStep step = ERASE_NEXT;
        rc = EraseOne(i, !all, &f, &step);
        if (rc != RC_SUCCESS) {
            WriteEraseFeatures(f); /* keep what was erased consistent */
            return rc;
        }
        if (step == ERASE_STOP)
            break;
    }
    return WriteEraseFeatures(f);
}

/* ---- show and write ---------------------------------------------------------- */

/* A hexadecimal number ("0x" allowed) that runs to stop, which strtoull's
 * own skipping of blanks and signs would not make sure of. */
static bool HexUpTo(const char* text, char** stop) {
    const char* digits = (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? text + 2 : text;
    if (!isxdigit(static_cast<unsigned char>(*digits)))
        return false;
    errno = 0;
    strtoull(text, stop, 16);
    return errno == 0;
}

int checkRange(int index, int argc, char** argv, uint64_t* start, uint64_t* length) {
    *start = 0;
    *length = 0;
    if (index >= argc)
        return index;
    char* cursor = nullptr;
    /* a word that is not a number is no range (length 0: refused with 2) */
    if (!HexUpTo(argv[index], &cursor) || (*cursor != 0 && *cursor != '-'))
        return index;
    *start = strtoull(argv[index], &cursor, 16);
    *length = 1;
    bool more = true;
    if (*cursor == 0) {
        index++;
        more = index < argc;
        if (more)
            cursor = argv[index];
    }
    if (more) {
        bool end = false;
        if (*cursor == '-') {
            end = true;
            cursor++;
            if (*cursor == 0) {
                index++;
                more = index < argc;
                if (more)
                    cursor = argv[index];
            }
        }
        if (more) {
            char* stop = nullptr;
            if (!HexUpTo(cursor, &stop) || *stop != 0) {
                *length = 0;
                return index;
            }
            uint64_t v = strtoull(cursor, nullptr, 16);
            if (!end)
                *length = v;
            else
                *length = v >= *start ? v - *start + 1 : 1;
            index++;
        }
    }
    if (*length == 0)
        return index;
    if (*length > UINT64_MAX - 8)
        *length = UINT64_MAX - 8; /* still refused by the size check, never wrapped */
    /* the range covers every byte asked for: the bytes before the start
     * within its word join it */
    *length += *start % 4;
    *start -= *start % 4;
    *length = (*length + 3) & ~3ull;
    return index;
}

namespace {

/* Steps shared by show and write once the range is known. */
int CheckRawRange(uint64_t start, uint64_t length) {
    int rc = DriverCheck();
    if (rc != RC_SUCCESS)
        return rc;
    rc = NeedNvramSize();
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t size = util_curNic()->nvramSize;
    if (start + length < start || start + length > size) {
        util_print("Request address range is larger than NVRAM size(%08X)\r\n", size);
        return RC_USAGE;
    }
    return util_showNVRAMmode();
}

} // namespace

int CmdSeRead(int argc, char** argv) {
    if (argc < 2) {
        util_print(kParamError);
        return RC_USAGE;
    }
    uint64_t start = 0, length = 0;
    checkRange(1, argc, argv, &start, &length);
    if (length == 0)
        return RC_USAGE;
    if (!util_curNic()->useNVRAM)
        return RefuseNoNvram();
    int rc = CheckRawRange(start, length);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t* buf = static_cast<uint32_t*>(AllocWrapper((uint32_t)length));
    if (buf == nullptr) {
        LogPrnt(gpNvm->m_global_vars.pReturnCode, RC_NO_MEMORY, 0,
                "CmdSeRead: pBuf allocation failed!\n");
        return RC_NO_MEMORY;
    }
    if (util_nvmRead((uint32_t)start, buf, (uint32_t)(length / 4)) != KV_OK) {
        util_print(kNvramReadFailed);
        rc = RC_NVRAM_READ;
    } else {
        util_print_tabular((uint32_t)start, (uint32_t)(start + length - 1), buf);
    }
    FreeWrapper(buf);
    return rc;
}

int CmdSeWrite(int argc, char** argv) {
    if (argc < 3) {
        util_print(kParamError);
        return RC_USAGE;
    }
    uint64_t start = 0, length = 0;
    int next = checkRange(1, argc, argv, &start, &length);
    if (length == 0 || next >= argc)
        return RC_USAGE;
    if (!util_curNic()->useNVRAM)
        return RefuseNoNvram();
    char* stop = nullptr;
    if (!HexUpTo(argv[next], &stop) || *stop != 0 ||
        strtoull(argv[next], nullptr, 16) > 0xFFFFFFFFull) {
        util_print("Invalid value %s: a hexadecimal number of up to 32 bits is needed.\r\n",
                   argv[next]);
        return RC_USAGE;
    }
    uint32_t value = SwapByteU32((uint32_t)strtoul(argv[next], nullptr, 16));
    int rc = CheckRawRange(start, length);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t words = (uint32_t)(length / 4);
    uint32_t* buf = static_cast<uint32_t*>(AllocWrapper((uint32_t)length));
    if (buf == nullptr) {
        LogPrnt(gpNvm->m_global_vars.pReturnCode, RC_NO_MEMORY, 0,
                "CmdSeWrite: pBuf allocation failed!\n");
        return RC_NO_MEMORY;
    }
    if (isBadQuarrixBootCode()) {
        util_print(BAD_QUARRIX_BOOTCODE_TEXT);
        FreeWrapper(buf);
        return RC_BAD_QUARRIX_BOOTCODE;
    }
    for (uint32_t i = 0; i < words; i++)
        buf[i] = value;
    util_print("Write data 0x%X to offset 0x%X", value, (uint32_t)start);
    util_print("-0x%X", (uint32_t)(start + length - 1));
    util_print("\r\n");
    if (util_quitRequested()) {
        FreeWrapper(buf);
        return RC_CLOSE_EVENT;
    }
    rc = RC_SUCCESS;
    if (util_nvmWrite((uint32_t)start, buf, words) != KV_OK) {
        UtilUpdateFWFail();
        rc = RC_NVRAM_UPDATE;
    }
    FreeWrapper(buf);
    return rc;
}

/* ==== end of NVRAM commands ================================================ */

/* ==== asfcfg: the ASF configuration table editor ============================= */

#include <stddef.h>

#include "asf.h"

namespace {

const char kExitUnsaved[] = "\r\nExit...without saving... \r\n";
/* The working buffer; a table uses at most its first 552 bytes. */
const uint32_t kAsfWorkBytes = 16 * 1024;
const size_t kAsfNameMax = 80;

struct AsfCfgRun {
    uint8_t* table = nullptr; /* kAsfWorkBytes, zeroed */
    uint8_t manuf[NVRAM_MANUF_SIZE];
    int changed = 0;
    char fileName[kAsfNameMax + 1] = "";
    ~AsfCfgRun() { FreeWrapper(table); }
};

int ReadManuf(uint8_t* block) {
    if (util_nvmRead(NVRAM_MANUF_OFFSET, reinterpret_cast<uint32_t*>(block),
                     NVRAM_MANUF_SIZE / 4) != KV_OK) {
        util_print(kNvramReadFailed);
        return RC_NVRAM_READ;
    }
    return RC_SUCCESS;
}

/* No table entry yet: the version to create, or a refusal. */
int AsfNewVersion(int* version) {
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_ASF_INIT, &index);
    if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND) {
        util_print("Find ASF init image failed!\r\n");
        return rc;
    }
    if (rc == RC_DIR_NOT_FOUND) {
        if (!util_cmdLineMode()) {
            bool abort = false;
            rc = AskYesNo("WARNING: ASF firmware is not loaded in NVRAM. ABORT? Y/N", &abort);
            if (rc != RC_SUCCESS)
                return rc;
            if (abort)
                return 44;
        }
        *version = 6;
        return RC_SUCCESS;
    }
    *version = findasfcfgtablever();
    if (*version <= 4) {
        util_print("Can not determine which version of ASFCFG to configure\r\n");
        return RC_NVRAM_READ;
    }
    return RC_SUCCESS;
}

void AsfDefault(int version, uint8_t* table) {
    if (version == 4)
        asf_default_data_struct_v4(table);
    else if (version == 5)
        asf_default_data_struct_v5(table);
    else
        asf_default_data_struct_v6(table);
}

/* The stored entry into the working buffer; refuses an entry the buffer
 * cannot hold. */
int AsfLoad(const _KV_FW_MEDIA_CODE_OFFSET_REGION& entry, uint8_t* table) {
    uint32_t bytes = DirEntryBytes(entry.typeLength);
    if (bytes > kAsfWorkBytes) {
        util_print("ASF configuration entry of %lu bytes is larger than %lu bytes\r\n",
                   (unsigned long)bytes, (unsigned long)kAsfWorkBytes);
        return RC_NVRAM_READ;
    }
    util_print("loading data from NVRAM\r\n");
    if (util_nvmRead(entry.offset, reinterpret_cast<uint32_t*>(table), bytes / 4) != KV_OK) {
        util_print(kNvramReadFailed);
        return RC_NVRAM_READ;
    }
    uint8_t version = table[ASF_OFF_VERSION];
    if (version < 4 || version > 6) {
        util_print("Unsupport ASF version %u!\r\n", version);
        return RC_NVRAM_READ;
    }
    /* a size field beyond what was read leaves no place for the CRC */
    if (!asf_table_fits(table, bytes)) {
        util_print("ASF configuration table size %lu does not fit its %lu-byte entry\r\n",
                   (unsigned long)asf_table_size(table), (unsigned long)bytes);
        return RC_NVRAM_READ;
    }
    return RC_SUCCESS;
}

/* Finds or creates the table (steps of the entry lookup, then the CRC and
 * element-length checks). */
int AsfFindOrCreate(AsfCfgRun* run) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(CODE_IMAGE_ASF_CFG, &entry, &index);
    if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND) {
        util_print("Find ASF image failed!\r\n");
        return rc;
    }
    bool present = rc == RC_SUCCESS;
    int version = 0;
    if (!present) {
        rc = AsfNewVersion(&version);
        if (rc != RC_SUCCESS)
            return rc;
    } else {
        uint8_t head[16];
        if (util_nvmRead(entry.offset, reinterpret_cast<uint32_t*>(head), 4) != KV_OK) {
            util_print(kNvramReadFailed);
            return RC_NVRAM_READ;
        }
        if (memcmp(head, ASF_SMQ_CFG_MAGIC, 4) == 0) {
            util_print("ERROR: ASF Config Table is not loaded in NVRAM\r\n");
            return 44;
        }
    }
    run->table = static_cast<uint8_t*>(AllocWrapper(kAsfWorkBytes));
    if (run->table == nullptr) {
        LogPrnt(gpNvm->m_global_vars.pReturnCode, RC_NO_MEMORY, 0,
                "CmdAsfCfg: asf allocation failed!\n");
        return RC_NO_MEMORY;
    }
    memset(run->table, 0, kAsfWorkBytes);
    run->changed = 1;
    if (!present) {
        AsfDefault(version == 5 ? 5 : 6, run->table);
        return RC_SUCCESS;
    }
    rc = AsfLoad(entry, run->table);
    run->changed = 0;
    return rc;
}

int AsfCheck(AsfCfgRun* run) {
    uint8_t* t = run->table;
    if (!asf_crc_ok(t)) {
        bool reinit = true;
        if (!util_cmdLineMode()) {
            int rc = AskYesNo("Checksum Error, Do you want to re-initialize?(y/n)", &reinit);
            if (rc != RC_SUCCESS)
                return rc;
        }
        if (reinit) {
            AsfDefault(t[ASF_OFF_VERSION], t);
            run->changed = 1;
        }
    }
    if (t[18] != 0 && t[ASF_OFF_ALERT_ELEM_LEN] != 12) {
        util_print("AlertArrayElementLength must be %d per spec, updating\r\n", 12);
        t[ASF_OFF_ALERT_ELEM_LEN] = 12;
        run->changed = 1;
    }
    if (t[116] != 0 && t[ASF_OFF_RCTL_ELEM_LEN] != 4) {
        util_print("RCtlArrayElementLength must be %d per spec, updating\r\n", 4);
        t[ASF_OFF_RCTL_ELEM_LEN] = 4;
        run->changed = 1;
    }
    return RC_SUCCESS;
}

bool AsfHasAsf20(const uint8_t* table) {
    return util_isSarnetx() && table[ASF_OFF_VERSION] > 5;
}

void AsfMenu(const AsfCfgRun& run) {
    util_print("\r\n");
    util_print("0.  Save to file %s\r\n", run.fileName);
    util_print("1.  ASF Settings\r\n");
    util_print("2.  ASF Alert Info\r\n");
    util_print("3.  ASF Alert Data for Legacy Sensors\r\n");
    util_print("4.  ASF Remote Control Data\r\n");
    util_print("5.  ASF Capabilities Supported\r\n");
    util_print("6.  ASF SMBus Addresses\r\n");
    util_print(AsfHasAsf20(run.table) ? "7.  ASF 2.0 (Secure RMCP)\r\n" : "7.  Reserved\r\n");
    util_print("8.  Smbus Init Data\r\n");
    util_print("9.  Save and Exit\r\n");
    util_print("10. Exit without Saving\r\n\r\n");
    util_print("Enter your choice -> ");
}

/* 0 with the line, or the input's code. */
int ReadInputLine(char* buffer, char** line) {
    if (gpNvm->GetUserInput == nullptr)
        return RC_NOT_SUPPORTED;
    *line = nullptr;
    int rc = gpNvm->GetUserInput(buffer, line);
    if (rc == RC_SUCCESS && (*line == nullptr || util_quitRequested()))
        rc = RC_CLOSE_EVENT;
    if (rc == RC_SUCCESS) {
        size_t n = strlen(*line);
        while (n > 0 && ((*line)[n - 1] == '\r' || (*line)[n - 1] == '\n'))
            (*line)[--n] = '\0';
    }
    return rc;
}

/* Item 0. Only an input failure is returned; a failed write is reported and
 * the menu goes on. */
int AsfSaveToFile(AsfCfgRun* run) {
    if (run->fileName[0] == '\0') {
        util_print("Enter filename -> ");
        char buffer[128];
        char* line = nullptr;
        int rc = ReadInputLine(buffer, &line);
        if (rc != RC_SUCCESS)
            return rc;
        snprintf(run->fileName, sizeof(run->fileName), "%s", line);
        if (run->fileName[0] == '\0')
            return RC_SUCCESS;
    }
    asf_set_crc(run->table);
    /* the file holds the ASF 2.0 keys: readable by its owner only */
    util_writeBin(run->fileName, run->table, asf_table_size(run->table));
    return RC_SUCCESS;
}

/* Item 9: the table, then the manufacturing block as it now stands in
 * NVRAM with only the SMBus bytes of the run put in. */
int AsfSaveToNvram(AsfCfgRun* run) {
    uint8_t* t = run->table;
    uint32_t size = asf_table_size(t);
    util_print("Calculating checksum (%u bytes)...\r\n", size - 4);
    asf_set_crc(t);
    util_print("Saving ASF configuration table (version %d) to NVRAM...\r\n", t[ASF_OFF_VERSION]);
    int rc = FwQz7DirWrite(CODE_IMAGE_ASF_CFG, t, size, 0, 0, 0, 1);
    if (rc != RC_SUCCESS) {
        util_print("Write ASFCFG failed!\r\n");
        return rc;
    }
    /* the directory write may have changed the block's checksum byte */
    uint8_t block[NVRAM_MANUF_SIZE];
    rc = ReadManuf(block);
    if (rc != RC_SUCCESS)
        return rc;
    const size_t a1 = offsetof(_KV_FW_MEDIA_MANUFACT_REGION, smbusAddr1);
    const size_t a2 = offsetof(_KV_FW_MEDIA_MANUFACT_REGION, smbusAddr2);
    block[a1] = run->manuf[a1];
    block[a2] = run->manuf[a2];
    NvramPutLe32(block + NVRAM_MANUF_CRC_SPAN,
                 ~Q5ComputeCrc32(block, NVRAM_MANUF_CRC_SPAN, 0xFFFFFFFFu));
    if (util_nvmWrite(NVRAM_MANUF_OFFSET, reinterpret_cast<uint32_t*>(block),
                      NVRAM_MANUF_SIZE / 4) != KV_OK) {
        UtilUpdateFWFail();
        return RC_NVRAM_UPDATE;
    }
    memcpy(&util_curNic()->eepromInfo.manufact, block, NVRAM_MANUF_SIZE);
    UtilUpdateFWPassed();
    util_print("done\r\n");
    return RC_SUCCESS;
}

/* One sub-editor; 0 or its failure code. */
int AsfEdit(AsfCfgRun* run, int item) {
    uint8_t* t = run->table;
    uint8_t version = t[ASF_OFF_VERSION];
    int changed = 0;
    int rc = RC_SUCCESS;
    switch (item) {
    case 1:
        rc = cfg_asfmisc(&changed, t, run->manuf, util_isDualPorts());
        break;
    case 2:
        rc = cfg_asfinfo(&changed, t + 4);
        break;
    case 3:
        rc = cfg_asfalert(&changed, t + 16);
        break;
    case 4:
        rc = cfg_asfrctl(&changed, t + 116);
        break;
    case 5:
        rc = version == 6 ? cfg_asfcaps(&changed, t + 152) : cfg_asfrmcp(&changed, t + 152);
        break;
    case 6:
        rc = cfg_asfaddr(&changed, t + 172);
        break;
    case 7:
        if (!AsfHasAsf20(t))
            return RC_SUCCESS;
        rc = cfg_asf20(&changed, t);
        break;
    case 8:
        rc = cfg_smbInitData(&changed, t + (version == 4 ? 232 : 264));
        break;
    default:
        return RC_SUCCESS;
    }
    if (rc == RC_SUCCESS)
        run->changed |= changed;
    return rc;
}

/* The menu until a save, an exit or a failure. */
int AsfMenuLoop(AsfCfgRun* run) {
    for (;;) {
        AsfMenu(*run);
        char buffer[128];
        char* line = nullptr;
        if (ReadInputLine(buffer, &line) != RC_SUCCESS) {
            util_print(kExitUnsaved);
            return RC_CLOSE_EVENT;
        }
        char* p = line;
        char c = skipSpaces(&p);
        if (c < '0' || c > '9')
            continue;
        long item = strtol(p, nullptr, 10);
        if (item > 10)
            continue;
        int rc = RC_SUCCESS;
        if (item == 0) {
            rc = AsfSaveToFile(run);
        } else if (item == 9) {
            return run->changed ? AsfSaveToNvram(run) : RC_SUCCESS;
        } else if (item == 10) {
            if (!run->changed || util_cmdLineMode())
                return RC_SUCCESS;
            bool leave = false;
            rc = AskYesNo("Data Changed!, Do you want to exit without saving data?(y/n)", &leave);
            if (rc != RC_SUCCESS)
                return rc;
            if (leave)
                return RC_SUCCESS;
            continue;
        } else {
            rc = AsfEdit(run, (int)item);
        }
        if (rc != RC_SUCCESS) {
            util_print(kExitUnsaved);
            return rc;
        }
    }
}

} // namespace

int CmdAsfCfg(int argc, char** argv) {
    (void)argv;
    if (argc > 1) {
        util_print(kParamError);
        return RC_USAGE;
    }
    _NIC_INFO* nic = util_curNic();
    if (nic->useNVRAM != 1)
        return RefuseNoNvram();
    int rc = DriverAndNvramInfo();
    if (rc != RC_SUCCESS)
        return rc;
    if (!asf_supported()) {
        util_print("Cannot supported ASF on this chip\r\n");
        return 24;
    }
    if (!FwQz7DirValidBootCode()) {
        util_print("Directory is not supported by bootcode\r\n");
        return 23;
    }
    AsfCfgRun run;
    rc = ReadManuf(run.manuf);
    if (rc == RC_SUCCESS)
        rc = AsfFindOrCreate(&run);
    if (rc == RC_SUCCESS)
        rc = AsfCheck(&run);
    if (rc == RC_SUCCESS)
        rc = AsfMenuLoop(&run);
    return rc;
}

/* ==== end of asfcfg =========================================================== */

/* ==== secfg: the legacy NVRAM head editor ==================================== */

#include "Vpd.h"

namespace {

const char* const pxe_link_speed[] = {"Auto",  "10HD",   "10FD",   "100HD",
                                      "100FD", "1000HD", "1000FD", "Auto"};
const char* const voltage_str[] = {"1.3V", "1.8V", "Unknown", "Unknown"};
const char* const phyled_mode_str[] = {"Unspecified", "Triple Link", "Link/Speed", "Unknown"};
const char* const Phyled_Mode_Str[] = {
    "Mac Mode",        "Phy Mode1",           "Phy Mode2", "Shared Traffic/Link LED",
    "Rolvik Mac Mode", "Wireless Compo Mode", "Unknown",   ""};
const char* const PSM_Str[] = {"No", "Yes"};

const char* enableStr(uint32_t bit) {
    return bit ? "Enabled" : "Disabled";
}
const char* yesStr(uint32_t bit) {
    return bit ? "Yes" : "No";
}

/* Head offsets of the editor's fields. */
enum : uint32_t {
    SE_MAC0 = 126,
    SE_PART_NUMBER = 132,
    SE_PART_REV = 148,
    SE_DEVICE_ID = 160,
    SE_VENDOR_ID = 162,
    SE_SUBSYS_ID = 164,
    SE_SUBVENDOR_ID = 166,
    SE_SMBUS2 = 170,
    SE_SMBUS1 = 171,
    SE_POWER_DISS = 188,
    SE_POWER_CONS = 192,
    SE_MAC1 = 206,
    SE_HOTPLUG0 = 224,
    SE_HOTPLUG1 = 228,
    SE_SERDES0 = 236,
    SE_SERDES1 = 238,
    SE_HOTPLUG2 = 244,
    SE_HOTPLUG3 = 248,
    SE_VPD = 256,
};

/* The five configuration words and where they live in the head. */
enum { W196, W200, W212, W216, W220, SE_WORDS };
const uint32_t kWordAt[SE_WORDS] = {196, 200, 212, 216, 220};

uint32_t Bits(uint32_t w, int hi, int lo) {
    return (w >> lo) & ((1u << (hi - lo + 1)) - 1);
}
void SetBits(uint32_t* w, int hi, int lo, uint32_t v) {
    uint32_t mask = ((1u << (hi - lo + 1)) - 1) << lo;
    *w = (*w & ~mask) | ((v << lo) & mask);
}
void SetBit(uint32_t* w, int bit, bool on) {
    SetBits(w, bit, bit, on ? 1 : 0);
}

uint16_t GetBe16(const uint8_t* p) {
    return (uint16_t)(p[0] << 8 | p[1]);
}
void PutBe16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

/* The working copies of one run; "cancel" drops them. */
struct SeCfg {
    uint8_t head[NVRAM_HEAD_SIZE];
    uint32_t w[SE_WORDS];
    VpdInfo vpd;
    bool asfRead = false; /* the table copy below was read */
    bool asfValid = false;
    uint8_t asf[ASF_TABLE_MAX_SIZE];
    bool secondary = false;
    bool reboot = false;
    bool asfFw = false, ipmiFw = false, smqFw = false;

    uint32_t* F() { return &w[secondary ? W212 : W196]; }
    uint32_t* C() { return &w[secondary ? W216 : W200]; }
    uint32_t* S() { return &w[W220]; }
    /* the other port's feature word */
    uint32_t* OtherF() { return &w[secondary ? W196 : W212]; }
    bool TTMode() const { return secondary && Bits(w[W200], 11, 10) == 3 && !util_cmdLineMode(); }
};

int WaitMsg(const char* text) {
    if (gpNvm->scrn_dispWait == nullptr)
        return RC_NOT_SUPPORTED;
    return gpNvm->scrn_dispWait(0, "%s", text);
}

/* A question: 0 with *yes, or the prompt's failure. */
int Ask(const char* prompt, bool* yes) {
    if (gpNvm->scrn_yes_no == nullptr)
        return RC_NOT_SUPPORTED;
    return AskYesNo(prompt, yes);
}

/* As Ask, but command-line mode answers yes without asking. */
int AskOrYes(const char* prompt, bool* yes) {
    *yes = true;
    return util_cmdLineMode() ? RC_SUCCESS : Ask(prompt, yes);
}

} // namespace

int show_Range(uint32_t level, int maximum) {
    if (gpNvm->scrn_dispWait == nullptr)
        return RC_NOT_SUPPORTED;
    return gpNvm->scrn_dispWait(level, "Range is 0..%d", maximum);
}

int IsDualPort(int* ok) {
    *ok = util_isDualPorts() ? 1 : 0;
    return *ok ? RC_SUCCESS : WaitMsg("This option is for Eskel, Gorran, Elvar and Hesket only");
}

int illegalWoLSetting(int* answer, const uint32_t words[2]) {
    *answer = 0;
    if (!util_isEskel())
        return RC_SUCCESS;
    for (int i = 0; i < 2; i++)
        if (Bits(words[i], 0, 0) == 0 || Bits(words[i], 22, 22) || Bits(words[i], 25, 25))
            return RC_SUCCESS;
    bool yes = true;
    int rc = AskOrYes("Both WoL speed should not be 100mps in NIC, use it anyway?(y/n)", &yes);
    if (rc == RC_SUCCESS)
        *answer = yes ? 0 : 1;
    return rc;
}

namespace {

/* The WoL speed check on the two ports' feature words; *declined set. */
int WoLCheck(SeCfg* s, bool* declined) {
    uint32_t words[2] = {s->w[W196], s->w[W212]};
    int answer = 0;
    int rc = illegalWoLSetting(&answer, words);
    *declined = answer != 0;
    return rc;
}

/* ---- pages -------------------------------------------------------------- */

void ShowPage1(SeCfg* s) {
    const uint8_t* h = s->head;
    const uint8_t* mac = h + (s->secondary ? SE_MAC1 : SE_MAC0);
    uint32_t F = *s->F(), C = *s->C();
    util_print(" 1. MAC Address                                  : ");
    util_print("%02x:%02x:%02x:%02x:%02x:%02x\r\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    util_print(" 2. Power Dissipated (D3:D2:D1:D0)               : %d:%d:%d:%d\r\n",
               h[SE_POWER_DISS], h[SE_POWER_DISS + 1], h[SE_POWER_DISS + 2], h[SE_POWER_DISS + 3]);
    util_print(" 3. Power Consumed (D3:D2:D1:D0)                 : %d:%d:%d:%d\r\n",
               h[SE_POWER_CONS], h[SE_POWER_CONS + 1], h[SE_POWER_CONS + 2], h[SE_POWER_CONS + 3]);
    util_print(" 4. Vendor ID                                    : %04X\r\n",
               GetBe16(h + SE_VENDOR_ID));
    util_print(" 5. Vendor Device ID                             : %04X\r\n",
               GetBe16(h + SE_DEVICE_ID));
    util_print(" 6. Subsystem Vendor ID                          : %04X\r\n",
               GetBe16(h + SE_SUBVENDOR_ID));
    util_print(" 7. Subsystem Device ID                          : %04X\r\n",
               GetBe16(h + SE_SUBSYS_ID));
    util_print(" 8. PXE (does not apply to PXE in system ROM)\r\n");
    util_print("                     { Enable(1), Disable(2) }   : %s\r\n",
               enableStr(Bits(F, 1, 1)));
    if (util_curNic()->adapter.deviceKind == 4) {
        util_print(" 9. PXE Link Speed { Auto(0),1000FD(6) }     : %s\r\n",
                   pxe_link_speed[Bits(F, 4, 2)]);
    } else {
        util_print(" 9. PXE Link Speed { Auto(0),10HD(1),10FD(2)\r\n");
        util_print("                     100HD(3),100FD(4) }     : %s\r\n",
                   pxe_link_speed[Bits(F, 4, 2)]);
    }
    util_print("10. Magic Packet WoL { Enable(1), Disable(2) }   : %s\r\n",
               enableStr(Bits(F, 0, 0)));
    util_print("11. Product Name : %s\r\n", s->vpd.productName);
    util_print("12. Part Number                                  : %s\r\n", s->vpd.partNumber);
    util_print("13. Engineering Change                           : %s\r\n",
               s->vpd.engineeringChange);
    util_print("14. Serial Number                                : %s\r\n", s->vpd.serialNumber);
    util_print("15. Manufacturing ID                             : %s\r\n", s->vpd.manufacturerId);
    util_print("16. Asset Tag                                    : %s\r\n", s->vpd.assetTag);
    char r0 = h[SE_PART_REV] < 32 ? ' ' : (char)h[SE_PART_REV];
    char r1 = h[SE_PART_REV + 1] < 32 ? ' ' : (char)h[SE_PART_REV + 1];
    util_print("17. Part Revision                                : %c%c\r\n", r0, r1);
    if (util_isBresk())
        util_print("18. Voltage  { 1.3V(0), 1.8V(1) }                : %s\r\n",
                   voltage_str[Bits(s->w[W200], 1, 0)]);
    util_print("19. Force PCI Mode { Enable(1),Disable(2) }      : %s\r\n",
               enableStr(Bits(s->w[W196], 6, 6)));
    if (!util_isDunmar_or_later()) {
        util_print("21. Led Mode { TripleLink(1), Link/Speed(2) }    : %s\r\n",
                   phyled_mode_str[Bits(C, 3, 2)]);
    } else if (util_isSarnetx()) {
        uint32_t k = Bits(C, 16, 15) != 0 ? Bits(C, 16, 15) + 2 : Bits(C, 3, 2);
        util_print("21. Led Mode { Mac (0), Phy1 (1), Phy2 (2),\r\n");
        util_print("               Rolvik Mac (3), SharedTraffic (4),\r\n");
        util_print("               Wireless Combo (5) }              : %s\r\n", Phyled_Mode_Str[k]);
    } else {
        util_print("21. Led Mode {Mac Mode(0) Phy Mode1 (1), Phy Mode2 (2)}\r\n");
        util_print("                                                 : %s\r\n",
                   Phyled_Mode_Str[Bits(C, 3, 2)]);
    }
}

void ShowPage2(SeCfg* s) {
    uint32_t F = *s->F(), S = *s->S(), w200 = s->w[W200], w196 = s->w[W196];
    util_print("23. Max PCI Retry {0-7, 8=auto}                  : %d\r\n",
               Bits(w200, 6, 6) ? (int)Bits(w200, 9, 7) : 8);
    util_print("24. Advanced Firmware Feature (ASF/IPMI/SMQ) \r\n");
    util_print("                       { Enable(1), Disable(2) } : %s\r\n",
               enableStr(Bits(F, 7, 7)));
    util_print("25. Dual MAC mode {Normal(0), MAC_B only(1), MAC_A only(2),\n\r\n");
    util_print("     XBAR(3), swap(4), swapXBAR(7) Eskel B0 only} : %d\r\n",
               (int)(Bits(w200, 11, 10) + 4 * Bits(S, 0, 0)));
    util_print("26. OBR Boot Protocol {PXE(0), RPL(1), BOOTP(2)} : %d\r\n", (int)Bits(F, 21, 20));
    util_print("27. OBR Bootstrap Type {Auto(0), BBS(1), Int18(2), \r\n");
    util_print("                                 Int19(3)}       : %d\r\n", (int)Bits(F, 15, 14));
    util_print("28. OBR Delay Time (0-15)                        : %d\r\n", (int)Bits(F, 19, 16));
    util_print("29. Expansion ROM size (does not apply to PXE in system ROM)\r\n");
    util_print("    { 64k(0), 128k(1), 256k(2), 512k(3), 1M(4),   \r\n");
    util_print("                   2M(5),4M(6), 8M(7), 16M(8) }  : %d\r\n", (int)Bits(w196, 11, 8));
    util_print("30. Design Type: {NIC(0), LOM(1)}                : %s\r\n",
               Bits(w196, 22, 22) ? "LOM" : "NIC");
    util_print("31. Read only VPD Vendor Specific Data (V0)      : %s\r\n", s->vpd.vendorV0);
    util_print("32. Read/Write VPD Vendor Specific Data (V1)     : %s\r\n", s->vpd.vendorV1);
    util_print("33. Reversed Nway {No(0), Yes(1)}                : %s\r\n",
               PSM_Str[Bits(w200, 12, 12)]);
    util_print("34. Limit WoL Speed to 10 {No(0), Yes(1)}        : %s\r\n",
               yesStr(Bits(F, 25, 25)));
    util_print("35. Fiber WoL Capable {No(0), Yes(1)}            : %s\r\n", yesStr(Bits(S, 2, 2)));
    util_print("36. Clock-Run Setting {Disable(0), Enable(1)}    : %s\r\n",
               enableStr(Bits(w200, 13, 13)));
    util_print("37. Enable PHY Auto Powerdown {No(0), Yes(1)}    : %s\r\n",
               yesStr(Bits(w200, 14, 14)));
    util_print("38. Disable PowerSaving capability {No(0),Yes(1)}: %s\r\n", yesStr(Bits(S, 3, 3)));
    util_print("39. Hide OBR Setup Prompt {Disable(0), Enable(1)}: %s\r\n",
               enableStr(Bits(F, 12, 12)));
    util_print("40. OBR Setup Hot Key {Ctrl-S(0), Ctrl-B(1)}     : %d\r\n", (int)Bits(F, 13, 13));
}

bool HotPlugChip() {
    return util_isSarnetxCx() || util_isYsolt();
}

void ShowPage3(SeCfg* s) {
    const uint8_t* h = s->head;
    if (util_isFendry_only()) {
        util_print("41. Capacitive Coupling (Fendry only)\r\n");
        util_print("            {Disable(0), Enable(1)}              : %s\r\n",
                   enableStr(Bits(s->w[W200], 17, 17)));
    }
    if (util_isEskel()) {
        util_print("42. SERDES TX Drvr Pre-Emp - Primary (Eskel only) : %04x\r\n",
                   GetBe16(h + SE_SERDES0));
        util_print("43. SERDES TX Drvr Pre-Emp - Second  (Eskel only) : %04x\r\n",
                   GetBe16(h + SE_SERDES1));
        util_print("44. SERDES TX Drvr Pre-Emp - ENABLE  (Eskel only)\r\n");
        util_print("            {Disable(0), Enable(1)}              : %s\r\n",
                   enableStr(Bits(s->w[W200], 18, 18)));
    }
    if (HotPlugChip()) {
        util_print("46. Encoded Hot Plug Power Value 1 & 2 For NIC   : %08X\r\n",
                   NvramGetBe32(h + SE_HOTPLUG0));
        util_print("47. Encoded Hot Plug Power Value 3 & 4 For NIC   : %08X\r\n",
                   NvramGetBe32(h + SE_HOTPLUG1));
        util_print("48. Encoded Hot Plug Power Value 5 & 6 For NIC   : %08X\r\n",
                   NvramGetBe32(h + SE_HOTPLUG2));
        util_print("49. Encoded Hot Plug Power Value 7 & 8 For NIC   : %08X\r\n",
                   NvramGetBe32(h + SE_HOTPLUG3));
        uint32_t hp = Bits(*s->S(), 6, 4);
        util_print("50. Hot Plug Power {Disable(0), Enable(1)}       : %s\r\n",
                   hp == 0   ? "Unsupported"
                   : hp <= 2 ? "Disable"
                             : "Enable");
    }
    if (s->asfFw || s->ipmiFw)
        util_print("51. Pri. Port SMB Address (ASF/IPMI)             : %02X\r\n", h[SE_SMBUS1]);
    if (util_isDualPorts() && s->ipmiFw)
        util_print("52. Sec. Port SMB Address (IPMI)                 : %02X\r\n", h[SE_SMBUS2]);
    else
        s->head[SE_SMBUS2] = 0;
}

/* ---- entries ------------------------------------------------------------ */

/* Up to count numbers separated by ":" in the base; true only when all of
 * them were given. */
bool Numbers(const char* text, int base, uint32_t* out, int count) {
    const char* p = text;
    for (int i = 0; i < count; i++) {
        char* end = nullptr;
        unsigned long v = strtoul(p, &end, base);
        if (end == p)
            return false;
        out[i] = (uint32_t)v;
        p = end;
        if (i + 1 < count) {
            if (*p != ':')
                return false;
            p++;
        }
    }
    return true;
}

void EntryBytes(uint8_t* dst, const char* text, int base, int count) {
    uint32_t n[6];
    if (!Numbers(text, base, n, count))
        return; /* a short entry changes nothing */
    for (int i = 0; i < count; i++)
        dst[i] = (uint8_t)n[i];
}

void EntryId(SeCfg* s, uint32_t at, const char* text) {
    uint32_t v = (uint32_t)strtoul(text, nullptr, 16) & 0xFFFF;
    if (v != GetBe16(s->head + at))
        s->reboot = true;
    PutBe16(s->head + at, v);
}

/* A VPD text of at most size - 1 characters. The fields share the 256
 * bytes of the VPD area: an entry that would push V0 or YB out of it is
 * ignored like an over-long text, so a save never drops them unseen. True
 * when stored. */
bool EntryText(SeCfg* s, char* field, size_t size, const char* text) {
    if (strlen(text) >= size)
        return false;
    VpdInfo before = s->vpd;
    snprintf(field, size, "%s", text);
    const char* lost = nullptr;
    if (!vpd_fits(&s->vpd, &lost) && vpd_fits(&before, &lost)) {
        s->vpd = before;
        return false;
    }
    return true;
}

/* A 0..max entry into bits hi..lo of the word, else the range message. */
int EntryRange(uint32_t* w, int hi, int lo, unsigned long v, int max) {
    if (v > (unsigned long)max)
        return show_Range(0, max);
    SetBits(w, hi, lo, (uint32_t)v);
    return RC_SUCCESS;
}

const char kTTModePxe[] =
    "TTMode: PXE should not be enabled on secondary port, enable anyway?(y/n)";

/* Asks when the condition holds; true to go on, false when the user
 * declined or the prompt failed (*rc its result). */
bool GoOn(bool ask, const char* prompt, int* rc) {
    bool yes = true;
    *rc = ask ? Ask(prompt, &yes) : RC_SUCCESS;
    return *rc == RC_SUCCESS && yes;
}

int EntryPxe(SeCfg* s, unsigned long v) {
    if (v == 2)
        SetBit(s->F(), 1, false);
    int rc = RC_SUCCESS;
    if (v != 1 || !GoOn(s->TTMode(), kTTModePxe, &rc))
        return rc;
    int index = 0;
    rc = FwQz7DirFind(CODE_IMAGE_OBR, &index);
    if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND) {
        util_print("Find PXE image failed!\r\n");
        return rc;
    }
    if (!GoOn(rc == RC_DIR_NOT_FOUND && !util_cmdLineMode(),
              "Cannot find PXE image in directory, enable anyway?(y/n)", &rc))
        return rc;
    SetBit(s->F(), 1, true);
    return RC_SUCCESS;
}

int EntryLinkSpeed(SeCfg* s, unsigned long v) {
    if (util_curNic()->adapter.deviceKind != 4) {
        if (v <= 4)
            SetBits(s->F(), 5, 2, (uint32_t)v);
        return RC_SUCCESS;
    }
    if (v != 0 && v != 6) {
        bool yes = true;
        int rc =
            AskOrYes("Speed of target can only be auto or 1000FD. Select auto, enter Y.", &yes);
        if (rc != RC_SUCCESS)
            return rc;
        v = yes ? 0 : 6;
    }
    SetBits(s->F(), 5, 2, (uint32_t)v);
    return RC_SUCCESS;
}

int EntryWoL(SeCfg* s, unsigned long v) {
    if (v == 2)
        SetBit(s->F(), 0, false);
    int rc = RC_SUCCESS;
    if (v != 1 ||
        !GoOn(s->TTMode(),
              "TTMode: Wol should not be enabled on secondary port, enable anyway?(y/n)", &rc))
        return rc;
    SetBit(s->F(), 0, true);
    bool declined = false;
    rc = WoLCheck(s, &declined);
    if (rc == RC_SUCCESS && declined)
        SetBit(s->F(), 0, false);
    return rc;
}

int EntryLed(SeCfg* s, unsigned long v) {
    uint32_t* C = s->C();
    if (!util_isDunmar_or_later()) {
        if (v == 1 || v == 2)
            SetBits(C, 3, 2, (uint32_t)v);
    } else if (util_isSarnetx()) {
        static const uint32_t high[] = {2, 1, 3}; /* entries 3, 4, 5 */
        if (v >= 3 && v <= 5) {
            SetBits(C, 16, 15, high[v - 3]);
            SetBits(C, 3, 2, 0);
        } else if (v <= 2) {
            SetBits(C, 16, 15, 0);
            SetBits(C, 3, 2, (uint32_t)v);
        }
    } else if (v <= 2) {
        SetBits(C, 3, 2, (uint32_t)v);
    }
    return RC_SUCCESS;
}

int EntryAdvancedFw(SeCfg* s, unsigned long v) {
    if (v == 2)
        SetBit(s->F(), 7, false);
    int rc = RC_SUCCESS;
    if (v != 1 || !GoOn(s->TTMode(), kTTModePxe, &rc))
        return rc;
    bool noImages = !s->asfFw && !s->ipmiFw && !s->smqFw;
    if (!GoOn(noImages && !util_cmdLineMode(),
              "Cannot find Advanced Firmware Feature images in directory, enable anyway?(y/n)",
              &rc))
        return rc;
    char prompt[96];
    snprintf(prompt, sizeof(prompt),
             "%s device ASF is enabled. Disable that device and enable this?",
             s->secondary ? "Primary" : "Secondary");
    if (!GoOn(s->asfFw && Bits(*s->OtherF(), 7, 7) && !util_cmdLineMode(), prompt, &rc))
        return rc;
    if (s->asfFw)
        SetBit(s->OtherF(), 7, false);
    SetBit(s->F(), 7, true);
    return RC_SUCCESS;
}

int EntryDualMac(SeCfg* s, unsigned long v) {
    int ok = 0;
    int rc = IsDualPort(&ok);
    if (rc != RC_SUCCESS || !ok)
        return rc;
    bool seven = v == 7 && ((util_isEskel() && util_isB0()) || util_isGorran());
    if (v > 4 && !seven)
        return WaitMsg("Range is 0..4 or 7 (B0 only)");
    /* worked on copies: a declined question changes nothing at all */
    uint32_t S = s->w[W220], p0 = s->w[W196], p1 = s->w[W212];
    SetBit(&S, 0, v == 4 || v == 7);
    uint32_t mode = (uint32_t)v & 3;
    if (mode == 3) {
        uint32_t* port = Bits(S, 0, 0) ? &p0 : &p1;
        if (Bits(*port, 7, 7) || Bits(*port, 1, 1) || Bits(*port, 0, 0)) {
            bool yes = true;
            rc = AskOrYes("WoL/PXE/ASF cannot be enabled in secondary port in TTMode, disable "
                          "it?(y/n)",
                          &yes);
            if (rc != RC_SUCCESS || !yes)
                return rc;
            *port &= ~((1u << 7) | (1u << 1) | 1u);
        }
    }
    s->w[W220] = S;
    s->w[W196] = p0;
    s->w[W212] = p1;
    SetBits(&s->w[W200], 11, 10, mode);
    s->reboot = true;
    return RC_SUCCESS;
}

int EntryDesignType(SeCfg* s, unsigned long v) {
    SetBit(&s->w[W196], 22, v == 1);
    if (v == 1)
        return RC_SUCCESS;
    bool declined = false;
    int rc = WoLCheck(s, &declined);
    if (rc == RC_SUCCESS && declined)
        SetBit(&s->w[W196], 22, true);
    return rc;
}

int EntryWoLLimit(SeCfg* s, unsigned long v) {
    if (v > 1)
        return show_Range(0, 1);
    SetBit(s->F(), 25, v == 1);
    bool declined = false;
    int rc = WoLCheck(s, &declined);
    if (rc == RC_SUCCESS && declined)
        SetBit(s->F(), 25, true);
    return rc;
}

int InvalidOption() {
    return WaitMsg("Invalid option entered");
}

void SyncHotPlug(SeCfg* s) {
    const uint8_t* h = s->head;
    SetBits(
        s->S(), 6, 4,
        (uint32_t)util_hotPlugValid(NvramGetBe32(h + SE_HOTPLUG0), NvramGetBe32(h + SE_HOTPLUG1),
                                    NvramGetBe32(h + SE_HOTPLUG2), NvramGetBe32(h + SE_HOTPLUG3)) &
            7);
}

int EntryHotPlug(SeCfg* s, int item, const char* text, unsigned long v) {
    static const uint32_t at[4] = {SE_HOTPLUG0, SE_HOTPLUG1, SE_HOTPLUG2, SE_HOTPLUG3};
    if (!HotPlugChip())
        return InvalidOption();
    if (item <= 49) {
        NvramPutBe32(s->head + at[item - 46], (uint32_t)strtoul(text, nullptr, 16));
        SyncHotPlug(s);
        return RC_SUCCESS;
    }
    if (v > 2)
        return show_Range(0, 1);
    if (v == 0)
        SetBits(s->S(), 6, 4, 1);
    else if (v == 1)
        SyncHotPlug(s);
    else
        SetBits(s->S(), 6, 4, 0);
    return RC_SUCCESS;
}

/* Items 51 and 52. */
int EntrySmbus(SeCfg* s, int item, const char* text) {
    bool primary = item == 51;
    if (primary ? !(s->asfFw || s->ipmiFw) : !s->ipmiFw)
        return WaitMsg(primary ? "ASF/IPMI firmware is not loaded in NVRAM. Hit any key to "
                                 "continue."
                               : "IPMI firmware is not loaded in NVRAM. Hit any key to continue.");
    if (!primary && !util_isDualPorts())
        return RC_SUCCESS;
    if (!s->asfValid)
        return WaitMsg(primary ? "ASF/IPMI CFG CHKSUM ERROR: Please reprogram ASF/IPMI firmware. "
                                 "Hit any key to continue."
                               : "IPMI CFG CHKSUM ERROR: Please reprogram IPMI firmware. Hit any "
                                 "key to continue.");
    uint8_t address = (uint8_t)strtoul(text, nullptr, 16);
    if (address & 1)
        return WaitMsg("Invalid SMBUS address. Hit any key to continue.");
    if (primary) {
        s->asf[ASF_OFF_SMBUS_ADDR] = address;
        s->head[SE_SMBUS1] = address;
    } else {
        s->head[SE_SMBUS2] = address;
    }
    return RC_SUCCESS;
}

/* A 0/1 entry into one bit, else the range message with 1. */
int EntryFlag(uint32_t* w, int bit, unsigned long v) {
    return EntryRange(w, bit, bit, v, 1);
}

int Entry(SeCfg* s, int item, const char* text) {
    unsigned long v = strtoul(text, nullptr, 10);
    uint32_t* F = s->F();
    uint32_t* S = s->S();
    uint32_t* w200 = &s->w[W200];
    switch (item) {
    case 1:
        EntryBytes(s->head + (s->secondary ? SE_MAC1 : SE_MAC0), text, 16, 6);
        return RC_SUCCESS;
    case 2:
    case 3:
        EntryBytes(s->head + (item == 2 ? SE_POWER_DISS : SE_POWER_CONS), text, 10, 4);
        return RC_SUCCESS;
    case 4:
        EntryId(s, SE_VENDOR_ID, text);
        return RC_SUCCESS;
    case 5:
        EntryId(s, SE_DEVICE_ID, text);
        return RC_SUCCESS;
    case 6:
        EntryId(s, SE_SUBVENDOR_ID, text);
        return RC_SUCCESS;
    case 7:
        EntryId(s, SE_SUBSYS_ID, text);
        return RC_SUCCESS;
    case 8:
        return EntryPxe(s, v);
    case 9:
        return EntryLinkSpeed(s, v);
    case 10:
        return EntryWoL(s, v);
    case 11:
        EntryText(s, s->vpd.productName, sizeof(s->vpd.productName), text);
        return RC_SUCCESS;
    case 12:
        if (EntryText(s, s->vpd.partNumber, sizeof(s->vpd.partNumber), text)) {
            memset(s->head + SE_PART_NUMBER, 0, 16);
            strncpy(reinterpret_cast<char*>(s->head + SE_PART_NUMBER), text, 15);
        }
        return RC_SUCCESS;
    case 13:
        EntryText(s, s->vpd.engineeringChange, sizeof(s->vpd.engineeringChange), text);
        return RC_SUCCESS;
    case 14:
        EntryText(s, s->vpd.serialNumber, sizeof(s->vpd.serialNumber), text);
        return RC_SUCCESS;
    case 15:
        EntryText(s, s->vpd.manufacturerId, sizeof(s->vpd.manufacturerId), text);
        return RC_SUCCESS;
    case 16:
        EntryText(s, s->vpd.assetTag, sizeof(s->vpd.assetTag), text);
        return RC_SUCCESS;
    case 17:
        s->head[SE_PART_REV] = (uint8_t)text[0];
        s->head[SE_PART_REV + 1] = text[0] != '\0' ? (uint8_t)text[1] : 0;
        return RC_SUCCESS;
    case 18:
        if (util_isBresk() && v <= 1)
            SetBits(w200, 1, 0, (uint32_t)v);
        return RC_SUCCESS;
    case 19:
        if (v == 1 || v == 2)
            SetBit(&s->w[W196], 6, v == 1);
        return RC_SUCCESS;
    case 21:
        return EntryLed(s, v);
    case 23:
        if (v == 8) {
            SetBit(w200, 6, false);
        } else if (v <= 7) {
            SetBits(w200, 9, 7, (uint32_t)v);
            SetBit(w200, 6, true);
        }
        return RC_SUCCESS;
    case 24:
        return EntryAdvancedFw(s, v);
    case 25:
        return EntryDualMac(s, v);
    case 26:
        /* 3 is kept although the range message gives 2 */
        return v > 3 ? show_Range(0, 2) : EntryRange(F, 21, 20, v, 3);
    case 27:
        return EntryRange(F, 15, 14, v, 3);
    case 28:
        return EntryRange(F, 19, 16, v, 15);
    case 29:
        return EntryRange(&s->w[W196], 11, 8, v, 8);
    case 30:
        return EntryDesignType(s, v);
    case 31:
        EntryText(s, s->vpd.vendorV0, sizeof(s->vpd.vendorV0), text);
        return RC_SUCCESS;
    case 32:
        EntryText(s, s->vpd.vendorV1, sizeof(s->vpd.vendorV1), text);
        return RC_SUCCESS;
    case 33:
        return EntryFlag(w200, 12, v);
    case 34:
        return EntryWoLLimit(s, v);
    case 35:
        return EntryFlag(S, 2, v);
    case 36:
        return EntryFlag(w200, 13, v);
    case 37:
        return EntryFlag(w200, 14, v);
    case 38:
        return EntryFlag(S, 3, v);
    case 39:
        return EntryFlag(F, 12, v);
    case 40:
        return EntryFlag(F, 13, v);
    case 41:
        return util_isFendry_only() ? EntryFlag(w200, 17, v) : InvalidOption();
    case 42:
    case 43:
        if (!util_isEskel())
            return InvalidOption();
        PutBe16(s->head + (item == 42 ? SE_SERDES0 : SE_SERDES1),
                (uint32_t)strtoul(text, nullptr, 16) & 0x7FFF);
        return RC_SUCCESS;
    case 44:
        if (!util_isEskel())
            return InvalidOption();
        if (v > 1)
            return show_Range(0, 1);
        SetBit(w200, 18, v == 1);
        SetBit(&s->w[W216], 18, v == 1);
        return RC_SUCCESS;
    case 46:
    case 47:
    case 48:
    case 49:
    case 50:
        return EntryHotPlug(s, item, text, v);
    case 51:
    case 52:
        return EntrySmbus(s, item, text);
    default:
        return InvalidOption();
    }
}

/* ---- start and save ----------------------------------------------------- */

/* The ASF table copy of a controller with ASF or IPMI firmware. */
int SeReadAsf(SeCfg* s) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(CODE_IMAGE_ASF_CFG, &entry, &index);
    if (rc != RC_SUCCESS) {
        util_print("Find ASFCFG failed!\r\n");
        return rc;
    }
    if (util_nvmRead(entry.offset, reinterpret_cast<uint32_t*>(s->asf), sizeof(s->asf) / 4) !=
        KV_OK) {
        util_print(kNvramReadFailed);
        return RC_NVRAM_READ;
    }
    s->asfRead = true;
    /* a size field beyond the copy leaves no place for a CRC */
    s->asfValid = asf_table_fits(s->asf, sizeof(s->asf)) && asf_crc_ok(s->asf);
    return RC_SUCCESS;
}

int SeStart(SeCfg* s) {
    _NIC_INFO* nic = util_curNic();
    memcpy(s->head, nic->eepromInfo.raw, sizeof(s->head));
    for (int i = 0; i < SE_WORDS; i++)
        s->w[i] = NvramGetBe32(s->head + kWordAt[i]);
    memset(&s->vpd, 0, sizeof(s->vpd));
    int rc = get_vpd_info(&s->vpd, s->head + SE_VPD, nullptr);
    if (rc != RC_SUCCESS)
        return rc;
    s->secondary = util_isSecondaryDevice() != 0;
    s->asfFw = util_hasASF() == 1;
    s->ipmiFw = util_hasIPMI() == 1;
    s->smqFw = util_hasSMQ() == 1;
    return (s->asfFw || s->ipmiFw) ? SeReadAsf(s) : RC_SUCCESS;
}

int SeSave(SeCfg* s) {
    _NIC_INFO* nic = util_curNic();
    for (int i = 0; i < SE_WORDS; i++)
        NvramPutBe32(s->head + kWordAt[i], s->w[i]);
    set_vpd_info(&s->vpd, s->head + SE_VPD);
    NvramPutLe32(s->head + NVRAM_MANUF_CRC,
                 ~Q5ComputeCrc32(s->head + NVRAM_MANUF_OFFSET, NVRAM_MANUF_CRC_SPAN, 0xFFFFFFFFu));
    util_print("\r\nUpdating NVRAM ... \r\n");
    if (util_nvmWrite(0, reinterpret_cast<uint32_t*>(s->head), NVRAM_HEAD_SIZE / 4) != KV_OK) {
        util_debug("CmdSeCfg: writing the NVRAM head failed\n");
        UtilUpdateFWFail();
        /* what NVRAM now holds is unknown: read the head afresh next time,
         * so no later write commits these edits */
        nic->eepromInfoState = 0;
        return RC_NVRAM_UPDATE;
    }
    UtilUpdateFWPassed();
    memcpy(nic->eepromInfo.raw, s->head, sizeof(s->head));
    if (s->asfRead && s->asfValid) {
        asf_set_crc(s->asf);
        int rc = FwQz7DirWrite(CODE_IMAGE_ASF_CFG, s->asf, asf_table_size(s->asf), 0, 0, 0, 1);
        if (rc != RC_SUCCESS) {
            util_print("Write ASFCFG failed!\r\n");
            return rc;
        }
    }
    if (s->reboot && !util_cmdLineMode())
        util_print("This change requires system reboot.\r\n");
    return RC_SUCCESS;
}

/* One cycle: the three pages and the entry; 0 to go on, else the end. */
int SeCycle(SeCfg* s, bool* done) {
    const char kPaused[] = "Press any key to continue... (paused)";
    util_print("\r\n");
    ShowPage1(s);
    int rc = WaitMsg(kPaused);
    if (rc != RC_SUCCESS)
        return rc;
    util_print("\r\n");
    ShowPage2(s);
    rc = WaitMsg(kPaused);
    if (rc != RC_SUCCESS)
        return rc;
    util_print("\r\n");
    ShowPage3(s);
    util_print("\r\nEnter your choice (option=paramter/save/cancel) -> ");
    char buffer[128];
    char* line = nullptr;
    rc = ReadInputLine(buffer, &line);
    if (rc != RC_SUCCESS)
        return rc;
    if (strcmp(line, "save") == 0) {
        *done = true;
        return SeSave(s);
    }
    if (strcmp(line, "cancel") == 0 || strcmp(line, "q") == 0) {
        util_print(kExitUnsaved);
        *done = true;
        return RC_SUCCESS;
    }
    /* only "option=value" changes anything: a bare number would otherwise
     * store an empty value (a vendor ID of 0, say) */
    char* eq = strchr(line, '=');
    if (eq == nullptr)
        return RC_SUCCESS;
    *eq = '\0';
    long n = strtol(line, nullptr, 10);
    int item = n < 0 || n > 52 ? -1 : (int)n; /* a wider number is no item */
    if (item == 0)
        return RC_SUCCESS;
    return Entry(s, item, eq + 1);
}

} // namespace

int CmdSeCfg(int argc, char** argv) {
    (void)argv;
    if (argc != 1) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (util_curNic()->useNVRAM != 1)
        return RefuseNoNvram();
    /* a self-boot image has no legacy head to edit */
    SbNvramKind kind = SB_KIND_LEGACY;
    int rc = sb_nvramKind(&kind);
    if (rc != RC_SUCCESS)
        return rc;
    if (kind != SB_KIND_LEGACY) {
        util_print("N/A to this device.\n");
        return RC_NOT_SUPPORTED;
    }
    rc = DriverAndNvramInfo();
    if (rc != RC_SUCCESS)
        return rc;
    if (isBadQuarrixBootCode()) {
        util_print("Due to an incompatible boot code in NVRAM, the DOS Quellbench must be used to "
                   "upgrade the boot code to v3.27 or later.\r\n");
        return 87;
    }
    SeCfg s;
    rc = SeStart(&s);
    bool done = false;
    while (rc == RC_SUCCESS && !done)
        rc = SeCycle(&s, &done);
    return rc;
}

/* ==== end of secfg ============================================================ */

/* ==== NVRAM arbitration, bit-banged flash access and write protection ====
 *
 * The host drives the serial flash itself only under the software
 * arbitration of register 0x7020 and in bit-bang mode; everything below
 * returns the library's raw status where a register access fails, and
 * traces instead of printing.
 */

#include "Clock.h"
#include "Flash.h"
#include "NvramAccess.h"
#include "asf.h"

#define NVRAM_WRITE_REG 0x7008u
#define NVRAM_ADDRESS_REG 0x700Cu
#define NVRAM_READ_REG 0x7010u
#define NVRAM_SW_ARB_REG 0x7020u
#define NVRAM_ACCESS_REG 0x7024u
#define NVRAM_WRITE_ENABLE_REG 0x6808u

#define ARB_REQUEST 0x2u
#define ARB_RELEASE 0x20u
#define ARB_GRANTED 0x200u

#define LINE_CS 0x08u
#define LINE_CLOCK 0x04u
#define LINE_DATA_OUT 0x10u
#define LINE_DATA_IN 0x20u

#define SPI_WRITE_STATUS 0x01u
#define SPI_READ_STATUS 0x05u
#define SPI_WRITE_ENABLE 0x06u
#define SPI_READ_STATUS_OLD 0xD7u
#define SPI_STATUS_BUSY 0x01u

static uint32_t RegRead(const _KV_ADAPTER_INFO_EX* a, uint32_t offset, uint32_t* value) {
    if (gpNvm == nullptr || gpNvm->kv_read_nic_mem == nullptr)
        return KV_NO_SERVICES;
    return gpNvm->kv_read_nic_mem(a->handle, KV_SPACE_REGISTERS, offset, value, caller_id_string);
}

static uint32_t RegWrite(const _KV_ADAPTER_INFO_EX* a, uint32_t offset, uint32_t value) {
    if (gpNvm == nullptr || gpNvm->kv_write_nic_mem == nullptr)
        return KV_NO_SERVICES;
    return gpNvm->kv_write_nic_mem(a->handle, KV_SPACE_REGISTERS, offset, value, caller_id_string);
}

void SetTimer(long seconds, int* deadline) {
    *deadline = static_cast<int>(Qz7GetClock().NowSeconds() + seconds);
}

int CheckTimer(int deadline) {
    return static_cast<int64_t>(Qz7GetClock().NowSeconds()) > static_cast<int64_t>(deadline);
}

void UnlockNVRAM(_KV_ADAPTER_INFO_EX* adapter) {
    uint32_t st = RegWrite(adapter, NVRAM_SW_ARB_REG, ARB_RELEASE);
    if (st != KV_OK)
        util_debug("UnlockNVRAM: release failed (%u)\n", st);
}

int LockNVRAM(_KV_ADAPTER_INFO_EX* adapter) {
    if (RegWrite(adapter, NVRAM_SW_ARB_REG, ARB_REQUEST) != KV_OK)
        return 103;
    int deadline = 0;
    SetTimer(3, &deadline);
    for (;;) {
        uint32_t v = 0;
        /* a request left standing would keep the controller's own
         * processors off the NVRAM: withdraw it on every failure */
        if (RegRead(adapter, NVRAM_SW_ARB_REG, &v) != KV_OK) {
            UnlockNVRAM(adapter);
            return 101;
        }
        if (CheckTimer(deadline)) {
            UnlockNVRAM(adapter);
            return 104;
        }
        if (v & ARB_GRANTED)
            return 0;
    }
}

int ConfigureBitBangMode(_KV_ADAPTER_INFO_EX* adapter) {
    uint32_t v = 0;
    uint32_t st = RegRead(adapter, NVRAM_ACCESS_REG, &v);
    if (st == KV_OK)
        util_debug("ConfigureBitBangMode: 0x7024 = 0x%08X\n", v);
    if (st == KV_OK)
        st = RegWrite(adapter, NVRAM_ACCESS_REG, 0xB);
    if (st == KV_OK)
        st = RegRead(adapter, NVRAM_ACCESS_REG, &v);
    if (st == KV_OK)
        st = RegRead(adapter, NVRAM_CONFIG1_REG, &v);
    if (st == KV_OK)
        st = RegWrite(adapter, NVRAM_CONFIG1_REG, v | 0x8);
    if (st == KV_OK)
        st = RegRead(adapter, NVRAM_CONFIG1_REG, &v);
    if (st == KV_OK)
        util_debug("ConfigureBitBangMode: 0x7014 = 0x%08X\n", v);
    return static_cast<int>(st);
}

int ConfigureBufferMode(_KV_ADAPTER_INFO_EX* adapter) {
    uint32_t v = 0;
    uint32_t st = RegRead(adapter, NVRAM_CONFIG1_REG, &v);
    if (st == KV_OK)
        st = RegWrite(adapter, NVRAM_CONFIG1_REG, v & ~0x8u);
    if (st == KV_OK)
        st = RegRead(adapter, NVRAM_CONFIG1_REG, &v);
    if (st == KV_OK)
        util_debug("ConfigureBufferMode: 0x7014 = 0x%08X\n", v);
    if (st == KV_OK)
        st = RegWrite(adapter, NVRAM_ACCESS_REG, 0x8);
    return static_cast<int>(st);
}

/* Drives one output line: direction bit cleared, then the level. */
static void SetLine(_KV_ADAPTER_INFO_EX* adapter, uint32_t bit, bool level) {
    uint32_t v = 0;
    if (RegRead(adapter, NVRAM_ADDRESS_REG, &v) != KV_OK ||
        RegWrite(adapter, NVRAM_ADDRESS_REG, v & ~bit) != KV_OK ||
        RegRead(adapter, NVRAM_WRITE_REG, &v) != KV_OK ||
        RegWrite(adapter, NVRAM_WRITE_REG, level ? (v | bit) : (v & ~bit)) != KV_OK)
        util_debug("SetLine 0x%X: register access failed\n", bit);
}

void FlashSetCS(_KV_ADAPTER_INFO_EX* adapter, bool level) {
    SetLine(adapter, LINE_CS, level);
}
void FlashSetClock(_KV_ADAPTER_INFO_EX* adapter, bool level) {
    SetLine(adapter, LINE_CLOCK, level);
}
void FlashWritedata(_KV_ADAPTER_INFO_EX* adapter, bool level) {
    SetLine(adapter, LINE_DATA_OUT, level);
}

void FlashGetData(_KV_ADAPTER_INFO_EX* adapter, uint32_t* value) {
    uint32_t v = 0;
    if (RegRead(adapter, NVRAM_ADDRESS_REG, &v) != KV_OK ||
        RegWrite(adapter, NVRAM_ADDRESS_REG, v | LINE_DATA_IN) != KV_OK ||
        RegRead(adapter, NVRAM_READ_REG, &v) != KV_OK) {
        util_debug("FlashGetData: register access failed\n");
        return;
    }
    *value = v & LINE_DATA_IN;
}

void ChipSelect(_KV_ADAPTER_INFO_EX* adapter) {
    FlashSetCS(adapter, true);
    FlashSetClock(adapter, true);
    FlashSetCS(adapter, false);
}

void ClearChipSelect(_KV_ADAPTER_INFO_EX* adapter) {
    FlashSetCS(adapter, true);
    FlashSetClock(adapter, false);
}

void FlashWriteByte(_KV_ADAPTER_INFO_EX* adapter, uint8_t value) {
    for (int bit = 7; bit >= 0; bit--) {
        FlashSetClock(adapter, false);
        FlashWritedata(adapter, (value >> bit) & 1);
        FlashSetClock(adapter, true);
    }
    /* short settling pause after each byte */
    for (volatile int i = 0; i < 2000; i++) {
    }
}

int FlashReadBit(_KV_ADAPTER_INFO_EX* adapter) {
    uint32_t v = 0;
    FlashSetClock(adapter, false);
    FlashGetData(adapter, &v);
    FlashSetClock(adapter, true);
    return v != 0;
}

uint8_t FlashReadByte(_KV_ADAPTER_INFO_EX* adapter) {
    uint8_t value = 0;
    for (int i = 0; i < 8; i++)
        value = static_cast<uint8_t>((value << 1) + FlashReadBit(adapter));
    return value;
}

/* One serial command: the command byte, an optional data byte, and an
 * optional status read. */
static uint8_t SpiCommand(_KV_ADAPTER_INFO_EX* a, uint8_t cmd, int data, bool read) {
    ChipSelect(a);
    FlashWriteByte(a, cmd);
    if (data >= 0)
        FlashWriteByte(a, static_cast<uint8_t>(data));
    uint8_t status = read ? FlashReadByte(a) : 0;
    ClearChipSelect(a);
    return status;
}

static uint8_t ReadStatus(_KV_ADAPTER_INFO_EX* a) {
    return SpiCommand(a, SPI_READ_STATUS, -1, true);
}

/* Writes the status register and waits for the part to take it. The
 * operator's interrupt cuts the wait short to the part's own busy bit, so
 * that the status written next is not lost on a busy part. */
static void WriteStatus(_KV_ADAPTER_INFO_EX* a, uint8_t status) {
    SpiCommand(a, SPI_WRITE_ENABLE, -1, false);
    SpiCommand(a, SPI_WRITE_STATUS, status, false);
    uint32_t waited = 0;
    for (; waited < 1000 && !util_quitRequested(); waited += 100)
        Qz7SleepMs(100);
    for (; waited < 1000 && (ReadStatus(a) & SPI_STATUS_BUSY) != 0; waited += 10)
        Qz7SleepMs(10);
}

/*
 * Write test of the newer flash type: the status register's write-protect
 * bit must be settable and clearable. The status register is left as it
 * was found on every path; when the part refuses to take the first status
 * back, that is traced.
 */
static void StatusWriteTest(_KV_ADAPTER_INFO_EX* a, uint8_t first, bool* locked) {
    WriteStatus(a, first | 0x80);
    uint8_t back = ReadStatus(a);
    if (util_quitRequested()) {
        /* interrupted: only the status as it was found is written again */
        if (back != first)
            WriteStatus(a, first);
        return;
    }
    if (!(back & 0x80)) {
        *locked = true;
    } else {
        WriteStatus(a, back & ~0x80);
        back = ReadStatus(a);
        if (back & 0x80) {
            *locked = true;
        } else {
            WriteStatus(a, first);
            *locked = false;
            return;
        }
    }
    if (back == first)
        return;
    WriteStatus(a, first);
    if (ReadStatus(a) != first)
        util_debug("CheckSystemLockDownState: status 0x%02X could not be put back\n", first);
}

/* Leaves bit-bang mode and releases the lock; the status of a failed mode
 * switch, else result. */
static int EndBitBang(_KV_ADAPTER_INFO_EX* a, int result) {
    int st = ConfigureBufferMode(a);
    UnlockNVRAM(a);
    return st != 0 ? st : result;
}

int CheckSystemLockDownState(_KV_ADAPTER_INFO_EX* adapter, bool* locked) {
    int rc = LockNVRAM(adapter);
    if (rc != 0)
        return rc;
    rc = ConfigureBitBangMode(adapter);
    if (rc != 0) {
        UnlockNVRAM(adapter);
        return rc;
    }
    ChipSelect(adapter);
    uint32_t reg = 0;
    if (!GetFlashCFG1(&reg)) {
        ClearChipSelect(adapter);
        ConfigureBufferMode(adapter);
        UnlockNVRAM(adapter);
        return RC_REG_READ;
    }
    bool newer = peldenNvEnc(reg) == 8;
    FlashWriteByte(adapter, newer ? SPI_READ_STATUS : SPI_READ_STATUS_OLD);
    uint8_t status = FlashReadByte(adapter);
    ClearChipSelect(adapter);
    util_debug("CheckSystemLockDownState: status 0x%02X\n", status);
    if (status & (newer ? 0x3C : 0x02))
        *locked = true;
    else if (newer)
        StatusWriteTest(adapter, status, locked);
    return EndBitBang(adapter, util_quitRequested() ? RC_CLOSE_EVENT : 0);
}

int CheckSystemLockDownStateForMarrow(_KV_ADAPTER_INFO_EX* adapter, bool* locked) {
    int rc = LockNVRAM(adapter);
    if (rc != 0)
        return rc;
    rc = ConfigureBitBangMode(adapter);
    if (rc != 0) {
        UnlockNVRAM(adapter);
        return rc;
    }
    uint8_t status = ReadStatus(adapter);
    *locked = (status & 0x3C) != 0;
    return EndBitBang(adapter, 0);
}

void EnableNVRAMWrite(_KV_ADAPTER_INFO_EX* adapter, uint32_t* saved) {
    uint32_t v = 0;
    if (RegRead(adapter, NVRAM_WRITE_ENABLE_REG, &v) == KV_OK)
        *saved = v;
    util_debug("EnableNVRAMWrite: 0x6808 = 0x%08X\n", *saved);
    uint32_t st = RegWrite(adapter, NVRAM_WRITE_ENABLE_REG, *saved | 0x9000);
    util_debug("EnableNVRAMWrite: write 0x%08X (%u)\n", *saved | 0x9000, st);
    if (RegRead(adapter, NVRAM_WRITE_ENABLE_REG, &v) == KV_OK)
        util_debug("EnableNVRAMWrite: 0x6808 now 0x%08X\n", v);
}

void RestoreNVRAMState(_KV_ADAPTER_INFO_EX* adapter, uint32_t saved) {
    uint32_t st = RegWrite(adapter, NVRAM_WRITE_ENABLE_REG, saved);
    uint32_t v = 0;
    if (RegRead(adapter, NVRAM_WRITE_ENABLE_REG, &v) == KV_OK)
        util_debug("RestoreNVRAMState: wrote 0x%08X (%u), 0x6808 now 0x%08X\n", saved, st, v);
}

/* ==== upgrade =================================================================
 *
 * The words, in this fixed order: ["-noreset"] ["-F"] kind ["-c"] ["-p"]
 * image [backup ["dev"]]. The command checks the controller, loads the
 * file, saves the backup, enables NVRAM writes, waits out the write
 * protection and hands the image to the programmer of its kind; every
 * exit after the load frees the image, resumes a suspended driver and puts
 * the write-enable register back.
 */

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <strings.h>

#include <string>

#include "AntiRollback.h"
#include "BootAgents.h"
#include "BootCode.h"
#include "Clock.h"
#include "DirView.h"
#include "Directory.h"
#include "EECfg.h"
#include "ExtVpd.h"
#include "FilterDevices.h"
#include "Marrow.h"
#include "NvramAccess.h"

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
const int RC_NOT_SUPPORTED_PLATFORM = 73;
const int RC_BAD_SEC_CFG = 128;
const int RC_BAD_SEB = 129;
const int kWriteProtectProbes = 6;
const uint32_t kWriteProtectWaitMs = 5000;
const uint32_t kQuitPollMs = 100;

bool Is(const char* word, const char* what) {
    return strcmp(word, what) == 0;
}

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

void ResumeDriver(_NIC_INFO* nic) {
    if (gpNvm->kv_resume_drv_ex != nullptr && gpNvm->kv_resume_drv_ex(nic->adapter.handle) == KV_OK)
        return;
    util_print("Failed to restart adapter %s.\r\nPlease manually restart the driver or the "
               "system.\r\n",
               nic->adapter.ifName);
}

/* The DASH management firmware of these controllers must not touch NVRAM
 * while it is rewritten: its driver is suspended first. false when the
 * library refuses; *suspended tells the clean-up to resume it. */
bool SuspendHelmwardDriver(_NIC_INFO* nic, bool* suspended) {
    if (!util_isHelmward())
        return true;
    if (gpNvm->kv_suspend_drv_ex == nullptr ||
        gpNvm->kv_suspend_drv_ex(nic->adapter.handle) != KV_OK)
        return false;
    *suspended = true;
    return true;
}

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

/* Boards of this OEM customer (MN keyword = its PCI subsystem vendor
 * identifier) keep their own identity fields across an extended-VPD
 * upgrade. */
const char kOemSubVendor[] = "1E0C";

struct KeptField {
    char key[3];
    bool present;
    char value[128];
};

/* The OEM fields kept across a command that rewrites the extended VPD. */
struct OemFields {
    KeptField field[6] = {{"SN", false, ""}, {"PN", false, ""}, {"EC", false, ""},
                          {"V2", false, ""}, {"V4", false, ""}, {"V5", false, ""}};
    bool keep = false; /* the board is the OEM's */
};

/* Saves the OEM fields when the board is the OEM's. The saving lines go to
 * standard output only. 0, or 4 when the extended VPD could not be read:
 * the fields are then unknown, not absent. */
int SaveOemFields(OemFields* oem) {
    char mn[128];
    int rc = EXTVPD_find('M', 'N', mn);
    if (rc == RC_NVRAM_READ)
        return rc;
    oem->keep = rc == RC_SUCCESS && strcasecmp(mn, kOemSubVendor) == 0;
    if (!oem->keep)
        return RC_SUCCESS;
    for (KeptField& f : oem->field) {
        rc = EXTVPD_find(f.key[0], f.key[1], f.value);
        if (rc == RC_NVRAM_READ)
            return rc;
        f.present = rc == RC_SUCCESS;
        if (f.present) {
            printf("saving %s field %s \n", f.key, f.value);
            fflush(stdout);
        }
    }
    return RC_SUCCESS;
}

/* EC keeps the new text but ends with the last four characters of the
 * saved one. The update's result. */
int RestoreEc(const KeptField& saved) {
    char now[128];
    char text[128];
    snprintf(text, sizeof(text), "%s", saved.value);
    size_t savedLen = strlen(saved.value);
    int rc = EXTVPD_find('E', 'C', now);
    if (rc == RC_NVRAM_READ)
        return rc;
    if (rc == RC_SUCCESS && strlen(now) >= 4 && savedLen >= 4) {
        size_t nowLen = strlen(now);
        snprintf(text, sizeof(text), "%.*s%s", (int)(nowLen - 4), now, saved.value + savedLen - 4);
    }
    return EXTVPD_update('E', 'C', 0, text, 0, 1);
}

/* Writes the saved fields back when the new extended VPD still has an MN;
 * closing: the command's closing line. false when a field could not be
 * written back (or the new block not read): the board lost part of its
 * identity. */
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
        ok = ok && rc == RC_SUCCESS;
    }
    printf("%s\n", closing);
    fflush(stdout);
    if (!ok)
        util_print("Failed to restore the kept Extended VPD fields!\r\n");
    return ok;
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

/* ==== end of upgrade ========================================================== */

/* ==== security co-processor ===================================================
 *
 * The co-processor shares the controller's flash. The host leaves a 32-byte
 * command record at the start of the mailbox area and raises GPIO 1; the
 * co-processor takes control (GPIO 0 high), writes its response word where
 * the record asks and hands control back (GPIO 0 low). The mailbox is left
 * erased after a success and keeps the record after a failure.
 */

#include "Marrow.h"

namespace {

const uint32_t kGpioReg = 0x6808;
const uint32_t kGpio1Release = 0xFFFF6FFF; /* GPIO 1 output enable and level cleared */
const uint32_t kGpio1High = 0x9000;
const uint32_t kGpio2Enable = 1u << 13;
const uint32_t kGpio2Level = 1u << 16;
const uint32_t kGpio2Raise = 0xFFFF;
const int kHandoverSeconds = 5;
const int kAuthSeconds = 100;
const uint8_t kApeFlashPin = 4;

const char kNotForController[] = "Command not supported for this controller!\r\n";
const char kRiseTimeout[] = "Timeout happen for 5 sec for GPIO-0 to be set to 1!\r\n";
const char kFallTimeout[] = "Timeout happen for 5 sec for GPIO-0 to be set to 0!\r\n";
/* the mailbox lives in NVRAM: a status that cannot be read is a failed
 * NVRAM read (18 once the command has written), not the co-processor's */
const char kStatusReadFailed[] = "Failed to read mailbox command status (0x%x)!\r\n";

/* Output enable and level bits of GPIO 0..3. */
struct GpioBits {
    uint32_t enable, level;
};
const GpioBits kGpioPins[] = {
    {1u << 11, 1u << 14}, {1u << 12, 1u << 15}, {1u << 13, 1u << 16}, {1u << 6, 1u << 7}};

uint32_t PackGpioInputs(uint32_t reg) {
    return ((reg >> 8) & 1) | ((reg >> 9) & 1) << 1 | ((reg >> 10) & 1) << 2 |
           ((reg >> 5) & 1) << 3;
}

_KV_ADAPTER_INFO_EX* CurAdapter() {
    return &util_curNic()->adapter;
}

/* The mailbox's own offset, from its directory entry. */
int FindMailbox(uint32_t* offset) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(CODE_IMAGE_MARROW_MAILBOX, &entry, &index);
    if (rc == RC_SUCCESS)
        *offset = entry.offset;
    return rc;
}

/* The mailbox, created when absent: 0 with *offset, 4 a read error, 27. */
int EnsureMailbox(uint32_t* offset) {
    int rc = FindMailbox(offset);
    if (rc != RC_DIR_NOT_FOUND)
        return rc;
    if (createMailboxDir() != RC_SUCCESS)
        return RC_NO_SPACE;
    rc = FindMailbox(offset);
    return rc == RC_DIR_NOT_FOUND ? RC_NO_SPACE : rc;
}

/* An area of fill bytes at a fixed type, unless it exists. */
int CreateArea(uint8_t type, uint32_t size, uint8_t fill) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(type, &entry, &index);
    if (rc != RC_DIR_NOT_FOUND)
        return rc;
    uint8_t* buffer = static_cast<uint8_t*>(AllocWrapper(size));
    if (buffer == nullptr) {
        util_print("Memory allocation failed\r\n");
        return RC_NO_MEMORY;
    }
    memset(buffer, fill, size);
    rc = FwQz7MarrowDirWrite(type, buffer, size, 0, 0, 0);
    FreeWrapper(buffer);
    if (rc != RC_SUCCESS)
        return RC_NVRAM_UPDATE;
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

int EraseMailbox() {
    uint8_t erased[MARROW_MAILBOX_SIZE];
    memset(erased, 0xFF, sizeof(erased));
    return FwQz7MarrowDirWrite(CODE_IMAGE_MARROW_MAILBOX, erased, sizeof(erased), 0, 0, 0);
}

/* A command record in a 0xFF block, as the co-processor expects it. */
void BuildRecord(uint8_t* block, uint32_t blockSize, uint8_t op, uint32_t mailbox) {
    memset(block, 0xFF, blockSize);
    bool auth = op == MBOX_OP_PKG_AUTH;
    block[MBOX_REC_OP] = op;
    block[MBOX_REC_FW_TYPE] = auth ? 1 : 0;
    block[MBOX_REC_IMAGE_TYPE] = 0;
    block[MBOX_REC_FLAGS] = 0xFD; /* two-bit field 1, the rest kept from the fill */
    NvramPutLe32(block + MBOX_REC_RESP_OFFSET, mailbox + MBOX_REC_RESPONSE);
    NvramPutLe32(block + MBOX_REC_OBJ_OFFSET, 0);
    NvramPutLe32(block + MBOX_REC_SEB_OFFSET, 0);
    NvramPutLe32(block + MBOX_REC_SEC_CFG_OFFSET, 0);
    uint16_t wait = static_cast<uint16_t>(auth ? kAuthSeconds : kHandoverSeconds);
    block[MBOX_REC_WAIT_TIME] = static_cast<uint8_t>(wait);
    block[MBOX_REC_WAIT_TIME + 1] = static_cast<uint8_t>(wait >> 8);
}

/* Polls GPIO 0 until it reads the level; false once the deadline passed. */
bool WaitGpio0(_KV_ADAPTER_INFO_EX* a, uint32_t level, int deadline) {
    while ((readGpioValue(a) & 1) != level)
        if (CheckTimer(deadline))
            return false;
    return true;
}

/* The co-processor takes the command and hands control back within 5 s
 * each; the commands' timeout messages. *taken: GPIO 0 did rise. */
int Handover(_KV_ADAPTER_INFO_EX* a, bool* taken) {
    int deadline = 0;
    SetTimer(kHandoverSeconds, &deadline);
    *taken = false;
    if (!WaitGpio0(a, 1, deadline)) {
        util_print(kRiseTimeout);
        return RC_MARROW_TIMEOUT;
    }
    *taken = true;
    SetTimer(kHandoverSeconds, &deadline);
    if (!WaitGpio0(a, 0, deadline)) {
        util_print(kFallTimeout);
        return RC_MARROW_TIMEOUT;
    }
    return RC_SUCCESS;
}

/* Steps shared by the commands up to a written record: 0 with *mailbox. */
int StartCommand(uint8_t op, uint32_t recordBytes, uint32_t* mailbox) {
    if (!IsMarrowChipPresentOnCurrCtrl()) {
        util_print(kNotForController);
        return RC_MARROW_ABSENT;
    }
    int rc = EnsureMailbox(mailbox);
    if (rc != RC_SUCCESS)
        return rc;
    if (EraseMailbox() != RC_SUCCESS)
        return RC_NVRAM_UPDATE;
    uint8_t block[MARROW_MAILBOX_SIZE];
    BuildRecord(block, sizeof(block), op, *mailbox);
    if (FwQz7MarrowDirWrite(CODE_IMAGE_MARROW_MAILBOX, block, recordBytes, 0, 0, 0) != RC_SUCCESS) {
        util_print(kNotForController);
        return RC_NVRAM_UPDATE;
    }
    return RC_SUCCESS;
}

/* The status report of a response; true for success. */
bool ResponseOk(const uint8_t* response) {
    MarrowPrintMailboxStatus(response);
    return response[MBOX_RESP_STATUS] == MBOX_STATUS_SUCCESS;
}

void PrintCertificates(uint8_t bits) {
    bool bank0 = (bits & 0x3) != 0, bank1 = (bits & 0xC) != 0;
    if (bits & 0x1)
        printf("ECDSA (Bank 0) Cert Provision State:\n  Cert Provision State         : SPDM "
               "1.4\n  Bank 0 Algorithm             : ECDSA P-384 with SHA-384\n");
    else if (bits & 0x2)
        printf("ECDSA (Bank 0) Cert is not valid\n");
    if (bank0 && bank1)
        printf("\n");
    if (bits & 0x4)
        printf("MLDSA (Bank 1) Cert Provision State:\n  Cert Provision State         : SPDM "
               "1.4\n  Bank 1 Algorithm             : ML-DSA-87 with SHAKE256\n");
    else if (bits & 0x8)
        printf("MLDSA (Bank 1) Cert is not valid\n");
    if (!bank0 && !bank1)
        printf("Unknown certificate status (0x%x)\n", bits);
}

/* Ends the core dump's use of the co-processor flash path. */
void ReleaseFlashPath(_KV_ADAPTER_INFO_EX* a, bool lowerGpio2) {
    if (lowerGpio2) {
        uint32_t request = 0;
        setGpio_2(a, &request);
    }
    marrow_set_ape_gpio(kApeFlashPin, 0);
}

/* Steps of the core dump from the accepted command to the flash copy. */
int ReadCoprocessorFlash(_KV_ADAPTER_INFO_EX* a, uint8_t** dump) {
    marrow_set_ape_gpio(kApeFlashPin, 1);
    uint32_t request = kGpio2Raise;
    setGpio_2(a, &request);
    if (!(request & 0x4)) {
        util_print("performMrrwCoreDump() GPIO-2 set failed\r\n");
        ReleaseFlashPath(a, false);
        return RC_MARROW_FAILURE;
    }
    uint8_t* buffer = static_cast<uint8_t*>(AllocWrapper(MARROW_FLASH_DUMP_SIZE));
    if (buffer == nullptr) {
        ReleaseFlashPath(a, true);
        util_print("Memory allocation failed\r\n");
        return RC_MARROW_FAILURE;
    }
    memset(buffer, 0, MARROW_FLASH_DUMP_SIZE);
    util_print("Performing Marrow NVRAM read. This may take a while... \r\n");
    util_print("During this time, please refrain from performing any Marrow related "
               "operations.\r\n");
    uint32_t st = util_nvmRead(MARROW_FLASH_DUMP_OFFSET, reinterpret_cast<uint32_t*>(buffer),
                               MARROW_FLASH_DUMP_SIZE / 4);
    util_print("Marrow NVRAM read done.\r\n");
    if (st != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        ReleaseFlashPath(a, true);
        FreeWrapper(buffer);
        return RC_MARROW_FAILURE;
    }
    request = 0;
    setGpio_2(a, &request);
    marrow_set_ape_gpio(kApeFlashPin, 0);
    if (request & 0x2) {
        util_print("performMrrwCoreDump() GPIO-2 set failed\r\n");
        FreeWrapper(buffer);
        return RC_MARROW_FAILURE;
    }
    *dump = buffer;
    return RC_SUCCESS;
}

} // namespace

uint32_t readGpioValue(_KV_ADAPTER_INFO_EX* adapter) {
    uint32_t v = 0;
    RegRead(adapter, kGpioReg, &v);
    return PackGpioInputs(v);
}

void setGpio_1(_KV_ADAPTER_INFO_EX* adapter, uint32_t* word) {
    *word = 0;
    RegRead(adapter, kGpioReg, word);
    RegWrite(adapter, kGpioReg, *word & kGpio1Release);
    uint32_t v = 0;
    RegRead(adapter, kGpioReg, &v);
    RegWrite(adapter, kGpioReg, v | kGpio1High);
    RegRead(adapter, kGpioReg, &v);
}

void setGpio_2(_KV_ADAPTER_INFO_EX* adapter, uint32_t* request) {
    uint32_t v = 0;
    RegRead(adapter, kGpioReg, &v);
    util_debug("setGpio_2: 0x6808 = 0x%08X\n", v);
    /* built from the request, not the register: lowering GPIO 2 this way
     * also releases GPIO 0 and GPIO 1 */
    uint32_t value = (*request & ~kGpio2Level) | kGpio2Enable;
    if (*request & 1)
        value |= kGpio2Level;
    RegWrite(adapter, kGpioReg, value);
    *request = readGpioValue(adapter);
}

int FWupgSetGpio(_KV_ADAPTER_INFO_EX* adapter, uint32_t mask, uint32_t levels) {
    uint32_t v = 0;
    RegRead(adapter, kGpioReg, &v);
    for (uint32_t pin = 0; pin < 32; pin++) {
        if (!((mask >> pin) & 1))
            continue;
        if (pin >= sizeof(kGpioPins) / sizeof(kGpioPins[0]))
            return 1;
        const GpioBits& b = kGpioPins[pin];
        v = (v & ~b.level) | b.enable;
        if ((levels >> pin) & 1)
            v |= b.level;
    }
    RegWrite(adapter, kGpioReg, v);
    return 0;
}

void marrow_set_ape_gpio(uint8_t pin, uint8_t level) {
    if (!util_hasAPE() || gpNvm == nullptr || gpNvm->kv_write_ape_gpio_ex == nullptr)
        return;
    uint32_t st = gpNvm->kv_write_ape_gpio_ex(CurAdapter()->handle, pin, level, caller_id_string);
    if (st != KV_OK)
        util_debug("marrow_set_ape_gpio: pin %u level %u failed (%u)\n", pin, level, st);
}

int createMailboxDir() {
    return CreateArea(CODE_IMAGE_MARROW_MAILBOX, MARROW_MAILBOX_SIZE, 0xFF);
}

int createUpdateAreaDir() {
    return CreateArea(CODE_IMAGE_MARROW_UPDATE, MARROW_UPDATE_AREA_SIZE, 0xFE);
}

void MarrowPrintMailboxStatus(const uint8_t response[4]) {
    static const char* const kTexts[] = {"Status is unknown",
                                         "Success",
                                         "Failure",
                                         "Invalid command",
                                         "MARROW Busy",
                                         "Un-supported command",
                                         "Anti-rollback firmware version downgrade blocked"};
    uint8_t status = response[MBOX_RESP_STATUS];
    printf("Mailbox command status: ");
    if (status < sizeof(kTexts) / sizeof(kTexts[0]))
        printf("%s\n", kTexts[status]);
    else
        printf("Unknown status (0x%x)\n", status);
    printf("Op type: 0x%x\n", response[MBOX_RESP_OP]);
    printf("Fw type: 0x%x\n", response[MBOX_RESP_FW_TYPE]);
    printf("Fw image type: 0x%x\n", response[MBOX_RESP_IMAGE_TYPE]);
    fflush(stdout);
}

/* Holds the NVRAM arbitration lock while the co-processor works, so the
 * controller's own firmware keeps off the flash; released on every exit. */
int QZ7MarrowMailboxCommunication() {
    _KV_ADAPTER_INFO_EX* a = CurAdapter();
    uint32_t mailbox = 0;
    int rc = FindMailbox(&mailbox);
    if (rc != RC_SUCCESS)
        return rc == RC_DIR_NOT_FOUND ? RC_MARROW_FAILURE : rc;
    if (EraseMailbox() != RC_SUCCESS)
        return RC_NVRAM_UPDATE;
    UtilUpdateFWPassed();
    uint8_t block[MARROW_MAILBOX_SIZE];
    BuildRecord(block, sizeof(block), MBOX_OP_PKG_AUTH, mailbox);
    if (FwQz7MarrowDirWrite(CODE_IMAGE_MARROW_MAILBOX, block, sizeof(block), 0, 0, 0) != RC_SUCCESS)
        return RC_NVRAM_UPDATE;
    uint32_t word = 0;
    setGpio_1(a, &word);
    int deadline = 0;
    SetTimer(kHandoverSeconds, &deadline);
    rc = LockNVRAM(a);
    if (rc != 0) {
        util_print("The NVRAM lock was not granted (%d); the package was not authenticated.\r\n",
                   rc);
        return RC_LOCK_ADAPTER;
    }
    if (!WaitGpio0(a, 1, deadline)) {
        UnlockNVRAM(a);
        return RC_MARROW_TIMEOUT;
    }
    SetTimer(kAuthSeconds, &deadline);
    if (!WaitGpio0(a, 0, deadline)) {
        UnlockNVRAM(a);
        return RC_MARROW_TIMEOUT;
    }
    uint8_t response[4];
    uint32_t st =
        util_nvmRead(mailbox + MBOX_REC_RESPONSE, reinterpret_cast<uint32_t*>(response), 1);
    if (st != KV_OK) {
        UnlockNVRAM(a);
        util_print(kStatusReadFailed, st);
        return RC_NVRAM_READ;
    }
    bool ok = ResponseOk(response);
    UnlockNVRAM(a);
    if (!ok)
        return RC_MARROW_FAILURE;
    if (EraseMailbox() != RC_SUCCESS)
        return RC_NVRAM_UPDATE;
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

int performMrrwInfo(_mailbox_operation_type operation) {
    _KV_ADAPTER_INFO_EX* a = CurAdapter();
    uint32_t mailbox = 0;
    int rc = StartCommand(operation, MBOX_REC_SIZE, &mailbox);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t word = 0;
    setGpio_1(a, &word);
    bool taken = false;
    rc = Handover(a, &taken);
    if (rc != RC_SUCCESS) {
        if (!taken)
            setGpio_1(a, &word);
        return rc;
    }
    uint8_t record[MBOX_REC_SIZE] = {};
    uint32_t st = util_nvmRead(mailbox, reinterpret_cast<uint32_t*>(record), MBOX_REC_SIZE / 4);
    if (st != KV_OK) {
        util_print(kStatusReadFailed, st);
        setGpio_1(a, &word);
        return RC_NVRAM_READ;
    }
    const uint8_t* response = record + MBOX_REC_RESPONSE;
    if (!ResponseOk(response)) {
        setGpio_1(a, &word);
        return RC_MARROW_FAILURE;
    }
    if (operation == MBOX_OP_VERSION)
        printf("Marrow version is %d.%d.%d.%d\n", record[MBOX_REC_VERSION + 3],
               record[MBOX_REC_VERSION + 2], record[MBOX_REC_VERSION + 1],
               record[MBOX_REC_VERSION]);
    else
        PrintCertificates(response[MBOX_RESP_FW_TYPE]);
    fflush(stdout);
    if (EraseMailbox() != RC_SUCCESS) {
        util_print("performMrrwInfo() Mailbox erase failed!\r\n");
        return RC_NVRAM_UPDATE;
    }
    setGpio_1(a, &word);
    return RC_SUCCESS;
}

int performMrrwCoreDump(uint8_t** dump) {
    *dump = nullptr;
    _KV_ADAPTER_INFO_EX* a = CurAdapter();
    uint32_t mailbox = 0;
    int rc = StartCommand(MBOX_OP_CORE_DUMP, MARROW_MAILBOX_SIZE, &mailbox);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t word = 0;
    setGpio_1(a, &word);
    bool taken = false;
    rc = Handover(a, &taken);
    if (rc != RC_SUCCESS)
        return rc;
    uint8_t response[4];
    uint32_t st =
        util_nvmRead(mailbox + MBOX_REC_RESPONSE, reinterpret_cast<uint32_t*>(response), 1);
    if (st != KV_OK) {
        util_print(kStatusReadFailed, st);
        return RC_NVRAM_READ;
    }
    if (!ResponseOk(response))
        return RC_MARROW_FAILURE;
    uint8_t* buffer = nullptr;
    rc = ReadCoprocessorFlash(a, &buffer);
    if (rc != RC_SUCCESS)
        return rc;
    if (EraseMailbox() != RC_SUCCESS) {
        util_print("performMrrwCoreDump() Mailbox erase failed!\r\n");
        FreeWrapper(buffer);
        return RC_NVRAM_UPDATE;
    }
    *dump = buffer;
    return RC_SUCCESS;
}

int marrowQz7FwPkgUpdate(char* package, uint32_t length, uint32_t) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(package);
    if (IsPkgPnPIdMatchingOnCurrCtrl(bytes, length) != 1) {
        printf("Invalid package file for the controller\n");
        fflush(stdout);
        return RC_MARROW_ABSENT;
    }
    /* the update area is 2 MiB: a longer package would run over its end */
    if (length > MARROW_UPDATE_AREA_SIZE) {
        util_print("File size %lu is too big, max is %lu!\r\n", (unsigned long)length,
                   (unsigned long)MARROW_UPDATE_AREA_SIZE);
        return RC_FILE_TOO_BIG;
    }
    int rc = createMailboxDir();
    if (rc != RC_SUCCESS)
        return util_stepCode(rc, RC_NO_SPACE);
    rc = createUpdateAreaDir();
    if (rc != RC_SUCCESS)
        return rc == RC_NO_MEMORY ? RC_NO_MEMORY : util_stepCode(rc, RC_NO_SPACE);
    rc = FwQz7MarrowDirWrite(CODE_IMAGE_MARROW_UPDATE, package, length, 0, 0, 0);
    if (rc != RC_SUCCESS)
        return util_stepCode(rc, RC_REG_WRITE);
    rc = QZ7MarrowMailboxCommunication();
    if (rc != RC_SUCCESS)
        util_print("Package update failed... Return value 0x%x\n", rc);
    else
        util_print("Package update successful... Please cold boot the system for changes to "
                   "take effect!\n");
    return rc;
}

int CmdMrrwInfo(int argc, char** argv) {
    if (argc < 2) {
        util_print("Invalid no of parameters!\r\n");
        return RC_USAGE;
    }
    if (argc > 2) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (strcasecmp(argv[1], "-v") == 0) {
        printf("Get Marrow version!\r\n");
        fflush(stdout);
        return performMrrwInfo(MBOX_OP_VERSION);
    }
    if (strcasecmp(argv[1], "-c") == 0) {
        printf("Get Marrow certificate status!\r\n");
        fflush(stdout);
        return performMrrwInfo(MBOX_OP_CERT_STATUS);
    }
    util_print("Invalid parameter (%s)!\r\n", argv[1]);
    return RC_USAGE;
}

/* The controller is checked before the file is touched; a new file beside
 * the name, made before the co-processor is asked, takes the name's place
 * only once the whole dump is in it. */
int CmdMrrwCoreDump(int argc, char** argv) {
    if (argc != 2) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (!IsMarrowChipPresentOnCurrCtrl()) {
        util_print(kNotForController);
        return RC_MARROW_ABSENT;
    }
    UtilFileWriter file;
    if (util_fileWriterOpenQuiet(&file, argv[1]) != RC_SUCCESS) {
        util_print("ERROR: Cannot open output file %s\n", argv[1]);
        return RC_OPEN_FILE;
    }
    uint8_t* dump = nullptr;
    int rc = performMrrwCoreDump(&dump);
    if (rc != RC_SUCCESS) {
        util_fileWriterDiscard(&file);
        return rc;
    }
    util_fileWriterWrite(&file, dump, MARROW_FLASH_DUMP_SIZE);
    FreeWrapper(dump);
    if (util_fileWriterCommit(&file) != RC_SUCCESS)
        return RC_WRITE_IMAGE_FILE;
    util_print("performMrrwCoreDump() file write done...\r\n");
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

/* ---- package identity ---------------------------------------------------- */

namespace {

const uint8_t kPkgDeviceId = 2, kPkgSubVendorId = 10, kPkgSubsystemId = 11;

struct PkgIds {
    uint16_t device = 0, subVendor = 0, subsystem = 0;
};

/* Walks the identity records between offset 12 and 12 bytes before the
 * manifest; a later record of a type replaces an earlier one. */
PkgIds ReadPkgIds(const uint8_t* pkg, uint32_t size, uint32_t manifest) {
    PkgIds ids;
    uint32_t end = manifest - 12;
    uint32_t step = 0;
    for (uint32_t pos = 12; pos < end;) {
        pos += step;
        if (pos >= end || pos + 3 > end || pos + 3 > size)
            break;
        uint8_t type = pkg[pos];
        uint16_t length = NvramGetLe16(pkg + pos + 1);
        step = 3u + length;
        if (pos + 5 > size)
            continue;
        uint16_t value = NvramGetLe16(pkg + pos + 3);
        if (type == kPkgDeviceId)
            ids.device = value;
        else if (type == kPkgSubVendorId)
            ids.subVendor = value;
        else if (type == kPkgSubsystemId)
            ids.subsystem = value;
    }
    return ids;
}

bool IdMatches(uint16_t wanted, uint32_t actual) {
    return wanted == 0 || wanted == actual;
}

} // namespace

int IsPkgPnPIdMatchingOnCurrCtrl(const uint8_t* package, uint32_t size) {
    if (package == nullptr || size < 12 || !(util_isDrevan() || util_isOmbr()))
        return 0;
    uint32_t manifest = NvramGetLe32(package + 8);
    if (manifest < 12 || manifest > size - 4)
        return 0;
    if (memcmp(package, "PKG0", 4) != 0 || memcmp(package + manifest, "Man0", 4) != 0)
        return 0;
    PkgIds ids = ReadPkgIds(package, size, manifest);
    const _KV_ADAPTER_INFO_EX* a = CurAdapter();
    return IdMatches(ids.device, a->deviceId) && IdMatches(ids.subVendor, a->subVendorId) &&
           IdMatches(ids.subsystem, a->subsystemId);
}

/* ==== end of security co-processor ============================================ */

/* ==== prg =====================================================================
 *
 * "prg" adds an image the NVRAM does not hold yet, with the version checks
 * forced off: one image option and its file ("-ib" may take "-c" and
 * "-p"), then the programmer of that image with the flags force and add.
 */

namespace {

enum PrgBit : uint32_t {
    PRG_OBR = 0x2,
    PRG_ISCSI = 0x20,
    PRG_PCU = 0x80,
    PRG_SEC_CFG = 0x100,
    PRG_SEB = 0x200,
    PRG_MASK = 0x3A2,
};
const struct {
    const char* word;
    uint32_t bit;
} kPrgOptions[] = {
    {"-obr", PRG_OBR},         {"-ib", PRG_ISCSI}, {"-pcu", PRG_PCU},
    {"-sec_cfg", PRG_SEC_CFG}, {"-seb", PRG_SEB},
};
const uint32_t kPrgMaxImageBytes = 0x40000;
const uint32_t kPrgFlags = PRG_FLAG_FORCE | PRG_FLAG_ADD;

struct PrgWords {
    uint32_t bit = 0;
    const char* file = nullptr;
    int optC = 0, optP = 0;
};

uint32_t PrgBitOf(const char* word) {
    for (const auto& o : kPrgOptions)
        if (Is(word, o.word))
            return o.bit;
    return 0;
}

int ParsePrgWords(int argc, char** argv, PrgWords* w) {
    for (int i = 1; i < argc; i++) {
        const char* word = argv[i];
        if (Is(word, "-bc") || Is(word, "-asf") || Is(word, "-smq")) {
            util_print("Feature not supported on this platform!\r\n");
            return RC_NOT_SUPPORTED_PLATFORM;
        }
        uint32_t bit = PrgBitOf(word);
        if (bit == 0) {
            util_print("Unrecognized parameter: %s.\r\n", word);
            return RC_USAGE;
        }
        if (w->bit != 0) {
            util_print(kParamError);
            return RC_USAGE;
        }
        if (i + 1 >= argc) {
            util_print("Missing File Name.\r\n");
            return RC_USAGE;
        }
        w->bit = bit;
        w->file = argv[++i];
        if (bit != PRG_ISCSI)
            continue;
        if (i + 1 < argc && Is(argv[i + 1], "-c"))
            w->optC = 1, i++;
        if (i + 1 < argc && Is(argv[i + 1], "-p"))
            w->optP = 1, i++;
        if (i + 1 < argc) {
            util_print("Unexpected/Unknown parameter: %s!\r\n", argv[i + 1]);
            return RC_USAGE;
        }
    }
    return RC_SUCCESS;
}

/* A security co-processor image written as a plain extended entry. */
int PrgSecurityImage(uint8_t* image, uint32_t length, uint32_t kind, uint8_t type, int refusal,
                     const char* text) {
    FilterDevices record(image, length, kind);
    if (!record.isValid()) {
        util_print("%s", text);
        return refusal;
    }
    int rc = NeedNvramInfo();
    if (rc != RC_SUCCESS)
        return rc;
    return FwQz7DirWrite(type, image, length, 0, 0, 0, 1);
}

int PrgIscsi(uint8_t* image, uint32_t length, const PrgWords& w) {
    int rc = IsISCSIBootOnlyFile(image, length);
    if (rc != RC_SUCCESS)
        return rc;
    unsigned size = GetSeepromSize(1);
    if (size == 0) {
        if (!util_quitRequested())
            util_print("Failed to get NVRAM size!\r\n");
        return RC_NVRAM_SIZE;
    }
    util_curNic()->nvramSize = size;
    /* the free-space check reads the directory through the head */
    rc = NeedNvramInfo();
    if (rc != RC_SUCCESS)
        return rc;
    return program_iscsi_code(image, length, w.optC, w.optP, kPrgFlags);
}

int PrgImage(uint8_t* image, uint32_t length, const PrgWords& w) {
    int rc = RC_SUCCESS;
    switch (w.bit) {
    case PRG_OBR:
        rc = NeedNvramInfo();
        return rc != RC_SUCCESS ? rc : ProgramPXECode(image, length, kPrgFlags);
    case PRG_ISCSI:
        return PrgIscsi(image, length, w);
    case PRG_PCU:
        rc = NeedNvramInfo();
        return rc != RC_SUCCESS ? rc : fwqz7_program_pcu_code(image, length, kPrgFlags);
    case PRG_SEC_CFG:
        return PrgSecurityImage(image, length, kSecCfg, CODE_IMAGE_SEC_CFG, RC_BAD_SEC_CFG,
                                "Invalid SEC_CFG Image!\r\n");
    case PRG_SEB:
        return PrgSecurityImage(image, length, kSeb, CODE_IMAGE_SEB, RC_BAD_SEB,
                                "Invalid SEB Image!\r\n");
    default:
        util_print("CmdNvmPrg: Feature not supported.\r\n");
        return RC_NOT_SUPPORTED;
    }
}

} // namespace

int CmdNvmPrg(int argc, char** argv) {
    if (argc < 3) {
        util_print(kParamError);
        return RC_USAGE;
    }
    PrgWords w;
    int rc = ParsePrgWords(argc, argv, &w);
    if (rc != RC_SUCCESS)
        return rc;
    _NIC_INFO* nic = util_curNic();
    if (nic->useNVRAM == 0)
        return RefuseNoNvram();
    if ((w.bit & PRG_MASK) == 0) {
        util_print("CmdNvmPrg: Feature not supported.\r\n");
        return RC_NOT_SUPPORTED;
    }
    rc = DriverCheck();
    if (rc != RC_SUCCESS)
        return rc;
    if (w.bit == PRG_ISCSI && !util_canIbAddedForThisDevice()) {
        util_print("Feature not supported.\n");
        return RC_NOT_SUPPORTED;
    }
    uint8_t* image = nullptr;
    uint32_t length = 0;
    if (!UtilReadFileMemAlloc(w.file, 0, 0, kPrgMaxImageBytes, &length, &image)) {
        util_print("Failed to read file (%s) into memory!\r\n", w.file);
        return RC_READ_IMAGE_FILE;
    }
    nic->eepromInfoState = 0;
    rc = PrgImage(image, length, w);
    FreeWrapper(image);
    util_print("\n");
    return rc;
}

/* ==== end of prg ============================================================== */

/* ==== restorenvram ============================================================
 *
 * restorenvram <file> [config [mac]] [preserve mac|bmac ...] [idmatch]
 * [-nosigcheck]: writes a saved NVRAM image back. Every check runs before
 * the first write, so a refusal leaves the NVRAM as it was; every read the
 * run needs (kept regions, the dedicated management MAC) is done before the
 * first write too. The board keeps its identity: in the default mode its
 * manufacturing blocks, iSCSI configuration and user block, in the
 * configuration modes the fields the words name. Every byte the run reads
 * from the image or fills into it lies inside the image.
 */

#include "FilterDevices.h"
#include "kvcfg.h"
#include "selfboot.h"

namespace {

/* Byte offsets of the NVRAM image (the same in NVRAM). */
enum RestoreField : uint32_t {
    RST_MAC = 124, /* 8-byte MAC fields */
    RST_BOOT_VERSION = 150,
    RST_DEVICE_ID = 160,
    RST_VENDOR_ID = 162,
    RST_SUBSYSTEM_ID = 164,
    RST_SUBVENDOR_ID = 166,
    RST_BACKUP_MAC1 = 172,
    RST_BACKUP_MAC2 = 180,
    RST_MACB = 204,
    RST_TPM_SIZE = 240,
    RST_NVRAM_SIZE = 242,
    RST_M2_MAC = 520,
    RST_M2_SUBSYSTEM_KIND1 = 556, /* adapters whose device-kind word is 1 */
    RST_M2_SUBSYSTEM = 564,
    RST_M2_BACKUP_MAC1 = 572,
    RST_M2_BACKUP_MAC2 = 580,
    RST_M2_MACB = 600,
};
const uint32_t kMacFieldBytes = 8;
const uint32_t kRestoreChunk = 4096;
const uint32_t kDefaultHeadBytes = 120; /* header, directory, the block's first word */
const uint32_t kDefaultStart = 256;     /* past the manufacturing block */
const uint32_t kManufWords = NVRAM_MANUF_SIZE / 4;
/* The largest NVRAM the controllers address (24-bit offsets): a dump of
 * any part can be restored. */
const uint32_t kMaxRestoreBytes = 0x1000000;

struct RestoreOptions {
    const char* file = nullptr;
    bool config = false;        /* configuration mode */
    bool imageMac = false;      /* the image's MAC addresses are written */
    bool keepBackupMac = false; /* the controller's backup MAC addresses stay */
    uint32_t sbFlags = 0;       /* flags for the self-boot programmers */
};

/* What one run holds and its finish undoes. */
class RestoreRun {
  public:
    RestoreRun() = default;
    RestoreRun(const RestoreRun&) = delete;
    RestoreRun& operator=(const RestoreRun&) = delete;
    /* The option bytes serve this run only. */
    ~RestoreRun() {
        FreeWrapper(image);
        g_bIdMatchFlag = 0;
        g_bIdMatch1Flag = 0;
        g_bnoSigCheck = 0;
    }
    uint8_t* image = nullptr;
    uint32_t length = 0;
    uint32_t expected = 0; /* the size the image must have */
    bool suspended = false;
    bool written = false; /* a write reached the NVRAM */
    bool marked = false;  /* the controller is marked updated */
    bool macSaved = false;
    char dedicatedMac[13] = {};
    OemFields oem;
};

int UnknownWord(const char* word) {
    util_print("Unexpected/Unknown parameter: %s!\r\n", word);
    return RC_USAGE;
}

/* "preserve" takes every remaining word: "mac" keeps the controller's MAC
 * addresses (else the image's are written), "bmac" its backup MACs. */
int TakePreserve(int argc, char** argv, int i, RestoreOptions* o) {
    if (i >= argc)
        return UnknownWord("");
    o->config = true;
    o->sbFlags |= PRG_FLAG_FILE_CONFIG;
    o->imageMac = true;
    for (; i < argc; i++) {
        if (Is(argv[i], "mac"))
            o->imageMac = false;
        else if (Is(argv[i], "bmac"))
            o->keepBackupMac = true;
        else
            return UnknownWord(argv[i]);
    }
    return RC_SUCCESS;
}

int ParseRestoreWords(int argc, char** argv, RestoreOptions* o) {
    g_bIdMatchFlag = 0;
    g_bIdMatch1Flag = 0;
    g_bnoSigCheck = 0;
    o->file = argv[1];
    for (int i = 2; i < argc; i++) {
        const char* w = argv[i];
        if (Is(w, "config")) {
            o->config = true;
            o->sbFlags |= PRG_FLAG_FILE_CONFIG;
            if (i + 1 < argc && Is(argv[i + 1], "mac")) {
                o->imageMac = true;
                o->sbFlags |= PRG_FLAG_FILE_MAC;
                i++;
            }
        } else if (Is(w, "preserve")) {
            return TakePreserve(argc, argv, i + 1, o);
        } else if (Is(w, "idmatch")) {
            g_bIdMatchFlag = 1;
        } else if (Is(w, "-nosigcheck")) {
            g_bnoSigCheck = 1;
            g_bIdMatchFlag = 1;
        } else {
            return UnknownWord(w);
        }
    }
    return RC_SUCCESS;
}

/* 0 when the image holds need bytes, else 19 with its size. */
int NeedImageBytes(uint32_t length, uint32_t need) {
    if (length >= need)
        return RC_SUCCESS;
    util_print("NVRAM image file is too short!\r\nfile size 0x%08lX, at least 0x%08lX needed\r\n",
               static_cast<unsigned long>(length), static_cast<unsigned long>(need));
    return RC_IMAGE_FILE_SIZE;
}

bool HasSecondBlock() {
    return util_device_support_manufactureII_region() != 0;
}

/* The part of the image a full write needs: the whole head. */
uint32_t HeadBytes() {
    return HasSecondBlock() ? NVRAM_HEAD_SIZE : kDefaultStart;
}

bool ReadBlock(uint32_t offset, uint8_t* block) {
    return util_nvmRead(offset, reinterpret_cast<uint32_t*>(block), kManufWords) == KV_OK;
}

/* "idmatch": vendor, device, subsystem vendor and subsystem identifiers of
 * the image against the controller's NVRAM (the adapter record's where a
 * block cannot be read). */
int MatchIdentity(const uint8_t* image, uint32_t length) {
    const _KV_ADAPTER_INFO_EX& a = util_curNic()->adapter;
    uint32_t subAt = a.deviceKind == 1 ? RST_M2_SUBSYSTEM_KIND1 : RST_M2_SUBSYSTEM;
    int rc = NeedImageBytes(length, subAt + 2);
    if (rc != RC_SUCCESS)
        return rc;
    uint16_t nv[4] = {uint16_t(a.vendorId), uint16_t(a.deviceId), uint16_t(a.subVendorId),
                      uint16_t(a.subsystemId)};
    alignas(4) uint8_t block[NVRAM_MANUF_SIZE];
    if (ReadBlock(NVRAM_MANUF_OFFSET, block)) {
        nv[0] = NvramGetBe16(block + RST_VENDOR_ID - NVRAM_MANUF_OFFSET);
        nv[1] = NvramGetBe16(block + RST_DEVICE_ID - NVRAM_MANUF_OFFSET);
        nv[2] = NvramGetBe16(block + RST_SUBVENDOR_ID - NVRAM_MANUF_OFFSET);
    }
    if (ReadBlock(NVRAM_MANUF2_OFFSET, block))
        nv[3] = NvramGetBe16(block + subAt - NVRAM_MANUF2_OFFSET);
    uint16_t im[4] = {NvramGetBe16(image + RST_VENDOR_ID), NvramGetBe16(image + RST_DEVICE_ID),
                      NvramGetBe16(image + RST_SUBVENDOR_ID), NvramGetBe16(image + subAt)};
    if (memcmp(nv, im, sizeof(nv)) != 0) {
        util_print("4 part ID mismatched. Invalid nvram image file.\n");
        return RC_DEVICE_MISMATCH;
    }
    return RC_SUCCESS;
}

/* Step of the checks that fits the file to the controller: the fit rules
 * of a dump file, skipped in the all-controllers mode (the shell chose the
 * controllers by them) and with "-nosigcheck". */
int CheckDumpFits(const RestoreRun& run) {
    if ((util_flags() & FLAG_ALL) != 0 || g_bnoSigCheck)
        return RC_SUCCESS;
    FilterDevices filter(run.image, run.length, kDump);
    if (!filter.isValid()) {
        util_print("Invalid firmware type.\r\n");
        return RC_BAD_FILE_FORMAT;
    }
    if (!filter.isDumpValidForDevice(util_curSel())) {
        /* a board that could not be read was not found unfit */
        if (filter.errorCode() != RC_NVRAM_READ)
            util_print("Invalid firmware type for the device.\r\n");
        return filter.errorCode();
    }
    return RC_SUCCESS;
}

/* Software self-boot NVRAM takes an image at its own length; one that is
 * not in the word order of a self-boot dump is refused. */
int CheckSwSelfBootImage(RestoreRun* run) {
    int rc = NeedImageBytes(run->length, 4);
    if (rc != RC_SUCCESS)
        return rc;
    if (run->image[0] == SB_MAGIC_NVRAM) {
        util_print("Invalid nvram image file.\n");
        return 51;
    }
    if (run->length <= run->expected)
        run->expected = run->length;
    return RC_SUCCESS;
}

/* The controller's boot-code version word: the head cached by the NVRAM
 * check, read afresh when "-nosigcheck" skipped that check (the cache may
 * then be older than the NVRAM). */
bool ControllerBootVersion(uint8_t version[2]) {
    _NIC_INFO* nic = util_curNic();
    if (!g_bnoSigCheck && nic->eepromInfoState == EEPROM_INFO_FILLED) {
        memcpy(version, nic->eepromInfo.raw + RST_BOOT_VERSION, 2);
        return true;
    }
    alignas(4) uint8_t word[4];
    if (util_nvmRead(RST_BOOT_VERSION - 2, reinterpret_cast<uint32_t*>(word), 1) != KV_OK)
        return false;
    memcpy(version, word + 2, 2);
    return true;
}

/* The image's checksums and, on a full NVRAM, its device identifier; a
 * boot-code version other than the controller's turns configuration mode
 * on. */
int VerifyImage(const RestoreRun& run, bool fullImage, RestoreOptions* o) {
    util_print("Verify NVRAM image...\r\n");
    if (fullImage) {
        int rc = NeedImageBytes(run.length, HeadBytes());
        if (rc != RC_SUCCESS)
            return rc;
    }
    if (run.length > INT32_MAX || EpromChksumInMem(run.image, int(run.length)) != 1) {
        util_print("NVRAM image file checksum failed!.\r\n");
        return RC_IMAGE_FILE_CHECKSUM;
    }
    if (fullImage) {
        uint8_t version[2];
        if (!ControllerBootVersion(version)) {
            util_print(kNvramReadFailed);
            return RC_NVRAM_READ;
        }
        if (memcmp(version, run.image + RST_BOOT_VERSION, 2) != 0)
            o->config = true;
        if (NvramGetBe16(run.image + RST_DEVICE_ID) != uint16_t(util_curNic()->adapter.deviceId)) {
            util_print("Device information from image file does not match NIC!\r\n");
            return RC_DEVICE_MISMATCH;
        }
    }
    util_print("\r\n");
    return RC_SUCCESS;
}

/* The checks before anything is written, in their order. */
int CheckRestore(int argc, char** argv, RestoreOptions* o, RestoreRun* run) {
    if (argc < 2) {
        util_print(kParamError);
        return RC_USAGE;
    }
    int rc = ParseRestoreWords(argc, argv, o);
    if (rc != RC_SUCCESS)
        return rc;
    if (!util_curNic()->useNVRAM)
        return RefuseNoNvram();
    if (!UtilReadFileMemAlloc(o->file, 0, 0, kMaxRestoreBytes, &run->length, &run->image)) {
        util_print("Failed to read file (%s) into memory!\r\n", o->file);
        return RC_READ_IMAGE_FILE;
    }
    if (g_bIdMatchFlag && (rc = MatchIdentity(run->image, run->length)) != RC_SUCCESS)
        return rc;
    if ((rc = DriverCheck()) != RC_SUCCESS)
        return rc;
    if (!g_bnoSigCheck && (rc = NeedNvramInfo()) != RC_SUCCESS)
        return rc;
    if ((rc = NeedNvramSize()) != RC_SUCCESS)
        return rc;
    run->expected = util_curNic()->nvramSize;
    SbNvramKind kind = SB_KIND_LEGACY;
    if ((rc = sb_nvramKind(&kind)) != RC_SUCCESS)
        return rc;
    bool swSelfBoot = kind == SB_KIND_SW;
    if (swSelfBoot && (rc = CheckSwSelfBootImage(run)) != RC_SUCCESS)
        return rc;
    if ((rc = CheckDumpFits(*run)) != RC_SUCCESS)
        return rc;
    if (isBadQuarrixBootCode()) {
        util_print(BAD_QUARRIX_BOOTCODE_TEXT);
        return RC_BAD_QUARRIX_BOOTCODE;
    }
    if ((rc = SaveOemFields(&run->oem)) != RC_SUCCESS)
        return rc;
    if (run->length != run->expected) {
        util_print("Wrong file size!\r\nNVRAM size 0x%08lX, file size 0x%08lX\r\n",
                   static_cast<unsigned long>(run->expected),
                   static_cast<unsigned long>(run->length));
        return RC_IMAGE_FILE_SIZE;
    }
    return VerifyImage(*run, kind == SB_KIND_LEGACY, o);
}

/* ---- the full NVRAM image ---------------------------------------------------- */

int ReadMacFields(const RestoreOptions& o) {
    alignas(4) uint8_t field[kMacFieldBytes];
    uint32_t* words = reinterpret_cast<uint32_t*>(field);
    if (!o.imageMac &&
        (util_nvmRead(RST_MAC, words, 2) != KV_OK || util_nvmRead(RST_MACB, words, 2) != KV_OK)) {
        util_print("Failed to read MAC address!\r\n");
        return RC_NVRAM_READ;
    }
    if (o.keepBackupMac && (util_nvmRead(RST_BACKUP_MAC1, words, 2) != KV_OK ||
                            util_nvmRead(RST_BACKUP_MAC2, words, 2) != KV_OK)) {
        util_print("Failed to read backup MAC address!\r\n");
        return RC_NVRAM_READ;
    }
    return RC_SUCCESS;
}

/* The boot-code offset of a dump is taken in either page form and written
 * in the controller's. */
int NormaliseBootOffset(uint8_t* image) {
    uint32_t offset = NvramGetBe32(image + NVRAM_HDR_BOOT_OFFSET);
    uint32_t logical = 0;
    for (uint32_t base : {NVRAM_IMAGE_BASE, NVRAM_IMAGE_BASE_MANUF2})
        if (offset == base || offset == uint32_t(FlashLogicalToPhysicalAddress(base)))
            logical = base;
    if (logical == 0) {
        util_print("Invalid dump file!\r\n");
        return RC_BAD_FILE_FORMAT;
    }
    NvramPutBe32(image + NVRAM_HDR_BOOT_OFFSET, logical);
    if (!CheckBufferFlashOffset(image) && logical != offset)
        SealHeader(image);
    return RC_SUCCESS;
}

void CopyField(uint8_t* image, const uint8_t* block, uint32_t blockOffset, uint32_t at,
               uint32_t bytes) {
    memcpy(image + at, block + at - blockOffset, bytes);
}

/* Default mode: the controller's iSCSI configuration, user block and
 * second manufacturing block go into the image; manuf receives the
 * controller's manufacturing block with the image's directory checksum
 * byte and a CRC over both. */
int PrepareDefault(uint8_t* image, uint32_t length, uint8_t* manuf) {
    int rc = util_preserveIscsiCfgData(image, length);
    if (rc == RC_SUCCESS)
        rc = util_preserveUserBlock(image, length);
    if (rc != RC_SUCCESS)
        return rc;
    if (!ReadBlock(NVRAM_MANUF_OFFSET, manuf)) {
        util_print("Failed to read MAC address!\r\n");
        return RC_NVRAM_READ;
    }
    const uint32_t dirSum = NVRAM_DIR_CHECKSUM - NVRAM_MANUF_OFFSET;
    manuf[dirSum] = image[NVRAM_DIR_CHECKSUM];
    /* the first word of the block is written with the head */
    for (uint32_t i = 0; i < kDefaultHeadBytes - NVRAM_MANUF_OFFSET; i++)
        image[NVRAM_MANUF_OFFSET + i] = manuf[i];
    SealManuf(manuf, 0);
    if (HasSecondBlock() && !ReadBlock(NVRAM_MANUF2_OFFSET, image + NVRAM_MANUF2_OFFSET)) {
        util_print("Failed to read Manufactb blockd!\r\n");
        return RC_NVRAM_READ;
    }
    return RC_SUCCESS;
}

/* Configuration mode: the image keeps its configuration, the controller
 * its subsystem identifier, sizes and the MAC fields the words keep. */
int PrepareConfig(uint8_t* image, const RestoreOptions& o) {
    alignas(4) uint8_t manuf[NVRAM_MANUF_SIZE];
    alignas(4) uint8_t manuf2[NVRAM_MANUF_SIZE];
    if (!ReadBlock(NVRAM_MANUF_OFFSET, manuf)) {
        util_print("Failed to read Manufacture Information!\r\n");
        return RC_NVRAM_READ;
    }
    const uint32_t m1 = NVRAM_MANUF_OFFSET, m2 = NVRAM_MANUF2_OFFSET;
    bool second = HasSecondBlock() && (!o.imageMac || o.keepBackupMac);
    if (second && !ReadBlock(m2, manuf2)) {
        util_print("Failed to read Manufactb blockd!\r\n");
        return RC_NVRAM_READ;
    }
    for (uint32_t at : {RST_SUBSYSTEM_ID, RST_TPM_SIZE, RST_NVRAM_SIZE})
        CopyField(image, manuf, m1, at, 2);
    if (!o.imageMac) {
        for (uint32_t at : {RST_MAC, RST_MACB})
            CopyField(image, manuf, m1, at, kMacFieldBytes);
        for (uint32_t at : {RST_M2_MAC, RST_M2_MACB})
            if (second)
                CopyField(image, manuf2, m2, at, kMacFieldBytes);
    }
    if (o.keepBackupMac) {
        for (uint32_t at : {RST_BACKUP_MAC1, RST_BACKUP_MAC2})
            CopyField(image, manuf, m1, at, kMacFieldBytes);
        for (uint32_t at : {RST_M2_MAC, RST_M2_MACB, RST_M2_BACKUP_MAC1, RST_M2_BACKUP_MAC2})
            if (second)
                CopyField(image, manuf2, m2, at, kMacFieldBytes);
    }
    SealManuf(image, m1);
    if (second)
        SealManuf(image, m2);
    return RC_SUCCESS;
}

/* The quit flag between writes: 12; once a write reached the NVRAM the
 * update is marked failed, so the run ends as a failed update. */
int StopForQuit(const RestoreRun& run) {
    if (run.written)
        UtilUpdateFWFail();
    return RC_CLOSE_EVENT;
}

/* One write at the bytes' own NVRAM offset; false after the failure was
 * reported and marked. */
bool WriteAt(RestoreRun* run, uint32_t offset, const uint8_t* bytes, uint32_t length) {
    uint32_t* words = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(bytes));
    if (util_nvmWrite(offset, words, length / 4) != KV_OK) {
        util_endProgress();
        UtilUpdateFWFail();
        return false;
    }
    run->written = true;
    return true;
}

/* Marks the controller (and its sibling ports) updated once per run: the
 * mark does not change after the first write, and each marking looks at
 * the NVRAM. */
void MarkUpdated(RestoreRun* run) {
    if (!run->marked)
        UtilUpdateFWPassed();
    run->marked = true;
}

/* Default mode's head: image bytes 0..119, then the controller's block
 * CRC; NVRAM 120..251 stays the controller's. */
int WriteDefaultHead(RestoreRun* run, const uint8_t* manuf) {
    if (util_quitRequested())
        return StopForQuit(*run);
    util_print("Write offset 0x%08lX", 0ul);
    if (!WriteAt(run, 0, run->image, kDefaultHeadBytes) ||
        !WriteAt(run, NVRAM_MANUF_CRC, manuf + NVRAM_MANUF_CRC_SPAN, 4))
        return RC_NVRAM_UPDATE;
    MarkUpdated(run);
    util_endProgress();
    return RC_SUCCESS;
}

int WriteChunks(RestoreRun* run, uint32_t start) {
    for (uint32_t offset = start; offset < run->length; offset += kRestoreChunk) {
        if (util_quitRequested())
            return StopForQuit(*run);
        uint32_t bytes =
            run->length - offset < kRestoreChunk ? run->length - offset : kRestoreChunk;
        util_print("Write offset 0x%08lX", static_cast<unsigned long>(offset));
        if (!WriteAt(run, offset, run->image + offset, bytes))
            return RC_NVRAM_UPDATE;
        MarkUpdated(run);
        util_endProgress();
    }
    return RC_SUCCESS;
}

void RestoreDedicatedMac(RestoreRun* run) {
    if (!run->macSaved)
        return;
    printf("Restoring original management controller dedicated MAC address: %s\n",
           run->dedicatedMac);
    fflush(stdout);
    mancfg_dedicated_MAC(run->dedicatedMac, 0);
}

int WriteFullImage(RestoreRun* run, const RestoreOptions& o) {
    _NIC_INFO* nic = util_curNic();
    int rc = ReadMacFields(o);
    if (rc == RC_SUCCESS)
        rc = NormaliseBootOffset(run->image);
    if (rc != RC_SUCCESS)
        return rc;
    if (!SuspendHelmwardDriver(nic, &run->suspended))
        return RC_NVRAM_UPDATE;
    alignas(4) uint8_t manuf[NVRAM_MANUF_SIZE];
    rc = o.config ? PrepareConfig(run->image, o) : PrepareDefault(run->image, run->length, manuf);
    if (rc != RC_SUCCESS)
        return rc;
    /* read while the NVRAM still holds the controller's store */
    if (util_isHelmward())
        run->macSaved = mancfg_dedicated_MAC(run->dedicatedMac, 1);
    uint32_t start = 0;
    if (!o.config) {
        rc = WriteDefaultHead(run, manuf);
        start = kDefaultStart;
    }
    if (rc == RC_SUCCESS)
        rc = WriteChunks(run, start);
    if (rc != RC_SUCCESS)
        return rc;
    RestoreDedicatedMac(run);
    util_print("Update NVRAM complete! size=0x%08lX\r\n", static_cast<unsigned long>(run->length));
    return RC_SUCCESS;
}

int WriteImage(RestoreRun* run, const RestoreOptions& o) {
    uint32_t flags = o.sbFlags | PRG_FLAG_FORCE;
    SbNvramKind kind = SB_KIND_LEGACY;
    int rc = sb_nvramKind(&kind);
    if (rc != RC_SUCCESS)
        return rc;
    if (kind == SB_KIND_HW)
        return ProgramBootCode(run->image, run->length, 1, flags, 0);
    if (kind == SB_KIND_SW)
        return ProgramBootCodeForSwSelfBoot(run->image, run->length, 1, flags, 0);
    return WriteFullImage(run, o);
}

} // namespace

int CmdRestoreNvram(int argc, char** argv) {
    RestoreOptions o;
    RestoreRun run;
    int rc = CheckRestore(argc, argv, &o, &run);
    if (rc != RC_SUCCESS)
        return rc;
    rc = WriteImage(&run, o);
    if (run.written)
        UtilResetFWVersion(); /* the cached head is the old NVRAM's */
    /* the saved fields go onto a whole NVRAM only, never onto one partly
     * written */
    if (rc == RC_SUCCESS) {
        /* the NVRAM is whole again: an earlier failed update no longer counts */
        util_curNic()->updateFailed = 0;
        /* a board that lost part of its identity is a failed update */
        if (!RestoreOemFields(run.oem, "Restoring SN, EC, V2, V4, V5 fields ")) {
            UtilUpdateFWFail();
            rc = RC_NVRAM_UPDATE;
        }
    }
    if (run.suspended)
        ResumeDriver(util_curNic());
    return rc;
}

/* ==== end of restorenvram ===================================================== */

/* ==== cfg and -w ==============================================================
 * "cfg" parses one option and its value into a request and hands it to the
 * back end of the controller's NVRAM kind; after a "-wol" change the host
 * interface's Wake-on-LAN follows. "-w" sets only the Wake-on-LAN bit.
 */

#include <string>
#include <vector>

#include "Cmds.h"
#include "NvmCfg.h"

namespace {

struct CfgOption {
    const char* word;
    uint32_t bit;
};
const CfgOption kCfgOptions[] = {
    {"-imac", NVMCFG_IMAC},     {"-mac", NVMCFG_MAC},
    {"-obr", NVMCFG_OBR},       {"-asf", NVMCFG_ASF},
    {"-smq", NVMCFG_SMQ},       {"-wol", NVMCFG_WOL},
    {"-aspm", NVMCFG_ASPM},     {"-show", NVMCFG_SHOW},
    {"-mgmt", NVMCFG_MGMT},     {"-obr_boot_protocol", NVMCFG_OBR_BOOT_PROTOCOL},
    {"-tph", NVMCFG_TPH},       {"-vpdv0", NVMCFG_VPDV0},
    {"-setman", NVMCFG_SETMAN}, {"-vpdgen", NVMCFG_VPDGEN},
    {"-vpdyb", NVMCFG_VPDYB},   {"-showAll", NVMCFG_SHOWALL},
    {"-gen", NVMCFG_GEN},       {"-phy_shutdown", NVMCFG_PHY_SHUTDOWN},
    {"-lfa", NVMCFG_LFA},       {"-aux", NVMCFG_AUX},
    {"-minpkg", NVMCFG_MINPKG},
};

const char kOnOffMissing[] = "Missing parameter - 0 to disable, 1 to enable.\r\n";
const char kNotForDevice[] = "Feature not supported for the device.\n";

/* What the parse produced beside the request: the storage its text points
 * into. */
struct CfgWords {
    NvmCfgRequest request = {};
    std::string text;
    std::vector<uint8_t> bytes;
};

/* Decimal only: "07" is 7. A value beyond 32 bits keeps its low bits. */
uint32_t CfgDecimal(const char* word) {
    uint32_t v = 0;
    for (const char* p = word; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + static_cast<uint32_t>(*p - '0');
    return v;
}

bool CfgDigits(const char* word) {
    if (word[0] != 0 && InputAllDigits(word))
        return true;
    util_print("Parameter value \"%s\" has to be all decimal digit\r\n", word);
    return false;
}

int CfgSelector(const char* word, uint32_t* selector) {
    static const struct {
        const char* word;
        uint32_t selector;
    } kSelectors[] = {{"obr_boot_protocol", NVMCFG_SHOW_OBR_BOOT_PROTOCOL},
                      {"vpdv0", NVMCFG_SHOW_VPDV0},
                      {"vpdyb", NVMCFG_SHOW_VPDYB},
                      {"minpkg", NVMCFG_SHOW_MINPKG}};
    for (const auto& s : kSelectors)
        if (strcmp(word, s.word) == 0) {
            *selector = s.selector;
            return RC_SUCCESS;
        }
    util_print(kParamError);
    return RC_USAGE;
}

int CfgBootProtocol(const char* word, uint32_t* value) {
    if (!CfgDigits(word))
        return RC_USAGE;
    *value = CfgDecimal(word);
    if (strlen(word) > 9)
        *value = UINT32_MAX;
    switch (*value) {
    case OBR_BOOT_PROTOCOL_PXE:
    case OBR_BOOT_PROTOCOL_RPL:
    case OBR_BOOT_PROTOCOL_BOOTP:
    case OBR_BOOT_PROTOCOL_NONE:
        return RC_SUCCESS;
    case OBR_BOOT_PROTOCOL_ISCSI: {
        int index = 0;
        int rc = FwQz7DirFind(CODE_IMAGE_ISCSI_BOOT, &index);
        if (rc == RC_DIR_NOT_FOUND) {
            util_print("iSCSI firmware is not in NVRAM, can't set the obr_boot_protocol to "
                       "\"iSCSI\"\r\n");
            return 86;
        }
        return rc;
    }
    default:
        util_print("Invalid parameter - 0: PXE, 1:RPL, 2:BOOTP, 3:iSCSI, 7: None.\r\n");
        return RC_USAGE;
    }
}

int CfgTph(const char* word, uint32_t* value) {
    if (!CfgDigits(word))
        return RC_USAGE;
    *value = CfgDecimal(word);
    if (strlen(word) > 9 || *value > 2) {
        util_print("Invalid parameter - 0: Disable, 1: Advertise TPH without ST mode, 2: "
                   "Advertise TPH with ST mode\r\n");
        return RC_USAGE;
    }
    return RC_SUCCESS;
}

/* The pieces of text between the separators, empty ones kept. */
std::vector<std::string> SplitAt(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t at = 0;
    for (size_t end; (end = text.find(separator, at)) != std::string::npos; at = end + 1)
        pieces.push_back(text.substr(at, end - at));
    pieces.push_back(text.substr(at));
    return pieces;
}

uint8_t HexValue(char c) {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

/* "-vpdyb": blank-separated hexadecimal pieces, the low byte of each;
 * tabs and line ends are dropped first. */
int CfgYbBytes(const char* word, std::vector<uint8_t>* bytes) {
    std::string text = word;
    ReplaceAll(text, "\t", "");
    ReplaceAll(text, "\r", "");
    ReplaceAll(text, "\n", "");
    std::vector<uint8_t> data;
    for (const std::string& piece : SplitAt(text, ' ')) {
        if (data.size() >= NVMCFG_VPDYB_MAX)
            break;
        if (piece.empty())
            continue;
        size_t from =
            piece.size() > 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X') ? 2 : 0;
        if (from == piece.size() ||
            piece.find_first_not_of("0123456789abcdefABCDEF", from) != std::string::npos) {
            util_print("Invalid VPD YB information, '%s'.\r\n", word);
            return RC_USAGE;
        }
        /* the low byte of a number of any length: its last two digits */
        uint8_t low = 0;
        for (size_t i = from; i < piece.size(); i++)
            low = static_cast<uint8_t>(low << 4 | HexValue(piece[i]));
        data.push_back(low);
    }
    bytes->assign(1, static_cast<uint8_t>(data.size()));
    bytes->insert(bytes->end(), data.begin(), data.end());
    return RC_SUCCESS;
}

/* Steps that need the value word: 0 with the request filled. */
int CfgValue(uint32_t bit, int argc, char** argv, int p, CfgWords* w) {
    NvmCfgRequest& r = w->request;
    const char* word = p + 1 < argc ? argv[p + 1] : nullptr;
    auto missing = [](const char* text) {
        util_print("%s", text);
        return RC_USAGE;
    };
    switch (bit) {
    case NVMCFG_IMAC:
        util_print("Feature not supported.\n");
        return RC_NOT_SUPPORTED;
    case NVMCFG_MAC:
        if (word == nullptr)
            return missing("Missing MAC address.\r\n");
        if (!IsValidMacAddr(word))
            return RC_USAGE;
        for (int i = 0; i < 6; i++) {
            char pair[3] = {word[2 * i], word[2 * i + 1], 0};
            r.mac[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
        }
        return RC_SUCCESS;
    case NVMCFG_OBR:
    case NVMCFG_ASF:
    case NVMCFG_SMQ:
    case NVMCFG_WOL:
    case NVMCFG_ASPM:
    case NVMCFG_MGMT:
    case NVMCFG_PHY_SHUTDOWN:
        if (word == nullptr)
            return missing(kOnOffMissing);
        if (!IsValidRange(word, 0, 1))
            return RC_USAGE;
        r.value = CfgDecimal(word);
        return RC_SUCCESS;
    case NVMCFG_SHOW:
    case NVMCFG_SHOWALL:
        return RC_SUCCESS;
    case NVMCFG_VPDGEN:
    case NVMCFG_VPDV0:
    case NVMCFG_SETMAN:
        if (bit == NVMCFG_SETMAN && !(util_isLegacyBootCode() && util_isQuillan()))
            return RC_NOT_APPLICABLE;
        if (word == nullptr)
            return missing(bit == NVMCFG_VPDGEN  ? kParamError
                           : bit == NVMCFG_VPDV0 ? "Missing V0 information.\r\n"
                                                 : "Missing parameter\r\n");
        w->text = word;
        r.text = reinterpret_cast<const uint8_t*>(w->text.c_str());
        return RC_SUCCESS;
    case NVMCFG_OBR_BOOT_PROTOCOL:
        if (word == nullptr)
            return missing("Missing parameter - 0: PXE, 1:RPL, 2:BOOTP, 3:iSCSI, 7: None.\r\n");
        return CfgBootProtocol(word, &r.value);
    case NVMCFG_TPH:
        if (util_isLegacyBootCode() == 0 || !util_supportTPH()) {
            util_print(kNotForDevice);
            return RC_NOT_SUPPORTED;
        }
        if (word == nullptr)
            return missing("Missing parameter - 0: Disable, 1: Advertise TPH without ST mode, 2: "
                           "Advertise TPH with ST mode, 3: Reserve\r\n");
        return CfgTph(word, &r.value);
    case NVMCFG_VPDYB: {
        if (word == nullptr)
            return missing("Missing YB information.\r\n");
        int rc = CfgYbBytes(word, &w->bytes);
        r.text = w->bytes.data();
        return rc;
    }
    case NVMCFG_GEN:
        if (word == nullptr)
            return missing(kOnOffMissing);
        if (!IsValidRange(word, 1, 2))
            return RC_USAGE;
        r.value = CfgDecimal(word) - 1;
        return RC_SUCCESS;
    case NVMCFG_LFA:
        if (word == nullptr)
            return missing(kOnOffMissing);
        if (!(util_isDrevan() || util_isOmbr())) {
            util_print(kNotForDevice);
            return RC_NOT_SUPPORTED;
        }
        util_print("Feature supported for the device. Proceed!\n");
        /* any number: the back end uses its lowest bit */
        if (!CfgDigits(word))
            return RC_USAGE;
        r.value = CfgDecimal(word);
        return RC_SUCCESS;
    case NVMCFG_AUX:
        if (word == nullptr)
            return missing(kOnOffMissing);
        util_debug("cfg: -aux on chip 0x%X\n", util_curNic()->adapter.chipRevision);
        if (!(util_isQuillan() || util_isRovena() || util_isDrevan() || util_isOmbr())) {
            util_print(kNotForDevice);
            return RC_NOT_SUPPORTED;
        }
        if (!IsValidRange(word, 0, 1))
            return RC_USAGE;
        r.value = CfgDecimal(word);
        return RC_SUCCESS;
    case NVMCFG_MINPKG: {
        if (word == nullptr)
            return missing(kOnOffMissing);
        if (!(util_isDrevan() || util_isOmbr())) {
            util_print(kNotForDevice);
            return RC_NOT_SUPPORTED;
        }
        util_print("Feature supported for the device. Proceed!\n");
        uint32_t v[4];
        if (!ParseDottedVersion(word, v)) {
            util_print("Invalid parameter passed for package version.\r\n");
            return RC_USAGE;
        }
        util_print("Package version: %u.%u.%u.%u\r\n", v[0], v[1], v[2], v[3]);
        w->text = word;
        r.text = reinterpret_cast<const uint8_t*>(w->text.c_str());
        return RC_SUCCESS;
    }
    default:
        return RC_USAGE;
    }
}

/* Steps 2 to 7: the words into the request. */
int CfgParse(int argc, char** argv, CfgWords* w) {
    bool showAlone = argc == 2 && (Is(argv[1], "-show") || Is(argv[1], "-showAll"));
    if (!(argc == 3 || showAlone || (argc == 4 && Is(argv[1], "-noreset")))) {
        util_print(kParamError);
        return RC_USAGE;
    }
    uint32_t selector = NVMCFG_SHOW_ALL;
    if (argc == 3 && Is(argv[1], "-show")) {
        int rc = CfgSelector(argv[2], &selector);
        if (rc != RC_SUCCESS)
            return rc;
    }
    int p = 1;
    if (Is(argv[1], "-noreset")) {
        if (!util_cmdLineMode()) {
            util_print("The %s option is invalid in Interactive Mode\r\n", argv[1]);
            return RC_USAGE;
        }
        g_bNoResetFlag = 1;
        UtilUpdateNoReset();
        p++;
    }
    uint32_t bit = 0;
    for (const CfgOption& o : kCfgOptions)
        if (Is(argv[p], o.word))
            bit = o.bit;
    if (bit == 0) {
        util_print("Unrecognized parameter: %s.\r\n", argv[p]);
        return RC_USAGE;
    }
    w->request.option = bit;
    if (util_curNic()->useNVRAM != 1) {
        util_print("Can't access OTP of the NIC\n");
        return RC_OTP_READ;
    }
    w->request.value = selector;
    return CfgValue(bit, argc, argv, p, w);
}

/* Step 9: the back end of the NVRAM kind; the legacy one with the Helmward
 * driver suspended around it. ran: a back end was called (a failed suspend
 * calls none). */
int CfgBackEnd(_NIC_INFO* nic, const NvmCfgRequest* r, int* changed, bool* ran) {
    *ran = true;
    SbNvramKind kind = SB_KIND_LEGACY;
    int rc = sb_nvramKind(&kind);
    if (rc != RC_SUCCESS)
        return rc;
    if (kind == SB_KIND_HW)
        return hw_sb_nvmcfg(r, changed);
    if (kind == SB_KIND_SW)
        return sb_nvmcfg(r, changed);
    bool helmward = util_isHelmward() != 0;
    if (helmward) {
        if (gpNvm->kv_suspend_drv_ex == nullptr ||
            gpNvm->kv_suspend_drv_ex(nic->adapter.handle) != KV_OK) {
            util_debug("cfg: suspending the driver of %s failed\n", nic->adapter.ifName);
            *ran = false;
            return RC_NVRAM_UPDATE;
        }
    }
    rc = Update_nvmcfg(r, changed);
    if (helmward)
        ResumeDriver(nic);
    return rc;
}

/* Step 10: the host interface's Wake-on-LAN follows the NVRAM bit. */
int CfgSyncWol(_NIC_INFO* nic, uint32_t value) {
    char name[32] = {};
    int rc = gpNvm->kv_get_svc_name != nullptr
                 ? static_cast<int>(gpNvm->kv_get_svc_name(nic->adapter.handle, name, sizeof(name)))
                 : RC_NO_SERVICES;
    name[sizeof(name) - 1] = 0;
    if (rc == RC_SUCCESS)
        rc = util_EthtoolSetWOL(name, value != 0 ? 1 : 0);
    if (rc == RC_SUCCESS) {
        util_print("WOL setting in NVRAM was updated successfully\n");
        return RC_SUCCESS;
    }
    util_print("Sync of current WOL setting failed\n");
    util_print(value != 0
                   ? "Please use \"ethtool -s <ethx> wol g\" to enable current WOL setting\n"
                   : "Please use \"ethtool -s <ethx> wol d\" to disable current WOL setting\n");
    return rc;
}

int CfgRun(int argc, char** argv) {
    _NIC_INFO* nic = util_curNic();
    CfgWords w;
    int rc = CfgParse(argc, argv, &w);
    if (rc != RC_SUCCESS)
        return rc;
    rc = IsValidDriverUp(&nic->adapter);
    if (rc != RC_SUCCESS)
        return rc;
    int changed = 0;
    bool ran = false;
    rc = CfgBackEnd(nic, &w.request, &changed, &ran);
    if (rc == RC_SUCCESS && changed) {
        if ((w.request.option & 0xFFFF) == NVMCFG_WOL)
            rc = CfgSyncWol(nic, w.request.value);
        /* a failed host sync does not undo the NVRAM change */
        UtilUpdateFWPassed();
    }
    /* the blank lines close a command that reached its back end; a refusal
     * before it is followed by the usage */
    if (ran)
        util_print("\r\n\r\n");
    return rc;
}

} // namespace

void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
    if (pattern.empty())
        return;
    for (size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + replacement.size())) {
        text.replace(at, pattern.size(), replacement);
    }
}

int CmdNvmCfg(int argc, char** argv) {
    if (util_curNic() == nullptr)
        return RC_NO_SERVICES;
    g_bNoResetFlag = 0;
    int rc = CfgRun(argc, argv);
    g_bNoResetFlag = 0;
    return rc;
}

int CmdWol(int argc, char** argv) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr)
        return RC_NO_SERVICES;
    if (argc != 2) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (nic->useNVRAM != 1) {
        util_print("Can't access OTP of the NIC\n");
        return RC_OTP_READ;
    }
    int rc = IsValidDriverUp(&nic->adapter);
    if (rc != RC_SUCCESS)
        return rc;
    if (!Is(argv[0], "-w") || !(Is(argv[1], "0") || Is(argv[1], "1"))) {
        util_print("Invalid option!\r\n");
        return RC_USAGE;
    }
    uint32_t v = argv[1][0] == '1' ? 1 : 0;
    SbNvramKind kind = SB_KIND_LEGACY;
    rc = sb_nvramKind(&kind);
    if (rc != RC_SUCCESS)
        return rc;
    if (kind == SB_KIND_HW)
        rc = hw_sb_setWol(v);
    else if (kind == SB_KIND_SW)
        rc = sb_setWol(v);
    else
        rc = Update_fcfg(v, 0x1, "WOL");
    if (rc != RC_SUCCESS)
        return rc;
    util_print("WOL setting is applied\r\n");
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

/* ==== end of cfg and -w ======================================================= */

/* ==== autoupg ================================================================
 * The list is read before any item runs, so a malformed line anywhere keeps
 * every upgrade from starting; once read without error it serves every
 * later "autoupg" of the process, whatever file they name.
 */

#include <ctype.h>
#include <stdio.h>
#include <sys/stat.h>

#include "AutoUpg.h"
#include "DirView.h"

const char* const FWSLIST[15] = {"bc",   "obr",     "fobr", "asf",     "smq",
                                 "mgmt", "mgmt_ia", "ib",   "ib_ipv6", "ib_ipv4n6",
                                 "vpd",  "usr",     "pcu",  "vpdyb",   "upgver"};
const std::vector<std::string> FWSLISTV(FWSLIST, FWSLIST + 15);
std::map<std::string, std::vector<FwListInfo>> UPGINFO;
uint32_t linecount = 0;
uint32_t configParsed = 0;

namespace {

/* The list file, one line at a time: any length of file, the buffer only as
 * long as the longest line. */
class ListFile {
  public:
    explicit ListFile(const std::string& path) : file_(fopen(path.c_str(), "re")) {
        struct stat st;
        /* a directory opens but is no list */
        if (file_ != nullptr && (fstat(fileno(file_), &st) != 0 || S_ISDIR(st.st_mode))) {
            fclose(file_);
            file_ = nullptr;
        }
    }
    ~ListFile() {
        free(buffer_);
        if (file_ != nullptr)
            fclose(file_);
    }
    ListFile(const ListFile&) = delete;
    ListFile& operator=(const ListFile&) = delete;

    bool IsOpen() const { return file_ != nullptr; }
    /* 1 with the next line (without its line feed), 0 at the end, -1 when
     * the read failed */
    int Next(std::string* line) {
        ssize_t n = getline(&buffer_, &size_, file_);
        if (n < 0)
            return ferror(file_) ? -1 : 0;
        size_t length = static_cast<size_t>(n);
        if (buffer_[length - 1] == '\n')
            length--;
        line->assign(buffer_, length);
        return 1;
    }

  private:
    FILE* file_;
    char* buffer_ = nullptr;
    size_t size_ = 0;
};

std::string WithoutSpace(const std::string& text) {
    std::string out;
    for (char c : text)
        if (!isspace(static_cast<unsigned char>(c)))
            out += c;
    return out;
}

} // namespace

void GenerateFwList(const std::string& text, std::vector<FwListInfo>& list, uint32_t line) {
    for (const std::string& item : SplitAt(text, ',')) {
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            continue;
        FwListInfo info;
        info.first = WithoutSpace(item.substr(0, eq));
        info.second = item.substr(eq + 1);
        if (info.first != "vpdyb")
            info.second = WithoutSpace(info.second);
        bool known = false;
        for (const std::string& t : FWSLISTV)
            known = known || t == info.first;
        if (!known) {
            util_print("Invalid firmware type '%s'  at line number %d in configuration file.\n",
                       info.first.c_str(), static_cast<int>(line));
            throw ConfigException();
        }
        list.push_back(info);
    }
}

void BuildUpgradeInfoFromText(const std::string& path) {
    ListFile file(path);
    std::string line;
    int got = file.IsOpen() ? file.Next(&line) : 0;
    if (got == 0) {
        util_print("Empty configuration file.\n");
        throw ConfigException();
    }
    for (; got == 1; got = file.Next(&line)) {
        linecount++;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = WithoutSpace(line.substr(0, colon));
        std::vector<FwListInfo> items;
        GenerateFwList(line.substr(colon + 1), items, linecount);
        if (UPGINFO.count(key) != 0) {
            util_print("Duplicate device id %s found at line number %d in configuration file.\n",
                       key.c_str(), static_cast<int>(linecount));
            throw ConfigException();
        }
        UPGINFO[key] = items;
    }
    /* a failed read is never the end of the list */
    if (got < 0) {
        util_print("Failed to read configuration file %s.\n", path.c_str());
        throw ConfigException();
    }
}

void ParseUpgradeKey(const std::string& key, uint32_t ids[3]) {
    ids[0] = ids[1] = ids[2] = 0;
    int n = 0;
    for (const std::string& part : SplitAt(key, '&')) {
        if (n == 3)
            break;
        if (part.empty())
            continue;
        ids[n++] = static_cast<uint32_t>(strtoul(part.c_str(), nullptr, 16));
    }
}

namespace {

/* What an item does: an upgrade with its option word, or a cfg word. */
struct AutoItem {
    const char* type;
    const char* word; /* option of upgrade or cfg */
    bool cfg;
    bool stop; /* a failure ends the command with 201 */
    const char* failure;
};
const AutoItem kAutoItems[] = {
    {"bc", "-bc", false, false, "Error upgrading Boot Code!\r\n"},
    {"asf", "-asf", false, false, "Error upgrading ASF firmware!\r\n"},
    {"obr", "-obr", false, true, "Error upgrading OBR!\r\n"},
    {"fobr", "-obr", false, true, "Error upgrading OBR!\r\n"},
    {"smq", "-smq", false, true, "Error upgrading SMQ firmware!\r\n"},
    {"mgmt", "-mgmt", false, true, "Error upgrading Management firmware!\r\n"},
    {"mgmt_ia", "-mgmt_ia", false, true, "Error upgrading Inactive Managemnt firmware!\r\n"},
    {"ib", "-ib", false, true, "Error upgrading iSCSI boot firmware!\r\n"},
    {"ib_ipv6", "-ib_ipv6", false, true,
     "Error upgrading iSCSI boot firmware to support IPv6!\r\n"},
    {"ib_ipv4n6", "-ib_ipv4n6", false, true,
     "Error upgrading iSCSI boot firmware to support IPv4 and IPv6!\r\n"},
    {"vpd", "-vpd", false, true, "Error upgrading Extended VPD!\r\n"},
    {"usr", "-usr", false, true, "Error upgrading user block!\r\n"},
    {"pcu", "-pcu", false, false, "Error upgrading PCU firmware!\r\n"},
    {"vpdyb", "-vpdyb", true, true, "Error upgrading VPDYB field!\r\n"},
};

const int kAutoStopped = 201;

/* Runs a command handler on a built word list. */
int RunWords(int (*handler)(int, char**), const std::vector<std::string>& words) {
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (std::string& w : copy)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return handler(static_cast<int>(copy.size()), argv.data());
}

/* "upgver": the build version into V0; its result is not the command's.
 * false when the text is too long (the command then ends with 2). */
bool RunUpgver(const std::string& value) {
    util_print("%s\n", value.c_str());
    if (value.size() > 16) {
        util_print("VPD V0 string, \"%s\", should be 16 charactres or less\n", value.c_str());
        return false;
    }
    if (RunWords(CmdNvmCfg, {"cfg", "-vpdv0", value}) != RC_SUCCESS)
        util_print("Error saving Build Version in vpdv0 field!\r\n");
    return true;
}

/* One line's items in file order: true when a stop row ended the run. */
bool RunItems(const std::vector<FwListInfo>& items, const std::vector<std::string>& upgrade,
              int* result) {
    for (const FwListInfo& item : items) {
        if (item.first == "upgver") {
            if (!RunUpgver(item.second)) {
                *result = RC_USAGE;
                return true;
            }
            continue;
        }
        for (const AutoItem& a : kAutoItems) {
            if (item.first != a.type)
                continue;
            int rc;
            if (a.cfg) {
                rc = RunWords(CmdNvmCfg, {"cfg", a.word, item.second});
            } else {
                std::vector<std::string> words = upgrade;
                words.push_back(a.word);
                words.push_back(item.second);
                rc = RunWords(CmdUpgfrm, words);
            }
            *result = rc;
            if (rc != RC_SUCCESS) {
                util_print("%s", a.failure);
                if (a.stop) {
                    *result = kAutoStopped;
                    return true;
                }
            }
        }
    }
    return false;
}

bool KeyMatches(const std::string& key, const _KV_ADAPTER_INFO_EX& a) {
    uint32_t ids[3];
    ParseUpgradeKey(key, ids);
    if (ids[1] != 0 && ids[2] != 0)
        return ids[0] == a.deviceId && ids[1] == a.subVendorId && ids[2] == a.subsystemId;
    return ids[0] == a.deviceId;
}

/* "-cfg": read the list once, then apply every matching line; true when a
 * stop row ended the run. */
bool RunList(const char* path, const std::vector<std::string>& upgrade,
             const _KV_ADAPTER_INFO_EX& adapter, int* result) {
    if (configParsed == 0) {
        BuildUpgradeInfoFromText(path);
        configParsed = 1;
    }
    uint8_t codeType = 0;
    *result = GetPCIObrCodeType(&codeType);
    /* a directory that cannot be read stops the list before any item
     * writes */
    if (*result != RC_SUCCESS)
        return true;
    for (const auto& line : UPGINFO)
        if (KeyMatches(line.first, adapter) && RunItems(line.second, upgrade, result))
            return true;
    return false;
}

int AutoUpgrade(int argc, char** argv) {
    std::vector<std::string> upgrade = {"upgrade"};
    bool haveCfg = false;
    bool noReset = false;
    for (int i = 1; i < argc; i++) {
        if (Is(argv[i], "-cfg")) {
            if (i + 1 >= argc) {
                util_print(kParamError);
                return RC_USAGE;
            }
            haveCfg = true;
        } else if (Is(argv[i], "-noreset") && !noReset) {
            if (!util_cmdLineMode()) {
                util_print("The %s option is invalid in Interactive Mode\r\n", argv[i]);
                return RC_USAGE;
            }
            noReset = true;
            upgrade.push_back("-noreset");
        }
    }
    if (!haveCfg) {
        util_print("-cfg is a required input for auto upgrade.\r\n");
        return RC_USAGE;
    }
    for (int i = 1; i < argc; i++)
        if (Is(argv[i], "-F")) {
            upgrade.push_back("-F");
            break;
        }
    /* the adapter record is copied: the items' commands run on the same
     * controller, but nothing they do may change what is matched */
    _KV_ADAPTER_INFO_EX adapter = util_curNic()->adapter;
    int result = RC_SUCCESS;
    for (int i = 1; i < argc; i++) {
        if (Is(argv[i], "-dir")) {
            result = RunWords(CmdDir, {"dir"});
            if (result != RC_SUCCESS)
                util_print("Error showing directory structure of NVRAM!\r\n");
        } else if (Is(argv[i], "-crc")) {
            result = RunWords(CmdSeChkSum, {"crc"});
            if (result != RC_SUCCESS)
                util_print("Error performing CRC check of NVRAM!\r\n");
        } else if (Is(argv[i], "-cfg")) {
            if (RunList(argv[i + 1], upgrade, adapter, &result))
                return result;
            i++;
        }
    }
    return result;
}

} // namespace

int CmdAutoUpgfrm(int argc, char** argv) {
    if (util_curNic() == nullptr)
        return RC_NO_SERVICES;
    if (argc < 2) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (NativeWithoutAccess(false)) {
        util_print(kInboxRefused);
        return RC_DRIVER_TOO_OLD;
    }
    try {
        return AutoUpgrade(argc, argv);
    } catch (const ConfigException&) {
        return RC_INVALID_AUTOUPG_CFG;
    } catch (...) {
        return kAutoStopped;
    }
}

/* ==== end of autoupg ========================================================== */

/* ==== seprg and asfprg ======================================================== */

#include "ChipIdentity.h"
#include "CipherSettings.h"

namespace {

const char kNvramInfoFailed[] = "Failed to get NVRAM information!\r\nPlease make sure no other "
                                "applications are exercising the same NIC.\r\n";

int NvramInfoRefusal() {
    if (!util_quitRequested())
        util_print(kNvramInfoFailed);
    return RC_NVRAM_READ;
}

/* Offsets of the library's ASF-table record. */
const uint32_t kAsfRecVersion = 1592, kAsfRecFlags = 1600;
const uint32_t kAsfRecNotAsf = 0x4;
const uint32_t kAsfCommon = 232, kAsfSmbus = 264, kAsfSmbusBytes = 200;

uint32_t AsfTableBytes(int version) {
    return version == 4 ? ASF_TABLE_V4_SIZE : version == 5 ? ASF_TABLE_V5_SIZE : ASF_TABLE_V6_SIZE;
}

/* The table of the target version built from the library's record of a
 * version-`from` table: 1 built, 0 nothing to write, 38 the record's size
 * field is no table size. */
int ConvertAsfRecord(const uint8_t* rec, int from, int target, uint8_t* table) {
    memset(table, 0, ASF_TABLE_MAX_SIZE);
    if (target == from && target != 6)
        return 0;
    if (target == 6 && from == 6) {
        uint32_t size = (uint32_t)rec[ASF_OFF_SIZE] << 8 | rec[ASF_OFF_SIZE + 1];
        if (size < 8 || size > sizeof(_KV_ASF_TABLE))
            return 38;
        if (size >= ASF_TABLE_V6_SIZE)
            return 0;
        memcpy(table, rec, size - 4);
    } else if (target == 6 && from == 5) {
        memcpy(table, rec, 488);
    } else if (target == 5 && from == 6) {
        memcpy(table, rec, 464);
    } else {
        memcpy(table, rec, kAsfCommon);
        uint32_t smbusTo = target == 4 ? kAsfCommon : kAsfSmbus;
        memcpy(table + smbusTo, rec + kAsfSmbus, kAsfSmbusBytes);
        if (target != 4)
            memcpy(table + ASF_OFF_COMMUNITY, KVCFG_PET_DEFAULT_COMMUNITY,
                   sizeof(KVCFG_PET_DEFAULT_COMMUNITY));
    }
    table[ASF_OFF_VERSION] = (uint8_t)target;
    if (target == 6) {
        table[ASF_OFF_SIZE] = (uint8_t)(ASF_TABLE_V6_SIZE >> 8);
        table[ASF_OFF_SIZE + 1] = (uint8_t)ASF_TABLE_V6_SIZE;
    }
    asf_set_crc(table);
    return 1;
}

int EraseAsfCfg() {
    int rc = FwQz7DirErase(CODE_IMAGE_ASF_CFG, 0);
    if (rc == RC_SUCCESS || rc == RC_DIR_NOT_FOUND)
        return RC_SUCCESS;
    util_print("Directory erase failed!\r\n");
    return rc;
}

/* The stored table as the library reports it: *stored -1 absent (or
 * erased), else its version, with the record in rec. */
int QueryStoredTable(_KV_ASF_TABLE* rec, int* stored) {
    *stored = -1;
    int index = 0;
    int rc = FwQz7DirFind(CODE_IMAGE_ASF_CFG, &index);
    if (rc == RC_DIR_NOT_FOUND)
        return RC_SUCCESS;
    if (rc != RC_SUCCESS) {
        util_print("Find ASFCFG failed!\r\n");
        return rc;
    }
    memset(rec, 0, sizeof(*rec));
    rec->version = 8;
    uint32_t st = gpNvm->kv_get_asf_table != nullptr
                      ? gpNvm->kv_get_asf_table(util_curNic()->adapter.handle, rec)
                      : (uint32_t)RC_NO_SERVICES;
    if (st == KV_ERR_ASF_TABLE)
        return EraseAsfCfg();
    if (st != KV_OK) {
        util_print("Failed to read ASF tables from NIC!\r\n");
        return 37;
    }
    const uint8_t* r = reinterpret_cast<const uint8_t*>(rec);
    if ((NvramGetLe32(r + kAsfRecFlags) & kAsfRecNotAsf) != 0) {
        if (!util_cmdLineMode()) {
            bool yes = false;
            rc = AskYesNo("Non ASF firmware detected. Enter Y to erase firmware from NVRAM.", &yes);
            if (rc != 0)
                return rc;
            if (!yes)
                return 45;
        }
        return EraseAsfCfg();
    }
    uint32_t version = NvramGetLe32(r + kAsfRecVersion);
    /* a version-6 size field that is no table size is refused before
     * anything is erased */
    uint32_t size = (uint32_t)r[ASF_OFF_SIZE] << 8 | r[ASF_OFF_SIZE + 1];
    if (version < 4 || version > 6 || (version == 6 && (size < 8 || size > sizeof(*rec)))) {
        util_print("version %u of ASF table on NIC is not supported!\r\n", version);
        return 38;
    }
    *stored = (int)version;
    return RC_SUCCESS;
}

struct AsfImageFiles {
    const char* name[3]; /* INIT, CPU A, CPU B */
    char version[3][16];
};

/* CPU B first; the others must carry its version text. */
int ValidateAsfImages(AsfImageFiles* f) {
    for (int i = 2; i >= 0; i--) {
        int rc = AsfValidateImage(0, f->name[i], f->version[i]);
        if (rc != RC_SUCCESS)
            return rc;
    }
    for (int i = 1; i >= 0; i--) {
        if (strcmp(f->version[i], f->version[2]) != 0) {
            util_print("Inconsistent version between images %s(%s) and %s(%s)!\r\n", f->name[2],
                       f->version[2], f->name[i], f->version[i]);
            return RC_WRONG_VERSION;
        }
    }
    return RC_SUCCESS;
}

/* The table version the firmware of this version text needs on this
 * chip: 4, 5 or 6, or the refusal. */
int AsfTargetVersion(const char* text, int* target) {
    bool ipmi = strncmp(text, "ASFIPMI", 7) == 0 || strncmp(text, "IPMILITE", 8) == 0;
    unsigned major = 0, minor = 0;
    if ((!ipmi && strncasecmp(text, "TLVN ASF v", 10) != 0) || strlen(text) < 10 ||
        sscanf(text + 10, "%u.%u", &major, &minor) != 2) {
        util_print("Invalid version(%s) of Talvern ASF image!\r\n", text);
        return 36;
    }
    bool dunmarEskel = util_isDunmar() || util_isEskel();
    bool fendryChip = (util_curNic()->adapter.chipRevision >> 12) == ASIC_FENDRY;
    if (major == 6 && util_isSarnetx())
        *target = 6;
    else if (major == 2 && ipmi && dunmarEskel)
        *target = 6;
    else if (major == 5 && !ipmi && fendryChip)
        *target = 5;
    else if ((major > 2 || (major == 2 && minor != 0)) && dunmarEskel)
        *target = 5;
    else if ((major == 1 || (major == 2 && minor == 0)) && dunmarEskel)
        *target = 4;
    else {
        util_print("The device can not support %s!\r\n", text);
        return RC_WRONG_VERSION;
    }
    return RC_SUCCESS;
}

/* Step 14: the table the firmware needs, created or converted. */
int PrepareAsfPrgTable(const _KV_ASF_TABLE& rec, int stored, int target) {
    uint8_t table[ASF_TABLE_MAX_SIZE];
    int build = 1;
    if (stored < 0) {
        if (target == 4)
            asf_default_data_struct_v4(table);
        else if (target == 5)
            asf_default_data_struct_v5(table);
        else
            asf_default_data_struct_v6(table);
    } else if (stored != target || (stored > 5 && target > 5)) {
        build = ConvertAsfRecord(reinterpret_cast<const uint8_t*>(&rec), stored, target, table);
        if (build == 38) {
            util_print("version %u of ASF table on NIC is not supported!\r\n", (unsigned)stored);
            return 38;
        }
    } else {
        build = 0;
    }
    if (!build)
        return RC_SUCCESS;
    util_print("Create ASF cfg...\r\n");
    int rc = FwQz7DirWrite(CODE_IMAGE_ASF_CFG, table, AsfTableBytes(target), 0, 0, 0, 0);
    if (rc != RC_SUCCESS)
        util_print("Write ASFCFG failed!\r\n");
    return rc;
}

int EraseAsfImages() {
    static const struct {
        uint8_t type;
        const char* text;
    } kErase[] = {{CODE_IMAGE_ASF_CPUB, "Erase ASF CPU B...\r\n"},
                  {CODE_IMAGE_ASF_CPUA, "Erase ASF CPU A...\r\n"},
                  {CODE_IMAGE_ASF_INIT, "Erase ASF INIT...\r\n"}};
    for (const auto& e : kErase) {
        util_print("%s", e.text);
        int rc = FwQz7DirErase(e.type, 0);
        if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND) {
            util_print("Directory erase failed!\r\n");
            return rc;
        }
    }
    return RC_SUCCESS;
}

int WriteAsfImageFiles(const AsfImageFiles& f) {
    int cpuB = util_isFendry() ? 0 : 1;
    const struct {
        uint8_t type;
        const char* name;
        int cpu, setCpu, checksum;
    } kWrite[] = {{CODE_IMAGE_ASF_CPUB, f.name[2], cpuB, 0, 0},
                  {CODE_IMAGE_ASF_CPUA, f.name[1], 0, 0, 0},
                  {CODE_IMAGE_ASF_INIT, f.name[0], cpuB, 1, 1}};
    for (const auto& w : kWrite) {
        int rc = FwQz7DirWriteFile(w.type, w.name, w.cpu, w.setCpu, w.checksum);
        if (rc != RC_SUCCESS) {
            util_print("Write %s failed!\r\n", w.name);
            return rc;
        }
    }
    return RC_SUCCESS;
}

/* Steps 3 to 8: the controller can take ASF firmware. */
int CheckAsfPrgController() {
    int rc = DriverCheck();
    if (rc != RC_SUCCESS)
        return rc;
    if (!asf_supported()) {
        util_print("ASF is not supported by the NIC!\r\n");
        return 24;
    }
    if (!HasEEPROMInfo())
        return NvramInfoRefusal();
    if (!FwQz7DirValidBootCode()) {
        util_print("ASF is not supported by the boot code firmware!\r\n");
        return 23;
    }
    if ((util_flags() & FLAG_ENG) != 0)
        return RC_SUCCESS;
    int status = RC_SUCCESS;
    int asf = util_hasASF(&status);
    if (status != RC_SUCCESS)
        return status;
    if (asf != 1) {
        util_print("Unsupported operation attempted!. Will not proceed with ASF upgrade!.\r\n");
        return 85;
    }
    return RC_SUCCESS;
}

} // namespace

int CmdSePrg(int argc, char** argv) {
    if (argc < 3) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (strcmp(argv[1], "-a") != 0) {
        util_print("Invalid option!\r\n");
        return RC_USAGE;
    }
    if (util_curNic()->useNVRAM == 0) {
        util_print("Can't access OTP of the NIC\n");
        return RC_OTP_READ;
    }
    if (!HasEEPROMInfo())
        return NvramInfoRefusal();
    if (isBadQuarrixBootCode()) {
        util_print(BAD_QUARRIX_BOOTCODE_TEXT);
        return RC_BAD_QUARRIX_BOOTCODE;
    }
    if (argc > 3) {
        int rc = DumpNvramToFile(argv[3]);
        if (rc != RC_SUCCESS)
            return rc;
    }
    return program_asf_code(argv[2], 0, 1);
}

int CmdAsfPrg(int argc, char** argv) {
    if (util_curNic()->useNVRAM == 0) {
        util_print("Can't access OTP of the NIC\n");
        return RC_OTP_READ;
    }
    AsfImageFiles f = {};
    if (util_isSarnetx())
        f = {{"ASFE5xI.bin", "ASFE5xA.bin", "ASFE5xB.bin"}, {}};
    else if (util_isFendry())
        f = {{"asfe5ini.bin", "asfe5cpa.bin", "asfe5cpb.bin"}, {}};
    else
        f = {{"asfeinit.bin", "asfecpua.bin", "asfecpub.bin"}, {}};
    for (int i = 1; i < argc && argc <= 4; i++)
        f.name[i - 1] = argv[i];
    int rc = CheckAsfPrgController();
    if (rc != RC_SUCCESS)
        return rc;
    _KV_ASF_TABLE rec;
    int stored = -1;
    rc = QueryStoredTable(&rec, &stored);
    if (rc == RC_SUCCESS)
        rc = ValidateAsfImages(&f);
    int target = 0;
    if (rc == RC_SUCCESS)
        rc = AsfTargetVersion(f.version[2], &target);
    if (rc == RC_SUCCESS)
        rc = EraseAsfImages();
    if (rc == RC_SUCCESS)
        rc = PrepareAsfPrgTable(rec, stored, target);
    if (rc == RC_SUCCESS)
        rc = WriteAsfImageFiles(f);
    if (rc != RC_SUCCESS)
        return rc;
    util_syncSMBaddr();
    util_vpdchksumupdate(0);
    return RC_SUCCESS;
}
