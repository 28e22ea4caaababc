/*
 * wrapper.cpp - thin wrappers over the management library, the prompt
 * functions, and the host-services record built for every module call.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <errno.h>

#include "HostGlobals.h"
#include "HostServices.h"

// Gives modules one record through which they reach the management library, the prompts, the
// output functions and the host's shared state. The kv_ functions forward their arguments and
// results unchanged, and qz7_nvm_interface stores their addresses in the record. The prompt
// functions share AskV, which prints the question, reads a line through GetUserInput and hands
// back its first character. The quit flag in g_uFlags ends a prompt with code 12.
static void kv_get_version(uint32_t* major, uint32_t* minor, uint32_t* build) {
    KvapiGetVersion(major, minor, build);
}
static uint32_t kv_read_fw(uint32_t h, uint32_t off, uint32_t* buf, uint32_t n, const char* id) {
    return KvapiReadFirmware(h, off, buf, n, id);
}
static uint32_t kv_write_fw(uint32_t h, uint32_t off, uint32_t* buf, uint32_t n, const char* id) {
    return KvapiWriteFirmware(h, off, buf, n, id);
}
static uint32_t kv_read_fw2(uint32_t h, uint32_t off, uint32_t* buf, uint32_t n, const char* id,
                            uint32_t target) {
    return KvapiReadFirmware2(h, off, buf, n, id, target);
}
static uint32_t kv_write_fw2(uint32_t h, uint32_t off, uint32_t* buf, uint32_t n, const char* id,
                             uint32_t target) {
    return KvapiWriteFirmware2(h, off, buf, n, id, target);
}
static uint32_t kv_read_nic_mem(uint32_t h, uint32_t space, uint32_t off, uint32_t* value,
                                const char* id) {
    return KvapiReadNicMem(h, space, off, value, id);
}
static uint32_t kv_write_nic_mem(uint32_t h, uint32_t space, uint32_t off, uint32_t value,
                                 const char* id) {
    return KvapiWriteNicMem(h, space, off, value, id);
}
static uint32_t kv_get_mgmt_config(uint32_t h, uint8_t* buf, uint32_t size) {
    return KvapiGetMgmtConfig(h, buf, size);
}
static uint32_t kv_get_asf_table(uint32_t h, _KV_ASF_TABLE* table) {
    return KvapiGetASFTable(h, table);
}
static uint32_t kv_get_svc_name(uint32_t h, char* buf, uint32_t size) {
    return KvapiGetServiceName(h, buf, size);
}
static uint32_t kv_init_diag(uint32_t h) {
    return KvapiInitDiag(h);
}
static uint32_t kv_enable_dev(uint32_t h, uint32_t v) {
    return KvapiEnableDevice(h, v);
}
static uint32_t kv_suspend_drv_ex(uint32_t h) {
    return KvapiSuspendDriverEx(h);
}
static uint32_t kv_resume_drv_ex(uint32_t h) {
    return KvapiResumeDriverEx(h);
}
static uint32_t kv_uninit_diag(uint32_t h) {
    return KvapiUnInitDiag(h);
}
static uint32_t kv_wrap_vfio_int(uint32_t h, uint32_t mode) {
    return KvapiVfioInit(h, mode);
}
static uint32_t kv_wrap_vfio_close(uint32_t h) {
    return KvapiVfioClose(h);
}
static uint32_t kv_write_ape_gpio_ex(uint32_t h, uint32_t pin, uint32_t value, const char* id) {
    return KvapiWriteAPEGpioEx(h, pin, value, id);
}

/* ---- prompts -------------------------------------------------------------- */

/* Reads standard input a byte at a time, as the line editor does, so that
 * answers and commands taken from a pipe are never swallowed by a buffer
 * the other reader cannot see. */
int GetUserInput(char* buffer, char** line) {
    fflush(stdout); /* the question is on screen before the answer is read */
    *line = nullptr;
    // The caller's buffer must hold at least 128 bytes: up to 127 characters and the terminating
    // zero. On success line points to that buffer, without the newline; when input ends before any
    // byte arrives, line stays null and the result is 12.
    size_t len = 0;
    bool any = false;
    for (;;) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        // A signal that interrupts the read is ignored unless the quit flag is set; in that case
        // the code below ends the input instead of waiting again.
        if (n < 0 && errno == EINTR && !(g_uFlags & FLAG_QUIT))
            continue;
        if (n <= 0) {
            if (!any)
                return 12;
            break;
        }
        // Set for a newline too, so an empty line counts as an answer and returns 0 with an empty
        // string. Text cut off by the end of input is likewise returned as a line.
        any = true;
        if (c == '\n')
            break;
        if (len < 127)
            buffer[len++] = c; /* the rest of an over-long line is dropped */
    }
    buffer[len] = '\0';
    *line = buffer;
    return 0;
}

// Common body of the three prompts; returns 0 or the code 12 of an ended or abandoned prompt, and
// answer is written only on 0.
static int AskV(uint32_t* answer, uint32_t level, const char* format, va_list ap) {
    char buffer[512];
    vsnprintf(buffer, sizeof(buffer), format, ap);
    // The expanded question goes out through "%s", so a percent sign that came in with an argument
    // is not taken as a format again.
    Output(level, "%s", buffer);
    if (g_uFlags & FLAG_QUIT) {
        Output(level, "\r\n");
        return 12;
    }
    // The question has been printed by now, so its buffer is reused for the answer; 512 bytes well
    // exceed the 128 GetUserInput needs.
    char* line = nullptr;
    int rc = GetUserInput(buffer, &line);
    if (rc != 0)
        return rc;
    // Checked a second time because the flag may be set while the read is waiting, and a line
    // typed before that must not count as consent.
    if (g_uFlags & FLAG_QUIT) {
        Output(level, "\r\n");
        return 12;
    }
    // Only the first character counts, and an empty line gives 0. The value is sign-extended: "y"
    // gives 0x79, while a byte 0xE9 gives 0xFFFFFFE9.
    if (answer != nullptr)
        *answer = static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(line[0])));
    return 0;
}

// Passes the character on in the case it was typed.
int scrn_response(uint32_t* answer, uint32_t level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int rc = AskV(answer, level, format, ap);
    va_end(ap);
    return rc;
}

int scrn_yes_no(uint32_t* answer, uint32_t level, const char* format, ...) {
    uint32_t c = 0;
    va_list ap;
    va_start(ap, format);
    int rc = AskV(&c, level, format, ap);
    va_end(ap);
    // Lower-case letters are raised, so callers compare with capitals only: 'y' is 0x79 - 0x61 +
    // 0x41 = 0x59, 'Y'. Other characters pass through unchanged; nothing here insists on Y or N,
    // and an empty line yields 0.
    if (rc == 0 && answer != nullptr)
        *answer = (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
    return rc;
}

// Waits for a whole line, not a single key, and discards what was typed; the result still tells
// whether the prompt was abandoned.
int scrn_dispWait(uint32_t level, const char* format, ...) {
    uint32_t ignored = 0;
    va_list ap;
    va_start(ap, format);
    int rc = AskV(&ignored, level, format, ap);
    va_end(ap);
    return rc;
}

/* ---- the record ----------------------------------------------------------- */

_HOST_GLOBALS_* global_vars(_HOST_GLOBALS_* block) {
    // The block receives addresses, not copies, so a module sees later changes to these variables
    // and its own writes reach the host.
    block->pLogFile = &g_hLogFile;
    block->pNicCount = &g_nTlvnNics;
    block->pCurSel = &g_uCurSel;
    block->pFlags = &g_uFlags;
    block->pMemRef = &g_MemRef;
    block->pReturnCode = &gReturnCode;
    block->pAppendMACAtEnd = &g_bAppendMACAtEnd;
    return block;
}

_QZ7_NVM_INTERFACE_* qz7_nvm_interface(_QZ7_NVM_INTERFACE_* r) {
    // Clearing comes first, so a member not assigned below reads as zero; done later, it would
    // wipe the pointers already stored.
    memset(r, 0, sizeof(*r));
    r->kv_get_version = kv_get_version;
    r->kv_read_fw = kv_read_fw;
    r->kv_write_fw = kv_write_fw;
    r->kv_read_nic_mem = kv_read_nic_mem;
    r->kv_write_nic_mem = kv_write_nic_mem;
    r->kv_get_mgmt_config = kv_get_mgmt_config;
    r->kv_get_asf_table = kv_get_asf_table;
    r->kv_get_svc_name = kv_get_svc_name;
    r->kv_init_diag = kv_init_diag;
    r->kv_enable_dev = kv_enable_dev;
    r->kv_suspend_drv_ex = kv_suspend_drv_ex;
    r->kv_resume_drv_ex = kv_resume_drv_ex;
    r->kv_uninit_diag = kv_uninit_diag;
    r->Output = Output;
    r->scrn_dispWait = scrn_dispWait;
    r->scrn_response = scrn_response;
    r->scrn_yes_no = scrn_yes_no;
    r->GetUserInput = GetUserInput;
    r->SetCursorColor = SetCursorColor;
    r->DebugPrint = DebugPrint;
    r->nics = g_TlvnNics;
    // Fills the block embedded in the record, so both share the lifetime of the caller's storage.
    global_vars(&r->m_global_vars);
    r->kv_read_fw2 = kv_read_fw2;
    r->kv_write_fw2 = kv_write_fw2;
    r->kv_wrap_vfio_int = kv_wrap_vfio_int;
    r->kv_wrap_vfio_close = kv_wrap_vfio_close;
    r->kv_write_ape_gpio_ex = kv_write_ape_gpio_ex;
    return r;
}
