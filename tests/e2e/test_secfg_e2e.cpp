/*
 * secfg end to end: the three pages as the administrator sees them, each
 * entry's effect on the NVRAM head after "save", its questions and range
 * messages, and what "cancel" and a failed write leave behind.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AsfImages.h"
#include "Harness.h"
#include "fixtures/FirmwareFiles.h"

using nlohmann::json;

namespace {

using namespace asfimg;

/* the two page waits, each answered by a line */
const char kPages[] = "\n\n";

nvfix::ImageDesc Plain() {
    nvfix::ImageDesc d;
    d.port0Feature = 0x00000082; /* PXE and advanced firmware on */
    d.port1Feature = 0x00000001;
    return d;
}

/* ASF firmware with a valid version-6 table of SMBus address 0x64. */
nvfix::ImageDesc WithAsf() {
    nvfix::ImageDesc d = Plain();
    AddAsfFirmware(d);
    d.images.push_back(Item(4, nvfix::AsfConfigTable(6, true)));
    return d;
}

/* Offsets of the bytes that differ between two images. */
std::vector<uint32_t> Diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<uint32_t> at;
    for (uint32_t i = 0; i < a.size() && i < b.size(); i++)
        if (a[i] != b[i])
            at.push_back(i);
    return at;
}

/* One entry: the head bytes it leaves after "save", the wait it shows, the
 * VPD text it stores and a line the next page shows (each null when none). */
struct EntryCase {
    const char* entry;
    std::vector<std::pair<uint32_t, uint8_t>> bytes;
    const char* message = nullptr;
    const char* vpd = nullptr;
    const char* shown = nullptr;
};

class SeCfgE2E : public ::testing::Test {
  protected:
    ScratchDir dir;

    std::string Bench(const std::vector<uint8_t>& image, const std::string& model = "Drevan",
                      json faults = nullptr, int function = 0) {
        WriteFile(dir.file("nvram.bin"), Bytes(image));
        json c = Controller(model, "tsim0", "02A7F1000001");
        c["nvram"] = {{"file", "nvram.bin"}, {"size", image.size()}};
        if (!faults.is_null())
            c["faults"] = faults;
        if (function != 0)
            c["pci"] = {{"function", function}};
        return WriteBench(dir, {{"controllers", {c}}});
    }
    std::vector<uint8_t> Nvram() { return Vec(ReadFile(dir.file("nvram.bin"))); }
    RunResult Cmd(const std::string& bench, const std::string& input) {
        return RunNicflash(bench, {"-nseg", "tsim0", "secfg"}, input);
    }
    /* Each case's entry and "save" from the command line, from the image a
     * save without entries leaves (the head re-encoded): only the case's
     * bytes change, and the image stays consistent. */
    void CheckEntries(const std::string& model, const nvfix::ImageDesc& d,
                      const std::vector<EntryCase>& cases);
    /* One entry and "save" from the command line. */
    RunResult Save(const std::string& bench, const std::string& entry) {
        std::string input = kPages;
        if (!entry.empty())
            input += entry + "\n" + kPages;
        return Cmd(bench, input + "save\n");
    }
};

void SeCfgE2E::CheckEntries(const std::string& model, const nvfix::ImageDesc& d,
                            const std::vector<EntryCase>& cases) {
    std::string bench = Bench(nvfix::Build(d), model);
    RunResult r = Save(bench, "");
    ASSERT_EQ(r.status, 95) << r.out;
    const std::vector<uint8_t> base = Nvram();
    ASSERT_EQ(nvfix::Check(base, true), "");
    EXPECT_EQ(base[170], 0) << "no second SMBus address without IPMI";
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(model + " " + c.entry);
        WriteFile(dir.file("nvram.bin"), Bytes(base));
        std::string input = std::string(kPages) + c.entry + "\n";
        if (c.message != nullptr)
            input += "\n"; /* the wait's key */
        r = Cmd(bench, input + kPages + "save\n");
        EXPECT_EQ(r.status, 95) << r.out;
        if (c.message != nullptr) {
            EXPECT_TRUE(Has(r.out, c.message)) << r.out;
        }
        if (c.shown != nullptr) {
            EXPECT_TRUE(Has(r.out, c.shown)) << r.out;
        }
        std::vector<uint8_t> img = Nvram();
        std::vector<uint32_t> changed;
        for (uint32_t at : Diff(base, img))
            if ((at < 252 || at > 255) && (at < 256 || at >= 512)) /* CRC and VPD */
                changed.push_back(at);
        std::vector<uint32_t> want;
        for (auto& b : c.bytes) {
            EXPECT_EQ(img[b.first], b.second) << "byte " << b.first;
            if (base[b.first] != b.second)
                want.push_back(b.first);
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(changed, want);
        std::string vpd(img.begin() + 256, img.begin() + 512);
        if (c.vpd != nullptr) {
            EXPECT_TRUE(Has(vpd, c.vpd));
        } else {
            EXPECT_EQ(vpd, std::string(base.begin() + 256, base.begin() + 512));
        }
        EXPECT_EQ(nvfix::Check(img, true), "");
    }
}

} // namespace

TEST_F(SeCfgE2E, PagesShowEveryItemOfTheController) {
    std::string bench = Bench(nvfix::Build(WithAsf()));
    RunResult r = Cmd(bench, std::string(kPages) + "cancel\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Body(r.out), ReadFile(ExpectedFile("secfg_drevan_asf.txt"))) << Body(r.out);
}

TEST_F(SeCfgE2E, EntriesChangeOnlyTheirBytes) {
    std::vector<EntryCase> cases = {
        {"1=02:10:18:aa:bb:cc", {{129, 0xaa}, {130, 0xbb}, {131, 0xcc}}, nullptr},
        {"1=02:10", {}, nullptr}, /* too few numbers: nothing */
        {"2=1:2:3:4", {{188, 1}, {189, 2}, {190, 3}, {191, 4}}, nullptr},
        {"3=5:6", {}, nullptr},
        {"4=abcd", {{162, 0xab}, {163, 0xcd}}, nullptr},
        {"8=2", {{199, 0x80}}, nullptr},
        {"10=1", {{199, 0x83}}, nullptr},
        {"12=PN-77", /* also the VPD's part number */
         {{132, 'P'},
          {133, 'N'},
          {134, '-'},
          {135, '7'},
          {136, '7'},
          {137, 0},
          {138, 0},
          {139, 0},
          {140, 0},
          {141, 0},
          {142, 0},
          {143, 0},
          {144, 0},
          {145, 0},
          {146, 0},
          {147, 0}},
         nullptr,
         "PN-77"},
        {"17=AB", {{148, 'A'}, {149, 'B'}}, nullptr},
        {"19=1", {{199, 0xC2}}, nullptr},
        {"23=5", {{202, 0x02}, {203, 0xC0}}, nullptr},
        {"23=9", {}, nullptr},
        {"24=2", {{199, 0x02}}, nullptr},
        {"26=3", {{197, 0x30}}, nullptr}, /* kept although the range says 0..2 */
        {"26=4", {}, "Range is 0..2"},
        {"28=15", {{197, 0x0F}}, nullptr},
        {"29=9", {}, "Range is 0..8"},
        {"29=8", {{198, 0x08}}, nullptr},
        {"30=1", {{197, 0x40}}, nullptr},
        {"33=1", {{202, 0x10}}, nullptr},
        {"35=2", {}, "Range is 0..1"},
        {"38=1", {{223, 0x08}}, nullptr},
        {"40=1", {{198, 0x20}}, nullptr},
        {"help", {}, nullptr},
        /* a bare item number changes nothing (not a value of 0 or "") */
        {"4", {}, nullptr},
        {"12", {}, nullptr},
        {"23", {}, nullptr},
        /* an item number wider than an int is no item (not 4 by truncation) */
        {"4294967300=1234", {}, "Invalid option entered"},
        {"20=1", {}, "Invalid option entered"},
        {"53=1", {}, "Invalid option entered"},
        {"42=1234", {}, "Invalid option entered"}, /* Eskel only */
        {"50=2", {}, "Invalid option entered"},    /* hot-plug chips only */
        {"51=42", {}, "ASF/IPMI firmware is not loaded in NVRAM. Hit any key to continue."},
        {"14=SN-XYZ", {}, nullptr, "SN-XYZ"},
        {"25=1", {}, "This option is for Eskel, Gorran, Elvar and Hesket only"},
    };
    CheckEntries("Drevan", Plain(), cases);
}

TEST_F(SeCfgE2E, ChipSpecificEntries) {
    /* a dual-port Eskel (A stepping): pre-emphasis and dual MAC modes */
    std::vector<EntryCase> eskel = {
        {"42=1234", {{236, 0x12}, {237, 0x34}}, nullptr},
        {"43=ffff", {{238, 0x7f}, {239, 0xff}}, nullptr},
        {"44=1", {{201, 0x04}, {217, 0x04}}, nullptr},
        {"44=2", {}, "Range is 0..1"},
        {"25=1", {{202, 0x04}}, nullptr},
        {"25=4", {{223, 0x01}}, nullptr},
        {"25=7", {}, "Range is 0..4 or 7 (B0 only)"},
        /* XBAR: the port without the swap loses WoL, PXE and ASF */
        {"25=3", {{202, 0x0C}, {215, 0x00}}, nullptr},
        {"41=1", {}, "Invalid option entered"},
        {"52=40", {}, "IPMI firmware is not loaded in NVRAM. Hit any key to continue."},
    };
    CheckEntries("Eskel", Plain(), eskel);
    /* hot-plug power: "50=2" leaves the item "Unsupported"; a value entry
     * sets the state from the encoded values (two in use: 1) */
    std::vector<EntryCase> ysolt = {
        {"50=2",
         {{223, 0x00}},
         nullptr,
         nullptr,
         "Hot Plug Power {Disable(0), Enable(1)}       : Unsupported"},
        {"50=0",
         {{223, 0x10}},
         nullptr,
         nullptr,
         "Hot Plug Power {Disable(0), Enable(1)}       : Disable"},
        {"46=12345678", {{224, 0x12}, {225, 0x34}, {226, 0x56}, {227, 0x78}, {223, 0x10}}, nullptr},
        {"50=3", {}, "Range is 0..1"},
    };
    CheckEntries("Ysolt", Plain(), ysolt);
}

TEST_F(SeCfgE2E, IdentifierChangeAsksForAReboot) {
    std::vector<uint8_t> img = nvfix::Build(Plain());
    std::string bench = Bench(img);
    const char kReboot[] = "This change requires system reboot.\r\n";
    /* the same value is no change */
    RunResult r = RunNicflash(bench, {"-nseg"}, "secfg\n\n\n4=f1a7\n\n\nsave\nq\n");
    EXPECT_TRUE(Has(r.out, "\r\nUpdating NVRAM ... \r\n")) << r.out;
    EXPECT_FALSE(Has(r.out, kReboot));
    r = RunNicflash(bench, {"-nseg"}, "secfg\n\n\n5=1cff\n\n\nsave\nq\n");
    EXPECT_TRUE(Has(r.out, kReboot)) << r.out;
    EXPECT_EQ(Nvram()[160], 0x1c);
    EXPECT_EQ(Nvram()[161], 0xff);
    /* never from the command line */
    r = Save(bench, "7=0202");
    EXPECT_EQ(r.status, 95);
    EXPECT_FALSE(Has(r.out, kReboot));
    EXPECT_EQ(Nvram()[165], 0x02);
}

TEST_F(SeCfgE2E, CancelAndAFailedWriteKeepTheEditsOut) {
    std::vector<uint8_t> img = nvfix::Build(Plain());
    /* cancel, then a save of a fresh run: the cancelled edit is gone */
    std::string bench = Bench(img);
    RunResult r = RunNicflash(bench, {"-nseg"}, "secfg\n\n\n4=abcd\n\n\ncancel\nsecfg\n\n\nq\nq\n");
    EXPECT_EQ(Count(r.out, "\r\nExit...without saving... \r\n"), 2u) << r.out;
    EXPECT_EQ(Nvram(), img);

    /* the head write fails: 18, and the next save does not carry the edit */
    bench = Bench(img, "Drevan", {{"nvram_write_fail_call", 1}});
    r = RunNicflash(bench, {"-nseg"}, "secfg\n\n\n4=abcd\n\n\nsave\nsecfg\n\n\nsave\nq\n");
    EXPECT_EQ(Count(r.out, "\r\nUpdating NVRAM ... \r\n"), 2u) << r.out;
    std::vector<uint8_t> after = Nvram();
    EXPECT_EQ(after[162], img[162]);
    EXPECT_EQ(after[163], img[163]);
    EXPECT_EQ(nvfix::Check(after, true), "");
    r = Cmd(Bench(img, "Drevan", {{"nvram_write_fail_call", 1}}), std::string(kPages) + "save\n");
    EXPECT_EQ(r.status, 18) << r.out;
}

TEST_F(SeCfgE2E, SmbusAddressGoesToTheHeadAndTheTable) {
    std::vector<uint8_t> img = nvfix::Build(WithAsf());
    std::string bench = Bench(img);
    RunResult r = Save(bench, "51=43\n");
    EXPECT_TRUE(Has(r.out, "Invalid SMBUS address. Hit any key to continue.")) << r.out;
    r = Save(bench, "51=42");
    EXPECT_EQ(r.status, 95) << r.out;
    std::vector<uint8_t> after = Nvram();
    EXPECT_EQ(after[171], 0x42);
    std::vector<uint8_t> table = StoredTable(after);
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(table[1], 0x42);
    EXPECT_TRUE(nvfix::AsfTableCrcOk(table));
    EXPECT_EQ(nvfix::Check(after, true), "");

    /* a table with a bad CRC is not touched */
    nvfix::ImageDesc d = WithAsf();
    d.images[3].data[300] ^= 1;
    img = nvfix::Build(d);
    bench = Bench(img);
    r = Save(bench, "51=40\n");
    EXPECT_TRUE(Has(r.out, "ASF/IPMI CFG CHKSUM ERROR: Please reprogram ASF/IPMI firmware. Hit "
                           "any key to continue."));
    EXPECT_EQ(StoredTable(Nvram()).at(1), 0x64);
}

TEST_F(SeCfgE2E, EskelWoLSpeedQuestion) {
    nvfix::ImageDesc d = Plain();
    d.port0Feature = 0;
    d.port1Feature = 0x1; /* WoL on, NIC, speed not limited */
    std::string bench = Bench(nvfix::Build(d), "Eskel");
    RunResult r = RunNicflash(bench, {"-nseg"}, "secfg\n\n\n10=1\nn\n\n\nsave\nq\n");
    EXPECT_TRUE(Has(r.out, "Both WoL speed should not be 100mps in NIC, use it anyway?(y/n)"))
        << r.out;
    EXPECT_EQ(Nvram()[199] & 1, 0);
    r = RunNicflash(bench, {"-nseg"}, "secfg\n\n\n10=1\ny\n\n\nsave\nq\n");
    EXPECT_EQ(Nvram()[199] & 1, 1);
}

TEST_F(SeCfgE2E, RefusesWhatItCannotEdit) {
    std::vector<uint8_t> img = nvfix::Build(Plain());
    RunResult r = RunNicflash(Bench(img), {"-nseg", "tsim0", "secfg", "x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Has(r.out, "Command parameter Error!\r\n"));

    std::vector<uint8_t> sb = fwfix::ToNvram(fwfix::SwImage(2, 0xA7F10001, 0x00001234), 0x20000);
    r = RunNicflash(Bench(sb, "Ysolt"), {"-nseg", "tsim0", "secfg"}, "save\n");
    EXPECT_EQ(r.status, 60) << r.out;
    EXPECT_TRUE(Has(r.out, "N/A to this device.\n"));
    EXPECT_FALSE(Has(r.out, " 1. MAC Address"));
    EXPECT_EQ(Nvram(), sb);

    /* hardware self-boot: the header's magic in the first word */
    std::vector<uint8_t> hw(0x20000, 0xFF);
    const uint8_t header[8] = {0x00, 0x55, 0xAB, 0xCD, 0x08, 0x40, 0x20, 0x01};
    memcpy(hw.data(), header, sizeof(header));
    r = RunNicflash(Bench(hw, "Kirrow"), {"-nseg", "tsim0", "secfg"}, "save\n");
    EXPECT_EQ(r.status, 60) << r.out;
    EXPECT_TRUE(Has(r.out, "N/A to this device.\n"));
    EXPECT_EQ(Nvram(), hw);

    /* input ends: the code, nothing written */
    r = Cmd(Bench(img), std::string(kPages) + "4=abcd\n");
    EXPECT_EQ(r.status, 12) << r.out;
    EXPECT_EQ(Nvram(), img);
}

TEST_F(SeCfgE2E, DrivenOnATerminal) {
    std::string bench = Bench(nvfix::Build(Plain()));
    RunResult r = RunNicflashPty(bench, {"secfg", "", "", "17=Z9", "", "", "save", "q"}, false,
                                 {"-nseg"}, {":> ", "-> ", "(paused)"});
    EXPECT_TRUE(Has(r.out, "17. Part Revision                                : Z9\r")) << r.out;
    EXPECT_TRUE(Has(r.out, "Updating NVRAM ... ")) << r.out;
    EXPECT_EQ(Nvram()[148], 'Z');
    EXPECT_EQ(Nvram()[149], '9');
}

TEST_F(SeCfgE2E, EnablingEntriesAskFirst) {
    nvfix::ImageDesc noPxe = Plain();
    noPxe.port0Feature = 0x80;
    nvfix::ImageDesc asf = WithAsf();
    asf.port0Feature = 0x02;
    asf.port1Feature = 0x80;
    nvfix::ImageDesc bare = Plain();
    bare.port0Feature = 0x02;
    struct Case {
        nvfix::ImageDesc image;
        const char* entry;
        const char* question;
        const char* answer;
        uint8_t port0, port1; /* low bytes of the feature words after save */
    } cases[] = {
        {noPxe, "8=1", "Cannot find PXE image in directory, enable anyway?(y/n)", "n", 0x80, 0x01},
        {noPxe, "8=1", "Cannot find PXE image in directory, enable anyway?(y/n)", "y", 0x82, 0x01},
        {asf, "24=1", "Secondary device ASF is enabled. Disable that device and enable this?", "n",
         0x02, 0x80},
        {asf, "24=1", "Secondary device ASF is enabled. Disable that device and enable this?", "y",
         0x82, 0x00},
        {bare, "24=1",
         "Cannot find Advanced Firmware Feature images in directory, enable anyway?(y/n)", "n",
         0x02, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " " + c.answer);
        std::string bench = Bench(nvfix::Build(c.image));
        RunResult r =
            RunNicflash(bench, {"-nseg"},
                        std::string("secfg\n\n\n") + c.entry + "\n" + c.answer + "\n\n\nsave\nq\n");
        EXPECT_TRUE(Has(r.out, c.question)) << r.out;
        EXPECT_EQ(Nvram()[199], c.port0);
        EXPECT_EQ(Nvram()[215], c.port1);
    }
}

TEST_F(SeCfgE2E, SecondaryPortQuestionsOfDualMacMode) {
    /* dual MAC mode 3 (word 200 bits 11-10) on the secondary port: enabling
     * PXE, WoL or the advanced firmware asks first; entering mode 3 asks
     * before the other port loses WoL, PXE and ASF */
    struct Case {
        int function; /* 1: the secondary port is selected */
        bool mode3;
        uint8_t port1; /* low byte of port 1's feature word */
        const char* entry;
        const char* answers;
        const char* question;
        uint8_t port1After, modeAfter; /* modeAfter: byte 202 bits 3-2 */
    } cases[] = {
        {1, true, 0x00, "8=1", "n",
         "TTMode: PXE should not be enabled on secondary port, enable anyway?(y/n)", 0x00, 0x0C},
        {1, true, 0x00, "8=1", "y\ny", "Cannot find PXE image in directory, enable anyway?(y/n)",
         0x02, 0x0C},
        {1, true, 0x00, "10=1", "n",
         "TTMode: Wol should not be enabled on secondary port, enable anyway?(y/n)", 0x00, 0x0C},
        {1, true, 0x00, "10=1", "y",
         "TTMode: Wol should not be enabled on secondary port, enable anyway?(y/n)", 0x01, 0x0C},
        {1, true, 0x00, "24=1", "n",
         "TTMode: PXE should not be enabled on secondary port, enable anyway?(y/n)", 0x00, 0x0C},
        {1, true, 0x00, "24=1", "y\ny",
         "Cannot find Advanced Firmware Feature images in directory, enable anyway?(y/n)", 0x80,
         0x0C},
        {0, false, 0x83, "25=3", "n",
         "WoL/PXE/ASF cannot be enabled in secondary port in TTMode, disable it?(y/n)", 0x83, 0x00},
        {0, false, 0x83, "25=3", "y",
         "WoL/PXE/ASF cannot be enabled in secondary port in TTMode, disable it?(y/n)", 0x00, 0x0C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " " + c.answers);
        nvfix::ImageDesc d = Plain();
        d.port0Feature = 0;
        d.port1Feature = c.port1;
        std::vector<uint8_t> img = nvfix::Build(d);
        if (c.mode3) {
            img[202] |= 0x0C;
            uint32_t crc = nvfix::StdCrc(img, 116, 136);
            for (int i = 0; i < 4; i++)
                img[252 + i] = uint8_t(crc >> (8 * i));
        }
        std::string bench = Bench(img, "Eskel", nullptr, c.function);
        RunResult r = RunNicflash(bench, {"-nseg"},
                                  std::string("secfg\n\n\n") + c.entry + "\n" + c.answers +
                                      "\n\n\nsave\nq\n");
        EXPECT_TRUE(Has(r.out, c.question)) << r.out;
        std::vector<uint8_t> after = Nvram();
        EXPECT_EQ(after[215], c.port1After);
        EXPECT_EQ(after[202] & 0x0C, c.modeAfter);
        EXPECT_EQ(nvfix::Check(after, true), "");
    }
}

TEST_F(SeCfgE2E, VpdEntriesNeverPushAFieldOut) {
    /* V0 just fits beside these read-only fields: a longer product name
     * would leave it out of the area, so that entry is ignored */
    nvfix::ImageDesc d = Plain();
    d.vpdV0 = "V0V0V0V0V0V0V0V0";
    d.serialNumber = "SN00000000000001";
    d.engineeringChange = "EC12345678";
    d.manufacturerId = "MN01";
    std::vector<EntryCase> cases = {
        {"11=ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTU", {}, nullptr},
        {"13=EC1234567890", {}, nullptr}, /* over-long: ignored as before */
        {"11=Talvern Quad Port", {}, nullptr, "Talvern Quad Port"},
        {"31=W0", {}, nullptr, "W0"},
    };
    CheckEntries("Drevan", d, cases);
}
