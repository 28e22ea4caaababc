/*
 * ASF, IPMI and management-port firmware end to end: "upgrade -asf" and
 * "upgrade -smq" of container files from the fixture builder against
 * simulated controllers, the NVRAM left behind checked with the builder's
 * own layout of the segmented images and configuration records.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "CipherSettings.h"
#include "Harness.h"
#include "TestKey.h"
#include "fixtures/FirmwareFiles.h"
#include "fixtures/NvramImageBuilder.h"

using nlohmann::json;

namespace {


// CPU A's image loads at kStart on each chip. INIT and CPU B load at kCpuBLoad on chips with
// olderCpus and at kStart on the others.
const uint32_t kStart = 0x08000000;
const uint32_t kCpuBLoad = 0xC0034000;
// Bits 23 and 22 of an entry's word1. The type 1 entry carries one of them to name the CPU that
// runs INIT; types 2 and 3 carry neither.
const uint32_t kCpuAFlag = 0x800000, kCpuBFlag = 0x400000;

/* The three images of one firmware version (INIT, CPU A, CPU B). */
struct Firmware {
    // The index plus one is the entry type in NVRAM: 0 goes to type 1, 1 to type 2 and 2 to type
    // 3. The container and asfprg take the images in the same order.
    std::vector<uint8_t> images[3];
    // Each image gets its own seed, 16 apart, so that swapped images can be told from each other:
    // seed 7 gives 7, 23 and 39.
    explicit Firmware(const std::string& version, uint8_t seed = 1) {
        for (int i = 0; i < 3; i++)
            images[i] = fwfix::SegmentedImage(version, uint8_t(seed + 16 * i));
    }
};

// Both the board's layout and the layout expected afterwards follow from these fields, so a wrong
// value for a model would mislead both sides of a comparison.
struct Chip {
    const char* model;
    bool olderCpus; /* CPU B and INIT on CPU B; else one CPU */
    bool paged;     /* the default strap of the chip: 264-byte pages */
};

// Board or ApeBoard writes the NVRAM and the bench, File writes the file to program, and after the
// run Nvram, EntryBytes and ExpectImages look at the result. before and paged describe the latest
// board, so expectations have to be checked before the next one is built.
class MgmtE2E : public ::testing::Test {
  protected:
    ScratchDir dir;
    std::vector<uint8_t> before;
    // Board records the page layout here and ExpectImages hands it to the NVRAM check, because the
    // same image is judged differently with 264-byte pages.
    bool paged = false;

    /* A board holding the installed firmware and the type-4 entry. */
    std::string Board(const Chip& chip, const Firmware& installed, const std::vector<uint8_t>& cfg,
                      json extra = json::object()) {
        nvfix::ImageDesc d;
        d.manufII = false;
        d.atFlash264 = paged = chip.paged;
        // INIT and CPU B share this load address, and the flag given to INIT below names the CPU
        // that matches it.
        uint32_t b = chip.olderCpus ? kCpuBLoad : kStart;
        d.images = {nvfix::DataImage(0x01, nvfix::SegmentedEntry(installed.images[0]), b,
                                     chip.olderCpus ? kCpuBFlag : kCpuAFlag),
                    nvfix::DataImage(0x02, nvfix::SegmentedEntry(installed.images[1]), kStart),
                    nvfix::DataImage(0x03, nvfix::SegmentedEntry(installed.images[2]), b)};
        // An empty cfg builds a board without a type 4 entry, rather than one with an entry of no
        // length.
        if (!cfg.empty())
            d.images.push_back(nvfix::DataImage(0x04, cfg));
        before = nvfix::Build(d);
        WriteFile(dir.file("nvram.bin"), Bytes(before));
        json c = Controller(chip.model, "tsim0", "02A7F1000001");
        c["nvram"] = {{"file", "nvram.bin"}, {"size", before.size()}};
        // This replaces whole top-level settings, so an extra with its own nvram object would lose
        // the file and size set above. The tests pass nothing but faults here.
        c.update(extra);
        return WriteBench(dir, {{"controllers", {c}}, {"call_log", "calls.log"}});
    }
    // Each call writes the same fw.bin, so a path returned earlier then names the newer contents.
    // A test that needs two files at once has to name the second itself.
    std::string File(const std::vector<uint8_t>& file) {
        WriteFile(dir.file("fw.bin"), Bytes(file));
        return dir.file("fw.bin");
    }
    std::vector<uint8_t> Nvram() { return Vec(ReadFile(dir.file("nvram.bin"))); }
    // Fills e and returns the entry's whole stored length. A missing entry gives an empty vector,
    // which makes a comparison with expected bytes fail instead of reading from an offset that was
    // never set.
    std::vector<uint8_t> EntryBytes(const std::vector<uint8_t>& img, uint8_t type,
                                    nvfix::Entry* e) {
        if (!nvfix::FindEntry(img, type, e))
            return {};
        return std::vector<uint8_t>(img.begin() + e->offset, img.begin() + e->offset + e->bytes());
    }
    /* A Drevan whose entry 0x0D holds an image of version 1.0.0.0, signed
     * by sign, in a reserve of 4 KiB. */
    std::string ApeBoard(fwfix::SignFn sign) {
        const uint8_t older[4] = {1, 0, 0, 0};
        nvfix::ImageDesc d;
        d.images = {nvfix::DataImage(
            0x0D, nvfix::ApeEntry(fwfix::ApeFile(7, 17, 3, older, 0x900, sign, nullptr), 0x1000),
            7)};
        before = nvfix::Build(d);
        WriteFile(dir.file("nvram.bin"), Bytes(before));
        json c = Controller("Drevan", "tsim0", "02A7F1000001");
        c["nvram"] = {{"file", "nvram.bin"}, {"size", before.size()}};
        return WriteBench(dir, {{"controllers", {c}}, {"call_log", "calls.log"}});
    }
    /* Types 1-3 are the file's images laid out, at the chip's CPUs. */
    void ExpectImages(const std::vector<uint8_t>& after, const Firmware& fw, bool olderCpus) {
        EXPECT_EQ(nvfix::Check(after, false, paged), "");
        const uint32_t b = olderCpus ? kCpuBLoad : kStart;
        const uint32_t loads[3] = {b, kStart, b};
        const uint32_t flags[3] = {olderCpus ? kCpuBFlag : kCpuAFlag, 0, 0};
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(i + 1);
            nvfix::Entry e;
            // EntryBytes has to come first because it fills e, whose load address and flags are
            // checked next.
            EXPECT_EQ(EntryBytes(after, uint8_t(i + 1), &e), nvfix::SegmentedEntry(fw.images[i]));
            EXPECT_EQ(e.load, loads[i]);
            // The mask leaves the other bits of word1 out of the comparison; just the two CPU
            // flags are settled by the chip.
            EXPECT_EQ(e.word1 & (kCpuAFlag | kCpuBFlag), flags[i]);
        }
    }
};

const Chip kDunmar = {"Dunmar", true, true};
const Chip kFendry = {"Fendry", false, true};
const Chip kGorran = {"Gorran", false, false};

// The argument order differs from the builder's, which takes the code type before the family. The
// version is the container's own text and is not taken from fw, so a test can pair an old
// container version with newer images.
std::vector<uint8_t> Asf(uint8_t cfg, uint8_t family, const std::string& version,
                         const Firmware& fw, uint8_t codeType = 0, uint8_t media = 3) {
    return fwfix::MgmtContainer("ASF\x1A", cfg, codeType, family, media, version, fw.images);
}
// Family comes last here, with the 4 that a Gorran accepts as its default, so that most callers
// need not name it.
std::vector<uint8_t> Smq(uint8_t cfg, const std::string& version, const Firmware& fw,
                         uint8_t family = 4) {
    return fwfix::MgmtContainer("SMQ\x1A", cfg, 0, family, 3, version, fw.images);
}

} // namespace

TEST_F(MgmtE2E, AsfImagesGoInAtEachChipClassesCpus) {
    for (const Chip& chip : {kDunmar, kFendry}) {
        SCOPED_TRACE(chip.model);
        Firmware installed("TLVN ASF v2.05"), next("TLVN ASF v2.10", 7);
        std::vector<uint8_t> table = nvfix::AsfTable(5, 0);
        std::string bench = Board(chip, installed, table);
        // Each chip class takes its own family number. Family 1 on a Dunmar is refused with 22, as
        // the next test shows, so one number could not serve both chips.
        uint8_t family = chip.olderCpus ? 0 : 1;
        RunResult r = RunNicflash(
            bench, {"tsim0", "upgrade", "-asf", File(Asf(5, family, "TLVN ASF v2.10", next))});
        EXPECT_EQ(r.status, 95) << r.out;
        // One string holds the three messages, which fixes the order of erasing: CPU B, CPU A,
        // then INIT.
        EXPECT_NE(r.out.find("Erase ASF CPU B...\r\nErase ASF CPU A...\r\nErase ASF INIT...\r\n"),
                  std::string::npos);
        std::vector<uint8_t> after = Nvram();
        ExpectImages(after, next, chip.olderCpus);
        nvfix::Entry e;
        /* a table of the firmware's version stays, its SMBus address taken
         * from the manufacturing block */
        EXPECT_EQ(EntryBytes(after, 0x04, &e), nvfix::AsfTable(5, after[0xAB]));

        // The program's own check and directory listing then run on the NVRAM just written, so the
        // result is judged by the program as well as by the fixture's layout.
        RunResult crc = RunNicflash(bench, {"tsim0", "crc", "-skipfix"});
        EXPECT_EQ(crc.status, 0) << crc.out;
        EXPECT_EQ(crc.out.find("Failed"), std::string::npos) << crc.out;
        RunResult d = RunNicflash(bench, {"tsim0", "dir"});
        EXPECT_EQ(d.status, 0) << d.out;
    }
}

TEST_F(MgmtE2E, AsfTableCreatedConvertedOrRefused) {
    Firmware installed("TLVN ASF v2.05"), next("TLVN ASF v2.10", 7);
    struct Refusal {
        const char* what;
        std::vector<uint8_t> cfg;
        std::vector<uint8_t> file;
        int status;
        const char* text;
    };
    // Byte 0 of a table is its version. The other bytes, the checksum included, stay those of a
    // version 5 table.
    std::vector<uint8_t> v3 = nvfix::AsfTable(5, 0);
    v3[0] = 3;
    std::vector<uint8_t> cut = Asf(5, 0, "TLVN ASF v2.10", next);
    /* CPU B's header would run past the file's end */
    fwfix::PutLe32(cut, 44, uint32_t(cut.size() - 40));
    std::vector<uint8_t> shortFile = Asf(5, 0, "TLVN ASF v2.10", next);
    shortFile.resize(shortFile.size() - 8); /* CPU B's last segment runs past the end */
    // Each case departs from an upgrade that works in one respect. In the same-version case the
    // images inside are still 2.10 and just the container says 2.05, so the refusal shows that the
    // container's version is the one compared.
    std::vector<Refusal> refusals = {
        {"table version 3", v3, Asf(5, 0, "TLVN ASF v2.10", next), 38, ""},
        {"segment past the end", nvfix::AsfTable(5, 0), shortFile, 26,
         "invalid segment offset/length!\r\n"},
        {"same version", nvfix::AsfTable(5, 0), Asf(5, 0, "TLVN ASF v2.05", next), 35,
         "Supplied firmware has the same or older version. '-F' option is recommended.\r\n"},
        {"family", nvfix::AsfTable(5, 0), Asf(5, 1, "TLVN ASF v2.10", next), 22,
         "Device Type: ASF is incompatible with this device. Cavel/Dunmar/Eskel : 1 : 0\n"},
        {"image offset", nvfix::AsfTable(5, 0), cut, 26, ""},
        {"IPMI over ASF", nvfix::AsfTable(5, 0), Asf(5, 0, "ASFIPMI v2.10", next, 2), 83,
         "Will not proceed with IPMI upgrade!"},
        {"fibre only on copper", nvfix::AsfTable(5, 0), Asf(5, 0, "TLVN ASF v2.10", next, 0, 1), 22,
         "Media type mismatch!\r\n"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.what);
        std::string bench = Board(kDunmar, installed, c.cfg);
        RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-asf", File(c.file)});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_EQ(Nvram(), before);
    }
    // The file asks for table version 6. A 16-byte management-port record has nothing to carry
    // over and gives way to a new table, without a question on the command line; a version 5 table
    // is converted and keeps its fields.
    for (const auto& c : {std::make_pair(nvfix::SmqRecord(2), (uint8_t)0x5C),
                          std::make_pair(nvfix::AsfTable(5, 0x22), (uint8_t)0x5C)}) {
        bool fromSmq = c.first.size() == 16;
        SCOPED_TRACE(fromSmq ? "record" : "table 5");
        std::string bench = Board(kDunmar, installed, c.first);
        RunResult r = RunNicflash(
            bench, {"tsim0", "upgrade", "-asf", File(Asf(6, 0, "TLVN ASF v2.10", next))});
        EXPECT_EQ(r.status, 95) << r.out;
        std::vector<uint8_t> after = Nvram();
        ExpectImages(after, next, true);
        nvfix::Entry e;
        std::vector<uint8_t> t = EntryBytes(after, 0x04, &e);
        // A version 6 table has 548 bytes of content and a 4-byte checksum over them, 552 in all.
        // A version 5 table ends at 464 and takes 468.
        ASSERT_EQ(t.size(), 552u);
        EXPECT_EQ(t[0], 6);
        EXPECT_EQ(nvfix::Le32(t, 548), nvfix::StdCrc(t, 0, 548));
        if (!fromSmq) {
            EXPECT_EQ(t[1], 0x22) << "the stored table's fields are kept";
            // The fixture's tables hold 0x5C at byte 100 and the program's default table holds 0
            // there, so this byte tells a converted table from a newly made one.
            EXPECT_EQ(t[100], 0x5C);
        }
    }
}

TEST_F(MgmtE2E, SmqFirmwareAndItsRecord) {
    Firmware installed("SMQ v1.05"), next("SMQ v1.10", 9);
    /* the record takes the file's configuration version */
    std::string bench = Board(kGorran, installed, nvfix::SmqRecord(2));
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-smq", File(Smq(3, "SMQ v1.10", next))});
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_NE(r.out.find("Current SMQ Version: 1.05\r\n"), std::string::npos) << r.out;
    std::vector<uint8_t> after = Nvram();
    ExpectImages(after, next, false);
    nvfix::Entry e;
    EXPECT_EQ(EntryBytes(after, 0x04, &e), nvfix::SmqRecord(3));

    std::vector<uint8_t> shortFile = Smq(3, "SMQ v1.10", next);
    shortFile.resize(shortFile.size() - 8); /* CPU B's last segment runs past the end */
    // In the last case the installed images are still SMQ firmware and just the type 4 entry is an
    // ASF table, so it is that entry which makes the program answer 82.
    struct Refusal {
        const char* what;
        std::vector<uint8_t> cfg;
        std::vector<uint8_t> file;
        int status;
        const char* text;
    } refusals[] = {
        {"segment past the end", nvfix::SmqRecord(2), shortFile, 26,
         "invalid segment offset/length!\r\n"},
        {"record version 4", nvfix::SmqRecord(4), Smq(3, "SMQ v1.10", next), 66,
         "Please use the latest version of lxnicflash to program this version of SMQ "
         "firmware.\n"},
        {"same version", nvfix::SmqRecord(2), Smq(3, "SMQ v1.05", next), 35, "No downgrade!\r\n"},
        {"family", nvfix::SmqRecord(2), Smq(3, "SMQ v1.10", next, 0), 22,
         "Gorran/Hesket/Elvar : 0\n"},
        {"no management-port firmware", nvfix::AsfTable(5), Smq(3, "SMQ v1.10", next), 82,
         "Will not proceed with SMQ upgrade!"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.what);
        bench = Board(kGorran, installed, c.cfg);
        r = RunNicflash(bench, {"tsim0", "upgrade", "-smq", File(c.file)});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_EQ(Nvram(), before);
    }

    /* engineering mode: an ASF table gives way to a default record */
    bench = Board(kGorran, installed, nvfix::AsfTable(5));
    // Without -eng the ASF table would end the run with 82. The container's version equals the
    // installed one, which would end it with 35, so -F is needed as well.
    r = RunNicflash(bench,
                    {"-eng", "tsim0", "upgrade", "-F", "-smq", File(Smq(3, "SMQ v1.05", next))});
    EXPECT_EQ(r.status, 95) << r.out;
    after = Nvram();
    ExpectImages(after, next, false);
    EXPECT_EQ(EntryBytes(after, 0x04, &e), nvfix::SmqRecord(3));

    // The container is a good one; the chip is what differs. A Dunmar takes no SMQ firmware, which
    // gives 60 and not the 22 of a wrong family.
    RunResult other = RunNicflash(Board(kDunmar, installed, nvfix::AsfTable(5)),
                                  {"tsim0", "upgrade", "-smq", File(Smq(3, "SMQ v1.10", next))});
    EXPECT_EQ(other.status, 60) << other.out;
    EXPECT_NE(other.out.find("N/A to this device.\n"), std::string::npos);
}

TEST_F(MgmtE2E, SeprgProgramsTheContainerWhateverItsVersion) {
    Firmware installed("TLVN ASF v2.05");
    std::string bench = Board(kDunmar, installed, nvfix::AsfTable(5, 0));
    // A missing file name and an unknown option both end with 2. Neither run may change the NVRAM,
    // as the same bench is used for the real run below.
    EXPECT_EQ(RunNicflash(bench, {"tsim0", "seprg", "-a"}).status, 2);
    EXPECT_EQ(RunNicflash(bench, {"tsim0", "seprg", "-x", "f"}).status, 2);
    std::string backup = dir.file("backup.bin");
    // The container has the installed version, which upgrade refuses with 35. Its images equal the
    // installed ones too, so it is the status 95, not the bytes found afterwards, that shows the
    // version was no obstacle.
    RunResult r = RunNicflash(
        bench, {"tsim0", "seprg", "-a", File(Asf(5, 0, "TLVN ASF v2.05", installed)), backup});
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_EQ(ReadFile(backup).size(), before.size()) << "the backup dump was made";
    struct stat st;
    ASSERT_EQ(stat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ExpectImages(Nvram(), installed, true);
}

TEST_F(MgmtE2E, AsfprgWritesThreeFilesAndConvertsTheTable) {
    Firmware installed("TLVN ASF v2.05");
    // Writes the three images in the order INIT, CPU A, CPU B and returns them with their names.
    // CPU A's image is built again so that its version can differ; seed 21 is 5 + 16, the one the
    // constructor would have used. Each call overwrites the files of the call before.
    auto Files = [&](const std::string& version, const std::string& cpuaVersion) {
        Firmware fw(version, 5);
        fw.images[1] = fwfix::SegmentedImage(cpuaVersion, 21);
        std::vector<std::string> names;
        for (int i = 0; i < 3; i++) {
            names.push_back(dir.file("img" + std::to_string(i) + ".bin"));
            WriteFile(names.back(), Bytes(fw.images[i]));
        }
        return std::make_pair(fw, names);
    };
    /* Dunmar, firmware 2.10: a version-5 table stays */
    std::string bench = Board(kDunmar, installed, nvfix::AsfTable(5, 0x66));
    auto files = Files("TLVN ASF v2.10", "TLVN ASF v2.10");
    std::vector<std::string> words = {"tsim0", "asfprg"};
    words.insert(words.end(), files.second.begin(), files.second.end());
    RunResult r = RunNicflash(bench, words);
    EXPECT_EQ(r.status, 95) << r.out;
    std::vector<uint8_t> after = Nvram();
    ExpectImages(after, files.first, true);
    nvfix::Entry e;
    // The table's version suits the firmware, so the whole entry, checksum included, has to be the
    // one stored before.
    EXPECT_EQ(EntryBytes(after, 0x04, &e), nvfix::AsfTable(5, 0x66));

    /* versions that differ: nothing erased */
    bench = Board(kDunmar, installed, nvfix::AsfTable(5, 0x66));
    files = Files("TLVN ASF v2.10", "TLVN ASF v2.11");
    words = {"tsim0", "asfprg"};
    words.insert(words.end(), files.second.begin(), files.second.end());
    r = RunNicflash(bench, words);
    EXPECT_EQ(r.status, 35) << r.out;
    EXPECT_NE(r.out.find("Inconsistent version between images"), std::string::npos);
    EXPECT_EQ(Nvram(), before);

    /* a file whose last segment runs past its end: nothing erased */
    for (int cut = 0; cut < 3; cut++) {
        SCOPED_TRACE(cut);
        bench = Board(kDunmar, installed, nvfix::AsfTable(5, 0x66));
        // Writing the three files anew restores the one shortened in the round before, so exactly
        // one image is short each time and each position is tried.
        files = Files("TLVN ASF v2.10", "TLVN ASF v2.10");
        std::vector<uint8_t> image = files.first.images[cut];
        image.resize(image.size() - 4);
        WriteFile(files.second[cut], Bytes(image));
        words = {"tsim0", "asfprg"};
        words.insert(words.end(), files.second.begin(), files.second.end());
        r = RunNicflash(bench, words);
        EXPECT_EQ(r.status, 26) << r.out;
        EXPECT_NE(r.out.find("invalid segment offset/length!\r\n"), std::string::npos) << r.out;
        EXPECT_EQ(Nvram(), before);
    }

    /* Sarnet, firmware 6.10: the version-5 table becomes 6 with empty ASF
     * 2.0 fields; a failing table query is 37, a missing one a default */
    files = Files("TLVN ASF v6.10", "TLVN ASF v6.10");
    words = {"tsim0", "asfprg"};
    words.insert(words.end(), files.second.begin(), files.second.end());
    std::vector<uint8_t> v5 = nvfix::AsfTable(5, 0x66);
    // 0 sets no fault. 3 stands for a query that failed, which must stop the run; 57 stands for a
    // table that is not there, which lets the run go on with a default. Mixing the two up would
    // replace a table that merely could not be read.
    for (int fault : {0, 3, 57}) {
        SCOPED_TRACE(fault);
        json faults = fault ? json{{"faults", {{"asf_table_status", fault}}}} : json::object();
        bench = Board({"Sarnet", false, false}, installed, v5, faults);
        r = RunNicflash(bench, words);
        after = Nvram();
        if (fault == 3) {
            EXPECT_EQ(r.status, 37) << r.out;
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_EQ(r.status, 95) << r.out;
        ExpectImages(after, files.first, false);
        std::vector<uint8_t> t = EntryBytes(after, 0x04, &e);
        ASSERT_EQ(t.size(), 552u);
        EXPECT_EQ(t[0], 6);
        EXPECT_EQ(nvfix::Le32(t, 548), nvfix::StdCrc(t, 0, 548));
        if (fault == 0) {
            EXPECT_EQ(t[1], v5[1]);
            // Bytes 4 to 463 are copied as they stand, and the 84 bytes from 464 to 547 are the
            // new, empty fields. Bytes 2 and 3, the size field, are left out of the comparison
            // because a longer table cannot keep the old size.
            EXPECT_EQ(std::vector<uint8_t>(t.begin() + 4, t.begin() + 464),
                      std::vector<uint8_t>(v5.begin() + 4, v5.begin() + 464));
            EXPECT_EQ(std::vector<uint8_t>(t.begin() + 464, t.begin() + 548),
                      std::vector<uint8_t>(84, 0));
        } else {
            EXPECT_EQ(t[100], 0) << "the default table";
        }
    }
    /* a stored version-6 table whose size field is no size: refused, never
     * a copy length */
    std::vector<uint8_t> bad = nvfix::AsfTable(6, 0x66);
    // The size field now reads as 1024 or as 4, depending on the byte order, and neither is the
    // 552 bytes of a version 6 table. The version itself is a good one, so the refusal with 38
    // must come from looking at more than byte 0.
    bad[2] = 0;
    bad[3] = 4;
    bench = Board({"Sarnet", false, false}, installed, bad);
    r = RunNicflash(bench, words);
    EXPECT_EQ(r.status, 38) << r.out;
    EXPECT_NE(r.out.find("version 6 of ASF table on NIC is not supported!\r\n"), std::string::npos);
    EXPECT_EQ(Nvram(), before);
}

TEST_F(MgmtE2E, AllControllersTakeTheContainer) {
    Firmware installed("TLVN ASF v2.05"), next("TLVN ASF v2.10", 7);
    // Called for the image it leaves in before and for paged, which ExpectImages needs; the bench
    // it returns is not used.
    Board(kDunmar, installed, nvfix::AsfTable(5, 0));
    json controllers = json::array();
    // The controllers differ in name, address, bus and NVRAM file. With a shared file, one upgrade
    // could pass for two.
    for (int i = 0; i < 2; i++) {
        std::string name = "nvram" + std::to_string(i) + ".bin";
        WriteFile(dir.file(name), Bytes(before));
        json c =
            Controller("Dunmar", "tsim" + std::to_string(i), "02A7F100000" + std::to_string(i + 1));
        c["pci"] = {{"bus", i + 1}};
        c["nvram"] = {{"file", name}, {"size", before.size()}};
        controllers.push_back(c);
    }
    std::string bench = WriteBench(dir, {{"controllers", controllers}});
    // -all stands where the controller's name would be, and the one container goes to both.
    RunResult r =
        RunNicflash(bench, {"-all", "upgrade", "-asf", File(Asf(5, 0, "TLVN ASF v2.10", next))});
    EXPECT_EQ(r.status, 95) << r.out;
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        ExpectImages(Vec(ReadFile(dir.file("nvram" + std::to_string(i) + ".bin"))), next, true);
    }
}

TEST_F(MgmtE2E, InteractiveQuestions) {
    Firmware installed("TLVN ASF v2.10"), older("TLVN ASF v2.05", 7);
    std::string asf = File(Asf(5, 0, "TLVN ASF v2.05", older));
    for (const char* answer : {"n", "y"}) {
        SCOPED_TRACE(answer);
        std::string bench = Board(kDunmar, installed, nvfix::AsfTable(5, 0));
        // With no words on the command line the program reads commands from its input: the
        // upgrade, the answer to its question, and q to quit.
        RunResult r = RunNicflash(bench, {}, "upgrade -asf " + asf + "\n" + answer + "\nq\n");
        EXPECT_NE(r.out.find("Downgrading ASF firmware (v2.10) to (v2.05). Continue?(y/n)"),
                  std::string::npos)
            << r.out;
        if (answer[0] == 'n') {
            EXPECT_NE(r.out.find("No downgrade!\r\n"), std::string::npos);
            EXPECT_EQ(Nvram(), before);
        } else {
            ExpectImages(Nvram(), older, true);
        }
    }
    /* a management-port record is kept when the operator says no */
    std::string bench = Board(kDunmar, installed, nvfix::SmqRecord(2));
    RunResult r = RunNicflash(bench, {}, "upgrade -asf " + asf + "\nn\nq\n");
    EXPECT_NE(r.out.find("Non ASF firmware detected. Enter Y to erase firmware from NVRAM."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Nvram(), before);

    /* refusing to erase an ASF table ends with the newer-program advice */
    Firmware smq("SMQ v1.05");
    bench = Board(kGorran, smq, nvfix::AsfTable(5));
    // -eng takes the run past the test that would end with 82 before any question. File overwrites
    // the ASF container written at the top, which is not needed any more.
    r = RunNicflash(bench, {"-eng"},
                    "upgrade -smq " + File(Smq(3, "SMQ v1.10", older)) + "\nn\nq\n");
    EXPECT_NE(r.out.find("Non SMQ firmware detected. Do you want to erase firmware from "
                         "NVRAM?(y/n)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("lxnicflash"), std::string::npos);
    EXPECT_EQ(Nvram(), before);
}

/* A controller running the DASH firmware has its driver suspended around
 * the upgrade; a failed suspension is a failed update, with nothing
 * written. */
TEST_F(MgmtE2E, FailedDriverSuspensionIs18) {
    // This test writes its own bench in its own directory, because the controller's NVRAM is not
    // one that Board can build.
    ScratchDir d2;
    json c = Controller("Marrin", "tsim0", "02A7F1000001");
    c["nvram"] = {{"file", "nvram.bin"}, {"size", 131072}, {"init", "default"}};
    c["faults"] = {{"suspend_fail", true}};
    std::string bench = WriteBench(d2, {{"controllers", {c}}});
    // The NVRAM file is made by the simulator on first use, so a harmless command has to run
    // before its contents can be kept for comparison. It ends with 0 despite the fault, since
    // listing the directory suspends no driver.
    RunResult first = RunNicflash(bench, {"tsim0", "dir"});
    ASSERT_EQ(first.status, 0) << first.out;
    std::string nvram = ReadFile(d2.file("nvram.bin"));
    std::vector<uint8_t> file(0x400, 0);
    // Four mark bytes followed by zeros are enough for this test: the run has to end at the
    // suspension with 18, before the file's contents are written anywhere.
    memcpy(file.data(), "QMX\x1A", 4);
    WriteFile(d2.file("fw.bin"), Bytes(file));
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-mgmt", d2.file("fw.bin")});
    EXPECT_EQ(r.status, 18) << r.out;
    EXPECT_EQ(ReadFile(d2.file("nvram.bin")), nvram);
}

TEST_F(MgmtE2E, IpmiFirmwareAndTheFamilyRules) {
    /* IPMI over IPMI; "-noreset" ends the run with 0 instead of 95 */
    Firmware ipmi("ASFIPMI v2.00"), nextIpmi("ASFIPMI v2.10", 3);
    std::string bench = Board(kDunmar, ipmi, nvfix::AsfTable(6, 0));
    // Code type 2 marks the container as IPMI. The same kind of file over plain ASF firmware is
    // refused with 83, so the board needs IPMI images to start with.
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-noreset", "-asf",
                                      File(Asf(6, 0, "ASFIPMI v2.10", nextIpmi, 2))});
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectImages(Nvram(), nextIpmi, true);

    /* family 2 on a Lunmere is asked about interactively and refused on
     * the command line; its own family 5 goes in */
    const Chip lunmere = {"Lunmere", false, false};
    Firmware installed("TLVN ASF v5.05"), next("TLVN ASF v5.10", 9);
    bench = Board(lunmere, installed, nvfix::AsfTable(5, 0));
    r = RunNicflash(bench, {"tsim0", "upgrade", "-asf", File(Asf(5, 2, "TLVN ASF v5.10", next))});
    EXPECT_EQ(r.status, 22) << r.out;
    EXPECT_NE(r.out.find("Device Type: ASF is incompatible with this device. "
                         "Yarrel/Wystan/Harrel/DelmorM : 2 : 0\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Nvram(), before);
    r = RunNicflash(bench, {},
                    "upgrade -asf " + File(Asf(5, 2, "TLVN ASF v5.10", next)) + "\ny\nq\n");
    EXPECT_NE(
        r.out.find("Is the firmware for Yarrel/Wystan/Harrel devices? Y to continue program?"),
        std::string::npos)
        << r.out;
    ExpectImages(Nvram(), next, false);
    // The accepted answer above has already put the new images in, so the board is built again to
    // give family 5 a real upgrade to do.
    bench = Board(lunmere, installed, nvfix::AsfTable(5, 0));
    r = RunNicflash(bench, {"tsim0", "upgrade", "-asf", File(Asf(5, 5, "TLVN ASF v5.10", next))});
    EXPECT_EQ(r.status, 95) << r.out;
    ExpectImages(Nvram(), next, false);
}

/* A type-4 entry that cannot be read is never erased as if it were another
 * firmware's record; a failed image write ends as a failed update. */
TEST_F(MgmtE2E, ReadAndWriteFaults) {
    Firmware installed("TLVN ASF v2.05"), next("TLVN ASF v2.10", 7);
    Firmware smq("SMQ v1.05"), nextSmq("SMQ v1.10", 9);
    // fw points at the locals above, which outlive the table of cases.
    struct Case {
        const char* what;
        Chip chip;
        const Firmware* fw;
        std::vector<uint8_t> cfg;
        const char* kind;
        std::vector<uint8_t> file;
    } cases[] = {
        {"ASF", kDunmar, &installed, nvfix::AsfTable(5, 0), "-asf",
         Asf(5, 0, "TLVN ASF v2.10", next)},
        {"SMQ", kGorran, &smq, nvfix::SmqRecord(2), "-smq", Smq(3, "SMQ v1.10", nextSmq)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The board is built twice. The first time just gives the offset of the type 4 entry,
        // which the fault setting needs; the second image is the same, so the offset still holds.
        Board(c.chip, *c.fw, c.cfg);
        nvfix::Entry cfg;
        ASSERT_TRUE(nvfix::FindEntry(before, 0x04, &cfg));
        // The fault lies 4 bytes into the entry, behind its first word, so a check of the start
        // alone would not meet it.
        std::string bench =
            Board(c.chip, *c.fw, c.cfg, {{"faults", {{"nvram_read_fail_at", cfg.offset + 4}}}});
        /* engineering mode: past the presence test, which reads the record too */
        RunResult r = RunNicflash(bench, {"-eng", "tsim0", "upgrade", c.kind, File(c.file)});
        EXPECT_EQ(r.status, 4) << r.out;
        EXPECT_EQ(Nvram(), before);

        // The second write fails, so the first is already in the NVRAM. That is why just the
        // status is checked here and not the contents.
        bench = Board(c.chip, *c.fw, c.cfg, {{"faults", {{"nvram_write_fail_call", 2}}}});
        r = RunNicflash(bench, {"tsim0", "upgrade", c.kind, File(c.file)});
        EXPECT_EQ(r.status, 18) << r.out;
    }
}

/* One failed read before anything is written never ends as a success with
 * other NVRAM than the clean run's: the stored table or record is never
 * taken for "another firmware's" or "none" and replaced by a default; a
 * failed read of it (or of the directory just before) stops with 4. */
TEST_F(MgmtE2E, OneFailedReadNeverReplacesTheStoredTable) {
    Firmware installed("TLVN ASF v2.05"), next("TLVN ASF v2.10", 7);
    Firmware smq("SMQ v1.05"), nextSmq("SMQ v1.10", 9);
    const std::vector<uint8_t> asf = Asf(5, 0, "TLVN ASF v2.10", next);
    struct Case {
        Chip chip;
        const Firmware* fw;
        std::vector<uint8_t> cfg;
        std::vector<std::string> words; /* the file's name follows */
        std::vector<uint8_t> file;
    } cases[] = {
        {kDunmar, &installed, nvfix::AsfTable(5, 0x22), {"upgrade", "-asf"}, asf},
        {kDunmar, &installed, nvfix::AsfTable(5, 0x22), {"upgrade", "-mgmt"}, asf},
        {kDunmar, &installed, nvfix::AsfTable(5, 0x22), {"seprg", "-a"}, asf},
        /* a record of another version than the file's is updated */
        {kGorran, &smq, nvfix::SmqRecord(2), {"upgrade", "-smq"}, Smq(3, "SMQ v1.10", nextSmq)},
    };
    for (const Case& c : cases) {
        /* engineering mode: past the presence tests, which read the entry too */
        std::vector<std::string> words = {"-eng", "tsim0"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        words.push_back(File(c.file));
        SCOPED_TRACE(words[3]);
        std::string bench = Board(c.chip, *c.fw, c.cfg);
        // A log left by the case before would add its reads to this one's and shift the numbers
        // used for the faults.
        remove(dir.file("calls.log").c_str());
        RunResult clean = RunNicflash(bench, words);
        ASSERT_EQ(clean.status, 95) << clean.out;
        const std::vector<uint8_t> cleanNvram = Nvram();
        nvfix::Entry cfg;
        ASSERT_TRUE(nvfix::FindEntry(before, 0x04, &cfg));
        std::vector<NvramRead> reads = NvramReads(dir.file("calls.log"));
        bool entryRead = false;
        std::vector<json> faults;
        // One fault is made for each read up to the first write, counted from 1: reads[0] is call
        // 1. Later reads are left out because the NVRAM could then no longer be expected to equal
        // the starting image.
        for (size_t i = 0; i < reads.size() && !reads[i].afterWrite; i++)
            faults.push_back({{"nvram_read_fail_call", i + 1}});
        // The board is built again so that the faulted runs start from the old firmware and not
        // from what the clean run left.
        std::vector<FaultedRun> runs = RunFaulted(Board(c.chip, *c.fw, c.cfg), words, faults);
        for (size_t i = 0; i < runs.size(); i++) {
            SCOPED_TRACE("read " + std::to_string(i + 1));
            const RunResult& r = runs[i].result;
            /* the entry's own reads, and the directory read before each */
            bool entry = reads[i].offset == cfg.offset ||
                         (i + 1 < reads.size() && reads[i + 1].offset == cfg.offset);
            entryRead = entryRead || entry;
            // A failed read may do no harm, but then the run has to match the clean one in both
            // status and NVRAM. The same status with other contents falls through to the checks
            // below, which reject it.
            if (r.status == clean.status && runs[i].nvram == cleanNvram)
                continue;
            if (entry) {
                EXPECT_EQ(r.status, 4) << r.out;
            } else {
                EXPECT_NE(r.status, 0) << r.out;
                EXPECT_NE(r.status, 95) << r.out;
            }
            EXPECT_EQ(runs[i].nvram, before);
        }
        // Without this the test would pass even if no read of the entry had been found and the
        // strict check for 4 had never run.
        EXPECT_TRUE(entryRead);
    }
}

/* The presence tests read the directory and the installed images: on a
 * board that holds the firmware, a failed read there is never "no such
 * firmware" (82, 83, 85); the run stops with nothing written. */
TEST_F(MgmtE2E, AFailedReadIsNoMissingFirmware) {
    Firmware installed("TLVN ASF v2.05"), next("TLVN ASF v2.10", 7);
    Firmware smq("SMQ v1.05"), nextSmq("SMQ v1.10", 9);
    const std::vector<uint8_t> asf = Asf(5, 0, "TLVN ASF v2.10", next);
    std::vector<std::string> parts;
    for (int i = 0; i < 3; i++) {
        parts.push_back(dir.file("part" + std::to_string(i) + ".bin"));
        WriteFile(parts.back(), Bytes(next.images[i]));
    }
    struct Case {
        Chip chip;
        const Firmware* fw;
        std::vector<uint8_t> cfg;
        std::vector<std::string> words;
    } cases[] = {
        {kDunmar, &installed, nvfix::AsfTable(5, 0x22), {"upgrade", "-asf", File(asf)}},
        {kDunmar, &installed, nvfix::AsfTable(5, 0x22), {"upgrade", "-mgmt", File(asf)}},
        {kDunmar, &installed, nvfix::AsfTable(5, 0x22), {"asfprg", parts[0], parts[1], parts[2]}},
        {kGorran, &smq, nvfix::SmqRecord(2),
         {"upgrade", "-smq", dir.file("smq.bin")}},
    };
    // The SMQ container needs a name of its own: File has one name, already taken by the ASF
    // container that the first two cases read while the loop runs.
    WriteFile(dir.file("smq.bin"), Bytes(Smq(3, "SMQ v1.10", nextSmq)));
    for (const Case& c : cases) {
        // No -eng here, unlike the test before: engineering mode would skip the presence tests
        // whose reads are to fail.
        std::vector<std::string> words = {"tsim0"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        SCOPED_TRACE(words[1] + " " + words[2]);
        std::string bench = Board(c.chip, *c.fw, c.cfg);
        remove(dir.file("calls.log").c_str());
        RunResult clean = RunNicflash(bench, words);
        ASSERT_EQ(clean.status, 95) << clean.out;
        const std::vector<uint8_t> cleanNvram = Nvram();
        std::vector<NvramRead> reads = NvramReads(dir.file("calls.log"));
        std::vector<json> faults;
        // Each read before the first write is made to fail in a run of its own, so every place
        // where a failure could pass for missing firmware is visited.
        for (size_t i = 0; i < reads.size() && !reads[i].afterWrite; i++)
            faults.push_back({{"nvram_read_fail_call", i + 1}});
        std::vector<FaultedRun> runs = RunFaulted(Board(c.chip, *c.fw, c.cfg), words, faults);
        for (size_t i = 0; i < runs.size(); i++) {
            SCOPED_TRACE("read " + std::to_string(i + 1));
            const RunResult& r = runs[i].result;
            if (r.status == clean.status && runs[i].nvram == cleanNvram)
                continue;
            // The board does hold the firmware, so these three answers would be false. 0 and 95
            // are ruled out too, since a run that differs from the clean one may not claim
            // success.
            EXPECT_NE(r.status, 82) << r.out;
            EXPECT_NE(r.status, 83) << r.out;
            EXPECT_NE(r.status, 85) << r.out;
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_NE(r.status, 95) << r.out;
            EXPECT_EQ(runs[i].nvram, before);
        }
    }
}

namespace {
// Ignores the data and returns 256 bytes, the length of a signature by a 2048-bit RSA key. The
// length gives no ground for refusal, so the check of the signature itself has to fail.
std::vector<uint8_t> NotASignature(const std::vector<uint8_t>&, void*) {
    return std::vector<uint8_t>(256, 0x5A);
}
} // namespace

/* The program's own firmware key: an image not signed with its private
 * half (which is kept nowhere) is refused, and the entry stays. */
TEST_F(MgmtE2E, UnsignedManagementProcessorImageIsRefused) {
    const uint8_t newer[4] = {1, 2, 3, 4};
    std::string bench = ApeBoard(NotASignature);
    RunResult r =
        RunNicflash(bench, {"tsim0", "upgrade", "-mgmt",
                            File(fwfix::ApeFile(7, 17, 3, newer, 0x803, NotASignature, nullptr))});
    EXPECT_EQ(r.status, 118) << r.out;
    EXPECT_NE(r.out.find("OpenSSL RSA_verify failure\n"), std::string::npos) << r.out;
    EXPECT_EQ(Nvram(), before);
}

/* A build trusting the test key takes a signed image whose length is not a
 * multiple of 4 and leaves the entry in its NVRAM form, every checksum
 * right; the build with the tree's key refuses the same file. */
TEST_F(MgmtE2E, SignedManagementProcessorImageIsProgrammed) {
    const uint8_t newer[4] = {1, 2, 3, 4};
    // 0x803 is 2051, which is 4 * 512 + 3, so the last word of the image is incomplete and has to
    // be filled up before it is stored.
    const std::vector<uint8_t> file =
        fwfix::ApeFile(7, 17, 3, newer, 0x803, SignWithTestKey, nullptr);
    struct Case {
        std::vector<std::string> words;
        int status;
        bool resumed; /* at quit, after an update that asks for a reboot */
    } cases[] = {{{"tsim0", "upgrade", "-mgmt"}, 95, true},
                 {{"tsim0", "upgrade", "-noreset", "-mgmt"}, 0, false}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.words[2]);
        std::string bench = ApeBoard(SignWithTestKey);
        c.words.push_back(File(file));
        // The refusing build runs first. It must leave the NVRAM alone, so the second build can
        // use the same board without a rebuild.
        RunResult r = RunNicflash(bench, c.words);
        EXPECT_EQ(r.status, 118) << r.out;
        EXPECT_EQ(Nvram(), before);

        // The log must hold the second run alone, because the search below for the resume call
        // would otherwise find one made by the first.
        remove(dir.file("calls.log").c_str());
        r = RunNicflashBuild(kTestKeyProgram, bench, c.words);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find("RSA Signature verified.\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nAPE Firmware programmed successfully.\n"), std::string::npos)
            << r.out;
        std::vector<uint8_t> after = Nvram();
        EXPECT_EQ(nvfix::Check(after, false, false), "");
        nvfix::Entry e;
        // The expected entry is the file laid out in the full 0x1000 bytes, so this also shows
        // that the room was kept for an image of about half that length.
        EXPECT_EQ(EntryBytes(after, 0x0D, &e), nvfix::ApeEntry(file, 0x1000));
        EXPECT_EQ(e.load, 7u);
        EXPECT_EQ(ReadFile(dir.file("calls.log")).find("KvapiResumeDriverEx") != std::string::npos,
                  c.resumed);
    }
}

/* A directory read that fails before anything is written stops the
 * upgrade (with 4 where the entry's room is taken) and writes nothing: the
 * entry never shrinks to the file's length. */
TEST_F(MgmtE2E, AFailedDirectoryReadKeepsTheEntrysRoom) {
    const uint8_t newer[4] = {1, 2, 3, 4};
    std::string bench = ApeBoard(SignWithTestKey);
    remove(dir.file("calls.log").c_str());
    const std::vector<std::string> words = {
        "tsim0", "upgrade", "-mgmt",
        File(fwfix::ApeFile(7, 17, 3, newer, 0x803, SignWithTestKey, nullptr))};
    RunResult clean = RunNicflashBuild(NICFLASH_TESTKEY_BINARY, bench, words);
    ASSERT_EQ(clean.status, 95) << clean.out;
    const std::vector<uint8_t> cleanNvram = Nvram();
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(cleanNvram, 0x0D, &e));
    // The reserve is larger than the file's 0x803 bytes, so a run that took the entry's length
    // from the file would be visible here.
    EXPECT_EQ(e.bytes(), 0x1000u);
    std::vector<NvramRead> reads = NvramReads(dir.file("calls.log"));
    bool stopped = false;
    for (size_t i = 0; i < reads.size() && !reads[i].afterWrite; i++) {
        // Reads at 0x14 are those of the directory. The others are skipped but still counted,
        // because the fault takes the position among all the reads of the run.
        if (reads[i].offset != 0x14)
            continue;
        SCOPED_TRACE("read " + std::to_string(i + 1));
        bench = ApeBoard(SignWithTestKey);
        // ApeBoard takes no extra settings, so the fault is put into the bench file it has
        // written. Building the board again also brings back the old NVRAM for each round.
        json c = json::parse(ReadFile(bench));
        c["controllers"][0]["faults"] = {{"nvram_read_fail_call", i + 1}};
        WriteFile(bench, c.dump());
        RunResult r = RunNicflashBuild(NICFLASH_TESTKEY_BINARY, bench, words);
        if (r.status == clean.status && Nvram() == cleanNvram)
            continue;
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.status, 95) << r.out;
        EXPECT_EQ(Nvram(), before);
        stopped = stopped || r.status == 4;
    }
    // At least one failed directory read has to end with 4. Runs that ended otherwise or matched
    // the clean one would not show that the read of the entry's room is checked.
    EXPECT_TRUE(stopped);
}

/* asfprg's file words replace the chip's default names from the INIT name
 * on, and five words or more leave every default; a stored version-4 table
 * becomes version 5 with the PET community of the build. */
TEST_F(MgmtE2E, AsfprgNamesAndTheVersionFourTable) {
    Firmware installed("TLVN ASF v2.05"), next("TLVN ASF v2.10", 5);
    // CPU A and CPU B get their default names and INIT does not: asfeinit.bin is left out on
    // purpose, so a run that falls back to it fails and names it.
    WriteFile(dir.file("asfecpua.bin"), Bytes(next.images[1]));
    WriteFile(dir.file("asfecpub.bin"), Bytes(next.images[2]));
    WriteFile(dir.file("init.bin"), Bytes(next.images[0]));
    const std::vector<uint8_t> v4 = nvfix::AsfTable(4, 0x66);
    // Two names replace INIT and CPU A, and cpua.bin does not exist. Four names make five words
    // with the command, so each default stays and asfeinit.bin is missed. One name replaces INIT
    // alone, and the defaults for both CPUs are found.
    struct Case {
        std::vector<std::string> words;
        const char* missing; /* the file the run fails to read, or none */
    } cases[] = {
        {{"init.bin", "cpua.bin"}, "cpua.bin"},
        {{"init.bin", "asfecpua.bin", "asfecpub.bin", "more"}, "asfeinit.bin"},
        {{"init.bin"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.size());
        std::string bench = Board(kDunmar, installed, v4);
        std::vector<std::string> words = {"tsim0", "asfprg"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        RunResult r = RunNicflash(bench, words);
        if (c.missing != nullptr) {
            EXPECT_EQ(r.status, 13) << r.out;
            EXPECT_NE(r.out.find("Failed to read file (" + std::string(c.missing) + ")"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(Nvram(), before);
            continue;
        }
        EXPECT_EQ(r.status, 95) << r.out;
        std::vector<uint8_t> after = Nvram();
        ExpectImages(after, next, true);
        nvfix::Entry e;
        std::vector<uint8_t> t = EntryBytes(after, 0x04, &e);
        // 464 bytes of content and a 4-byte checksum make a version 5 table.
        ASSERT_EQ(t.size(), 468u);
        EXPECT_EQ(t[0], 5);
        // The bytes in front of the community keep their places; just the version byte ahead of
        // them changes.
        EXPECT_EQ(std::vector<uint8_t>(t.begin() + 1, t.begin() + 232),
                  std::vector<uint8_t>(v4.begin() + 1, v4.begin() + 232));
        // The text comes from the build's settings, so the test follows a change there. One byte
        // more than its length is compared, to make sure of the closing zero. The field runs from
        // 232 to 263, 32 bytes in all.
        const std::string community(KVCFG_PET_DEFAULT_COMMUNITY);
        EXPECT_EQ(std::string(t.begin() + 232, t.begin() + 232 + community.size() + 1),
                  community + '\0');
        // The 200 bytes that stood at 232 to 431 move up by 32, the length of the community field
        // put in front of them.
        EXPECT_EQ(std::vector<uint8_t>(t.begin() + 264, t.begin() + 464),
                  std::vector<uint8_t>(v4.begin() + 232, v4.begin() + 432))
            << "the SMBus data move from 232 to 264";
        EXPECT_EQ(nvfix::Le32(t, 464), nvfix::StdCrc(t, 0, 464));
    }
}
