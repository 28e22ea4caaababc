/*
 * coproc.h - the security co-processor beside a controller: it answers the
 * command records the host leaves in the NVRAM mailbox, over the GPIO
 * handshake of register 0x6808, and lends its own flash to the controller's
 * NVRAM path while APE GPIO 4 is high.
 */
#ifndef KVSIM_COPROC_H
#define KVSIM_COPROC_H

#include <stdint.h>

#include <string>
#include <vector>

namespace kvsim {

struct Controller;

/* What the bench says about the co-processor. */
struct CoprocConfig {
    uint32_t raiseAfter = 2;       /* 0x6808 reads before GPIO 0 rises */
    uint32_t fallAfter = 2;        /* further reads before the answer */
    uint8_t status = 1;            /* status byte of an accepted record */
    uint8_t certBits = 0x5;        /* byte 1 of an answer to operation 7 */
    uint32_t version = 0x01020304; /* answer to operation 6, major first */
    std::string log;               /* one JSON line per record answered */
    std::vector<uint8_t> flash;    /* its flash as the core dump sees it; empty: the pattern */
    bool silent = false;           /* GPIO 0 never rises */
    bool hang = false;             /* GPIO 0 rises and never falls */
    bool gpio2Stuck = false;       /* GPIO 2 reads 0 */
    bool gpio1Stuck = false;       /* GPIO 1 reads 1 after release */
};

/* Live state of the handshake. */
struct Coproc {
    CoprocConfig cfg;
    enum class Phase { kIdle, kTaking, kControl } phase = Phase::kIdle;
    uint32_t reads = 0; /* 0x6808 reads in the current phase */
    bool gpio0 = false; /* the co-processor's control line */
    uint8_t record[32] = {};
};

/* Flash window switched onto the NVRAM path by APE GPIO 4. */
constexpr uint32_t kCoprocFlashBase = 0xCB0000;
constexpr uint32_t kCoprocFlashSize = 0x80000;

/* The pattern of a co-processor flash that the bench gives no file for. */
std::vector<uint8_t> CoprocFlashPattern();

/* Register 0x6808 as the host reads it: the stored outputs with the input
 * bits computed. Each read moves the handshake on. */
uint32_t CoprocGpioRead(Controller& c, uint32_t stored);
/* Register 0x6808 written: keeps what is written but the input bits, and
 * takes a command over when GPIO 1 goes from released to driven high. */
uint32_t CoprocGpioWrite(Controller& c, uint32_t before, uint32_t value);
/* Overlays the co-processor flash on an NVRAM read while APE GPIO 4 is 1. */
void CoprocOverlayRead(Controller& c, uint32_t offset, uint8_t* out, uint32_t len);

} // namespace kvsim

#endif /* KVSIM_COPROC_H */
