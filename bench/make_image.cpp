/*
 * make_image - writes the NVRAM image and the boot-code files the
 * benchmark runs on: make_image <nvram size> <directory>.
 *
 * nvram.bin   a Drevan NVRAM: boot code, boot agent, ASF-sized images, a
 *             user block and a large image near the top, all with CRCs
 * bc.bin      the same layout with a newer boot code of the same size
 * bcgrow.bin  a newer boot code twice the size, so the images move up
 * other.bin   another board's NVRAM of the same layout: its own MACs,
 *             serial number and boot agent
 *
 * make_image preboot <nvram size> <directory>: a Drevan NVRAM with a real
 * boot agent, iSCSI boot code and configuration, a configuration utility
 * and the anti-rollback record among the large images, and the newer
 * obr.bin, ib.bin and pcu.bin files.
 */
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include "FirmwareFiles.h"
#include "nvram_image_builder.h"

using nvfix::Item;

/* Image lengths scale with the NVRAM so every size from 16 KiB up holds the
 * whole layout and the boot code grown to twice its size. */
static uint32_t Scaled(uint32_t size, uint32_t full, uint32_t divisor) {
    uint32_t part = size / divisor;
    return part < full ? part : full;
}

static uint32_t BootLength(uint32_t size) {
    return Scaled(size, 0x4000, 16);
}

static nvfix::ImageDesc Layout(uint32_t size, uint8_t minor, uint32_t bootLength) {
    nvfix::ImageDesc d;
    d.nvramSize = size;
    d.bootMinor = minor;
    d.bootLength = bootLength;
    d.bootVersion = "bc 7." + std::to_string(minor) + ".0";
    d.images = {Item(0x00, Scaled(size, 0x10000, 8), 1), Item(0x01, Scaled(size, 0x8000, 16), 2),
                Item(0x07, Scaled(size, 0x1000, 32), 3, false), Item(0x09, size / 4, 4),
                Item(0x89, Scaled(size, 0x400, 64), 5)};
    return d;
}

static bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

/* An NVRAM holding the three images of `installed` and the type-4 entry,
 * and the container of the newer images. */
static bool SegmentedBench(const std::string& dir, bool olderCpus, bool paged,
                           const std::vector<uint8_t>& cfg, const char* magic, uint8_t family,
                           const std::string& oldVersion, const std::string& newVersion) {
    std::vector<uint8_t> was[3], now[3];
    for (int i = 0; i < 3; i++) {
        was[i] = fwfix::SegmentedImage(oldVersion, uint8_t(1 + 16 * i));
        now[i] = fwfix::SegmentedImage(newVersion, uint8_t(7 + 16 * i));
    }
    const uint32_t start = 0x08000000, cpuB = olderCpus ? 0xC0034000 : start;
    nvfix::ImageDesc d;
    d.manufII = false;
    d.atFlash264 = paged;
    d.images = {Item(0x00, 0x4000, 1),
                nvfix::DataImage(0x01, nvfix::SegmentedEntry(was[0]), cpuB,
                                 olderCpus ? 0x400000 : 0x800000),
                nvfix::DataImage(0x02, nvfix::SegmentedEntry(was[1]), start),
                nvfix::DataImage(0x03, nvfix::SegmentedEntry(was[2]), cpuB),
                nvfix::DataImage(0x04, cfg)};
    mkdir(dir.c_str(), 0700);
    return Write(dir + "/nvram.bin", nvfix::Build(d)) &&
           Write(dir + "/fw.bin",
                 fwfix::MgmtContainer(magic, cfg[0] == 'U' ? 3 : 5, 0, family, 3, newVersion, now));
}

static std::vector<uint8_t> Sign(const std::vector<uint8_t>& data, void* key) {
    std::vector<uint8_t> sig(256);
    size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, static_cast<EVP_PKEY*>(key));
    EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size());
    EVP_MD_CTX_free(ctx);
    return sig;
}

static bool MgmtFiles(uint32_t size, const std::string& dir, const char* keyPath) {
    if (!SegmentedBench(dir + "/asf", true, true, nvfix::AsfTable(5), "ASF\x1A", 0,
                        "TLVN ASF v2.05", "TLVN ASF v2.10") ||
        !SegmentedBench(dir + "/smq", false, false, nvfix::SmqRecord(3), "SMQ\x1A", 4, "SMQ v1.05",
                        "SMQ v1.10"))
        return false;
    FILE* pem = fopen(keyPath, "r");
    EVP_PKEY* key = pem != nullptr ? PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr) : nullptr;
    if (pem != nullptr)
        fclose(pem);
    bool ok = key != nullptr;
    /* the Drevan layout with an older image in a reserve of a sixteenth */
    const uint8_t older[4] = {1, 0, 0, 0}, newer[4] = {1, 2, 3, 4};
    uint32_t reserve = size / 16;
    std::vector<uint8_t> installed = fwfix::ApeFile(7, 17, 3, older, reserve / 2, Sign, key);
    nvfix::ImageDesc d = Layout(size, 10, BootLength(size));
    d.images.push_back(nvfix::DataImage(0x0D, nvfix::ApeEntry(installed, reserve), 7));
    const uint32_t noMinimum[4] = {0, 0, 0, 0};
    d.images.push_back(nvfix::DataImage(0x8E, nvfix::AntiRollbackRecord(noMinimum)));
    ok = ok && Write(dir + "/nvram.bin", nvfix::Build(d)) &&
         Write(dir + "/ape.bin",
               fwfix::ApeFile(7, 17, 3, newer, reserve - reserve / 4 + 3, Sign, key));
    EVP_PKEY_free(key);
    return ok;
}

static bool PrebootFiles(uint32_t size, const std::string& dir) {
    nvfix::ImageDesc d = Layout(size, 10, BootLength(size));
    uint32_t rom = Scaled(size, 0x10000, 8);
    d.images[0] = nvfix::DataImage(0x00, nvfix::OptionRom(0xF1A7, 0x1CA3, rom, 0x1100), 0x10000);
    d.images[0].crcTrailer = false;
    uint32_t ib = Scaled(size, 0x40000, 16);
    d.images[3] = nvfix::DataImage(0x09, nvfix::IscsiInitiator("v2.0.0", ib), 0x10000);
    /* the new initiator differs throughout, as new boot code does */
    std::vector<uint8_t> init = fwfix::InitiatorData("v2.1.0", 0x0800, ib - 4);
    for (uint32_t i = 32; i < init.size(); i++)
        init[i] = uint8_t(i * 7 + 1);
    d.images.push_back(nvfix::DataImage(0x05, nvfix::IscsiCfgBlock(2, 0)));
    d.images.push_back(nvfix::DataImage(0x88, nvfix::PcuEntry(1, 0, 0, 0x4000)));
    d.images.push_back(nvfix::DataImage(0x8E, nvfix::AntiRollbackRecord(std::vector<uint32_t>{})));
    std::vector<uint8_t> pcu(0x4000, 0x3C);
    pcu[16] = 1, pcu[17] = 2, pcu[18] = 3;
    mkdir(dir.c_str(), 0700);
    return Write(dir + "/nvram.bin", nvfix::Build(d)) &&
           Write(dir + "/obr.bin", fwfix::PxeEfiChain(0x1203, 0x1301, rom)) &&
           Write(dir + "/ib.bin",
                 fwfix::Container({{fwfix::kTagIbIpv4, init},
                                   {fwfix::kTagIbCfgV2, fwfix::CfgBlockData(2, 0)}})) &&
           Write(dir + "/pcu.bin", fwfix::Container({{fwfix::kTagPcu, pcu}}));
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "preboot") {
        unsigned long size = strtoul(argv[2], nullptr, 0);
        if (size < 0x10000 || size > 0x1000000 || (size & (size - 1)) != 0) {
            fprintf(stderr, "make_image: the NVRAM size must be a power of two from 64 KiB\n");
            return 2;
        }
        if (!PrebootFiles(uint32_t(size), argv[3])) {
            perror(argv[3]);
            return 1;
        }
        return 0;
    }
    bool mgmt = argc == 5 && std::string(argv[1]) == "mgmt";
    const char* keyPath = mgmt ? argv[4] : nullptr;
    if (mgmt) {
        argv++;
        argc -= 2;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: make_image [mgmt] <nvram size> <directory> [<private key>]\n");
        return 2;
    }
    char* end = nullptr;
    unsigned long size = strtoul(argv[1], &end, 0);
    if (end == argv[1] || *end != '\0' || size < 0x4000 || size > 0x1000000 ||
        (size & (size - 1)) != 0) {
        fprintf(stderr,
                "make_image: the NVRAM size must be a power of two from 16 KiB to 16 MiB\n");
        return 2;
    }
    std::string dir = argv[2];
    if (mgmt) {
        if (!MgmtFiles(uint32_t(size), dir, keyPath)) {
            perror(dir.c_str());
            return 1;
        }
        return 0;
    }
    uint32_t boot = BootLength(size);
    nvfix::ImageDesc file = Layout(size, 12, boot);
    for (auto& mac : file.mac)
        mac[5] ^= 0x70;
    nvfix::ImageDesc grow = file;
    grow.bootLength = 2 * boot;
    /* the files carry one small image only, and are no larger than the
     * NVRAM they are made for: the controller keeps its own images */
    file.images.resize(1);
    grow.images.resize(1);
    file.nvramSize = grow.nvramSize = size < 0x40000 ? size : 0x40000;
    nvfix::ImageDesc other = Layout(size, 10, boot);
    for (auto& mac : other.mac)
        mac[5] ^= 0x55;
    other.serialNumber = "SNOTHER01";
    other.images[0].seed = 9;
    if (!Write(dir + "/nvram.bin", nvfix::Build(Layout(size, 10, boot))) ||
        !Write(dir + "/other.bin", nvfix::Build(other)) ||
        !Write(dir + "/bc.bin", nvfix::Build(file)) ||
        !Write(dir + "/bcgrow.bin", nvfix::Build(grow))) {
        perror(dir.c_str());
        return 1;
    }
    return 0;
}
