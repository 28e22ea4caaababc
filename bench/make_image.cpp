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
 */
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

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

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: make_image <nvram size> <directory>\n");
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
