/*
 * HostServices.h - the host-services record handed by value to every module
 * call: 33 pointer-sized slots in a fixed order (library wrappers, console
 * functions, the controller array and pointers to the host globals).
 */
#ifndef HOST_SERVICES_H
#define HOST_SERVICES_H

#include <stddef.h>
#include <stdint.h>

#include "NicInfo.h"

/* Gives module code one table of function pointers and data pointers through which it calls the
   library wrappers and console functions and reaches the host's state. The typedefs fix the
   signature of each function slot, and the host fills the table through the two functions declared
   at the end. Copying the record copies only pointers, so a write through nics or m_global_vars
   changes the host's own data. The compile-time checks stop the build when a checked slot moves. */
typedef void (*PFN_KV_GET_VERSION)(uint32_t*, uint32_t*, uint32_t*);
typedef uint32_t (*PFN_KV_FW_IO)(uint32_t, uint32_t, uint32_t*, uint32_t, const char*);
typedef uint32_t (*PFN_KV_READ_NIC_MEM)(uint32_t, uint32_t, uint32_t, uint32_t*, const char*);
typedef uint32_t (*PFN_KV_WRITE_NIC_MEM)(uint32_t, uint32_t, uint32_t, uint32_t, const char*);
typedef uint32_t (*PFN_KV_GET_MGMT_CONFIG)(uint32_t, uint8_t*, uint32_t);
typedef uint32_t (*PFN_KV_GET_ASF_TABLE)(uint32_t, _KV_ASF_TABLE*);
typedef uint32_t (*PFN_KV_GET_SVC_NAME)(uint32_t, char*, uint32_t);
/* Slots 8, 10, 11, 12 and 31 share this type, so the compiler accepts a wrapper stored in the
   wrong one of them. */
typedef uint32_t (*PFN_KV_HANDLE)(uint32_t);
typedef uint32_t (*PFN_KV_HANDLE_U32)(uint32_t, uint32_t);
/* Carries no printf format attribute, unlike the direct declaration of Output, so arguments passed
   through the record are not checked against the format string. */
typedef void (*PFN_OUTPUT)(uint32_t, const char*, ...);
typedef int (*PFN_DISP_WAIT)(uint32_t, const char*, ...);
typedef int (*PFN_RESPONSE)(uint32_t*, uint32_t, const char*, ...);
typedef int (*PFN_USER_INPUT)(char*, char**);
typedef int (*PFN_CURSOR_COLOR)(uint32_t);
typedef void (*PFN_DEBUG_PRINT)(const char*, ...);
/* Differs from PFN_KV_FW_IO by a trailing uint32_t, so the two kinds of pointer are not
   interchangeable. */
typedef uint32_t (*PFN_KV_FW_IO2)(uint32_t, uint32_t, uint32_t*, uint32_t, const char*, uint32_t);
typedef uint32_t (*PFN_KV_APE_GPIO)(uint32_t, uint32_t, uint32_t, const char*);

/* Pointers to the host globals, slots 21 to 27. */
typedef struct _HOST_GLOBALS_ {
    int* pLogFile;            /* g_hLogFile */
    uint32_t* pNicCount;      /* g_nTlvnNics */
    uint32_t* pCurSel;        /* g_uCurSel */
    uint32_t* pFlags;         /* g_uFlags */
    uint32_t* pMemRef;        /* g_MemRef */
    int* pReturnCode;         /* gReturnCode */
    uint8_t* pAppendMACAtEnd; /* g_bAppendMACAtEnd */
} _HOST_GLOBALS_;

typedef struct _QZ7_NVM_INTERFACE_ {
    PFN_KV_GET_VERSION kv_get_version;         /* 0 */
    PFN_KV_FW_IO kv_read_fw;                   /* 1 */
    PFN_KV_FW_IO kv_write_fw;                  /* 2 */
    PFN_KV_READ_NIC_MEM kv_read_nic_mem;       /* 3 */
    PFN_KV_WRITE_NIC_MEM kv_write_nic_mem;     /* 4 */
    PFN_KV_GET_MGMT_CONFIG kv_get_mgmt_config; /* 5 */
    PFN_KV_GET_ASF_TABLE kv_get_asf_table;     /* 6 */
    PFN_KV_GET_SVC_NAME kv_get_svc_name;       /* 7 */
    PFN_KV_HANDLE kv_init_diag;                /* 8 */
    PFN_KV_HANDLE_U32 kv_enable_dev;           /* 9 */
    PFN_KV_HANDLE kv_suspend_drv_ex;           /* 10 */
    PFN_KV_HANDLE kv_resume_drv_ex;            /* 11 */
    PFN_KV_HANDLE kv_uninit_diag;              /* 12 */
    PFN_OUTPUT Output;                         /* 13 */
    PFN_DISP_WAIT scrn_dispWait;               /* 14 */
    PFN_RESPONSE scrn_response;                /* 15 */
    PFN_RESPONSE scrn_yes_no;                  /* 16 */
    PFN_USER_INPUT GetUserInput;               /* 17 */
    PFN_CURSOR_COLOR SetCursorColor;           /* 18 */
    PFN_DEBUG_PRINT DebugPrint;                /* 19 */
    /* Holds the array pointer's value from when the record was filled, while pNicCount points at
       the live count; a record kept across a rebuild of the list would pair the old array with the
       new count. */
    _NIC_INFO* nics;                           /* 20: g_TlvnNics */
    /* Embedded by value: seven pointers take slots 21 to 27, so an added member pushes kv_read_fw2
       off slot 28. With 8-byte pointers the block spans bytes 168 to 223. */
    _HOST_GLOBALS_ m_global_vars;              /* 21 to 27 */
    PFN_KV_FW_IO2 kv_read_fw2;                 /* 28 */
    PFN_KV_FW_IO2 kv_write_fw2;                /* 29 */
    PFN_KV_HANDLE_U32 kv_wrap_vfio_int;        /* 30 */
    PFN_KV_HANDLE kv_wrap_vfio_close;          /* 31 */
    PFN_KV_APE_GPIO kv_write_ape_gpio_ex;      /* 32 */
} _QZ7_NVM_INTERFACE_;

/* With 8-byte pointers the record is 264 bytes. Swapping two unchecked slots, such as 1 and 2,
   passes these checks, so their order must be kept by hand. */
static_assert(sizeof(_QZ7_NVM_INTERFACE_) == 33 * sizeof(void*), "33 slots");
static_assert(offsetof(_QZ7_NVM_INTERFACE_, Output) == 13 * sizeof(void*), "slot 13");
static_assert(offsetof(_QZ7_NVM_INTERFACE_, nics) == 20 * sizeof(void*), "slot 20");
static_assert(offsetof(_QZ7_NVM_INTERFACE_, m_global_vars) == 21 * sizeof(void*), "slot 21");
static_assert(offsetof(_QZ7_NVM_INTERFACE_, kv_read_fw2) == 28 * sizeof(void*), "slot 28");
static_assert(offsetof(_QZ7_NVM_INTERFACE_, kv_write_ape_gpio_ex) == 32 * sizeof(void*), "slot 32");

/* Host side: fill the record and the globals block (host/wrapper). */
_QZ7_NVM_INTERFACE_* qz7_nvm_interface(_QZ7_NVM_INTERFACE_* record);
_HOST_GLOBALS_* global_vars(_HOST_GLOBALS_* block);

#endif /* HOST_SERVICES_H */
