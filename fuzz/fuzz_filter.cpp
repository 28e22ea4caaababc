/*
 * fuzz_filter.cpp - feeds arbitrary bytes to the classification and the
 * version readers of every firmware file kind. Nothing here has a
 * controller: the file side alone must never read outside the bytes given.
 */
#include <stddef.h>
#include <stdint.h>

#include "FilterDevices.h"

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
    return 0;
}
