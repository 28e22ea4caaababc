/*
 * Runs the NVRAM commands dumpnvram, dir, crc, erase, show and write end to end against simulated
 * controllers. Helper functions assemble an NVRAM image in memory, the fixture writes it to a
 * scratch directory with a bench description, and RunNicflash drives the tool with arguments and
 * scripted answers. Each test then judges the exit status, the printed text and often the NVRAM
 * bytes left behind. The bench keeps its NVRAM in a file, so successive runs in one test see each
 * other's writes until Bench is called again.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "fixtures/NvramImageBuilder.h"

using nlohmann::json;

namespace {


// The writers here go through at(), so an offset beyond the buffer throws and fails the test
// instead of corrupting the image.
void Le16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v.at(at) = uint8_t(x);
    v.at(at + 1) = uint8_t(x >> 8);
}
// Most significant byte first, the order in which the tests read back header, directory and port
// feature words.
void Be32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++)
        v.at(at + i) = uint8_t(x >> (24 - 8 * i));
}
void Le32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++)
        v.at(at + i) = uint8_t(x >> (8 * i));
}
// Copies without a terminator and without growing v: the caller must already have sized v to hold
// at + t.size() bytes. The zero-filled buffers used here supply the terminating zero.
void Text(std::vector<uint8_t>& v, size_t at, const std::string& t) {
    memcpy(v.data() + at, t.data(), t.size());
}

/* One ROM image of a PXE chain: ROM header, PCIR at 0x80, PnP header at
 * 0xA0 naming the agent at 0xC0. */
void RomImage(std::vector<uint8_t>& v, size_t at, uint8_t codeType, uint16_t machine, uint16_t rev,
              bool last, const std::string& name) {
    v.at(at) = 0x55;
    v.at(at + 1) = 0xAA;
    Le16(v, at + 0x0A, machine);
    // The pointers written here count from the start of this image, not of the chain, so the image
    // at 0x200 has its PCIR at 0x280.
    Le16(v, at + 0x18, 0x80);
    Le16(v, at + 0x1A, 0xA0);
    Text(v, at + 0x80, "PCIR");
    v.at(at + 0x80 + 0x0C) = 3;
    // The PCIR length counts units of 512 bytes. One unit ends the image at 0x200, which is where
    // PxeChain has to place the next one.
    Le16(v, at + 0x80 + 0x10, 1);
    Le16(v, at + 0x80 + 0x12, rev);
    v.at(at + 0x80 + 0x14) = codeType;
    // Bit 7 marks the last image of the chain; without it a reader would go on looking for another
    // image behind this one.
    v.at(at + 0x80 + 0x15) = last ? 0x80 : 0;
    // The name pointer is also relative to the image: for the second image the text lands at 0x200
    // + 0xC0 = 0x2C0.
    Le16(v, at + 0xA0 + 0x10, 0xC0);
    Text(v, at + 0xC0, name);
}

// Builds two chained ROM images, code type 0 at the start and code type 3 (EFI, machine 0x8664) at
// 0x200. The rest of the 0x800 bytes stays zero.
std::vector<uint8_t> PxeChain() {
    std::vector<uint8_t> v(0x800, 0);
    RomImage(v, 0, 0, 0, 0x1234, false, "iPXE");
    /* boot-agent version 1.2.3 at the vendor data offset 0x40 + 0x1C */
    Le16(v, 8, 0x40);
    // Has to come after RomImage, which stores its machine value 0 in bytes 0x0A and 0x0B and
    // would clear this byte again.
    v[10] = 1;
    // The version is stored last part first: 3, 2, 1 in bytes 0x5C to 0x5E stand for 1.2.3.
    v[0x5C] = 3;
    v[0x5D] = 2;
    v[0x5E] = 1;
    RomImage(v, 0x200, 3, 0x8664, 0x12B4, true, "EFI ");
    return v;
}

// Word 8 holds the address of the version text as loaded, not its offset in the image. With load
// 0xC0030000 it is 0xC0030020, and a reader must subtract the load address to arrive at 0x20. The
// load passed here must therefore match the one in the directory entry.
std::vector<uint8_t> AsfInit(uint32_t load) {
    std::vector<uint8_t> v(0x400, 0);
    Be32(v, 0, 0x0C000000);
    Be32(v, 4, 0);
    Be32(v, 8, load + 0x20);
    Text(v, 0x20, "ASF 2.07");
    return v;
}

std::vector<uint8_t> IscsiBoot() {
    std::vector<uint8_t> v(0x200, 0);
    // The stored offset is 0x20 but the text begins at 0x21; the byte in between stays zero.
    Le16(v, 4, 0x20);
    Text(v, 0x21, "2.1.7");
    return v;
}

std::vector<uint8_t> IscsiCfg() {
    std::vector<uint8_t> v(0x100, 0);
    v[2] = 5;
    v[3] = 3;
    return v;
}

/* Management firmware: the name at byte 8, every word byte-reversed. */
std::vector<uint8_t> ApeCode() {
    // Within each group of four, character i goes to the mirrored position: 'N' (0) to byte 11,
    // 'I' (3) to byte 8, the space (4) to byte 15. The name has twelve characters and so fills
    // three whole words; another length would leave zeros in front of the last characters.
    std::vector<uint8_t> v(0x400, 0);
    std::string name = "NCSI 1.4.2.0";
    for (size_t i = 0; i < name.size(); i++)
        v[8 + (i & ~3u) + 3 - (i & 3)] = uint8_t(name[i]);
    return v;
}

std::vector<uint8_t> Pcu() {
    std::vector<uint8_t> v(0x100, 0);
    v[16] = 4;
    v[17] = 1;
    v[18] = 9;
    return v;
}

/* SEC keeps its CRC in bytes 12-15, computed with them taken as zero. */
std::vector<uint8_t> SecArea() {
    // The pattern i * 7 + 1 gives each of the 256 bytes a different value, so swapped or shifted
    // bytes alter the CRC.
    std::vector<uint8_t> v(0x100);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = uint8_t(i * 7 + 1);
    // The field must be cleared before the CRC is taken and filled only afterwards, or the stored
    // value would not match a check that counts these bytes as zero.
    memset(&v[12], 0, 4);
    Le32(v, 12, uint32_t(crc32(0L, v.data(), uInt(v.size()))));
    return v;
}

// Describes one directory entry for the fixture builder. The data may be shorter than length, as
// with the one-byte item of type 0x04. Pass crc = false for an image that carries its own CRC, or
// whose trailer is to be absent or wrong.
nvfix::ImageItem Item(uint8_t type, uint32_t length, uint32_t load, uint32_t cpu,
                      std::vector<uint8_t> data, bool crc = true) {
    nvfix::ImageItem i;
    i.type = type;
    i.length = length;
    i.load = load;
    i.cpuFlag = cpu;
    i.data = std::move(data);
    i.crcTrailer = crc;
    return i;
}

// The common sound image. It holds more images than the eight entries of the main directory, so
// the extended directory is used too. Types, sizes and order feed the text in dir_rich.txt, the
// count of Ok rows and the address ranges in kCrcCases; a change here has to be carried over to
// them.
nvfix::ImageDesc RichImage() {
    nvfix::ImageDesc d;
    // Port 0 has bits 0x80 and 0x02 set, port 1 just 0x02. The deletion and erase tests rely on
    // these: removing type 0x01 must take 0x82 to 0x02, removing type 0x00 must take it to 0x80.
    d.port0Feature = 0x82;
    d.port1Feature = 0x02;
    const uint32_t asfLoad = 0xC0030000;
    d.images = {
        Item(0x00, 0x800, 0, 0x800000, PxeChain()),
        Item(0x01, 0x400, asfLoad, 0x800000, AsfInit(asfLoad)),
        Item(0x04, 0x100, 0, 0, std::vector<uint8_t>{6}),
        Item(0x09, 0x200, 0x10000, 0, IscsiBoot()),
        Item(0x07, 0x100, 0, 0, std::vector<uint8_t>(0x100, 0x5A), false),
        Item(0x0D, 0x400, 7, 0, ApeCode()),
        Item(0x12, 0x100, 0, 0, std::vector<uint8_t>{1, 2, 3}),
        Item(0x82, 0x100, 0, 0, IscsiCfg()),
        Item(0x88, 0x100, 0, 0, Pcu()),
        Item(0x8A, 0x100, 0, 0, SecArea(), false),
        Item(0x89, 0x80, 0, 0, std::vector<uint8_t>{9}),
    };
    return d;
}

// Gives each test its own scratch directory holding the NVRAM file, the bench and the call log.
class NvcmdsE2E : public ::testing::Test {
  protected:
    ScratchDir dir;

    /* A bench with one Drevan whose NVRAM file is the image. */
    std::string Bench(const std::vector<uint8_t>& image, json extra = json::object()) {
        // Rewrites the NVRAM file, so calling Bench again inside a test discards what earlier runs
        // changed.
        WriteFile(dir.file("nvram.bin"), Bytes(image));
        json c = Controller("Drevan", "tsim0", "02A7F1000001");
        c["nvram"] = {{"file", "nvram.bin"}, {"size", image.size()}};
        // update() replaces whole top-level keys and does not merge nested objects. An extra of
        // {"nvram": {"size": 0}} therefore drops the "file" entry as well, leaving a controller
        // without the image.
        c.update(extra);
        return WriteBench(dir, {{"controllers", {c}}, {"call_log", "calls.log"}});
    }
    std::vector<uint8_t> Nvram() { return Vec(ReadFile(dir.file("nvram.bin"))); }

    /* NVRAM reads of the call log as (offset, bytes). */
    std::vector<std::pair<uint32_t, uint32_t>> NvramReads() {
        // The log gives lengths in 32-bit words; they are converted to bytes here, so a 4 KiB read
        // is logged as 1024 words. Calls to other functions are skipped, but every line must parse
        // as JSON.
        std::vector<std::pair<uint32_t, uint32_t>> reads;
        std::istringstream log(ReadFile(dir.file("calls.log")));
        std::string line;
        while (std::getline(log, line)) {
            json j = json::parse(line);
            if (j["function"] == "KvapiReadFirmware")
                reads.push_back({j["offset"].get<uint32_t>(), j["words"].get<uint32_t>() * 4});
        }
        return reads;
    }
};

} // namespace

TEST_F(NvcmdsE2E, DumpEqualsTheNvramAndReadsEachByteOnce) {
    std::vector<uint8_t> img = nvfix::Build(RichImage());
    std::string bench = Bench(img);
    std::string out = dir.file("dump.bin");
    RunResult r = RunNicflash(bench, {"tsim0", "dumpnvram", out});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(out), Bytes(img));
    EXPECT_NE(r.out.find("Read offset 0x00001000 \r\nWrite offset 0x00001000\r\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Save complete! size=0x00020000\r\n"), std::string::npos);
    /* the dump's 4 KiB reads cover the part exactly once; besides them only
     * the size probe may look at single words */
    std::map<uint32_t, int> chunks;
    // Reads of more than 8 bytes count as dump chunks, smaller ones as probes. The part has
    // 0x20000 bytes, so 4 KiB chunks make 32 distinct offsets, and a repeated offset shows up as a
    // count above one.
    for (auto& rd : NvramReads())
        if (rd.second > 8)
            chunks[rd.first]++;
    EXPECT_EQ(chunks.size(), 32u);
    for (auto& c : chunks)
        EXPECT_EQ(c.second, 1) << "offset " << c.first;
    size_t small = 0;
    for (auto& rd : NvramReads())
        small += rd.second <= 8;
    EXPECT_LE(small, 4u) << "word probes repeated per chunk";
}

TEST_F(NvcmdsE2E, DirListsTheRichImageAsExpected) {
    std::string bench = Bench(nvfix::Build(RichImage()));
    RunResult r = RunNicflash(bench, {"tsim0", "dir"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The whole listing is compared, so a change in spacing or row order fails as surely as a
    // wrong value.
    std::string expected = ReadFile(ExpectedFile("dir_rich.txt"));
    EXPECT_EQ(Body(r.out), expected) << Body(r.out);
}

TEST_F(NvcmdsE2E, CrcOnASoundImageIsAllOk) {
    std::vector<uint8_t> img = nvfix::Build(RichImage());
    std::string bench = Bench(img);
    RunResult r = RunNicflash(bench, {"tsim0", "crc"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Count(r.out, "Failed"), 0u) << r.out;
    // An exact count: a row that silently disappears from the walk fails here even though nothing
    // reports Failed.
    EXPECT_EQ(Count(r.out, "Ok\r\n"), 16u) << r.out;
    EXPECT_NE(r.out.find("UserBlock        0000"), std::string::npos);
    EXPECT_NE(r.out.find("-------- -------- N/A\n"), std::string::npos);
    // A check that finds nothing wrong must not write either.
    EXPECT_EQ(Nvram(), img);
}

namespace {

// One way to damage the rich image and what crc is expected to make of it. Damage comes from
// breaks or from brokenType; the unused one is 0 or -1.
struct CrcCase {
    const char* what;
    uint32_t breaks; /* fixture breaks */
    int brokenType;  /* -1 none, else an entry built without its trailer */
    const char* row; /* the row that fails; null: the head is refused */
    bool repairable; /* "y" corrects it */
    uint32_t length; /* of the broken entry; 0: as the rich image has it */
};

const CrcCase kCrcCases[] = {
    /* a head with a bad bootstrap CRC is not used at all */
    {"bootstrap", nvfix::BREAK_HEADER_CRC, -1, nullptr, false, 0},
    {"directory byte", nvfix::BREAK_DIR_CHECKSUM, -1, "Directory        00000014-00000073", true,
     0},
    {"manufacturing", nvfix::BREAK_MANUF_CRC, -1, nullptr, false, 0},
    {"second block", nvfix::BREAK_MANUF2_CRC, -1, "Manufacture II   00000200-0000028B", true, 0},
    {"boot code", nvfix::BREAK_BOOT_CRC, -1, "Boot Code        0000028C-00000A8B", true, 0},
    {"extended directory", nvfix::BREAK_EXTDIR_CRC, -1, "EXT DIR ", true, 0},
    {"image", 0, 0x09, "iSCSI Boot ", true, 0},
    {"extended image", 0, 0x89, "NVRAM FRU ", true, 0},
    {"SEC area", 0, 0x8A, "SEC ", false, 0},
    /* checked as it is read, without a buffer of its size */
    {"large image", 0, 0x09, "iSCSI Boot ", true, 0x14000},
};

// Builds the rich image with the damage of one case. A brokenType of -1 equals no image type, so
// such cases differ from the rich image only in the breaks passed to the builder.
nvfix::ImageDesc Broken(const CrcCase& c) {
    nvfix::ImageDesc d = RichImage();
    d.breaks = c.breaks;
    for (auto& i : d.images) {
        if (i.type != c.brokenType)
            continue;
        if (c.length != 0)
            i.length = c.length;
        // SEC has no trailer to leave out, so one bit of its embedded CRC is flipped instead.
        if (i.type == 0x8A)
            i.data[12] ^= 0x40; /* its CRC sits at bytes 12-15 */
        else
            i.crcTrailer = false;
        // Fills the entry to its full length with 0x33, so that its end holds known bytes rather
        // than a matching CRC. In the large case the 0x200 bytes of iSCSI data grow to 0x14000.
        if (i.data.size() < i.length)
            i.data.resize(i.length, 0x33);
    }
    return d;
}

// Returns the text from the first match of row up to the end of that line. A missing row gives an
// empty string, in which "Failed" is not found, so the caller's check fails for an absent row too.
std::string RowLine(const std::string& out, const std::string& row) {
    size_t at = out.find(row);
    if (at == std::string::npos)
        return "";
    return out.substr(at, out.find('\n', at) - at);
}

} // namespace

// Runs each case through the same NVRAM file in a fixed order: -skipfix, then "n", then "y". The
// first two must leave the image untouched, since the last run depends on finding the damage still
// there.
TEST_F(NvcmdsE2E, CrcFailuresTableWithAndWithoutRepair) {
    for (const CrcCase& c : kCrcCases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img = nvfix::Build(Broken(c));
        std::string bench = Bench(img);

        /* -skipfix: the failing row, no question, 21, nothing written */
        RunResult r = RunNicflash(bench, {"tsim0", "crc", "-skipfix"});
        EXPECT_EQ(r.status, 21) << r.out;
        if (c.row == nullptr) {
            EXPECT_NE(r.out.find("Failed to get NVRAM information!"), std::string::npos);
            // Even an offered "y" must not lead to a write when the head is refused, and with no
            // rows printed the remaining checks do not apply.
            r = RunNicflash(bench, {"tsim0", "crc"}, "y\n");
            EXPECT_EQ(r.status, 21) << r.out;
            EXPECT_EQ(Nvram(), img);
            continue;
        }
        EXPECT_NE(RowLine(r.out, c.row).find("Failed"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("(y/n)"), std::string::npos);
        EXPECT_EQ(Nvram(), img);

        /* "n": no change, 21 */
        r = RunNicflash(bench, {"tsim0", "crc"}, "n\n");
        EXPECT_EQ(r.status, 21) << r.out;
        EXPECT_EQ(Nvram(), img);

        /* "y": corrected where the walk corrects, and the fixture agrees */
        r = RunNicflash(bench, {"tsim0", "crc"}, "y\ny\ny\n");
        if (c.repairable) {
            EXPECT_EQ(r.status, 95) << r.out; /* corrected, reboot due */
            EXPECT_NE(r.out.find("Corrected"), std::string::npos) << r.out;
            std::vector<uint8_t> now = Nvram();
            EXPECT_EQ(nvfix::Check(now, true), "");
            nvfix::Entry e;
            if (c.brokenType >= 0 && nvfix::FindEntry(now, uint8_t(c.brokenType), &e)) {
                EXPECT_TRUE(nvfix::ImageCrcOk(now, e));
            }
            // A fresh run has to find the repaired image sound, which shows that the correction
            // reached the NVRAM and not just the report.
            r = RunNicflash(bench, {"tsim0", "crc", "-skipfix"});
            EXPECT_EQ(r.status, 0) << r.out;
        } else {
            /* never corrected, never asked, still a failed walk */
            EXPECT_EQ(r.status, 21) << r.out;
            EXPECT_EQ(r.out.find("(y/n)"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("NVRAM FRU"), std::string::npos) << "the walk went on";
            EXPECT_EQ(Nvram(), img);
        }
    }
}

namespace {

// Reads a word with the fixture's decoder; the three-argument Be32 above writes one.
uint32_t BeAt(const std::vector<uint8_t>& v, uint32_t at) {
    return nvfix::Be32(v, at);
}

bool HasType(const std::vector<uint8_t>& v, uint8_t type) {
    nvfix::Entry e;
    return nvfix::FindEntry(v, type, &e);
}

} // namespace

// Each case starts from a newly built image and deletes one type. The entry must vanish, the other
// listed types must stay, and the port feature words may lose just the bit belonging to the
// deleted type.
TEST_F(NvcmdsE2E, DirDeleteRemovesOneEntryWithItsEnableBits) {
    struct Case {
        std::vector<std::string> words;
        uint8_t type;
        uint32_t clearedBit; /* in every port feature word; 0: none touched */
    };
    // The mixed spellings are deliberate: both -delete and the type names must be matched without
    // regard to case.
    const Case cases[] = {
        {{"dir", "-DELETE", "obr"}, 0x00, 0x02},
        {{"dir", "-delete", "AsfInit"}, 0x01, 0x80},
        {{"dir", "-delete", "ISCSIBOOT"}, 0x09, 0},
        {{"dir", "-delete", "sec"}, 0x8A, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[2]);
        nvfix::ImageDesc d = RichImage();
        std::vector<uint8_t> img = nvfix::Build(d);
        /* the second block's port words carry both bits too */
        std::string bench = Bench(img);
        std::vector<std::string> words = {"tsim0"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        RunResult r = RunNicflash(bench, words);
        std::vector<uint8_t> now = Nvram();
        EXPECT_EQ(nvfix::Check(now, true), "") << r.out;
        EXPECT_FALSE(HasType(now, c.type)) << r.out;
        for (uint8_t other : {0x00, 0x01, 0x09, 0x8A, 0x89})
            if (other != c.type) {
                EXPECT_TRUE(HasType(now, other)) << int(other);
            }
        // The feature words of port 0 and port 1. Deleting "obr" takes them from 0x82 and 0x02 to
        // 0x80 and 0.
        uint32_t p0 = BeAt(now, 0xC4), p1 = BeAt(now, 0xD4);
        if (c.clearedBit != 0) {
            EXPECT_EQ(r.status, 95) << r.out;
            EXPECT_EQ(p0 & c.clearedBit, 0u);
            EXPECT_EQ(p1 & c.clearedBit, 0u);
            // Setting the cleared bit on both sides takes it out of the comparison: 0x80 | 0x02
            // equals 0x82 | 0x02, and a change in another bit would still show.
            EXPECT_EQ(p0 | c.clearedBit, BeAt(img, 0xC4) | c.clearedBit) << "other bits kept";
        } else {
            EXPECT_EQ(p0, BeAt(img, 0xC4));
            EXPECT_EQ(p1, BeAt(img, 0xD4));
        }
    }
}

TEST_F(NvcmdsE2E, DirRefusesBadWordsAndAbsentTypesChangeNothing) {
    std::vector<uint8_t> img = nvfix::Build(RichImage());
    std::string bench = Bench(img);
    for (auto words :
         std::vector<std::vector<std::string>>{{"tsim0", "dir", "-delete"},
                                               {"tsim0", "dir", "-remove", "OBR"},
                                               {"tsim0", "dir", "-delete", "NOSUCH"}}) {
        RunResult r = RunNicflash(bench, words);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("Command parameter Error!\r\n"), std::string::npos);
    }
    // PCU is present and has no enable bit to clear. Its deletion ends with 0, not with the 95
    // expected when a feature bit changes.
    RunResult r = RunNicflash(bench, {"tsim0", "dir", "-delete", "PCU"});
    EXPECT_EQ(r.status, 0) << r.out;
    r = RunNicflash(bench, {"tsim0", "dir", "-delete", "APECFG"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Firmware of this type is not existing in the NVRAM.\n"),
              std::string::npos);
    std::vector<uint8_t> now = Nvram();
    EXPECT_FALSE(HasType(now, 0x88));
    EXPECT_EQ(nvfix::Check(now, true), "");
}

// Erases entry 1 first and then everything, on the same NVRAM, so the second command also meets an
// entry that is already empty.
TEST_F(NvcmdsE2E, EraseKeepsEveryChecksumRight) {
    std::vector<uint8_t> img = nvfix::Build(RichImage());
    std::string bench = Bench(img);
    RunResult r = RunNicflash(bench, {"-eng", "tsim0", "erase", "1"});
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_NE(r.out.find("Erase entry 1...\r\n"), std::string::npos);
    std::vector<uint8_t> now = Nvram();
    EXPECT_EQ(nvfix::Check(now, true), "");
    EXPECT_FALSE(HasType(now, 0x01));
    EXPECT_EQ(BeAt(now, 0xC4), 0x02u); /* ASF bit cleared, PXE kept */

    r = RunNicflash(bench, {"-eng", "tsim0", "erase", "all"});
    EXPECT_EQ(r.status, 95) << r.out;
    now = Nvram();
    EXPECT_EQ(nvfix::Check(now, true), "");
    // Directory entries are 12 bytes apart from 0x14. The low 22 bits of an entry's second word
    // must be zero after the erase; the upper bits are left out of the check.
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(BeAt(now, 0x14 + 12 * i + 4) & 0x3FFFFF, 0u) << i;
    EXPECT_EQ(BeAt(now, 0xC4) & 0x82, 0u);

    // Entry numbers end at 7, and unlike the words of dir, "all" is accepted in lower case only.
    for (const char* bad : {"8", "ALL", "x"}) {
        r = RunNicflash(bench, {"-eng", "tsim0", "erase", bad});
        EXPECT_EQ(r.status, 2) << bad;
    }
}

TEST_F(NvcmdsE2E, EraseOfAnEmptyEntrySaysSo) {
    nvfix::ImageDesc d;
    // With a single image in the directory, entry 5 is free. Erasing it counts as success, but it
    // must neither write nor ask for a reboot.
    d.images = {Item(0x09, 0x200, 0, 0, IscsiBoot())};
    std::vector<uint8_t> img = nvfix::Build(d);
    std::string bench = Bench(img);
    RunResult r = RunNicflash(bench, {"-eng", "tsim0", "erase", "5"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Entry 5 is already empty\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(Nvram(), img);
}

// An answer of "no" leaves the blocks erased before it erased, so each image and its enable bit
// have to change together. Here port 0 goes from 0x82 to 0x80: the PXE bit is gone, the ASF bit
// remains.
TEST_F(NvcmdsE2E, NoPartWayThroughEraseAllLeavesEntriesAndBitsConsistent) {
    std::vector<uint8_t> img = nvfix::Build(RichImage());
    std::string bench = Bench(img);
    /* erase all: yes; PXE block: yes; advanced firmware block: no */
    RunNicflash(bench, {"-eng"}, "erase all\ny\ny\nn\nq\n");
    std::vector<uint8_t> now = Nvram();
    EXPECT_EQ(nvfix::Check(now, true), "");
    EXPECT_FALSE(HasType(now, 0x00));
    EXPECT_TRUE(HasType(now, 0x01));
    EXPECT_EQ(BeAt(now, 0xC4) & 0x02, 0u) << "the erased PXE image's bit goes with it";
    EXPECT_EQ(BeAt(now, 0xC4) & 0x80, 0x80u) << "the kept ASF image stays enabled";
}

// Numbers on the command line are hexadecimal, with or without 0x. The test covers the accepted
// ways to write a range, the end of the part, sums that overflow, and the writes.
TEST_F(NvcmdsE2E, ShowAndWriteRanges) {
    std::vector<uint8_t> img = nvfix::Build(RichImage());
    std::string bench = Bench(img);
    auto show = [&](std::vector<std::string> range) {
        std::vector<std::string> words = {"-eng", "tsim0", "show"};
        words.insert(words.end(), range.begin(), range.end());
        return RunNicflash(bench, words);
    };
    char line[64];
    snprintf(line, sizeof(line), "000000: %08X\r\n", BeAt(img, 0));
    RunResult r = show({"1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("000000: "), std::string::npos) << r.out;
    // Two bytes from 7 touch bytes 7 and 8, which lie in different words. The start is rounded
    // down to 4 and both words, at 4 and at 8, are shown.
    r = show({"7", "2"});
    snprintf(line, sizeof(line), "000004: %08X %08X", BeAt(img, 4), BeAt(img, 8));
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    // Four spellings of the range 0x100 to 0x1FF, the last as offset and length. The row at 0x1E0
    // must appear and one at 0x200 must not.
    for (auto range : std::vector<std::vector<std::string>>{
             {"100-1ff"}, {"100", "-1ff"}, {"100", "-", "1ff"}, {"0x100", "100"}}) {
        r = show(range);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("0001e0: "), std::string::npos) << range[0];
        EXPECT_EQ(r.out.find("000200: "), std::string::npos) << range[0];
    }
    r = show({"100-80"});
    EXPECT_NE(r.out.find("000100: "), std::string::npos);
    // Ends exactly at 0x20000, the size of the part, and so is still allowed.
    EXPECT_EQ(show({"1fffc", "4"}).status, 0);
    // The first range ends one byte too far, at 0x20001. The others would wrap if added
    // carelessly: fffffffc + 8 is 4 in 32 bits, fffffffffffffffc + 8 is 4 in 64 bits, and 1 +
    // ffffffffffffffff is 0.
    for (auto range : std::vector<std::vector<std::string>>{{"1fffd", "4"},
                                                            {"fffffffc", "8"},
                                                            {"fffffffffffffffc", "8"},
                                                            {"1", "ffffffffffffffff"}}) {
        r = show(range);
        EXPECT_EQ(r.status, 2) << range[0] << " " << range[1] << r.out;
        EXPECT_NE(r.out.find("Request address range is larger than NVRAM size(00020000)\r\n"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_EQ(show({"zz"}).status, 2);

    // An offset and a value without a length is refused; a value may follow directly only when the
    // first word is a range, as in 2000-2007 below.
    r = RunNicflash(bench, {"-eng", "tsim0", "write", "100", "1"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(Nvram(), img);
    r = RunNicflash(bench, {"-eng", "tsim0", "write", "fffffffffffffffc", "8", "1"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(Nvram(), img);
    r = RunNicflash(bench, {"-eng", "tsim0", "write", "1000", "4", "1"});
    EXPECT_EQ(r.status, 0) << r.out; /* a raw write asks for no reboot */
    // The message prints the value with its bytes reversed, 0x1000000 for 1, while the NVRAM
    // receives 00 00 00 01.
    EXPECT_NE(r.out.find("Write data 0x1000000 to offset 0x1000-0x1003\r\n"), std::string::npos)
        << r.out;
    std::vector<uint8_t> now = Nvram();
    EXPECT_EQ(BeAt(now, 0x1000), 1u);
    // Only the last byte of the word should differ, because the image already holds zeros at
    // 0x1000 to 0x1002. Putting that byte back must restore the whole image.
    now[0x1003] = img[0x1003];
    EXPECT_EQ(now, img);
    r = RunNicflash(bench, {"-eng", "tsim0", "write", "2000-2007", "a5a5a5a5"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The value is repeated over the range, so the second of its two words is the one to look at.
    EXPECT_EQ(BeAt(Nvram(), 0x2004), 0xA5A5A5A5u);
}

// Puts the same commands before controllers that cannot serve them and expects the same status and
// message from each, with the NVRAM left alone.
TEST_F(NvcmdsE2E, RefusalsCommonToTheNvramCommands) {
    std::vector<uint8_t> img = nvfix::Build(RichImage());
    struct Cmd {
        std::vector<std::string> words;
    };
    const std::vector<std::vector<std::string>> cmds = {
        {"-eng", "tsim0", "dir"},
        {"-eng", "tsim0", "dumpnvram", "x.bin"},
        {"-eng", "tsim0", "erase", "1"},
        {"-eng", "tsim0", "show", "100"},
        {"-eng", "tsim0", "write", "100", "4", "1"}};
    /* an OTP-only controller: 109, crc answers 0 */
    std::string bench =
        Bench(img, {{"model", "Halvane"}, {"nvram", {{"size", 0}}}, {"flash", {{"strap", 0}}}});
    for (const auto& w : cmds) {
        RunResult r = RunNicflash(bench, w);
        EXPECT_EQ(r.status, 109) << w[2] << r.out;
        EXPECT_NE(r.out.find("Can't access OTP of the NIC\n"), std::string::npos) << w[2];
    }
    RunResult r = RunNicflash(bench, {"tsim0", "crc"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("N/A to the device using OTP.\n"), std::string::npos);

    /* no driver and the device not in D0: the driver check's 41 */
    bench = Bench(img, {{"driver", {{"present", false}}}, {"power", "D3"}});
    std::vector<std::vector<std::string>> all = cmds;
    // crc joins the list only now, because on the OTP controller it ends with 0 instead of 109.
    all.push_back({"tsim0", "crc"});
    for (const auto& w : all) {
        r = RunNicflash(bench, w);
        EXPECT_EQ(r.status, 41) << w[1] << " " << w[2] << r.out;
        EXPECT_NE(r.out.find("Interface is not up!\r\n"), std::string::npos) << w[2];
    }
    EXPECT_EQ(Nvram(), img);

    /* wrong word counts */
    bench = Bench(img);
    EXPECT_EQ(RunNicflash(bench, {"tsim0", "crc", "-skipfix", "x"}).status, 2);
    r = RunNicflash(bench, {"tsim0", "crc", "-fix"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.find("Command parameter Error!"), std::string::npos) << "usage only";
    EXPECT_EQ(RunNicflash(bench, {"tsim0", "dumpnvram"}).status, 2);
    EXPECT_EQ(RunNicflash(bench, {"-eng", "tsim0", "erase"}).status, 2);
}

TEST_F(NvcmdsE2E, LengthsFromNvramAreBoundedAndShortRegionsRepairedInPlace) {
    /* an image of one word whose CRC (of no bytes) is wrong */
    nvfix::ImageDesc d;
    d.boot2Length = 0x40;
    d.images = {Item(0x09, 0x200, 0, 0, IscsiBoot()),
                Item(0x0B, 4, 0, 0, std::vector<uint8_t>{1, 2, 3, 4}, false)};
    std::vector<uint8_t> img = nvfix::Build(d);
    nvfix::Entry tiny;
    ASSERT_TRUE(nvfix::FindEntry(img, 0x0B, &tiny));
    std::string bench = Bench(img);
    RunResult r = RunNicflash(bench, {"tsim0", "crc"}, "y\n");
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_NE(r.out.find("2nd Boot Code"), std::string::npos) << r.out;
    std::vector<uint8_t> now = Nvram();
    EXPECT_EQ(nvfix::Le32(now, tiny.offset), 0u) << "CRC of no bytes";
    // Puts back the original bytes 1, 2, 3, 4 so that the comparison with the first image exposes
    // any other byte the repair changed.
    now[tiny.offset] = 1;
    now[tiny.offset + 1] = 2;
    now[tiny.offset + 2] = 3;
    now[tiny.offset + 3] = 4;
    EXPECT_EQ(now, img) << "only the region's own word was written";

    /* a second boot block whose byte count runs past the part */
    uint32_t bootOffset = nvfix::Be32(img, 12), bootLength = nvfix::Be32(img, 8) * 4;
    std::vector<uint8_t> bad = img;
    // As a 32-bit value 0xFFFFFFF0 equals -16: added to an offset it wraps to a place in front of
    // the block, so a check on the sum alone would pass.
    Be32(bad, bootOffset + bootLength + 4, 0xFFFFFFF0u);
    bench = Bench(bad);
    r = RunNicflash(bench, {"tsim0", "crc"}, "y\n");
    EXPECT_EQ(r.status, 21) << r.out;
    EXPECT_NE(RowLine(r.out, "2nd Boot Code").find("Failed"), std::string::npos) << r.out;
    // The image still carries the wrong CRC word of type 0x0B, so no question may be asked for
    // that region either.
    EXPECT_EQ(r.out.find("(y/n)"), std::string::npos);
    EXPECT_EQ(Nvram(), bad);
}

TEST_F(NvcmdsE2E, DirectoryChecksumIsComparedWithNvramAsItIsNow) {
    std::vector<uint8_t> img = nvfix::Build(RichImage());
    std::string bench = Bench(img);
    /* the first crc caches the head; a raw write then spoils the directory
     * checksum byte (0x75) behind the cache's back */
    uint32_t word = nvfix::Be32(img, 0x74) ^ 0x00010000u;
    char value[16];
    snprintf(value, sizeof(value), "%x", word);
    // The three commands must share one session; a second run would start without the cached head
    // and prove nothing about it.
    RunResult r = RunNicflash(
        bench, {"-eng"}, std::string("crc -skipfix\nwrite 74 4 ") + value + "\ncrc -skipfix\nq\n");
    size_t first = r.out.find("Directory        ");
    ASSERT_NE(first, std::string::npos) << r.out;
    // Searches on from behind the first row, since both crc reports are in the same output.
    size_t second = r.out.find("Directory        ", first + 1);
    ASSERT_NE(second, std::string::npos) << r.out;
    EXPECT_NE(r.out.substr(first, r.out.find('\n', first) - first).find("Ok"), std::string::npos);
    EXPECT_NE(r.out.substr(second, r.out.find('\n', second) - second).find("Failed"),
              std::string::npos)
        << r.out;
}

/* At the prompt, crc asks before it corrects a checksum too. */
TEST_F(NvcmdsE2E, InteractiveCrcAsksBeforeItCorrects) {
    nvfix::ImageDesc d = RichImage();
    d.breaks = nvfix::BREAK_BOOT_CRC;
    std::vector<uint8_t> img = nvfix::Build(d);
    std::string bench = Bench(img);
    // The first session answers "n" and must leave the damage in place, because the second one
    // needs it to have something to correct.
    RunResult r = RunNicflash(bench, {}, "crc\nn\nq\n");
    EXPECT_NE(r.out.find("Do you want to correct the checksum (y/n)?"), std::string::npos)
        << r.out;
    EXPECT_TRUE(Nvram() == img) << "no correction without a yes";
    r = RunNicflash(bench, {}, "crc\ny\nq\n");
    EXPECT_NE(r.out.find("Corrected"), std::string::npos) << r.out;
    EXPECT_EQ(nvfix::Check(Nvram(), true), "");
}

/* An erased part holds no size word (0xF0 reads all ones): its size is the
 * one its strap gives, and the dump stays inside the part. */
TEST_F(NvcmdsE2E, ABlankPartIsDumpedAtTheSizeOfItsStrap) {
    // The file holds 16 MiB, 64 times the 256 KiB expected in the dump, so a dump sized by the
    // file instead of the strap would be noticed.
    const std::vector<uint8_t> blank(0x1000000, 0xFF);
    /* strap 3: the alias probe, whose default is 256 KiB on a part that
     * aliases none of its offsets */
    std::string bench = Bench(blank, {{"flash", {{"strap", 3}}}});
    std::string out = dir.file("dump.bin");
    RunResult r = RunNicflash(bench, {"tsim0", "dumpnvram", out});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Save complete! size=0x00040000\r\n"), std::string::npos);
    EXPECT_TRUE(Vec(ReadFile(out)) == std::vector<uint8_t>(0x40000, 0xFF));
    EXPECT_TRUE(Nvram() == blank) << "the probe puts back what it wrote";
}
