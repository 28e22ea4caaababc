/*
 * coproc.cpp - the security co-processor of a controller with the bench key
 * "coproc". It is the other party of the mailbox handshake: the host writes
 * a 32-byte command record at the mailbox (NVRAM 0x100000) and raises
 * GPIO 1; the co-processor takes control (GPIO 0 high), writes its response
 * word where the record asks and gives control back (GPIO 0 low). Time is
 * counted in reads of register 0x6808, so tests run as fast as they poll.
 */
#include "coproc.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "sim.h"

namespace kvsim {

namespace {

constexpr uint32_t kMailbox = 0x100000;
constexpr uint32_t kUpdateArea = 0x101000;

/* Register 0x6808: input levels (read-only), output enables and levels. */
constexpr uint32_t kIn0 = 1u << 8, kIn1 = 1u << 9, kIn2 = 1u << 10, kIn3 = 1u << 5;
constexpr uint32_t kInputs = kIn0 | kIn1 | kIn2 | kIn3;
constexpr uint32_t kEn0 = 1u << 11, kEn1 = 1u << 12, kEn2 = 1u << 13, kEn3 = 1u << 6;
constexpr uint32_t kOut0 = 1u << 14, kOut1 = 1u << 15, kOut2 = 1u << 16, kOut3 = 1u << 7;

enum : uint8_t { kStatusFailure = 2, kStatusInvalid = 3 };

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

/* Bytes of the shared flash as they stand now (another process on the
 * bench may have written them); the areas read here never wrap. */
void NvGet(Controller& c, uint32_t at, uint8_t* out, uint32_t len) {
    at &= c.nvramSize - 1;
    len = std::min(len, c.nvramSize - at);
    if (!PartRead(c, at, out, len))
        memset(out, 0xFF, len); /* nothing it can take: no command */
}

/* The co-processor writes the shared flash over its own path: host-side
 * write faults and protection do not stop it. */
void NvPut(Controller& c, uint32_t at, const uint8_t* bytes, uint32_t len) {
    at &= c.nvramSize - 1;
    len = std::min(len, c.nvramSize - at);
    PartWrite(c, at, bytes, len);
}

bool DrivenHigh(uint32_t v, uint32_t enable, uint32_t level) {
    return (v & enable) && (v & level);
}

/* A record the co-processor takes: a known operation whose response word
 * is still erased. */
bool Answerable(const uint8_t* r) {
    uint8_t op = r[0];
    return (op == 1 || op == 5 || op == 6 || op == 7) && Le32(r + 28) == 0xFFFFFFFF;
}

/* Every field but the operation as the host must write it. */
bool WellFormed(const uint8_t* r) {
    bool auth = r[0] == 1;
    uint16_t wait = uint16_t(r[20] | r[21] << 8);
    return r[1] == (auth ? 1 : 0) && r[2] == 0 && r[3] == 0xFD && Le32(r + 4) == kMailbox + 28 &&
           Le32(r + 8) == 0 && Le32(r + 12) == 0 && Le32(r + 16) == 0 && wait == (auth ? 100 : 5) &&
           r[22] == 0xFF && r[23] == 0xFF && Le32(r + 24) == 0xFFFFFFFF;
}

uint8_t StatusFor(Controller& c, const Coproc& p) {
    const uint8_t* r = p.record;
    if (!WellFormed(r))
        return kStatusInvalid;
    if (r[0] == 1) {
        uint8_t magic[4] = {};
        NvGet(c, kUpdateArea, magic, 4);
        if (memcmp(magic, "PKG0", 4) != 0)
            return kStatusFailure;
    }
    return p.cfg.status;
}

void LogAnswer(const Coproc& p, uint8_t status) {
    if (p.cfg.log.empty())
        return;
    FILE* f = fopen(p.cfg.log.c_str(), "ae");
    if (f == nullptr)
        return;
    char hex[65];
    for (int i = 0; i < 32; i++)
        snprintf(hex + 2 * i, 3, "%02x", p.record[i]);
    nlohmann::json line = {{"record", hex}, {"status", status}};
    fprintf(f, "%s\n", line.dump().c_str());
    fclose(f);
}

/* Writes the response word (and the version for operation 6). */
void Answer(Controller& c, Coproc& p) {
    const uint8_t* r = p.record;
    uint8_t status = StatusFor(c, p);
    uint8_t resp[4] = {r[0], r[0] == 7 ? p.cfg.certBits : r[1], r[2], status};
    uint32_t at = Le32(r + 4);
    if (uint64_t(at) + 4 > c.nvramSize)
        at = kMailbox + 28;
    if (r[0] == 6 && status == 1) {
        uint32_t v = p.cfg.version;
        uint8_t ver[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        NvPut(c, kMailbox + 24, ver, 4);
    }
    NvPut(c, at, resp, 4);
    LogAnswer(p, status);
}

void Step(Controller& c, Coproc& p) {
    if (p.phase == Coproc::Phase::kIdle)
        return;
    p.reads++;
    if (p.phase == Coproc::Phase::kTaking && p.reads >= p.cfg.raiseAfter) {
        p.gpio0 = true;
        p.phase = Coproc::Phase::kControl;
        p.reads = 0;
    } else if (p.phase == Coproc::Phase::kControl && !p.cfg.hang && p.reads >= p.cfg.fallAfter) {
        Answer(c, p);
        p.gpio0 = false;
        p.phase = Coproc::Phase::kIdle;
        p.reads = 0;
    }
}

} // namespace

std::vector<uint8_t> CoprocFlashPattern() {
    std::vector<uint8_t> f(kCoprocFlashSize);
    for (uint32_t i = 0; i < kCoprocFlashSize; i++)
        f[i] = uint8_t((i >> 8) ^ (i * 7));
    return f;
}

uint32_t CoprocGpioRead(Controller& c, uint32_t stored) {
    Coproc& p = *c.coproc;
    Step(c, p);
    uint32_t v = stored & ~kInputs;
    bool in0 = (v & kEn0) ? (v & kOut0) != 0 : p.gpio0;
    bool in1 = (v & kEn1) ? (v & kOut1) != 0 : p.cfg.gpio1Stuck;
    bool in2 = !p.cfg.gpio2Stuck && (v & kEn2) && (v & kOut2);
    bool in3 = (v & kEn3) && (v & kOut3);
    return v | (in0 ? kIn0 : 0) | (in1 ? kIn1 : 0) | (in2 ? kIn2 : 0) | (in3 ? kIn3 : 0);
}

uint32_t CoprocGpioWrite(Controller& c, uint32_t before, uint32_t value) {
    Coproc& p = *c.coproc;
    bool raised = !DrivenHigh(before, kEn1, kOut1) && DrivenHigh(value, kEn1, kOut1);
    if (raised && p.phase == Coproc::Phase::kIdle && c.nvramSize > kMailbox) {
        NvGet(c, kMailbox, p.record, sizeof(p.record));
        if (Answerable(p.record) && !p.cfg.silent) {
            p.phase = Coproc::Phase::kTaking;
            p.reads = 0;
        }
    }
    return value & ~kInputs;
}

void CoprocOverlayRead(Controller& c, uint32_t offset, uint8_t* out, uint32_t len) {
    if (!c.coproc || !(c.apeGpio & (1u << 4)))
        return;
    std::vector<uint8_t>& flash = c.coproc->cfg.flash;
    /* a board without a flash file gets the pattern when first read */
    if (flash.empty())
        flash = CoprocFlashPattern();
    for (uint32_t i = 0; i < len; i++) {
        uint32_t at = offset + i;
        if (at >= kCoprocFlashBase && at - kCoprocFlashBase < flash.size())
            out[i] = flash[at - kCoprocFlashBase];
    }
}

} // namespace kvsim
