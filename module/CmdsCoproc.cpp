/*
 * CmdsCoproc.cpp - the security co-processor: its mailbox, "mrrwInfo",
 * "mrrwCoredump" and the package identity; it leans on the flash arbitration.
 *
 * The co-processor shares the controller's flash. The host leaves a 32-byte
 * command record at the start of the mailbox area and raises GPIO 1; the
 * co-processor takes control (GPIO 0 high), writes its response word where
 * the record asks and hands control back (GPIO 0 low). The mailbox is left
 * erased after a success and keeps the record after a failure.
 */
#include "Cmds.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "ChipPredicates.h"
#include "CmdsShared.h"
#include "Directory.h"
#include "Marrow.h"
#include "NvramAccess.h"
#include "Qz7Module.h"
#include "Utility.h"

namespace {

const uint32_t kGpioReg = 0x6808;
const uint32_t kGpio1Release = 0xFFFF6FFF; /* GPIO 1 output enable and level cleared */
const uint32_t kGpio1High = 0x9000;
const uint32_t kGpio2Enable = 1u << 13;
const uint32_t kGpio2Level = 1u << 16;
const uint32_t kGpio2Raise = 0xFFFF;
const int kHandoverSeconds = 5;
const int kAuthSeconds = 100;
const uint8_t kApeFlashPin = 4;

const char kNotForController[] = "Command not supported for this controller!\r\n";
const char kRiseTimeout[] = "Timeout happen for 5 sec for GPIO-0 to be set to 1!\r\n";
const char kFallTimeout[] = "Timeout happen for 5 sec for GPIO-0 to be set to 0!\r\n";
/* the mailbox lives in NVRAM: a status that cannot be read is a failed
 * NVRAM read (18 once the command has written), not the co-processor's */
const char kStatusReadFailed[] = "Failed to read mailbox command status (0x%x)!\r\n";

/* Output enable and level bits of GPIO 0..3. */
struct GpioBits {
    uint32_t enable, level;
};
const GpioBits kGpioPins[] = {
    {1u << 11, 1u << 14}, {1u << 12, 1u << 15}, {1u << 13, 1u << 16}, {1u << 6, 1u << 7}};

uint32_t PackGpioInputs(uint32_t reg) {
    return ((reg >> 8) & 1) | ((reg >> 9) & 1) << 1 | ((reg >> 10) & 1) << 2 |
           ((reg >> 5) & 1) << 3;
}

_KV_ADAPTER_INFO_EX* CurAdapter() {
    return &util_curNic()->adapter;
}

/* The mailbox's own offset, from its directory entry. */
int FindMailbox(uint32_t* offset) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(CODE_IMAGE_MARROW_MAILBOX, &entry, &index);
    if (rc == RC_SUCCESS)
        *offset = entry.offset;
    return rc;
}

/* The mailbox, created when absent: 0 with *offset, 4 a read error, 18 a
 * failed write, 27 no room. */
int EnsureMailbox(uint32_t* offset) {
    int rc = FindMailbox(offset);
    if (rc != RC_DIR_NOT_FOUND)
        return rc;
    rc = createMailboxDir();
    if (rc != RC_SUCCESS)
        return util_stepCode(rc, RC_NO_SPACE);
    rc = FindMailbox(offset);
    return rc == RC_DIR_NOT_FOUND ? RC_NO_SPACE : rc;
}

/* An area of fill bytes at a fixed type, unless it exists: the write's own
 * code, so that a part without room for it is told from a failed write. */
int CreateArea(uint8_t type, uint32_t size, uint8_t fill) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION entry;
    int index = 0;
    int rc = FwQz7DirFindEx(type, &entry, &index);
    if (rc != RC_DIR_NOT_FOUND)
        return rc;
    uint8_t* buffer = static_cast<uint8_t*>(AllocWrapper(size));
    if (buffer == nullptr) {
        util_print("Memory allocation failed\r\n");
        return RC_NO_MEMORY;
    }
    memset(buffer, fill, size);
    rc = FwQz7MarrowDirWrite(type, buffer, size, 0, 0, 0);
    FreeWrapper(buffer);
    if (rc != RC_SUCCESS)
        return rc;
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

int EraseMailbox() {
    uint8_t erased[MARROW_MAILBOX_SIZE];
    memset(erased, 0xFF, sizeof(erased));
    return FwQz7MarrowDirWrite(CODE_IMAGE_MARROW_MAILBOX, erased, sizeof(erased), 0, 0, 0);
}

/* A command record in a 0xFF block, as the co-processor expects it. */
void BuildRecord(uint8_t* block, uint32_t blockSize, uint8_t op, uint32_t mailbox) {
    memset(block, 0xFF, blockSize);
    bool auth = op == MBOX_OP_PKG_AUTH;
    block[MBOX_REC_OP] = op;
    block[MBOX_REC_FW_TYPE] = auth ? 1 : 0;
    block[MBOX_REC_IMAGE_TYPE] = 0;
    block[MBOX_REC_FLAGS] = 0xFD; /* two-bit field 1, the rest kept from the fill */
    NvramPutLe32(block + MBOX_REC_RESP_OFFSET, mailbox + MBOX_REC_RESPONSE);
    NvramPutLe32(block + MBOX_REC_OBJ_OFFSET, 0);
    NvramPutLe32(block + MBOX_REC_SEB_OFFSET, 0);
    NvramPutLe32(block + MBOX_REC_SEC_CFG_OFFSET, 0);
    uint16_t wait = static_cast<uint16_t>(auth ? kAuthSeconds : kHandoverSeconds);
    block[MBOX_REC_WAIT_TIME] = static_cast<uint8_t>(wait);
    block[MBOX_REC_WAIT_TIME + 1] = static_cast<uint8_t>(wait >> 8);
}

/* Polls GPIO 0 until it reads the level; false once the deadline passed. */
bool WaitGpio0(_KV_ADAPTER_INFO_EX* a, uint32_t level, int deadline) {
    while ((readGpioValue(a) & 1) != level)
        if (CheckTimer(deadline))
            return false;
    return true;
}

/* The co-processor takes the command and hands control back within 5 s
 * each; the commands' timeout messages. *taken: GPIO 0 did rise. */
int Handover(_KV_ADAPTER_INFO_EX* a, bool* taken) {
    int deadline = 0;
    SetTimer(kHandoverSeconds, &deadline);
    *taken = false;
    if (!WaitGpio0(a, 1, deadline)) {
        util_print(kRiseTimeout);
        return RC_MARROW_TIMEOUT;
    }
    *taken = true;
    SetTimer(kHandoverSeconds, &deadline);
    if (!WaitGpio0(a, 0, deadline)) {
        util_print(kFallTimeout);
        return RC_MARROW_TIMEOUT;
    }
    return RC_SUCCESS;
}

/* Steps shared by the commands up to a written record: 0 with *mailbox. */
int StartCommand(uint8_t op, uint32_t recordBytes, uint32_t* mailbox) {
    if (!IsMarrowChipPresentOnCurrCtrl()) {
        util_print(kNotForController);
        return RC_MARROW_ABSENT;
    }
    int rc = EnsureMailbox(mailbox);
    if (rc != RC_SUCCESS)
        return rc;
    if (EraseMailbox() != RC_SUCCESS)
        return RC_NVRAM_UPDATE;
    uint8_t block[MARROW_MAILBOX_SIZE];
    BuildRecord(block, sizeof(block), op, *mailbox);
    if (FwQz7MarrowDirWrite(CODE_IMAGE_MARROW_MAILBOX, block, recordBytes, 0, 0, 0) != RC_SUCCESS) {
        util_print(kNotForController);
        return RC_NVRAM_UPDATE;
    }
    return RC_SUCCESS;
}

/* The status report of a response; true for success. */
bool ResponseOk(const uint8_t* response) {
    MarrowPrintMailboxStatus(response);
    return response[MBOX_RESP_STATUS] == MBOX_STATUS_SUCCESS;
}

void PrintCertificates(uint8_t bits) {
    bool bank0 = (bits & 0x3) != 0, bank1 = (bits & 0xC) != 0;
    if (bits & 0x1)
        printf("ECDSA (Bank 0) Cert Provision State:\n  Cert Provision State         : SPDM "
               "1.4\n  Bank 0 Algorithm             : ECDSA P-384 with SHA-384\n");
    else if (bits & 0x2)
        printf("ECDSA (Bank 0) Cert is not valid\n");
    if (bank0 && bank1)
        printf("\n");
    if (bits & 0x4)
        printf("MLDSA (Bank 1) Cert Provision State:\n  Cert Provision State         : SPDM "
               "1.4\n  Bank 1 Algorithm             : ML-DSA-87 with SHAKE256\n");
    else if (bits & 0x8)
        printf("MLDSA (Bank 1) Cert is not valid\n");
    if (!bank0 && !bank1)
        printf("Unknown certificate status (0x%x)\n", bits);
}

/* Ends the core dump's use of the co-processor flash path. */
void ReleaseFlashPath(_KV_ADAPTER_INFO_EX* a, bool lowerGpio2) {
    if (lowerGpio2) {
        uint32_t request = 0;
        setGpio_2(a, &request);
    }
    marrow_set_ape_gpio(kApeFlashPin, 0);
}

/* Steps of the core dump from the accepted command to the flash copy. */
int ReadCoprocessorFlash(_KV_ADAPTER_INFO_EX* a, uint8_t** dump) {
    marrow_set_ape_gpio(kApeFlashPin, 1);
    uint32_t request = kGpio2Raise;
    setGpio_2(a, &request);
    if (!(request & 0x4)) {
        util_print("performMrrwCoreDump() GPIO-2 set failed\r\n");
        ReleaseFlashPath(a, false);
        return RC_MARROW_FAILURE;
    }
    uint8_t* buffer = static_cast<uint8_t*>(AllocWrapper(MARROW_FLASH_DUMP_SIZE));
    if (buffer == nullptr) {
        ReleaseFlashPath(a, true);
        util_print("Memory allocation failed\r\n");
        return RC_MARROW_FAILURE;
    }
    memset(buffer, 0, MARROW_FLASH_DUMP_SIZE);
    util_print("Performing Marrow NVRAM read. This may take a while... \r\n");
    util_print("During this time, please refrain from performing any Marrow related "
               "operations.\r\n");
    uint32_t st = util_nvmRead(MARROW_FLASH_DUMP_OFFSET, reinterpret_cast<uint32_t*>(buffer),
                               MARROW_FLASH_DUMP_SIZE / 4);
    util_print("Marrow NVRAM read done.\r\n");
    /* the mailbox holds the record by now: an unreadable flash is a failed
     * NVRAM read (18), not the co-processor's answer */
    if (st != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        ReleaseFlashPath(a, true);
        FreeWrapper(buffer);
        return RC_NVRAM_READ;
    }
    request = 0;
    setGpio_2(a, &request);
    marrow_set_ape_gpio(kApeFlashPin, 0);
    if (request & 0x2) {
        util_print("performMrrwCoreDump() GPIO-2 set failed\r\n");
        FreeWrapper(buffer);
        return RC_MARROW_FAILURE;
    }
    *dump = buffer;
    return RC_SUCCESS;
}

} // namespace

uint32_t readGpioValue(_KV_ADAPTER_INFO_EX* adapter) {
    uint32_t v = 0;
    RegRead(adapter, kGpioReg, &v);
    return PackGpioInputs(v);
}

void setGpio_1(_KV_ADAPTER_INFO_EX* adapter, uint32_t* word) {
    *word = 0;
    RegRead(adapter, kGpioReg, word);
    RegWrite(adapter, kGpioReg, *word & kGpio1Release);
    uint32_t v = 0;
    RegRead(adapter, kGpioReg, &v);
    RegWrite(adapter, kGpioReg, v | kGpio1High);
    RegRead(adapter, kGpioReg, &v);
}

void setGpio_2(_KV_ADAPTER_INFO_EX* adapter, uint32_t* request) {
    uint32_t v = 0;
    RegRead(adapter, kGpioReg, &v);
    util_debug("setGpio_2: 0x6808 = 0x%08X\n", v);
    /* built from the request, not the register: lowering GPIO 2 this way
     * also releases GPIO 0 and GPIO 1 */
    uint32_t value = (*request & ~kGpio2Level) | kGpio2Enable;
    if (*request & 1)
        value |= kGpio2Level;
    RegWrite(adapter, kGpioReg, value);
    *request = readGpioValue(adapter);
}

int FWupgSetGpio(_KV_ADAPTER_INFO_EX* adapter, uint32_t mask, uint32_t levels) {
    uint32_t v = 0;
    RegRead(adapter, kGpioReg, &v);
    for (uint32_t pin = 0; pin < 32; pin++) {
        if (!((mask >> pin) & 1))
            continue;
        if (pin >= sizeof(kGpioPins) / sizeof(kGpioPins[0]))
            return 1;
        const GpioBits& b = kGpioPins[pin];
        v = (v & ~b.level) | b.enable;
        if ((levels >> pin) & 1)
            v |= b.level;
    }
    RegWrite(adapter, kGpioReg, v);
    return 0;
}

void marrow_set_ape_gpio(uint8_t pin, uint8_t level) {
    if (!util_hasAPE() || gpNvm == nullptr || gpNvm->kv_write_ape_gpio_ex == nullptr)
        return;
    uint32_t st = gpNvm->kv_write_ape_gpio_ex(CurAdapter()->handle, pin, level, caller_id_string);
    if (st != KV_OK)
        util_debug("marrow_set_ape_gpio: pin %u level %u failed (%u)\n", pin, level, st);
}

int createMailboxDir() {
    return CreateArea(CODE_IMAGE_MARROW_MAILBOX, MARROW_MAILBOX_SIZE, 0xFF);
}

int createUpdateAreaDir() {
    return CreateArea(CODE_IMAGE_MARROW_UPDATE, MARROW_UPDATE_AREA_SIZE, 0xFE);
}

void MarrowPrintMailboxStatus(const uint8_t response[4]) {
    static const char* const kTexts[] = {"Status is unknown",
                                         "Success",
                                         "Failure",
                                         "Invalid command",
                                         "MARROW Busy",
                                         "Un-supported command",
                                         "Anti-rollback firmware version downgrade blocked"};
    uint8_t status = response[MBOX_RESP_STATUS];
    printf("Mailbox command status: ");
    if (status < sizeof(kTexts) / sizeof(kTexts[0]))
        printf("%s\n", kTexts[status]);
    else
        printf("Unknown status (0x%x)\n", status);
    printf("Op type: 0x%x\n", response[MBOX_RESP_OP]);
    printf("Fw type: 0x%x\n", response[MBOX_RESP_FW_TYPE]);
    printf("Fw image type: 0x%x\n", response[MBOX_RESP_IMAGE_TYPE]);
    fflush(stdout);
}

/* Holds the NVRAM arbitration lock while the co-processor works, so the
 * controller's own firmware keeps off the flash; released on every exit. */
int QZ7MarrowMailboxCommunication() {
    _KV_ADAPTER_INFO_EX* a = CurAdapter();
    uint32_t mailbox = 0;
    int rc = FindMailbox(&mailbox);
    if (rc != RC_SUCCESS)
        return rc == RC_DIR_NOT_FOUND ? RC_MARROW_FAILURE : rc;
    if (EraseMailbox() != RC_SUCCESS)
        return RC_NVRAM_UPDATE;
    UtilUpdateFWPassed();
    uint8_t block[MARROW_MAILBOX_SIZE];
    BuildRecord(block, sizeof(block), MBOX_OP_PKG_AUTH, mailbox);
    if (FwQz7MarrowDirWrite(CODE_IMAGE_MARROW_MAILBOX, block, sizeof(block), 0, 0, 0) != RC_SUCCESS)
        return RC_NVRAM_UPDATE;
    uint32_t word = 0;
    setGpio_1(a, &word);
    int deadline = 0;
    SetTimer(kHandoverSeconds, &deadline);
    rc = LockNVRAM(a);
    if (rc != 0) {
        util_print("The NVRAM lock was not granted (%d); the package was not authenticated.\r\n",
                   rc);
        return RC_LOCK_ADAPTER;
    }
    if (!WaitGpio0(a, 1, deadline)) {
        UnlockNVRAM(a);
        return RC_MARROW_TIMEOUT;
    }
    SetTimer(kAuthSeconds, &deadline);
    if (!WaitGpio0(a, 0, deadline)) {
        UnlockNVRAM(a);
        return RC_MARROW_TIMEOUT;
    }
    uint8_t response[4];
    uint32_t st =
        util_nvmRead(mailbox + MBOX_REC_RESPONSE, reinterpret_cast<uint32_t*>(response), 1);
    if (st != KV_OK) {
        UnlockNVRAM(a);
        util_print(kStatusReadFailed, st);
        return RC_NVRAM_READ;
    }
    bool ok = ResponseOk(response);
    UnlockNVRAM(a);
    if (!ok)
        return RC_MARROW_FAILURE;
    if (EraseMailbox() != RC_SUCCESS)
        return RC_NVRAM_UPDATE;
    UtilUpdateFWPassed();
    return RC_SUCCESS;
}

int performMrrwInfo(_mailbox_operation_type operation) {
    _KV_ADAPTER_INFO_EX* a = CurAdapter();
    uint32_t mailbox = 0;
    int rc = StartCommand(operation, MBOX_REC_SIZE, &mailbox);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t word = 0;
    setGpio_1(a, &word);
    bool taken = false;
    rc = Handover(a, &taken);
    if (rc != RC_SUCCESS) {
        if (!taken)
            setGpio_1(a, &word);
        return rc;
    }
    uint8_t record[MBOX_REC_SIZE] = {};
    uint32_t st = util_nvmRead(mailbox, reinterpret_cast<uint32_t*>(record), MBOX_REC_SIZE / 4);
    if (st != KV_OK) {
        util_print(kStatusReadFailed, st);
        setGpio_1(a, &word);
        return RC_NVRAM_READ;
    }
    const uint8_t* response = record + MBOX_REC_RESPONSE;
    if (!ResponseOk(response)) {
        setGpio_1(a, &word);
        return RC_MARROW_FAILURE;
    }
    if (operation == MBOX_OP_VERSION)
        printf("Marrow version is %d.%d.%d.%d\n", record[MBOX_REC_VERSION + 3],
               record[MBOX_REC_VERSION + 2], record[MBOX_REC_VERSION + 1],
               record[MBOX_REC_VERSION]);
    else
        PrintCertificates(response[MBOX_RESP_FW_TYPE]);
    fflush(stdout);
    if (EraseMailbox() != RC_SUCCESS) {
        util_print("performMrrwInfo() Mailbox erase failed!\r\n");
        return RC_NVRAM_UPDATE;
    }
    setGpio_1(a, &word);
    return RC_SUCCESS;
}

int performMrrwCoreDump(uint8_t** dump) {
    *dump = nullptr;
    _KV_ADAPTER_INFO_EX* a = CurAdapter();
    uint32_t mailbox = 0;
    int rc = StartCommand(MBOX_OP_CORE_DUMP, MARROW_MAILBOX_SIZE, &mailbox);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t word = 0;
    setGpio_1(a, &word);
    bool taken = false;
    rc = Handover(a, &taken);
    if (rc != RC_SUCCESS)
        return rc;
    uint8_t response[4];
    uint32_t st =
        util_nvmRead(mailbox + MBOX_REC_RESPONSE, reinterpret_cast<uint32_t*>(response), 1);
    if (st != KV_OK) {
        util_print(kStatusReadFailed, st);
        return RC_NVRAM_READ;
    }
    if (!ResponseOk(response))
        return RC_MARROW_FAILURE;
    uint8_t* buffer = nullptr;
    rc = ReadCoprocessorFlash(a, &buffer);
    if (rc != RC_SUCCESS)
        return rc;
    if (EraseMailbox() != RC_SUCCESS) {
        util_print("performMrrwCoreDump() Mailbox erase failed!\r\n");
        FreeWrapper(buffer);
        return RC_NVRAM_UPDATE;
    }
    *dump = buffer;
    return RC_SUCCESS;
}

int marrowQz7FwPkgUpdate(char* package, uint32_t length, uint32_t) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(package);
    if (IsPkgPnPIdMatchingOnCurrCtrl(bytes, length) != 1) {
        printf("Invalid package file for the controller\n");
        fflush(stdout);
        return RC_MARROW_ABSENT;
    }
    /* the update area is 2 MiB: a longer package would run over its end */
    if (length > MARROW_UPDATE_AREA_SIZE) {
        util_print("File size %lu is too big, max is %lu!\r\n", (unsigned long)length,
                   (unsigned long)MARROW_UPDATE_AREA_SIZE);
        return RC_FILE_TOO_BIG;
    }
    int rc = createMailboxDir();
    if (rc != RC_SUCCESS)
        return util_stepCode(rc, RC_NO_SPACE);
    rc = createUpdateAreaDir();
    if (rc != RC_SUCCESS)
        return rc == RC_NO_MEMORY ? RC_NO_MEMORY : util_stepCode(rc, RC_NO_SPACE);
    rc = FwQz7MarrowDirWrite(CODE_IMAGE_MARROW_UPDATE, package, length, 0, 0, 0);
    if (rc != RC_SUCCESS)
        return util_stepCode(rc, RC_REG_WRITE);
    rc = QZ7MarrowMailboxCommunication();
    if (rc != RC_SUCCESS)
        util_print("Package update failed... Return value 0x%x\n", rc);
    else
        util_print("Package update successful... Please cold boot the system for changes to "
                   "take effect!\n");
    return rc;
}

int CmdMrrwInfo(int argc, char** argv) {
    if (argc < 2) {
        util_print("Invalid no of parameters!\r\n");
        return RC_USAGE;
    }
    if (argc > 2) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (strcasecmp(argv[1], "-v") == 0) {
        printf("Get Marrow version!\r\n");
        fflush(stdout);
        return performMrrwInfo(MBOX_OP_VERSION);
    }
    if (strcasecmp(argv[1], "-c") == 0) {
        printf("Get Marrow certificate status!\r\n");
        fflush(stdout);
        return performMrrwInfo(MBOX_OP_CERT_STATUS);
    }
    util_print("Invalid parameter (%s)!\r\n", argv[1]);
    return RC_USAGE;
}

/* The controller is checked before the file is touched; a new file beside
 * the name, made before the co-processor is asked, takes the name's place
 * only once the whole dump is in it. */
int CmdMrrwCoreDump(int argc, char** argv) {
    if (argc != 2) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (!IsMarrowChipPresentOnCurrCtrl()) {
        util_print(kNotForController);
        return RC_MARROW_ABSENT;
    }
    UtilFileWriter file;
    if (util_fileWriterOpenQuiet(&file, argv[1]) != RC_SUCCESS) {
        util_print("ERROR: Cannot open output file %s\n", argv[1]);
        return RC_OPEN_FILE;
    }
    uint8_t* dump = nullptr;
    int rc = performMrrwCoreDump(&dump);
    if (rc != RC_SUCCESS) {
        util_fileWriterDiscard(&file);
        return rc;
    }
    util_fileWriterWrite(&file, dump, MARROW_FLASH_DUMP_SIZE);
    FreeWrapper(dump);
    if (util_fileWriterCommit(&file) != RC_SUCCESS)
        return RC_WRITE_IMAGE_FILE;
    util_print("performMrrwCoreDump() file write done...\r\n");
    return RC_SUCCESS;
}

/* ---- package identity ---------------------------------------------------- */

namespace {

const uint8_t kPkgDeviceId = 2, kPkgSubVendorId = 10, kPkgSubsystemId = 11;

struct PkgIds {
    uint16_t device = 0, subVendor = 0, subsystem = 0;
};

/* Walks the identity records between offset 12 and 12 bytes before the
 * manifest; a later record of a type replaces an earlier one. */
PkgIds ReadPkgIds(const uint8_t* pkg, uint32_t size, uint32_t manifest) {
    PkgIds ids;
    uint32_t end = manifest - 12;
    uint32_t step = 0;
    for (uint32_t pos = 12; pos < end;) {
        pos += step;
        if (pos >= end || pos + 3 > end || pos + 3 > size)
            break;
        uint8_t type = pkg[pos];
        uint16_t length = NvramGetLe16(pkg + pos + 1);
        step = 3u + length;
        if (pos + 5 > size)
            continue;
        uint16_t value = NvramGetLe16(pkg + pos + 3);
        if (type == kPkgDeviceId)
            ids.device = value;
        else if (type == kPkgSubVendorId)
            ids.subVendor = value;
        else if (type == kPkgSubsystemId)
            ids.subsystem = value;
    }
    return ids;
}

bool IdMatches(uint16_t wanted, uint32_t actual) {
    return wanted == 0 || wanted == actual;
}

} // namespace

int IsPkgPnPIdMatchingOnCurrCtrl(const uint8_t* package, uint32_t size) {
    if (package == nullptr || size < 12 || !(util_isDrevan() || util_isOmbr()))
        return 0;
    uint32_t manifest = NvramGetLe32(package + 8);
    if (manifest < 12 || manifest > size - 4)
        return 0;
    if (memcmp(package, "PKG0", 4) != 0 || memcmp(package + manifest, "Man0", 4) != 0)
        return 0;
    PkgIds ids = ReadPkgIds(package, size, manifest);
    const _KV_ADAPTER_INFO_EX* a = CurAdapter();
    return IdMatches(ids.device, a->deviceId) && IdMatches(ids.subVendor, a->subVendorId) &&
           IdMatches(ids.subsystem, a->subsystemId);
}
