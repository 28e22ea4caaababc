/*
 * Marrow.h - the security co-processor beside some Drevan and Ombrix
 * controllers: its mailbox record, the GPIO handshake on register 0x6808,
 * the mailbox and update areas in NVRAM, and the operations built on them.
 */
#ifndef QZ7_MARROW_H
#define QZ7_MARROW_H

#include <stdint.h>

#include "NicInfo.h"

/* Operation byte of a mailbox record. */
enum _mailbox_operation_type : uint8_t {
    MBOX_OP_PKG_AUTH = 1,    /* authenticate the package in the update area */
    MBOX_OP_CORE_DUMP = 5,   /* prepare the core dump in the co-processor's flash */
    MBOX_OP_VERSION = 6,     /* version at record byte 24 */
    MBOX_OP_CERT_STATUS = 7, /* certificate bits in response byte 1 */
};

/* The 32-byte command record at the start of the mailbox, bytes in NVRAM
 * order, multi-byte fields little-endian (built with the byte codecs). */
enum : uint32_t {
    MBOX_REC_OP = 0,
    MBOX_REC_FW_TYPE = 1,
    MBOX_REC_IMAGE_TYPE = 2,
    MBOX_REC_FLAGS = 3,
    MBOX_REC_RESP_OFFSET = 4,
    MBOX_REC_OBJ_OFFSET = 8,
    MBOX_REC_SEB_OFFSET = 12,
    MBOX_REC_SEC_CFG_OFFSET = 16,
    MBOX_REC_WAIT_TIME = 20,
    MBOX_REC_VERSION = 24,
    MBOX_REC_RESPONSE = 28,
    MBOX_REC_SIZE = 32,
};

/* Response word bytes and status. */
enum : uint32_t {
    MBOX_RESP_OP = 0,
    MBOX_RESP_FW_TYPE = 1, /* certificate bits for operation 7 */
    MBOX_RESP_IMAGE_TYPE = 2,
    MBOX_RESP_STATUS = 3,
    MBOX_STATUS_SUCCESS = 1,
};

#define MARROW_UPDATE_AREA_SIZE 0x200000u
#define MARROW_FLASH_DUMP_OFFSET 0xCB0000u
#define MARROW_FLASH_DUMP_SIZE 0x80000u

/* Packed GPIO input word: bit 0..2 GPIO 0..2, bit 3 GPIO 3. */
uint32_t readGpioValue(_KV_ADAPTER_INFO_EX* adapter);
/* GPIO 1 released then driven high; *word the register before. */
void setGpio_1(_KV_ADAPTER_INFO_EX* adapter, uint32_t* word);
/* Writes GPIO 2 from *request (0xFFFF raises it, 0 lowers it and releases
 * GPIO 0 and 1); *request receives the packed input word after. */
void setGpio_2(_KV_ADAPTER_INFO_EX* adapter, uint32_t* request);
/* Drives GPIO 0..3 chosen by mask to their levels; 1 for a pin above 3. */
int FWupgSetGpio(_KV_ADAPTER_INFO_EX* adapter, uint32_t mask, uint32_t levels);
/* A management-processor GPIO of the current controller. */
void marrow_set_ape_gpio(uint8_t pin, uint8_t level);

/* Ensure the mailbox (4096 x 0xFF) and the update area (2 MiB x 0xFE):
 * 0, 4 read error, 18 write failed, 34 no memory. */
int createMailboxDir();
int createUpdateAreaDir();

/* Prints a response word's status report on standard output. */
void MarrowPrintMailboxStatus(const uint8_t response[4]);

/* Package authentication of what the update area holds: 0, 4, 8 lock not
 * granted, 18, 206 no answer in time, 207 mailbox absent, unreadable
 * response or a status but success. */
int QZ7MarrowMailboxCommunication();

/* Version (6) or certificate status (7) query. */
int performMrrwInfo(_mailbox_operation_type operation);
/* The core dump: on 0 *dump holds MARROW_FLASH_DUMP_SIZE bytes (free with
 * FreeWrapper); on failure nothing is handed back. */
int performMrrwCoreDump(uint8_t** dump);
/* Writes the package into the update area and has it authenticated. */
int marrowQz7FwPkgUpdate(char* package, uint32_t length, uint32_t kind);

/* 1 when the package's identity records name the current controller. */
int IsPkgPnPIdMatchingOnCurrCtrl(const uint8_t* package, uint32_t size);

#endif /* QZ7_MARROW_H */
