/*
 * default_image.cpp - builds the legacy NVRAM image that a controller of the
 * built-in default bench starts with, so that a new user can try every
 * command at once.
 */
#include "default_image.h"

#include <zlib.h>

namespace kvsim {

namespace {

constexpr uint32_t kMagic = 0x669955AA;
constexpr uint32_t kImageBase = 0x200; /* boot code offset of the head */
constexpr uint32_t kMfgStart = 0x74;
constexpr uint32_t kMfgCrc = 0xFC;

void PutBe32(std::vector<uint8_t>& img, uint32_t off, uint32_t v) {
    img[off] = uint8_t(v >> 24);
    img[off + 1] = uint8_t(v >> 16);
    img[off + 2] = uint8_t(v >> 8);
    img[off + 3] = uint8_t(v);
}

void PutBe16(std::vector<uint8_t>& img, uint32_t off, uint32_t v) {
    img[off] = uint8_t(v >> 8);
    img[off + 1] = uint8_t(v);
}

void PutLe16(std::vector<uint8_t>& img, uint32_t off, uint32_t v) {
    img[off] = uint8_t(v);
    img[off + 1] = uint8_t(v >> 8);
}

void PutLe32(std::vector<uint8_t>& img, uint32_t off, uint32_t v) {
    PutLe16(img, off, v & 0xFFFF);
    PutLe16(img, off + 2, v >> 16);
}

uint32_t Crc(const std::vector<uint8_t>& img, uint32_t off, uint32_t len) {
    return uint32_t(crc32(0L, img.data() + off, len));
}

} // namespace

std::vector<uint8_t> DefaultImage(const DefaultImageInfo& info) {
    if (info.size < 0x200)
        return std::vector<uint8_t>(info.size, 0xFF);
    std::vector<uint8_t> img(info.size, 0xFF);
    /* header: magic, no boot code yet, its offset at the image base */
    PutBe32(img, 0x00, kMagic);
    PutBe32(img, 0x04, 0);
    PutBe32(img, 0x08, 0);
    PutBe32(img, 0x0C, kImageBase);
    PutLe32(img, 0x10, Crc(img, 0, 16));
    /* empty primary directory; a zero directory checksum byte always passes */
    for (uint32_t i = 0x14; i < kMfgStart; i++)
        img[i] = 0;
    for (uint32_t i = kMfgStart; i < kMfgCrc; i++)
        img[i] = 0;
    for (int i = 0; i < 6; i++)
        img[0x7E + i] = info.mac[i];
    PutBe16(img, 0xA0, info.deviceId);
    PutBe16(img, 0xA2, info.vendorId);
    PutBe16(img, 0xA4, info.subsystemId);
    PutBe16(img, 0xA6, info.subVendorId);
    PutLe16(img, 0xF0, 0);                /* no TPM area */
    PutLe16(img, 0xF2, info.size / 1024); /* NVRAM size in KB */
    PutLe32(img, kMfgCrc, Crc(img, kMfgStart, kMfgCrc - kMfgStart));
    return img;
}

} // namespace kvsim
