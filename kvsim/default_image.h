/*
 * default_image.h - the NVRAM image a default-bench controller starts with.
 */
#ifndef KVSIM_DEFAULT_IMAGE_H
#define KVSIM_DEFAULT_IMAGE_H

#include <stdint.h>

#include <vector>

namespace kvsim {

struct DefaultImageInfo {
    uint32_t size = 0;   /* NVRAM size in bytes */
    uint8_t mac[6] = {}; /* port 0 MAC address */
    uint32_t deviceId = 0, vendorId = 0, subsystemId = 0, subVendorId = 0;
};

/* A minimal valid legacy image: header with its CRC, an empty directory and
 * a manufacturing block with its CRC; the rest reads as erased flash. */
std::vector<uint8_t> DefaultImage(const DefaultImageInfo& info);

} // namespace kvsim

#endif /* KVSIM_DEFAULT_IMAGE_H */
