/*
 * hardware.cpp - the register file (space 0) and PCI configuration space
 * (space 5) of a simulated controller.
 *
 * Most registers simply hold what was written. The NVRAM interface is
 * active: the software arbitration register grants the interface to the
 * host, and in bit-bang mode the line registers drive the pins of the
 * serial flash model.
 */
#include "sim.h"
#include "tlvn_kvapi.h"

namespace kvsim {

namespace {

constexpr uint32_t kRegSpace = 0x10000; /* size of the register window */

constexpr uint32_t kRegGpio = 0x6808;
constexpr uint32_t kGpioWriteEnable = 0x9000; /* output enable and level of WP# */
constexpr uint32_t kRegNvWrite = 0x7008;      /* bit-bang output lines */
constexpr uint32_t kRegNvAddress = 0x700C;    /* bit-bang line directions */
constexpr uint32_t kRegNvRead = 0x7010;       /* bit-bang input line */
constexpr uint32_t kRegNvConfig1 = 0x7014;
constexpr uint32_t kRegNvSwArb = 0x7020;
constexpr uint32_t kRegNvAccess = 0x7024;

constexpr uint32_t kLineCs = 0x08;
constexpr uint32_t kLineClock = 0x04;
constexpr uint32_t kLineDataOut = 0x10;
constexpr uint32_t kLineDataIn = 0x20;
constexpr uint32_t kConfig1BitBang = 0x08;
constexpr uint32_t kConfig1Writable = 0x0C; /* passthru and bit-bang; the rest is strapped */
constexpr uint32_t kConfig1Lockout = 1u << 27;
constexpr uint32_t kAccessEnable = 0x01;

constexpr uint32_t kArbSet1 = 0x0002;
constexpr uint32_t kArbClr1 = 0x0020;
constexpr uint32_t kArbWon1 = 0x0200;
constexpr uint32_t kArbReq1 = 0x2000;
constexpr uint32_t kArbWon0 = 0x0100; /* another agent holds the interface */

constexpr uint32_t kPmCap = 0x40;
constexpr uint32_t kMsiCap = 0x50;
constexpr uint32_t kPcieCap = 0x60;

uint32_t Reg(const Controller& c, uint32_t offset) {
    auto it = c.regs.find(offset);
    return it == c.regs.end() ? 0 : it->second;
}

void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void InitPciConfig(Controller& c, bool multiFunction, uint32_t powerState) {
    uint8_t* cs = c.pciConfig;
    Put32(cs + 0x00, c.vendorId | c.deviceId << 16);
    Put32(cs + 0x04, 0x00100006); /* capability list present; memory, bus master */
    Put32(cs + 0x08, 0x02000000 | (c.chipRevision & 0xFF)); /* Ethernet controller */
    cs[0x0E] = multiFunction ? 0x80 : 0x00;
    Put32(cs + 0x2C, c.subVendorId | c.subsystemId << 16);
    cs[0x34] = kPmCap;
    cs[0x3D] = 1; /* INTA */
    /* power management: version 3, D3hot supported; control word at +4 */
    Put32(cs + kPmCap, 0x0003 << 16 | kMsiCap << 8 | 0x01);
    Put32(cs + kPmCap + 4, powerState & 3);
    Put32(cs + kMsiCap, 0x0080 << 16 | kPcieCap << 8 | 0x05);
    Put32(cs + kPcieCap, 0x0002 << 16 | 0x00 << 8 | 0x10);
}

} // namespace

/* The lines reach the part only in bit-bang mode, with access enabled and
 * the interface granted to the host. */
static bool LinesActive(const Controller& c) {
    return (Reg(c, kRegNvConfig1) & kConfig1BitBang) && (Reg(c, kRegNvAccess) & kAccessEnable) &&
           (Reg(c, kRegNvSwArb) & kArbWon1);
}

/* Every data line the controller does not drive is pulled high. */
static void DriveFlashPins(Controller& c) {
    if (!c.flash)
        return;
    uint32_t out = Reg(c, kRegNvWrite);
    uint32_t dir = Reg(c, kRegNvAddress);
    bool active = LinesActive(c);
    auto level = [&](uint32_t line) { return active && !(dir & line) ? (out & line) != 0 : true; };
    /* an idle interface leaves the clock low and the part deselected */
    bool cs = active ? level(kLineCs) : true;
    bool sck = active ? level(kLineClock) : false;
    c.flash->SetPins(cs, sck, level(kLineDataOut));
}

static void UpdateWpPin(Controller& c) {
    if (!c.flash)
        return;
    bool high = true;
    if (c.wpPin == WpPin::kLow)
        high = false;
    else if (c.wpPin == WpPin::kGpio)
        high = (Reg(c, kRegGpio) & kGpioWriteEnable) == kGpioWriteEnable;
    c.flash->SetWpHigh(high);
}

void InitHardware(Controller& c, const std::map<uint32_t, uint32_t>& benchRegs) {
    c.regs[0x6804] = c.model ? c.model->bondReg : 0;
    c.regs[0x3638] = c.model ? c.model->reg3638 : 0;
    c.regs[0x363C] = c.model ? c.model->reg363C : 0;
    c.regs[0x7014] = c.config1;
    c.regs[0x7030] = c.lockoutBoundary;
    c.regs[0x7038] = c.nvramSize ? 0x20 : 0; /* NVRAM populated */
    c.regs[kRegNvWrite] = kLineCs;
    c.regs[kRegNvAddress] = 0;
    c.regs[kRegNvAccess] = 0x8;
    c.regs[kRegNvSwArb] = 0;
    for (const auto& r : benchRegs)
        c.regs[r.first] = r.second;
    UpdateWpPin(c);
}

void InitPci(Controller& c, bool multiFunction) {
    InitPciConfig(c, multiFunction, c.powerState);
}

static uint32_t ArbRead(Controller& c) {
    uint32_t v = Reg(c, kRegNvSwArb);
    if ((v & kArbReq1) && !(v & kArbWon1)) {
        if (c.arbGrant && c.arbReadsSinceReq >= c.arbGrantAfter)
            v |= kArbWon1;
        else
            v |= kArbWon0;
        c.arbReadsSinceReq++;
        c.regs[kRegNvSwArb] = v;
    }
    return v;
}

static void ArbWrite(Controller& c, uint32_t value) {
    uint32_t v = Reg(c, kRegNvSwArb);
    if (value & kArbClr1) {
        v &= ~(kArbReq1 | kArbWon1 | kArbWon0);
        c.arbReadsSinceReq = 0;
    }
    if ((value & kArbSet1) && !(v & kArbReq1)) {
        v |= kArbReq1;
        c.arbReadsSinceReq = 0;
    }
    c.regs[kRegNvSwArb] = v;
    DriveFlashPins(c);
}

uint32_t RegRead(Controller& c, uint32_t offset, uint32_t* value) {
    if (offset % 4 != 0 || offset >= kRegSpace)
        return KV_ERR_BAD_PARAM;
    if (offset == kRegNvSwArb) {
        *value = ArbRead(c);
        return KV_OK;
    }
    if (offset == kRegNvRead) {
        uint32_t v = Reg(c, kRegNvRead) & ~kLineDataIn;
        bool sampling = LinesActive(c) && (Reg(c, kRegNvAddress) & kLineDataIn) != 0;
        if (sampling && c.flash && c.flash->DataOut())
            v |= kLineDataIn;
        *value = v;
        return KV_OK;
    }
    if (offset == kRegGpio && c.coproc) {
        *value = CoprocGpioRead(c, Reg(c, offset));
        return KV_OK;
    }
    *value = Reg(c, offset);
    return KV_OK;
}

uint32_t RegWrite(Controller& c, uint32_t offset, uint32_t value) {
    if (offset % 4 != 0 || offset >= kRegSpace)
        return KV_ERR_BAD_PARAM;
    switch (offset) {
    case kRegNvSwArb:
        ArbWrite(c, value);
        return KV_OK;
    case kRegNvRead:
    case 0x3638: /* bond and strap registers are latched at reset */
    case 0x363C:
    case 0x6804:
    case 0x7038:
        return KV_OK;
    case kRegNvConfig1:
        c.regs[offset] = (Reg(c, offset) & ~kConfig1Writable) | (value & kConfig1Writable);
        DriveFlashPins(c);
        return KV_OK;
    case kRegNvWrite:
    case kRegNvAddress:
    case kRegNvAccess:
        c.regs[offset] = value;
        DriveFlashPins(c);
        return KV_OK;
    case kRegGpio:
        c.regs[offset] = c.coproc ? CoprocGpioWrite(c, Reg(c, offset), value) : value;
        UpdateWpPin(c);
        return KV_OK;
    default:
        c.regs[offset] = value;
        return KV_OK;
    }
}

bool InBitBangMode(const Controller& c) {
    return (Reg(c, kRegNvConfig1) & kConfig1BitBang) != 0;
}

/* With lockout active the part takes no writes at or above the boundary
 * (register 0x7030, a physical address on 264-byte-page parts). */
bool LockedOut(const Controller& c, uint32_t logical, uint32_t len) {
    uint32_t cfg = Reg(c, kRegNvConfig1);
    if (!(cfg & kConfig1Lockout))
        return false;
    uint32_t boundary = Reg(c, 0x7030);
    uint32_t code = DecodeStrap(cfg);
    if (code == 11 || (code >= 28 && code <= 30))
        boundary = (boundary >> 9) * 264 + (boundary & 0x1FF);
    return uint64_t(logical) + len > boundary;
}

uint32_t PciConfigRead(Controller& c, uint32_t offset, uint32_t* value) {
    if (offset % 4 != 0 || offset > 252)
        return KV_ERR_BAD_PARAM;
    *value = Get32(c.pciConfig + offset);
    return KV_OK;
}

/* Only the command word and the power-management control word take writes;
 * the part knows D0 and D3hot only, so other power states are ignored. */
uint32_t PciConfigWrite(Controller& c, uint32_t offset, uint32_t value) {
    if (offset % 4 != 0 || offset > 252)
        return KV_ERR_BAD_PARAM;
    if (offset == 0x04) {
        uint32_t old = Get32(c.pciConfig + 4);
        Put32(c.pciConfig + 4, (old & 0xFFFF0000) | (value & 0x0547));
    } else if (offset == kPmCap + 4) {
        uint32_t state = value & 3;
        if (state == 0 || state == 3) {
            c.powerState = state;
            uint32_t old = Get32(c.pciConfig + offset);
            Put32(c.pciConfig + offset, (old & ~3u) | state);
        }
    }
    return KV_OK;
}

} // namespace kvsim
