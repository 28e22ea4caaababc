/*
 * CmdsSeCfg.cpp - "secfg", the page editor of the legacy NVRAM head; it
 * leans on the NVRAM head, its VPD, the ASF table and the chip predicates.
 */
#include "Cmds.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ChipPredicates.h"
#include "CmdsShared.h"
#include "Directory.h"
#include "EECfg.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "Vpd.h"
#include "asf.h"
#include "selfboot.h"

namespace {

// Indexed by the three-bit field in bits 4..2 of the port's feature word. Eight entries give every
// possible field value a string, so ShowPage1 needs no range check.
const char* const pxe_link_speed[] = {"Auto",  "10HD",   "10FD",   "100HD",
                                      "100FD", "1000HD", "1000FD", "Auto"};
// Indexed by bits 1..0 of word W200. The two "Unknown" entries cover the field values 2 and 3,
// which item 18 does not accept but NVRAM may hold.
const char* const voltage_str[] = {"1.3V", "1.8V", "Unknown", "Unknown"};
const char* const phyled_mode_str[] = {"Unspecified", "Triple Link", "Link/Speed", "Unknown"};
// Indexes 0 to 2 come from bits 3..2 of the port's second word. On Sarnetx, a nonzero value in
// bits 16..15 is shown as that value plus 2, so 1, 2 and 3 select indexes 3, 4 and 5.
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
    // Byte offsets into SeCfg::head. The ID and SERDES fields are two bytes and the hot plug
    // fields four, all high byte first. None may overlap the words in kWordAt, because SeSave
    // writes those over the head just before it is stored.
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
// Indexed by W196 to W220, so both lists must keep the same order. SeStart loads the words through
// this table and SeSave puts them back through it.
const uint32_t kWordAt[SE_WORDS] = {196, 200, 212, 216, 220};

// Returns bits hi..lo, both included, shifted down to bit 0. Bits(w, 11, 10) shifts by 10 and
// masks with 3. The field must be narrower than 32 bits, since a shift by the full word width is
// undefined.
uint32_t Bits(uint32_t w, int hi, int lo) {
    return (w >> lo) & ((1u << (hi - lo + 1)) - 1);
}
// Replaces bits hi..lo and leaves the others alone. For 9..7 the mask is 7 << 7, or 0x380. Bits of
// v too wide for the field are cut off silently, so callers check the range first where the user
// should be told.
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
// Stores the low 16 bits of v, high byte first; anything above them is dropped.
void PutBe16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

/* The working copies of one run; "cancel" drops them. */
struct SeCfg {
    // The bytes at the kWordAt offsets and in the VPD area go stale once an entry is made. Edits
    // to those go to w and vpd and reach the head in SeSave.
    uint8_t head[NVRAM_HEAD_SIZE];
    // Held in host order, so that Bits and SetBits work on them directly; the head keeps them
    // big-endian.
    uint32_t w[SE_WORDS];
    VpdInfo vpd;
    bool asfRead = false; /* the table copy below was read */
    // The table's size field fits the copy and its CRC matches. SMBus address entries are refused
    // without it, and SeSave leaves the stored table alone.
    bool asfValid = false;
    uint8_t asf[ASF_TABLE_MAX_SIZE];
    bool secondary = false;
    // Set when an ID really changes or a dual MAC mode is stored. Its one effect is the reboot
    // notice after a save.
    bool reboot = false;
    // Which management firmware was found at start. The flags gate items 24, 51 and 52 and decide
    // whether the ASF table is read.
    bool asfFw = false, ipmiFw = false, smqFw = false;

    // F and C pick the current port's feature word and second word, while S is shared by both
    // ports. They return pointers into w, so a write through them is an edit of the working copy.
    uint32_t* F() { return &w[secondary ? W212 : W196]; }
    uint32_t* C() { return &w[secondary ? W216 : W200]; }
    uint32_t* S() { return &w[W220]; }
    /* the other port's feature word */
    uint32_t* OtherF() { return &w[secondary ? W196 : W212]; }
    // True when the secondary port is edited while bits 11..10 of W200 hold 3, the XBAR mode. It
    // is false in command-line mode, which makes the callers skip their TTMode questions there.
    bool TTMode() const { return secondary && Bits(w[W200], 11, 10) == 3 && !util_cmdLineMode(); }
};

// Shows a message through the screen callback and hands back its result. Entries return that
// result in turn, so a value other than RC_SUCCESS ends the whole command. The text goes through
// "%s" so that a percent sign in it is not taken as a format.
int WaitMsg(const char* text) {
    if (gpNvm->scrn_dispWait == nullptr)
        return RC_NOT_SUPPORTED;
    return gpNvm->scrn_dispWait(0, "%s", text);
}

/* A question: 0 with *yes, or the prompt's failure. */
int Ask(const char* prompt, bool* yes) {
    // Without a yes/no callback the question counts as failed, not as answered, so the caller
    // makes no choice on the user's behalf.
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

// The return value is the message's result when the chip is not dual port, and that can be
// RC_SUCCESS. Callers therefore have to test *ok as well as the result.
int IsDualPort(int* ok) {
    *ok = util_isDualPorts() ? 1 : 0;
    return *ok ? RC_SUCCESS : WaitMsg("This option is for Eskel, Gorran, Elvar and Hesket only");
}

// Sets *answer to 1 when the user rejects the combination, else 0. The question comes up on Eskel
// when both words have WoL on (bit 0) and neither is LOM (bit 22) nor limited to speed 10 (bit
// 25). Words 0x1 and 0x1 ask; 0x1 and 0x02000001 do not, as the second has bit 25 set. A failed
// prompt leaves *answer at 0, so the return value must be checked too.
int illegalWoLSetting(int* answer, const uint32_t words[2]) {
    *answer = 0;
    if (!util_isEskel())
        return RC_SUCCESS;
    // One port outside the combination is enough to make the pair acceptable, hence the early
    // return inside the loop.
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
    // Both ports' words are taken from the working copies. Callers must therefore make their
    // change first, run this check, and undo the change when *declined comes back true.
    uint32_t words[2] = {s->w[W196], s->w[W212]};
    int answer = 0;
    int rc = illegalWoLSetting(&answer, words);
    *declined = answer != 0;
    return rc;
}

/* ---- pages -------------------------------------------------------------- */

void ShowPage1(SeCfg* s) {
    // The pages print the working copies, so entries made earlier in the run show up before they
    // are saved.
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
    // On this device kind the menu offers the two speeds that EntryLinkSpeed accepts there; the
    // field read is the same in both branches.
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
    // Control characters, including the zero bytes of an empty revision, are printed as blanks so
    // that they cannot disturb the screen.
    char r0 = h[SE_PART_REV] < 32 ? ' ' : (char)h[SE_PART_REV];
    char r1 = h[SE_PART_REV + 1] < 32 ? ' ' : (char)h[SE_PART_REV + 1];
    util_print("17. Part Revision                                : %c%c\r\n", r0, r1);
    if (util_isBresk())
        util_print("18. Voltage  { 1.3V(0), 1.8V(1) }                : %s\r\n",
                   voltage_str[Bits(s->w[W200], 1, 0)]);
    // Read from W196 whichever port is being edited, matching the entry for item 19.
    util_print("19. Force PCI Mode { Enable(1),Disable(2) }      : %s\r\n",
               enableStr(Bits(s->w[W196], 6, 6)));
    if (!util_isDunmar_or_later()) {
        util_print("21. Led Mode { TripleLink(1), Link/Speed(2) }    : %s\r\n",
                   phyled_mode_str[Bits(C, 3, 2)]);
    } else if (util_isSarnetx()) {
        // A nonzero value in bits 16..15 takes precedence over bits 3..2. With 2 in the upper
        // field k is 4, "Rolvik Mac Mode"; with 0 there the lower field is the index itself.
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
    // Bit 6 says whether the count in bits 9..7 applies. When it is clear the page shows 8 for
    // auto, whatever count is still stored.
    util_print("23. Max PCI Retry {0-7, 8=auto}                  : %d\r\n",
               Bits(w200, 6, 6) ? (int)Bits(w200, 9, 7) : 8);
    util_print("24. Advanced Firmware Feature (ASF/IPMI/SMQ) \r\n");
    util_print("                       { Enable(1), Disable(2) } : %s\r\n",
               enableStr(Bits(F, 7, 7)));
    util_print("25. Dual MAC mode {Normal(0), MAC_B only(1), MAC_A only(2),\n\r\n");
    // The mode is split over two words: its low two bits sit in W200 and the swap flag in bit 0 of
    // W220. Mode 3 with the swap flag set prints 3 + 4 = 7.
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

// Shared by page 3 and EntryHotPlug, so the hot plug items are shown on exactly the chips that
// accept them.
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
        // A three-bit state: 0 prints "Unsupported", 1 and 2 print "Disable" and 3 to 7 print
        // "Enable". SyncHotPlug derives it from the four power values.
        uint32_t hp = Bits(*s->S(), 6, 4);
        util_print("50. Hot Plug Power {Disable(0), Enable(1)}       : %s\r\n",
                   hp == 0   ? "Unsupported"
                   : hp <= 2 ? "Disable"
                             : "Enable");
    }
    if (s->asfFw || s->ipmiFw)
        util_print("51. Pri. Port SMB Address (ASF/IPMI)             : %02X\r\n", h[SE_SMBUS1]);
    // Drawing this page can also change the head: without two ports and IPMI firmware, the
    // secondary address byte is set to 0. SeCycle draws the page before it reads a line, so a save
    // writes that zero.
    if (util_isDualPorts() && s->ipmiFw)
        util_print("52. Sec. Port SMB Address (IPMI)                 : %02X\r\n", h[SE_SMBUS2]);
    else
        s->head[SE_SMBUS2] = 0;
}

/* ---- entries ------------------------------------------------------------ */

/* Up to count numbers separated by ":" in the base; true only when all of
 * them were given. */
bool Numbers(const char* text, int base, uint32_t* out, int count) {
    // Parses left to right and stops at the first missing number or separator. "1:2:3" with count
    // 4 fails after the 3, where a colon is expected. Numbers already parsed stay in out on
    // failure, and text after the last one is ignored.
    const char* p = text;
    for (int i = 0; i < count; i++) {
        char* end = nullptr;
        unsigned long v = strtoul(p, &end, base);
        // strtoul leaves end at the start when it finds no digits, which tells an absent number
        // from a real 0.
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

// The numbers are parsed into n first, so dst is never half written. Count may be at most 6, the
// size of n. Each number keeps its low byte, so a decimal 256 is stored as 0.
void EntryBytes(uint8_t* dst, const char* text, int base, int count) {
    uint32_t n[6];
    if (!Numbers(text, base, n, count))
        return; /* a short entry changes nothing */
    for (int i = 0; i < count; i++)
        dst[i] = (uint8_t)n[i];
}

// The text is read as hex and cut to 16 bits, so 12345 becomes 2345. Entering the value already
// stored does not raise the reboot notice.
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
    // A text of exactly size characters is refused too, because the terminating zero needs the
    // last byte.
    if (strlen(text) >= size)
        return false;
    // The field pointer leads into s->vpd, so putting the whole structure back also undoes the
    // write to the field.
    VpdInfo before = s->vpd;
    snprintf(field, size, "%s", text);
    const char* lost = nullptr;
    // The entry is refused when it is what made the VPD overflow. If the fields did not fit
    // beforehand either, it is kept, so that an overfull VPD can still be shortened step by step.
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

// Entry 2 clears the PXE bit and then leaves through the v != 1 test. Entry 1 sets it after the
// questions have been passed, and other numbers change nothing.
int EntryPxe(SeCfg* s, unsigned long v) {
    if (v == 2)
        SetBit(s->F(), 1, false);
    int rc = RC_SUCCESS;
    if (v != 1 || !GoOn(s->TTMode(), kTTModePxe, &rc))
        return rc;
    int index = 0;
    rc = FwQz7DirFind(CODE_IMAGE_OBR, &index);
    // A missing image is not an error here, as the next step turns it into a question. Any other
    // directory failure ends the command.
    if (rc != RC_SUCCESS && rc != RC_DIR_NOT_FOUND) {
        util_print("Find PXE image failed!\r\n");
        return rc;
    }
    // In command-line mode nothing is asked, and GoOn then replaces the not-found result with
    // RC_SUCCESS, so PXE is enabled even without an image.
    if (!GoOn(rc == RC_DIR_NOT_FOUND && !util_cmdLineMode(),
              "Cannot find PXE image in directory, enable anyway?(y/n)", &rc))
        return rc;
    SetBit(s->F(), 1, true);
    return RC_SUCCESS;
}

// Device kind 4 takes just 0 and 6, and any other number leads to a question. The remaining kinds
// take 0 to 4 and ignore the rest without a message.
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
        // Yes selects auto and no selects 1000FD. Command-line mode counts as yes, so there an
        // unsuitable speed becomes auto.
        v = yes ? 0 : 6;
    }
    // Value 6 lands as 0x18, that is bits 4 and 3, which ShowPage1 reads back as index 6. Bit 5 is
    // cleared along the way.
    SetBits(s->F(), 5, 2, (uint32_t)v);
    return RC_SUCCESS;
}

// The bit is set before WoLCheck runs because the check reads the working words, and it is cleared
// again when the user declines. If the check itself fails, the error ends the command and the edit
// is never saved.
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
        // The stored codes are not in menu order. Entry 3 stores 2, which ShowPage1 turns into
        // index 4, "Rolvik Mac Mode"; entry 4 stores 1 and shows index 3, "Shared Traffic/Link
        // LED".
        static const uint32_t high[] = {2, 1, 3}; /* entries 3, 4, 5 */
        if (v >= 3 && v <= 5) {
            SetBits(C, 16, 15, high[v - 3]);
            SetBits(C, 3, 2, 0);
        } else if (v <= 2) {
            // The upper field has to be zero for entries 0 to 2, since a nonzero value there would
            // hide the mode in bits 3..2.
            SetBits(C, 16, 15, 0);
            SetBits(C, 3, 2, (uint32_t)v);
        }
    } else if (v <= 2) {
        SetBits(C, 3, 2, (uint32_t)v);
    }
    return RC_SUCCESS;
}

// Bit 7 of the port's feature word is the switch. Every question comes before the first change for
// entry 1, so a refusal at any point leaves both ports as they were.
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
    // With ASF firmware the feature may be on for one port at a time. Command-line mode skips the
    // question, and the other port is then switched off without asking.
    if (!GoOn(s->asfFw && Bits(*s->OtherF(), 7, 7) && !util_cmdLineMode(), prompt, &rc))
        return rc;
    if (s->asfFw)
        SetBit(s->OtherF(), 7, false);
    SetBit(s->F(), 7, true);
    return RC_SUCCESS;
}

// The number is split: its low two bits go to bits 11..10 of W200 and the swap flag to bit 0 of
// W220. Entry 4 gives mode 0 with swap, entry 7 gives mode 3 with swap, and ShowPage2 adds them up
// again to 4 and 7.
int EntryDualMac(SeCfg* s, unsigned long v) {
    int ok = 0;
    int rc = IsDualPort(&ok);
    if (rc != RC_SUCCESS || !ok)
        return rc;
    // Modes 5 and 6 are refused on every chip; 7 needs Eskel B0 or Gorran.
    bool seven = v == 7 && ((util_isEskel() && util_isB0()) || util_isGorran());
    if (v > 4 && !seven)
        return WaitMsg("Range is 0..4 or 7 (B0 only)");
    /* worked on copies: a declined question changes nothing at all */
    uint32_t S = s->w[W220], p0 = s->w[W196], p1 = s->w[W212];
    SetBit(&S, 0, v == 4 || v == 7);
    uint32_t mode = (uint32_t)v & 3;
    if (mode == 3) {
        // The swap flag decides which port counts as secondary in mode 3: the one behind W196 when
        // swapped, otherwise the one behind W212.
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
    // From here on nothing can fail or be declined, so all the words change together.
    s->w[W220] = S;
    s->w[W196] = p0;
    s->w[W212] = p1;
    SetBits(&s->w[W200], 11, 10, mode);
    s->reboot = true;
    return RC_SUCCESS;
}

// Bit 22 set means LOM, and entries other than 1 select NIC. Leaving LOM can bring up the WoL
// speed question, since LOM ports are exempt from it; a refusal sets the bit back to LOM.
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

// Lifting the limit can trigger the WoL speed question, and a refusal sets the limit. With the
// limit on, this port's word is exempt and nothing is asked.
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

// Recomputes the state in bits 6..4 from the four power values in the head. It has to run after a
// change to one of them, or the stored state no longer matches the values.
void SyncHotPlug(SeCfg* s) {
    const uint8_t* h = s->head;
    SetBits(
        s->S(), 6, 4,
        (uint32_t)util_hotPlugValid(NvramGetBe32(h + SE_HOTPLUG0), NvramGetBe32(h + SE_HOTPLUG1),
                                    NvramGetBe32(h + SE_HOTPLUG2), NvramGetBe32(h + SE_HOTPLUG3)) &
            7);
}

int EntryHotPlug(SeCfg* s, int item, const char* text, unsigned long v) {
    // Indexed by item - 46, so item 48 selects index 2, offset 244. The table is needed because
    // the four offsets are not evenly spaced.
    static const uint32_t at[4] = {SE_HOTPLUG0, SE_HOTPLUG1, SE_HOTPLUG2, SE_HOTPLUG3};
    if (!HotPlugChip())
        return InvalidOption();
    if (item <= 49) {
        NvramPutBe32(s->head + at[item - 46], (uint32_t)strtoul(text, nullptr, 16));
        SyncHotPlug(s);
        return RC_SUCCESS;
    }
    // Entry 2 is accepted although the message names 1 as the highest. It stores state 0, shown as
    // "Unsupported", while entry 0 stores 1, shown as "Disable", and entry 1 lets the power values
    // decide.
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
    // The primary address needs ASF or IPMI firmware, the secondary one IPMI. These are the same
    // firmware conditions under which page 3 shows the items.
    if (primary ? !(s->asfFw || s->ipmiFw) : !s->ipmiFw)
        return WaitMsg(primary ? "ASF/IPMI firmware is not loaded in NVRAM. Hit any key to "
                                 "continue."
                               : "IPMI firmware is not loaded in NVRAM. Hit any key to continue.");
    if (!primary && !util_isDualPorts())
        return RC_SUCCESS;
    // A table with a bad CRC is not edited, because SeSave would not write it and the head and
    // table would then hold different addresses.
    if (!s->asfValid)
        return WaitMsg(primary ? "ASF/IPMI CFG CHKSUM ERROR: Please reprogram ASF/IPMI firmware. "
                                 "Hit any key to continue."
                               : "IPMI CFG CHKSUM ERROR: Please reprogram IPMI firmware. Hit any "
                                 "key to continue.");
    uint8_t address = (uint8_t)strtoul(text, nullptr, 16);
    // The address is kept in its eight-bit form, where bit 0 is the SMBus read/write bit and so
    // must be clear. 0xC8 is accepted, 0xC9 is not.
    if (address & 1)
        return WaitMsg("Invalid SMBUS address. Hit any key to continue.");
    // The primary address lives in both the ASF table and the head, and the two must stay equal.
    // The secondary one is kept in the head alone.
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

// Applies one menu entry to the working copies. v is the text read as decimal; items that take hex
// parse the text again themselves. The result goes back through SeCycle to the loop in CmdSeCfg,
// where anything but RC_SUCCESS ends the command and drops the edits.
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
            // The part number is held in the VPD and in a 16-byte head field. Clearing the field
            // first and copying at most 15 characters removes the old text and keeps a terminating
            // zero. It is skipped when the VPD refuses the text, so the two copies agree.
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
        // The second character is read only when the first is not the terminator, so an empty
        // entry does not read past the end of the text.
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
        // Auto clears just the flag in bit 6 and leaves the old count in bits 9..7. Entry 5 stores
        // 5 there and sets the flag.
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
        // Each step doubles the size from 64k, so 8 means 64k << 8 = 16M. That value is why the
        // field needs four bits.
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
        // The top bit of the 16-bit value is always stored as 0, so an entry of FFFF becomes 7FFF.
        PutBe16(s->head + (item == 42 ? SE_SERDES0 : SE_SERDES1),
                (uint32_t)strtoul(text, nullptr, 16) & 0x7FFF);
        return RC_SUCCESS;
    case 44:
        if (!util_isEskel())
            return InvalidOption();
        if (v > 1)
            return show_Range(0, 1);
        // The enable bit is written to both ports' second words whichever port is edited; page 3
        // reads it back from W200.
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
        // Also reached for 20, 22 and 45, which have no case, and for the -1 that SeCycle passes
        // for a number out of range.
        return InvalidOption();
    }
}

/* ---- start and save ----------------------------------------------------- */

/* The ASF table copy of a controller with ASF or IPMI firmware. */
int SeReadAsf(SeCfg* s) {
    // The directory entry gives the table's place in NVRAM. A failure here is returned through
    // SeStart, so a controller that reports ASF or IPMI firmware cannot be edited without a
    // readable configuration image.
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(CODE_IMAGE_ASF_CFG, &entry, &index);
    if (rc != RC_SUCCESS) {
        util_print("Find ASFCFG failed!\r\n");
        return rc;
    }
    // The length is counted in 32-bit words, hence the division by 4. The whole buffer is read, as
    // the table's real size is known only from its contents.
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

// Fills the working copies from the cached head, not from NVRAM itself, so CmdSeCfg has to run
// DriverAndNvramInfo first.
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
    // Only a result of exactly 1 counts as present; any other return value is treated as no such
    // firmware.
    s->asfFw = util_hasASF() == 1;
    s->ipmiFw = util_hasIPMI() == 1;
    s->smqFw = util_hasSMQ() == 1;
    return (s->asfFw || s->ipmiFw) ? SeReadAsf(s) : RC_SUCCESS;
}

// Brings the head up to date, writes it, refreshes the cache and then writes the ASF table. The
// two writes are separate, so an error from the table comes after the new head is already in
// NVRAM.
int SeSave(SeCfg* s) {
    _NIC_INFO* nic = util_curNic();
    for (int i = 0; i < SE_WORDS; i++)
        NvramPutBe32(s->head + kWordAt[i], s->w[i]);
    set_vpd_info(&s->vpd, s->head + SE_VPD);
    // Computed after the words and the VPD are in the head, since it is taken from the head's
    // bytes. The CRC starts from all ones, is complemented, and is stored low byte first, unlike
    // the big-endian words above.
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
    // Done only after a successful write, so the cache matches what NVRAM holds and a later run
    // starts from the saved values.
    memcpy(nic->eepromInfo.raw, s->head, sizeof(s->head));
    if (s->asfRead && s->asfValid) {
        // An SMBus entry may have changed the table since it was read, so its CRC is renewed
        // before the write. The table is rewritten even when nothing in it changed.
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
    // A pause that fails ends the command here, before any input is read, and unsaved edits are
    // lost.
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
    // The words must match exactly and in lower case. A save ends the loop whether or not it
    // succeeds, as done is set before SeSave runs.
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
    // Text that does not start with a number gives 0, so a line such as "abc=5" is ignored without
    // a message by the item == 0 test below.
    long n = strtol(line, nullptr, 10);
    int item = n < 0 || n > 52 ? -1 : (int)n; /* a wider number is no item */
    if (item == 0)
        return RC_SUCCESS;
    // The value starts right after the first equals sign and is not trimmed, so blanks and further
    // equals signs become part of a text field.
    return Entry(s, item, eq + 1);
}

} // namespace

// Runs the editor on the current controller. It takes no arguments beyond the command name, and
// the checks come in order: NVRAM in use, a legacy image, a loaded head, a usable boot code. Only
// then are the working copies set up.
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
    // All edits live in this local object. Leaving the loop by any way other than a save discards
    // them.
    SeCfg s;
    rc = SeStart(&s);
    bool done = false;
    // Each pass shows the pages and handles one line. The loop ends on save, cancel, or the first
    // result that is not RC_SUCCESS, and that result becomes the command's own.
    while (rc == RC_SUCCESS && !done)
        rc = SeCycle(&s, &done);
    return rc;
}
