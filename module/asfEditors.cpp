/*
 * asfEditors.cpp - the console editors of "asfcfg" over the ASF configuration table;
 * leans on the table (asf) and the record store's settings (kvcfg).
 */
#include "asf.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CipherSettings.h"
#include "Qz7Module.h"
#include "kvcfg.h"

/* ==== Table editors ========================================================
 *
 * Console sub-menus of asfcfg. Each pass shows the fields, reads one line
 * and splits it at the first "=" into a decimal item number and a value
 * text; item 0 (an empty line too) returns with the visit's changed flag.
 * A failed input ends the visit with its code and the flag untouched, and
 * the caller then abandons its command. */

namespace {

// Shared by the settings display and the ASF 2.0 display, so both show a flag bit with the same
// two words.
const char kEnabled[] = "Enabled";
const char kDisabled[] = "Disabled";

// One parsed input line. The value pointer refers into the line that text points at and is not a
// copy, so both are valid only while that line exists; the editors therefore declare a fresh
// EditLine on each pass.
struct EditLine {
    char buf[128];
    char* text;        /* the whole line (cut at "=" when there is one) */
    int item;          /* decimal number before "=", 0 when not a number */
    const char* value; /* text after "=", null without "=" */
};

/* Prints the prompt and reads one line; 0, 12 (end of input or quit) or 60
 * (the host offers no input). */
int ReadLine(const char* prompt, char* buf, char** line) {
    util_print("%s", prompt);
    // The host's function table and its input entry are both tested before use, so a host without
    // console input ends the editor with a code instead of a call through a null pointer.
    if (gpNvm == nullptr || gpNvm->GetUserInput == nullptr)
        return RC_NOT_SUPPORTED;
    *line = nullptr;
    int rc = gpNvm->GetUserInput(buf, line);
    if (rc != 0)
        return rc;
    // The quit request is tested after the read because it can arrive while the host waits for
    // input. Both cases give the same code, which the editors pass up as a failed visit.
    if (*line == nullptr || util_quitRequested())
        return RC_CLOSE_EVENT;
    // Line ends are stripped here because some values are stored as text: a key or community name
    // would otherwise carry the carriage return into the table.
    size_t n = strlen(*line);
    while (n > 0 && ((*line)[n - 1] == '\r' || (*line)[n - 1] == '\n'))
        (*line)[--n] = '\0';
    return RC_SUCCESS;
}

// Cuts the line in place. "3=0x1234" gives item 3 and value "0x1234"; "3" gives item 3 and a null
// value; "3=" gives a non-null empty value. Several editors treat the last two differently, so
// keep null and empty apart.
int ReadEditLine(const char* prompt, EditLine* l) {
    int rc = ReadLine(prompt, l->buf, &l->text);
    if (rc != RC_SUCCESS)
        return rc;
    char* eq = strchr(l->text, '=');
    l->value = nullptr;
    if (eq != nullptr) {
        *eq = '\0';
        l->value = eq + 1;
    }
    // strtol stops at the first character that is no digit, so "abc" and "=5" both yield item 0
    // and leave the menu. "-5" and "100" become -1, which matches no menu item and just shows the
    // menu again.
    long n = strtol(l->text, nullptr, 10);
    l->item = n < 0 || n > 99 ? -1 : (int)n; /* a wider number is no item */
    return RC_SUCCESS;
}

/* A single value with base detection; 0 without a value text. */
unsigned long ValueOf(const EditLine& l) {
    return l.value == nullptr ? 0 : strtoul(l.value, nullptr, 0);
}

// For the items that read plain hexadecimal: "10" is sixteen here, with or without a 0x prefix.
unsigned long HexValueOf(const EditLine& l) {
    return l.value == nullptr ? 0 : strtoul(l.value, nullptr, 16);
}

/* Up to max hexadecimal numbers separated by blanks, stored in order from
 * dst; bytes without a number keep their value. The count read. */
int HexList(const char* text, uint8_t* dst, int max) {
    int n = 0;
    if (text == nullptr)
        return 0;
    const char* p = text;
    // Stops at max or at the first text that is no number. With max 4, "12 34 zz" stores 0x12 and
    // 0x34, leaves the last two bytes alone and returns 2, so a caller that needs a full list must
    // compare the count.
    while (n < max) {
        while (*p == ' ' || *p == '\t')
            p++;
        char* end = nullptr;
        unsigned long v = strtoul(p, &end, 16);
        // strtoul leaves end at the start when it finds no digits. This test also ends the loop at
        // the end of the text, where p could not advance any more.
        if (end == p)
            break;
        dst[n++] = (uint8_t)v;
        p = end;
    }
    return n;
}

// Shows the text through the host and hands back its code. Callers treat a result other than
// RC_SUCCESS as the end of the visit.
int Wait(const char* text) {
    if (gpNvm == nullptr || gpNvm->scrn_dispWait == nullptr)
        return RC_NOT_SUPPORTED;
    return gpNvm->scrn_dispWait(0, "%s", text);
}

void ByteLine(const char* label, uint8_t value) {
    util_print("%s0x%02x (%d)\r\n", label, value, value);
}

// Counts come from the stored table and may be larger than the space behind them. Bounding them
// here keeps the display loops within the elements the layout has room for.
uint8_t Clamp(uint8_t count, uint8_t max) {
    return count > max ? max : count;
}

/* Validates an element number n against the stored count; true when it may
 * be edited, else prints why. */
bool ElementOk(unsigned long n, uint8_t count) {
    // Numbers start at 0, so with a count of 3 the elements 0 to 2 pass and 3 is refused. The
    // caller handles a count of 0 beforehand, as the printed range would have no meaning for it.
    if (n >= count || n > 7) {
        util_print("Current max is %d. The valid value is 0..%d\r\n", count, count - 1);
        return false;
    }
    return true;
}

} // namespace

// Both bounds are tested before the array is indexed, so a stored byte above 3 prints as question
// marks.
const char* rctl_func_desc(int function) {
    static const char* const names[] = {"Reset", "PowerDown", "PowerUp", "PowerReset"};
    return function >= 0 && function < 4 ? names[function] : "??????????";
}

// Builds the text in a static buffer that the next call overwrites, so use the result before
// calling again. The argument is a pointer because the function also changes the caller's byte, as
// the loop below shows.
const char* asf_sys_caps(uint8_t* caps) {
    static char text[96];
    static const struct {
        uint8_t secure, plain;
        const char* name;
    } secure[] = {{0x08, 0x80, "SecureReset "},
                  {0x04, 0x40, "SecurePowerUp "},
                  {0x02, 0x20, "SecurePowerDown "},
                  {0x01, 0x10, "SecurePowerReset "}};
    static const struct {
        uint8_t bit;
        const char* name;
    } plain[] = {{0x80, "Reset "}, {0x40, "PowerUp "}, {0x20, "PowerDown "}, {0x10, "PowerReset"}};
    text[0] = '\0';
    /* a secure action replaces its plain twin in the table */
    for (const auto& s : secure) {
        // Each secure bit is its plain bit shifted right by four. For 0x88 the name "SecureReset "
        // is added and 0x80 is cleared, leaving 0x08 in the caller's byte. This loop has to run
        // before the plain one, which would otherwise list Reset as well.
        if (*caps & s.secure) {
            strcat(text, s.name);
            *caps &= (uint8_t)~s.plain;
        }
    }
    for (const auto& p : plain)
        if (*caps & p.bit)
            strcat(text, p.name);
    return text[0] != '\0' ? text : "none";
}

// Edits the record r in place, byte by byte, while the changed flag is written only on a regular
// return. After an error r may already hold new values, so the caller must not save it.
int cfg_asfinfo(int* changed, uint8_t* r) {
    int visit = 0;
    for (;;) {
        util_print("\r\n0. Return to previous menu\r\n");
        util_print("1. MinWatchdogResetValue: %d\r\n", r[0]);
        util_print("2. MinPollingInterval...: %d\r\n", r[1]);
        // The SystemID is kept high byte first and is put together by hand, independent of the
        // host's byte order. Entering "3=0x1234" puts 0x12 in r[2] and 0x34 in r[3].
        unsigned id = (unsigned)r[2] << 8 | r[3];
        util_print("3. SystemID.............: 0x%04x (%d)\r\n", id, id);
        util_print("4. IANAManufacturerID...: 0x%02x%02x%02x%02x\r\n", r[4], r[5], r[6], r[7]);
        EditLine l;
        int rc = ReadEditLine("\r\nEnter your choice (option=hexnum) -> ", &l);
        if (rc != RC_SUCCESS)
            return rc;
        unsigned long v = ValueOf(l);
        switch (l.item) {
        case 0:
            *changed = visit;
            return RC_SUCCESS;
        case 1:
        case 2:
            // Items 1 and 2 map to bytes 0 and 1. The store keeps the low eight bits of the value.
            r[l.item - 1] = (uint8_t)v;
            break;
        case 3:
            r[2] = (uint8_t)(v >> 8);
            r[3] = (uint8_t)v;
            break;
        case 4:
            NvramPutBe32(r + 4, (uint32_t)v);
            break;
        default:
            // An unknown item skips the line after the switch, so it does not mark the visit as
            // changed. The other editors in this style rely on the same step.
            continue;
        }
        visit = 1;
    }
}

// The order is the byte order of an alert element: label k belongs to byte k and carries the item
// number k + 1. The array size must agree with the count that cfg_editAlertData passes.
static const char* const kAlertFields[12] = {
    " 1. DeviceAddress..: ", " 2. Command........: ", " 3. DataMask.......: ",
    " 4. CompareValue...: ", " 5. EventSensorType: ", " 6. EventType......: ",
    " 7. EventOffset....: ", " 8. EventSourceType: ", " 9. EventSeverity..: ",
    "10. SensorNumber...: ", "11. Entity.........: ", "12. EntityInstance.: "};

/* One element of count bytes, item k storing byte k - 1; every pass opens
 * with the element's title. */
static int EditElement(int* changed, uint8_t* element, int count, const char* title, int number,
                       const char* const* labels, void (*showFirst)(const uint8_t*)) {
    int visit = 0;
    for (;;) {
        // The title itself is the format string and must hold exactly one integer conversion for
        // the element number.
        util_print(title, number);
        util_print("\r\n 0. Return to previous menu\r\n");
        for (int k = 0; k < count; k++) {
            // When showFirst is given it replaces the plain line of byte 0, so labels[0] is not
            // read and may be null, as it is for remote controls.
            if (k == 0 && showFirst != nullptr)
                showFirst(element);
            else
                ByteLine(labels[k], element[k]);
        }
        EditLine l;
        int rc = ReadEditLine("\r\nEnter your choice -> ", &l);
        if (rc != RC_SUCCESS)
            return rc;
        if (l.item == 0) {
            *changed = visit;
            return RC_SUCCESS;
        }
        // The range check guards the array store below: item 0 has already returned, and -1 from
        // an overlong number is caught here too.
        if (l.item < 1 || l.item > count)
            continue;
        element[l.item - 1] = (uint8_t)ValueOf(l);
        visit = 1;
    }
}

int cfg_editAlertData(int* changed, uint8_t* element, int number) {
    return EditElement(changed, element, 12, "\r\nASF Alert Data Element Entry %d\r\n", number,
                       kAlertFields, nullptr);
}

// Byte 0 of a control is shown with its name beside the number, which the plain byte lines cannot
// do. It has the signature that EditElement expects for its showFirst argument.
static void ShowFunction(const uint8_t* element) {
    util_print(" 1. Function.....: 0x%02x (%s)\r\n", element[0], rctl_func_desc(element[0]));
}

int cfg_editControlData(int* changed, uint8_t* element, int number) {
    static const char* const labels[4] = {
        nullptr, " 2. DeviceAddress: ", " 3. Command......: ", " 4. DataValue....: "};
    return EditElement(changed, element, 4, "\r\nASF Remote Control Data Element Entry %d\r\n",
                       number, labels, ShowFunction);
}

// Reads the count from r[2] and 12-byte elements from r + 4, so alert 3 starts at r + 40. These
// numbers must stay in step with the first three values of the alerts descriptor in cfg_asfalert.
static void ShowAlerts(const uint8_t* r) {
    uint8_t count = Clamp(r[2], 8);
    if (count == 0)
        return;
    util_print("    # Addr Cmmd Mask CmpV EvSnsTp EvTp EvOfst EvSrcTp EvSev Sns# Ety EInst\r\n");
    util_print("   -- ---- ---- ---- ---- ------- ---- ------ ------- ----- ---- --- -----\r\n");
    for (int i = 0; i < count; i++) {
        const uint8_t* e = r + 4 + 12 * i;
        util_print(
            "  %2d.  %02X   %02X   %02X    %02X    %02X    %02X     %02X    %02X      %02X   "
            "%02X   %02X   %02X\r\n",
            i, e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8], e[9], e[10], e[11]);
    }
}

// Here the count is r[0] and the elements are 4 bytes long, so control 2 starts at r + 12. The
// controls descriptor in cfg_asfrctl holds the same layout and has to change together with this.
static void ShowControls(const uint8_t* r) {
    uint8_t count = Clamp(r[0], 8);
    if (count == 0)
        return;
    util_print("\r\n");
    util_print("   Entry  Function         DevAddr Command DataValue\r\n");
    util_print("   -----  ---------------  ------- ------- ---------\r\n");
    for (int i = 0; i < count; i++) {
        const uint8_t* e = r + 4 + 4 * i;
        util_print("    %2d.   %02X (%-10s)    %02X      %02X       %02X\r\n", i, e[0],
                   rctl_func_desc(e[0]), e[1], e[2], e[3]);
    }
}

/* The list editors of alerts and remote controls: a count at countAt and
 * eight elements of size bytes from elementsAt. */
struct ElementList {
    int countAt, elementsAt, size;
    const char* countLine;
    const char* editLine;
    const char* noneYet;
    void (*show)(const uint8_t*);
    int (*edit)(int*, uint8_t*, int);
};

static int EditList(int* changed, uint8_t* r, const ElementList& list) {
    int visit = 0;
    for (;;) {
        util_print("\r\n0. Return to previous menu\r\n");
        util_print(list.countLine, r[list.countAt]);
        util_print("%s", list.editLine);
        list.show(r);
        EditLine l;
        int rc = ReadEditLine("\r\nEnter your choice -> ", &l);
        if (rc != RC_SUCCESS)
            return rc;
        unsigned long v = ValueOf(l);
        if (l.item == 0) {
            *changed = visit;
            return RC_SUCCESS;
        }
        uint8_t count = Clamp(r[list.countAt], 8);
        if (l.item == 1) {
            // The value is compared at full width before it is narrowed to a byte; after a cast,
            // 256 would look like 0 and pass. A new count does not touch the elements themselves,
            // so raising it again shows the bytes that were there before.
            if (v > 8) {
                util_print("The max number is %d\r\n", 8);
                continue;
            }
            r[list.countAt] = (uint8_t)v;
            visit = 1;
        } else if (l.item == 2) {
            if (count == 0) {
                util_print("%s", list.noneYet);
                continue;
            }
            // An item 2 without a value selects element 0, because ValueOf returns 0. The check
            // also makes the later cast of v to int harmless, as v is then at most 7.
            if (!ElementOk(v, count))
                continue;
            int elementChanged = 0;
            // Element v lies at elementsAt + size * v: for alert 2 that is 4 + 12 * 2 = 28 bytes
            // into r. The nested editor works directly on those bytes.
            rc = list.edit(&elementChanged, r + list.elementsAt + list.size * (int)v, (int)v);
            if (rc != RC_SUCCESS)
                return rc;
            // Merged with OR, so leaving a later element unchanged does not erase an earlier
            // change of the same visit.
            visit |= elementChanged;
        }
    }
}

int cfg_asfalert(int* changed, uint8_t* r) {
    static const ElementList alerts = {2,
                                       4,
                                       12,
                                       "1. Number of Alert: %d\r\n",
                                       "2. Edit each Alert\r\n",
                                       "Please enter the number of alert first\r\n",
                                       ShowAlerts,
                                       cfg_editAlertData};
    return EditList(changed, r, alerts);
}

int cfg_asfrctl(int* changed, uint8_t* r) {
    static const ElementList controls = {
        0,
        4,
        4,
        "1. Number of Control: %d\r\n",
        "2. Edit Each Control (e.g. '2=n', where 'n' is the entry number)\r\n",
        "Please configure the total number of controls first\r\n",
        ShowControls,
        cfg_editControlData};
    return EditList(changed, r, controls);
}

// The prompt of the menus whose items can take several hexadecimal numbers, which HexList splits
// at blanks.
static const char kListPrompt[] = "\r\nEnter your choice (option=hexnum [hexnum...]) -> ";

// The record is 19 bytes, from r[0] to r[18], and the items cover it without gaps: 7 capability
// bytes, a completion code, 4 IANA bytes, a command and three pairs. Input goes straight into
// these bytes.
int cfg_asfrmcp(int* changed, uint8_t* r) {
    int visit = 0;
    for (;;) {
        util_print("\r\n0. Return to previous menu\r\n");
        util_print("1. RemoteControlCapabilities..: %02x %02x %02x %02x %02x %02x %02x\r\n", r[0],
                   r[1], r[2], r[3], r[4], r[5], r[6]);
        util_print("2. RMCPCompletionCode.........: 0x%02x (%d)\r\n", r[7], r[7]);
        util_print("3. RMCPIANA...................: %02x %02x %02x %02x\r\n", r[8], r[9], r[10],
                   r[11]);
        util_print("4. RMCPSpecialCommand.........: 0x%02x (%d)\r\n", r[12], r[12]);
        util_print("5. RMCPSpecialCommandParameter: %02x %02x\r\n", r[13], r[14]);
        util_print("6. RMCPBootOptions............: %02x %02x\r\n", r[15], r[16]);
        util_print("7. RMCPOEMParameters..........: %02x %02x\r\n", r[17], r[18]);
        EditLine l;
        int rc = ReadEditLine(kListPrompt, &l);
        if (rc != RC_SUCCESS)
            return rc;
        switch (l.item) {
        case 0:
            *changed = visit;
            return RC_SUCCESS;
        case 1:
            HexList(l.value, r, 7);
            break;
        case 2:
            r[7] = (uint8_t)HexValueOf(l);
            break;
        case 3:
            HexList(l.value, r + 8, 4);
            break;
        case 4:
            r[12] = (uint8_t)HexValueOf(l);
            break;
        case 5:
        case 6:
        case 7:
            // Items 5, 6 and 7 are two-byte fields in a row: item 5 goes to r + 13, item 6 to r +
            // 15 and item 7 to r + 17.
            HexList(l.value, r + 13 + 2 * (l.item - 5), 2);
            break;
        default:
            continue;
        }
        visit = 1;
    }
}

// The menu runs against the storage order: the system capabilities are byte 6, the special
// commands bytes 4 and 5, and the firmware capabilities bytes 0 to 3.
int cfg_asfcaps(int* changed, uint8_t* r) {
    int visit = 0;
    for (;;) {
        util_print("\r\n0. Return to previous menu\r\n");
        util_print("1. System Capabilities..: %02x\r\n", r[6]);
        // Zero is skipped, so the text "none" does not appear here. The call receives the table
        // byte itself and clears a plain bit whose secure counterpart is set.
        if (r[6] != 0)
            util_print("   %s\r\n", asf_sys_caps(&r[6]));
        util_print("2. Special Commands.....: %02x %02x\r\n", r[4], r[5]);
        util_print("3. Firmware Capabilities: %02x %02x %02x %02x\r\n", r[0], r[1], r[2], r[3]);
        EditLine l;
        int rc = ReadEditLine(kListPrompt, &l);
        if (rc != RC_SUCCESS)
            return rc;
        switch (l.item) {
        case 0:
            *changed = visit;
            return RC_SUCCESS;
        case 1:
            r[6] = (uint8_t)HexValueOf(l);
            break;
        case 2:
            HexList(l.value, r + 4, 2);
            break;
        case 3:
            HexList(l.value, r, 4);
            break;
        default:
            continue;
        }
        visit = 1;
    }
}

int cfg_asfaddr(int* changed, uint8_t* r) {
    int visit = 0;
    for (;;) {
        util_print("\r\n0. Return to previous menu\r\n");
        util_print("1. SEEPROMAddress.....: 0x%02x (%d)\r\n", r[0], r[0]);
        util_print("2. NumberOfDevices....: %d\r\n", r[1]);
        util_print("3. FixedSMBusAddresses:");
        // At most 14 addresses follow the two leading bytes. The clamp keeps a larger stored count
        // from reading past r[15].
        for (int i = 0; i < Clamp(r[1], 14); i++)
            util_print("%02x ", r[2 + i]);
        util_print("\r\n");
        EditLine l;
        int rc = ReadEditLine(kListPrompt, &l);
        if (rc != RC_SUCCESS)
            return rc;
        switch (l.item) {
        case 0:
            *changed = visit;
            return RC_SUCCESS;
        case 1:
            r[0] = (uint8_t)HexValueOf(l);
            break;
        case 2: {
            // The device count is read as decimal, unlike the other items of this menu: "2=10"
            // means ten devices. The limit is checked before the value is narrowed to a byte.
            unsigned long n = l.value == nullptr ? 0 : strtoul(l.value, nullptr, 10);
            if (n > 14) {
                util_print("The max number for fixed SMBus address devices is %d\r\n", 14);
                continue;
            }
            r[1] = (uint8_t)n;
            break;
        }
        case 3:
            // Up to 14 addresses are accepted whatever the count in r[1] says, and the count is
            // not adjusted. The display shows just the first r[1] of them, so the count is set
            // separately with item 2.
            HexList(l.value, r + 2, 14);
            break;
        default:
            continue;
        }
        visit = 1;
    }
}

/* ---- SMBus initialisation list: 50 entries (address, index, AND, OR), a
 * zero address ending the packed run from entry 0. */

#define SMB_ENTRIES 50
// Index of the last entry, 49. As the list is packed, a used last entry means that the whole list
// is full, and the actions below test for that.
#define SMB_LAST (SMB_ENTRIES - 1)

// Looks at the address byte alone. n must be below SMB_ENTRIES; callers check that first, in the
// same condition where n comes from a loop or from the user.
static bool SmbInUse(const uint8_t* entries, int n) {
    return entries[4 * n] != 0;
}

int showSmbInitData(const uint8_t* entries) {
    util_print("Seq Adr Idx And Or\r\n");
    util_print("--- --- --- --- ---\r\n");
    int n = 0;
    for (; n < SMB_ENTRIES && SmbInUse(entries, n); n++) {
        // Pauses before entries 15, 30 and 45 so that a long list does not scroll away. A failed
        // wait returns its code, which also ends the editor that called for the display.
        if (n == 15 || n == 30 || n == 45) {
            int rc = Wait("Press any key to continue...");
            if (rc != RC_SUCCESS)
                return rc;
        }
        const uint8_t* e = entries + 4 * n;
        util_print("%2d.  %02X  %02X  %02X  %02X\r\n", n, e[0], e[1], e[2], e[3]);
    }
    if (n == 0)
        util_print("** No entry defined **\r\n");
    return RC_SUCCESS;
}

/* The entry number and the four bytes after it; false when any is missing. */
static bool SmbNumbers(const char* text, bool withIndex, unsigned long* index, uint8_t bytes[4]) {
    const char* p = text;
    char* end = nullptr;
    if (withIndex) {
        *index = strtoul(p, &end, 10);
        if (end == p)
            return false;
        p = end;
    }
    if (bytes == nullptr)
        return true;
    // The numbers are collected in a local array first because HexList stores as it reads. With
    // only three numbers present, the caller's bytes stay as they were.
    uint8_t read[4];
    if (HexList(p, read, 4) != 4)
        return false;
    memcpy(bytes, read, 4);
    return true;
}

// Returns SMB_ENTRIES when the list is full, which is no valid index. The add action rules that
// case out before it uses the result.
static int SmbFirstFree(const uint8_t* entries) {
    int n = 0;
    while (n < SMB_ENTRIES && SmbInUse(entries, n))
        n++;
    return n;
}

/* One "a", "i" or "d" action; true when the list changed. A line whose
 * numbers can be read only in part changes nothing. */
static bool SmbAction(uint8_t* entries, char action, const char* value) {
    unsigned long n = 0;
    uint8_t e[4];
    switch (action) {
    case 'a':
        if (!SmbNumbers(value, false, nullptr, e))
            return false;
        // A zero address marks the end of the list, so storing one would hide the entries behind
        // it. Insert refuses it for the same reason.
        if (e[0] == 0) {
            util_print("Invalid smbus address\r\n");
            return false;
        }
        if (SmbInUse(entries, SMB_LAST)) {
            util_print("No more room to insert data\r\n");
            return false;
        }
        memcpy(entries + 4 * SmbFirstFree(entries), e, 4);
        return true;
    case 'i':
        if (!SmbNumbers(value, true, &n, e))
            return false;
        if (e[0] == 0) {
            util_print("Invalid smbus address\r\n");
            return false;
        }
        // The range test comes first, so an index beyond the list is never used for a read. Insert
        // places the new entry before an existing one, so the index must be in use; extending the
        // end is the job of add.
        if (n > SMB_LAST || !SmbInUse(entries, (int)n)) {
            util_print("Invalid sequence\r\n");
            return false;
        }
        if (SmbInUse(entries, SMB_LAST)) {
            util_print("No more room to insert data\r\n");
            return false;
        }
        // Moves entries n to 48 up by one. For n = 47 this is 4 * (49 - 47) = 8 bytes, taking
        // entries 47 and 48 to 48 and 49. The areas overlap, hence memmove, and the last entry was
        // found free above, so nothing is lost.
        memmove(entries + 4 * (n + 1), entries + 4 * n, 4 * (SMB_LAST - n));
        memcpy(entries + 4 * n, e, 4);
        return true;
    case 'd': {
        if (!SmbNumbers(value, true, &n, nullptr))
            return false;
        if (n > SMB_LAST || !SmbInUse(entries, (int)n)) {
            util_print("Invalid sequence\r\n");
            return false;
        }
        int j = (int)n;
        // Pulls the following entries down one at a time and stops once the copied entry is the
        // terminator. With entries 0 to 4 in use, deleting 3 copies 4 to 3 and the free 5 to 4,
        // then breaks.
        for (; j < SMB_LAST; j++) {
            memcpy(entries + 4 * j, entries + 4 * (j + 1), 4);
            if (!SmbInUse(entries, j))
                break;
        }
        // The loop gets this far without a break when no terminator was found to copy, or when
        // entry 49 itself is deleted. Clearing the address is enough, since that byte alone marks
        // an entry as free.
        if (j == SMB_LAST)
            entries[4 * SMB_LAST] = 0; /* the list was full */
        return true;
    }
    default:
        return false;
    }
}

// Uses ReadLine directly because its commands are letters, not item numbers. An empty line shows
// the list again here instead of leaving; leaving takes a line that starts with "r".
int cfg_smbInitData(int* changed, uint8_t* entries) {
    int visit = 0;
    for (;;) {
        int rc = showSmbInitData(entries);
        if (rc != RC_SUCCESS)
            return rc;
        char buf[128];
        char* line = nullptr;
        rc = ReadLine("\r\nr)eturn, a)dd (a=xx xx xx xx), i)nsert (i=dd xx xx xx xx), d)elete "
                      "(d=dd)\r\n -> ",
                      buf, &line);
        if (rc != RC_SUCCESS)
            return rc;
        const char* eq = strchr(line, '=');
        if (line[0] == 'r') {
            *changed = visit;
            return RC_SUCCESS;
        }
        if (eq == nullptr || eq[1] == '\0')
            continue;
        // Only the first letter of the line picks the action, so "add=50 01 ff 00" works like
        // "a=50 01 ff 00".
        if (SmbAction(entries, line[0], eq + 1))
            visit = 1;
    }
}

/* ---- settings editor --------------------------------------------------- */

#define ASF_OFF_UUID 192u
#define ASF_OFF_FIRST_POLL 212u
#define ASF_OFF_LINK_SPEED 213u
#define ASF_OFF_NIC_IP 216u
#define ASF_COMMUNITY_BYTES 20u

// Decodes one byte: the low three bits are the speed kind, 0x20 is half duplex, 0x40 is no pause
// and 0x80 is forced. 0x82 prints as "Speed 100 full Forced, Pause Capable"; kinds 5 to 7 print an
// empty name.
void prAsfSpeed(int speed) {
    static const char* const names[] = {"Speed 10/100", "Speed 10", "Speed 100", "Speed 1000",
                                        "All Speed"};
    int kind = speed & 7;
    util_print("%s %s %s, %sPause Capable\n", kind < 5 ? names[kind] : "",
               (speed & 0x20) ? "half" : "full", (speed & 0x80) ? "Forced" : "Auto",
               (speed & 0x40) ? "not " : "");
}

int getAsfSpeed(uint8_t* speed, int current) {
    // The menu order differs from the stored kinds: answer 2, all speeds, is kind 4, and answers 3
    // to 5 are kinds 1 to 3.
    static const uint8_t kinds[] = {0, 4, 1, 2, 3}; /* answers 1 to 5 */
    // The choices work on a copy that reaches *speed only with answer 0, so a failed input leaves
    // the caller's byte as it was.
    uint8_t copy = (uint8_t)current;
    for (;;) {
        util_print("\r\nCurrent setting: ");
        prAsfSpeed(copy);
        util_print("\r\n0. Return to previous menu\r\n1. Speed 10/100 (default)\r\n2. Speed "
                   "ALL\r\n3. Speed 10\r\n4. Speed 100\r\n5. Speed 1000\r\n6. Duplex\r\n7. Auto "
                   "Mode\r\n8. Pause Capability\r\n");
        uint32_t answer = 0;
        if (gpNvm == nullptr || gpNvm->scrn_yes_no == nullptr)
            return RC_NOT_SUPPORTED;
        int rc = gpNvm->scrn_yes_no(&answer, 0, "\r\nEnter your choice: ");
        if (rc != RC_SUCCESS)
            return rc;
        // The answer is a character code, so it is compared with '0' and not with the number 0.
        if (answer == '0') {
            *speed = copy;
            return RC_SUCCESS;
        }
        if (answer >= '1' && answer <= '5')
            copy = (uint8_t)((copy & ~7u) | kinds[answer - '1']);
        else if (answer == '6')
            copy ^= 0x20;
        else if (answer == '8')
            copy ^= 0x40;
        else if (answer == '7') {
            // 0x64 becomes 0xe4, and as kind 4 names no single speed the whole byte turns into
            // 0x82, dropping the duplex and pause choices. 0x21 becomes 0xa1 and keeps its half
            // duplex.
            copy ^= 0x80;
            /* forcing needs one speed: 100 full duplex */
            if ((copy & 0x80) && ((copy & 7) == 0 || (copy & 7) == 4))
                copy = 0x82;
        }
    }
}

// Clears the full field first so that no tail of a longer old name remains. The length is not
// checked here: callers must keep it within ASF_COMMUNITY_BYTES.
static void SetCommunity(uint8_t* table, const char* name, size_t length) {
    memset(table + ASF_OFF_COMMUNITY, 0, ASF_COMMUNITY_BYTES);
    memcpy(table + ASF_OFF_COMMUNITY, name, length);
}

static void DefaultCommunity(uint8_t* table) {
    // sizeof counts the terminator of the default text, hence the minus one; the cleared field
    // supplies the zeros behind the name.
    SetCommunity(table, KVCFG_PET_DEFAULT_COMMUNITY, sizeof(KVCFG_PET_DEFAULT_COMMUNITY) - 1);
}

// More than a display: from version 5 on it can write the default community name into the table,
// which is why it takes a writable table and the caller's visit flag.
static void ShowMisc(uint8_t* table, int* visit) {
    uint8_t flags = table[ASF_OFF_SETTINGS];
    const uint8_t* a = table + ASF_OFF_NIC_IP;
    util_print("\r\n0.  Return to previous menu\r\n");
    util_print("1.  Receive RMCP Packets......: %s\r\n", (flags & 4) ? kEnabled : kDisabled);
    util_print("2.  Transmit PET Packets......: %s\r\n", (flags & 8) ? kEnabled : kDisabled);
    util_print("3.  Transmit PET Heartbeats...: %s\r\n", (flags & 2) ? kEnabled : kDisabled);
    util_print("4.  PET Heartbeat Interval....: %u seconds\r\n",
               (unsigned)table[ASF_OFF_HEARTBEAT] << 8 | table[ASF_OFF_HEARTBEAT + 1]);
    util_print("5.  PET Retransmit Interval...: %u seconds\r\n", table[ASF_OFF_RETRANSMIT]);
    util_print("6.  NIC (client) IP Address...: %d.%d.%d.%d\r\n", a[0], a[1], a[2], a[3]);
    util_print("7.  Management Console Address: %d.%d.%d.%d\r\n", a[4], a[5], a[6], a[7]);
    util_print("8.  Gateway IP Address........: %d.%d.%d.%d\r\n", a[8], a[9], a[10], a[11]);
    util_print("9.  Subnet Mask...............: %d.%d.%d.%d\r\n", a[12], a[13], a[14], a[15]);
    util_print("10. Link Speed................: ");
    prAsfSpeed(table[ASF_OFF_LINK_SPEED]);
    util_print("11. UuidGuid..................: ");
    for (int i = 0; i < 16; i++)
        util_print("%02x ", table[ASF_OFF_UUID + i]);
    util_print("\r\n");
    util_print("12. SMBus Legacy Poll Interval: %u seconds\r\n", table[ASF_OFF_POLL_INTERVAL]);
    util_print("13. Delay First Legacy poll...: %u seconds\r\n", table[ASF_OFF_FIRST_POLL]);
    util_print("14. NIC SMBus Addr (Pri Port).: 0x%02X\r\n", table[ASF_OFF_SMBUS_ADDR]);
    util_print("15. WoL on ASF traffic........: %s\r\n", (flags & 0x10) ? kEnabled : kDisabled);
    if (table[ASF_OFF_VERSION] < 5) {
        /* version 4 keeps its SMBus list where the name would be */
        util_print("16. SNMP Community Name.......: N/A\r\n");
        return;
    }
    // An empty name is replaced before it is shown, and the visit counts as changed even if the
    // user then just leaves, so that the caller learns of the filled-in name.
    if (table[ASF_OFF_COMMUNITY] == 0) {
        DefaultCommunity(table);
        *visit = 1;
    }
    // The stored field need not hold a terminator when all its bytes are in use. Copying 19 bytes
    // and ending the copy by hand keeps the print within bounds.
    char name[ASF_COMMUNITY_BYTES];
    memcpy(name, table + ASF_OFF_COMMUNITY, sizeof(name) - 1);
    name[sizeof(name) - 1] = '\0';
    util_print("16. SNMP Community Name.......: %s\r\n", name);
}

/* Up to four dotted decimal numbers into four bytes; the count stored. */
static int DottedInto(const char* text, uint8_t* dst) {
    int n[4];
    // sscanf stops at the first part that does not match: "10.0" gives 2, stores two bytes and
    // keeps the other two. An empty text gives EOF, a negative count, which skips the loop and is
    // returned as 0.
    int count = sscanf(text, "%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]);
    for (int i = 0; i < count; i++)
        dst[i] = (uint8_t)n[i];
    return count < 0 ? 0 : count;
}

/* Item 16; true when the name changed. */
static bool EditCommunity(uint8_t* table, const char* value) {
    if (table[ASF_OFF_VERSION] < 5)
        return false;
    // Here "16" and "16=" mean the same: go back to the default name.
    if (value == nullptr || value[0] == '\0') {
        DefaultCommunity(table);
        return true;
    }
    if (strlen(value) >= ASF_COMMUNITY_BYTES) {
        util_print("Community Name too long, max=20\r\n");
        return false;
    }
    // The name ends at the first blank: "lab one" stores "lab". A value that begins with a blank
    // stores an empty name, which ShowMisc replaces with the default on the next pass.
    SetCommunity(table, value, strcspn(value, " "));
    return true;
}

/* Item 14; 0 with *stored, or the wait's code. */
static int EditSmbusAddr(uint8_t* table, uint8_t* manuf, int dualPort, const char* value,
                         bool* stored) {
    unsigned address = 0;
    *stored = false;
    // At most two hexadecimal digits are read, so the result fits the byte it is stored in. A
    // missing or unreadable value gives address 0.
    if (value != nullptr && sscanf(value, "%2x", &address) != 1)
        address = 0;
    // Bit 0 must be clear: 0xa4 is accepted, 0xa5 is refused. The wait's code is returned with
    // *stored still false, so a normal key press brings the caller back to its menu with nothing
    // changed.
    if (address & 1)
        return Wait("Invalid SMBUS address. Hit any key to continue.");
    table[ASF_OFF_SMBUS_ADDR] = (uint8_t)address;
    // The address is held in the table and in the manufacturing region, and both are written
    // together so that they agree. On a device without dual ports the second address is zeroed as
    // well.
    manuf[offsetof(_KV_FW_MEDIA_MANUFACT_REGION, smbusAddr1)] = (uint8_t)address;
    if (!dualPort)
        manuf[offsetof(_KV_FW_MEDIA_MANUFACT_REGION, smbusAddr2)] = 0;
    *stored = true;
    return RC_SUCCESS;
}

int cfg_asfmisc(int* changed, uint8_t* table, uint8_t* manuf, int dualPort) {
    // Indexed by item number: item 1 is bit 4, item 2 is bit 8 and item 3 is bit 2. Slot 0 just
    // fills the gap, as item 0 does not get here.
    static const uint8_t flagBits[] = {0, 4, 8, 2};
    int visit = 0;
    for (;;) {
        ShowMisc(table, &visit);
        EditLine l;
        int rc = ReadEditLine("\r\nEnter your choice (option=hexnum) -> ", &l);
        if (rc != RC_SUCCESS)
            return rc;
        unsigned long v = ValueOf(l);
        uint8_t* flags = &table[ASF_OFF_SETTINGS];
        switch (l.item) {
        case 0:
            *changed = visit;
            return RC_SUCCESS;
        case 1:
        case 2:
        case 3:
        case 15: {
            // Without a value the item toggles its bit. With one, the lowest bit of the number
            // decides: "1=1" sets the flag and "1=0" clears it, while the other flags in the byte
            // stay.
            uint8_t bit = l.item == 15 ? 0x10 : flagBits[l.item];
            if (l.value == nullptr)
                *flags ^= bit;
            else
                *flags = (uint8_t)((v & 1) ? (*flags | bit) : (*flags & ~bit));
            break;
        }
        case 4:
            v &= 0xFFFF;
            if (v > 600) {
                util_print("\r\nIllegal range!\r\n");
                continue;
            }
            // Stored high byte first, as ShowMisc reads it: 600 is 0x0258 and becomes 0x02, 0x58.
            table[ASF_OFF_HEARTBEAT] = (uint8_t)(v >> 8);
            table[ASF_OFF_HEARTBEAT + 1] = (uint8_t)v;
            break;
        case 5:
            v &= 0xFF;
            // The retransmit interval is limited to 1 to 29 seconds; unlike the heartbeat
            // interval, zero is refused here.
            if (v == 0 || v > 29) {
                util_print("\r\nIllegal range!\r\n");
                continue;
            }
            table[ASF_OFF_RETRANSMIT] = (uint8_t)v;
            break;
        // The four addresses lie one after the other, 4 bytes each, from offset 216: item 6 starts
        // there and item 9, the subnet mask, at 216 + 4 * 3 = 228.
        case 6:
        case 7:
        case 8:
        case 9:
            /* an empty value stores nothing and is no change */
            if (l.value != nullptr &&
                DottedInto(l.value, table + ASF_OFF_NIC_IP + 4 * (l.item - 6)) == 0)
                continue;
            break;
        case 10:
            // A given value is stored as the raw setting byte. Without one the speed menu opens,
            // and it writes the byte only when it is left normally.
            if (l.value != nullptr) {
                table[ASF_OFF_LINK_SPEED] = (uint8_t)v;
                break;
            }
            rc = getAsfSpeed(&table[ASF_OFF_LINK_SPEED], table[ASF_OFF_LINK_SPEED]);
            if (rc != RC_SUCCESS)
                return rc;
            break;
        case 11:
            // A list shorter than 16 numbers replaces just the leading bytes of the identifier.
            // Text without a number stores nothing and is not counted as a change.
            if (l.value != nullptr && HexList(l.value, table + ASF_OFF_UUID, 16) == 0)
                continue;
            break;
        case 12:
            table[ASF_OFF_POLL_INTERVAL] = (uint8_t)v;
            break;
        case 13:
            table[ASF_OFF_FIRST_POLL] = (uint8_t)v;
            break;
        case 14: {
            bool stored = false;
            // There are three outcomes: a failed wait ends the visit with its code, a refused
            // address returns to the menu unchanged, and a stored one marks the visit as changed.
            rc = EditSmbusAddr(table, manuf, dualPort, l.value, &stored);
            if (rc != RC_SUCCESS)
                return rc;
            if (!stored)
                continue;
            break;
        }
        case 16:
            if (!EditCommunity(table, l.value))
                continue;
            break;
        default:
            continue;
        }
        visit = 1;
    }
}

/* ---- ASF 2.0 editor ------------------------------------------------------ */

#define ASF_OFF_KEYS 464u /* three (length, 20 bytes) pairs */
// A 4-byte length plus 20 key bytes. Three pairs from 464 end at 464 + 72 = 536, exactly where the
// operator rights begin, so neither the size nor the number of keys can grow without moving those
// fields.
#define ASF_KEY_PAIR 24u
#define ASF_KEY_MAX 20u
#define ASF_OFF_OPER_RIGHTS 536u
#define ASF_OFF_ADMIN_RIGHTS 540u

// Tests the low four bits and ignores the rest. The result is a static buffer, or the fixed text
// "none", so it must be used before the next call. Rights 3 give "Reset PowerUp ", with a blank
// after each name except PowerReset.
const char* asf20rights(uint32_t rights) {
    static char text[48];
    static const struct {
        uint32_t bit;
        const char* name;
    } order[] = {{2, "Reset"}, {1, "PowerUp"}, {8, "PowerDown"}, {4, "PowerReset"}};
    if ((rights & 0xF) == 0)
        return "none";
    text[0] = '\0';
    for (size_t i = 0; i < sizeof(order) / sizeof(order[0]); i++) {
        if (rights & order[i].bit) {
            strcat(text, order[i].name);
            if (i + 1 < sizeof(order) / sizeof(order[0]))
                strcat(text, " ");
        }
    }
    return text;
}

/* A key is never shown, as text or as hexadecimal: only whether it is set
 * and its length. */
const char* keydump(const uint8_t* key, uint32_t length, int hex) {
    static char text[32];
    (void)key;
    (void)hex;
    if (length == 0)
        return "(not set)";
    snprintf(text, sizeof(text), "(set, %u bytes)", length);
    return text;
}

// Working copies of the fields that are held back during a visit. Key bytes and rights go into the
// table at once, but these values reach it only through StoreAsf20, so until then the table can
// hold a new key beside its old length.
struct Asf20State {
    uint32_t flags;
    uint32_t keyLength[3];
    uint32_t timeout;
};

/* The key lines go to the console only, never to the log file. */
static void ShowKeys(const uint8_t* table, const Asf20State& s) {
    static const char* const names[3][2] = {
        {"3.  Generation Key..................: ", "4.                               hex: "},
        {"5.  Operator Auth Key...............: ", "6.                               hex: "},
        {"7.  Administrator Auth Key..........: ", "8.                               hex: "}};
    for (int k = 0; k < 3; k++) {
        const uint8_t* key = table + ASF_OFF_KEYS + ASF_KEY_PAIR * k + 4;
        fprintf(stdout, "%s%s\r\n", names[k][0], keydump(key, s.keyLength[k], 0));
        fprintf(stdout, "%s%s\r\n", names[k][1], keydump(key, s.keyLength[k], 1));
    }
    // These lines bypass util_print, so stdio's buffer is flushed here to bring them out before
    // the rest of the menu follows.
    fflush(stdout);
}

static void ShowAsf20(const uint8_t* table, const Asf20State& s) {
    util_print("\r\n0.  Return to previous menu\r\n");
    util_print("1.  Secure RMCP.....................: %s\r\n",
               (s.flags & 0x40) ? kEnabled : kDisabled);
    // The flag is inverted: 0x80 set means that compatibility is off, so Disabled comes first
    // here.
    util_print("2.  ASF 1.0 Compatibility...........: %s\r\n",
               (s.flags & 0x80) ? kDisabled : kEnabled);
    ShowKeys(table, s);
    uint32_t oper = NvramGetBe32(table + ASF_OFF_OPER_RIGHTS);
    uint32_t admin = NvramGetBe32(table + ASF_OFF_ADMIN_RIGHTS);
    // The two rights texts share one static buffer and are therefore formatted in separate print
    // calls.
    util_print("9.  Operator Rights.................: 0x%x (%s)\r\n", oper, asf20rights(oper));
    util_print("10. Administrator Rights............: 0x%x (%s)\r\n", admin, asf20rights(admin));
    util_print("11. Session Inactivity Timeout......: %u (seconds)\r\n", s.timeout);
}

/* Items 3 to 8: key k from text (at most 20 characters) or from hexadecimal
 * (at most 40 digits, one byte per pair). */
static void EditKey(uint8_t* table, Asf20State* s, int k, bool hex, const char* value) {
    uint8_t* key = table + ASF_OFF_KEYS + ASF_KEY_PAIR * k + 4;
    // The whole key field is cleared before the new key is written, so a shorter key leaves no
    // bytes of the old one behind. An empty value thus removes the key, with length 0.
    memset(key, 0, ASF_KEY_MAX);
    size_t n = strlen(value);
    if (!hex) {
        // Longer text is cut, not refused: 25 characters store the first 20 and a length of 20.
        // The length is kept separately, so the field needs no terminator.
        n = n > ASF_KEY_MAX ? ASF_KEY_MAX : n;
        memcpy(key, value, n);
        s->keyLength[k] = (uint32_t)n;
        return;
    }
    char digits[2 * ASF_KEY_MAX + 1];
    // Cuts at 40 digits into a local, terminated copy, so hexcpy gets no more than the field can
    // take. The length counts full pairs: 6 digits give 3 bytes, and 7 digits also give 3.
    n = n > 2 * ASF_KEY_MAX ? 2 * ASF_KEY_MAX : n;
    memcpy(digits, value, n);
    digits[n] = '\0';
    hexcpy(key, digits, ASF_KEY_MAX);
    s->keyLength[k] = (uint32_t)(n / 2);
}

static void StoreAsf20(uint8_t* table, const Asf20State& s) {
    // The flags word is written back whole. It was read whole on entry and only bits 0x40 and 0x80
    // are edited, so its other bits come through unchanged.
    NvramPutBe32(table + ASF_OFF_SETTINGS, s.flags);
    for (int k = 0; k < 3; k++)
        NvramPutBe32(table + ASF_OFF_KEYS + ASF_KEY_PAIR * k, s.keyLength[k]);
    NvramPutBe32(table + ASF_OFF_SESSION_TIMEOUT, s.timeout);
}

// Loads the state, repairs it where needed, then loops over the menu. Item 0 is the only way out
// that stores the state; an error return skips that step, although keys and rights may already be
// altered in the table.
int cfg_asf20(int* changed, uint8_t* table) {
    Asf20State s;
    s.flags = NvramGetBe32(table + ASF_OFF_SETTINGS);
    s.timeout = NvramGetBe32(table + ASF_OFF_SESSION_TIMEOUT);
    int visit = 0;
    for (int k = 0; k < 3; k++) {
        s.keyLength[k] = NvramGetBe32(table + ASF_OFF_KEYS + ASF_KEY_PAIR * k);
        // A length above 20 would make the key reach into the fields behind it. It is cut to 20
        // and the visit counts as changed from the start, so the repair is reported even if
        // nothing is edited.
        if (s.keyLength[k] > ASF_KEY_MAX) {
            s.keyLength[k] = ASF_KEY_MAX;
            visit = 1;
        }
    }
    if (visit)
        util_print("\r\n!!! Key size(s) repaired (corrupted configuration table?) !!!\r\n");
    for (;;) {
        ShowAsf20(table, s);
        EditLine l;
        int rc = ReadEditLine("\r\nEnter your choice (option=hexnum) -> ", &l);
        if (rc != RC_SUCCESS)
            return rc;
        unsigned long v = ValueOf(l);
        switch (l.item) {
        case 0:
            // Must come before the return, since flags, key lengths and timeout exist only in the
            // local state until now. Without edits it writes back what was loaded, including any
            // repaired length.
            StoreAsf20(table, s);
            *changed = visit;
            return RC_SUCCESS;
        case 1:
            // Item 1 without a value switches the setting off, as "1=0" does; any non-zero value
            // switches it on.
            s.flags = (l.value != nullptr && v != 0) ? (s.flags | 0x40) : (s.flags & ~0x40u);
            break;
        case 2:
            // The opposite sense of item 1: "2=0" sets the bit and disables compatibility, while
            // "2=1" or a bare "2" clears it and enables compatibility.
            s.flags = (l.value != nullptr && v == 0) ? (s.flags | 0x80) : (s.flags & ~0x80u);
            break;
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
            // EditKey takes the length of the value, so null must not reach it. A bare item number
            // changes nothing, while "3=" passes an empty text and removes the key.
            if (l.value == nullptr)
                continue;
            // Two items belong to each key: 3 and 4 give k = 0, 5 and 6 give 1, 7 and 8 give 2.
            // The even item of each pair takes hexadecimal digits, the odd one text.
            EditKey(table, &s, (l.item - 3) / 2, (l.item % 2) == 0, l.value);
            break;
        case 9:
        case 10:
            // Only the four bits that asf20rights can name are kept: "9=0x1f" stores 0xf. The
            // rights go directly into the table, and ShowAsf20 reads them from there on the next
            // pass.
            NvramPutBe32(table + (l.item == 9 ? ASF_OFF_OPER_RIGHTS : ASF_OFF_ADMIN_RIGHTS),
                         (uint32_t)(v & 0xF));
            break;
        case 11:
            s.timeout = (uint32_t)v;
            break;
        default:
            continue;
        }
        visit = 1;
    }
}
