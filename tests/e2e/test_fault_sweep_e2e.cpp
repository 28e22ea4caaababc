/*
 * The fault sweep: every command that writes NVRAM runs on a small board,
 * once clean and then once for each NVRAM read and each NVRAM write of the
 * clean run with just that one call failing (of a long run of one loop's
 * calls, its first, middle and last ones). A faulted run either ends as
 * the clean run did, with the same NVRAM byte for byte, or fails: with the
 * NVRAM untouched while no write had landed before the fault, with 18
 * ("NVRAM update failed!") once one had. It never ends 0 or 95 with NVRAM
 * other than the clean run's, but for the steps listed by name whose
 * result the command does not use. A command that writes a file for the
 * user leaves the clean run's whole file after a success and no file after
 * a failure. Each command is a test of its own for
 * reads and one for writes, so that ctest runs them side by side.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "AsfImages.h"
#include "Harness.h"
#include "TestKey.h"
#include "fixtures/FirmwareFiles.h"
#include "fixtures/NvramImageBuilder.h"

using nlohmann::json;

namespace {

/* A command on its board: the NVRAM it starts from, the controller's other
 * bench keys, the words and what is typed. */
struct Command {
    std::vector<uint8_t> nvram;
    std::string model = "Drevan";
    json extra = json::object();
    std::vector<std::string> words;
    std::string input;
    bool manufII = true, atFlash264 = false; /* the layout, for the checkers */
    const char* program = kVirtualClockProgram;
    /* a file the command writes for the user, named relative to the
     * run's directory */
    std::string outFile;
};

using Maker = std::function<Command(const ScratchDir& dir)>;

/* A step whose result the command does not use, by name and the last
 * line the command prints before the step: a faulted run whose output up
 * to that line is the clean run's had its fault in the step, and may end
 * as the clean run did, or 0 (nothing left that needs a restart), with
 * other NVRAM, as long as every checksum of it is right. */
struct Exception {
    const char* name;
    const char* lastLineBefore;
};

/* The output up to the end of the last line holding the text; empty when
 * there is none. */
std::string Upto(const std::string& out, const char* text) {
    size_t at = out.rfind(text);
    if (at == std::string::npos)
        return "";
    return out.substr(0, out.find('\n', at));
}

struct SweepCase {
    const char* name;
    Maker make;
    std::vector<Exception> exceptions;
    bool refused = false; /* the clean run refuses: no faulted run may write */
};

std::string File(const ScratchDir& dir, const std::string& name, const std::vector<uint8_t>& data) {
    WriteBytes(dir.file(name), data);
    return dir.file(name);
}

/* ---- boards and files ----------------------------------------------------- */

nvfix::ImageItem Item(uint8_t type, uint32_t length, uint8_t seed, bool crc = true,
                      uint32_t cpuFlag = 0) {
    nvfix::ImageItem i = nvfix::Item(type, length, seed, crc);
    i.cpuFlag = cpuFlag;
    return i;
}

/* A small Drevan: boot agent, iSCSI configuration, user block, extended
 * entry; seed tells two boards apart. */
nvfix::ImageDesc Board(uint8_t seed) {
    nvfix::ImageDesc d;
    d.nvramSize = 0x4000;
    d.bootLength = 0x400;
    d.images = {Item(0x00, 0x400, seed, true, 0x800000), Item(0x05, 0x100, uint8_t(seed + 1)),
                Item(0x07, 0x100, uint8_t(seed + 2), false), Item(0x89, 0x80, uint8_t(seed + 3))};
    return d;
}

/* Another board's image: its own MACs, serial number and data. */
nvfix::ImageDesc OtherBoard() {
    nvfix::ImageDesc d = Board(40);
    for (auto& mac : d.mac)
        mac[5] ^= 0x70;
    d.serialNumber = "SNOTHER42";
    d.bootMinor = 12;
    d.bootVersion = "v7.12";
    return d;
}

Command On(const nvfix::ImageDesc& d, std::vector<std::string> words, std::string input = "") {
    Command s;
    s.nvram = nvfix::Build(d);
    s.model = d.chip;
    s.manufII = d.manufII;
    s.atFlash264 = d.atFlash264;
    s.words = {"tsim0"};
    s.words.insert(s.words.end(), words.begin(), words.end());
    s.input = std::move(input);
    return s;
}

Command UpgradeBc(const ScratchDir& dir) {
    nvfix::ImageDesc file = OtherBoard();
    file.images = {Item(0x00, 0x200, 9, true, 0x800000)};
    return On(Board(1), {"upgrade", "-bc", File(dir, "bc.bin", nvfix::Build(file))});
}

Command UpgradeUsr(const ScratchDir& dir) {
    std::vector<uint8_t> block(0x100);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = uint8_t(i * 7);
    return On(Board(1), {"upgrade", "-usr", File(dir, "usr.bin", block)});
}

Command Restore(const ScratchDir& dir, std::vector<std::string> mode) {
    std::vector<std::string> words = {"restorenvram", File(dir, "image.bin", nvfix::Build(OtherBoard()))};
    words.insert(words.end(), mode.begin(), mode.end());
    return On(Board(1), words);
}
Command RestoreDefault(const ScratchDir& dir) { return Restore(dir, {}); }
Command RestoreConfig(const ScratchDir& dir) { return Restore(dir, {"config"}); }
Command RestoreConfigMac(const ScratchDir& dir) { return Restore(dir, {"config", "mac"}); }
Command RestorePreserveMac(const ScratchDir& dir) { return Restore(dir, {"preserve", "mac"}); }
Command RestorePreserveBmac(const ScratchDir& dir) { return Restore(dir, {"preserve", "bmac"}); }

/* "cfg" with one setting on the small board. */
Maker Cfg(const char* option, const char* value) {
    return [=](const ScratchDir&) { return On(Board(1), {"cfg", option, value}); };
}
Command Wol(const ScratchDir&) { return On(Board(1), {"-w", "1"}); }

/* "crc" repairing what the breaks broke, every question answered yes. */
Maker CrcRepair(uint32_t breaks) {
    return [=](const ScratchDir&) {
        nvfix::ImageDesc d = Board(1);
        d.breaks = breaks;
        return On(d, {"crc"}, "y\ny\ny\ny\ny\n");
    };
}

Command DirDelete(const ScratchDir&) { return On(Board(1), {"dir", "-delete", "ISCSICFG"}); }

/* An option of the program's own before the adapter. */
Command Option(const char* option, Command c) {
    c.words.insert(c.words.begin(), option);
    return c;
}

Command Erase(const ScratchDir&) { return Option("-eng", On(Board(1), {"erase", "3"})); }

Command EraseAll(const ScratchDir&) {
    return Option("-eng", On(Board(1), {"erase", "all"}, "y\ny\ny\ny\n"));
}

Command Write(const ScratchDir&) {
    return Option("-eng", On(Board(1), {"write", "1000", "4", "a5a5a5a5"}));
}


const char kVpdText[] = "[REGION=VPD-R, size=256]\nProduct Name=\"Card\"\nSN=Text,\"SNFILE1\"\n"
                        "V0=Text,\"7.10\"\nEC=Text,\"ECFILE1\"\n[REGION=VPD-W, size=128]\n"
                        "V1=Text,\"x\"\n";

/* An extended VPD entry with its CRC trailer. */
nvfix::ImageItem ExtVpd(const std::string& name, const std::vector<nvfix::VpdField>& readOnly,
                        const std::vector<nvfix::VpdField>& readWrite) {
    nvfix::ImageItem i =
        nvfix::DataImage(0x14, nvfix::ExtVpdBlock(name, readOnly, readWrite, 256, 128));
    i.crcTrailer = true;
    return i;
}

/* The board with an extended VPD of its own (SN and EC the file's differ
 * from), programmed by an earlier run. */
nvfix::ImageDesc VpdBoard() {
    nvfix::ImageDesc d = Board(1);
    d.images.push_back(ExtVpd("Board",
                              {{"SN", nvfix::VpdText("SNBOARD7")},
                               {"EC", nvfix::VpdText("ECBOARD7")},
                               {"V0", nvfix::VpdText("7.10")}},
                              {{"V1", nvfix::VpdText("y")}}));
    return d;
}

Command CfgVpdv0(const ScratchDir&) {
    return On(VpdBoard(), {"cfg", "-vpdv0", "7.12"});
}

Command UpgradeVpd(const ScratchDir& dir) {
    WriteFile(dir.file("vpd.txt"), kVpdText);
    return On(VpdBoard(), {"upgrade", "-vpd", dir.file("vpd.txt")});
}

/* PXE 1.1.0 in entry 0 and an anti-rollback record of zero minimums. */
nvfix::ImageDesc PxeBoard() {
    nvfix::ImageDesc d;
    d.nvramSize = 0x4000;
    d.bootLength = 0x400;
    d.port0Feature = d.port1Feature = d.port2Feature = d.port3Feature = 0x12345F02;
    d.images = {nvfix::DataImage(0x00, nvfix::OptionRom(0xF1A7, 0x1CA3, 0x800, 0x1100), 0x10000),
                nvfix::DataImage(0x07, std::vector<uint8_t>(0x100, 0x07)),
                nvfix::DataImage(0x8E, nvfix::AntiRollbackRecord(std::vector<uint32_t>{}))};
    d.images[1].crcTrailer = false;
    return d;
}

Command UpgradeObr(const ScratchDir& dir) {
    return On(PxeBoard(), {"upgrade", "-obr", File(dir, "rom.bin", fwfix::PxeEfiChain(0x1203, 0x1301))});
}

Command PrgObr(const ScratchDir& dir) {
    nvfix::ImageDesc d = PxeBoard();
    d.images.erase(d.images.begin());
    return On(d, {"prg", "-obr", File(dir, "rom.bin", fwfix::PxeEfiChain(0x1203, 0x1301))});
}

/* The iSCSI initiator v2.0.0 with a configuration block of the board's own
 * on every function. */
nvfix::ImageDesc IscsiBoard() {
    nvfix::ImageDesc d = PxeBoard();
    d.images.push_back(nvfix::DataImage(0x09, nvfix::IscsiInitiator("v2.0.0", 64), 0x10000));
    for (uint8_t type : {0x05, 0x0B, 0x82, 0x83})
        d.images.push_back(nvfix::DataImage(type, nvfix::IscsiCfgBlock(2, 0, uint8_t(type + 1))));
    return d;
}

Command Iscsi(const ScratchDir& dir, const char* kind, uint32_t tag) {
    std::vector<uint8_t> file = fwfix::Container(
        {{tag, fwfix::InitiatorData("v2.1.0")}, {fwfix::kTagIbCfgV2, fwfix::CfgBlockData(2, 0x100)}});
    return On(IscsiBoard(), {"upgrade", "-F", kind, File(dir, "ib.bin", file)});
}
Command UpgradeIb(const ScratchDir& dir) { return Iscsi(dir, "-ib", fwfix::kTagIbIpv4); }
Command UpgradeIbIpv6(const ScratchDir& dir) { return Iscsi(dir, "-ib_ipv6", fwfix::kTagIbIpv6); }
Command UpgradeIbIpv4n6(const ScratchDir& dir) {
    return Iscsi(dir, "-ib_ipv4n6", fwfix::kTagIbIpv4n6);
}

std::vector<uint8_t> PcuFile(uint8_t major, uint8_t minor, uint8_t build) {
    std::vector<uint8_t> data(20, 0x77);
    data[16] = major, data[17] = minor, data[18] = build;
    return fwfix::Container({{fwfix::kTagPcu, data}});
}

Command UpgradePcu(const ScratchDir& dir) {
    nvfix::ImageDesc d = PxeBoard();
    d.images.push_back(nvfix::DataImage(0x88, nvfix::PcuEntry(1, 0, 0)));
    return On(d, {"upgrade", "-pcu", File(dir, "pcu.bin", PcuFile(1, 2, 3))});
}

Command PrgPcu(const ScratchDir& dir) {
    return On(PxeBoard(), {"prg", "-pcu", File(dir, "pcu.bin", PcuFile(1, 2, 3))});
}

/* restorenvram of another board's image onto a board with OEM fields in
 * its extended VPD, which it keeps. */
Command RestoreOemVpd(const ScratchDir& dir) {
    nvfix::ImageDesc other = OtherBoard();
    other.images.push_back(ExtVpd("Other", {{"SN", nvfix::VpdText("SNOTHER9")}}, {}));
    return On(VpdBoard(), {"restorenvram", File(dir, "image.bin", nvfix::Build(other))});
}

Command CfgBootProtocol(const ScratchDir&) {
    return On(IscsiBoard(), {"cfg", "-obr_boot_protocol", "7"});
}

Command CfgAspm(const ScratchDir&) {
    nvfix::ImageDesc d = Board(1);
    d.chip = "UlmarM";
    d.manufII = false;
    return On(d, {"cfg", "-aspm", "1"});
}

Command CfgMinpkg(const ScratchDir&) { return On(PxeBoard(), {"cfg", "-minpkg", "10.0.0.1"}); }

Command Autoupg(const ScratchDir& dir) {
    WriteFile(dir.file("list.txt"), "1CA3: upgver=8.01\n");
    return On(Board(1), {"autoupg", "-cfg", dir.file("list.txt")});
}

Command Secfg(const ScratchDir&) {
    nvfix::ImageDesc d = Board(1);
    d.port0Feature = 0x82;
    d.port1Feature = 0x01;
    asfimg::AddAsfFirmware(d);
    d.images.push_back(asfimg::Item(4, nvfix::AsfConfigTable(6, true)));
    return Option("-nseg", On(d, {"secfg"}, "\n\n4=f1a7\n\n\nsave\n"));
}

Command Asfcfg(const ScratchDir&) {
    nvfix::ImageDesc d = Board(1);
    asfimg::AddAsfFirmware(d);
    d.images.push_back(asfimg::Item(4, nvfix::AsfConfigTable(6, true)));
    return Option("-nseg", On(d, {"asfcfg"}, "5\n3=aa\n\n9\n"));
}

Command PrgIb(const ScratchDir& dir) {
    nvfix::ImageDesc d = PxeBoard();
    d.chip = "Ombrix";
    d.manufII = false;
    std::vector<uint8_t> file =
        fwfix::Container({{fwfix::kTagIbIpv4, fwfix::InitiatorData("v2.1.0")},
                          {fwfix::kTagIbCfgV1, fwfix::CfgBlockData(1, 0)}});
    Command c = On(d, {"prg", "-ib", File(dir, "ib.bin", file)});
    c.extra = {{"pci", {{"subsystem_id", 0x7001}}}};
    return c;
}

/* "prg" of a sample file of the kind on the small board. */
Maker PrgSample(const char* option, const char* sample) {
    return [=](const ScratchDir& dir) {
        for (const fwfix::Sample& f : fwfix::AllSamples())
            if (std::string(f.name) == sample)
                return On(Board(1), {"prg", option, File(dir, "file.bin", f.bytes)});
        ADD_FAILURE() << "no sample " << sample;
        return Command();
    };
}

/* A board with the security co-processor: 4 MiB, the co-processor bits, a
 * FRU entry, no mailbox yet (the first command makes it). */
Command Coproc(std::vector<std::string> words) {
    nvfix::ImageDesc d;
    d.nvramSize = 0x400000;
    d.coprocBits = 0x40;
    d.images = {nvfix::Item(0x89, 0x100, 0)};
    Command c = On(d, std::move(words));
    c.model = "DrevanSec";
    c.extra = {{"flash", {{"type", "spi"}}}, {"coproc", {{"log", "coproc.log"}}}};
    return c;
}

/* The package names the board. */
Command UpgradePkg(const ScratchDir& dir) {
    std::vector<uint8_t> pkg = fwfix::CoprocPackage(
        {fwfix::PkgId(2, 0x1CA3), fwfix::PkgId(10, 0xF1A7), fwfix::PkgId(11, 0x5101)});
    return Coproc({"upgrade", "-pkg", File(dir, "pkg.bin", pkg)});
}

Maker MrrwInfo(const char* option) {
    return [=](const ScratchDir&) { return Coproc({"mrrwInfo", option}); };
}

Command MrrwCoredump(const ScratchDir&) {
    Command c = Coproc({"mrrwCoredump", "core.bin"});
    c.outFile = "core.bin";
    return c;
}

/* A management-processor image 1.0.0.0 in entry 0x0D (a reserve of
 * 4 KiB), upgraded to 1.2.3.4 by the build that trusts the test key. */
Command UpgradeMgmtApe(const ScratchDir& dir) {
    const uint8_t older[4] = {1, 0, 0, 0}, newer[4] = {1, 2, 3, 4};
    nvfix::ImageDesc d = Board(1);
    d.manufII = true;
    d.images.push_back(nvfix::DataImage(
        0x0D,
        nvfix::ApeEntry(fwfix::ApeFile(7, 17, 3, older, 0x900, SignWithTestKey, nullptr), 0x1000),
        7));
    Command c = On(d, {"upgrade", "-mgmt",
                       File(dir, "ape.bin",
                            fwfix::ApeFile(7, 17, 3, newer, 0x803, SignWithTestKey, nullptr))});
    c.program = kTestKeyProgram;
    return c;
}

/* The inactive image of a Quillan (entry 0x18). */
Command UpgradeMgmtIa(const ScratchDir& dir) {
    const uint8_t older[4] = {1, 0, 0, 0}, newer[4] = {1, 2, 3, 4};
    nvfix::ImageDesc d = Board(1);
    d.chip = "Quillan";
    d.images.push_back(nvfix::DataImage(
        0x18,
        nvfix::ApeEntry(fwfix::ApeFile(7, 17, 3, older, 0x900, SignWithTestKey, nullptr), 0x1000),
        7));
    Command c = On(d, {"upgrade", "-mgmt_ia",
                       File(dir, "ape.bin",
                            fwfix::ApeFile(7, 15, 3, newer, 0x900, SignWithTestKey, nullptr))});
    c.program = kTestKeyProgram;
    return c;
}

/* ---- self-boot boards ------------------------------------------------------ */

/* A Ysolt holding a software self-boot image (MAC word 0xA7F10001,
 * configuration 0x1234), or a Kirrow holding a hardware one. */
Command SelfBoot(bool hardware, std::vector<std::string> words, std::string input = "") {
    Command c;
    if (hardware) {
        c.nvram.assign(0x4000, 0xFF);
        const uint8_t header[8] = {0x00, 0x55, 0xAB, 0xCD, 0x08, 0x40, 0x20, 0x01};
        std::copy(header, header + 8, c.nvram.begin());
        c.model = "Kirrow";
    } else {
        c.nvram = fwfix::ToNvram(fwfix::SwImage(2, 0xA7F10001, 0x00001234), 0x4000);
        c.model = "Ysolt";
    }
    c.words = {"tsim0"};
    c.words.insert(c.words.end(), words.begin(), words.end());
    c.input = std::move(input);
    return c;
}

Command SelfBootUpgradeBc(const ScratchDir& dir) {
    return SelfBoot(
        false, {"upgrade", "-bc", File(dir, "sb.bin", fwfix::SwImage(5, 0xBBBBBBBB, 0x00005678))});
}

Command SelfBootRestoreConfig(const ScratchDir& dir) {
    return SelfBoot(
        false,
        {"restorenvram", File(dir, "sb.bin", fwfix::SwImage(5, 0xBBBBBBBB, 0x00005678)), "config"});
}

Command SelfBootCfgMac(const ScratchDir&) {
    return SelfBoot(false, {"cfg", "-mac", "02A7F1123456"});
}

Command SelfBootWol(const ScratchDir&) {
    return SelfBoot(false, {"-w", "1"});
}

Command HwSelfBootWol(const ScratchDir&) {
    return SelfBoot(true, {"-w", "0"});
}

/* Commands a self-boot image refuses: a failed read of its word 0 must not
 * send them down the legacy road over the image. */
Command SelfBootUpgradeObr(const ScratchDir& dir) {
    return SelfBoot(false,
                    {"upgrade", "-obr", File(dir, "rom.bin", fwfix::PxeEfiChain(0x1203, 0x1301))});
}

Command SelfBootPrgObr(const ScratchDir& dir) {
    return SelfBoot(false,
                    {"prg", "-obr", File(dir, "rom.bin", fwfix::PxeEfiChain(0x1203, 0x1301))});
}

Command SelfBootUpgradeLegacyBc(const ScratchDir& dir) {
    nvfix::ImageDesc file = OtherBoard();
    file.deviceId = 0x1CB6;
    return SelfBoot(false, {"upgrade", "-bc", File(dir, "bc.bin", nvfix::Build(file))});
}

Command SelfBootAutoupg(const ScratchDir& dir) {
    WriteFile(dir.file("list.txt"), "1CB6: upgver=8.01\n");
    return SelfBoot(false, {"autoupg", "-cfg", dir.file("list.txt")});
}

Command SelfBootDirDelete(const ScratchDir&) {
    return SelfBoot(false, {"dir", "-delete", "OBR"});
}

/* ---- management firmware ------------------------------------------------ */

const uint32_t kStart = 0x08000000;
const uint32_t kCpuBLoad = 0xC0034000;

/* The three images of one firmware version (INIT, CPU A, CPU B). */
struct Firmware {
    std::vector<uint8_t> images[3];
    explicit Firmware(const std::string& version, uint8_t seed = 1) {
        for (int i = 0; i < 3; i++)
            images[i] = fwfix::SegmentedImage(version, uint8_t(seed + 16 * i));
    }
};

/* A Dunmar (INIT and CPU B on the older CPU, 264-byte pages) or a Gorran
 * holding the installed firmware and the type-4 entry. */
nvfix::ImageDesc MgmtBoard(const std::string& model, const Firmware& fw,
                           const std::vector<uint8_t>& cfg) {
    bool older = model == "Dunmar";
    nvfix::ImageDesc d;
    d.chip = model;
    d.nvramSize = 0x8000;
    d.manufII = false;
    d.atFlash264 = older;
    uint32_t b = older ? kCpuBLoad : kStart;
    d.images = {nvfix::DataImage(0x01, nvfix::SegmentedEntry(fw.images[0]), b,
                                 older ? 0x400000 : 0x800000),
                nvfix::DataImage(0x02, nvfix::SegmentedEntry(fw.images[1]), kStart),
                nvfix::DataImage(0x03, nvfix::SegmentedEntry(fw.images[2]), b),
                nvfix::DataImage(0x04, cfg)};
    return d;
}

std::vector<uint8_t> Asf(uint8_t cfg, const std::string& version, const Firmware& fw) {
    return fwfix::MgmtContainer("ASF\x1A", cfg, 0, 0, 3, version, fw.images);
}

Command UpgradeAsf(const ScratchDir& dir) {
    Firmware installed("TLVN ASF v2.05"), next("TLVN ASF v2.10", 7);
    return On(MgmtBoard("Dunmar", installed, nvfix::AsfTable(5, 0x22)),
                {"upgrade", "-asf", File(dir, "fw.bin", Asf(5, "TLVN ASF v2.10", next))});
}

Command UpgradeMgmtAsf(const ScratchDir& dir) {
    Firmware installed("TLVN ASF v2.05"), next("TLVN ASF v2.10", 7);
    return On(MgmtBoard("Dunmar", installed, nvfix::AsfTable(5, 0x22)),
                {"upgrade", "-mgmt", File(dir, "fw.bin", Asf(5, "TLVN ASF v2.10", next))});
}

Command Seprg(const ScratchDir& dir) {
    Firmware installed("TLVN ASF v2.05");
    return On(MgmtBoard("Dunmar", installed, nvfix::AsfTable(5, 0x22)),
                {"seprg", "-a", File(dir, "fw.bin", Asf(5, "TLVN ASF v2.05", installed))});
}

Command Asfprg(const ScratchDir& dir) {
    Firmware installed("TLVN ASF v2.05"), next("TLVN ASF v2.10", 5);
    next.images[1] = fwfix::SegmentedImage("TLVN ASF v2.10", 21);
    Command c = On(MgmtBoard("Dunmar", installed, nvfix::AsfTable(5, 0x66)), {"asfprg"});
    for (int i = 0; i < 3; i++)
        c.words.push_back(File(dir, "img" + std::to_string(i) + ".bin", next.images[i]));
    return c;
}

Command UpgradeSmq(const ScratchDir& dir) {
    Firmware installed("SMQ v1.05"), next("SMQ v1.10", 9);
    return On(MgmtBoard("Gorran", installed, nvfix::SmqRecord(2)),
                {"upgrade", "-smq",
                 File(dir, "fw.bin", fwfix::MgmtContainer("SMQ\x1A", 3, 0, 4, 3, "SMQ v1.10", next.images))});
}

Command CfgAsf(const ScratchDir&) {
    Firmware installed("TLVN ASF v2.05");
    return On(MgmtBoard("Dunmar", installed, nvfix::AsfTable(5, 0x22)), {"cfg", "-asf", "1"});
}

/* The SMBus address sync after the ASF images are written (the last
 * image's directory entry the last line before it): a fault in it leaves
 * the new images and the address as it was. */
const Exception kSmbusSync = {"the SMBus-address sync after ASF programming",
                              "code_start_address"};

const SweepCase kCases[] = {
    {"UpgradeBc", UpgradeBc, {}},
    {"CfgVpdv0", CfgVpdv0, {}},
    {"UpgradePkg", UpgradePkg, {}},
    {"MrrwInfoVersion", MrrwInfo("-v"), {}},
    {"MrrwInfoCert", MrrwInfo("-c"), {}},
    {"MrrwCoredump", MrrwCoredump, {}},
    {"UpgradeVpd", UpgradeVpd, {}},
    {"UpgradeObr", UpgradeObr, {}},
    {"PrgObr", PrgObr, {}},
    {"UpgradeIb", UpgradeIb, {}},
    {"UpgradeIbIpv6", UpgradeIbIpv6, {}},
    {"UpgradeIbIpv4n6", UpgradeIbIpv4n6, {}},
    {"UpgradePcu", UpgradePcu, {}},
    {"PrgPcu", PrgPcu, {}},
    {"CfgMinpkg", CfgMinpkg, {}},
    {"CfgBootProtocol", CfgBootProtocol, {}},
    {"CfgAspm", CfgAspm, {}},
    {"RestoreOemVpd", RestoreOemVpd, {}},
    {"Autoupg", Autoupg, {{"the build version's V0 write", "8.01"}}},
    {"Secfg", Secfg, {}},
    {"Asfcfg", Asfcfg, {}},
    {"UpgradeAsf", UpgradeAsf, {kSmbusSync}},
    {"UpgradeMgmtAsf", UpgradeMgmtAsf, {kSmbusSync}},
    {"Seprg", Seprg, {kSmbusSync}},
    {"Asfprg", Asfprg, {kSmbusSync}},
    {"UpgradeSmq", UpgradeSmq, {}},
    {"CfgAsf", CfgAsf, {}},
    {"UpgradeUsr", UpgradeUsr, {}},
    {"RestoreDefault", RestoreDefault, {}},
    {"RestoreConfig", RestoreConfig, {}},
    {"RestoreConfigMac", RestoreConfigMac, {}},
    {"RestorePreserveMac", RestorePreserveMac, {}},
    {"RestorePreserveBmac", RestorePreserveBmac, {}},
    {"CfgObr", Cfg("-obr", "1"), {}},
    {"CfgTph", Cfg("-tph", "2"), {}},
    {"CfgGen", Cfg("-gen", "2"), {}},
    {"CfgLfa", Cfg("-lfa", "3"), {}},
    {"CfgAux", Cfg("-aux", "1"), {}},
    {"CfgPhyShutdown", Cfg("-phy_shutdown", "1"), {}},
    {"CfgVpdyb", Cfg("-vpdyb", "01 0a"), {}},
    {"CfgMac", Cfg("-mac", "02A7F1000077"), {}},
    {"PrgIb", PrgIb, {}},
    {"PrgSecCfg", PrgSample("-sec_cfg", "SecCfg"), {}},
    {"PrgSeb", PrgSample("-seb", "Seb"), {}},
    {"UpgradeMgmtApe", UpgradeMgmtApe, {}},
    {"UpgradeMgmtIa", UpgradeMgmtIa, {}},
    {"SelfBootUpgradeBc", SelfBootUpgradeBc, {}},
    {"SelfBootRestoreConfig", SelfBootRestoreConfig, {}},
    {"SelfBootCfgMac", SelfBootCfgMac, {}},
    {"SelfBootWol", SelfBootWol, {}},
    {"HwSelfBootWol", HwSelfBootWol, {}},
    {"SelfBootUpgradeObr", SelfBootUpgradeObr, {}, true},
    {"SelfBootPrgObr", SelfBootPrgObr, {}, true},
    {"SelfBootUpgradeLegacyBc", SelfBootUpgradeLegacyBc, {}, true},
    {"SelfBootAutoupg", SelfBootAutoupg, {}, true},
    {"SelfBootDirDelete", SelfBootDirDelete, {}, true},
    {"Wol", Wol, {}},
    {"CrcRepair", CrcRepair(nvfix::BREAK_DIR_CHECKSUM), {}},
    {"CrcRepairSecondBlock", CrcRepair(nvfix::BREAK_MANUF2_CRC), {}},
    {"CrcRepairBootAndExtDir", CrcRepair(nvfix::BREAK_BOOT_CRC | nvfix::BREAK_EXTDIR_CRC), {}},
    {"EraseAll", EraseAll, {}},
    {"DirDelete", DirDelete, {}},
    {"Erase", Erase, {}},
    {"Write", Write, {}},
};

/* ---- the sweep ------------------------------------------------------------- */

enum Kind { READ, WRITE };

/* One NVRAM read or write of a run: the library call that made it. */
struct Call {
    std::string function;
    uint32_t offset = 0;
    std::string Text() const {
        char at[32];
        snprintf(at, sizeof(at), "@0x%x", offset);
        return function + at;
    }
};

/* What the call log shows of one run: the calls that made each NVRAM
 * read and write, and for each read the writes that had landed before
 * it. */
struct CallCounts {
    std::vector<Call> reads, writes;
    std::vector<uint32_t> writesBeforeRead; /* index k-1: before read k */
};

CallCounts CountCalls(const std::string& logPath) {
    CallCounts c;
    std::istringstream log(ReadFile(logPath));
    for (std::string line; std::getline(log, line);) {
        json j = json::parse(line);
        if (!j.contains("nvram_reads"))
            continue;
        Call call{j["function"].get<std::string>(), j["offset"].get<uint32_t>()};
        uint32_t landed = uint32_t(c.writes.size());
        while (c.reads.size() < j["nvram_reads"].get<size_t>()) {
            c.reads.push_back(call);
            c.writesBeforeRead.push_back(landed);
        }
        while (c.writes.size() < j["nvram_writes"].get<size_t>())
            c.writes.push_back(call);
    }
    return c;
}

/* The calls (1-based) that get a fault: every one, but of a long run of
 * one loop's calls (the same function at offsets one stride apart, as a
 * whole area is erased or copied piece by piece) only the first two, the
 * middle one and the last two, which take every road the loop has. */
std::vector<uint32_t> CallsToFault(const std::vector<Call>& calls) {
    const size_t kLongRun = 8;
    std::vector<uint32_t> ks;
    for (size_t i = 0; i < calls.size();) {
        size_t end = i + 1;
        if (i + 1 < calls.size() && calls[i + 1].function == calls[i].function &&
            calls[i + 1].offset > calls[i].offset) {
            uint32_t stride = calls[i + 1].offset - calls[i].offset;
            while (end < calls.size() && calls[end].function == calls[i].function &&
                   calls[end].offset == calls[end - 1].offset + stride)
                end++;
        }
        for (size_t k = i; k < end; k++)
            if (end - i < kLongRun || k < i + 2 || k == (i + end) / 2 || k + 2 >= end)
                ks.push_back(uint32_t(k + 1));
        i = end;
    }
    return ks;
}

class FaultSweep : public ::testing::TestWithParam<std::tuple<size_t, Kind>> {
  protected:
    ScratchDir dir;
    Command cmd;

    /* The command on a fresh copy of its board, with the bench, NVRAM,
     * call log and the program's working directory in at (the files the
     * command reads stay in the test's directory). */
    RunResult Run(const std::string& at, const json& faults) const {
        WriteBytes(at + "/nvram.bin", cmd.nvram);
        remove((at + "/calls.log").c_str());
        if (!cmd.outFile.empty())
            remove((at + "/" + cmd.outFile).c_str());
        json c = Controller(cmd.model, "tsim0", "02A7F1000001");
        c["nvram"] = {{"file", "nvram.bin"}, {"size", cmd.nvram.size()}};
        c.update(cmd.extra);
        if (!faults.empty())
            c["faults"] = faults;
        std::string bench = at + "/bench.json";
        WriteFile(bench, json{{"controllers", {c}}, {"call_log", "calls.log"}}.dump(2));
        return RunNicflashBuild(cmd.program, bench, cmd.words, cmd.input);
    }
    /* The faulted run with the fault at call k: a directory of its own,
     * so that runs go side by side. */
    std::string FaultedDir(uint32_t k) const { return dir.file("fault-" + std::to_string(k)); }

    /* The command's file, of the run in at: the clean run's whole file
     * after a success, no file at all after a failure (never a part of
     * one). */
    void CheckOutFile(const std::string& at, const RunResult& r, const std::string& cleanFile) {
        if (cmd.outFile.empty())
            return;
        std::string file = at + "/" + cmd.outFile;
        bool made = access(file.c_str(), F_OK) == 0;
        if (r.status == 0 || r.status == 95)
            EXPECT_TRUE(made && ReadFile(file) == cleanFile)
                << "a success without the clean run's file\n" << r.out;
        else
            EXPECT_FALSE(made) << "a failure left a file\n" << r.out;
    }
};

TEST_P(FaultSweep, EndsAsCleanOrFails) {
    const SweepCase& sc = kCases[std::get<0>(GetParam())];
    Kind kind = std::get<1>(GetParam());
    cmd = sc.make(dir);
    RunResult clean = Run(dir.path(), json::object());
    std::vector<uint8_t> cleanNvram = ReadBytes(dir.file("nvram.bin"));
    /* a clean run either writes and succeeds or refuses, writing nothing */
    if (cleanNvram == cmd.nvram)
        ASSERT_TRUE(sc.refused) << clean.out;
    else
        ASSERT_TRUE(clean.status == 0 || clean.status == 95) << clean.out;
    std::string cleanFile;
    if (!cmd.outFile.empty()) {
        ASSERT_EQ(access(dir.file(cmd.outFile).c_str(), F_OK), 0) << clean.out;
        cleanFile = ReadFile(dir.file(cmd.outFile));
    }
    CallCounts calls = CountCalls(dir.file("calls.log"));
    const std::vector<Call>& hit = kind == READ ? calls.reads : calls.writes;
    const char* key = kind == READ ? "nvram_read_fail_call" : "nvram_write_fail_call";
    std::vector<uint32_t> ks = CallsToFault(hit);
    std::vector<RunResult> runs(ks.size());
    RunConcurrently(ks.size(), [&](size_t i) {
        mkdir(FaultedDir(ks[i]).c_str(), 0755);
        runs[i] = Run(FaultedDir(ks[i]), {{key, ks[i]}});
    });
    for (size_t i = 0; i < ks.size(); i++) {
        uint32_t k = ks[i];
        SCOPED_TRACE(std::string(key) + " " + std::to_string(k) + ": " + hit[k - 1].Text());
        const RunResult& r = runs[i];
        std::vector<uint8_t> after = ReadBytes(FaultedDir(k) + "/nvram.bin");
        CheckOutFile(FaultedDir(k), r, cleanFile);
        RemoveTree(FaultedDir(k));
        if (r.status == clean.status && after == cleanNvram)
            continue; /* (a) the fault changed nothing */
        bool allowed = false;
        for (const Exception& e : sc.exceptions)
            allowed |= !Upto(clean.out, e.lastLineBefore).empty() &&
                       Upto(r.out, e.lastLineBefore) == Upto(clean.out, e.lastLineBefore) &&
                       (r.status == clean.status || r.status == 0) &&
                       nvfix::Check(after, cmd.manufII, cmd.atFlash264) == "";
        if (allowed)
            continue;
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.status, 95) << r.out;
        bool untouched = after == cmd.nvram;
        if (kind == WRITE) {
            /* the failed write itself landed nothing */
            EXPECT_TRUE(r.status == 18 || (k == 1 && untouched))
                << "a failed write ends 18\n" << r.out;
        } else if (calls.writesBeforeRead[k - 1] == 0) {
            EXPECT_TRUE(untouched) << "a failure before any write changed NVRAM\n" << r.out;
        } else {
            EXPECT_EQ(r.status, 18) << r.out;
        }
    }
}

std::string Name(const ::testing::TestParamInfo<std::tuple<size_t, Kind>>& info) {
    return std::string(kCases[std::get<0>(info.param)].name) +
           (std::get<1>(info.param) == READ ? "Reads" : "Writes");
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultSweep,
                         ::testing::Combine(::testing::Range(size_t(0), std::size(kCases)),
                                            ::testing::Values(READ, WRITE)),
                         Name);

} // namespace
