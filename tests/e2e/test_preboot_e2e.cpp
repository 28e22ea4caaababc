/*
 * The pre-boot images end to end: "upgrade -obr" and "prg -obr" (the boot
 * agent's option-ROM chain), run by the built program on simulated
 * controllers; what it left in NVRAM is read back with the fixture
 * builder's own readers.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Harness.h"
#include "fixtures/FirmwareFiles.h"
#include "fixtures/NvramImageBuilder.h"

using nlohmann::json;

namespace {

// The caller must keep at + n within v, because the iterators are not checked against its end.
std::vector<uint8_t> Range(const std::vector<uint8_t>& v, uint32_t at, uint32_t n) {
    return std::vector<uint8_t>(v.begin() + at, v.begin() + at + n);
}

nvfix::ImageItem Data(uint8_t type, std::vector<uint8_t> data, uint32_t load = 0, bool crc = true) {
    nvfix::ImageItem i;
    i.type = type;
    // The length has to be taken before data is moved into the item below; a moved-from vector no
    // longer has a dependable size.
    i.length = uint32_t(data.size());
    i.load = load;
    i.crcTrailer = crc;
    i.data = std::move(data);
    return i;
}

// Shared by the option-ROM, iSCSI and configuration utility tests, which expect the same refusal
// text together with status 35.
const char kNotNewer[] =
    "Supplied firmware has the same or older version. '-F' option is recommended.\r\n";

/* PXE 1.1.0 in entry 0, anti-rollback minimums all zero. */
nvfix::ImageDesc PxeLayout(const std::string& model = "Drevan") {
    nvfix::ImageDesc d;
    d.chip = model;
    d.manufII = model == "Drevan";
    // The size code lives in bits 8 to 11 of these words. They start as F, so writing code 0, 1 or
    // 2 shows as a change, while the remaining digits 0x12345.02 reveal any damage to neighbouring
    // bits.
    d.port0Feature = d.port1Feature = d.port2Feature = d.port3Feature = 0x12345F02;
    // The last argument of OptionRom is the version: 0x1100 reads as 1.1.0, just as 0x1203 in the
    // tests below is reported as 1.2.3. The load address 0x10000 is what an upgrade has to carry
    // over to the new entry.
    d.images = {Data(0x00, nvfix::OptionRom(0xF1A7, 0x1CA3, 0x800, 0x1100), 0x10000, false),
                Data(0x07, std::vector<uint8_t>(0x100, 0x07), 0, false)};
    // Just these two models get the minimums record here. It has to stay the last item, since
    // tests swap in other minimums through images.back() before they append anything else.
    if (model == "Drevan" || model == "Ombrix")
        d.images.push_back(Data(0x8E, nvfix::AntiRollbackRecord(std::vector<uint32_t>{})));
    return d;
}

/* The chain as the controller must hold it: identifiers patched, the x86
 * checksum byte right again, the CRC appended. */
std::vector<uint8_t> Patched(std::vector<uint8_t> chain, uint16_t deviceId) {
    // Walks the blocks by the lengths they state themselves. The chain must be well formed: a
    // block with length 0 and no last-image flag would keep the loop on the same spot, so this is
    // used for chains the program is expected to accept.
    for (uint32_t at = 0; at < chain.size();) {
        // The little-endian word at 0x18 of a block is relative to that block, so its start is
        // added to get the PCIR position in the file.
        uint32_t pcir = at + (chain[at + 0x18] | chain[at + 0x19] << 8);
        fwfix::PutLe16(chain, pcir + 4, 0xF1A7);
        fwfix::PutLe16(chain, pcir + 6, deviceId);
        if (chain[pcir + 0x14] == 0) {
            // The byte is cleared first so that its old value does not enter the sum. If the rest
            // adds up to 0xF3, the byte becomes 0x0D and the block sums to 0 modulo 256. It has to
            // follow the identifier patches, which change the sum.
            chain[at + 7] = 0;
            chain[at + 7] = uint8_t(0x100 - fwfix::Sum(chain, at, chain[at + 2] * 512u));
        }
        // The step comes from the PCIR length in units of 512 bytes, while the checksum range
        // above uses the block's own size byte at offset 2; the two may differ.
        uint32_t step = (chain[pcir + 0x10] | chain[pcir + 0x11] << 8) * 512u;
        if (chain[pcir + 0x15] & 0x80)
            break;
        at += step;
    }
    // The CRC covers the already patched bytes, without the four bytes appended for it, so n is
    // kept from before the resize.
    uint32_t n = uint32_t(chain.size());
    chain.resize(n + 4);
    fwfix::PutLe32(chain, n, nvfix::StdCrc(chain, 0, n));
    return chain;
}

// Common bench for the tests below. GoogleTest builds a new fixture for each test, so the scratch
// directory starts out fresh. Within a test, a run changes the NVRAM file in place, and the next
// run sees that state until Bench is called again and rewrites the file from the layout.
class PrebootE2E : public ::testing::Test {
  protected:
    ScratchDir dir;
    // The image as the last Bench call built it, used to show that a refused run changed nothing.
    // Benches put together directly with Ctl leave it unset.
    std::vector<uint8_t> before;

    // The name serves both as the controller's name and as the stem of its NVRAM file, so
    // Nvram(name) finds the same file afterwards.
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
        // A shallow merge: a key in extra replaces the whole object of that name. A test that
        // passes "pci" to set a subsystem id therefore has to give the bus number again.
        c.update(extra);
        return WriteBench(dir, {{"controllers", {c}}, {"call_log", "calls.log"}});
    }
    // Without a name each call overwrites the same rom.bin, so a path returned earlier then leads
    // to the newer content.
    std::string File(const std::vector<uint8_t>& data, const std::string& name = "rom.bin") {
        WriteFile(dir.file(name), Bytes(data));
        return dir.file(name);
    }
    std::vector<uint8_t> Nvram(const std::string& name = "tsim0") {
        return Vec(ReadFile(dir.file(name + ".bin")));
    }
    /* The words on the board with read k (from 1) failing end as the clean
     * run did (its status, its NVRAM: false) or stop: 4 with the NVRAM as
     * it was when no write came before the read, 18 and the update
     * reported failed after one. */
    bool ExpectReadFaultStops(const nvfix::ImageDesc& d, const std::vector<std::string>& words,
                              size_t k, bool afterWrite, const RunResult& clean,
                              const std::vector<uint8_t>& cleanNvram) {
        // Bench runs first as part of the argument, so each fault is tried on a restored board and
        // both the fresh image and "before" match d. Files named in words are left alone by that
        // and must already exist.
        RunResult r = RunNicflash(Bench(d, {{"faults", {{"nvram_read_fail_call", k}}}}), words);
        // A fault the program absorbs is accepted only with both the clean run's status and its
        // exact NVRAM; the caller learns of it by false and can skip checks meant for a stopped
        // run.
        if (r.status == clean.status && Nvram() == cleanNvram)
            return false;
        if (!afterWrite) {
            EXPECT_EQ(r.status, 4) << r.out;
            // Status 4 promises an untouched board, so the whole image is compared. After a write
            // no such promise exists, and the branch below settles for the status and the message.
            EXPECT_EQ(Nvram(), before);
        } else {
            EXPECT_EQ(r.status, 18) << r.out;
            EXPECT_NE(r.out.find("NVRAM update failed!"), std::string::npos) << r.out;
        }
        return true;
    }
    std::vector<uint8_t> Entry0(const std::vector<uint8_t>& img, uint32_t* load = nullptr) {
        nvfix::Entry e;
        // A missing entry gives an empty vector, so the comparison in the test fails plainly
        // instead of reading at a meaningless offset.
        if (!nvfix::FindEntry(img, 0x00, &e))
            return {};
        if (load != nullptr)
            *load = e.load;
        // The entry's byte count includes the trailing CRC, which is why the result can be
        // compared directly with what Patched returns.
        return Range(img, e.offset, e.bytes());
    }
};

} // namespace

TEST_F(PrebootE2E, ObrUpgradeWritesThePatchedChainAndKeepsEveryChecksum) {
    std::string bench = Bench(PxeLayout());
    std::vector<uint8_t> chain = fwfix::PxeEfiChain(0x1203, 0x1301);
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-obr", File(chain)});
    // 95 is the success status of an upgrade run without "-noreset"; the next test passes that
    // word and gets 0.
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_NE(r.out.find("Updating PCI ROM (type 0) header with Vendor ID = 0xf1a7, Device ID = "
                         "0x1ca3\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Updating PCI ROM (type 3) header"), std::string::npos);
    // The count includes the appended CRC: 2048 bytes of chain plus 4.
    EXPECT_NE(r.out.find("Updating PXE UNDI16 EFI (length = 2052 bytes ) ...\n"),
              std::string::npos);

    std::vector<uint8_t> after = Nvram();
    EXPECT_EQ(nvfix::Check(after, true), "");
    uint32_t load = 0;
    std::vector<uint8_t> stored = Entry0(after, &load);
    EXPECT_EQ(stored, Patched(chain, 0x1CA3));
    EXPECT_EQ(load, 0x10000u);
    // The first block is 1024 bytes long, and its sum must be 0 again although its identifiers
    // were replaced.
    EXPECT_EQ(fwfix::Sum(stored, 0, 1024), 0) << "x86 checksum";
    /* a chain below 64 KiB: size code 0 on port 0 and the second block's
     * two ports; the other bits of the words stay */
    for (uint32_t at : {0xC4u, 0x250u, 0x260u})
        EXPECT_EQ(nvfix::Be32(after, at), 0x12345002u) << std::hex << at;
    // The word at 0xD4 keeps its F, where 0xC4 went to 0.
    EXPECT_EQ(nvfix::Be32(after, 0xD4), 0x12345F02u) << "Drevan is not dual-port";

    // The program's own checks must agree with the fixture's: "crc" run with "-skipfix" and the
    // directory listing both have to end with 0 on the result.
    RunResult crc = RunNicflash(bench, {"tsim0", "crc", "-skipfix"});
    EXPECT_EQ(crc.status, 0) << crc.out;
    RunResult d = RunNicflash(bench, {"tsim0", "dir"});
    EXPECT_EQ(d.status, 0) << d.out;
}

// The code follows the chain's size: below 64 KiB it is 0, as in the test above, for 65536 bytes 1
// and for 131072 bytes 2. Which words receive it depends on the model.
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
        // A 512 KiB part leaves room for the 128 KiB chain next to the other entries.
        d.nvramSize = 0x80000;
        std::string bench = Bench(d);
        std::vector<uint8_t> chain = fwfix::PxeEfiChain(0x1203, 0x1301, c.total);
        RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-noreset", "-obr", File(chain)});
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<uint8_t> after = Nvram();
        EXPECT_EQ(nvfix::Check(after, c.model == std::string("Drevan")), "");
        // The old entry carries 0x1CA3 on all three models, yet the new one must get the
        // controller's own id, for example 0x1CA1 on Ivrel. An identifier copied from the old
        // entry would fail here.
        EXPECT_EQ(Entry0(after), Patched(chain, c.deviceId));
        // All four words are looked at for each model, so a code written to a word that the chip
        // does not use is caught as well.
        for (uint32_t at : {0xC4u, 0xD4u, 0x250u, 0x260u}) {
            bool changed = std::find(c.changed.begin(), c.changed.end(), at) != c.changed.end();
            // The shift binds before the or: code 2 gives 0x12345002 | 0x200 = 0x12345202. Words
            // that are not listed must equal their value from before the run.
            uint32_t want = changed ? 0x12345002u | c.code << 8 : nvfix::Be32(before, at);
            EXPECT_EQ(nvfix::Be32(after, at), want) << std::hex << at;
        }
    }
}

TEST_F(PrebootE2E, ObrVersionRules) {
    nvfix::ImageDesc d = PxeLayout();
    // 0x1000 is version 1.0.0, below the 1.1.0 in the layout.
    std::vector<uint8_t> older = fwfix::PxeEfiChain(0x1000, 0);
    std::string bench = Bench(d);
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-obr", File(older)});
    EXPECT_EQ(r.status, 35) << r.out;
    EXPECT_NE(r.out.find(kNotNewer), std::string::npos) << r.out;
    EXPECT_EQ(Nvram(), before);

    // Without arguments the program reads its commands from the input: the upgrade, then "n" to
    // decline the question about the older version, then "q" to leave.
    r = RunNicflash(bench, {}, "upgrade -obr " + File(older) + "\nn\nq\n");
    EXPECT_NE(r.out.find("No downgrade!"), std::string::npos) << r.out;
    EXPECT_EQ(Nvram(), before);

    // "-F" skips the comparison with the stored version, and the board still holds 1.1.0 here
    // because both earlier attempts left it alone.
    r = RunNicflash(bench, {"tsim0", "upgrade", "-F", "-obr", File(older)});
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_EQ(Entry0(Nvram()), Patched(older, 0x1CA3));

    /* the anti-rollback minimum of the boot agent: 1.2.3 is enough, 1.2.4 not */
    for (uint32_t build : {3u, 4u}) {
        nvfix::ImageDesc m = PxeLayout();
        // Replaces the all-zero record at the end of the layout. The boot agent's minimum is in
        // words 4 to 6, counted from 0.
        m.images.back() =
            Data(0x8E, nvfix::AntiRollbackRecord(std::vector<uint32_t>{0, 0, 0, 0, 1, 2, build}));
        bench = Bench(m);
        r = RunNicflash(
            bench, {"tsim0", "upgrade", "-F", "-obr", File(fwfix::PxeEfiChain(0x1203, 0x1301))});
        // A version equal to the minimum passes. One build below it is refused even with "-F",
        // which overrides the version comparison but not the minimum.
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
    // Entry 0 is the first item of the layout, so this takes out the option ROM and leaves the
    // other entries.
    none.images.erase(none.images.begin());
    std::string bench = Bench(none);
    std::string file = File(fwfix::PxeEfiChain(0x1203, 0x1301));
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-obr", file});
    EXPECT_EQ(r.status, 81) << r.out;
    EXPECT_NE(r.out.find("OBR firmware is not existing. Will not proceed with OBR upgrade!.\r\n"),
              std::string::npos);
    EXPECT_EQ(Nvram(), before);

    // Runs on the same board without a new Bench call, which works because the refused upgrade
    // wrote nothing.
    r = RunNicflash(bench, {"tsim0", "prg", "-obr", file});
    EXPECT_EQ(r.status, 95) << r.out;
    // No old entry exists to take identifiers from, yet the chain must be patched just as in an
    // upgrade.
    EXPECT_EQ(Entry0(Nvram()), Patched(Vec(ReadFile(file)), 0x1CA3));
    EXPECT_EQ(nvfix::Check(Nvram(), true), "");

    // The entry added a moment ago now makes the identical command fail.
    r = RunNicflash(bench, {"tsim0", "prg", "-obr", file});
    EXPECT_EQ(r.status, 100) << r.out;
    EXPECT_NE(r.out.find("OBR firmware is existing. Please use upgrade command to upgrade it\n"),
              std::string::npos);
}

/* Refusals of the chain, each before anything is written ("prg" reaches
 * the walk without the version checks). */
TEST_F(PrebootE2E, ObrBadChainsAreRefusedUntouched) {
    using fwfix::RomSpec;
    // Builds a chain of one x86 block from default settings with a single change applied, so that
    // the case differs from an accepted chain just where its name says.
    auto one = [](auto change) {
        RomSpec x86;
        change(x86);
        return fwfix::RomChain({x86});
    };
    // The buffer is taken by value, so each case damages its own copy and "good" stays intact. A
    // 16-bit value spans two fields in places: 0x8008 at PCIR + 0x14 sets code type 8 and keeps
    // the last-image flag 0x80 in the next byte.
    auto at = [](std::vector<uint8_t> b, uint32_t offset, uint32_t value) {
        fwfix::PutLe16(b, offset, value);
        return b;
    };
    // The chain is 0x800 bytes long. Its second block starts at 0x400 and has its PCIR 0x80
    // further on, with the length at + 0x10. A length of 3 units would end at 0x400 + 0x600 =
    // 0xA00, past the file; a PCIR pointer of 0x3F0 leads to 0x7F0, where just 16 bytes remain.
    std::vector<uint8_t> good = fwfix::PxeEfiChain(0x1203, 0x1301);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        const char* text;
        // As the case names show, 1 stands for a PCI bus and 3 for PCI Express; most cases use 3,
        // so that the bus does not become the reason for the refusal.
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
    // "prg" demands that entry 0 is absent, so it is removed; otherwise the runs would end with
    // status 100 before the chain is looked at.
    nvfix::ImageDesc none = PxeLayout();
    none.images.erase(none.images.begin());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bench = Bench(none, {{"bus_type", c.bus}});
        RunResult r = RunNicflash(bench, {"tsim0", "prg", "-obr", File(c.file)});
        EXPECT_EQ(r.status, 26) << r.out;
        // All cases share status 26, so the text is what tells whether the chain was refused for
        // the intended reason.
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_EQ(Nvram(), before);
    }
}

TEST_F(PrebootE2E, ObrChainVariantsTheWalkAccepts) {
    using fwfix::RomSpec;
    nvfix::ImageDesc none = PxeLayout();
    none.images.erase(none.images.begin());
    RomSpec pci;
    // The same flag on a PCI Express bus is refused in the test above; here the bus is 1 and the
    // chain passes.
    pci.vendorFlags = 0x800;
    pci.deviceId = 0x1BA4;
    RomSpec clp;
    // -1 leaves the vendor data out. With the default identifiers that is refused above; together
    // with the CLP byte and device id set below it is accepted.
    clp.vendorFlags = -1;
    clp.clpByte = 0x40;
    clp.deviceId = 0x1E05;
    RomSpec stop;
    stop.deviceId = 0x1BA8;
    // Already carries the controller's device id, so the program has nothing to change in this
    // block and must not report a type 3 update.
    RomSpec same;
    same.codeType = 3;
    same.vendorFlags = -1;
    same.deviceId = 0x1CA3;
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        int bus;
        // Empty means that the expected content is the patched file; a filled value is compared as
        // it stands, apart from the CRC.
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
    // The index is tied to the order of the table: 2 is the stop agent, whose chain must be stored
    // without patched identifiers.
    cases[2].stored = fwfix::RomChain({stop});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bench = Bench(none, {{"bus_type", c.bus}});
        RunResult r = RunNicflash(bench, {"tsim0", "prg", "-obr", File(c.file)});
        EXPECT_EQ(r.status, 95) << r.out;
        std::vector<uint8_t> want = c.stored.empty() ? Patched(c.file, 0x1CA3) : c.stored;
        if (!c.stored.empty()) {
            EXPECT_EQ(r.out.find("Updating PCI ROM"), std::string::npos) << r.out;
            // Even an unpatched chain gets its CRC appended, so the expected content grows by four
            // bytes here, as it does inside Patched.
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
    // The stand-alone utility is entry 0x88, added so that the upgrade has something to drop.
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

    /* a read that fails after the chain is written (the stand-alone
     * utility's lookup among them) is a failed update, never the old
     * utility kept in a run that ends as a success */
    std::vector<std::string> words = {"tsim0", "upgrade", "-obr", dir.file("rom.bin")};
    // The list is copied out of the log now, because the fault runs below use the same log file.
    std::vector<NvramRead> reads = NvramReads(dir.file("calls.log"));
    for (size_t i = 0; i < reads.size(); i++) {
        SCOPED_TRACE("read " + std::to_string(i + 1));
        // Reads ahead of the first write are left out here. The returned flag is ignored on
        // purpose: an absorbed fault is fine when the end state equals the clean run's, in which
        // the utility is gone.
        if (reads[i].afterWrite)
            ExpectReadFaultStops(d, words, i + 1, true, r, after);
    }
}

/* A size code that cannot follow the new entry leaves the controller
 * inconsistent: the run fails with 18 and says so; the entry stays. */
TEST_F(PrebootE2E, ObrFailedSizeCodeWriteEndsAsFailure) {
    std::string bench = Bench(PxeLayout(), {{"faults", {{"nvram_write_fail_at", "0x200"}}}});
    std::vector<uint8_t> chain = fwfix::PxeEfiChain(0x1203, 0x1301);
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-obr", File(chain)});
    EXPECT_EQ(r.status, 18) << r.out;
    EXPECT_NE(r.out.find("NVRAM update failed!"), std::string::npos) << r.out;
    // The new chain with its CRC is already complete in entry 0 when the failure comes, and a
    // status of 18 does not mean that it was taken back.
    EXPECT_EQ(Entry0(Nvram()), Patched(chain, 0x1CA3));
}

TEST_F(PrebootE2E, ObrOnEveryControllerWithItsOwnIdentifiers) {
    nvfix::ImageDesc drevan = PxeLayout();
    nvfix::ImageDesc gorran = PxeLayout("Gorran");
    // The second controller gets a different device id, so a chain patched for the first one and
    // reused unchanged would be noticed.
    gorran.deviceId = 0x1B23;
    gorran.images[0] = Data(0x00, nvfix::OptionRom(0xF1A7, 0x1B23, 0x800, 0x1100), 0x10000, false);
    json a = Ctl(drevan, "tsim0", "02A7F1000001", 1);
    json b = Ctl(gorran, "tsim1", "02A7F1000002", 2);
    // The bench is written directly because Bench sets up a single controller; "before" is
    // therefore not available in this test.
    std::string bench = WriteBench(dir, {{"controllers", {a, b}}});
    std::vector<uint8_t> chain = fwfix::PxeEfiChain(0x1203, 0x1301);
    RunResult r = RunNicflash(bench, {"-all", "upgrade", "-F", "-obr", File(chain)});
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_EQ(Entry0(Nvram("tsim0")), Patched(chain, 0x1CA3));
    // Both expectations start from the same unpatched file. Patching must begin from that file for
    // each controller rather than from the result for the previous one.
    EXPECT_EQ(Entry0(Nvram("tsim1")), Patched(chain, 0x1B23));
}

TEST_F(PrebootE2E, PrgWordErrors) {
    std::string bench = Bench(PxeLayout());
    std::string f = File(fwfix::PxeEfiChain(0x1203, 0x1301));
    std::string seb = File(std::vector<uint8_t>(64, 0x5B), "seb.bin");
    // One byte above 256 KiB, which fails on reading with 13. The file of exactly 0x40000 bytes
    // below is still read and is refused later, for its content, with 128.
    std::string big = File(std::vector<uint8_t>(0x40001, 0), "big.bin");
    std::string exact = File(std::vector<uint8_t>(0x40000, 0), "exact.bin");
    struct Case {
        std::vector<std::string> words;
        int status;
        // An empty text is found at position 0 of any output, so for that case the status alone
        // decides.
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
        // "-all" takes the place of the controller name. After the insertion each list has at
        // least three words, which the trace line below relies on.
        if (words[0] != "-all")
            words.insert(words.begin(), "tsim0");
        SCOPED_TRACE(words[1] + " " + words[2]);
        RunResult r = RunNicflash(bench, words);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        // The bench is set up once for the whole table, so a write in one case would also make the
        // cases after it fail.
        EXPECT_EQ(Nvram(), before);
    }
}

/* ---- iSCSI boot code ---------------------------------------------------- */

namespace {

using fwfix::SubSpec;

/* How the programmer must store a sub-image: its data padded to whole
 * words with the file bytes that follow (zeros past the end), then the
 * CRC of those bytes. */
std::vector<uint8_t> Stored(const std::vector<uint8_t>& file, uint32_t data, uint32_t length) {
    // Rounds up to a multiple of 4: 6 becomes 8 and 64 stays 64. With the CRC that makes 12 and 68
    // bytes, the counts the program prints.
    uint32_t padded = (length + 3) & ~3u;
    std::vector<uint8_t> v(padded + 4, 0);
    // The copy goes on past the sub-image into whatever follows it in the file, and the zeros from
    // the constructor remain where the file ends first.
    for (uint32_t i = 0; i < padded && data + i < file.size(); i++)
        v[i] = file[data + i];
    fwfix::PutLe32(v, padded, nvfix::StdCrc(v, 0, padded));
    return v;
}

/* Data offset of sub-image n of a container. */
uint32_t SubData(const std::vector<uint8_t>& file, int n) {
    // Each sub-image has a 20-byte header with its data length in the little-endian word at 16,
    // and the next header follows the data without padding. After a first sub-image of 64 bytes
    // the second header is at 84 and its data at 104.
    uint32_t at = 0;
    for (int i = 0; i < n; i++)
        at += 20 + nvfix::Le32(file, at + 16);
    return at + 20;
}

std::vector<uint8_t> EntryOf(const std::vector<uint8_t>& img, uint8_t type,
                             uint32_t* load = nullptr) {
    nvfix::Entry e;
    // An absent entry gives an empty vector, so a comparison with expected content fails instead
    // of reading elsewhere.
    if (!nvfix::FindEntry(img, type, &e))
        return {};
    if (load != nullptr)
        *load = e.load;
    return Range(img, e.offset, e.bytes());
}

// A block ends in the CRC of the bytes before it: at 1020 in a version 1 block of 1024 bytes and
// at 2044 in a version 2 block of 2048.
bool CfgCrcOk(const std::vector<uint8_t>& block) {
    uint32_t n = uint32_t(block.size()) - 4;
    // The size test must stay first. For a block shorter than 4 bytes the subtraction above wraps
    // to a huge value, and the short circuit keeps it from being used as an offset.
    return block.size() >= 8 && nvfix::Le32(block, n) == nvfix::StdCrc(block, 0, n);
}

/* Entry 9 with v2.0.0; configuration entries as given. */
nvfix::ImageDesc IbLayout(const std::string& model, std::vector<nvfix::ImageItem> cfg = {}) {
    nvfix::ImageDesc d = PxeLayout(model);
    d.images.push_back(Data(0x09, nvfix::IscsiInitiator("v2.0.0", 64), 0x10000));
    // Appended after the initiator, so what PxeLayout set up, with its minimums record, is
    // unchanged.
    for (auto& i : cfg)
        d.images.push_back(i);
    return d;
}

std::vector<uint8_t> V2Text(std::vector<uint8_t> block) {
    /* the text at V2 offset 248 (V1 180) the conversions carry */
    const char text[] = "iqn.2026-12.example:target";
    // sizeof includes the terminating zero, which ends the string when the tests read it back from
    // the entry.
    memcpy(block.data() + 248, text, sizeof(text));
    return block;
}

} // namespace

TEST_F(PrebootE2E, IscsiUpgradeWritesInitiatorAndTheFileBlockOfEveryFunction) {
    std::string bench = Bench(IbLayout("Drevan"));
    // The file's block carries 0x100, the IPv6 bit, although the upgrade is run with "-ib"; that
    // is what makes the program alter it.
    std::vector<uint8_t> file =
        fwfix::Container({{fwfix::kTagIbIpv4, fwfix::InitiatorData("v2.1.0")},
                          {fwfix::kTagIbCfgV2, fwfix::CfgBlockData(2, 0x100)}});
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-ib", File(file, "ib.bin")});
    EXPECT_EQ(r.status, 95) << r.out;
    // 64 bytes of initiator plus 4 of CRC.
    EXPECT_NE(r.out.find("iSCSI Initiator for IPv4 .... 68 bytes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("iSCSI Initiator for IPv4 .... Done\n"), std::string::npos);
    std::vector<uint8_t> after = Nvram();
    EXPECT_EQ(nvfix::Check(after, true), "");
    uint32_t load = 0;
    EXPECT_EQ(EntryOf(after, 0x09, &load), Stored(file, SubData(file, 0), 64));
    EXPECT_EQ(load, 0x10000u);
    /* outside IPv6 mode the file's block loses its IPv6 bit and gets its
     * own CRC again before the trailer */
    std::vector<uint8_t> block = fwfix::CfgBlockData(2, 0);
    // The expected entry has two CRCs: the block's own inside the 2048 bytes, and the trailer over
    // all of them, which brings the entry to 2052 bytes.
    std::vector<uint8_t> want = Stored(block, 0, 2048);
    // These are the configuration entries of the four functions; the file brings a single block,
    // and each entry must receive the same one.
    for (uint8_t type : {0x05, 0x0B, 0x82, 0x83}) {
        SCOPED_TRACE(type);
        std::vector<uint8_t> got = EntryOf(after, type);
        EXPECT_EQ(got, want);
        // The trailer is cut off first, since the block's own CRC is in the last four of the 2048
        // bytes.
        EXPECT_TRUE(CfgCrcOk(Range(got, 0, 2048)));
    }
    RunResult crc = RunNicflash(bench, {"tsim0", "crc", "-skipfix"});
    EXPECT_EQ(crc.status, 0) << crc.out;
}

/* Which block ends in the function's configuration entry, by what the
 * controller holds and what the file brings. */
TEST_F(PrebootE2E, IscsiConfigurationDecisionAndConversions) {
    using fwfix::CfgBlockData;
    // Each block gets a different third argument, from 0x11 to 0x55, so bytes in the result can be
    // traced to the block they came from.
    std::vector<uint8_t> storedV1 = CfgBlockData(1, 0, 0x11);
    const char text[] = "iqn.2026-12.example:target";
    memcpy(storedV1.data() + 180, text, sizeof(text));
    // The text lies in the range covered by the block's CRC, so the CRC is computed again after
    // the copy.
    fwfix::PutLe32(storedV1, 1020, nvfix::StdCrc(storedV1, 0, 1020));
    std::vector<uint8_t> storedV2v6 = V2Text(CfgBlockData(2, 0x100, 0x22));
    std::vector<uint8_t> storedV2 = V2Text(CfgBlockData(2, 0, 0x33));
    std::vector<uint8_t> fileV2 = CfgBlockData(2, 0, 0x44);
    std::vector<uint8_t> fileV1 = CfgBlockData(1, 0, 0x55);
    // The outcomes: the stored block left as it is, the file's block taken, or the stored block
    // converted in version or address family with its text preserved.
    enum Want { KEPT, FILE_V2, TO_V2, TO_IPV4, TO_IPV6, TO_V1 };
    struct Case {
        const char* name;
        std::vector<uint8_t> stored; /* empty: none */
        std::vector<SubSpec> subs;
        const char* kind;
        Want want;
    } cases[] = {
        {"stored V1, new-format V2 file: converted to V2",
         storedV1,
         {{fwfix::kTagIbIpv4, fwfix::InitiatorData("v2.1.0")}, {fwfix::kTagIbCfgV2, fileV2}},
         "-ib",
         TO_V2},
        {"stored IPv6 V2, IPv4 upgrade: converted to IPv4",
         storedV2v6,
         {{fwfix::kTagIbIpv4, fwfix::InitiatorData("v2.1.0")}, {fwfix::kTagIbCfgV2, fileV2}},
         "-ib",
         TO_IPV4},
        {"stored IPv4 V2, IPv6 upgrade: converted to IPv6",
         storedV2,
         {{fwfix::kTagIbIpv6, fwfix::InitiatorData("v2.1.0")}, {fwfix::kTagIbCfgV2, fileV2}},
         "-ib_ipv6",
         TO_IPV6},
        {"stored V2, old-format V1 file: converted to V1",
         storedV2,
         {{fwfix::kTagIbIpv4, fwfix::InitiatorData("v2.1.0", 0)}, {fwfix::kTagIbCfgV1, fileV1}},
         "-ib",
         TO_V1},
        {"stored V2 agreeing with the file: kept",
         storedV2,
         {{fwfix::kTagIbIpv4, fwfix::InitiatorData("v2.1.0")}, {fwfix::kTagIbCfgV2, fileV2}},
         "-ib",
         KEPT},
        {"nothing stored, V1 and V2 in an IPv4 file: only V2",
         {},
         {{fwfix::kTagIbIpv4, fwfix::InitiatorData("v2.1.0")},
          {fwfix::kTagIbCfgV1, fileV1},
          {fwfix::kTagIbCfgV2, fileV2}},
         "-ib",
         FILE_V2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<nvfix::ImageItem> cfg;
        // The stored block goes in without a trailer, so the entry is exactly the block and KEPT
        // can compare it whole. An empty one adds no entry 5 at all.
        if (!c.stored.empty())
            cfg.push_back(Data(0x05, c.stored, 0, false));
        std::string bench = Bench(IbLayout("Ombrix", cfg));
        std::vector<uint8_t> file = fwfix::Container(c.subs);
        RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-F", c.kind, File(file, "ib.bin")});
        EXPECT_EQ(r.status, 95) << r.out;
        std::vector<uint8_t> after = Nvram();
        EXPECT_EQ(nvfix::Check(after, false), "");
        // The initiator is replaced in each case, whatever is decided about the configuration.
        EXPECT_EQ(EntryOf(after, 0x09), Stored(file, SubData(file, 0), 64));
        std::vector<uint8_t> got = EntryOf(after, 0x05);
        switch (c.want) {
        case KEPT:
            EXPECT_EQ(got, c.stored);
            break;
        case FILE_V2:
            // A block taken from the file is stored with a trailer, 2052 bytes in all, whereas the
            // conversions below leave the bare 2048 or 1024.
            EXPECT_EQ(got, Stored(fileV2, 0, 2048));
            break;
        case TO_V2:
        case TO_IPV4:
        case TO_IPV6:
            // Stops the test when the size is wrong, because the checks after it read fixed
            // offsets.
            ASSERT_EQ(got.size(), 2048u);
            EXPECT_TRUE(CfgCrcOk(got));
            EXPECT_EQ(nvfix::Le32(got, 0), 0x02006269u);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()) + 248), text);
            // The IPv6 bit 0x100 of the little-endian word at 4 is bit 0 of byte 5: set after
            // TO_IPV6, clear after the other two.
            EXPECT_EQ(got[5] & 1, c.want == TO_IPV4 || c.want == TO_V2 ? 0 : 1);
            // After TO_V2 the byte is 0x11, carried over from the stored version 1 block. A
            // conversion to IPv6 sets 0x40 and one to IPv4 clears it.
            EXPECT_EQ(got[184], c.want == TO_IPV6 ? 0x40 : c.want == TO_V2 ? 0x11 : 0);
            if (c.want == TO_IPV4) {
                EXPECT_EQ(Range(got, 168, 16), std::vector<uint8_t>(16, 0));
            }
            break;
        case TO_V1:
            EXPECT_NE(r.out.find("Migrating v2 to v1 ...\n"), std::string::npos) << r.out;
            ASSERT_EQ(got.size(), 1024u);
            EXPECT_TRUE(CfgCrcOk(got));
            EXPECT_EQ(nvfix::Le32(got, 0), 0x01006269u);
            // The text moves from offset 248 in version 2 to 180 in version 1, the reverse of
            // TO_V2.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()) + 180), text);
            break;
        }
    }
}

/* A read that fails before anything is written stops the upgrade with 4
 * (the free space unknown is no corrupted directory); once the initiator
 * is written it is no missing configuration: the blocks of the other
 * functions stay the board's and the run ends as a failed update. */
TEST_F(PrebootE2E, IscsiReadFailureAfterTheInitiatorIsAFailedUpdate) {
    std::vector<nvfix::ImageItem> cfg;
    // The type doubles as the content argument, so the four functions start with different blocks
    // and a mix-up between them would show.
    for (uint8_t type : {0x05, 0x0B, 0x82, 0x83})
        cfg.push_back(Data(type, V2Text(fwfix::CfgBlockData(2, 0, type)), 0, false));
    const nvfix::ImageDesc d = IbLayout("Drevan", cfg);
    std::vector<uint8_t> file =
        fwfix::Container({{fwfix::kTagIbIpv6, fwfix::InitiatorData("v2.1.0")},
                          {fwfix::kTagIbCfgV2, fwfix::CfgBlockData(2, 0x100, 0x44)}});
    const std::vector<std::string> words = {"tsim0", "upgrade", "-F", "-ib_ipv6",
                                            File(file, "ib.bin")};
    RunResult clean = RunNicflash(Bench(d), words);
    ASSERT_EQ(clean.status, 95) << clean.out;
    // Kept as a copy, since the next Bench call overwrites the NVRAM file. The list of reads below
    // is taken now for the same reason.
    const std::vector<uint8_t> cleanNvram = Nvram();
    std::vector<NvramRead> reads = NvramReads(dir.file("calls.log"));
    /* every read before the first write; after it the first directory
     * reads, the lookups of the configuration entry */
    int tried = 0;
    // Tries the reads before the first write and then the first three directory reads after it;
    // the third ends the loop.
    for (size_t i = 0; i < reads.size() && tried < 3; i++) {
        SCOPED_TRACE("read " + std::to_string(i + 1));
        if (!reads[i].afterWrite) {
            ExpectReadFaultStops(d, words, i + 1, false, clean, cleanNvram);
            continue;
        }
        if (reads[i].offset != 0x14)
            continue;
        tried++;
        // An absorbed fault ends like the clean run, in which the other functions' blocks may have
        // changed, so the check below applies to a stopped run alone.
        if (!ExpectReadFaultStops(d, words, i + 1, true, clean, cleanNvram))
            continue;
        for (uint8_t type : {0x0B, 0x82, 0x83}) {
            // "before" was rebuilt from the same layout inside the helper and so holds the
            // original blocks.
            EXPECT_EQ(EntryOf(Nvram(), type), EntryOf(before, type)) << int(type);
        }
    }
}

/* On a board whose free space fits the file only with the initiator it
 * replaces, a failed read of that entry's length is no entry of no bytes:
 * the upgrade stops with 4, never "too big". */
TEST_F(PrebootE2E, IscsiRoomOfAnUnreadableEntryIsNoRoom) {
    nvfix::ImageDesc d = PxeLayout("Drevan");
    d.images.push_back(Data(0x09, nvfix::IscsiInitiator("v2.0.0", 0x2000), 0x10000));
    // The sum of the entries' sizes and the end of the highest one are both needed: the first for
    // the space left over, the second for where the filler may start.
    uint32_t used = 0, end = 0;
    for (const nvfix::Entry& e : nvfix::Entries(nvfix::Build(d))) {
        used += e.bytes();
        end = std::max(end, e.offset + e.bytes());
    }
    /* a filler up to the end of the part; what is left is less than the
     * file's initiator, which goes in the board's place */
    const uint32_t filler = d.nvramSize - end - 0x10;
    d.images.push_back(Data(0x0C, std::vector<uint8_t>(filler, 0x0C), 0, false));
    // Counts whatever is outside the entries, the area in front of them included, so it is no less
    // than the space really free. An initiator of this length plus its CRC cannot fit unless the
    // old one gives up its place.
    const uint32_t room = d.nvramSize - used - filler;
    // Guards the premise of the test: the new initiator with its CRC must fit where the old one
    // with its 0x2000 bytes was.
    ASSERT_LT(room + 4, 0x2000u);
    std::vector<uint8_t> file =
        fwfix::Container({{fwfix::kTagIbIpv4, fwfix::InitiatorData("v2.1.0", 0x0800, room)}});
    const std::vector<std::string> words = {"tsim0", "upgrade", "-F", "-ib",
                                            File(file, "ib.bin")};
    RunResult clean = RunNicflash(Bench(d), words);
    ASSERT_EQ(clean.status, 95) << clean.out;
    const std::vector<uint8_t> cleanNvram = Nvram();
    std::vector<NvramRead> reads = NvramReads(dir.file("calls.log"));
    // Ends at the first read after a write, so each fault tried here has to stop with 4 and an
    // unchanged board, unless the run ends just like the clean one.
    for (size_t i = 0; i < reads.size() && !reads[i].afterWrite; i++) {
        SCOPED_TRACE("read " + std::to_string(i + 1));
        ExpectReadFaultStops(d, words, i + 1, false, clean, cleanNvram);
    }
}

TEST_F(PrebootE2E, IscsiShortSubImageAndTheConfigurationProgram) {
    nvfix::ImageDesc d = IbLayout("Ombrix");
    // "-p" needs an entry 6 to replace; the second half of the test runs on a board without one.
    d.images.push_back(Data(0x06, std::vector<uint8_t>(32, 0x66)));
    std::string bench = Bench(d);
    // Six bytes are no whole number of words, so the program has to pad this sub-image to 8.
    std::vector<uint8_t> prg = {1, 2, 3, 4, 5, 6};
    std::vector<uint8_t> file =
        fwfix::Container({{fwfix::kTagIbIpv4, fwfix::InitiatorData("v2.1.0")},
                          {fwfix::kTagIbCfgPrg, prg},
                          {fwfix::kTagIbCfgV2, fwfix::CfgBlockData(2, 0)}});
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-ib", "-c", "-p", File(file, "ib.bin")});
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_NE(r.out.find("iSCSI CFG Program for LGCY .... 12 bytes\n"), std::string::npos) << r.out;
    std::vector<uint8_t> after = Nvram();
    /* 6 data bytes, the 2 file bytes after them, the CRC; the next
     * sub-image is found right after the 6 bytes */
    std::vector<uint8_t> got = EntryOf(after, 0x06);
    EXPECT_EQ(got, Stored(file, SubData(file, 1), 6));
    // 0xAA is the first byte of the next sub-image's header. It shows that the padding comes from
    // the file and is not zeros.
    EXPECT_EQ(got[6], 0xAA);
    EXPECT_EQ(EntryOf(after, 0x05), Stored(fwfix::CfgBlockData(2, 0), 0, 2048));
    EXPECT_EQ(nvfix::Check(after, false), "");

    /* without an entry 6 on the controller "-p" is dropped */
    bench = Bench(IbLayout("Ombrix"));
    r = RunNicflash(bench, {"tsim0", "upgrade", "-ib", "-c", "-p", File(file, "ib.bin")});
    EXPECT_EQ(r.status, 95) << r.out;
    nvfix::Entry e;
    EXPECT_FALSE(nvfix::FindEntry(Nvram(), 0x06, &e));
    // Dropping "-p" must not drop "-c" with it: the configuration block is still written.
    EXPECT_EQ(EntryOf(Nvram(), 0x05), Stored(fwfix::CfgBlockData(2, 0), 0, 2048));
}

TEST_F(PrebootE2E, IscsiRefusals) {
    std::vector<uint8_t> good =
        fwfix::Container({{fwfix::kTagIbIpv4, fwfix::InitiatorData("v2.1.0")},
                          {fwfix::kTagIbCfgV2, fwfix::CfgBlockData(2, 0)}});
    std::vector<uint8_t> cut = good;
    // The length is the last word of the 20-byte header, 4 bytes before the data. 4096 is twice
    // what the sub-image holds.
    fwfix::PutLe32(cut, SubData(cut, 1) - 4, 4096); /* data runs past the end */
    // 1.9.0 is below the 2.0.0 of the layout.
    std::vector<uint8_t> older =
        fwfix::Container({{fwfix::kTagIbIpv4, fwfix::InitiatorData("v1.9.0")}});
    std::vector<uint8_t> cfgFirst =
        fwfix::Container({{fwfix::kTagIbCfgV2, fwfix::CfgBlockData(2, 0)},
                          {fwfix::kTagIbIpv4, fwfix::InitiatorData("v2.1.0")}});
    std::vector<uint8_t> v1Header = good;
    // 16 bytes before the data is offset 4 of the header, where its version stands. The case is
    // run with "-F" to show that forcing does not get such a header accepted.
    fwfix::PutLe32(v1Header, SubData(v1Header, 1) - 16, 1);
    struct Case {
        const char* name;
        std::string model;
        std::vector<std::string> words;
        std::vector<uint8_t> file;
        int status;
        const char* text;
    } cases[] = {
        {"data past the end", "Drevan", {"-ib"}, cut, 1, "iSCSI image file corrupted\n"},
        {"older", "Drevan", {"-ib"}, older, 35, kNotNewer},
        {"not led by the IPv4 initiator",
         "Drevan",
         {"-ib"},
         cfgFirst,
         46,
         "Failed to get version information!\r\n"},
        {"version 1 header", "Drevan", {"-F", "-ib"}, v1Header, 1, "iSCSI image file corrupted\n"},
        {"controller without iSCSI",
         "Bresk",
         {"-ib"},
         good,
         60,
         "Feature is not available to this device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nvfix::ImageDesc d = IbLayout(c.model);
        if (c.model == "Bresk")
            d.manufII = false;
        std::string bench = Bench(d);
        std::vector<std::string> words = {"tsim0", "upgrade"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        words.push_back(File(c.file, "ib.bin"));
        RunResult r = RunNicflash(bench, words);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_EQ(Nvram(), before);
    }
    /* with -F the container not led by the initiator goes on */
    std::string bench = Bench(IbLayout("Drevan"));
    // The refusal with 46 comes from the missing version information, which "-F" does without; the
    // order of the sub-images is no obstacle in itself.
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-F", "-ib", File(cfgFirst, "ib.bin")});
    EXPECT_EQ(r.status, 95) << r.out;
}

/* A failed configuration write after the initiator was written takes the
 * new initiator back out; the run fails with 18. */
TEST_F(PrebootE2E, IscsiFailedConfigurationWriteTakesTheInitiatorBack) {
    std::vector<uint8_t> file =
        fwfix::Container({{fwfix::kTagIbIpv4, fwfix::InitiatorData("v2.1.0")},
                          {fwfix::kTagIbCfgV2, fwfix::CfgBlockData(2, 0)}});
    nvfix::ImageDesc d = IbLayout("Ombrix");
    std::string bench = Bench(d);
    // A clean run first, to learn where the program puts the configuration entry. The fault run
    // starts from the same image, so the entry is expected at the same place.
    RunResult ok = RunNicflash(bench, {"tsim0", "upgrade", "-ib", File(file, "ib.bin")});
    ASSERT_EQ(ok.status, 95) << ok.out;
    nvfix::Entry cfg;
    ASSERT_TRUE(nvfix::FindEntry(Nvram(), 0x05, &cfg));
    char at[16];
    // 64 bytes into the entry, so the write fails within the block. "0x", at most 8 digits and the
    // terminating zero need 11 of the 16 characters.
    snprintf(at, sizeof(at), "0x%x", cfg.offset + 64);
    bench = Bench(d, {{"faults", {{"nvram_write_fail_at", at}}}});
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-ib", File(file, "ib.bin")});
    EXPECT_EQ(r.status, 18) << r.out;
    nvfix::Entry e;
    // The old initiator is gone too, so after this failure the board has no entry 9 at all.
    EXPECT_FALSE(nvfix::FindEntry(Nvram(), 0x09, &e)) << "the new initiator is erased";
}

TEST_F(PrebootE2E, PrgIbAddsTheBootCodeToABoardThatMayTakeIt) {
    nvfix::ImageDesc d = PxeLayout("Ombrix");
    // The subsystem id is what makes this a board that may take the boot code. The bus number is
    // given again because the merge in Bench replaces the whole "pci" object.
    std::string bench = Bench(d, {{"pci", {{"bus", 1}, {"subsystem_id", 0x7001}}}});
    std::vector<uint8_t> file =
        fwfix::Container({{fwfix::kTagIbIpv4, fwfix::InitiatorData("v2.1.0")},
                          {fwfix::kTagIbCfgV1, fwfix::CfgBlockData(1, 0)}});
    RunResult r = RunNicflash(bench, {"tsim0", "prg", "-ib", File(file, "ib.bin")});
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_NE(r.out.find("New iSCSI Boot code will be added to the device.\n"), std::string::npos);
    std::vector<uint8_t> after = Nvram();
    EXPECT_EQ(EntryOf(after, 0x09), Stored(file, SubData(file, 0), 64));
    // A version 1 block from the file is stored as it is on a board without a configuration, 1024
    // bytes and the trailer.
    EXPECT_EQ(EntryOf(after, 0x05), Stored(fwfix::CfgBlockData(1, 0), 0, 1024));
    EXPECT_EQ(nvfix::Check(after, false), "");

    // In order: a container with just the IPv6 initiator, a header of version 1, and a file cut to
    // 10 bytes, half of one header.
    struct Case {
        std::vector<uint8_t> file;
        const char* text;
    } cases[] = {
        {fwfix::Container({{fwfix::kTagIbIpv6, fwfix::InitiatorData("v2.1.0")}}),
         "IB image file contains unknown iSCSI image\r\n"},
        {fwfix::Container({{fwfix::kTagIbIpv4, fwfix::InitiatorData("v2.1.0"), 1}}),
         "IB image file format not supported.\r\n"},
        {std::vector<uint8_t>(file.begin(), file.begin() + 10), "IB image file corrupted.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bench = Bench(d, {{"pci", {{"bus", 1}, {"subsystem_id", 0x7001}}}});
        r = RunNicflash(bench, {"tsim0", "prg", "-ib", File(c.file, "ib.bin")});
        EXPECT_EQ(r.status, 26) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_EQ(Nvram(), before);
    }
}

/* ---- configuration utility --------------------------------------------- */

TEST_F(PrebootE2E, PcuUpgradeAndItsRules) {
    // Builds a container with a single utility whose version is in bytes 16 to 18 of its data, so
    // length must be at least 19.
    auto pcu = [](uint8_t major, uint8_t minor, uint8_t build, uint32_t length = 20) {
        std::vector<uint8_t> data(length, 0x77);
        data[16] = major, data[17] = minor, data[18] = build;
        return fwfix::Container({{fwfix::kTagPcu, data}});
    };
    /* the utility as second sub-image, 10 bytes long: 12 data bytes and
     * the CRC (Ivrel keeps no minimums, so "-F" skips the version) */
    nvfix::ImageDesc ivrel = PxeLayout("Ivrel");
    ivrel.images.push_back(Data(0x88, nvfix::PcuEntry(1, 0, 0)));
    std::string bench = Bench(ivrel);
    // The first sub-image has a foreign tag, so the utility has to be found by its tag and not by
    // its position: its data starts at 20 + 20 + 20 = 60.
    std::vector<uint8_t> two = fwfix::Container({{0x11111111, std::vector<uint8_t>(20, 0x01)},
                                                 {fwfix::kTagPcu, std::vector<uint8_t>(10, 0x5A)}});
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-F", "-pcu", File(two, "pcu.bin")});
    EXPECT_EQ(r.status, 95) << r.out;
    std::vector<uint8_t> got = EntryOf(Nvram(), 0x88);
    EXPECT_EQ(got.size(), 16u);
    EXPECT_EQ(got, Stored(two, SubData(two, 1), 10));
    EXPECT_EQ(nvfix::Check(Nvram(), false), "");

    // The forced upgrade above replaced the utility, so the board is rebuilt to have version 1.0.0
    // again.
    bench = Bench(ivrel);
    r = RunNicflash(bench, {"tsim0", "upgrade", "-pcu", File(pcu(0, 9, 0), "pcu.bin")});
    EXPECT_EQ(r.status, 35) << r.out;
    EXPECT_NE(r.out.find(kNotNewer), std::string::npos);

    r = RunNicflash(bench, {"tsim0", "prg", "-pcu", File(pcu(2, 0, 0), "pcu.bin")});
    EXPECT_EQ(r.status, 105) << r.out;
    EXPECT_NE(r.out.find("PCU firmware is existing, please use 'upgrade' command\nto upgrade the "
                         "PCU firmware.\n"),
              std::string::npos);

    /* Drevan's minimum: equal passes, one build below is refused */
    for (uint8_t build : {3, 2}) {
        nvfix::ImageDesc d = PxeLayout();
        // The utility's minimum is in the last three words, here 1.2.3. The record is replaced
        // before the utility entry is appended, while it is still the last item.
        d.images.back() = Data(0x8E, nvfix::AntiRollbackRecord(std::vector<uint32_t>{
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}));
        d.images.push_back(Data(0x88, nvfix::PcuEntry(1, 0, 0)));
        bench = Bench(d);
        // Both 1.2.3 and 1.2.2 are newer than the stored 1.0.0, so the minimum alone decides
        // between them.
        r = RunNicflash(bench, {"tsim0", "upgrade", "-pcu", File(pcu(1, 2, build), "pcu.bin")});
        if (build == 3) {
            EXPECT_EQ(r.status, 95) << r.out;
            EXPECT_NE(r.out.find("Will program PCU firmware v1.2.3 into NVRAM\n"),
                      std::string::npos);
        } else {
            EXPECT_EQ(r.status, 35) << r.out;
            EXPECT_NE(r.out.find("PCU firmware version 1.2.2 does not meet minimum requirement "
                                 "1.2.3\n"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(Nvram(), before);
        }
    }

    /* no entry: upgrade refuses, prg adds; bad containers add nothing */
    nvfix::ImageDesc none = PxeLayout("Ivrel");
    bench = Bench(none);
    r = RunNicflash(bench, {"tsim0", "upgrade", "-pcu", File(pcu(1, 2, 3), "pcu.bin")});
    EXPECT_EQ(r.status, 30) << r.out;
    EXPECT_NE(r.out.find("PCU firmware is not existing, please use 'prg' command\nto add the PCU "
                         "firmware.\n"),
              std::string::npos);
    std::vector<uint8_t> badMagic = pcu(1, 2, 3);
    // Flipping one bit of the first byte spoils the magic and leaves the rest valid.
    badMagic[0] ^= 1;
    std::vector<uint8_t> longer = pcu(1, 2, 3);
    // The header now claims 21 bytes where 20 follow, the smallest possible overrun.
    fwfix::PutLe32(longer, 16, 21);
    for (const auto& bad : {badMagic, longer}) {
        r = RunNicflash(bench, {"tsim0", "prg", "-pcu", File(bad, "pcu.bin")});
        EXPECT_EQ(r.status, 121) << r.out;
        EXPECT_EQ(Nvram(), before);
    }
    // r still holds the last run of the loop, so the container with the wrong length has to stay
    // last in the list.
    EXPECT_NE(r.out.find("Error: PCU image byte count out of bounds.\n"), std::string::npos);
    r = RunNicflash(bench, {"tsim0", "prg", "-pcu", File(pcu(1, 2, 3), "pcu.bin")});
    EXPECT_EQ(r.status, 95) << r.out;
    // With one sub-image the data starts right after the 20-byte header, and 20 bytes need no
    // padding.
    EXPECT_EQ(EntryOf(Nvram(), 0x88), Stored(pcu(1, 2, 3), 20, 20));
}
