/*
 * HostGlobals.h - host globals and console functions. The module reaches
 * them through the host-services record; a few module paths that run with
 * no record (the debug channel, the option flags of the current command)
 * use them directly, since both halves live in one executable.
 */
#ifndef HOST_GLOBALS_H
#define HOST_GLOBALS_H

#include <stdint.h>

#include "NicInfo.h"

/* Mode flags in g_uFlags */
#define FLAG_DEBUG 0x1u
#define FLAG_QUIT 0x2u
#define FLAG_CMDLINE 0x4u
#define FLAG_ENG 0x8u
#define FLAG_NSEG 0x10u
#define FLAG_ALL 0x20u

/* Driver kinds in g_DriverType */
#define DRIVER_OWN 0u
#define DRIVER_NATIVE 1u
#define DRIVER_UNKNOWN 255u

extern uint32_t g_uFlags;
extern int g_hLogFile;
extern _NIC_INFO* g_TlvnNics;
extern uint32_t g_nTlvnNics;
extern uint32_t g_uCurSel;
extern uint32_t g_MemRef;
extern int gReturnCode;
extern uint8_t g_bAppendMACAtEnd;
extern uint32_t g_DriverType;
extern uint8_t g_bInboxSupport;
extern uint8_t g_bVfioSupport;

/* Option bytes of the command being run (command-line mode and commands). */
extern uint8_t g_bForceFlag;
extern uint8_t g_bIdMatchFlag;
extern uint8_t g_bIdMatch1Flag;
extern uint8_t g_bnoSigCheck;

/* The adapter lock (host/AdapterLock): a command holds the selected
 * adapter's exclusive lock in g_szLockDir (default /run/nicflash, made
 * 0700 when missing) from its selection to its end. Take: 0 held, 8 another
 * process holds it still after a few seconds, or the directory is not one
 * of the running user's own that only it may write to ("Failed to lock
 * adapter." and why printed), 12 the wait was interrupted. Taking another
 * adapter's lock releases the one held. */
extern const char* g_szLockDir;
int AdapterLockTake(uint32_t index);
bool AdapterLockHeld();
void AdapterLockRelease();

/* Console (host/FWUpg and host/wrapper). */
void Output(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogPrnt(int* cell, int code, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogToFile(const char* text);
/* Opens a log file: a new one (mode 0600) or an existing regular file,
 * appended to; never through a link, never a FIFO or a device node.
 * The descriptor, or -1 with errno set. */
int OpenLogFile(const char* name);
int SetCursorColor(uint32_t colour);
int GetUserInput(char* buffer, char** line);
int scrn_response(uint32_t* answer, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int scrn_yes_no(uint32_t* answer, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int scrn_dispWait(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif /* HOST_GLOBALS_H */
