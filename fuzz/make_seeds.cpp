/*
 * make_seeds.cpp - writes the fuzzer's seed corpus: the test fixture's
 * minimal valid file of every kind and a few variants.
 */
#include <stdio.h>

#include <string>
#include <vector>

#include "fixtures/FirmwareFiles.h"

// The result is true only when every byte reached the stream and the close succeeded too. Buffered
// data may not be flushed until fclose, so a full disk can show up there first.
static bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The close comes first in the condition so that the stream is closed even after a short
    // write.
    return fclose(f) == 0 && ok;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    // The directory is used as given and never created here, so it has to exist already.
    std::string dir = argv[1];
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
    // Each name becomes a file name. A later seed with a repeated name would overwrite the earlier
    // file, since Write truncates.
    for (const fwfix::Sample& s : fwfix::AllSamples())
        seeds.emplace_back(s.name, s.bytes);
    seeds.emplace_back("ObrWithEfi", fwfix::ObrChain(0x1203, 0x1304));
    seeds.emplace_back("IscsiTwoSubImages", fwfix::IscsiContainer("v1.2.3", true));
    seeds.emplace_back("PxeEfiChain", fwfix::PxeEfiChain(0x1203, 0x1301));
    seeds.emplace_back("IscsiV2Container",
                       fwfix::Container({{fwfix::kTagIbIpv4, fwfix::InitiatorData("v2.1.0")},
                                         {fwfix::kTagIbCfgPrg, {1, 2, 3, 4, 5, 6}},
                                         {fwfix::kTagIbCfgV2, fwfix::CfgBlockData(2, 0x100)}}));
    seeds.emplace_back("SwSelfBootRev6", fwfix::SwSelfBoot(6, 1, 1, 0));
    seeds.emplace_back("SwSelfBootRev7", fwfix::SwSelfBoot(7, 1, 1, 0));
    for (const auto& s : seeds) {
        if (!Write(dir + "/" + s.first, s.second)) {
            fprintf(stderr, "make_seeds: cannot write %s/%s\n", dir.c_str(), s.first.c_str());
            return 1;
        }
    }
    return 0;
}
