/*
 * The upgrade road in process: the merge of the controller's head into an
 * image, the anti-rollback record, the ASF table and its SMBus address,
 * and the command's waits, clean-up and result mapping on the simulated
 * library with a fake clock.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "AntiRollback.h"
#include "asf.h"
#include "BootCode.h"
#include "CipherSettings.h"
#include "Cmds.h"
#include "Directory.h"
#include "devaccess_fixture.h"
#include "selfboot.h"
#include "fixtures/FirmwareFiles.h"
#include "fixtures/NvramImageBuilder.h"
#include "test_directory_bench.h"

namespace {

// The header words of an image are big-endian, whereas its CRC words and the anti-rollback record
// are little-endian. These two helpers fit only the former.
void Put32(std::vector<uint8_t>& v, uint32_t at, uint32_t value) {
    NvramPutBe32(v.data() + at, value);
}
uint32_t Get32(const std::vector<uint8_t>& v, uint32_t at) {
    return NvramGetBe32(v.data() + at);
}

nvfix::ImageItem Item(uint8_t type, uint32_t length, uint8_t seed, std::vector<uint8_t> data = {}) {
    nvfix::ImageItem i;
    i.type = type;
    i.length = length;
    i.seed = seed;
    // This must be read before data is moved from below. An item without data gets its content
    // from the seed and a CRC trailer; given data is taken as it stands, so a record or table must
    // already carry its own CRC.
    i.crcTrailer = data.empty();
    i.data = std::move(data);
    return i;
}

} // namespace

/* ---- merge of the controller's head into the image --------------------- */

TEST(UpgradeMerge, ConfigurationWordRule) {
    struct Case {
        uint32_t nv, im;
        uint32_t want;
        bool fileWordsKept;
    } cases[] = {
        {0x12345600, 0xAB000070, 0x12345600, true},  /* controller clear, file set */
        {0x12345650, 0xAB000000, 0x12345600, false}, /* controller set, file clear */
        {0x12345650, 0xAB000020, 0x12345650, false}, /* both set */
        {0x12345601, 0xAB000002, 0x12345601, false}, /* neither */
    };
    // The merged word is the controller's except for the low-byte field. With 0x50 in the
    // controller and nothing in the file, 0x12345650 becomes 0x12345600; with both set it stays
    // 0x12345650. Bits 0x01 and 0x02 do not count as set. Only a clear controller with a set file
    // keeps the file's four words.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nv);
        std::vector<uint8_t> head(NVRAM_HEAD_SIZE, 0x11), image(0x400, 0x22);
        Put32(head, 0xDC, c.nv);
        Put32(image, 0xDC, c.im);
        // Each word carries its own offset and a mark of its side, for example 0xC00000E0 in the
        // head and 0xF00000E0 in the image, so a word copied from the wrong place or the wrong
        // side shows up.
        for (uint32_t at : {0xE0u, 0xE4u, 0xF4u, 0xF8u}) {
            Put32(head, at, 0xC0000000 | at);
            Put32(image, at, 0xF0000000 | at);
        }
        util_mergeLegacyHead(image.data(), head.data(), 0);
        EXPECT_EQ(Get32(image, 0xDC), c.want);
        for (uint32_t at : {0xE0u, 0xE4u, 0xF4u, 0xF8u})
            EXPECT_EQ(Get32(image, at), (c.fileWordsKept ? 0xF0000000 : 0xC0000000) | at);
        /* everything else of 0x14-0x1FF is the controller's, the rest the file's */
        EXPECT_EQ(image[0x14], 0x11);
        EXPECT_EQ(image[0x1FF], 0x11);
        EXPECT_EQ(image[0x13], 0x22);
        EXPECT_EQ(image[0x200], 0x22);
    }
}

TEST(UpgradeMerge, SecondManufacturingBlockOnlyWithMultipleSubsystemIds) {
    std::vector<uint8_t> head(NVRAM_HEAD_SIZE, 0x33), image(0x400, 0x44);
    util_mergeLegacyHead(image.data(), head.data(), 1);
    EXPECT_EQ(image[0x200], 0x33);
    // 0x28B is the last byte of the second block. The next one, 0x28C, is where the boot code
    // starts in the images built here, so the merge must stop before it.
    EXPECT_EQ(image[0x28B], 0x33);
    EXPECT_EQ(image[0x28C], 0x44);
}

/* ---- anti-rollback record ------------------------------------------------ */

class AntiRollback : public ::testing::Test {
  protected:
    std::unique_ptr<DirBench> bench;
    void Open(std::vector<nvfix::ImageItem> items) {
        nvfix::ImageDesc d;
        d.images = std::move(items);
        /* the bench in use goes first: its end takes the library down */
        bench.reset();
        bench.reset(new DirBench(nvfix::Build(d), "Drevan"));
    }
    std::vector<uint8_t> Record() {
        // Takes the record straight from the simulated NVRAM through the fixture's own directory
        // search, so the functions under test do not vouch for themselves.
        nvfix::Entry e;
        EXPECT_TRUE(nvfix::FindEntry(bench->nvram, 0x8E, &e));
        return std::vector<uint8_t>(bench->nvram.begin() + e.offset,
                                    bench->nvram.begin() + e.offset + e.bytes());
    }
};

TEST_F(AntiRollback, CreatedAllZeroThenOneComponentRewritten) {
    Open({Item(0x00, 0x400, 1)});
    ASSERT_EQ(createAntiRollbackDir(), 0);
    EXPECT_EQ(bench->nic[0].updated, 1u);
    std::vector<uint8_t> rec = Record();
    // 32 words of 4 bytes make 128, and the CRC word at offset 128 brings the record to 132.
    ASSERT_EQ(rec.size(), 132u);
    std::vector<uint8_t> zero(128, 0);
    EXPECT_EQ(std::vector<uint8_t>(rec.begin(), rec.begin() + 128), zero);
    EXPECT_EQ(nvfix::Le32(rec, 128), nvfix::StdCrc(zero, 0, 128));
    EXPECT_EQ(nvfix::Check(bench->nvram, true), "");

    size_t writes = bench->WriteCount();
    EXPECT_EQ(createAntiRollbackDir(), 0) << "an existing record is kept";
    EXPECT_EQ(bench->WriteCount(), writes);

    uint32_t pkg[4] = {1, 2, 3, 4};
    ASSERT_EQ(set_min_version_for_component(ARB_PACKAGE, pkg, 4), 0);
    rec = Record();
    // The package version takes words 19 to 22, so word 19 must hold 19 - 18 = 1 and word 22 must
    // hold 4. The other 28 words stay 0, which shows that a set rewrites one component and leaves
    // its neighbours alone.
    for (uint32_t w = 0; w < 32; w++)
        EXPECT_EQ(nvfix::Le32(rec, 4 * w), w >= 19 && w <= 22 ? w - 18 : 0u) << w;
    EXPECT_EQ(nvfix::Le32(rec, 128), nvfix::StdCrc(rec, 0, 128));
    uint32_t out[4] = {};
    EXPECT_EQ(get_min_version_for_component(ARB_PACKAGE, out, 4), 0);
    EXPECT_EQ(out[3], 4u);
}

TEST_F(AntiRollback, ReadsTheComponentsWordsAndRefusesBadArguments) {
    std::vector<uint8_t> rec(132, 0);
    // Each word holds 100 plus its index, so a value read back names the word it came from: 104 to
    // 106 are words 4 to 6.
    for (uint32_t w = 0; w < 32; w++)
        NvramPutLe32(rec.data() + 4 * w, 100 + w);
    Open({Item(0x8E, 132, 0, rec)});
    uint32_t out[4] = {};
    EXPECT_EQ(get_min_version_for_component(ARB_OBR, out, 3), 0);
    EXPECT_EQ(out[0], 104u);
    EXPECT_EQ(out[2], 106u);
    // This component has three words. A buffer for two is refused with 208 instead of being filled
    // in part, the same code as for an unknown component or a null buffer.
    EXPECT_EQ(get_min_version_for_component(ARB_OBR, out, 2), 208);
    EXPECT_EQ(get_min_version_for_component(7, out, 4), 208);
    EXPECT_EQ(get_min_version_for_component(ARB_OBR, nullptr, 3), 208);
    EXPECT_EQ(set_min_version_for_component(ARB_OBR, out, 0), 208);
}

TEST_F(AntiRollback, ShortOrMissingRecord) {
    // The record is one word short of the 128 bytes of versions. That gives 46, while a directory
    // without any record gives 30, so callers can tell a damaged record from one not yet created.
    Open({Item(0x8E, 124, 0, std::vector<uint8_t>(124, 0))});
    uint32_t out[2];
    EXPECT_EQ(get_min_version_for_component(ARB_BOOTCODE_KELMAR, out, 2), 46);
    EXPECT_NE(bench->out.find("Expected at least: 128, Got: 124"), std::string::npos);
    Open({Item(0x00, 0x100, 1)});
    EXPECT_EQ(get_min_version_for_component(ARB_BOOTCODE_KELMAR, out, 2), 30);
}

/* ---- ASF configuration table --------------------------------------------- */

TEST(AsfTable, SizesAndDefaults) {
    /* the tables and the PET record share one built-in community */
    EXPECT_STREQ(KVCFG_PET_DEFAULT_COMMUNITY, "gadwen");
    uint8_t t[ASF_TABLE_MAX_SIZE] = {};
    t[0] = 4;
    t[2] = 0x12;
    EXPECT_EQ(asf_table_size(t), 436u);
    t[0] = 5;
    EXPECT_EQ(asf_table_size(t), 468u);
    // Here the size comes from bytes 2 and 3, big-endian: 0x0228 is 552. Versions 4 and 5 above
    // answered 436 and 468 although the same bytes held 0x1200, so their sizes are fixed by the
    // version.
    t[0] = 7;
    t[2] = 0x02;
    t[3] = 0x28;
    EXPECT_EQ(asf_table_size(t), 552u);
    EXPECT_FALSE(asf_table_fits(t, 500));

    DirBench bench(nvfix::Build(nvfix::ImageDesc()), "Drevan");
    asf_default_data_struct_v6(t);
    EXPECT_EQ(asf_table_size(t), 552u);
    EXPECT_TRUE(asf_crc_ok(t));
    EXPECT_EQ(t[188], 0x0C);
    EXPECT_EQ(t[209], 60);
    EXPECT_EQ(NvramGetBe32(t + 544), 300u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(t + 232)), KVCFG_PET_DEFAULT_COMMUNITY);
    asf_default_data_struct_v5(t);
    EXPECT_TRUE(asf_crc_ok(t));
    EXPECT_STREQ(reinterpret_cast<char*>(t + 232), KVCFG_PET_DEFAULT_COMMUNITY);
    // The buffer still holds the version-5 table with its community text at 232. The 0 found there
    // afterwards shows that the builder does not leave old bytes standing.
    asf_default_data_struct_v4(t);
    EXPECT_TRUE(asf_crc_ok(t));
    /* version 4 keeps its SMBus init list at 232: no community there */
    EXPECT_EQ(t[232], 0);
    EXPECT_EQ(t[188], 0);
    EXPECT_EQ(t[214], 10);
    EXPECT_EQ(t[215], 4);
}

namespace {

/* ASF firmware (INIT, CPU A, CPU B) and a version-6 table. */
std::vector<uint8_t> AsfImage(uint8_t tableAddr, uint8_t manufAddr, uint8_t tableVersion = 6,
                              const char* version = "ASFE 2.10") {
    nvfix::ImageDesc d;
    /* a code image whose third word points at its version text */
    const uint32_t load = 0x08000000;
    // The third word holds 0x08000000 + 16, which leads to offset 16 of this image once the load
    // address is taken off. The text is copied without its terminator and relies on the zero fill,
    // so it must be shorter than the 48 bytes left.
    std::vector<uint8_t> init(0x40, 0);
    NvramPutBe32(init.data(), 0x0C000000);
    NvramPutBe32(init.data() + 8, load + 16);
    memcpy(init.data() + 16, version, strlen(version));
    uint8_t table[ASF_TABLE_MAX_SIZE] = {};
    // This bench lives until the function returns, and the end of a bench takes the library down.
    // AsfImage must therefore run before the caller's own bench exists, as it does when its result
    // is a constructor argument.
    DirBench quiet(nvfix::Build(d), "Drevan");
    if (tableVersion == 6)
        asf_default_data_struct_v6(table);
    else if (tableVersion == 5)
        asf_default_data_struct_v5(table);
    else
        asf_default_data_struct_v4(table);
    table[1] = tableAddr;
    // The default builder had already set the CRC, and changing the address byte made it stale.
    asf_set_crc(table);
    nvfix::ImageItem initItem = Item(0x01, 0x40, 1, init);
    // Must equal the base used for the text pointer above, or the version text cannot be found.
    initItem.load = load;
    d.images = {initItem, Item(0x02, 0x40, 2), Item(0x03, 0x40, 3),
                Item(0x04, asf_table_size(table), 0,
                     std::vector<uint8_t>(table, table + asf_table_size(table)))};
    std::vector<uint8_t> img = nvfix::Build(d);
    // The byte lies in the manufacturing block, 136 bytes from 0x74 up to 0xFB, whose CRC sits at
    // 0xFC. The CRC has to be worked out again or the whole block would count as damaged.
    img[0xAB] = manufAddr;
    uint32_t crc = nvfix::StdCrc(img, 0x74, 136);
    NvramPutLe32(img.data() + 0xFC, crc);
    return img;
}

std::vector<uint8_t> Table(const std::vector<uint8_t>& img) {
    nvfix::Entry e;
    EXPECT_TRUE(nvfix::FindEntry(img, 0x04, &e));
    return std::vector<uint8_t>(img.begin() + e.offset, img.begin() + e.offset + e.bytes());
}

} // namespace

TEST(AsfTable, VersionFiveBecomesSixKeepingItsBytes) {
    DirBench bench(AsfImage(0x42, 0x42, 5), "Drevan");
    std::vector<uint8_t> was = Table(bench.nvram);
    ASSERT_EQ(asf_UpdateCfgVersion(6), 0);
    std::vector<uint8_t> now = Table(bench.nvram);
    ASSERT_EQ(now.size(), 552u);
    EXPECT_EQ(now[0], 6);
    // The first four bytes are left out because they hold the version and the length, which change
    // from 5 and 468 to 6 and 552. The comparison stops at 464, four bytes before the end of the
    // old table.
    EXPECT_EQ(std::vector<uint8_t>(now.begin() + 4, now.begin() + 464),
              std::vector<uint8_t>(was.begin() + 4, was.begin() + 464));
    EXPECT_TRUE(asf_crc_ok(now.data()));
    EXPECT_EQ(NvramGetBe32(now.data() + 544), 0u) << "no timeout beyond the copied bytes";
    size_t writes = bench.WriteCount();
    EXPECT_EQ(asf_UpdateCfgVersion(6), 0) << "a 552-byte version-6 table is left alone";
    EXPECT_EQ(bench.WriteCount(), writes);
}

TEST(AsfTable, VersionFourIsReplacedByTheDefaultOnTheCommandLine) {
    // The table goes in with address 0x42 and comes out with 0, which tells a replaced table from
    // a converted one.
    DirBench bench(AsfImage(0x42, 0x42, 4), "Drevan");
    size_t writes = bench.WriteCount();
    EXPECT_EQ(asf_UpdateCfgVersion(4), 0);
    EXPECT_EQ(bench.WriteCount(), writes) << "a target of 4 writes nothing";
    ASSERT_EQ(asf_UpdateCfgVersion(6), 0);
    std::vector<uint8_t> now = Table(bench.nvram);
    ASSERT_EQ(now.size(), 552u);
    EXPECT_EQ(now[209], 60) << "the default version-6 table";
    EXPECT_EQ(now[1], 0) << "defaults carry no SMBus address";
    EXPECT_TRUE(asf_crc_ok(now.data()));
    EXPECT_EQ(nvfix::Check(bench.nvram, true), "");
}

TEST(AsfTable, VersionThatFitsTheFirmware) {
    struct Case {
        const char* firmware;
        uint32_t flags;
        int want;
    } cases[] = {
        {"ASFE 2.00", 0, 4},         {"ASFE 1.05", 0, 4},     {"ASFE 2.10", 0, 0},
        {"ASFE 2.10", FLAG_NSEG, 5}, {"ASFE 6.01", 0, 6},     {"ASFIPMI 3.01", 0, 0},
        {"ASFIPMI 1.05", 0, 6},      {"IPMILITE 6.00", 0, 0},
    };
    // The image holds a version-6 table in each case, so the answers follow the firmware's version
    // text and not the table found. ASFE 2.10 answers 0 by itself and 5 with FLAG_NSEG, so the
    // flags have to be set before the call.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firmware);
        DirBench bench(AsfImage(0x42, 0x42, 6, c.firmware), "Drevan");
        bench.flags |= c.flags;
        EXPECT_EQ(findasfcfgtablever(), c.want);
    }
    DirBench none(nvfix::Build(nvfix::ImageDesc()), "Drevan");
    EXPECT_EQ(findasfcfgtablever(), 6) << "no ASF firmware yet";
}

TEST(AsfTable, SmbusAddressSync) {
    struct Case {
        uint8_t table, manuf;
        uint8_t wantTable, wantManuf;
    } cases[] = {{0x00, 0x42, 0x42, 0x42}, {0x42, 0x00, 0x42, 0x42}, {0x42, 0x42, 0x42, 0x42}};
    // A zero address takes the value of the other side, whichever side that is. When both hold
    // 0x42 the count must not move, so an equal pair costs no write. The check of the whole image
    // catches a side whose CRC was not renewed.
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.table));
        DirBench bench(AsfImage(c.table, c.manuf), "Drevan");
        size_t writesBefore = bench.WriteCount();
        ASSERT_EQ(util_hasASF(), 1) << bench.out;
        EXPECT_EQ(util_syncSMBaddr(), 0);
        EXPECT_EQ(Table(bench.nvram)[1], c.wantTable);
        EXPECT_EQ(bench.nvram[0xAB], c.wantManuf);
        EXPECT_EQ(nvfix::Check(bench.nvram, true), "");
        if (c.table == c.manuf) {
            EXPECT_EQ(bench.WriteCount(), writesBefore);
        }
    }
}

TEST(AsfTable, FailedSyncWriteIsAFailure) {
    DirBench bench(AsfImage(0x42, 0x00), "Drevan");
    // The table has the address and the manufacturing block lacks it, so the sync must write the
    // block. The write that covers this byte is made to fail, which has to give 18 and mark the
    // controller as failed.
    bench.failWriteAt = 0xAB;
    EXPECT_EQ(util_syncSMBaddr(), 18);
    EXPECT_EQ(bench.nic[0].updateFailed, 1u);
}

/* ---- the command on the simulated library --------------------------------- */

namespace {

nvfix::ImageDesc Board(uint8_t minor) {
    nvfix::ImageDesc d;
    d.bootMinor = minor;
    // The text and the numeric minor are built from the same argument so that they agree whichever
    // of the two the code reads.
    d.bootVersion = "bc 7." + std::to_string(minor) + ".0";
    d.images = {Item(0x00, 0x800, 1)};
    return d;
}

// Points at a string owned by the running test, which must set it back to null before that string
// goes away. Null means that no text triggers the quit.
std::string* g_quitOn = nullptr;

/* Sets the quit flag, as the signal handler would, when a text appears. */
void QuitOnText(uint32_t level, const char* format, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    // This function takes the place of the library's output hook, so it has to collect the text
    // itself or the console checks would find nothing. The trigger is searched for in one message
    // at a time and is not found when split over two.
    CapturedConsole() += buf;
    (void)level;
    if (g_quitOn != nullptr && strstr(buf, g_quitOn->c_str()) != nullptr)
        g_uFlags |= FLAG_QUIT;
}

} // namespace

class UpgradeCommand : public DevAccess {
  protected:
    std::vector<uint8_t> before;

    // This member hides the free function of the same name, which is why the tests of this class
    // write ::Board for the image description.
    void Board(const std::vector<uint8_t>& nvram, nlohmann::json flash = nlohmann::json::object()) {
        nlohmann::json bench = One("Drevan", uint32_t(nvram.size()));
        WriteFile("nvram.bin", nvram);
        bench["controllers"][0]["nvram"]["file"] = Path("nvram.bin");
        if (!flash.empty())
            bench["controllers"][0]["flash"] = flash;
        Start(bench);
        before = nvram;
        // Drops whatever head information Start left cached, so that the command has to fetch it
        // itself, as a fresh run would.
        Cur()->eepromInfoState = 0;
    }
    std::string File(const std::vector<uint8_t>& image) {
        WriteFile("bc.bin", image);
        return Path("bc.bin");
    }
    // The words are taken by value, so argv points into copies that live through the call and may
    // be changed by the command. The first word is the command's own name.
    int Run(std::vector<std::string> words) {
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(&w[0]);
        return CmdUpgfrm(int(argv.size()), argv.data());
    }
    std::vector<uint8_t> All() { return Nvram(0, uint32_t(before.size())); }
};

TEST_F(UpgradeCommand, LockedFlashGivesSixProbesFiveSecondsApartAndRestoresTheRegister) {
    Board(nvfix::Build(::Board(10)), {{"strap", 8}, {"status", 0x0C}});
    // A nonzero value, so that leaving the register cleared cannot pass for restoring it.
    uint32_t reg = 0x00000123;
    ASSERT_EQ(KvapiWriteNicMem(Handle(), KV_SPACE_REGISTERS, 0x6808, reg, "t"), KV_OK);
    // Taken after the set-up, so that only the command's own sleeping counts. The check divides by
    // 5000 without remainder: 30000 ms of waits plus up to 4999 ms of settling still give 6.
    uint64_t slept = clock_.slept();
    EXPECT_EQ(Run({"upgrade", "-bc", File(nvfix::Build(::Board(12)))}), 203);
    EXPECT_NE(CapturedConsole().find("Upgrade failed. Write protect or System Lockdown is "
                                     "enabled.\n"),
              std::string::npos);
    /* six 5-second waits, besides the probes' own settling sleeps */
    EXPECT_EQ((clock_.slept() - slept) / 5000, 6u);
    EXPECT_EQ(Reg(0x6808), reg);
    EXPECT_EQ(All(), before);
}

TEST_F(UpgradeCommand, QuitDuringTheUpgradeStopsBeforeTheBootCodeIsWritten) {
    Board(nvfix::Build(::Board(10)));
    std::string trigger = "Upgrading bootcode from";
    g_quitOn = &trigger;
    // Hooked in after Board, so the messages of the start-up do not pass through it.
    record_.Output = QuitOnText;
    std::vector<uint8_t> file = nvfix::Build(::Board(12));
    int rc = Run({"upgrade", "-bc", File(file)});
    g_quitOn = nullptr;
    EXPECT_EQ(rc, 12);
    /* the anti-rollback record went in before; header and boot code did not */
    std::vector<uint8_t> after = All();
    EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 0x14),
              std::vector<uint8_t>(before.begin(), before.begin() + 0x14));
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 0x28C, after.begin() + 0x28C + 0x800),
              std::vector<uint8_t>(before.begin() + 0x28C, before.begin() + 0x28C + 0x800));
    // Quitting is not a failed write, so the mark that asks for a restore must stay clear.
    EXPECT_EQ(Cur()->updateFailed, 0u);
}

TEST_F(UpgradeCommand, MarksOfAnEarlierCommandDoNotTurnARefusalInto18) {
    Board(nvfix::Build(::Board(10)));
    Cur()->updated = 1;
    Cur()->updateFailed = 1;
    EXPECT_EQ(Run({"upgrade", "-bc", File(nvfix::Build(::Board(10)))}), 35);
    EXPECT_EQ(Cur()->updated, 1u) << "the earlier marks are kept for the quit step";
    EXPECT_EQ(Cur()->updateFailed, 1u);
}

/* ---- the boot-code programmer over an in-memory controller ------------- */

namespace {

/* Programs file over the bench's NVRAM; the bench's log shows the plan. */
int Program(DirBench& bench, std::vector<uint8_t> file) {
    // The head copy is refreshed and the cached information dropped first, since a test may have
    // changed the NVRAM directly. The file comes by value, so the merge of the controller's head
    // alters this copy and the caller can still compare against the original bytes.
    bench.RefreshHead();
    bench.nic[0].eepromInfoState = 0;
    return ProgramBootCode(file.data(), uint32_t(file.size()), 0, 0, 0);
}

} // namespace

TEST(BootCodeProgrammer, FailedSmbusSyncAfterTheBootCodeEndsAs18) {
    std::vector<uint8_t> nv = AsfImage(0x42, 0x00);
    nvfix::ImageDesc f = Board(12);
    std::vector<uint8_t> file = nvfix::Build(f);
    int lastWrite = 0;
    {
        // A trial run on the same NVRAM and file finds out how many writes the plan takes. Its
        // scope ends before the second bench is made, because only one may hold the library at a
        // time.
        DirBench dry(nv, "Drevan");
        dry.nic[0].bufferedFlash = 1;
        ASSERT_EQ(Program(dry, file), 0) << dry.out;
        std::vector<NvCall> w = dry.Writes();
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.back().offset, 0x74u) << "the sync rewrites the manufacturing block last";
        lastWrite = int(w.size());
    }
    DirBench bench(nv, "Drevan");
    bench.nic[0].bufferedFlash = 1;
    // The number of writes is also the number of the last call, counted from 1, so exactly the
    // final sync write fails. The boot code is in place by then, yet the result must be 18 and OK
    // must not be printed.
    bench.failWriteCall = lastWrite;
    EXPECT_EQ(Program(bench, file), 18) << bench.out;
    EXPECT_EQ(bench.nic[0].updateFailed, 1u);
    EXPECT_EQ(bench.out.find("\r\nOK\r\n"), std::string::npos);
}

TEST(BootCodeProgrammer, HeadWrittenAfterAMovedBootCodeStaysBelowTheImageBase) {
    DirBench bench(nvfix::Build(Board(10)), "Drevan");
    bench.nic[0].bufferedFlash = 1;
    nvfix::ImageDesc f = Board(12);
    f.bootOffset = 0x300; /* the file's boot code sits above the controller's base */
    std::vector<uint8_t> file = nvfix::Build(f);
    ASSERT_EQ(Program(bench, file), 0) << bench.out;
    bool headSeen = false;
    for (const NvCall& c : bench.Writes())
        if (c.offset == 0) {
            headSeen = true;
            // With the file's base of 0x300 taken for the length, the head write would run 0x74
            // bytes past 0x28C and spoil the boot code already written there.
            EXPECT_LE(c.words * 4, 0x28Cu) << "the head write must not reach the boot code";
        }
    EXPECT_TRUE(headSeen);
    EXPECT_EQ(nvfix::Check(bench.nvram, true), "");
    // The same 0x800 bytes, read at 0x300 in the file and found at the controller's own base in
    // NVRAM.
    EXPECT_EQ(
        std::vector<uint8_t>(bench.nvram.begin() + 0x28C, bench.nvram.begin() + 0x28C + 0x800),
        std::vector<uint8_t>(file.begin() + 0x300, file.begin() + 0x300 + 0x800));
}

TEST(BootCodeProgrammer, WritePlansByNvramKind) {
    struct Case {
        bool flash;
        size_t planWrites;
    } cases[] = {{true, 1}, {false, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flash);
        DirBench bench(nvfix::Build(Board(10)), "Drevan");
        bench.nic[0].bufferedFlash = c.flash;
        /* the anti-rollback record exists already */
        ASSERT_EQ(createAntiRollbackDir(), 0);
        // The mark and the log left by creating the record are cleared, so that only the
        // programmer's writes are counted: one on buffered flash, three otherwise.
        bench.nic[0].updated = 0;
        bench.ClearLog();
        ASSERT_EQ(Program(bench, nvfix::Build(Board(12))), 0) << bench.out;
        EXPECT_EQ(bench.WriteCount(), c.planWrites);
        EXPECT_EQ(nvfix::Check(bench.nvram, true), "");
    }
}

TEST(BootCodeProgrammer, CorruptedManufacturingBlockWritesNothing) {
    /* a chip without the anti-rollback record, so nothing is written first */
    nvfix::ImageDesc d = Board(10);
    d.manufII = false;
    d.breaks = nvfix::BREAK_MANUF_CRC;
    DirBench bench(nvfix::Build(d), "Gorran");
    bench.nic[0].bufferedFlash = 1;
    std::vector<uint8_t> was = bench.nvram;
    nvfix::ImageDesc f = Board(12);
    f.manufII = false;
    /* the version reader finds no head copy (4, as every step whose head
     * cannot be taken) before the residue check (29) would; either way
     * nothing is written */
    int rc = Program(bench, nvfix::Build(f));
    EXPECT_TRUE(rc == RC_NVRAM_READ || rc == 29) << rc << bench.out;
    EXPECT_EQ(bench.WriteCount(), 0u);
    EXPECT_EQ(bench.nvram, was);
}

namespace {

/* A hardware self-boot file in NVRAM byte order: header words, then code. */
std::vector<uint8_t> HwImage(uint32_t version, uint32_t macLow, uint32_t config) {
    hw_sb_base h = {};
    h.w[0] = HW_SB_MAGIC;
    // The version takes the five bits from 22 up, so it must stay below 32 or it would run into
    // bit 27. Version 3 gives 0x08C00000 before the configuration bits are added.
    h.w[1] = 1u << 27 | version << 22 | (config & 0x3);
    h.w[2] = config & 0x00FFFFFF;
    h.w[3] = config;
    h.w[4] = 0x0210;
    h.w[5] = macLow;
    h.w[7] = config ^ 0x5A5A;
    // Comes after the words are filled in, because the parities are worked out over their
    // contents, and before the conversion, because it expects host order.
    hw_sb_setParity(&h);
    std::vector<uint8_t> b(256, 0);
    for (uint32_t w = 0; w < 8; w++)
        NvramPutBe32(b.data() + 4 * w, h.w[w]);
    // The filler depends on the version: byte 32 is 64 in version 2 and 80 in version 3. Code left
    // over from the old image is thus seen in the comparison.
    for (uint32_t i = 32; i < b.size(); i++)
        b[i] = uint8_t(version * 16 + i);
    return b;
}

} // namespace

TEST_F(UpgradeCommand, HardwareSelfBootKeepsTheControllersHeader) {
    std::vector<uint8_t> nv = HwImage(2, 0xA7F10001, 0x1234);
    nv.resize(0x20000, 0xFF);
    nlohmann::json bench = One("Kirrow", uint32_t(nv.size()));
    WriteFile("nvram.bin", nv);
    bench["controllers"][0]["nvram"]["file"] = Path("nvram.bin");
    Start(bench);
    std::vector<uint8_t> file = HwImage(3, 0xBBBBBBBB, 0x5678);
    WriteFile("hw.bin", file);
    EXPECT_EQ(Run({"upgrade", "-bc", Path("hw.bin")}), 0) << CapturedConsole();
    std::vector<uint8_t> now = Nvram(0, 256);
    EXPECT_EQ((NvramGetBe32(now.data() + 4) >> 22) & 0x1F, 3u) << "the file's image version";
    // Words 3 to 7 must be the controller's, so the address word stays 0xA7F10001 and does not
    // become the file's 0xBBBBBBBB. Since the header now mixes both sources, the file's parities
    // no longer fit it.
    for (uint32_t w = 3; w <= 7; w++)
        EXPECT_EQ(NvramGetBe32(now.data() + 4 * w), NvramGetBe32(nv.data() + 4 * w)) << w;
    EXPECT_EQ(std::vector<uint8_t>(now.begin() + 32, now.end()),
              std::vector<uint8_t>(file.begin() + 32, file.end()));
    EXPECT_EQ(hw_sb_verifyEepromContent(0), 0) << "parities recomputed";

    /* the same version again is refused on the command line */
    Cur()->eepromInfoState = 0;
    EXPECT_EQ(Run({"upgrade", "-bc", Path("hw.bin")}), 35);
    EXPECT_NE(CapturedConsole().find("Upgrading from v3 to v3\n"), std::string::npos);
}

/* What counts as a file of boot code alone, judged on a controller with
 * NVRAM. */
TEST_F(UpgradeCommand, BootCodeOnlyFiles) {
    Board(nvfix::Build(::Board(10)));
    std::vector<uint8_t> hw = HwImage(3, 0xA7F10001, 0x1234);
    hw.resize(1024, 0);
    std::vector<uint8_t> hwBroken = hw;
    hwBroken[5] ^= 0x10; /* a parity group no longer matches */
    nvfix::ImageDesc typeOnly;
    nvfix::ImageItem unused = Item(0x00, 0x800, 1);
    unused.emptyEntry = true;
    typeOnly.images = {unused};
    std::vector<uint8_t> empty = nvfix::Build(nvfix::ImageDesc());
    // The cut file ends at 0xFF, one byte before the end of the CRC word at 0xFC, so its head is
    // incomplete. A directory entry that has a type but no length does not count as an image, and
    // such a file still passes.
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        int rc;
    } cases[] = {
        {"hardware self-boot", hw, 0},
        {"hardware self-boot, bad parity", hwBroken, 75},
        {"software self-boot", fwfix::SwSelfBoot(5, 1, 1, 0), 0},
        {"NVRAM image, empty directory", empty, 0},
        {"NVRAM image, entry with a type and no length", nvfix::Build(typeOnly), 0},
        {"NVRAM image with an image in its directory", nvfix::Build(::Board(10)), 26},
        {"NVRAM image cut inside its head",
         std::vector<uint8_t>(empty.begin(), empty.begin() + 0xFF), 75},
        {"self-boot II, kept in OTP", fwfix::SelfBootIIFile(5, 1, 1, 1, {}, {}, {}), 75},
        {"no boot code", std::vector<uint8_t>(64, 0x5A), 75},
    };
    for (const Case& c : cases) {
        CapturedConsole().clear();
        EXPECT_EQ(IsBootCodeOnlyFile(c.file.data(), uint32_t(c.file.size())), c.rc) << c.name;
        // The message belongs to 26 alone; 75 is returned without any output, which leaves the
        // wording to the caller.
        EXPECT_EQ(CapturedConsole(), c.rc == 26 ? "Incorrect NVRAM file format.\r\n" : "")
            << c.name;
    }
}

/* ---- RV checksum of the legacy VPD ------------------------------------- */

namespace {

/* Offset of the RV checksum byte in the VPD area (NVRAM offset). */
uint32_t RvByte(const std::vector<uint8_t>& nv) {
    // The checksum follows the two letters and a length byte, hence the 3. The first match wins,
    // so the letters must not appear earlier in the VPD text. A 0 can mean not found because a
    // real result is at least 0x103.
    for (uint32_t at = 0x100; at + 3 < 0x200; at++)
        if (nv[at] == 'R' && nv[at + 1] == 'V')
            return at + 3;
    return 0;
}
// Both ends are included, so a range that ends at the checksum byte sums to 0 modulo 256 when it
// balances.
uint8_t Sum8(const std::vector<uint8_t>& nv, uint32_t from, uint32_t through) {
    uint8_t s = 0;
    for (uint32_t i = from; i <= through; i++)
        s = uint8_t(s + nv[i]);
    return s;
}

/* A legacy image whose VPD checksum balances from the read-only tag (the
 * older rule). */
std::vector<uint8_t> OlderRuleVpd() {
    std::vector<uint8_t> img = nvfix::Build(nvfix::ImageDesc());
    uint32_t rv = RvByte(img);
    uint32_t tag = 0x100;
    while (tag < rv && img[tag] != 0x90)
        tag++;
    EXPECT_TRUE(rv != 0 && tag < rv);
    // Taking the present sum off the checksum byte brings the range to 0. With a sum of 0x37 and a
    // byte of 0x10 the new byte is 0xD9, modulo 256.
    img[rv] = uint8_t(img[rv] - Sum8(img, tag, rv));
    // The bytes before the tag must not add up to 0 themselves, or the image would satisfy both
    // rules and there would be nothing to rewrite.
    EXPECT_NE(Sum8(img, 0x100, rv), 0);
    return img;
}

} // namespace

TEST(VpdChecksum, BalancedFromTheReadOnlyTagIsRewrittenOverTheWholeArea) {
    DirBench bench(OlderRuleVpd(), "Drevan");
    // With 0 the older balance is accepted and nothing is written; only the call with 1 rewrites
    // the checksum.
    EXPECT_EQ(util_vpdchksumupdate(0), 0);
    EXPECT_EQ(bench.WriteCount(), 0u);
    EXPECT_EQ(util_vpdchksumupdate(1), 0);
    std::vector<NvCall> w = bench.Writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].offset, 0x100u);
    // 64 words are 256 bytes, 0x100 to 0x1FF.
    EXPECT_EQ(w[0].words, 64u) << "only the VPD area is written";
    uint32_t rv2 = RvByte(bench.nvram);
    ASSERT_NE(rv2, 0u);
    EXPECT_EQ(Sum8(bench.nvram, 0x100, rv2), 0);
    EXPECT_EQ(bench.nic[0].updated, 1u);

    /* now balanced over the whole area: nothing more to write */
    bench.RefreshHead();
    bench.nic[0].updated = 0;
    EXPECT_EQ(util_vpdchksumupdate(1), 0);
    EXPECT_EQ(bench.WriteCount(), 1u);
}

/* Word 0 tells a self-boot image from the legacy layout: unread, it stops
 * the rewrite before anything lands on what may be a self-boot image. */
TEST(VpdChecksum, AnUnreadableFirstWordWritesNothing) {
    DirBench bench(OlderRuleVpd(), "Drevan");
    bench.failReadAt = 0;
    EXPECT_EQ(util_vpdchksumupdate(1), RC_NVRAM_READ);
    EXPECT_EQ(bench.WriteCount(), 0u);
}

TEST(BootCodeProgrammer, BootOffsetOnPagedFlashIsStoredPhysical) {
    struct Case {
        uint32_t reg7014;
        // Pages of 264 bytes start at multiples of 512 in the physical address. 0x28C is 652,
        // which is page 2 and byte 124, so 2 * 512 + 124 = 0x47C. 0x200 is page 1 and byte 248,
        // which gives 0x2F8.
        uint32_t logical, stored;
        int converted;
    } cases[] = {
        {0x51000001, 0x28C, 0x47C, 1}, /* strap 6, page size code 5: 264 bytes */
        {0x51000001, 0x200, 0x2F8, 1},
        {0x00000000, 0x28C, 0x28C, 0}, /* not such a part */
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logical);
        DirBench bench(nvfix::Build(nvfix::ImageDesc()), "Drevan");
        bench.regs[0x7014] = c.reg7014;
        std::vector<uint8_t> image(0x400, 0);
        NvramPutBe32(image.data(), 0x669955AA);
        NvramPutBe32(image.data() + 12, c.logical);
        EXPECT_EQ(CheckBufferFlashOffset(image.data()), c.converted);
        EXPECT_EQ(NvramGetBe32(image.data() + 12), c.stored);
        if (c.converted) {
            // The offset word lies within the first 16 bytes, so changing it means a new CRC at
            // 16. The unconverted case is not checked, as its image was built without a CRC.
            EXPECT_EQ(nvfix::Le32(image, 16), nvfix::StdCrc(image, 0, 16));
        }
    }
}

/* The record's boot-code minimum gates the programmer: below it nothing is
 * written; at it the upgrade goes on. */
TEST(BootCodeProgrammer, BootCodeBelowTheRecordsMinimumIsRefused) {
    struct Case {
        uint8_t minor;
        int result;
    } cases[] = {{11, 35}, {12, 0}, {13, 0}};
    // The controller runs 7.10, so 7.11 would be an upgrade and its refusal can only come from the
    // record's minimum. 7.12 shows that the minimum itself is allowed.
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.minor));
        DirBench bench(nvfix::Build(Board(10)), "Drevan");
        ASSERT_EQ(createAntiRollbackDir(), 0);
        uint32_t minimum[2] = {7, 12};
        ASSERT_EQ(set_min_version_for_component(ARB_BOOTCODE_KELMAR, minimum, 2), 0);
        // Copied after the record is written, so the comparison covers the programmer's work only.
        std::vector<uint8_t> was = bench.nvram;
        EXPECT_EQ(Program(bench, nvfix::Build(Board(c.minor))), c.result) << bench.out;
        EXPECT_NE(bench.out.find("Minimum version for Bootcode Kelmar: 7.12\r\n"),
                  std::string::npos)
            << bench.out;
        if (c.result == 35) {
            EXPECT_NE(bench.out.find("Bootcode version 7.11 does not meet minimum requirement "
                                     "7.12\n"),
                      std::string::npos)
                << bench.out;
            EXPECT_TRUE(bench.nvram == was) << "nothing written";
        } else {
            EXPECT_EQ(bench.nvram[0x97], c.minor);
            EXPECT_EQ(nvfix::Check(bench.nvram, true), "");
        }
    }
}
