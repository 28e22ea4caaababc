/*
 * FWUpg.cpp - program entry, modes, dispatcher, console and controller list.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "HostGlobals.h"
#include "ResultCodes.h"

uint32_t g_uFlags = 0;
int g_hLogFile = -1;
_NIC_INFO* g_TlvnNics = nullptr;
uint32_t g_nTlvnNics = 0;
uint32_t g_uCurSel = 0;
uint32_t g_MemRef = 0;
int gReturnCode = 0;
uint8_t g_bAppendMACAtEnd = 0;
uint32_t g_DriverType = DRIVER_UNKNOWN;
uint8_t g_bInboxSupport = 1;
uint8_t g_bVfioSupport = 0;
uint8_t g_bForceFlag = 0;
uint8_t g_bIdMatchFlag = 0;
uint8_t g_bIdMatch1Flag = 0;
uint8_t g_bnoSigCheck = 0;

const ErrListEntry Err_ListQz7[] = {
    {0, 0, "Success upgrading the firmware.\r\n"},
    {1, 0, "Quitting the program.\r\n"},
    {2, 0, "Improper command usage.\r\nInvoke 'command ?' for command usage information.\r\n"},
    {3, 0, "Not applicable to this device.\r\n"},
    {4, 0, "NVRAM read failed!.\r\n"},
    {5, 0, "Failed to get NVRAM size.\r\n"},
    {6, 0, "Failed to get NIC handle.\r\n"},
    {7, 0, "Adapter not found.\r\n"},
    {8, 0, "Failed to lock adapter.\r\n"},
    {9, 0, "Failed to get PXE information.\r\n"},
    {10, 0, "Failed to create NVRAM image file.\r\n"},
    {11, 0, "Failed to write to NVRAM image file.\r\n"},
    {12, 0, "Get close event.\r\n"},
    {13, 0, "Failed to read NVRAM image file.\r\n"},
    {14, 0, "Initialization failure.\r\n"},
    {15, 0, "KVAPI is too old.\r\n"},
    {16, 0, "NIC is not supported.\r\n"},
    {17, 0, "Unknown command.\r\n"},
    {18, 0, "NVRAM update failed.\r\n"},
    {19, 0, "Wrong NVRAM image file size.\r\n"},
    {20, 0, "NVRAM image file checksum failed!.\r\n"},
    {21, 0, "NVRAM checksum failed!.\r\n"},
    {22, 0, "Device information or media type in the NVRAM image file does not match the NIC.\r\n"},
    {23, 0, "ASF is not supported by the bootcode firmware.\r\n"},
    {24, 0, "ASF is not supported by the NIC hardware.\r\n"},
    {25, 0, "Missing NVRAM directory entry.\r\n"},
    {26, 0, "Incorrect NVRAM file format.\r\n"},
    {27, 0, "Not enough NVRAM space.\r\n"},
    {28, 0, "Directory is not supported by bootcode.\r\n"},
    {29, 0, "NVRAM corrupted.\r\n"},
    {30, 0, "A NVRAM directory entry was not found.\r\n"},
    {31, 0, "Failed to update NVRAM directory.\r\n"},
    {32, 0, "NVRAM directory entry is found.\r\n"},
    {33, 0, "Cannot read NIC register or memory.\r\n"},
    {34, 0, "Memory allocation error.\r\n"},
    {35, 0, "Wrong firmware image version.\r\n"},
    {36, 0, "Invalid ASF image.\r\n"},
    {37, 0, "Failed to read ASF table from NIC.\r\n"},
    {38, 0, "Version of ASF table on NIC is not supported.\r\n"},
    {39, 0, "Unable to reboot machine.\r\n"},
    {40, 0, "Driver version is too old.\r\n"},
    {41, 0, "Interface is not up!\r\n"},
    {42, 0, "File is too big.\r\n"},
    {43, 0, "Cannot write NIC register or memory.\r\n"},
    {44, 0, "Cannot find management firmware.\r\n"},
    {45, 0, "SMQ firmware exist.\r\n"},
    {46, 0, "Failed to get module version info.\r\n"},
    {47, 0, "Unexpected end of file encountered.\r\n"},
    {48, 0, "The chip has an unknown medium type. Neither the board is copper nor serdes.\r\n"},
    {49, 0, "Invalid NVRAM offset.\r\n"},
    {50, 0, "Output file already exists.\r\n"},
    {51, 0, "Not a selfboot image.\r\n"},
    {52, 0, "Bad magic value.\r\n"},
    {53, 0, "Bad parity value.\r\n"},
    {54, 0, "Bad VPD checksum.\r\n"},
    {55, 0, "Bad chip revision.\r\n"},
    {56, 0, "VPD data missing.\r\n"},
    {57, 0, "target not self boot capable.\r\n"},
    {58, 0, "Cannot upgrade firmware from legacy to selfboot.\r\n"},
    {59, 0, "Upgfrm does not support Format 0 Selfboot image upgrade.\r\n"},
    {60, 0, "Feature not supported.\r\n"},
    {61, 0, "Diag failure.\r\n"},
    {62, 0, "No supported network adapter found.\r\n"},
    {63, 0, "File does not exist.\r\n"},
    {64, 0, "SMQ not supported.\r\n"},
    {65, 0, "SMQ config firmware is not loaded in NVRAM.\r\n"},
    {66, 0, "SMQ config version mismatch.\r\n"},
    {67, 0, "Invalid ISCSI image!\r\n"},
    {68, 0, "Invalid SMQ image!\r\n"},
    {69, 0, "Invalid OBR image!\r\n"},
    {70, 0, "Programming NVRAM failed!\r\n"},
    {71, 0, "Bootstrap update failed!\r\n"},
    {72, 0, "'-all' option is not supported in this context!\r\n"},
    {73, 0, "Feature not supported on this platform!\r\n"},
    {74, 0, "Cannot override MAC on multiple NICs!\r\n"},
    {75, 0, "Invalid bootcode file.\r\n"},
    {76, 0, "Invalid IPMI file.\r\n"},
    {77, 0, "Invalid firmware file.\r\n"},
    {78, 0, "Invalid image/file format.\r\n"},
    {79, 0, "Invalid signature to execute the command.\r\n"},
    {80, 0, "Mismatch in directory entries.\r\n"},
    {81, 0, "OBR directory entry mismatch.\r\n"},
    {82, 0, "SMQ or I/O MODULE directory entry mismatch.\r\n"},
    {83, 0, "IPMI directory entry mismatch.\r\n"},
    {84, 0, "ISCSI directory entry mismatch.\r\n"},
    {85, 0, "ASF directory entry mismatch.\r\n"},
    {86, 0, "ISCSI is not supported.\r\n"},
    {87, 0, "Special upgrade is required.\r\n"},
    {88, 0, "No command was specified.\r\n"},
    {89, 0, "Reserved message holder.\r\n"},
    {90, 0, "Reserved message holder.\r\n"},
    {91, 0, "ASF config firmware is not loaded in NVRAM.\r\n"},
    {92, 0, "IPMI config firmware is not loaded in NVRAM.\r\n"},
    {93, 0, "OBR config firmware is not loaded in NVRAM.\r\n"},
    {94, 0, "No device IDs in NVRAM image file.\r\n"},
    {95, 0, "System reboot required.\r\n"},
    {96, 0, "Invalid NCSI image!\r\n"},
    {97, 0, "Management firmware is not loaded in NVRAM.\r\n"},
    {98, 0, "Invalid PHY firmware file.\r\n"},
    {99, 0, "Error in communicating to driver.\r\n"},
    {100, 0, "The firmware to be programmed is existing in NVRAM.\r\n"},
    {101, 0, "Failed to read MAC address from the file.\r\n"},
    {102, 0, "Management firmware is not supported by the NIC.\r\n"},
    {103, 0, "Image file CRC error.\r\n"},
    {104, 0, "Invalid L2 firmware image\r\n"},
    {105, 0, "Command is aborted\r\n"},
    {106, 0, "PHY firmware is corrupted\r\n"},
    {107, 0, "Unknown external PHY\r\n"},
    {108, 0, "Can't upgrade to a different format\r\n"},
    {109, 0, "Can't read from OTP\r\n"},
    {110, 0, "Can't write to OTP\r\n"},
    {111, 0, "Failed to create Extended Directory entry\r\n"},
    {112, 0, "invalid Bootcode image\r\n"},
    {113, 0, "Invalid I/O Module file\r\n"},
    {114, 0, "NCSI directory entry mismatch.\r\n"},
    {115, 0, "Invalid FCoE image!\r\n"},
    {116, 0, "FCOE directory entry mismatch.\r\n"},
    {117, 0, "Can't run 32-bit application on 64-bit platform.\r\n"},
    {118, 0, "Image file RSA signature error.\r\n"},
    {119, 0, "Cannot unlock adapter.\r\n"},
    {120, 0, "Invalid MFW image\r\n"},
    {121, 0, "Invalid PCU image\r\n"},
    {128, 0, "Invalid SEC_CFG image\r\n"},
    {129, 0, "Invalid SEB image\r\n"},
    {122, 0, "PCU is not supported.\r\n"},
    {123, 0, "PCU directory entry mismatch.\r\n"},
    {124, 0, "Specified Diagnostic tests are not supported.\r\n"},
    {125, 0, "Diagnostic test failed.\r\n"},
    {126, 0, "Can not open file. \r\n"},
    {127, 0, "Error reading file.\r\n"},
    {201, 0, "Error Auto upgrading.\r\n"},
    {202, 0, "Invalid auto upgrade configuration file.\r\n"},
    {203, 0, "Write protect or system lockdown state.\r\n"},
    {204, 0, "Package verification failed for Marrow.\r\n"},
    {205, 0, "Command meant for Marrow only passed to non-marrow error.\r\n"},
    {206, 0, "Command timed-out for Marrow based controller.\r\n"},
    {207, 0, "Generic Marrow failure return code.\r\n"},
    {0xFFFFFFFFu, 0, nullptr},
};

const char* Qz7ResultMessage(uint32_t code) {
    for (const ErrListEntry* e = Err_ListQz7; e->code != 0xFFFFFFFFu; e++)
        if (e->code == code)
            return e->message;
    return nullptr;
}

/* ---- console -------------------------------------------------------------- */

int SetCursorColor(uint32_t) { return 1; }

void DebugPrint(const char*, ...) {}

void LogToFile(const char* text) {
    if (g_hLogFile == -1 || text == nullptr)
        return;
    ssize_t n = write(g_hLogFile, text, strlen(text));
    (void)n;
}

static void OutputV(uint32_t level, const char* format, va_list ap) {
    char text[4096];
    vsnprintf(text, sizeof(text), format, ap);
    if (level != 0)
        SetCursorColor(level);
    fputs(text, stdout);
    fflush(stdout);
    if (level != 0)
        SetCursorColor(0);
    LogToFile(text);
}

void Output(uint32_t level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    OutputV(level, format, ap);
    va_end(ap);
}

void LogPrnt(int* cell, int code, uint32_t level, const char* format, ...) {
    if (cell != nullptr)
        *cell = code;
    va_list ap;
    va_start(ap, format);
    OutputV(level, format, ap);
    va_end(ap);
}

#ifndef NICFLASH_NO_MAIN
int main(int, char**) {
    Output(0, "%s %s\r\n", "Talvern Network Controller Firmware Upgrade Utility for Kestos", "v238.0.5");
    Output(0, "Program Exit Code: (%d)\n", 0);
    return 0;
}
#endif
