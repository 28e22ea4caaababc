/*
 * ResultCodes.h - the one result-code vocabulary of nicflash. Every
 * operation returns one of these; the code of the command that ran is the
 * process exit status.
 */
#ifndef RESULT_CODES_H
#define RESULT_CODES_H

#include <stdint.h>

enum : int {
    RC_SUCCESS = 0,
    RC_QUIT = 1,
    RC_USAGE = 2,
    RC_NOT_APPLICABLE = 3,
    RC_NVRAM_READ = 4,
    RC_NVRAM_SIZE = 5,
    RC_NIC_HANDLE = 6,
    RC_ADAPTER_NOT_FOUND = 7,
    RC_LOCK_ADAPTER = 8,
    RC_CREATE_IMAGE_FILE = 10,
    RC_WRITE_IMAGE_FILE = 11,
    RC_CLOSE_EVENT = 12,
    RC_READ_IMAGE_FILE = 13,
    RC_INIT_FAILURE = 14,
    RC_KVAPI_TOO_OLD = 15,
    RC_NIC_NOT_SUPPORTED = 16,
    RC_UNKNOWN_COMMAND = 17,
    RC_NVRAM_UPDATE = 18,
    RC_IMAGE_FILE_SIZE = 19,
    RC_IMAGE_FILE_CHECKSUM = 20,
    RC_NVRAM_CHECKSUM = 21,
    RC_DEVICE_MISMATCH = 22,
    RC_BAD_FILE_FORMAT = 26,
    RC_NO_SPACE = 27,
    RC_NVRAM_CORRUPTED = 29,
    RC_DIR_NOT_FOUND = 30,
    RC_DIR_UPDATE = 31,
    RC_REG_READ = 33,
    RC_NO_MEMORY = 34,
    RC_WRONG_VERSION = 35,
    RC_DRIVER_TOO_OLD = 40,
    RC_INTERFACE_DOWN = 41,
    RC_FILE_TOO_BIG = 42,
    RC_REG_WRITE = 43,
    RC_NO_SERVICES = 55,
    RC_NOT_SUPPORTED = 60,
    RC_ALL_NOT_SUPPORTED = 72,
    RC_INVALID_BOOTCODE_FILE = 75,
    RC_MAC_MULTIPLE = 74,
    RC_REBOOT_REQUIRED = 95,
    RC_DRIVER_COMM = 99,
    RC_OTP_READ = 109,
    RC_OTP_WRITE = 110,
    RC_OPEN_FILE = 126,
    RC_INVALID_AUTOUPG_CFG = 202,
    RC_WRITE_PROTECT = 203,
    RC_MARROW_ABSENT = 205,  /* no co-processor, or a package not for it */
    RC_MARROW_TIMEOUT = 206, /* the co-processor did not answer in time */
    RC_MARROW_FAILURE = 207,
};

struct ErrListEntry {
    uint32_t code;
    uint32_t reserved;
    const char* message;
};

/* Rows in the fixed order of the table, ended by code 0xFFFFFFFF. */
extern const ErrListEntry Err_ListQz7[];

/* The standard message of a code, or null when the table has no row. */
const char* Qz7ResultMessage(uint32_t code);

#endif /* RESULT_CODES_H */
