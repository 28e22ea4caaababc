/*
 * sim.h - inner state of the simulated management library: the bench as
 * loaded from its JSON file and the controllers it describes.
 *
 * Only the kvsim sources include this header; the program sees the library
 * through tlvn_kvapi.h alone.
 */
#ifndef KVSIM_SIM_H
#define KVSIM_SIM_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChipIdentity.h"
#include "coproc.h"
#include "spi_flash.h"

namespace kvsim {

/* Faults a bench can inject; 0 (or false) means "no fault". */
struct Faults {
    bool readFailAtSet = false;
    uint32_t readFailAt = 0; /* a read covering this byte offset fails */
    bool writeFailAtSet = false;
    uint32_t writeFailAt = 0;
    uint32_t readFailCall = 0;    /* the n-th NVRAM read call fails (1-based) */
    uint32_t writeFailCall = 0;   /* the n-th NVRAM write call fails (1-based) */
    bool writeProtect = false;    /* every NVRAM write is refused */
    uint32_t busyCalls = 0;       /* management calls answer 63 this many times */
    uint32_t initDiagStatus = 0;  /* KvapiInitDiag answers this when non-zero */
    uint32_t signalWriteCall = 0; /* SIGINT reaches the process during the n-th write */
    uint32_t suspendStatus = 0;   /* KvapiSuspendDriverEx answers this when non-zero */
    uint32_t asfTableStatus = 0;  /* KvapiGetASFTable answers this while type 4 exists */
    uint32_t resumeStatus = 0;    /* KvapiResumeDriverEx answers this when non-zero */
    /* OTP */
    bool otpReadFailAtSet = false;
    uint32_t otpReadFailAt = 0; /* an OTP read covering this byte fails */
    bool otpWriteFailAtSet = false;
    uint32_t otpWriteFailAt = 0;
    uint32_t otpWriteFailCall = 0;            /* the n-th OTP write fails (1-based) */
    std::map<uint32_t, uint32_t> otpFailBits; /* word offset -> bits whose setting fails */
    std::map<uint32_t, uint32_t> otpWeakBits; /* word offset -> bits that never program */
};

/* How the board wires the flash's WP# pin. */
enum class WpPin {
    kHigh, /* pulled up: never asserted */
    kLow,  /* tied low: always asserted */
    kGpio  /* driven by the write-enable GPIO bits 0x9000 of register 0x6808 */
};

/* One simulated controller (one PCI function). */
struct Controller {
    uint32_t handle = 0;
    const ChipModel* model = nullptr;
    std::string name;
    std::string ifname;
    std::string mac; /* 12 hexadecimal digits as given */
    uint32_t kind = 2;
    uint32_t flags = 0;
    /* PCI identity */
    uint32_t vendorId = 0, deviceId = 0, subVendorId = 0, subsystemId = 0;
    uint32_t segment = 0, bus = 0, device = 0, function = 0;
    uint32_t notPrimary = 0;
    uint32_t chipRevision = 0, revision2 = 0, hostWord = 0, deviceKind = 0;
    uint32_t libBondId = 0;
    uint32_t mediaType = 0;
    uint32_t busType = 3; /* family record byte 40: 3 = PCI Express */
    uint32_t familyStatus = 0; /* KvapiGetTLVNNicInfoEx answer (0 or 20) */
    /* driver */
    bool driverPresent = true;
    std::string driverName = "qd5";
    std::string driverVersion = "3.60.0";
    bool linkUp = true;
    uint32_t linkStatusAnswer = 0; /* KvapiRetrieveLinkStatusEx answer */
    /* NVRAM: logical size is a power of two; offsets wrap at it. A part
     * with a file is that file, which other processes on the bench share:
     * every access goes to it through one descriptor, opened when the file
     * is first there. A part without a file lives in `nvram`. */
    std::string nvramFile;
    uint32_t nvramSize = 0; /* 0: no NVRAM fitted (OTP-only controller) */
    std::vector<uint8_t> nvram;
    int nvramFd = -1;
    uint32_t nvramFileSize = 0; /* as last seen; another process may grow it */
    /* OTP */
    std::string otpFile;
    std::vector<uint8_t> otp;
    uint32_t otpFileSize = 0;
    bool otpWriteOr = false; /* "or" mode: 0 bits of a write leave the OTP as it was */
    /* registers (space 0) and PCI configuration space (space 5) */
    std::map<uint32_t, uint32_t> regs;
    uint8_t pciConfig[256] = {};
    bool arbGrant = true;       /* the arbiter grants the host's request */
    uint32_t arbGrantAfter = 0; /* reads of 0x7020 before the grant shows */
    uint32_t arbReadsSinceReq = 0;
    std::unique_ptr<SpiFlash> flash;
    WpPin wpPin = WpPin::kHigh;
    uint32_t config1 = 0;         /* reset value of register 0x7014 */
    uint32_t lockoutBoundary = 0; /* reset value of register 0x7030 */
    uint32_t powerState = 0;      /* PCI power state: 0 = D0, 3 = D3hot */
    /* management */
    uint32_t otpKeyA = 0, otpKeyB = 0;
    bool otpKeysSet = false;
    std::string mgmtFwVersion;
    uint32_t mgmtConfigSize = 0; /* bench override of the configuration area */
    uint32_t mgmtConfigOffset = 0;
    bool mgmtConfigFromBench = false;
    bool asfFlagsSet = false;
    uint32_t asfFlags = 0; /* ASF table record word at byte 1600 */
    /* faults and live state */
    Faults faults;
    uint32_t nvReadCalls = 0, nvWriteCalls = 0, busyAnswered = 0;
    uint32_t otpWriteCalls = 0;
    bool diagOpen = false;
    bool suspended = false;
    bool vfio = false;    /* VFIO access available */
    uint32_t apeGpio = 0; /* management-processor GPIO levels */
    /* the security co-processor, when fitted */
    std::unique_ptr<Coproc> coproc;

    Controller() = default;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    ~Controller();
};

struct Bench {
    std::string path; /* empty: the built-in default bench */
    uint32_t versionMajor = 6, versionMinor = 3, versionBuild = 41;
    uint32_t initStatus = 0;
    std::string callLog;
    std::vector<std::unique_ptr<Controller>> controllers;
    std::string error; /* non-empty when the bench could not be loaded */
};

/* The bench in use (loaded on first use) and the controller lookup that
 * the management calls share with the other entry points. */
Bench& CurrentBench();
uint32_t LookupForMgmt(uint32_t handle, Controller** out);

/* NVRAM bytes at any offset and length, through the same checks, faults
 * and file persistence as the NVRAM calls. */
uint32_t NvReadBytes(Controller& c, uint32_t offset, uint8_t* out, uint32_t len);
uint32_t NvWriteBytes(Controller& c, uint32_t offset, const uint8_t* in, uint32_t len);

/* Loads the bench named by KVSIM_BENCH, or the built-in default bench. */
void LoadBench(Bench& bench);

/* The directory that holds the default bench's files, created on demand. */
std::string DefaultStateDir();

/* Bytes [offset, offset + len) of the part as they stand now, no wrap, no
 * faults: bytes past the file's end (or of a file not made yet) read as
 * erased flash. False when the file cannot be read. */
bool PartRead(Controller& c, uint32_t offset, uint8_t* out, uint32_t len);
/* Writes bytes [offset, offset + len) of the part, no wrap, no faults; a gap
 * between the file's end and the offset is filled as erased flash. */
bool PartWrite(Controller& c, uint32_t offset, const uint8_t* data, uint32_t len);
bool PersistOtp(Controller& c, uint32_t offset, uint32_t len);

/* Register 0x7014 strap bits of a 6-bit strap code, and back. */
uint32_t EncodeStrap(uint32_t code);
uint32_t DecodeStrap(uint32_t reg);

/* Sets the registers and configuration space the bench did not give. */
void InitHardware(Controller& c, const std::map<uint32_t, uint32_t>& benchRegs);
void InitPci(Controller& c, bool multiFunction);
/* NVRAM cannot be reached through the library while the host bit-bangs. */
bool InBitBangMode(const Controller& c);
/* A write of len bytes at this logical offset hits the locked-out area. */
bool LockedOut(const Controller& c, uint32_t logical, uint32_t len);

/* Register and configuration-space access (space 0 and space 5). */
uint32_t RegRead(Controller& c, uint32_t offset, uint32_t* value);
uint32_t RegWrite(Controller& c, uint32_t offset, uint32_t value);
uint32_t PciConfigRead(Controller& c, uint32_t offset, uint32_t* value);
uint32_t PciConfigWrite(Controller& c, uint32_t offset, uint32_t value);

/* One library call as the call log records it. */
struct CallRecord {
    const char* function = "";
    uint32_t handle = 0;
    uint32_t offset = 0;
    uint32_t words = 0;
    uint32_t status = 0;
    int space = -1;    /* NIC-memory space, when the call has one */
    int target = -1;   /* second-pair target, when the call has one */
    int64_t size = -1; /* byte count of a management call */
};

/* One JSON line per library call, when the bench names a call log. */
void LogCall(const Bench& bench, const CallRecord& call);
void CloseCallLog();

} // namespace kvsim

#endif /* KVSIM_SIM_H */
