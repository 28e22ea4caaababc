/*
 * The pre-boot images end to end: "upgrade -obr" and "prg -obr" (the boot
 * agent's option-ROM chain), run by the built program on simulated
 * controllers; what it left in NVRAM is read back with the fixture
 * builder's own readers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harness.h"
#include "fixtures/FirmwareFiles.h"
#include "fixtures/NvramImageBuilder.h"

using nlohmann::json;

namespace {

std::string Bytes(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}
std::vector<uint8_t> Vec(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}
std::vector<uint8_t> Range(const std::vector<uint8_t>& v, uint32_t at, uint32_t n) {
    return std::vector<uint8_t>(v.begin() + at, v.begin() + at + n);
}

nvfix::ImageItem Data(uint8_t type, std::vector<uint8_t> data, uint32_t load = 0, bool crc = true) {
    nvfix::ImageItem i;
    i.type = type;
    i.length = uint32_t(data.size());
    i.load = load;
    i.crcTrailer = crc;
    i.data = std::move(data);
    return i;
}

const char kNotNewer[] =
    "Supplied firmware has the same or older version. '-F' option is recommended.\r\n";

/* PXE 1.1.0 in entry 0, anti-rollback minimums all zero. */
nvfix::ImageDesc PxeLayout(const std::string& model = "Drevan") {
    nvfix::ImageDesc d;
    d.chip = model;
    d.manufII = model == "Drevan";
    d.port0Feature = d.port1Feature = d.port2Feature = d.port3Feature = 0x12345F02;
    d.images = {Data(0x00, nvfix::OptionRom(0xF1A7, 0x1CA3, 0x800, 0x1100), 0x10000, false),
                Data(0x07, std::vector<uint8_t>(0x100, 0x07), 0, false)};
    if (model == "Drevan" || model == "Ombrix")
        d.images.push_back(Data(0x8E, nvfix::AntiRollbackRecord(std::vector<uint32_t>{})));
    return d;
}

/* The chain as the controller must hold it: identifiers patched, the x86
 * checksum byte right again, the CRC appended. */
std::vector<uint8_t> Patched(std::vector<uint8_t> chain, uint16_t deviceId) {
    for (uint32_t at = 0; at < chain.size();) {
        uint32_t pcir = at + (chain[at + 0x18] | chain[at + 0x19] << 8);
        fwfix::PutLe16(chain, pcir + 4, 0xF1A7);
        fwfix::PutLe16(chain, pcir + 6, deviceId);
        if (chain[pcir + 0x14] == 0) {
            chain[at + 7] = 0;
            chain[at + 7] = uint8_t(0x100 - fwfix::Sum(chain, at, chain[at + 2] * 512u));
        }
        uint32_t step = (chain[pcir + 0x10] | chain[pcir + 0x11] << 8) * 512u;
        if (chain[pcir + 0x15] & 0x80)
            break;
        at += step;
    }
    uint32_t n = uint32_t(chain.size());
    chain.resize(n + 4);
    fwfix::PutLe32(chain, n, nvfix::StdCrc(chain, 0, n));
    return chain;
}

class PrebootE2E : public ::testing::Test {
  protected:
    ScratchDir dir;
    std::vector<uint8_t> before;

    json Ctl(const nvfix::ImageDesc& d, const std::string& name, const std::string& mac, int bus) {
        std::vector<uint8_t> image = nvfix::Build(d);
        WriteFile(dir.file(name + ".bin"), Bytes(image));
        json c = Controller(d.chip, name, mac);
        c["nvram"] = {{"file", name + ".bin"}, {"size", image.size()}};
        c["pci"] = {{"bus", bus}};
        return c;
    }
    std::string Bench(const nvfix::ImageDesc& d, json extra = json::object()) {
        before = nvfix::Build(d);
        json c = Ctl(d, "tsim0", "02A7F1000001", 1);
        c.update(extra);
        return WriteBench(dir, {{"controllers", {c}}, {"call_log", "calls.log"}});
    }
    std::string File(const std::vector<uint8_t>& data, const std::string& name = "rom.bin") {
        WriteFile(dir.file(name), Bytes(data));
        return dir.file(name);
    }
    std::vector<uint8_t> Nvram(const std::string& name = "tsim0") {
        return Vec(ReadFile(dir.file(name + ".bin")));
    }
    std::vector<uint8_t> Entry0(const std::vector<uint8_t>& img, uint32_t* load = nullptr) {
        nvfix::Entry e;
        if (!nvfix::FindEntry(img, 0x00, &e))
            return {};
        if (load != nullptr)
            *load = e.load;
        return Range(img, e.offset, e.bytes());
    }
};

} // namespace

TEST_F(PrebootE2E, ObrUpgradeWritesThePatchedChainAndKeepsEveryChecksum) {
    std::string bench = Bench(PxeLayout());
    std::vector<uint8_t> chain = fwfix::PxeEfiChain(0x1203, 0x1301);
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-obr", File(chain)});
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_NE(r.out.find("Updating PCI ROM (type 0) header with Vendor ID = 0xf1a7, Device ID = "
                         "0x1ca3\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Updating PCI ROM (type 3) header"), std::string::npos);
    EXPECT_NE(r.out.find("Updating PXE UNDI16 EFI (length = 2052 bytes ) ...\n"),
              std::string::npos);

    std::vector<uint8_t> after = Nvram();
    EXPECT_EQ(nvfix::Check(after, true), "");
    uint32_t load = 0;
    std::vector<uint8_t> stored = Entry0(after, &load);
    EXPECT_EQ(stored, Patched(chain, 0x1CA3));
    EXPECT_EQ(load, 0x10000u);
    EXPECT_EQ(fwfix::Sum(stored, 0, 1024), 0) << "x86 checksum";
    /* a chain below 64 KiB: size code 0 on port 0 and the second block's
     * two ports; the other bits of the words stay */
    for (uint32_t at : {0xC4u, 0x250u, 0x260u})
        EXPECT_EQ(nvfix::Be32(after, at), 0x12345002u) << std::hex << at;
    EXPECT_EQ(nvfix::Be32(after, 0xD4), 0x12345F02u) << "Drevan is not dual-port";

    RunResult crc = RunNicflash(bench, {"tsim0", "crc", "-skipfix"});
    EXPECT_EQ(crc.status, 0) << crc.out;
    RunResult d = RunNicflash(bench, {"tsim0", "dir"});
    EXPECT_EQ(d.status, 0) << d.out;
}

TEST_F(PrebootE2E, ObrSizeCodeGoesToThePortWordsOfTheChip) {
    struct Case {
        const char* model;
        uint16_t deviceId;
        uint32_t total;
        std::vector<uint32_t> changed;
        uint32_t code;
    } cases[] = {
        {"Ivrel", 0x1CA1, 65536, {0xC4, 0xD4}, 1},
        {"Ombrix", 0x1CA7, 65536, {0xC4, 0xD4}, 1},
        {"Drevan", 0x1CA3, 131072, {0xC4, 0x250, 0x260}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        nvfix::ImageDesc d = PxeLayout(c.model);
        d.nvramSize = 0x80000;
        std::string bench = Bench(d);
        std::vector<uint8_t> chain = fwfix::PxeEfiChain(0x1203, 0x1301, c.total);
        RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-noreset", "-obr", File(chain)});
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<uint8_t> after = Nvram();
        EXPECT_EQ(nvfix::Check(after, c.model == std::string("Drevan")), "");
        EXPECT_EQ(Entry0(after), Patched(chain, c.deviceId));
        for (uint32_t at : {0xC4u, 0xD4u, 0x250u, 0x260u}) {
            bool changed = std::find(c.changed.begin(), c.changed.end(), at) != c.changed.end();
            uint32_t want = changed ? 0x12345002u | c.code << 8 : nvfix::Be32(before, at);
            EXPECT_EQ(nvfix::Be32(after, at), want) << std::hex << at;
        }
    }
}

TEST_F(PrebootE2E, ObrVersionRules) {
    nvfix::ImageDesc d = PxeLayout();
    std::vector<uint8_t> older = fwfix::PxeEfiChain(0x1000, 0);
    std::string bench = Bench(d);
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-obr", File(older)});
    EXPECT_EQ(r.status, 35) << r.out;
    EXPECT_NE(r.out.find(kNotNewer), std::string::npos) << r.out;
    EXPECT_EQ(Nvram(), before);

    r = RunNicflash(bench, {}, "upgrade -obr " + File(older) + "\nn\nq\n");
    EXPECT_NE(r.out.find("No downgrade!"), std::string::npos) << r.out;
    EXPECT_EQ(Nvram(), before);

    r = RunNicflash(bench, {"tsim0", "upgrade", "-F", "-obr", File(older)});
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_EQ(Entry0(Nvram()), Patched(older, 0x1CA3));

    /* the anti-rollback minimum of the boot agent: 1.2.3 is enough, 1.2.4 not */
    for (uint32_t build : {3u, 4u}) {
        nvfix::ImageDesc m = PxeLayout();
        m.images.back() =
            Data(0x8E, nvfix::AntiRollbackRecord(std::vector<uint32_t>{0, 0, 0, 0, 1, 2, build}));
        bench = Bench(m);
        r = RunNicflash(
            bench, {"tsim0", "upgrade", "-F", "-obr", File(fwfix::PxeEfiChain(0x1203, 0x1301))});
        if (build == 3) {
            EXPECT_EQ(r.status, 95) << r.out;
        } else {
            EXPECT_EQ(r.status, 35) << r.out;
            EXPECT_NE(r.out.find("OBR (PXE) firmware version 1.2.3 does not meet minimum "
                                 "requirement 1.2.4\n"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(Nvram(), before);
        }
    }
}

TEST_F(PrebootE2E, ObrEntryMustExistForUpgradeAndBeAbsentForPrg) {
    nvfix::ImageDesc none = PxeLayout();
    none.images.erase(none.images.begin());
    std::string bench = Bench(none);
    std::string file = File(fwfix::PxeEfiChain(0x1203, 0x1301));
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-obr", file});
    EXPECT_EQ(r.status, 81) << r.out;
    EXPECT_NE(r.out.find("OBR firmware is not existing. Will not proceed with OBR upgrade!.\r\n"),
              std::string::npos);
    EXPECT_EQ(Nvram(), before);

    r = RunNicflash(bench, {"tsim0", "prg", "-obr", file});
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_EQ(Entry0(Nvram()), Patched(Vec(ReadFile(file)), 0x1CA3));
    EXPECT_EQ(nvfix::Check(Nvram(), true), "");

    r = RunNicflash(bench, {"tsim0", "prg", "-obr", file});
    EXPECT_EQ(r.status, 100) << r.out;
    EXPECT_NE(r.out.find("OBR firmware is existing. Please use upgrade command to upgrade it\n"),
              std::string::npos);
}

/* Refusals of the chain, each before anything is written ("prg" reaches
 * the walk without the version checks). */
TEST_F(PrebootE2E, ObrBadChainsAreRefusedUntouched) {
    using fwfix::RomSpec;
    auto one = [](auto change) {
        RomSpec x86;
        change(x86);
        return fwfix::RomChain({x86});
    };
    auto at = [](std::vector<uint8_t> b, uint32_t offset, uint32_t value) {
        fwfix::PutLe16(b, offset, value);
        return b;
    };
    std::vector<uint8_t> good = fwfix::PxeEfiChain(0x1203, 0x1301);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        const char* text;
        int bus;
    } cases[] = {
        {"zero length", at(good, 0x400 + 0x80 + 0x10, 0), "Error: Invalid ROM image length.\n", 3},
        {"length past the end", at(good, 0x400 + 0x80 + 0x10, 3),
         "Error: Invalid ROM image length.\n", 3},
        {"code type 8", at(good, 0x400 + 0x80 + 0x14, 0x8008),
         "Error: Invalid ROM code type (0x8).\n", 3},
        {"no PCIR", at(good, 0x400 + 0x18, 0), "Error: ROM hdr exists, but no ROM image\n", 3},
        {"bad signature", at(good, 0x400, 0x1234),
         "Error: Invalid Expansion ROM (incorrect header signature).\n", 3},
        {"iSCSI marker", fwfix::RomChain({RomSpec()}, "ISBT    "), "Invalid PXE image!\r\n", 3},
        {"PCIR past the end", at(good, 0x400 + 0x18, 0x3F0), "Invalid PXE image!\r\n", 3},
        {"vendor data past the end", at(good, 8, 0x7F0), "Invalid PXE image!\r\n", 3},
        {"checksum range past the end",
         one([](RomSpec& s) { s.initUnits = 4, s.deviceId = 0x1BA0, s.vendorId = 0x1234; }),
         "Invalid PXE image!\r\n", 3},
        {"refused agent", one([](RomSpec& s) { s.deviceId = 0x1BA9; }), "Invalid PXE image!\r\n",
         3},
        {"PCI agent in a PCI Express chain", one([](RomSpec& s) { s.deviceId = 0x1BA4; }),
         "Invalid PXE image!, DeviceID = 0x1ba4\r\n", 3},
        {"PCI chain on a PCI Express bus",
         one([](RomSpec& s) { s.vendorFlags = 0x800, s.initUnits = 1; }),
         "PXE image is for PCI Devices only!\r\n", 3},
        {"PCI Express chain on a PCI bus",
         one([](RomSpec& s) { s.deviceId = 0x1BA4, s.initUnits = 1; }),
         "PXE image is for PCI-E Devices only!\r\n", 1},
        {"no vendor data, not a CLP id", one([](RomSpec& s) { s.vendorFlags = -1; }),
         "Invalid PXE image!\r\n", 3},
    };
    nvfix::ImageDesc none = PxeLayout();
    none.images.erase(none.images.begin());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bench = Bench(none, {{"bus_type", c.bus}});
        RunResult r = RunNicflash(bench, {"tsim0", "prg", "-obr", File(c.file)});
        EXPECT_EQ(r.status, 26) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_EQ(Nvram(), before);
    }
}

TEST_F(PrebootE2E, ObrChainVariantsTheWalkAccepts) {
    using fwfix::RomSpec;
    nvfix::ImageDesc none = PxeLayout();
    none.images.erase(none.images.begin());
    RomSpec pci;
    pci.vendorFlags = 0x800;
    pci.deviceId = 0x1BA4;
    RomSpec clp;
    clp.vendorFlags = -1;
    clp.clpByte = 0x40;
    clp.deviceId = 0x1E05;
    RomSpec stop;
    stop.deviceId = 0x1BA8;
    RomSpec same;
    same.codeType = 3;
    same.vendorFlags = -1;
    same.deviceId = 0x1CA3;
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        int bus;
        std::vector<uint8_t> stored;
    } cases[] = {
        {"PCI agent on a PCI bus", fwfix::RomChain({pci}), 1, {}},
        {"CLP chain", fwfix::RomChain({clp}), 3, {}},
        {"stop agent: nothing patched", fwfix::RomChain({stop}), 3, {}},
        {"EFI image already with the controller's identifiers",
         fwfix::RomChain({RomSpec(), same}),
         3,
         {}},
    };
    cases[2].stored = fwfix::RomChain({stop});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bench = Bench(none, {{"bus_type", c.bus}});
        RunResult r = RunNicflash(bench, {"tsim0", "prg", "-obr", File(c.file)});
        EXPECT_EQ(r.status, 95) << r.out;
        std::vector<uint8_t> want = c.stored.empty() ? Patched(c.file, 0x1CA3) : c.stored;
        if (!c.stored.empty()) {
            EXPECT_EQ(r.out.find("Updating PCI ROM"), std::string::npos) << r.out;
            uint32_t n = uint32_t(want.size());
            want.resize(n + 4);
            fwfix::PutLe32(want, n, nvfix::StdCrc(want, 0, n));
        }
        EXPECT_EQ(Entry0(Nvram()), want);
        EXPECT_EQ(r.out.find("Updating PCI ROM (type 3)"), std::string::npos) << r.out;
    }
}

TEST_F(PrebootE2E, ObrWithItsOwnUtilityDropsTheStandaloneOne) {
    nvfix::ImageDesc d = PxeLayout();
    d.images.push_back(Data(0x88, nvfix::PcuEntry(1, 0, 0)));
    std::string bench = Bench(d);
    fwfix::RomSpec x86, efi;
    x86.pcuInfo = true;
    x86.length = 1024;
    efi.codeType = 3;
    efi.vendorFlags = -1;
    efi.revision = 0x1301;
    RunResult r =
        RunNicflash(bench, {"tsim0", "upgrade", "-obr", File(fwfix::RomChain({x86, efi}))});
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_NE(r.out.find("PCU is included in the PXE image.\n"), std::string::npos) << r.out;
    nvfix::Entry pcu;
    std::vector<uint8_t> after = Nvram();
    EXPECT_FALSE(nvfix::FindEntry(after, 0x88, &pcu));
    EXPECT_EQ(nvfix::Check(after, true), "");
}

/* A size code that cannot follow the new entry leaves the controller
 * inconsistent: the run fails with 18 and says so; the entry stays. */
TEST_F(PrebootE2E, ObrFailedSizeCodeWriteEndsAsFailure) {
    std::string bench = Bench(PxeLayout(), {{"faults", {{"nvram_write_fail_at", "0x200"}}}});
    std::vector<uint8_t> chain = fwfix::PxeEfiChain(0x1203, 0x1301);
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-obr", File(chain)});
    EXPECT_EQ(r.status, 18) << r.out;
    EXPECT_NE(r.out.find("NVRAM update failed!"), std::string::npos) << r.out;
    EXPECT_EQ(Entry0(Nvram()), Patched(chain, 0x1CA3));
}

TEST_F(PrebootE2E, ObrOnEveryControllerWithItsOwnIdentifiers) {
    nvfix::ImageDesc drevan = PxeLayout();
    nvfix::ImageDesc gorran = PxeLayout("Gorran");
    gorran.deviceId = 0x1B23;
    gorran.images[0] = Data(0x00, nvfix::OptionRom(0xF1A7, 0x1B23, 0x800, 0x1100), 0x10000, false);
    json a = Ctl(drevan, "tsim0", "02A7F1000001", 1);
    json b = Ctl(gorran, "tsim1", "02A7F1000002", 2);
    std::string bench = WriteBench(dir, {{"controllers", {a, b}}});
    std::vector<uint8_t> chain = fwfix::PxeEfiChain(0x1203, 0x1301);
    RunResult r = RunNicflash(bench, {"-all", "upgrade", "-F", "-obr", File(chain)});
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_EQ(Entry0(Nvram("tsim0")), Patched(chain, 0x1CA3));
    EXPECT_EQ(Entry0(Nvram("tsim1")), Patched(chain, 0x1B23));
}

TEST_F(PrebootE2E, PrgWordErrors) {
    std::string bench = Bench(PxeLayout());
    std::string f = File(fwfix::PxeEfiChain(0x1203, 0x1301));
    std::string seb = File(std::vector<uint8_t>(64, 0x5B), "seb.bin");
    std::string big = File(std::vector<uint8_t>(0x40001, 0), "big.bin");
    std::string exact = File(std::vector<uint8_t>(0x40000, 0), "exact.bin");
    struct Case {
        std::vector<std::string> words;
        int status;
        const char* text;
    } cases[] = {
        {{"prg", "-obr"}, 2, "Command parameter Error!\r\n"},
        {{"prg", "-obr", f, "-obr", f}, 2, "Command parameter Error!\r\n"},
        {{"prg", "-obr", f, "-c"}, 2, "Unrecognized parameter: -c.\r\n"},
        {{"prg", "-ib", f, "-p", "-c"}, 2, "Unexpected/Unknown parameter: -c!\r\n"},
        {{"prg", "-ib", f, "-c", "-p", "x"}, 2, "Unexpected/Unknown parameter: x!\r\n"},
        {{"prg", "-bc", f}, 73, "Feature not supported on this platform!\r\n"},
        {{"prg", "-smq", f}, 73, "Feature not supported on this platform!\r\n"},
        {{"prg", "-usr", f}, 2, "Unrecognized parameter: -usr.\r\n"},
        {{"prg", "-seb", seb}, 129, "Invalid SEB Image!\r\n"},
        {{"prg", "-sec_cfg", seb}, 128, "Invalid SEC_CFG Image!\r\n"},
        {{"prg", "-pcu", big}, 13, "Failed to read file ("},
        {{"prg", "-sec_cfg", exact}, 128, "Invalid SEC_CFG Image!\r\n"},
        {{"prg", "-ib", f}, 60, "Feature not supported.\n"},
        {{"-all", "prg", "-obr", f}, 72, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.words;
        if (words[0] != "-all")
            words.insert(words.begin(), "tsim0");
        SCOPED_TRACE(words[1] + " " + words[2]);
        RunResult r = RunNicflash(bench, words);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_EQ(Nvram(), before);
    }
}
