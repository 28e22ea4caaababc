/*
 * The ASF table's console sub-menus, driven by scripted input lines: what
 * each stores, what it refuses, its changed flag and its texts.
 */
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "CipherSettings.h"
#include "HostServices.h"
#include "Qz7Module.h"
#include "asf.h"

namespace {

std::string g_out;            /* everything printed through Output */
std::deque<std::string> g_in; /* the lines the user types */
std::vector<std::string> g_waits;

// Text is appended, so a line printed in several calls can still be matched as one. A single call
// is cut at 4095 characters.
void CaptureOutput(uint32_t, const char* format, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    g_out += buf;
}

/* 12 once the script is used up, as at the end of input. */
int NextLine(std::string* line) {
    // Checked before front(), which is undefined on an empty deque.
    if (g_in.empty())
        return 12;
    *line = g_in.front();
    g_in.pop_front();
    return 0;
}

// The caller's buffer must hold 128 bytes: a line is cut to 127 characters and a terminator. On
// failure neither the buffer nor the line pointer is touched.
int Input(char* buffer, char** line) {
    std::string l;
    int rc = NextLine(&l);
    if (rc != 0)
        return rc;
    snprintf(buffer, 128, "%s", l.c_str());
    *line = buffer;
    return 0;
}

/* A wait takes a key of its own: it reads no line of the script. */
int g_waitResult = 0;
// Pauses are kept one by one and apart from g_out, so a test can count them and compare a single
// text whole.
int Wait(uint32_t, const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    g_waits.push_back(buf);
    return g_waitResult;
}

// Takes its answer from the same script as the menus, so a question uses up one line. The first
// character is returned in upper case, and an empty line gives 0. At the end of the script the
// answer stays as it was. The question is recorded as its raw format, without its arguments filled
// in.
int YesNo(uint32_t* answer, uint32_t, const char* format, ...) {
    g_out += format;
    std::string l;
    int rc = NextLine(&l);
    if (rc == 0)
        *answer = l.empty() ? 0 : (uint32_t)toupper((unsigned char)l[0]);
    return rc;
}

class AsfEditors : public ::testing::Test {
  protected:
    void SetUp() override {
        g_out.clear();
        g_in.clear();
        g_waits.clear();
        g_waitResult = 0;
        record_.Output = CaptureOutput;
        record_.GetUserInput = Input;
        record_.scrn_dispWait = Wait;
        record_.scrn_yes_no = YesNo;
        record_.m_global_vars.pFlags = &flags_;
        // The global points into this fixture object, so TearDown must clear it before the object
        // is destroyed.
        gpNvm = &record_;
        memset(table, 0, sizeof(table));
        memset(manuf, 0, sizeof(manuf));
    }
    void TearDown() override { gpNvm = nullptr; }

    /* Runs an editor on the script; its result, *changed -1 when unset. */
    int Run(const std::vector<std::string>& lines, const std::function<int(int*)>& editor) {
        // assign replaces the queue, so lines left unread by an earlier run cannot reach this one.
        g_in.assign(lines.begin(), lines.end());
        // The editors store 0 or 1, so a -1 that is still there afterwards shows that the editor
        // returned without setting the flag.
        changed = -1;
        return editor(&changed);
    }

    // Zeroed at the start, so callbacks that SetUp does not assign are null.
    _QZ7_NVM_INTERFACE_ record_ = {};
    uint32_t flags_ = 0;
    uint8_t table[ASF_TABLE_MAX_SIZE];
    uint8_t manuf[140];
    int changed = -1;
};

bool Has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

std::string Hex(int byte) {
    char text[8];
    snprintf(text, sizeof(text), "%02x", byte);
    return text;
}

// The search moves on by one character after a hit, so overlapping matches count too.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

/* ---- line rule and record editors ------------------------------------- */

TEST_F(AsfEditors, InformationRecordStoresBigEndianFields) {
    auto info = [this](int* c) { return cfg_asfinfo(c, table + 4); };
    // Items may come in any order, as each has its own place: item 1 is byte 4, item 2 byte 5,
    // item 3 bytes 6 and 7, item 4 bytes 8 to 11. The empty line closes the menu with result 0;
    // without it the script would run out and the result would be 12.
    ASSERT_EQ(Run({"3=0x1234", "4=0x01020304", "1=010", "2=7", ""}, info), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(table[6], 0x12);
    EXPECT_EQ(table[7], 0x34);
    EXPECT_EQ(NvramGetBe32(table + 8), 0x01020304u);
    EXPECT_EQ(table[4], 8); /* a leading 0 reads octal */
    EXPECT_EQ(table[5], 7);
    EXPECT_TRUE(Has(g_out, "3. SystemID.............: 0x1234 (4660)\r\n"));
    EXPECT_TRUE(Has(g_out, "4. IANAManufacturerID...: 0x01020304\r\n"));

    /* a line that names no item, an unknown item and item 0 store nothing */
    ASSERT_EQ(Run({"help", "9=5", "0"}, info), 0);
    EXPECT_EQ(changed, 0);
    /* an input failure leaves the flag alone and passes the code on */
    EXPECT_EQ(Run({"1=3"}, info), 12);
    EXPECT_EQ(changed, -1);
}

TEST_F(AsfEditors, AlertListBoundsAndElementEditor) {
    auto alerts = [this](int* c) { return cfg_asfalert(c, table + 16); };
    // The count is still 0, so opening element 0 is refused, and 9 is above the limit of eight
    // elements.
    ASSERT_EQ(Run({"2=0", "1=9", ""}, alerts), 0);
    EXPECT_TRUE(Has(g_out, "Please enter the number of alert first\r\n"));
    EXPECT_TRUE(Has(g_out, "The max number is 8\r\n"));
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(table[18], 0);

    g_out.clear();
    // With a count of 2 the valid elements are 0 and 1, so "2=3" is refused and "2=1" opens the
    // second one. The next three lines go to that element's menu. The first "0" leaves the element
    // and the second leaves the list.
    ASSERT_EQ(Run({"1=2", "2=3", "2=1", "5=0x6f", "12=255", "13=1", "0", "0"}, alerts), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(table[18], 2);
    EXPECT_TRUE(Has(g_out, "Current max is 2. The valid value is 0..1\r\n"));
    /* the element's title opens every pass of its menu */
    EXPECT_EQ(Count(g_out, "\r\nASF Alert Data Element Entry 1\r\n\r\n 0. Return"), 4u);
    // The list starts at 16 with a four-byte head, so the elements start at 20 and take 12 bytes
    // apiece. Item n is byte n - 1 of its element: item 5 of element 1 is 20 + 12 + 4 = 36, and
    // item 12 is byte 43.
    EXPECT_EQ(table[20 + 12 + 4], 0x6f);
    EXPECT_EQ(table[20 + 12 + 11], 0xff);
    EXPECT_TRUE(Has(g_out, " 5. EventSensorType: 0x6f (111)\r\n"));
    EXPECT_TRUE(Has(g_out, "   1.  00   00   00    00    6F    00     00    00      00   00   "
                           "00   FF\r\n"));

    /* a stored count beyond the eight elements shows eight rows */
    table[18] = 200;
    g_out.clear();
    ASSERT_EQ(Run({""}, alerts), 0);
    // Rows are numbered from 0, so the eighth and last row is 7.
    EXPECT_TRUE(Has(g_out, "   7.  "));
    EXPECT_FALSE(Has(g_out, "   8.  "));
}

TEST_F(AsfEditors, RemoteControlsNameTheirFunction) {
    auto controls = [this](int* c) { return cfg_asfrctl(c, table + 116); };
    table[116] = 2;
    // Elements start at 120 and take four bytes, so this is the function byte of element 1. The
    // value 7 has no name and is shown as question marks.
    table[120 + 4] = 7;
    /* a number wider than an int is no item (not item 2 by truncation) */
    ASSERT_EQ(Run({"2=0", "1=3", "4294967298=5", "4=0x44", "", "0"}, controls), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(table[123], 0x44);
    // 4294967298 is 2^32 + 2. Cut to 32 bits it would be item 2, and the 5 would land in this
    // byte.
    EXPECT_EQ(table[121], 0);
    // Four passes of the element's menu: one before each of its three settings and one before the
    // empty line that closes it. The last "0" closes the list.
    EXPECT_EQ(Count(g_out, "\r\nASF Remote Control Data Element Entry 0\r\n"), 4u);
    EXPECT_TRUE(Has(g_out, "     1.   07 (??????????"
                           ")    00      00       00\r\n"));
    // This text comes from the first pass, before "1=3" was stored; g_out keeps what earlier
    // passes printed.
    EXPECT_TRUE(Has(g_out, " 1. Function.....: 0x00 (Reset)\r\n"));
    EXPECT_STREQ(rctl_func_desc(3), "PowerReset");

    table[116] = 0;
    g_out.clear();
    ASSERT_EQ(Run({"2=0", ""}, controls), 0);
    EXPECT_TRUE(Has(g_out, "Please configure the total number of controls first\r\n"));

    /* stored counts beyond the elements show what there is */
    table[116] = 9;
    g_out.clear();
    ASSERT_EQ(Run({""}, controls), 0);
    EXPECT_TRUE(Has(g_out, "     7.   "));
    EXPECT_FALSE(Has(g_out, "     8.   "));
    auto addr = [this](int* c) { return cfg_asfaddr(c, table + 172); };
    // The count claims 255 addresses, but there is room for 14, at 174 to 187. Byte 188 gets a
    // different value, so reading one address too far would show as "cd".
    table[173] = 255;
    memset(table + 174, 0xAB, 14);
    table[188] = 0xCD;
    g_out.clear();
    ASSERT_EQ(Run({""}, addr), 0);
    EXPECT_EQ(Count(g_out, "ab "), 14u);
    EXPECT_FALSE(Has(g_out, "cd "));
}

TEST_F(AsfEditors, ByteListsKeepTheBytesNotGiven) {
    auto rmcp = [this](int* c) { return cfg_asfrmcp(c, table + 152); };
    memset(table + 152, 0x11, 19);
    ASSERT_EQ(Run({"1=aa bb", "2=7f", "6=01 02 03", "7", ""}, rmcp), 0);
    EXPECT_EQ(changed, 1);
    // Item 1 starts at offset 0, item 2 is offset 7 and item 6 starts at 15. Item 6 takes two
    // bytes, so the third one typed is dropped and offset 17 keeps its 0x11. "7" without a value
    // stores nothing.
    const uint8_t want[19] = {0xaa, 0xbb, 0x11, 0x11, 0x11, 0x11, 0x11, 0x7f, 0x11, 0x11,
                              0x11, 0x11, 0x11, 0x11, 0x11, 0x01, 0x02, 0x11, 0x11};
    EXPECT_EQ(memcmp(table + 152, want, sizeof(want)), 0);

    auto addr = [this](int* c) { return cfg_asfaddr(c, table + 172); };
    ASSERT_EQ(Run({"2=15", "2=2", "3=10 12 14", "1=a0", ""}, addr), 0);
    EXPECT_TRUE(Has(g_out, "The max number for fixed SMBus address devices is 14\r\n"));
    EXPECT_EQ(table[172], 0xa0);
    EXPECT_EQ(table[173], 2);
    EXPECT_EQ(table[174], 0x10);
    // The third address is stored although the count is 2; the count limits what is shown, hence
    // "10 12" in the menu text.
    EXPECT_EQ(table[176], 0x14);
    EXPECT_TRUE(Has(g_out, "3. FixedSMBusAddresses:10 12 \r\n"));
}

TEST_F(AsfEditors, SecureCapabilityReplacesItsPlainTwin) {
    auto caps = [this](int* c) { return cfg_asfcaps(c, table + 152); };
    // 0x88 holds both forms of reset: 0x80 is the plain one and 0x08 the secure one. The menu text
    // still shows 88, while the stored byte ends as 0x08.
    table[158] = 0x88;
    ASSERT_EQ(Run({""}, caps), 0);
    EXPECT_TRUE(Has(g_out, "1. System Capabilities..: 88\r\n   SecureReset \r\n"));
    EXPECT_EQ(table[158], 0x08);
    EXPECT_EQ(changed, 0); /* the rewrite alone is no change */

    ASSERT_EQ(Run({"1=f0", "2=01 02", "3=0a 0b 0c 0d", ""}, caps), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_TRUE(Has(g_out, "   Reset PowerUp PowerDown PowerReset\r\n"));
    // Item 2 starts at offset 4 of the record and item 3 at offset 0, so the first byte of item 2
    // is table[156] and the fourth byte of item 3 is table[155].
    EXPECT_EQ(table[156], 0x01);
    EXPECT_EQ(table[155], 0x0d);
}

/* ---- SMBus initialisation list ----------------------------------------- */

TEST_F(AsfEditors, SmbusListAddInsertDelete) {
    uint8_t* list = table + 264;
    // An entry is four bytes with the address first, and a free entry has address 0. This menu is
    // left with "r".
    auto smb = [list](int* c) { return cfg_smbInitData(c, list); };

    /* inserting into an empty list has no place; partial lines do nothing */
    ASSERT_EQ(Run({"i=0 10 01 ff 00", "a=10 20", "a=00 01 02 03", "a=", "x=1", "", "r"}, smb), 0);
    EXPECT_TRUE(Has(g_out, "** No entry defined **\r\n"));
    EXPECT_TRUE(Has(g_out, "Invalid sequence\r\n"));
    EXPECT_TRUE(Has(g_out, "Invalid smbus address\r\n"));
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(list[0], 0);

    // Inserting at 1 moves the entry that was there down one place: 20, 30 becomes 20, 22, 30.
    ASSERT_EQ(Run({"a=20 01 02 03", "a=30 04 05 06", "i=1 22 00 ff 01", "r"}, smb), 0);
    EXPECT_EQ(changed, 1);
    const uint8_t want[12] = {0x20, 1, 2, 3, 0x22, 0, 0xff, 1, 0x30, 4, 5, 6};
    EXPECT_EQ(memcmp(list, want, sizeof(want)), 0);
    EXPECT_TRUE(Has(g_out, " 1.  22  00  FF  01\r\n"));

    // Deleting entry 1 moves 0x30 up from byte 8 to byte 4 and clears the place it left. There is
    // no entry 5, so the second delete changes nothing.
    ASSERT_EQ(Run({"d=1", "d=5", "r"}, smb), 0);
    EXPECT_EQ(list[4], 0x30);
    EXPECT_EQ(list[8], 0);

    /* fill to 50: the 51st is refused; deleting entry 0 frees entry 49 */
    memset(list, 0, 200);
    std::vector<std::string> fill;
    // The addresses run from 0x10 to 0x41, all different and none of them 0, so a moved entry can
    // be told by its address.
    for (int i = 0; i < 50; i++)
        fill.push_back("a=" + Hex(0x10 + i) + " 00 00 00");
    fill.push_back("a=77 00 00 00");
    fill.push_back("i=3 77 00 00 00");
    fill.push_back("r");
    g_waits.clear();
    g_out.clear();
    ASSERT_EQ(Run(fill, smb), 0);
    EXPECT_EQ(list[4 * 49], 0x10 + 49);
    // One refusal is for the append and one for the insert: a full list takes neither.
    EXPECT_EQ(Count(g_out, "No more room to insert data\r\n"), 2u);
    /* a wait before entries 15, 30 and 45 of every showing */
    size_t waits = 0;
    // The number of entries at each showing. The list is shown before every line is read: empty at
    // first, then with 1 to 50 entries after the additions, then twice more with 50 after the two
    // refusals. That is 53 showings for 53 lines. Fifteen entries end at index 14 and cause no
    // wait, sixteen cause one, and the sum is 37 + 22 + 7 = 66.
    for (int shown :
         std::vector<int>{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                          18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35,
                          36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 50, 50})
        waits += (shown > 15) + (shown > 30) + (shown > 45);
    EXPECT_EQ(g_waits.size(), waits);

    g_waits.clear();
    ASSERT_EQ(Run({"d=0", "r"}, smb), 0);
    // Everything moves up one place: 0x11 becomes the first entry, 0x41 goes from entry 49 to 48,
    // and entry 49 is cleared.
    EXPECT_EQ(list[0], 0x11);
    EXPECT_EQ(list[4 * 48], 0x10 + 49);
    EXPECT_EQ(list[4 * 49], 0);
}

/* ---- settings editor ---------------------------------------------------- */

TEST_F(AsfEditors, SettingsRangesSwitchesAndAddresses) {
    asf_default_data_struct_v6(table);
    auto misc = [this](int* c) { return cfg_asfmisc(c, table, manuf, 0); };
    // One value above the range of item 4, then one below and one above that of item 5. Each is
    // refused with the same text, and byte 214 keeps its default of 10.
    ASSERT_EQ(Run({"4=601", "5=0", "5=30", ""}, misc), 0);
    EXPECT_EQ(Count(g_out, "\r\nIllegal range!\r\n"), 3u);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(table[214], 10);

    ASSERT_EQ(
        Run({"3=1", "4=601", "4=65546", "5=29", "1", "2=2", "6=10.1", "7=", "12=0x20", "15", ""},
            misc),
        0);
    EXPECT_EQ(changed, 1); /* the earlier change survives a refusal */
    EXPECT_EQ(table[208], 0);
    // 65546 is 65536 + 10, so its low 16 bits are 10, which is what bytes 208 and 209 hold as a
    // big-endian number.
    EXPECT_EQ(table[209], 10);
    EXPECT_EQ(table[214], 29);
    EXPECT_EQ(table[188], 0x12); /* RMCP toggled off, PET cleared, beats and WoL on */
    // The address "10.1" has two of its four parts; they fill the first two bytes and the next one
    // is 0.
    EXPECT_EQ(table[216], 10);
    EXPECT_EQ(table[217], 1);
    EXPECT_EQ(table[218], 0);
    EXPECT_EQ(table[215], 0x20);
    EXPECT_TRUE(Has(g_out, "15. WoL on ASF traffic........: Enabled\r\n"));
}

TEST_F(AsfEditors, SettingsSmbusAddressAndCommunity) {
    asf_default_data_struct_v5(table);
    manuf[54] = 0x5A;
    auto misc = [this](int* c) { return cfg_asfmisc(c, table, manuf, 0); };
    // The address is read as hexadecimal without a prefix. C9 differs from the accepted C8 in its
    // lowest bit, the place of the read/write bit in an SMBus address byte. This refusal comes as
    // a wait, not as printed text.
    ASSERT_EQ(Run({"14=C9", ""}, misc), 0);
    EXPECT_EQ(g_waits.size(), 1u);
    EXPECT_EQ(g_waits[0], "Invalid SMBUS address. Hit any key to continue.");
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(manuf[54], 0x5A);

    ASSERT_EQ(Run({"14=C8", "16=public ring", ""}, misc), 0);
    // The address is kept twice, in the ASF table and in the manufacturing block, and both copies
    // must agree.
    EXPECT_EQ(table[1], 0xC8);
    EXPECT_EQ(manuf[55], 0xC8);
    EXPECT_EQ(manuf[54], 0); /* single port: no second address */
    // The name ends at the first blank, so "ring" is dropped.
    EXPECT_STREQ(reinterpret_cast<char*>(table + 232), "public");

    // This name has exactly 20 letters and is refused all the same: the field is 20 bytes and is
    // read as a C string, so one byte has to stay for the terminator. "16" without a value puts
    // the default name back.
    ASSERT_EQ(Run({"16=abcdefghijklmnopqrst", "16", ""}, misc), 0);
    EXPECT_TRUE(Has(g_out, "Community Name too long, max=20\r\n"));
    EXPECT_STREQ(reinterpret_cast<char*>(table + 232), KVCFG_PET_DEFAULT_COMMUNITY);

    /* an empty name is filled in on opening, and that counts as a change */
    memset(table + 232, 0, 20);
    ASSERT_EQ(Run({""}, misc), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_STREQ(reinterpret_cast<char*>(table + 232), KVCFG_PET_DEFAULT_COMMUNITY);

    /* on a dual-port controller the second address stays */
    manuf[54] = 0x5A;
    // The last argument tells the editor that the controller has two ports. With 0 it cleared
    // manuf[54] above.
    auto dual = [this](int* c) { return cfg_asfmisc(c, table, manuf, 1); };
    ASSERT_EQ(Run({"14=c4", ""}, dual), 0);
    EXPECT_EQ(manuf[54], 0x5A);
    EXPECT_EQ(manuf[55], 0xC4);
}

TEST_F(AsfEditors, LinkSpeedSubMenu) {
    asf_default_data_struct_v6(table);
    table[213] = 0x00;
    auto misc = [this](int* c) { return cfg_asfmisc(c, table, manuf, 0); };
    // "10" without a value opens the sub-menu, "0" returns from it and the empty line closes the
    // settings. Item 7 steps through values instead of flipping one bit: chosen twice, it takes
    // the byte from 0x00 to 0x02 and not back to 0x00.
    ASSERT_EQ(Run({"10", "7", "7", "0", ""}, misc), 0);
    EXPECT_EQ(table[213], 0x02);
    EXPECT_TRUE(Has(g_out, "Current setting: Speed 100 full Forced, Pause Capable\n"));
    ASSERT_EQ(Run({"10", "5", "6", "8", "0", ""}, misc), 0);
    // Items 5, 6 and 8 together change the bits 0x61, so 0x02 becomes 0x63.
    EXPECT_EQ(table[213], 0x63);
    EXPECT_TRUE(Has(g_out, "10. Link Speed................: Speed 1000 half Auto, not Pause "
                           "Capable\n"));
    /* the copy is dropped when the sub-menu's input fails */
    EXPECT_EQ(Run({"10", "2"}, misc), 12);
    EXPECT_EQ(table[213], 0x63);
    // With a value, item 10 stores the byte directly and does not open the sub-menu.
    ASSERT_EQ(Run({"10=0x82", ""}, misc), 0);
    EXPECT_EQ(table[213], 0x82);
}

/* ---- ASF 2.0 editor ----------------------------------------------------- */

TEST_F(AsfEditors, Asf20KeysRightsAndTimeout) {
    asf_default_data_struct_v6(table);
    auto asf20 = [this](int* c) { return cfg_asf20(c, table); };
    // The key lines go straight to standard output, not through Output, so they need a capture of
    // their own.
    testing::internal::CaptureStdout();
    int rc =
        Run({"3=ABCDEFGHIJKLMNOPQRSTUVWXY", "6=abc", "9=0x1F", "1=1", "2=0", "11=600", "0"}, asf20);
    // The capture ends before the first ASSERT, since a failed ASSERT leaves the test at once and
    // standard output would stay redirected.
    std::string screen = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(changed, 1);
    // A key is a four-byte big-endian length followed by 20 bytes of data, so the lengths are at
    // 464, 488 and so on. The 25 letters typed are cut to 20.
    EXPECT_EQ(NvramGetBe32(table + 464), 20u);
    EXPECT_EQ(memcmp(table + 468, "ABCDEFGHIJKLMNOPQRST", 20), 0);
    // Item 6 is typed in hexadecimal. "abc" makes one whole byte, so the length is 1; the odd
    // digit is still stored, as 0x0c in the next byte.
    EXPECT_EQ(NvramGetBe32(table + 488), 1u);
    EXPECT_EQ(table[492], 0xab);
    EXPECT_EQ(table[493], 0x0c);
    // Four rights exist, so 0x1F is reduced to its low four bits.
    EXPECT_EQ(NvramGetBe32(table + 536), 0x0Fu);
    EXPECT_EQ(NvramGetBe32(table + 544), 600u);
    EXPECT_EQ(table[191], 0xC0);
    EXPECT_EQ(table[188], 0x0C); /* the settings byte of the same word is kept */
    EXPECT_TRUE(Has(g_out, "9.  Operator Rights.................: 0xf (Reset PowerUp PowerDown "
                           "PowerReset)\r\n"));
    EXPECT_TRUE(Has(g_out, "1.  Secure RMCP.....................: Enabled\r\n"));
    EXPECT_TRUE(Has(g_out, "2.  ASF 1.0 Compatibility...........: Disabled\r\n"));
    /* keys: only whether they are set, on the screen alone */
    EXPECT_TRUE(Has(screen, "3.  Generation Key..................: (set, 20 bytes)\r\n"));
    EXPECT_TRUE(Has(screen, "4.                               hex: (set, 20 bytes)\r\n"));
    EXPECT_TRUE(Has(screen, "6.                               hex: (set, 1 bytes)\r\n"));
    EXPECT_TRUE(Has(screen, "7.  Administrator Auth Key..........: (not set)\r\n"));
    for (const std::string& text : {screen, g_out}) {
        EXPECT_FALSE(Has(text, "ABCDE"));
        // 4142 is "AB" in hexadecimal, so this catches the key printed in its other form.
        EXPECT_FALSE(Has(text, "4142"));
    }
    /* nothing of those lines reaches Output, hence the log */
    EXPECT_FALSE(Has(g_out, "Generation Key"));
}

TEST_F(AsfEditors, Asf20RepairsKeyLengthsAndSwitchesBack) {
    asf_default_data_struct_v6(table);
    // The length of the key after the one at 488. A key has room for 20 bytes, so 21 cannot be
    // right.
    NvramPutBe32(table + 512, 21);
    // Both switches are changed from their defaults here: secure RMCP on and compatibility off.
    // "2" and "1" without a value then flip them back.
    table[191] = 0xC0;
    auto asf20 = [this](int* c) { return cfg_asf20(c, table); };
    testing::internal::CaptureStdout();
    int rc = Run({"2", "1", "0"}, asf20);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(
        Has(g_out, "\r\n!!! Key size(s) repaired (corrupted configuration table?) !!!\r\n"));
    EXPECT_EQ(NvramGetBe32(table + 512), 20u);
    EXPECT_EQ(table[191], 0x00); /* compatibility on, secure RMCP off */
    EXPECT_EQ(changed, 1);
    EXPECT_STREQ(asf20rights(0), "none");
    // The names follow a fixed order, not the bit order: bits 1 and 2 give the first and the last
    // of the four names.
    EXPECT_STREQ(asf20rights(0x6), "Reset PowerReset");
}

} // namespace
