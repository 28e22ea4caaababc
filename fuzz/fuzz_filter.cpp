/*
 * fuzz_filter.cpp - feeds arbitrary bytes to the classification and the
 * version readers of every firmware file kind. Nothing here has a
 * controller: the file side alone must never read outside the bytes given.
 */
#include <stddef.h>
#include <stdint.h>

#include <string.h>

#include <vector>

#include "BootAgents.h"
#include "BootCode.h"
#include "FilterDevices.h"

/* The pre-boot programmers' walks over a file, without a controller: the
 * option-ROM chain, the iSCSI and configuration-utility containers and the
 * configuration block conversions. The copy has the loader's spare bytes. */
static void PrebootWalks(const uint8_t* data, uint32_t n) {
    std::vector<uint8_t> copy(n + 100, 0);
    memcpy(copy.data(), data, n);
    uint8_t present[8];
    for (int clp = 0; clp < 2; clp++) {
        std::vector<uint8_t> rom(copy);
        update_obr_hdr(rom.data(), n, 0xF1A7, 0x1CA3, present, clp);
    }
    IsISCSIBootOnlyFile(copy.data(), n);
    uint32_t required = 0, available = 0;
    int newFormat = 0, cfgPresent = 0, v1Only = 0;
    for (int mode = 0; mode < 3; mode++) {
        std::vector<uint8_t> ib(copy);
        iscsi_scan_container(ib.data(), n, &required, &available, &newFormat, &cfgPresent, &v1Only,
                             mode == 1, mode == 2);
    }
    std::vector<uint8_t> pcu(copy);
    program_pcu_code(pcu.data(), n);
    uint8_t v1[IB_CFG_V1_BYTES] = {}, v2[IB_CFG_V2_BYTES] = {};
    memcpy(v1, data, n < sizeof(v1) ? n : sizeof(v1));
    memcpy(v2, data, n < sizeof(v2) ? n : sizeof(v2));
    uint8_t out1[IB_CFG_V1_BYTES], out2[IB_CFG_V2_BYTES];
    ib_migrate_cfgblk_v1_to_v2(v1, out2, n & 1);
    ib_migrate_cfgblk_v2_to_v1(v2, out1);
    ib_migrate_v2_cfgblk(v2, n & 2);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > FILTER_MAX_FILE_SIZE)
        return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    static const uint32_t kinds[] = {kBootCode, kObr, kAsf,  kMgmt, kSmq,  kIscsi, kDump, kPcu,
                                     kSecCfg,   kSeb, kIpmi, kNcsi, kDash, kSmash, kUser};
    for (uint32_t kind : kinds) {
        FilterDevices f(data, n, kind);
        char text[16];
        f.getFwFileVerStr(text);
        uint32_t a = 0, b = 0, c = 0;
        f.GetISCSIVersion(f.image(), f.size(), &a, &b, &c);
        f.GetPCUVersion(f.image(), f.size(), &a, &b, &c);
        FwVersion3 pxe, efi;
        f.getOBRVersions(&pxe, &efi);
        uint32_t type = 0;
        f.isValidDumpFile(f.image(), f.size(), &type);
        f.isValidOBRFile(f.image(), f.size(), &type, &a);
        f.GetAsfTypeVersion(f.image(), f.size(), text);
    }
    IsBootCodeOnlyFile(data, n);
    PrebootWalks(data, n);
    return 0;
}
