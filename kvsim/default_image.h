/*
 * default_image.h - the NVRAM image a default-bench controller starts with.
 */
#ifndef KVSIM_DEFAULT_IMAGE_H
#define KVSIM_DEFAULT_IMAGE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace kvsim {

struct DefaultImageInfo {
    uint32_t size = 0;   /* NVRAM size in bytes */
    uint8_t mac[6] = {}; /* port 0 MAC address */
    uint32_t deviceId = 0, vendorId = 0, subsystemId = 0, subVendorId = 0;
    uint32_t chipRevision = 0; /* chooses the layout (second manufacturing block) */
    bool coproc = false;       /* the board carries the security co-processor */
    bool pagedFlash = false;   /* 264-byte pages: the boot-code address is physical */
};

/* A legacy image with every checksum right: boot code, a few directory
 * entries, manufacturing data and VPD; the rest reads as erased flash. A
 * part too small for that gets the head and a short boot code only. */
std::vector<uint8_t> DefaultImage(const DefaultImageInfo& info);

/* A boot-code file for the same controller, one minor version newer than
 * DefaultImage's: a legacy image with the head and the boot code only, no
 * larger than the NVRAM. */
std::vector<uint8_t> DefaultBootCodeFile(const DefaultImageInfo& info);

/* A sample firmware file for a default-bench controller: the name's suffix
 * after "<interface>-" and the bytes. */
struct SampleFile {
    std::string suffix;
    std::vector<uint8_t> bytes;
};

/* A file of each kind the default image's controller takes that we can
 * make (boot code, boot agent), each newer than what the image holds. */
std::vector<SampleFile> DefaultSampleFiles(const DefaultImageInfo& info);

} // namespace kvsim

#endif /* KVSIM_DEFAULT_IMAGE_H */
