/*
 * Qz7Module.h - what all module code shares: the host-services record of
 * the call in progress (gpNvm), its scope object, the module option bytes
 * and small accessors that turn a missing record or slot into status 55.
 */
#ifndef QZ7_MODULE_H
#define QZ7_MODULE_H

#include <stdint.h>

#include "HostServices.h"
#include "ResultCodes.h"

/* The record of the facade call in progress; null outside one. */
extern _QZ7_NVM_INTERFACE_* gpNvm;

/* Installs gpNvm for one facade call and clears it on every way out. */
class SObject {
  public:
    explicit SObject(_QZ7_NVM_INTERFACE_* record) { gpNvm = record; }
    ~SObject() { gpNvm = nullptr; }
    SObject(const SObject&) = delete;
    SObject& operator=(const SObject&) = delete;
};

/* "-noreset" of the command being run. */
extern uint8_t g_bNoResetFlag;

/* Caller identification passed with every NVRAM, NIC-memory and GPIO call. */
extern const char caller_id_string[];

/* Library status the accessors answer when the record or slot is missing. */
#define KV_NO_SERVICES 55u

/* Current controller (g_TlvnNics[g_uCurSel]) or null outside a call. */
_NIC_INFO* util_curNic();
/* Controller by index, null when out of range or outside a call. */
_NIC_INFO* util_nicAt(uint32_t index);
uint32_t util_nicCount();
uint32_t util_curSel();
uint32_t util_flags();
bool util_quitRequested();
bool util_cmdLineMode();
/* "-debug": image checks and programming print their detail. */
bool util_debugDetail();

/* Library calls on the current controller; library status, 55 when the
 * record or the slot is missing. Words travel in NVRAM byte order. */
uint32_t util_nvmRead(uint32_t offset, uint32_t* words, uint32_t count);
uint32_t util_nvmWrite(uint32_t offset, uint32_t* words, uint32_t count);
/* Successful NVRAM and OTP writes of this process, counted so that a
 * command can tell whether it changed the controller. */
void util_noteWrite();
uint64_t util_writeCount();
uint32_t util_regRead(uint32_t space, uint32_t offset, uint32_t* value);
uint32_t util_regWrite(uint32_t space, uint32_t offset, uint32_t value);

/* Console through the record: formats into a bounded buffer (cut, never
 * overflowed) and prints it as data; falls back to the debug channel when
 * no record is installed. */
void util_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void util_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* A yes/no question through the record: 0 with *yes, or the prompt's
 * result (12 quit or end of input, 55 no record). */
int util_askYesNo(const char* prompt, bool* yes);

#endif /* QZ7_MODULE_H */
