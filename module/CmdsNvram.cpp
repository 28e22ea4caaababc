/*
 * CmdsNvram.cpp - the NVRAM commands dir, erase, crc, dumpnvram, show and
 * write; they lean on the directory, the NVRAM head and the flash reads.
 *
 * Refusals come in one order wherever they apply: the host's native driver
 * without register access, a controller without NVRAM, the driver check, an
 * unusable NVRAM head, the old boot code that must not be touched.
 */
#include "Cmds.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "ChipPredicates.h"
#include "CmdsShared.h"
#include "DirView.h"
#include "Directory.h"
#include "EECfg.h"
#include "Eeprom.h"
#include "Flash.h"
#include "HostGlobals.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "selfboot.h"

namespace {

// Lets a user list, delete, verify, dump, erase and overwrite NVRAM contents from the command
// line. An erase run carries one set of feature words through EraseOne, entry by entry, and
// WriteEraseFeatures stores them once at the end, after reading their block afresh. The raw read
// and write share checkRange, which turns hexadecimal words into a range aligned to 4 bytes.
// CheckRawRange must then accept that range against the NVRAM size before the 64-bit numbers are
// cut down to 32 bits for the flash calls.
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

// Takes either no words, which lists the directory, or "-delete" and a type key. CmdErase also
// calls it with argc 1 to show the entries before it asks.
int CmdDir(int argc, char** argv) {
    if (NativeWithoutAccess(true)) {
        util_print(kInboxRefused);
        return RC_DRIVER_TOO_OLD;
    }
    uint8_t type = 0;
    bool remove = false;
    if (argc != 1) {
        // The tests short-circuit in this order, so argv[1] and argv[2] are read only when three
        // words exist, and type is filled in whenever the line is passed.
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

// EpromChksum does the work, and its result 1 is the one value that counts as success. A
// controller without NVRAM is no failure here: it prints a note and returns RC_SUCCESS, unlike the
// other commands, which go through RefuseNoNvram.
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
    // Repair is on unless "-skipfix" is given. The word is compared with its case, so "-SkipFix"
    // is a usage error.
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
    // The size has to be known before the dump starts; a failure here leaves the file untouched.
    rc = NeedNvramSize();
    if (rc != RC_SUCCESS)
        return rc;
    return DumpNvramToFile(argv[1]);
}

/* ---- erase --------------------------------------------------------------- */

namespace {

// Both offsets count from the start of NVRAM, so code that indexes a buffer holding just the
// manufacturing block subtracts NVRAM_MANUF_OFFSET first.
const uint32_t kPort0Feature = 0x0C4;
const uint32_t kPort1Feature = 0x0D4;

// Feature words of the two ports, index 0 for port 0. CmdErase loads word and original with the
// same values, so changed() stays false until EraseOne clears a bit, and a run that clears none
// costs no write.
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
    // The feature words are stored big-endian and the CRC little-endian. Both words must be in
    // place before the CRC is computed, as it covers them.
    NvramPutBe32(block + kPort0Feature - NVRAM_MANUF_OFFSET, f.word[0]);
    NvramPutBe32(block + kPort1Feature - NVRAM_MANUF_OFFSET, f.word[1]);
    NvramPutLe32(block + NVRAM_MANUF_CRC_SPAN,
                 ~Q5ComputeCrc32(block, NVRAM_MANUF_CRC_SPAN, 0xFFFFFFFFu));
    // This is the last point where a quit request is honoured; the block is then written in one
    // call.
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

// Tells the loop in CmdErase how to go on after a successful return: ERASE_STOP ends it without an
// error, for instance after a "no".
enum EraseStep { ERASE_NEXT, ERASE_STOP };

/*
 * One entry of "erase". Bits are cleared in a tentative copy and kept only
 * when the entry is really erased, so a "no" leaves every erased entry with
 * its bit cleared and every kept entry with its bit as it was.
 */
int EraseOne(int index, bool single, EraseFeatures* f, EraseStep* step) {
    *step = ERASE_NEXT;
    // A directory entry is read as 3 words. The word at byte 4 holds both the type and the length,
    // which DirEntryType and DirEntryWords take apart.
    uint8_t e[NVRAM_DIR_ENTRY_SIZE];
    if (util_nvmRead(NVRAM_DIR_OFFSET + index * NVRAM_DIR_ENTRY_SIZE,
                     reinterpret_cast<uint32_t*>(e), 3) != KV_OK) {
        util_print(kNvramReadFailed);
        return RC_NVRAM_READ;
    }
    uint32_t w1 = NvramGetBe32(e + 4);
    uint32_t type = DirEntryType(w1);
    bool interactive = !util_cmdLineMode();
    // Bits are cleared in next, and *f changes only through the assignments further down. An early
    // return, by a "no" or by a failed erase, therefore leaves the caller's words as they were.
    EraseFeatures next = *f;
    const char* prompt = nullptr;
    uint32_t bit = FeatureBitOf(type, &prompt);
    if (type == CODE_IMAGE_TPM && interactive) {
        bool yes = false;
        int rc = AskYesNo("Erase Zorlight Block? Y/N", &yes);
        // The second question overwrites yes, so the erase needs two agreements, while a "no" to
        // the first skips the second. In command line mode neither is asked.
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
        // The second port's word counts only on a dual-port device. On a single-port one it is
        // neither tested nor changed, and goes back as read.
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
        // The bit goes from every port's word in use, even if just one had it set. Command line
        // mode comes here without a question.
        if (set)
            for (int i = 0; i < words; i++)
                next.word[i] &= ~bit;
    }
    if (DirEntryWords(w1) == 0) {
        *f = next;
        // A single erase reports the empty entry and stops; a run over all entries passes it
        // silently and moves on.
        if (single) {
            util_print("Entry %d is already empty\r\n", index);
            *step = ERASE_STOP;
        }
        return RC_SUCCESS;
    }
    util_print("Erase entry %d...\r\n", index);
    // The erase goes by the entry's type, not by its index. RC_DIR_NOT_FOUND means that no such
    // entry is left, which is the wanted result, so it is treated like a success.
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

// Refuses unsuitable devices first, then settles which entries to erase, loads the feature words
// and runs EraseOne over them. Both boot code tests stand before the loop, so a refusal by them
// comes before any entry is gone.
int CmdErase(int argc, char** argv) {
    if (argc < 2) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (!util_curNic()->useNVRAM)
        return RefuseNoNvram();
    SbNvramKind kind = SB_KIND_LEGACY;
    // A Kirrow device skips the sb_nvramKind call, and kind keeps its initial value; the next test
    // refuses it whatever kind says.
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
        // CmdDir takes a char** like any command, so the word is a writable array and not a string
        // literal. A refusal from the listing ends the erase too.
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
        // The range test comes before atoi, which could not tell a bad word from 0. For "3", first
        // and last both become 3 and the loop runs once.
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
            // The result of this write is dropped on purpose of the return value: the caller gets
            // the error that stopped the loop.
            WriteEraseFeatures(f); /* keep what was erased consistent */
            return rc;
        }
        if (step == ERASE_STOP)
            break;
    }
    // Also reached after ERASE_STOP, so the bits of entries erased before a "no" are still stored.
    return WriteEraseFeatures(f);
}

/* ---- show and write ---------------------------------------------------------- */

/* A hexadecimal number ("0x" allowed) that runs to stop, which strtoull's
 * own skipping of blanks and signs would not make sure of. */
static bool HexUpTo(const char* text, char** stop) {
    const char* digits = (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? text + 2 : text;
    // The first character after an optional "0x" must be a hex digit. This turns away " 5", "-5"
    // and a bare "0x".
    if (!isxdigit(static_cast<unsigned char>(*digits)))
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number fail.
    errno = 0;
    strtoull(text, stop, 16);
    return errno == 0;
}

// Reads a range from argv[index] on and returns the index of the first word it did not use.
// Accepted are a start alone, a start and a length, and a start and an end joined by "-", where
// blanks may stand around the dash. A length of 0 means there is no usable range.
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
    // The start filled its whole word, so the length or the dash is looked for in the next one. If
    // there is none, the length stays 1, which later grows to one full word.
    if (*cursor == 0) {
        index++;
        more = index < argc;
        if (more)
            cursor = argv[index];
    }
    if (more) {
        bool end = false;
        // A dash makes the next number an inclusive end: "10-1F" gives 0x1F - 0x10 + 1 = 0x10
        // bytes. An end below the start gives a length of 1.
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
    // Catches a typed length of 0, and also "0-FFFFFFFFFFFFFFFF", where adding 1 wraps the length
    // to 0.
    if (*length == 0)
        return index;
    // The steps below add at most 3 and then 3 again, so the cap leaves room for both. As an
    // example of them, "6-9" has length 4; the start moves from 6 to 4, the length becomes 6 and
    // is rounded up to 8, covering bytes 4 to 11.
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
    // The first comparison catches a sum that wraps past 64 bits, which the second would take for
    // a small address. Passing both also means that start and length fit in 32 bits, which the
    // casts in the callers rely on.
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
    // The returned index is ignored, so words after the range have no effect on a read.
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
        // The end address is inclusive, hence the minus 1.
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
    // A lone number after the start is taken as the length, so "100 5" leaves no value and is
    // refused. The value must follow a length or an end, as in "100 4 5".
    if (length == 0 || next >= argc)
        return RC_USAGE;
    if (!util_curNic()->useNVRAM)
        return RefuseNoNvram();
    char* stop = nullptr;
    // The value is parsed with 64 bits so that 1FFFFFFFF is seen as too large instead of being cut
    // short.
    if (!HexUpTo(argv[next], &stop) || *stop != 0 ||
        strtoull(argv[next], nullptr, 16) > 0xFFFFFFFFull) {
        util_print("Invalid value %s: a hexadecimal number of up to 32 bits is needed.\r\n",
                   argv[next]);
        return RC_USAGE;
    }
    // The swap puts the typed digits into NVRAM in reading order: on a little-endian host 12345678
    // is stored as the bytes 12 34 56 78.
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
    // From here on each early return has to free buf.
    if (isBadQuarrixBootCode()) {
        util_print(BAD_QUARRIX_BOOTCODE_TEXT);
        FreeWrapper(buf);
        return RC_BAD_QUARRIX_BOOTCODE;
    }
    // The one value fills every word of the range, including bytes that only the rounding in
    // checkRange added.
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
