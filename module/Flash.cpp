/*
 * Flash.cpp - the NVRAM part of the current controller: classification
 * from the NVM configuration register 0x7014, 264-byte-page addressing, the
 * part description, and the NVRAM size (strap tables, manufacturing size
 * words, flash alias probes and the EEPROM wrap-around probe).
 */
#include "Flash.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "ChipIdentity.h"
#include "ChipPredicates.h"
#include "Clock.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "selfboot.h"

/* ---- part detection ------------------------------------------------------- */

int GetFlashCFG1(uint32_t* value) {
    // Returns 1 on success and 0 on failure, the opposite sense of the RC codes used elsewhere
    // here. *value is written only on success, which is why callers start their copy at 0.
    uint32_t v = 0;
    uint32_t st = util_regRead(KV_SPACE_REGISTERS, NVRAM_CONFIG1_REG, &v);
    if (st != KV_OK) {
        _NIC_INFO* nic = util_curNic();
        util_debug("GetFlashCFG1: status %u on %s\n", st, nic ? nic->adapter.ifName : "?");
        return 0;
    }
    *value = v;
    return 1;
}

// Gathers six scattered strap bits into one table code. Register bits 1, 0, 24, 25, 22 and 23
// become code bits 0 to 5 in that order; note that bits 0 and 1 change places. For 0x02000003,
// bits 1 and 0 give 1 and 2 and bit 25 gives 8, so the code is 11.
uint32_t peldenNvEnc(uint32_t reg) {
    return ((reg >> 1) & 1) | ((reg & 1) << 1) | (((reg >> 24) & 1) << 2) |
           (((reg >> 25) & 1) << 3) | (((reg >> 22) & 1) << 4) | (((reg >> 23) & 1) << 5);
}

uint32_t quarrixNvEnc(uint32_t reg) {
    // This family decodes only four strap bits; register bits 22 and 23, which would give code
    // bits 4 and 5, are dropped.
    return peldenNvEnc(reg) & 0xF;
}

int FlashIsSupported() {
    return util_isDunmar_or_later();
}

/* The families that always use the new access method when they have flash. */
static int IsNewMethodFamily() {
    return util_isMarrin() || util_isLunmere() || util_isYsolt() || util_isKirrow() ||
           util_isWendrel() || util_isDrevan() || util_isOmbr() || util_isHalvane() ||
           util_isHalvaneC0() || util_isTessan();
}

// The return value tells whether the question could be answered, and *answer is 1 for the old
// access method. Chips without flash support and the families listed above are settled without
// touching the register; for all others bit 31 of 0x7014 decides.
int FlashOldMethod(int* answer) {
    if (!FlashIsSupported()) {
        *answer = 1;
        return 1;
    }
    if (IsNewMethodFamily()) {
        *answer = 0;
        return 1;
    }
    uint32_t reg = 0;
    if (!GetFlashCFG1(&reg))
        return 0;
    *answer = (reg & 0x80000000u) != 0;
    return 1;
}

static bool InList(uint32_t code, std::initializer_list<uint32_t> list) {
    for (uint32_t v : list)
        if (v == code)
            return true;
    return false;
}

// Both ends belong to the range.
static bool InRange(uint32_t code, uint32_t low, uint32_t high) {
    return code >= low && code <= high;
}

/* Reads the register for a classification query; 0 when the query is
 * answered already (old method) or the read failed (*ok 0). */
static bool ClassifyPrologue(int* answer, uint32_t* reg, int* ok) {
    int old = 0;
    *answer = 0;
    *ok = 1;
    // For a part on the old access method *ok stays 1 and *answer 0. The three classification
    // functions then succeed with "no", so such a part is neither buffered nor non-buffered flash.
    if (!FlashOldMethod(&old) || old)
        return false;
    if (!GetFlashCFG1(reg)) {
        *ok = 0;
        return false;
    }
    return true;
}

// All three bits 0, 1 and 25 must be set. 0x02000003 qualifies; 0x00000003 does not, and
// IsNonBufferedFlash claims it instead.
static bool SarnetBuffered(uint32_t reg) {
    return (reg & 3) == 3 && (reg & 0x2000000);
}

// Returns 1 when *answer is valid and 0 when the register read failed. Some families list the
// codes that are not buffered flash and invert the test, so there a code unknown to the tables
// counts as buffered; others list the buffered codes, so there an unknown code does not. A new
// strap code must be added with that difference in mind.
int IsBufferedFlash(int* answer) {
    uint32_t reg = 0;
    int ok = 1;
    if (!ClassifyPrologue(answer, &reg, &ok))
        return ok;
    // Strap codes mean different parts on different families, so the chip is identified before the
    // code is judged. Narrow tests stand before wide ones: Tovek needs codes 16 to 18 in addition
    // to the Ysolt list and would lose them if plain Ysolt were asked first.
    uint32_t c = peldenNvEnc(reg);
    bool yes;
    if (util_isMarrin())
        yes = true;
    else if (util_isHalvane() || util_isHalvaneC0())
        yes = !InList(c, {0, 8, 12, 13});
    else if (util_isTessan() && util_isBx())
        yes = !InList(c, {9, 13, 15});
    else if (util_isTessan() && util_isAx())
        yes = !InList(c, {0, 6, 7});
    else if (util_isOmbr())
        yes = !InList(c, {0, 2, 3});
    else if (util_isDrevan() || util_isWendrel())
        yes = !InList(c, {0, 10, 11});
    else if (util_isLunmere())
        yes = InList(c, {3, 11}) || InRange(c, 24, 26) || InRange(c, 28, 30);
    else if (util_isYsolt() && util_isTovek())
        yes = InList(c, {3}) || InRange(c, 16, 18) || InRange(c, 24, 26) || InRange(c, 28, 30);
    else if (util_isYsolt())
        yes = InList(c, {3}) || InRange(c, 24, 26) || InRange(c, 28, 30);
    else if (util_isKirrow())
        yes = false;
    else if (util_isGorran())
        yes = InList(quarrixNvEnc(reg), {11, 14, 15});
    else if (util_isSarnetx())
        yes = SarnetBuffered(reg);
    else
        yes = (reg & 3) == 3;
    *answer = yes;
    return 1;
}

// Built like IsBufferedFlash, with its own list for each family. Sarnetx and the chips without a
// list of their own use the same expressions as there, so for them both functions give the same
// answer.
int IsATBufferedFlash(int* answer) {
    uint32_t reg = 0;
    int ok = 1;
    if (!ClassifyPrologue(answer, &reg, &ok))
        return ok;
    uint32_t c = peldenNvEnc(reg);
    bool yes;
    if (util_isTessan())
        yes = InList(c, {4, 5, 60}) || InRange(c, 36, 38) || InRange(c, 52, 55);
    else if (util_isOmbr())
        yes = InRange(c, 4, 7) || InRange(c, 36, 38) || InRange(c, 52, 55) || c == 60;
    else if (util_isDrevan() || util_isWendrel())
        yes = InList(c, {6, 7, 28}) || InRange(c, 20, 23);
    else if (util_isMarrin())
        yes = InList(c, {4, 16, 17, 36});
    else if (util_isLunmere())
        yes = InList(c, {3, 11}) || InRange(c, 28, 30);
    else if (util_isHalvane() || util_isHalvaneC0())
        yes = InRange(c, 16, 18) || InRange(c, 28, 30);
    else if (util_isYsolt() && util_isTovek())
        yes = InList(c, {3, 11}) || InRange(c, 16, 18) || InRange(c, 28, 30);
    else if (util_isYsolt())
        yes = InList(c, {3, 11}) || InRange(c, 28, 30);
    else if (util_isKirrow())
        yes = false;
    else if (util_isGorran())
        yes = quarrixNvEnc(reg) == 11;
    else if (util_isSarnetx())
        yes = SarnetBuffered(reg);
    else
        yes = (reg & 3) == 3;
    *answer = yes;
    return 1;
}

// For the families in the first branch the answer is a fixed no. On Gorran the test is the exact
// inverse of the one in IsBufferedFlash, so a part there is always one or the other. Kirrow gets
// no from both, which sends it to the EEPROM probe in GetSeepromSize.
int IsNonBufferedFlash(int* answer) {
    uint32_t reg = 0;
    int ok = 1;
    if (!ClassifyPrologue(answer, &reg, &ok))
        return ok;
    uint32_t c = peldenNvEnc(reg);
    bool yes;
    if (util_isMarrin() || util_isWendrel() || util_isDrevan() || util_isOmbr() ||
        util_isHalvane() || util_isTessan() || util_isHalvaneC0())
        yes = false;
    else if (util_isLunmere() || util_isYsolt())
        yes = InList(c, {6, 14});
    else if (util_isKirrow())
        yes = false;
    else if (util_isGorran())
        yes = !InList(quarrixNvEnc(reg), {11, 14, 15});
    else if (util_isSarnetx())
        yes = ((reg & 3) == 3 && !(reg & 0x2000000)) || (reg & 0x3000003) == 0x3000001;
    else
        yes = (reg & 3) == 1;
    *answer = yes;
    return 1;
}

int nvram_BufferedFlashPageSize() {
    // Indexed by register bits 28 to 30. The last three entries are all 264, so each of the eight
    // possible values has an entry: 0x50000000 selects index 5 and gives 264, while a zero field
    // gives 256.
    static const int kSizes[8] = {256, 512, 1024, 2048, 4096, 264, 264, 264};
    uint32_t reg = 0;
    // 264 is also the answer when the register cannot be read or the chip is not one of those
    // whose page size field is used.
    int size = 264;
    if (GetFlashCFG1(&reg) &&
        (util_isWQ_H6_38() || util_isMarrin() || util_isWendrel() || util_isDrevan() ||
         util_isOmbr() || util_isTessan() || util_isHalvane() || util_isHalvaneC0()))
        size = kSizes[(reg >> 28) & 7];
    util_debug("nvram_BufferedFlashPageSize: %d\n", size);
    return size;
}

// A 264-byte page occupies a 512-byte slot in the physical address space, so the page number and
// the offset within the page are scaled separately. Logical 1000 is page 3, offset 208, and
// becomes 3 * 512 + 208 = 1744. With any other page size both addresses are the same.
int FlashLogicalToPhysicalAddress(uint32_t logical) {
    if (nvram_BufferedFlashPageSize() != 264)
        return static_cast<int>(logical);
    return static_cast<int>((logical / 264) * 512 + logical % 264);
}

// The inverse of FlashLogicalToPhysicalAddress: 1744 splits into page 3 and offset 208, which
// gives 3 * 264 + 208 = 1000.
int FlashPhysicalToLogicalAddress(uint32_t physical) {
    if (nvram_BufferedFlashPageSize() != 264)
        return static_cast<int>(physical);
    return static_cast<int>((physical >> 9) * 264 + (physical & 0x1FF));
}

/* ---- part description ----------------------------------------------------- */

namespace {
// One line of a part table: the code from peldenNvEnc and the text to print for it. Rows are found
// by comparing codes, so gaps are allowed and the order has no effect.
struct ModeRow {
    uint32_t code;
    const char* text;
};
} // namespace

static const ModeRow kUlmarModes[] = {
    {0, "device: EEPROM - 64KHz"},
    {2, "device: Flash - SST25VF512 (no buffer) - 512 Kbit"},
    {3, "device: Flash - AT25F512 (no buffer) - 512 Kbit"},
    {6, "device: Flash - ST M25P05A (no buffer) - 512 Kbit"},
    {8, "device: EEPROM - 376KHz"},
    {10, "device: Flash - SST45VF010 (no buffer) - 1 Mbit"},
    {11, "device: Flash - AT45QMX021B (with buffer) - 2 Mbit"},
    {14, "device: Flash - ST (no buffer) - 1 Mbit"},
    {16, "device: Flash - SA25F010 (with buffer) - 1 Mbit"},
    {17, "device: Flash - SA25F020 (with buffer) - 2 Mbit"},
    {18, "device: Flash - SA25F040 (with buffer) - 4 Mbit"},
    {20, "device: Flash - SST25VF010 (with buffer) - 1 Mbit"},
    {21, "device: Flash - SST25VF020 (with buffer) - 2 Mbit"},
    {22, "device: Flash - SST25VF040 (with buffer) - 4 Mbit"},
    {24, "device: Flash - STMP45PE10 (with buffer) - 1 Mbit"},
    {25, "device: Flash - STMP45PE20 (with buffer) - 2 Mbit"},
    {26, "device: Flash - STMP45PE40 (with buffer) - 4 Mbit"},
};
// Used as the format string by PrintModeRow, which passes the register and then the table code.
// Each of these texts must therefore take exactly two unsigned values.
static const char kUlmarModesInvalid[] = "Invalid Pelden flash mode (0x7014=%x, Table Enc=%x)\r\n";
// Codes 20 to 30 are the "(auto)" rows. The same part can appear under two codes, such as
// AT45DB011D under 6 and 22, so both rows need changing when a description changes.
static const ModeRow kWendrelModes[] = {
    {2, "device: Flash - STM45PE10 (with buffer) - 1 Mbit "},
    {3, "device: Flash - STM45PE20 (with buffer) - 2 Mbit"},
    {6, "device: Flash - AT45DB011D (with buffer) - 1 Mbit"},
    {7, "device: Flash - AT45DB021D (with buffer) - 2 Mbit"},
    {8, "device: Flash - STM25PE10 (with buffer) - 1 Mbit"},
    {9, "device: Flash - STM25PE20 (with buffer) - 2 Mbit"},
    {10, "device: ATMEL EEPROM - KHz"},
    {11, "device: Microchip EEPROM - KHz"},
    {20, "device: Flash - AT45DB011B (with buffer) - 1 Mbit (auto)"},
    {21, "device: Flash - AT45DB021B (with buffer) - 2 Mbit (auto)"},
    {22, "device: Flash - AT45DB011D (with buffer) - 1 Mbit (auto)"},
    {23, "device: Flash - AT45DB021D (with buffer) - 2 Mbit (auto)"},
    {24, "device: Flash - STM25PE10 (with buffer) - 1 Mbit (auto)"},
    {25, "device: Flash - STM25PE20 (with buffer) - 2 Mbit (auto)"},
    {26, "device: Flash - STM45PE10 (with buffer) - 1 Mbit (auto)"},
    {27, "device: Flash - STM45PE20 (with buffer) - 2 Mbit (auto)"},
    {28, "device: Flash - AT45USPT (with buffer) -  1 Mbit (auto)"},
    {29, "device: Flash - ST25USPT (with buffer) -  1 Mbit (auto)"},
    {30, "device: Flash - ST45USPT (with buffer) -  1 Mbit (auto)"},
};
static const char kWendrelModesInvalid[] = "Invalid Wendrel flash mode (0x7014=%x, Table Enc=%x)\n";
// Codes 0 to 4 and 8 to 12 return 32 higher without "(auto)": 0 and 32 name the same part, as do
// 12 and 44. The difference is code bit 5, which is register bit 23.
static const ModeRow kMarrinModes[] = {
    {0, "device: Flash - AT45DB041D (with buffer) - 4 Mbit (auto)"},
    {1, "device: Flash - AT45DB081D (with buffer) - 8 Mbit (auto)"},
    {2, "device: Flash - AT45DB161D (with buffer) - 16 Mbit (auto)"},
    {3, "device: Flash - AT45DB021D (with buffer) - 2 Mbit (auto)"},
    {4, "device: Flash - AT45DB011B/D (with buffer) - 1 Mbit (auto)"},
    {8, "device: Flash - STMP25PE40 (with buffer) - 4 Mbit (auto)"},
    {9, "device: Flash - STMP25PE80 (with buffer) - 8 Mbit (auto)"},
    {10, "device: Flash - STMP25PE20 (with buffer) - 2 Mbit (auto)"},
    {11, "device: Flash - STMP25PE16 (with buffer) - 16 Mbit (auto)"},
    {12, "device: Flash - STM45PE10 (with buffer) - 1 Mbit (auto)"},
    {16, "device: Flash - AT26USPT  -  1 Mbit (auto)"},
    {17, "device: Flash - AT45USPT (with buffer) -  1 Mbit (auto)"},
    {24, "device: Flash - ST25USPT (with buffer) -  1 Mbit (auto)"},
    {28, "device: Flash - ST45USPT (with buffer) -  1 Mbit (auto)"},
    {32, "device: Flash - AT45DB041D (with buffer) - 4 Mbit"},
    {33, "device: Flash - AT45DB081D (with buffer) - 8 Mbit"},
    {34, "device: Flash - AT45DB161D (with buffer) - 16 Mbit"},
    {35, "device: Flash - AT45DB021D (with buffer) - 2 Mbit"},
    {36, "device: Flash - AT45DB011B/D (with buffer) - 1 Mbit"},
    {40, "device: Flash - STMP25PE40 (with buffer) - 4 Mbit"},
    {41, "device: Flash - STMP25PE80 (with buffer) - 8 Mbit"},
    {42, "device: Flash - STMP25PE20 (with buffer) -  2 Mbit"},
    {43, "device: Flash - STMP25PE16 (with buffer) -  16 Mbit"},
    {44, "device: Flash - STM45PE10 (with buffer) - 1 Mbit"},
};
static const char kMarrinModesInvalid[] = "Invalid flash mode (0x7014=%x, Table Enc=%x)\n";
// Codes 0 and 1 describe an automatic configuration and name no part. nvram_size_lunmere does not
// list them, so this function can describe a strap for which no size is known.
static const ModeRow kLunmereModes[] = {
    {0, "NVRAM Auto Config, Retry on Failure"},
    {1, "NVRAM Auto Config, Give up on Failure"},
    {3, "device: Flash - AT25F512 (no buffer) - 512 Kbit"},
    {6, "device: Flash - ST M25P05A (no buffer) - 512 Kbit"},
    {8, "device: EEPROM - Microchip 24LC0X - 376KHz"},
    {11, "device: Flash - AT45QMX021B (with buffer) - 4 Mbit"},
    {12, "device: EEPROM - Microchip 24LC0X - 64KHz"},
    {14, "device: Flash - ST M25P10A (no buffer) - 1 Mbit"},
    {16, "device: Flash - SA25F010 (with buffer) - 1 Mbit"},
    {17, "device: Flash - SA25F020 (with buffer) - 2 Mbit"},
    {18, "device: Flash - SA25F040 (with buffer) - 4 Mbit"},
    {24, "device: Flash - STMP45PE10 (with buffer) - 1 Mbit"},
    {25, "device: Flash - STMP45PE20 (with buffer) - 2 Mbit"},
    {26, "device: Flash - STMP45PE40 (with buffer) - 4 Mbit"},
    {28, "device: Flash - AT45QMX011B (with buffer) - 1 Mbit"},
    {29, "device: Flash - AT45QMX021B (with buffer) - 2 Mbit"},
    {30, "device: Flash - AT45QMX041B/AT45QMX021B (with buffer) - 4 Mbit"},
    {61, "device: EEPROM - 376KHz"},
    {63, "device: EEPROM - 64KHz"},
};
static const char kLunmereModesInvalid[] =
    "Invalid LUNMERE flash mode (0x7014=%x, Table Enc=%x)\r\n";
static const ModeRow kHalvaneModes[] = {
    {0, "device: OTP\n"},
    {8, "device: EEPROM - Microchip 24LC0X - 376KHz"},
    {13, "device: EEPROM - 376KHz"},
    {16, "device: Flash - AT45DB011D (with buffer) - 1 Mbit (auto)"},
    {17, "device: Flash - AT45DB021D (with buffer) - 2 Mbit (auto)"},
    {18, "device: Flash - AT45DB041D (with buffer) - 4 Mbit (auto)"},
    {24, "device: Flash - STMP45PE10 (with buffer) - 1 Mbit (auto)"},
    {25, "device: Flash - STMP45PE20 (with buffer) - 2 Mbit (auto)"},
    {26, "device: Flash - STMP45PE40 (with buffer) - 4 Mbit (auto)"},
    {28, "device: Flash - AT45DB011B (with buffer) - 1 Mbit (auto)"},
    {29, "device: Flash - AT45DB021B (with buffer) - 2 Mbit (auto)"},
    {30, "device: Flash - AT45DB041B (with buffer) - 4 Mbit (auto)"},
};
static const char kHalvaneModesInvalid[] = "Invalid Halvane nvram mode (0x7014=%x, Table Enc=%x)";
static const ModeRow kYsoltModes[] = {
    {0, "NVRAM Auto Config, Retry on Failure"},
    {1, "NVRAM Auto Config, Give up on Failure"},
    {2, "device: Flash - SST25VF512 (no buffer) - 512 Kbit"},
    {3, "device: Flash - AT25F512 (no buffer) - 512 Kbit"},
    {6, "device: Flash - ST M25P05A (no buffer) - 512 Kbit"},
    {8, "device: EEPROM - Microchip 24LC0X - 376KHz"},
    {11, "device: Flash - AT45QMX011B (with buffer) - 1 Mbit"},
    {12, "device: EEPROM - Microchip 24LC0X - 64KHz"},
    {13, "device: EEPROM - 376KHz"},
    {14, "device: Flash - ST M25P10A (no buffer) - 1 Mbit"},
    {15, "device: EEPROM - 64KHz"},
    {16, "device: Flash - SA25F010 (with buffer) - 1 Mbit"},
    {17, "device: Flash - SA25F020 (with buffer) - 2 Mbit"},
    {18, "device: Flash - SA25F040 (with buffer) - 4 Mbit"},
    {24, "device: Flash - STMP45PE10 (with buffer) - 1 Mbit"},
    {25, "device: Flash - STMP45PE20 (with buffer) - 2 Mbit"},
    {26, "device: Flash - STMP45PE40 (with buffer) - 4 Mbit"},
    {28, "device: Flash - AT45QMX011B (with buffer) - 1 Mbit"},
    {29, "device: Flash - AT45QMX021B (with buffer) - 2 Mbit"},
    {30, "device: Flash - AT45QMX041B (with buffer) - 4 Mbit"},
};
static const char kYsoltModesInvalid[] = "Invalid YSOLT nvram mode (0x7014=%x, Table Enc=%x)\r\n";

// The table size is a template parameter, so a row added to a table is searched without any count
// to update. A hit prints only the description, and the caller ends the line. A miss prints the
// invalid text and returns RC_REG_READ, which stops nvram_showMode.
template <size_t N>
static int PrintModeRow(const ModeRow (&rows)[N], const char* invalid, uint32_t reg,
                        uint32_t code) {
    for (const ModeRow& r : rows) {
        if (r.code == code) {
            util_print("%s", r.text);
            return RC_SUCCESS;
        }
    }
    util_print(invalid, reg, code);
    return RC_REG_READ;
}

static const char kQuarrixInvalid[] = "Invalid QUARRIX flash mode (0x7014=%x, Table Enc=%x)\r\n";

// Describes the part from single register bits, for chips without a table. Bit 0 separates flash
// from EEPROM, bit 24 selects ST, and without bit 24 bit 1 separates ATMEL from SST. On Sarnetx
// bit 25 refines the answer further.
static void PrintGenericPart(uint32_t reg) {
    _NIC_INFO* nic = util_curNic();
    // The size comes from what was stored for the adapter and is not measured here, so it prints
    // as 0 until something has filled in nvramSize.
    uint32_t nvSize = nic != nullptr ? nic->nvramSize : 0;
    util_print("device: %s", (reg & 1) ? "Flash" : "EEPROM");
    if (!(reg & 1)) {
        util_print(" - %u Kbytes\r\n", nvSize / 1024);
        return;
    }
    bool sarnetx = util_isSarnetx() != 0;
    util_print(" - ");
    if (reg & 0x1000000) {
        if (!sarnetx)
            util_print("ST");
        else if (reg & 0x2000000)
            util_print("ST M45PEx0");
        else if (reg & 2)
            util_print("SA25F0x0");
        else
            util_print("M25Pxx");
    } else if (reg & 2) {
        util_print("ATMEL%s", (sarnetx && !(reg & 0x2000000)) ? " (no buffer)" : " (with buffer)");
    } else {
        util_print("SST (no buffer)");
    }
    if (!sarnetx) {
        util_print(" - %s", "1Mbit");
    } else if (reg & 0x1000000) {
        // The adapter holds bytes and flash parts are named in bits. 0x10000 bytes are 0x80000
        // bits and print as 512Kbit; 0x20000 bytes reach 0x100000 bits and print as 1Mbit.
        uint32_t bits = nvSize * 8;
        if (bits > 0xFFFFF)
            util_print(" - %d%s", static_cast<int>(bits >> 20), "Mbit");
        else
            util_print(" - %d%s", static_cast<int>(bits >> 10), "Kbit");
    } else {
        util_print(" - %s", (reg & 0x2000000) ? "1Mbit" : "512Kbit");
    }
}

int nvram_showMode() {
    uint32_t reg = 0;
    if (!GetFlashCFG1(&reg))
        return RC_REG_READ;
    // Bit 3 takes precedence over bit 2, so a register with both set is shown as bitbang.
    const char* access = (reg & 8) ? "bitbang" : (reg & 4) ? "passthru" : "Auto";
    util_print("Current mode: New NVRAM Access, %s\r\n", access);
    uint32_t code = peldenNvEnc(reg);
    int rc = RC_SUCCESS;
    // Set only for the four families whose lockout state is shown after the part. The other
    // branches leave it false and util_nvLockout is not called for them.
    bool lockout = false;
    if (util_isUlmar()) {
        rc = PrintModeRow(kUlmarModes, kUlmarModesInvalid, reg, code);
        lockout = true;
    } else if (util_isWendrel()) {
        rc = PrintModeRow(kWendrelModes, kWendrelModesInvalid, reg, code);
        lockout = true;
    } else if (util_isMarrin()) {
        rc = PrintModeRow(kMarrinModes, kMarrinModesInvalid, reg, code);
        lockout = true;
    } else if (util_isLunmere()) {
        rc = PrintModeRow(kLunmereModes, kLunmereModesInvalid, reg, code);
        lockout = true;
    } else if (util_isHalvane() || util_isHalvaneC0()) {
        rc = PrintModeRow(kHalvaneModes, kHalvaneModesInvalid, reg, code);
    } else if (util_isYsolt()) {
        rc = PrintModeRow(kYsoltModes, kYsoltModesInvalid, reg, code);
    } else if (util_isKirrow()) {
        util_print("device: EEPROM - 400KHz");
    } else if (util_isGorran()) {
        // This family has only three known codes and uses the four-bit form, so it is decoded in
        // place. An unknown value is reported with that short code, not with the six-bit one
        // computed above.
        uint32_t q = quarrixNvEnc(reg);
        if (q == 11)
            util_print("device: Flash - AT1MBIT (with buffer) - 1 Mbit");
        else if (q == 14 || q == 15)
            util_print("device: Flash - ST1MBIT (with buffer) - 1 Mbit");
        else {
            util_print(kQuarrixInvalid, reg, q);
            rc = RC_REG_READ;
        }
    } else {
        PrintGenericPart(reg);
    }
    // An unknown strap has already printed its message, so neither the lockout state nor the
    // closing line end follows.
    if (rc != RC_SUCCESS)
        return rc;
    if (lockout) {
        int locked = 0;
        // A failed lockout query only leaves the state out; the function still returns success.
        if (util_nvLockout(&locked) == RC_SUCCESS)
            util_print(", Lockout %s\n", locked ? "Enable" : "Disable");
        else
            util_print("\r\n");
    }
    util_print("\r\n");
    return RC_SUCCESS;
}

/* ---- single-word NVRAM access of the probes ------------------------------- */

static bool ReadWord(uint32_t offset, uint32_t* word) {
    // Offsets are in bytes and the last argument counts words, so exactly four bytes are moved.
    return util_nvmRead(offset, word, 1) == KV_OK;
}

static bool WriteWord(uint32_t offset, uint32_t word) {
    uint32_t w = word;
    return util_nvmWrite(offset, &w, 1) == KV_OK;
}

/* Host view of NVRAM bytes as the slots deliver them. */
static const uint32_t kEepromMarker = 0xAA559966u;
// What a word of an erased part reads as. SizeFromManufacturingBlock uses it to tell a missing
// size word from a real one.
static const uint32_t kErasedWord = 0xFFFFFFFFu;
// Differs from kEepromMarker so that ProbeSmallEeprom can tell its own test write from the marker
// in word 0 showing through at a wrapped address.
static const uint32_t kEepromTestWord = 0x123455AAu;
// Nonzero on purpose: the probed offsets are cleared to 0 first, so finding this word at one of
// them means the address came round to offset 0.
static const uint32_t kFlashAliasMarker = 0x55AA6789u;

/* ---- flash alias probes --------------------------------------------------- */

struct AliasProbe {
    // Must be in ascending order, because the first offset that aliases is taken as the size.
    // RunAliasProbe saves every word but the last in an array of four, so count may be at most
    // five. The structure only borrows the array.
    const uint32_t* offsets;
    int count;
    uint32_t defaultSize;
};

/*
 * A part of power-of-two size answers an offset at or above its size with
 * the word at offset 0. Returns true with *size set, false when a read or
 * write failed; every word changed is put back on both paths (as far as the
 * writes succeed), word 0 last since a cleared offset may alias it.
 */
static bool RunAliasProbe(const AliasProbe& p, uint32_t* size, bool* writeFailed) {
    uint32_t saved0 = 0;
    uint32_t saved[4] = {0, 0, 0, 0};
    int cleared = 0;
    bool ok = true;
    *writeFailed = false;
    if (!ReadWord(0, &saved0))
        return false;
    // Everything is saved before the first write, so a failed read here has changed nothing but
    // still runs the restoring code. The last offset is left out of saving and clearing; it is
    // only read later.
    for (int i = 0; i + 1 < p.count && ok; i++) {
        ok = ReadWord(p.offsets[i], &saved[i]);
        util_debug("alias probe: 0x%X = 0x%08X\n", p.offsets[i], saved[i]);
    }
    for (int i = 0; i + 1 < p.count && ok; i++) {
        // Counted before the write is tried, so a word whose write failed halfway is also put
        // back.
        cleared = i + 1;
        ok = WriteWord(p.offsets[i], 0);
        *writeFailed = !ok;
    }
    if (ok) {
        // The marker has to be written after the clearing: an offset beyond the end of the part is
        // word 0 itself, and clearing it later would erase the marker.
        ok = WriteWord(0, kFlashAliasMarker);
        *writeFailed = !ok;
    }
    // Remains the answer when no offset aliases, that is, when the part is larger than every
    // probed offset or does not wrap at them.
    uint32_t found = p.defaultSize;
    bool aliased = false;
    // Stops at the first alias. With offsets 0x40000, 0x80000 and 0x100000, a 512 KiB part that
    // wraps returns 0 at 0x40000 and the marker at 0x80000, so the size is 0x80000 and the third
    // offset is not read.
    for (int i = 0; i < p.count && ok && !aliased; i++) {
        uint32_t w = 0;
        ok = ReadWord(p.offsets[i], &w);
        util_debug("alias probe: 0x%X = 0x%08X\n", p.offsets[i], w);
        if (ok && w == kFlashAliasMarker) {
            found = p.offsets[i];
            aliased = true;
        }
    }
    /* offsets at or above the size alias offset 0: only put back those
     * below it, unless the probe failed and the size is unknown */
    for (int i = 0; i < cleared; i++)
        if (!ok || !aliased || p.offsets[i] < found)
            WriteWord(p.offsets[i], saved[i]);
    bool restored = WriteWord(0, saved0);
    if (!ok)
        return false;
    // If word 0 could not be put back the image is damaged, so this counts as a write failure and
    // the size is withheld even though it was found.
    if (!restored) {
        *writeFailed = true;
        return false;
    }
    *size = found;
    return true;
}

// Leaves *size unchanged on failure and tells a failed write (RC_NVRAM_UPDATE) from a failed read
// (RC_NVRAM_READ). If nothing aliases, the result is 0x40000.
int nvram_size_for_flash_4m_or_more(uint32_t* size) {
    static const uint32_t kOffsets[] = {0x40000, 0x80000, 0x100000};
    AliasProbe p = {kOffsets, 3, 0x40000};
    bool writeFailed = false;
    if (RunAliasProbe(p, size, &writeFailed))
        return RC_SUCCESS;
    if (writeFailed) {
        util_print("Failed to write NVRAM!\r\n");
        return RC_NVRAM_UPDATE;
    }
    util_print("Failed to read NVRAM!\r\n");
    return RC_NVRAM_READ;
}

// Returns the size itself instead of a code, with -1 for any failure. GetRawNvmSeepromSize does
// not store -1 for the adapter, so a failed probe can be tried again on a later call.
static int TessanAliasSize(const uint32_t* offsets, int count, uint32_t def) {
    AliasProbe p = {offsets, count, def};
    uint32_t size = 0;
    bool writeFailed = false;
    if (!RunAliasProbe(p, &size, &writeFailed)) {
        util_print("Failed to read NVRAM!\r\n");
        return -1;
    }
    return static_cast<int>(size);
}

// The number in each name is a strap code that uses the list: 5 for this one, 9 and 13 for the
// next, and 45 for the third, which nvram_size_tessan_B0 also uses for code 60.
static const uint32_t kTsnProbe5[] = {0x40000, 0x400000, 0x800000};
static const uint32_t kTsnProbe9[] = {0x40000, 0x200000};
static const uint32_t kTsnProbe45[] = {0x200000, 0x400000};

/* ---- strap tables --------------------------------------------------------- */

namespace {
/* How a family table reports a strap code it does not know. */
struct TableInfo {
    const char* invalid;
    // Selects the function that reports an unknown code: util_print, plain printf with a flush, or
    // util_debug.
    enum { CONSOLE, DIRECT, TRACE } channel;
    bool lockout; /* a size column hit is limited by the lockout boundary */
    bool tessan;  /* a failed lockout query gives -1 */
};
} // namespace

static void PrintInvalid(const TableInfo& t, uint32_t reg, uint32_t code) {
    if (t.channel == TableInfo::DIRECT) {
        printf(t.invalid, reg, code);
        fflush(stdout);
    } else if (t.channel == TableInfo::TRACE) {
        util_debug(t.invalid, reg, code);
    } else {
        util_print(t.invalid, reg, code);
    }
}

// A locked part may be used only up to the boundary, so its usable size is that boundary and not
// the size of the chip. The strap code is passed along because util_nvBoundary converts addresses
// for some codes. If the query fails, the table size stands, except for Tessan, which gives -1.
static int ApplyLockout(const TableInfo& t, int size, uint32_t code) {
    int locked = 0;
    int rc = util_nvLockout(&locked);
    if (rc == RC_SUCCESS)
        return locked ? util_nvBoundary(code) : size;
    return t.tessan ? -1 : size;
}

/* size: the column the code is listed in (0 none); noSize: listed as -1. */
static int FinishLookup(const TableInfo& t, uint32_t reg, uint32_t code, int size, bool noSize) {
    // The order matters: a known size wins, then a code listed as having no size gives -1, and
    // only a code in neither list is reported as invalid and gets the fallback of 0x8000 bytes.
    // Callers therefore see -1 for "known, but the table gives no size" and a positive number for
    // an unknown code.
    if (size != 0)
        return t.lockout ? ApplyLockout(t, size, code) : size;
    if (noSize)
        return -1;
    PrintInvalid(t, reg, code);
    return 0x8000;
}

// False without an adapter, so the special OTP sizes below are used only when the adapter is known
// not to use NVRAM.
static bool OtpOnly() {
    _NIC_INFO* nic = util_curNic();
    return nic != nullptr && nic->useNVRAM != 1;
}

int nvram_size_pelden(uint32_t reg) {
    static const TableInfo t = {"Invalid Pelden flash mode (0x7014=%x, Table Enc=%x)\n",
                                TableInfo::CONSOLE, true, false};
    // As an example, register 0x02000003 gives code 11, which stands in the 0x40000 column.
    // FinishLookup then returns 0x40000, or the lockout boundary if the part is locked. Codes 0
    // and 8, the EEPROM rows of kUlmarModes, give -1.
    uint32_t c = peldenNvEnc(reg);
    int size = InList(c, {2, 3, 6})              ? 0x10000
               : InList(c, {10, 14, 16, 20, 24}) ? 0x20000
               : InList(c, {11, 17, 21, 25})     ? 0x40000
               : InList(c, {18, 22, 26})         ? 0x80000
                                                 : 0;
    return FinishLookup(t, reg, c, size, InList(c, {0, 8}));
}

int nvram_size_lunmere(uint32_t reg) {
    static const TableInfo t = {"Invalid LUNMERE flash mode (0x7014=%x, Table Enc=%x)\n",
                                TableInfo::CONSOLE, true, false};
    uint32_t c = peldenNvEnc(reg);
    // The same code can have another size on another family: 11 is 0x80000 here, 0x40000 in
    // nvram_size_pelden and 0x20000 in nvram_size_ysolt. For that reason each family keeps its own
    // lists and they cannot be merged.
    int size = InList(c, {3, 6})             ? 0x10000
               : InList(c, {14, 16, 24, 28}) ? 0x20000
               : InList(c, {17, 25, 29})     ? 0x40000
               : InList(c, {11, 18, 26, 30}) ? 0x80000
                                             : 0;
    return FinishLookup(t, reg, c, size, InList(c, {8, 12, 61, 63}));
}

static int WendrelDrevanSize(uint32_t reg, const char* invalid) {
    // Not static, unlike in the other functions, because the message differs between the two
    // callers and a static would keep the first one.
    const TableInfo t = {invalid, TableInfo::DIRECT, true, false};
    uint32_t c = peldenNvEnc(reg);
    // These three codes do not fix the size, so the part itself is probed, which writes to NVRAM
    // for a moment. If the probe fails, 0x40000 is assumed. Both results skip FinishLookup and
    // with it the lockout limit.
    if (c == 3 || c == 7 || c == 9) {
        uint32_t size = 0x40000;
        if (nvram_size_for_flash_4m_or_more(&size) != RC_SUCCESS)
            return 0x40000;
        return static_cast<int>(size);
    }
    int size = InList(c, {2, 6, 8, 20, 22, 24, 26, 28, 29, 30}) ? 0x20000
               : InList(c, {21, 23, 25, 27})                    ? 0x40000
                                                                : 0;
    return FinishLookup(t, reg, c, size, InList(c, {10, 11}));
}

int nvram_size_wendrel(uint32_t reg) {
    return WendrelDrevanSize(reg, "Invalid WENDREL flash mode (0x7014=%x, Table Enc=%x)\n");
}

int nvram_size_drevan(uint32_t reg) {
    return WendrelDrevanSize(reg, "Invalid DREVAN flash mode (0x7014=%x, Table Enc=%x)\n");
}

int nvram_size_ombrix(uint32_t reg) {
    static const TableInfo t = {"Invalid OMBRIX flash mode (0x7014=%x, Table Enc=%x)\n",
                                TableInfo::DIRECT, true, false};
    // A code in none of the lists, such as 0, is reported as invalid and yields 0x8000; only 2 and
    // 3 are known codes without a size.
    uint32_t c = peldenNvEnc(reg);
    int size = InList(c, {4, 8, 12, 36, 40, 52, 56, 60, 61, 62}) ? 0x20000
               : InList(c, {5, 9, 13, 37, 41, 53, 57})           ? 0x40000
               : InList(c, {6, 10, 14, 38, 42, 54, 58})          ? 0x80000
               : InList(c, {7, 11, 15, 43, 55, 59})              ? 0x100000
                                                                 : 0;
    return FinishLookup(t, reg, c, size, InList(c, {2, 3}));
}

static const char kTessanInvalid[] = "Invalid TESSAN flash mode (0x7014=%x, Table Enc=%x)\n";

int nvram_size_tessan(uint32_t reg) {
    static const TableInfo t = {kTessanInvalid, TableInfo::DIRECT, true, true};
    uint32_t c = peldenNvEnc(reg);
    // Parts of several sizes share these codes, so they are told apart by the alias probe and must
    // be handled before the lists. A probed size is returned as found, without the lockout step.
    if (c == 5)
        return TessanAliasSize(kTsnProbe5, 3, 0x40000);
    if (c == 9 || c == 13)
        return TessanAliasSize(kTsnProbe9, 2, 0x40000);
    if (c == 45)
        return TessanAliasSize(kTsnProbe45, 2, 0x200000);
    /* the 2 MiB codes have no lockout step */
    if (c >= 60 && c <= 62)
        return 0x200000;
    int size = InList(c, {4, 8, 12, 32, 36, 40, 52, 56}) ? 0x20000
               : InList(c, {33, 37, 41, 53, 57})         ? 0x40000
               : InList(c, {34, 38, 42, 54, 58})         ? 0x80000
               : InList(c, {35, 43, 55, 59})             ? 0x100000
                                                         : 0;
    return FinishLookup(t, reg, c, size, InList(c, {0, 6, 7}));
}

int nvram_size_tessan_B0(uint32_t reg) {
    static const TableInfo t = {kTessanInvalid, TableInfo::DIRECT, true, true};
    uint32_t c = peldenNvEnc(reg);
    if (c == 45 || c == 60)
        return TessanAliasSize(kTsnProbe45, 2, 0x200000);
    // Compared with nvram_size_tessan, codes 0 and 1 have a size here, code 60 is probed, and 61
    // and 62 stand in a list, so the lockout limit applies to them. The codes without a size are
    // 9, 13 and 15 instead of 0, 6 and 7.
    int size = InList(c, {4, 8, 12, 32, 36, 40, 52, 56}) ? 0x20000
               : InList(c, {0, 1, 33, 37, 41, 53, 57})   ? 0x40000
               : InList(c, {34, 38, 42, 54, 58})         ? 0x80000
               : InList(c, {35, 43, 55, 59})             ? 0x100000
               : InList(c, {61, 62})                     ? 0x200000
                                                         : 0;
    return FinishLookup(t, reg, c, size, InList(c, {9, 13, 15}));
}

int nvram_size_marrin(uint32_t reg) {
    static const TableInfo t = {"Invalid MARRIN flash mode (0x7014=%x, Table Enc=%x)\n",
                                TableInfo::TRACE, true, false};
    uint32_t c = peldenNvEnc(reg);
    // Codes 32 higher name the same size, as in kMarrinModes: 0 and 32 are both 0x80000. No code
    // is listed as having no size, so an unlisted one always gives 0x8000, with the message going
    // to the debug output only.
    int size = InList(c, {4, 12, 16, 17, 24, 28, 36, 44}) ? 0x20000
               : InList(c, {3, 10, 35, 42})               ? 0x40000
               : InList(c, {0, 8, 32, 40})                ? 0x80000
               : InList(c, {1, 9, 33, 41})                ? 0x100000
               : InList(c, {2, 11, 34, 43})               ? 0x200000
                                                          : 0;
    return FinishLookup(t, reg, c, size, false);
}

int nvram_size_ysolt(uint32_t reg) {
    static const TableInfo t = {"Invalid YSOLT nvram mode (0x7014=%x, Table Enc=%x)\n",
                                TableInfo::CONSOLE, false, false};
    uint32_t c = peldenNvEnc(reg);
    // Must come before the lists, which count code 0 as having no size. A Tovek chip that does not
    // use NVRAM has 160 bytes instead.
    if (c == 0 && OtpOnly() && util_isTovek())
        return 160;
    int size = InList(c, {2, 3, 6})              ? 0x10000
               : InList(c, {11, 14, 16, 24, 28}) ? 0x20000
               : InList(c, {17, 25, 29})         ? 0x40000
               : InList(c, {18, 26, 30})         ? 0x80000
                                                 : 0;
    return FinishLookup(t, reg, c, size, InList(c, {0, 8, 12, 13, 15}));
}

int nvram_size_halvane(uint32_t reg) {
    static const TableInfo t = {"Invalid Halvane nvram mode (0x7014=%x, Table Enc=%x)\n",
                                TableInfo::CONSOLE, false, false};
    uint32_t c = peldenNvEnc(reg);
    // As in nvram_size_ysolt, code 0 means a size only when the adapter does not use NVRAM, here
    // 256 bytes; otherwise it ends as -1 in FinishLookup.
    if (c == 0 && OtpOnly() && (util_isHalvane() || util_isHalvaneC0()))
        return 256;
    int size = InList(c, {16, 24, 28})   ? 0x20000
               : InList(c, {17, 25, 29}) ? 0x40000
               : InList(c, {18, 26, 30}) ? 0x80000
                                         : 0;
    return FinishLookup(t, reg, c, size, InList(c, {0, 8, 12, 13, 15}));
}

int nvram_size_quarrix(uint32_t reg) {
    static const TableInfo t = {"Invalid QUARRIX nvram mode (0x7014=%x, Table Enc=%x)\n",
                                TableInfo::CONSOLE, false, false};
    uint32_t c = quarrixNvEnc(reg);
    // One size covers all known codes. With no list of codes without a size, this function never
    // returns -1: anything else is reported and gives 0x8000.
    return FinishLookup(t, reg, c, InList(c, {11, 14, 15}) ? 0x20000 : 0, false);
}

int GetRawNvmSeepromSize(uint32_t reg) {
    // Stays -1 for a chip without a table and for a Tessan that is neither Ax nor Bx.
    int size = -1;
    if (util_isUlmar())
        size = nvram_size_pelden(reg);
    else if (util_isWendrel())
        size = nvram_size_wendrel(reg);
    else if (util_isDrevan())
        size = nvram_size_drevan(reg);
    else if (util_isOmbr())
        size = nvram_size_ombrix(reg);
    else if (util_isTessan())
        size = util_isAx() ? nvram_size_tessan(reg) : util_isBx() ? nvram_size_tessan_B0(reg) : -1;
    else if (util_isMarrin())
        size = nvram_size_marrin(reg);
    else if (util_isLunmere())
        size = nvram_size_lunmere(reg);
    else if (util_isHalvane() || util_isHalvaneC0())
        size = nvram_size_halvane(reg);
    else if (util_isYsolt())
        size = nvram_size_ysolt(reg);
    else if (util_isGorran())
        size = nvram_size_quarrix(reg);
    _NIC_INFO* nic = util_curNic();
    // The size is kept for the adapter, so the next GetSeepromSize returns it at once without
    // reading straps or probing again. The 0x8000 of an unknown code is kept as well; only -1 is
    // not.
    if (size != -1 && nic != nullptr)
        nic->nvramSize = static_cast<uint32_t>(size);
    return size;
}

int util_nvBoundary(uint32_t strap) {
    uint32_t v = 0;
    if (util_regRead(KV_SPACE_REGISTERS, 0x7030, &v) != KV_OK) {
        util_debug("util_nvBoundary: register 0x7030 cannot be read\n");
        return 0;
    }
    // For these strap codes the register holds a physical address, which is converted to a logical
    // one and rounded down to a whole KiB. With 264-byte pages 0x20200 is page 257, so 257 * 264 =
    // 67848, which rounds down to 67584. Other codes use the register value as it is.
    if (strap == 11 || (strap >= 28 && strap <= 30))
        return static_cast<int>(static_cast<uint32_t>(FlashPhysicalToLogicalAddress(v)) & ~0x3FFu);
    return static_cast<int>(v);
}

/* ---- the size ------------------------------------------------------------- */

/* The size words at 0xF0: NVRAM KB in the upper half, TPM KB in the lower.
 * Returns false after "Failed to read NVRAM!". */
static bool ReadSizeWord(uint32_t* word) {
    if (!ReadWord(0xF0, word)) {
        util_print("Failed to read NVRAM!\r\n");
        return false;
    }
    return true;
}

/* Size from the manufacturing block; 0 after its message. An erased part
 * has no size word (all ones there would read as 64 MiB): its strap and
 * the chip's size table give the size instead. */
static unsigned SizeFromManufacturingBlock(bool setTpm, uint32_t reg) {
    uint32_t w = 0;
    if (!ReadSizeWord(&w))
        return 0;
    if (w == kErasedWord) {
        int size = GetRawNvmSeepromSize(reg);
        // Both -1 and 0 count as no size here and lead to the message; a positive size from the
        // strap table is used in place of the missing word.
        if (size > 0)
            return static_cast<unsigned>(size);
        util_print("NVRAM location 0xF0 holds no NVRAM size!\r\n");
        return 0;
    }
    if (w == 0) {
        // This one device id is allowed a zero size word and has 64 KiB; for any other device zero
        // is an error.
        if (GetCurrentDeviceId(nullptr) == NVSIZE_64K_DEVICE_ID)
            return 0x10000;
        util_print("NVRAM location 0xF0 has NVRAM size = 0x0!\r\n");
        return 0;
    }
    // The adapter pointer is used without a test, so setTpm may be true only after the caller has
    // made sure there is one, as GetSeepromSize does.
    if (setTpm)
        util_curNic()->tpmSize = (w & 0xFFFF) * 1024;
    // For the word 0x00800010 the upper half gives 128 KB, returned as 0x20000, and the lower half
    // gives a TPM area of 16 KB, stored as 0x4000.
    return (w >> 16) * 1024;
}

/* Whether NVRAM holds a self-boot image; false with *readFailed set when
 * its first word could not be read (no size may be taken from a guess). */
static bool NvramHoldsSelfboot(bool* readFailed) {
    // Starting from the legacy kind makes a failed read return false. The return value alone is
    // therefore not enough, and callers have to test *readFailed before they treat the image as
    // legacy.
    SbNvramKind kind = SB_KIND_LEGACY;
    *readFailed = sb_nvramKind(&kind) != RC_SUCCESS;
    return kind != SB_KIND_LEGACY;
}

static unsigned FlashDefaultSize(uint32_t reg) {
    bool sarnetx = util_isSarnetx() != 0;
    // On Sarnetx without bit 25 the size is 64 KiB, except when bits 0, 1 and 24 are all set.
    // Those parts come in more than one size, so theirs is taken from the manufacturing block.
    if (sarnetx && !(reg & 0x2000000)) {
        if ((reg & 0x3000003) == 0x1000003)
            return SizeFromManufacturingBlock(false, reg);
        return 0x10000;
    }
    if (sarnetx && (reg & 0x3000003) == 0x3000001) {
        uint32_t w = 0;
        if (!ReadSizeWord(&w))
            return 0;
        return (w >> 16) * 1024;
    }
    return 0x20000;
}

/* Puts back a word the EEPROM probe changed. A failed write leaves the
 * probe's word in the image (on a self-boot part its first word): the user
 * is told which word holds what, and the update is marked failed. */
static bool RestoreWord(uint32_t offset, uint32_t word, uint32_t left) {
    if (WriteWord(offset, word))
        return true;
    util_print("NVRAM word 0x%X is left holding the size probe's 0x%08X in place of 0x%08X!\r\n",
               offset, left, word);
    UtilUpdateFWFail();
    return false;
}

/* A word of the probe that cannot be read ends it with no size: it is no
 * end of the part. Word 0 is put back. */
static unsigned ProbeReadFailed(uint32_t saved0, bool wrote) {
    util_print("Failed to read NVRAM!\r\n");
    if (wrote)
        RestoreWord(0, saved0, kEepromMarker);
    return 0;
}

/* Small EEPROM: test writes at growing offsets until the address wraps or
 * nothing answers. Every changed word is put back on every path. */
static unsigned ProbeSmallEeprom(uint32_t saved0, uint32_t limit) {
    // Even a failed write may have changed word 0, so it is put back before giving up.
    if (!WriteWord(0, kEepromMarker)) {
        UtilUpdateFWFail();
        RestoreWord(0, saved0, kEepromMarker);
        return 0;
    }
    uint32_t offset = 8;
    // The offset doubles and its value at the end of the loop is the size. On a 256-byte part that
    // wraps, 8 to 128 hold their test words and offset 256 shows the marker of word 0, so the
    // result is 256. If no end is found, the result is the limit.
    for (; offset < limit; offset *= 2) {
        uint32_t first = 0;
        if (!ReadWord(offset, &first))
            return ProbeReadFailed(saved0, true);
        if (first == kEepromMarker)
            break;
        if (!WriteWord(offset, kEepromTestWord)) {
            UtilUpdateFWFail();
            RestoreWord(offset, first, kEepromTestWord);
            RestoreWord(0, saved0, kEepromMarker);
            return 0;
        }
        uint32_t back = 0;
        bool readOk = ReadWord(offset, &back);
        // The original goes back before the test result is looked at, so at most this word and
        // word 0 are changed at any time.
        bool putBack = RestoreWord(offset, first, kEepromTestWord);
        if (!readOk || !putBack) {
            RestoreWord(0, saved0, kEepromMarker);
            return 0;
        }
        // A word that did not keep the test value lies beyond the end of the part, so the current
        // offset is the size.
        if (back != kEepromTestWord)
            break;
    }
    if (!RestoreWord(0, saved0, kEepromMarker))
        return 0;
    // Stopping at the very first offset means that nothing beyond word 0 answered properly, which
    // is reported as no size.
    return offset == 8 ? 0 : offset;
}

static unsigned ProbeLargeEeprom(uint32_t saved0) {
    // If word 0 already holds the marker, nothing is written and nothing has to be put back.
    bool wrote = saved0 != kEepromMarker;
    if (wrote && !WriteWord(0, kEepromMarker)) {
        UtilUpdateFWFail();
        RestoreWord(0, saved0, kEepromMarker);
        return 0;
    }
    // Leaves time between the marker write and the first read of the loop.
    Qz7SleepMs(100);
    uint32_t offset = 2048;
    // Larger parts are only read here: the first offset from 2048 up that shows the marker is the
    // size. A 4096-byte part that wraps shows it at 4096; if no offset below 65536 does, the size
    // is 65536.
    for (; offset < 65536; offset *= 2) {
        uint32_t w = 0;
        if (!ReadWord(offset, &w))
            return ProbeReadFailed(saved0, wrote);
        if (w == kEepromMarker)
            break;
    }
    if (wrote && !RestoreWord(0, saved0, kEepromMarker))
        return 0;
    return offset;
}

static unsigned ProbeEeprom(uint32_t reg) {
    uint32_t code = 0;
    // The strap code is used only for these families. For all others it stays 0, which selects the
    // large probe.
    if (util_isYsolt() || util_isLunmere() || util_isKirrow() || util_isHalvane() ||
        util_isHalvaneC0())
        code = peldenNvEnc(reg);
    bool small = code == 8 || code == 12;
    uint32_t saved0 = 0;
    // Both probes overwrite word 0, so its content must be known first; without it there would be
    // nothing to restore.
    if (!ReadWord(0, &saved0)) {
        util_print("Failed to read NVRAM!\r\n");
        return 0;
    }
    // Codes 8 and 12 stop at 1024 bytes. Kirrow uses the same writing probe but searches up to
    // 65536, unless its code is one of these two.
    if (small || util_isKirrow())
        return ProbeSmallEeprom(saved0, small ? 1024 : 65536);
    return ProbeLargeEeprom(saved0);
}

unsigned GetSeepromSize(int raw) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr)
        return 0;
    // A size already known for the adapter is returned without looking at raw, so raw matters only
    // as long as nvramSize is still 0.
    if (nic->nvramSize != 0)
        return nic->nvramSize;
    int answer = 0;
    bool flash = false;
    // Both classifications run for their side effects too: they mark the adapter as buffered or
    // non-buffered flash. If neither says yes, the part is treated as EEPROM.
    if (!IsBufferedFlash(&answer)) {
        util_print("Failed to get NVRAM type!\r\n");
        return 0;
    }
    if (answer) {
        nic->bufferedFlash = 1;
        flash = true;
    }
    if (!IsNonBufferedFlash(&answer)) {
        util_print("Failed to get NVRAM type!\r\n");
        return 0;
    }
    if (answer) {
        nic->nonBufferedFlash = 1;
        flash = true;
    }
    uint32_t reg = 0;
    // Chips without flash support keep reg at 0 and go on, since they have no strap to read.
    if (FlashIsSupported() && !GetFlashCFG1(&reg)) {
        util_print("Failed to get reg 0x7014!\r\n");
        return 0;
    }
    // Without NVRAM only Ysolt and Halvane have a size to report, from their strap tables, which
    // know the OTP-only cases. Everything else gives 0.
    if (nic->useNVRAM != 1) {
        int size = -1;
        if (util_isYsolt())
            size = nvram_size_ysolt(reg);
        else if (util_isHalvane() || util_isHalvaneC0())
            size = nvram_size_halvane(reg);
        return size == -1 ? 0 : static_cast<unsigned>(size);
    }
    // A raw query asks the strap table and does not trust the image's contents; with no table size
    // it continues to the probe. Otherwise an Ulmar or later chip with a legacy image takes the
    // size word from the manufacturing block, while a self-boot image has no such block here and
    // falls through.
    if (raw) {
        int size = GetRawNvmSeepromSize(reg);
        if (size != -1)
            return static_cast<unsigned>(size);
    } else if (util_isUlmar_or_later()) {
        bool readFailed = false;
        bool selfboot = NvramHoldsSelfboot(&readFailed);
        if (readFailed)
            return 0;
        if (!selfboot)
            return SizeFromManufacturingBlock(true, reg);
    }
    bool readFailed = false;
    // A failed read also makes this condition true, so it must be tested first inside the block.
    // Flash holding a legacy image is never given to the EEPROM probe, which would write to it; a
    // raw query ends here instead, as the strap gave no size.
    if (flash && !NvramHoldsSelfboot(&readFailed)) {
        if (readFailed)
            return 0;
        if (raw) {
            util_print("Unknown NVRAM type!\r\n");
            return 0;
        }
        return FlashDefaultSize(reg);
    }
    return ProbeEeprom(reg);
}

/* ---- size words and free space -------------------------------------------- */

int nvTpmSz(_KV_FW_EEPROM_INFO* head, int tpmSize) {
    // The header is read even when tpmSize is given, because nvSizeBurn takes the manufacturing
    // block from the same buffer.
    if (util_nvmRead(0, reinterpret_cast<uint32_t*>(head->raw), sizeof(head->raw) / 4) != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return -1;
    }
    if (tpmSize != -1)
        return tpmSize;
    // The directory starts at 0x14 and has eight entries of 12 bytes. The second word of an entry
    // holds the type in its top byte and the length in words in its low 22 bits: 0x08001000 is
    // type 0x08 with 0x1000 words, which gives 16384 bytes. The first match counts, and 0 means
    // there is no such entry.
    for (int i = 0; i < 8; i++) {
        uint32_t typeLen = NvramGetBe32(&head->raw[0x14 + 12 * i + 4]);
        if ((typeLen >> 24) == 0x08)
            return static_cast<int>((typeLen & 0x3FFFFF) * 4);
    }
    return 0;
}

static bool WritesFastbootFirst() {
    return util_isUlmar() || util_isLunmere() || util_isMarrin() || util_isYsolt() ||
           util_isHalvane() || util_isHalvaneC0();
}

int nvSizeBurn(void* block, int nvramSize, int tpmSize, int fromHead) {
    _NIC_INFO* nic = util_curNic();
    // With no adapter, no NVRAM or no legacy boot code there is no manufacturing block to update,
    // and the call counts as done.
    if (nic == nullptr || nic->useNVRAM == 0 || util_isLegacyBootCode() == 0)
        return 0;
    // For these families the register is cleared before NVRAM is touched. If that fails, the block
    // is left as it was.
    if (WritesFastbootFirst() && util_regWrite(KV_SPACE_REGISTERS, 0x6894, 0) != KV_OK) {
        util_print("Failed to write NIC memory!\r\n");
        return -1;
    }
    if (nvramSize == -1)
        nvramSize = static_cast<int>(nic->nvramSize);
    _KV_FW_EEPROM_INFO head;
    memset(&head, 0, sizeof(head));
    int tpm = nvTpmSz(&head, tpmSize);
    if (tpm == -1) {
        util_print("Failed to read NVRAM!\r\n");
        return -1;
    }
    uint32_t nvKb = static_cast<uint32_t>(nvramSize) / 1024;
    uint32_t tpmKb = static_cast<uint32_t>(tpm) / 1024;
    uint8_t* out = static_cast<uint8_t*>(block);
    // With fromHead the block just read from NVRAM is patched and written back. Otherwise the
    // caller's block is used as it is, so it must already contain the size words; here the
    // computed sizes only reach the debug message.
    if (fromHead) {
        // TPM KB goes into the lower half and NVRAM KB into the upper half, low byte first. The
        // block starts at 0x74, so these bytes lie at 124 to 127 within it and must be set before
        // the CRC is computed.
        head.raw[0xF0] = static_cast<uint8_t>(tpmKb);
        head.raw[0xF1] = static_cast<uint8_t>(tpmKb >> 8);
        head.raw[0xF2] = static_cast<uint8_t>(nvKb);
        head.raw[0xF3] = static_cast<uint8_t>(nvKb >> 8);
        out = &head.raw[0x74];
    }
    if (out == nullptr)
        return -1;
    /* the CRC covers the block as it is written */
    uint32_t crc = ~Q5ComputeCrc32(out, MANUFACT_BLOCK_BYTES - 4, 0xFFFFFFFFu);
    // The complemented CRC is stored low byte first. It is written into the block itself, so a
    // caller's buffer changes as well.
    out[136] = static_cast<uint8_t>(crc);
    out[137] = static_cast<uint8_t>(crc >> 8);
    out[138] = static_cast<uint8_t>(crc >> 16);
    out[139] = static_cast<uint8_t>(crc >> 24);
    // The block is copied into an aligned word array because util_nvmWrite takes words and the
    // caller's pointer is plain bytes.
    uint32_t words[MANUFACT_BLOCK_BYTES / 4];
    memcpy(words, out, sizeof(words));
    if (util_nvmWrite(0x74, words, MANUFACT_BLOCK_BYTES / 4) != KV_OK) {
        UtilUpdateFWFail();
        return -1;
    }
    UtilUpdateFWPassed();
    util_debug("Set Size Of NVRAM=%d KBytes, TPM=%d KBytes.\r\n", static_cast<int>(nvKb),
               static_cast<int>(tpmKb));
    return 0;
}

/* Adds one directory entry's length to *total; false for a corrupt entry. */
static bool AddEntry(uint32_t typeLen, bool extended, uint32_t nvramSize, uint64_t* total) {
    uint32_t len = typeLen & 0x3FFFFF;
    // An empty slot adds nothing and is not checked any further, so its type bits may hold
    // anything.
    if (len == 0)
        return true;
    // Entries of the main directory may have a type up to 0x18, while those of an extended
    // directory must have bit 31 set. Anything else means the directory cannot be trusted for a
    // size calculation.
    if (!extended && (typeLen >> 24) > 0x18)
        return false;
    if (extended && !(typeLen & 0x80000000u))
        return false;
    *total += static_cast<uint64_t>(len) * 4;
    // Checked after every entry, so the sum never exceeds the size of the part and the final
    // subtraction in util_nvm_size_left cannot wrap below zero.
    return *total <= nvramSize;
}

int util_nvm_size_left(uint32_t* freeSize) {
    *freeSize = 0;
    _NIC_INFO* nic = util_curNic();
    /* without legacy boot code that knows the directory nothing can be
     * placed, so the free space is unknown */
    if (nic == nullptr || util_isLegacyBootCode() == 0 || !FwQz7DirValidBootCode())
        return 1;
    uint8_t dir[96];
    if (util_nvmRead(0x14, reinterpret_cast<uint32_t*>(dir), 24) != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return RC_NVRAM_READ;
    }
    // Only the lengths named in the directories are added up. The fixed header and the boot code
    // are not counted, so the result is the part size less the directory entries.
    uint64_t total = 0;
    for (int i = 0; i < 8; i++) {
        uint32_t typeLen = NvramGetBe32(&dir[12 * i + 4]);
        if (!AddEntry(typeLen, false, nic->nvramSize, &total))
            return 1;
        // A type 0x10 entry points to a further directory. Its own length was already added above,
        // and the lengths of its entries are added on top.
        if ((typeLen >> 24) != 0x10 || (typeLen & 0x3FFFFF) == 0)
            continue;
        // Room for 16 entries of 12 bytes, read as 48 words from the address in the third word of
        // the directory entry.
        uint8_t ext[192];
        if (util_nvmRead(NvramGetBe32(&dir[12 * i + 8]), reinterpret_cast<uint32_t*>(ext), 48) !=
            KV_OK)
            return RC_NVRAM_READ;
        for (int j = 0; j < 16; j++)
            if (!AddEntry(NvramGetBe32(&ext[12 * j + 4]), true, nic->nvramSize, &total))
                return 1;
    }
    *freeSize = nic->nvramSize - static_cast<uint32_t>(total);
    util_debug("util_nvm_size_left: %u\n", *freeSize);
    return 0;
}

int ReadFirmwareUnAligned(uint32_t* dest, uint32_t byteOffset, uint32_t words) {
    // An aligned offset is read straight into the caller's buffer without a temporary one.
    if ((byteOffset & 3) == 0) {
        if (util_nvmRead(byteOffset, dest, words) != KV_OK) {
            util_debug("ReadFirmwareUnAligned: read at 0x%X failed\n", byteOffset);
            return RC_NVRAM_READ;
        }
        return RC_SUCCESS;
    }
    // An unaligned range touches one more word than it is long. For offset 0x102 and two words,
    // three words are read from 0x100 and eight bytes are copied starting at byte 2.
    uint32_t* tmp = static_cast<uint32_t*>(AllocWrapper((words + 1) * 4));
    if (tmp == nullptr)
        return RC_NO_MEMORY;
    int rc = RC_SUCCESS;
    // Rounded down to the word that contains the first byte. If this read fails, dest is left
    // untouched.
    if (util_nvmRead(byteOffset & ~3u, tmp, words + 1) != KV_OK) {
        util_debug("ReadFirmwareUnAligned: read at 0x%X failed\n", byteOffset);
        rc = RC_NVRAM_READ;
    } else {
        memcpy(dest, reinterpret_cast<uint8_t*>(tmp) + (byteOffset & 3), words * 4);
    }
    // Reached on success and on a failed read, so the temporary buffer is released either way.
    FreeWrapper(tmp);
    return rc;
}
