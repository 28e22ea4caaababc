/*
 * AsfImages.h - NVRAM images with ASF firmware and configuration tables for
 * the end-to-end tests of the table editors, built with the fixture's own
 * image builder.
 */
#ifndef E2E_ASF_IMAGES_H
#define E2E_ASF_IMAGES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "Harness.h"
#include "fixtures/NvramImageBuilder.h"

namespace asfimg {

using ::Bytes;
using ::Vec;

constexpr uint32_t kAsfLoad = 0xC0030000;

inline bool Has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

/* An entry holding exactly the data (no trailer added). */
inline nvfix::ImageItem Item(uint8_t type, const std::vector<uint8_t>& data, uint32_t load = 0,
                             uint32_t cpu = 0) {
    nvfix::ImageItem i;
    i.type = type;
    i.length = uint32_t(data.size());
    i.load = load;
    i.cpuFlag = cpu;
    i.data = data;
    i.crcTrailer = false;
    return i;
}

/* The three ASF firmware images; INIT carries the version text. */
inline void AddAsfFirmware(nvfix::ImageDesc& d, const std::string& version = "ASF 6.02") {
    d.images.push_back(Item(1, nvfix::AsfFirmwareImage(1, kAsfLoad, version), kAsfLoad, 0x800000));
    d.images.push_back(Item(2, nvfix::AsfFirmwareImage(2, kAsfLoad, ""), kAsfLoad, 0x800000));
    d.images.push_back(Item(3, nvfix::AsfFirmwareImage(3, kAsfLoad, ""), kAsfLoad, 0x400000));
}

/* A table whose bytes were changed after it was sealed gets a fresh CRC. */
inline void Seal(std::vector<uint8_t>& t) {
    uint32_t size = nvfix::AsfTableSize(t);
    uint32_t crc = nvfix::StdCrc(t, 0, size - 4);
    for (int i = 0; i < 4; i++)
        t[size - 4 + i] = uint8_t(crc >> (8 * i));
}

/* The stored table (the whole type-4 image), empty when there is none. */
inline std::vector<uint8_t> StoredTable(const std::vector<uint8_t>& img) {
    nvfix::Entry e;
    if (!nvfix::FindEntry(img, 4, &e))
        return {};
    return std::vector<uint8_t>(img.begin() + e.offset, img.begin() + e.offset + e.bytes());
}

} // namespace asfimg

#endif /* E2E_ASF_IMAGES_H */
