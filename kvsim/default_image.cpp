/*
 * default_image.cpp - builds the legacy NVRAM image that a controller of the
 * built-in default bench starts with, so that a new user can try every
 * command at once: boot code with its version text, a PXE option ROM, an
 * iSCSI configuration and a user block in the directory (and an extended
 * directory entry on the chips with the second manufacturing block),
 * manufacturing data with the MAC addresses and identifiers, and a VPD.
 */
#include "default_image.h"

#include <stdexcept>
#include <string>

#include "ChipIdentity.h"
#include "FirmwareFiles.h"
#include "nvram_image_builder.h"

namespace kvsim {

namespace {

/* The chips whose NVRAM has the second manufacturing block: their images
 * start at 0x28C instead of 0x200. */
bool HasSecondManufacturingBlock(uint32_t chipRevision) {
    uint32_t asic = chipRevision >> 12;
    return asic == ASIC_IVREL || asic == ASIC_DREVAN || asic == ASIC_OMBRIX || asic == ASIC_TESSAN;
}

nvfix::ImageItem Image(uint8_t type, uint32_t length, std::vector<uint8_t> data = {}) {
    nvfix::ImageItem s;
    s.type = type;
    s.length = length;
    s.data = std::move(data);
    return s;
}

nvfix::ImageDesc Describe(const DefaultImageInfo& info) {
    nvfix::ImageDesc d;
    d.nvramSize = info.size;
    d.manufII = HasSecondManufacturingBlock(info.chipRevision);
    d.coprocBits = info.coproc ? 0x40 : 0;
    d.atFlash264 = info.pagedFlash;
    for (int port = 0; port < 4; port++) {
        for (int i = 0; i < 6; i++)
            d.mac[port][i] = info.mac[i];
        d.mac[port][5] = uint8_t(info.mac[5] + 0x10 * port); /* one address per port */
    }
    d.deviceId = uint16_t(info.deviceId);
    d.vendorId = uint16_t(info.vendorId);
    d.subsystemId = uint16_t(info.subsystemId);
    d.subVendorId = uint16_t(info.subVendorId);
    d.productName = "Talvern Gigabit Ethernet (simulated)";
    nvfix::ImageItem pxe =
        Image(0x00, 0x800, nvfix::OptionRom(d.vendorId, d.deviceId, 0x800, 0x1234));
    pxe.load = 0x10000;
    std::vector<uint8_t> iscsiCfg(0x100, 0);
    iscsiCfg[2] = 2; /* version 1.02 */
    iscsiCfg[3] = 1;
    d.images = {pxe, Image(0x05, 0x100, iscsiCfg), Image(0x07, 0x80)};
    if (d.manufII)
        d.images.push_back(Image(0x89, 0x100));
    return d;
}

} // namespace

std::vector<uint8_t> DefaultImage(const DefaultImageInfo& info) {
    nvfix::ImageDesc d = Describe(info);
    try {
        return nvfix::Build(d);
    } catch (const std::exception&) {
    }
    /* too small a part for the images: the head and the boot code alone */
    d.images.clear();
    d.bootLength = 0x40;
    d.vpd = false;
    try {
        return nvfix::Build(d);
    } catch (const std::exception&) {
    }
    return std::vector<uint8_t>(info.size, 0xFF);
}

} // namespace kvsim

namespace kvsim {

std::vector<uint8_t> DefaultBootCodeFile(const DefaultImageInfo& info) {
    nvfix::ImageDesc d = Describe(info);
    d.bootMinor = uint8_t(d.bootMinor + 1);
    d.bootVersion = "v" + std::to_string(d.bootMajor) + "." + std::to_string(d.bootMinor);
    d.images.clear();
    d.nvramSize = info.size < 0x10000 ? info.size : 0x10000;
    try {
        return nvfix::Build(d);
    } catch (const std::exception&) {
    }
    return std::vector<uint8_t>();
}

} // namespace kvsim

namespace kvsim {

std::vector<SampleFile> DefaultSampleFiles(const DefaultImageInfo& info) {
    std::vector<SampleFile> files;
    std::vector<uint8_t> bc = DefaultBootCodeFile(info);
    if (!bc.empty())
        files.push_back({"bootcode.bin", bc});
    /* every default image holds a boot agent of revision 0x1234 */
    files.push_back({"pxe.bin", fwfix::PxeEfiChain(0x1235, 0x1301)});
    /* a co-processor package that names this board, for "upgrade -pkg" */
    if (info.coproc)
        files.push_back(
            {"package.bin", fwfix::CoprocPackage({fwfix::PkgId(2, uint16_t(info.deviceId)),
                                                  fwfix::PkgId(10, uint16_t(info.subVendorId)),
                                                  fwfix::PkgId(11, uint16_t(info.subsystemId))},
                                                 4096)});
    return files;
}

} // namespace kvsim
