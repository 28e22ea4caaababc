/* Flash part classification, addressing and the NVRAM size paths against
 * simulated parts of several sizes. */
#include "Flash.h"
#include "devaccess_fixture.h"

using nlohmann::json;

namespace {

// Splits a value into four bytes, high byte first, the order in which the tests compare NVRAM
// contents: 0x0000ABCD becomes 00 00 AB CD.
std::vector<uint8_t> Word(uint32_t nvramOrderBigEndian) {
    return {uint8_t(nvramOrderBigEndian >> 24), uint8_t(nvramOrderBigEndian >> 16),
            uint8_t(nvramOrderBigEndian >> 8), uint8_t(nvramOrderBigEndian)};
}

// Builds the bench entry that presets register 0x7014. The value travels as text such as
// "0x03000001"; its ten characters and the terminator fit in the 16-byte buffer.
json Regs(uint32_t config1) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", config1);
    return {{"registers", {{"0x7014", text}}}};
}

} // namespace

// Fixture for tests that go through several simulated parts. Start serves the first bench of a
// test; Restart serves later ones, or every pass of a table loop.
class FlashPart : public DevAccess {
  protected:
    /* Restarts the test context on a new bench. */
    void Restart(const json& bench) {
        // Ends the context that the framework or an earlier Restart set up before a new one
        // begins. The framework's own TearDown then ends the last one, so the calls stay paired.
        TearDown();
        SetUp();
        Start(bench);
    }
};

// The code is gathered from scattered register bits: bit 1 counts 1, bit 0 counts 2, bit 24 counts
// 4, bit 25 counts 8, bit 22 counts 16 and bit 23 counts 32. The two low bits are thus swapped,
// and 0x03000003 gives 2 + 1 + 4 + 8 = 15. The quarrix variant takes nothing from bits 22 and 23
// here, so 0x00C00003 gives 3, not 51.
TEST_F(FlashPart, StrapCodeDecoding) {
    EXPECT_EQ(peldenNvEnc(0x03000003), 15u);
    EXPECT_EQ(peldenNvEnc(0x00C00000), 48u);
    EXPECT_EQ(peldenNvEnc(0x00000002), 1u);
    EXPECT_EQ(peldenNvEnc(0x00000001), 2u);
    EXPECT_EQ(quarrixNvEnc(0x00C00003), 3u);
}

// The same register value can classify differently by chip: 0x00000003 is buffered on Eskel but
// not on Bresk or Kirrow, and 0x01000003 is buffered on TessanB0 but not on Tessan.
TEST_F(FlashPart, ClassificationByFamily) {
    struct Case {
        const char* model;
        uint32_t config1;
        int buffered, at, nonBuffered;
    } cases[] = {
        {"Eskel", 0x00000003, 1, 1, 0},               /* an older chip, bits 0-1 = 3 */
        {"Eskel", 0x80000003, 0, 0, 0},               /* the old access method */
        {"Bresk", 0x00000003, 0, 0, 0},               /* no flash support at all */
        {"Sarnet", 0x03000001, 0, 0, 1},              /* the 0x3000001 rule */
        {"Drevan", 0x02000002, 1, 0, 0},              /* code 9 */
        {"Tessan", 0x00000003 | 0x01000000, 0, 0, 0}, /* stepping A, code 7 */
        {"TessanB0", 0x00000003 | 0x01000000, 1, 0, 0},
        {"Ombrix", 0x01000000, 1, 1, 0}, /* code 4 */
        {"Kirrow", 0x00000003, 0, 0, 0},
        {"Gorran", 0x03000001, 1, 0, 0}, /* q-code 14 */
    };
    for (const Case& k : cases) {
        // The register value appears in decimal in a failure message, so 0x80000003 shows as
        // 2147483651.
        SCOPED_TRACE(std::string(k.model) + " " + std::to_string(k.config1));
        Restart(One(k.model, 0x20000, Regs(k.config1)));
        // Starting at -1 exposes a query that returns 1 but never writes its answer, since the
        // table expects only 0 or 1.
        int b = -1, a = -1, n = -1;
        ASSERT_EQ(IsBufferedFlash(&b), 1);
        ASSERT_EQ(IsATBufferedFlash(&a), 1);
        ASSERT_EQ(IsNonBufferedFlash(&n), 1);
        EXPECT_EQ(b, k.buffered);
        EXPECT_EQ(a, k.at);
        EXPECT_EQ(n, k.nonBuffered);
    }
}

TEST_F(FlashPart, DrevanEepromAndAtStraps) {
    /* code 10 is an EEPROM strap, code 20 a 264-byte-page flash */
    const uint32_t code10 = 0x02000001;              /* bits: code 2 (bit 0) | 8 (bit 25) */
    const uint32_t code20 = 0x00400000 | 0x01000000; /* 16 + 4 */
    // Checking the codes first separates a decoding fault from a classification fault further
    // down.
    ASSERT_EQ(peldenNvEnc(code10), 10u);
    ASSERT_EQ(peldenNvEnc(code20), 20u);
    Start(One("Drevan", 0x20000, Regs(code10)));
    int b = -1, a = -1, n = -1;
    IsBufferedFlash(&b);
    IsATBufferedFlash(&a);
    IsNonBufferedFlash(&n);
    // Three answers of 0 add up to 0; if one variable kept its -1 beside two zeros, the sum would
    // be -1.
    EXPECT_EQ(b + a + n, 0);
    Restart(One("Drevan", 0x20000, Regs(code20)));
    IsBufferedFlash(&b);
    IsATBufferedFlash(&a);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(a, 1);
}

TEST_F(FlashPart, PageSizeAndAddressConversion) {
    Start(One("Bresk", 0x20000, Regs(0x00000003)));
    EXPECT_EQ(nvram_BufferedFlashPageSize(), 264);
    // Pages of 264 bytes lie 512 bytes apart in physical addresses. Logical 0x108 is 264, the
    // start of page 1, so it maps to 0x200. Logical 0x200 is 248 bytes into page 1 and maps to
    // 0x200 + 0xF8 = 0x2F8. Back again, physical 0x1000 is page 8, and 8 * 264 = 0x840.
    EXPECT_EQ(FlashLogicalToPhysicalAddress(0x108), 0x200);
    EXPECT_EQ(FlashLogicalToPhysicalAddress(0x200), 0x2F8);
    EXPECT_EQ(FlashPhysicalToLogicalAddress(0x1000), 0x840);
    // With bit 30 set the Ombrix part reports 4096-byte pages, and the address passes through
    // unchanged.
    Restart(One("Ombrix", 0x20000, Regs(0x40000000 | 0x01000000)));
    EXPECT_EQ(nvram_BufferedFlashPageSize(), 4096);
    EXPECT_EQ(FlashPhysicalToLogicalAddress(0x1000), 0x1000);
    // Without this read entry the query returns 0 instead of 1, and the page size falls back to
    // 264 on the very part that has just reported 4096.
    record_.kv_read_nic_mem = nullptr;
    int answer = 7;
    EXPECT_EQ(IsATBufferedFlash(&answer), 0);
    EXPECT_EQ(nvram_BufferedFlashPageSize(), 264);
}

TEST_F(FlashPart, ModeReportOfATableFamilyAndAnUnlistedCode) {
    /* Wendrel (Ivrel code) strap 22 with the lockout bit clear */
    Start(One("Ivrel", 0x20000, Regs(0x00400000 | 0x01000000 | 0x00000001)));
    // Reads the register back from the simulated chip, which also shows that the preset arrived
    // there. The code is 16 + 4 + 2 = 22.
    ASSERT_EQ(peldenNvEnc(Reg(0x7014)), 22u);
    EXPECT_EQ(nvram_showMode(), 0);
    EXPECT_EQ(CapturedConsole(), "Current mode: New NVRAM Access, Auto\r\n"
                                 "device: Flash - AT45DB011D (with buffer) - 1 Mbit (auto)"
                                 ", Lockout Disable\n\r\n");
    // The next check compares the whole console text, so nothing from the previous bench may
    // remain in it.
    CapturedConsole().clear();
    Restart(One("Kirrow", 0x20000));
    EXPECT_EQ(util_showNVRAMmode(), 0);
    EXPECT_EQ(CapturedConsole(),
              "Current mode: New NVRAM Access, Auto\r\ndevice: EEPROM - 400KHz\r\n");
    CapturedConsole().clear();
    Restart(One("Bresk", 0x20000));
    // The report takes this cached size in bytes and prints it in Kbytes: 0x8000 / 1024 = 32.
    Cur()->nvramSize = 0x8000;
    EXPECT_EQ(util_showNVRAMmode(), 0);
    EXPECT_EQ(CapturedConsole(), "Current Mode: Legacy SEEPROM - 32 Kbytes\r\n");
    CapturedConsole().clear();
    Restart(One("Ulmar", 0x20000, Regs(0x00000002)));
    // Register value 2 decodes to code 1, which has no entry for this chip. The message gives both
    // numbers and the call returns 33.
    EXPECT_EQ(nvram_showMode(), 33);
    EXPECT_NE(CapturedConsole().find("Invalid Pelden flash mode (0x7014=2, Table Enc=1)"),
              std::string::npos);
}

/* ---- sizes ---------------------------------------------------------------- */

TEST_F(FlashPart, SizeWordsOfTheManufacturingBlock) {
    // Sizes are stored in KB, low byte first. The bytes 00 01 at 0xF2 read as 0x0100 = 256 KB, or
    // 0x40000, and the 0x10 at 0xF0 as 16 KB, or 0x4000. Besides returning the NVRAM size, the
    // call records the TPM size and the buffered-flash mark in the current adapter.
    Start(One("Drevan", 0x40000));
    PutNvram(0xF0, {0x10, 0x00, 0x00, 0x01}); /* TPM 16 KB, NVRAM 256 KB */
    EXPECT_EQ(GetSeepromSize(0), 0x40000u);
    EXPECT_EQ(V(Cur()->tpmSize), 0x4000u);
    EXPECT_EQ(V(Cur()->bufferedFlash), 1u);
    /* the cached size is answered without touching the hardware */
    record_.kv_read_fw = nullptr;
    Cur()->nvramSize = 0x40000;
    EXPECT_EQ(GetSeepromSize(0), 0x40000u);

    // A size word of zero gives 0 and a message on Drevan, while UlmarM falls back to 0x10000. The
    // part holds 0x40000 bytes, so that fallback is not the size of the part.
    Restart(One("Drevan", 0x40000));
    PutNvram(0xF0, {0, 0, 0, 0});
    EXPECT_EQ(GetSeepromSize(0), 0u);
    EXPECT_NE(CapturedConsole().find("NVRAM location 0xF0 has NVRAM size = 0x0!\r\n"),
              std::string::npos);
    Restart(One("UlmarM", 0x40000));
    PutNvram(0xF0, {0, 0, 0, 0});
    EXPECT_EQ(GetSeepromSize(0), 0x10000u);
}

// On Sarnet with 0x01000003 or 0x03000001 the answer follows the size word: 40 00 is 64 KB, 00 01
// is 256 KB, and zero stays 0. Eskel answers 0x20000 although its size word says 64 KB, so that
// word does not decide there.
TEST_F(FlashPart, DefaultSizesOfOlderFlashChips) {
    struct Case {
        const char* model;
        uint32_t config1;
        std::vector<uint8_t> sizeWord; /* NVRAM bytes 0xF0 to 0xF3 */
        unsigned expected;
    } cases[] = {
        {"Sarnet", 0x00000003, {0, 0, 0x40, 0}, 0x10000}, /* non-buffered ST part */
        {"Sarnet", 0x01000003, {0, 0, 0x40, 0}, 0x10000}, /* size word: 64 KB */
        {"Sarnet", 0x01000003, {0, 0, 0x00, 0x01}, 0x40000},
        {"Sarnet", 0x03000001, {0, 0, 0x80, 0}, 0x20000}, /* the 0x3000001 rule */
        {"Sarnet", 0x03000001, {0, 0, 0, 0}, 0},
        {"Eskel", 0x00000003, {0, 0, 0x40, 0}, 0x20000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.model) + " " + std::to_string(k.config1));
        Restart(One(k.model, 0x40000, Regs(k.config1)));
        PutNvram(0xF0, k.sizeWord);
        EXPECT_EQ(GetSeepromSize(0), k.expected);
    }
}

// A strap code stands for a fixed size, which an active lockout can lower: Drevan strap 25 gives
// 0x40000, but 0x10000 when the lockout boundary lies there. An EEPROM strap such as code 10
// answers -1.
TEST_F(FlashPart, RawSizesFromTheStrapTables) {
    struct Case {
        const char* model;
        json flash;
        int size;
    } cases[] = {
        {"Drevan", {{"strap", 8}}, 0x20000},
        {"Drevan", {{"strap", 25}}, 0x40000},
        {"Drevan", {{"strap", 25}, {"lockout", true}, {"lockout_boundary", 0x10000}}, 0x10000},
        {"Drevan",
         {{"strap", 28}, {"page_size_code", 5}, {"lockout", true}, {"lockout_boundary", 0x1000}},
         0x800},
        {"Ombrix", {{"strap", 11}}, 0x100000},
        {"Marrin", {{"strap", 2}}, 0x200000},
        {"Ulmar", {{"strap", 18}}, 0x80000},
        {"Gorran", {{"strap", 14}}, 0x20000},
        {"Drevan", {{"strap", 10}}, -1},
        {"Drevan", {{"strap", 12}}, 0x8000}, /* an unlisted code */
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.model) + k.flash.dump());
        // The part is 0x200000 bytes in every case, so the smaller answers cannot simply be the
        // size of the part.
        Restart(One(k.model, 0x200000, {{"flash", k.flash}}));
        EXPECT_EQ(GetRawNvmSeepromSize(Reg(0x7014)), k.size);
        // A size that was found must also be left in the adapter's cached size; after -1 the cache
        // is not checked.
        if (k.size != -1) {
            EXPECT_EQ(V(Cur()->nvramSize), uint32_t(k.size));
        }
    }
    /* a buffered-flash strap without a size */
    Restart(One("Halvane", 0x20000, {{"flash", {{"strap", 15}}}}));
    EXPECT_EQ(GetSeepromSize(1), 0u);
    EXPECT_NE(CapturedConsole().find("Unknown NVRAM type!\r\n"), std::string::npos);
}

// Addresses past the end of a part wrap round to its start, which is what a probe looks for. The
// answer need not be the part size: Drevan strap 7 on 0x200000 bytes and Tessan strap 5 on
// 0x1000000 bytes both give 0x40000.
TEST_F(FlashPart, AliasProbesFindThePartSizeAndPutEveryWordBack) {
    struct Case {
        const char* model;
        uint32_t strap;
        uint32_t partSize;
        int expected;
    } cases[] = {
        {"Drevan", 3, 0x40000, 0x40000},   {"Drevan", 3, 0x80000, 0x80000},
        {"Drevan", 3, 0x100000, 0x100000}, {"Drevan", 7, 0x200000, 0x40000},
        {"Tessan", 5, 0x400000, 0x400000}, {"Tessan", 5, 0x1000000, 0x40000},
        {"Tessan", 9, 0x200000, 0x200000}, {"TessanB0", 45, 0x400000, 0x400000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.model) + " " + std::to_string(k.partSize));
        Restart(One(k.model, k.partSize, {{"flash", {{"strap", k.strap}}}}));
        const uint32_t offsets[] = {0, 0x40000, 0x80000, 0x200000, 0x400000};
        // Only offsets inside the part have a word of their own. The shift binds tighter than the
        // OR, so 0x40000 gets 0xC0DE0040 and 0x400000 gets 0xC0DE0400. Each offset holds a
        // different value, and a word put back in the wrong place shows up.
        for (uint32_t off : offsets)
            if (off < k.partSize)
                PutNvram(off, Word(0xC0DE0000 | off >> 12));
        EXPECT_EQ(GetRawNvmSeepromSize(Reg(0x7014)), k.expected);
        for (uint32_t off : offsets)
            if (off < k.partSize) {
                EXPECT_EQ(Nvram(off, 4), Word(0xC0DE0000 | off >> 12)) << std::hex << off;
            }
    }
}

// The write at 0x400000 fails while the probe is under way. The size is then -1, and the words at
// 0 and 0x40000 must still hold their own, distinct values.
TEST_F(FlashPart, FailedAliasProbePutsBackWhatItChanged) {
    json flash = {{"strap", 5}};
    Start(One("Tessan", 0x1000000,
              {{"flash", flash}, {"faults", {{"nvram_write_fail_at", 0x400000}}}}));
    PutNvram(0, Word(0x11111111));
    PutNvram(0x40000, Word(0x22222222));
    EXPECT_EQ(GetRawNvmSeepromSize(Reg(0x7014)), -1);
    EXPECT_EQ(Nvram(0, 4), Word(0x11111111));
    EXPECT_EQ(Nvram(0x40000, 4), Word(0x22222222));
}

// Each probe has an upper limit: Ysolt reports 1024 for a 4096-byte part, and Eskel with strap 0
// reports 65536 for 0x20000 bytes.
TEST_F(FlashPart, EepromProbesOfSeveralSizes) {
    const std::vector<uint8_t> hwsb = Word(0x0000ABCD); /* Kirrow self-boot header */
    struct Case {
        const char* model;
        uint32_t partSize;
        json extra;
        std::vector<uint8_t> word0;
        unsigned expected;
    } cases[] = {
        {"Kirrow", 256, json::object(), hwsb, 256},
        {"Kirrow", 2048, json::object(), hwsb, 2048},
        {"Ysolt", 512, {{"flash", {{"strap", 8}}}}, Word(0xA5000000), 512},
        {"Ysolt", 4096, {{"flash", {{"strap", 8}}}}, Word(0xA5000000), 1024},
        /* the large probe: an older chip with an EEPROM strap */
        {"Eskel", 8192, Regs(0), Word(0x669955AA), 8192},
        {"Eskel", 4096, Regs(0), Word(0x12345678), 4096},
        {"Eskel", 0x20000, Regs(0), Word(0x12345678), 65536},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.model) + " " + std::to_string(k.partSize));
        Restart(One(k.model, k.partSize, k.extra));
        PutNvram(0, k.word0);
        // The probe writes at offset 64 as well, so a marker there shows whether that word is put
        // back along with word 0.
        PutNvram(64, Word(0x0BADF00D));
        uint64_t slept = clock_.slept();
        EXPECT_EQ(GetSeepromSize(0), k.expected);
        EXPECT_EQ(Nvram(0, 4), k.word0);
        EXPECT_EQ(Nvram(64, 4), Word(0x0BADF00D));
        EXPECT_EQ(V(Cur()->updateFailed), 0u);
        // Only the large probe has its waiting time checked; it must add exactly 100 to the clock.
        if (std::string(k.model) == "Eskel") {
            EXPECT_EQ(clock_.slept() - slept, 100u);
        }
    }
}

// With the write at 64 failing, the size is 0 and updateFailed is set, yet word 0 must already be
// back in place.
TEST_F(FlashPart, EepromProbeWithAFailedWritePutsWordZeroBack) {
    Start(One("Kirrow", 2048, {{"faults", {{"nvram_write_fail_at", 64}}}}));
    PutNvram(0, Word(0x0000ABCD));
    EXPECT_EQ(GetSeepromSize(0), 0u);
    EXPECT_EQ(Nvram(0, 4), Word(0x0000ABCD));
    EXPECT_EQ(V(Cur()->updateFailed), 1u);
}

TEST_F(FlashPart, SizeBurnWritesTheSizeWordsWithACrcOverWhatItWrote) {
    Start(One("Drevan", 0x40000));
    std::vector<uint8_t> head(0x100, 0);
    head[0] = 0x66, head[1] = 0x99, head[2] = 0x55, head[3] = 0xAA;
    /* a TPM area entry (type 8, 0x1000 words) in directory slot 2 */
    head[0x14 + 24 + 4] = 0x08;
    head[0x14 + 24 + 6] = 0x10;
    PutNvram(0, head);
    Cur()->nvramSize = 0x40000;
    EXPECT_EQ(nvSizeBurn(nullptr, -1, -1, 1), 0);
    // The block runs from 0x74 up to 0x100, 140 bytes. The first 136 are data and the last four,
    // from 0xFC, hold their CRC, low byte first.
    std::vector<uint8_t> block = Nvram(0x74, 140);
    EXPECT_EQ(block[0xF0 - 0x74], 16); /* TPM 16 KB */
    EXPECT_EQ(block[0xF2 - 0x74], 0x00);
    EXPECT_EQ(block[0xF3 - 0x74], 0x01); /* NVRAM 256 KB */
    uint32_t crc = ~Q5ComputeCrc32(block.data(), 136, 0xFFFFFFFFu);
    // The cast keeps the top byte unsigned; shifted as an int, a value of 0x80 or more would reach
    // the sign bit.
    EXPECT_EQ(block[136] | block[137] << 8 | block[138] << 16 | uint32_t(block[139]) << 24, crc);
    EXPECT_EQ(V(Cur()->updated), 1u);

    /* a given block: the CRC covers the block as written */
    std::vector<uint8_t> given(140, 0x5A);
    EXPECT_EQ(nvSizeBurn(given.data(), -1, -1, 0), 0);
    block = Nvram(0x74, 140);
    // The size bytes at 0xF0 to 0xF3 keep 0x5A too, so a given block is written without new sizes.
    // Only its last four bytes give way to the CRC.
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 136),
              std::vector<uint8_t>(136, 0x5A));
    crc = ~Q5ComputeCrc32(block.data(), 136, 0xFFFFFFFFu);
    EXPECT_EQ(block[136] | block[137] << 8 | block[138] << 16 | uint32_t(block[139]) << 24, crc);
}

TEST_F(FlashPart, UnalignedRead) {
    Start(One("Drevan"));
    PutNvram(0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    uint32_t out[2] = {};
    // Two words from offset 6 cover bytes 6 to 13, which touch three aligned words, those at 4, 8
    // and 12.
    EXPECT_EQ(ReadFirmwareUnAligned(out, 6, 2), 0);
    const uint8_t* b = reinterpret_cast<uint8_t*>(out);
    // Comparing bytes instead of words keeps the check independent of the byte order of the host.
    EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{6, 7, 8, 9, 10, 11, 12, 13}));
    record_.kv_read_fw = nullptr;
    EXPECT_EQ(ReadFirmwareUnAligned(out, 6, 2), 4);
}
