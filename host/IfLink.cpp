/*
 * IfLink.cpp - raising a controller's host network interface before a
 * command, and putting every interface the program raised back down at
 * exit, so the host ends in the state it had.
 */
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FWUpg.h"
#include "HostGlobals.h"
#include "ResultCodes.h"

// Raises a host network interface that is down and lowers it again at exit, reading and writing
// interface flags through ioctl calls on a short-lived socket. InitInterfaceList must allocate the
// list first. SetInterfaceLogicalLink then raises an interface and records its name once the flags
// read back as up. LowerRaisedInterfaces walks those names, so it has to run before
// FreeInterfaceList drops them.
struct InterfaceName {
    char name[32];
};

static InterfaceName* g_InterfaceInfo = nullptr;
// Slots usable in g_InterfaceInfo; g_nIfStatus counts the filled ones and never exceeds this.
static uint32_t g_nIfCapacity = 0;
static uint8_t g_nIfStatus = 0;

// Returns 1 on success and 0 when the allocation fails, unlike the RC_ codes used below. An
// earlier list is discarded, together with its record of raised interfaces.
int InitInterfaceList(uint32_t entries) {
    FreeInterfaceList();
    if (entries > 255)
        entries = 255; /* the count is one byte */
    // Zero entries still allocate one slot, because calloc may return null for an empty request
    // and that would read as a failure. The capacity stays 0, so nothing is recorded in that slot.
    g_InterfaceInfo =
        static_cast<InterfaceName*>(calloc(entries ? entries : 1, sizeof(InterfaceName)));
    if (g_InterfaceInfo == nullptr)
        return 0;
    g_nIfCapacity = entries;
    return 1;
}

void FreeInterfaceList() {
    free(g_InterfaceInfo);
    g_InterfaceInfo = nullptr;
    g_nIfCapacity = 0;
    g_nIfStatus = 0;
}

uint32_t RaisedInterfaceCount() {
    return g_nIfStatus;
}

// The pointer leads into the list itself and is valid only until the list is freed or initialised
// again.
const char* RaisedInterfaceName(uint32_t index) {
    return index < g_nIfStatus ? g_InterfaceInfo[index].name : nullptr;
}

/* Remembers a raised interface once; the list has one entry per physical
 * controller, so distinct names always fit. */
static void RecordRaised(const char* name) {
    for (uint32_t i = 0; i < g_nIfStatus; i++)
        if (strcmp(g_InterfaceInfo[i].name, name) == 0)
            return;
    if (g_InterfaceInfo == nullptr || g_nIfStatus >= g_nIfCapacity) {
        DebugPrint("interface list full, %s not recorded\n", name);
        return;
    }
    snprintf(g_InterfaceInfo[g_nIfStatus].name, sizeof(g_InterfaceInfo[0].name), "%s", name);
    g_nIfStatus++;
}

static int Ioctl(int sock, unsigned long request, struct ifreq* req, const char* caller) {
    int rc = ioctl(sock, request, req);
    if (rc < 0)
        DebugPrint("%s: ioctl on %s failed\n", caller, req->ifr_name);
    return rc;
}

static void FillRequest(struct ifreq* req, const char* name) {
    memset(req, 0, sizeof(*req));
    /* the request holds the first 15 characters and a terminating zero */
    memcpy(req->ifr_name, name, strnlen(name, IFNAMSIZ - 1));
}

static int GetIfFlags(int sock, const char* name, short* flags) {
    struct ifreq req;
    FillRequest(&req, name);
    if (Ioctl(sock, SIOCGIFFLAGS, &req, "GetIfFlags") < 0)
        return RC_DRIVER_COMM;
    *flags = req.ifr_flags;
    return RC_SUCCESS;
}

// The request replaces the whole flag word, so callers pass the flags just read with only the
// wanted bits changed.
static int WriteIfFlags(int sock, const char* name, short flags, const char* caller) {
    struct ifreq req;
    FillRequest(&req, name);
    req.ifr_flags = flags;
    return Ioctl(sock, SIOCSIFFLAGS, &req, caller) < 0 ? RC_DRIVER_COMM : RC_SUCCESS;
}

static int SetIfFlags(int sock, const char* name, short bits) {
    short flags = 0;
    if (GetIfFlags(sock, name, &flags) != RC_SUCCESS)
        return RC_DRIVER_COMM;
    return WriteIfFlags(sock, name, static_cast<short>(flags | bits), "SetIfFlags");
}

static int ClrIfFlags(int sock, const char* name, short bits) {
    short flags = 0;
    if (GetIfFlags(sock, name, &flags) != RC_SUCCESS)
        return RC_DRIVER_COMM;
    return WriteIfFlags(sock, name, static_cast<short>(flags & ~bits), "ClrIfFlags");
}

// Success is judged by reading the flags back, not by the write alone. Only IFF_UP is tested,
// since the kernel decides IFF_RUNNING from the state of the link.
static int BringIfLogicallinkUp(const char* name, int sock) {
    if (SetIfFlags(sock, name, IFF_UP | IFF_RUNNING) != RC_SUCCESS)
        return RC_DRIVER_COMM;
    short flags = 0;
    if (GetIfFlags(sock, name, &flags) != RC_SUCCESS || !(flags & IFF_UP))
        return RC_DRIVER_COMM;
    return RC_SUCCESS;
}

static int BringIfLogicallinkDown(const char* name, int sock) {
    if (ClrIfFlags(sock, name, IFF_UP) != RC_SUCCESS)
        return RC_DRIVER_COMM;
    short flags = 0;
    if (GetIfFlags(sock, name, &flags) != RC_SUCCESS || (flags & IFF_UP))
        return RC_DRIVER_COMM;
    return RC_SUCCESS;
}

int SetInterfaceLogicalLink(const char* name) {
    // The datagram socket carries no traffic; it only gives the ioctl calls a descriptor to work
    // on.
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return RC_DRIVER_COMM;
    int rc = RC_SUCCESS;
    short flags = 0;
    // An interface that is already up is neither touched nor recorded, so exit leaves it up.
    if (GetIfFlags(sock, name, &flags) == RC_SUCCESS && !(flags & IFF_UP)) {
        rc = BringIfLogicallinkUp(name, sock);
        if (rc == RC_SUCCESS)
            RecordRaised(name);
    }
    close(sock);
    return rc;
}

int ClearInterfaceLogicalLink(const char* name) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return RC_DRIVER_COMM;
    int rc = RC_SUCCESS;
    short flags = 0;
    if (GetIfFlags(sock, name, &flags) == RC_SUCCESS && (flags & IFF_UP))
        rc = BringIfLogicallinkDown(name, sock);
    close(sock);
    return rc;
}

void LowerRaisedInterfaces() {
    // A failure is logged and the loop goes on, so one stubborn interface does not keep the others
    // up. Entries stay in the list, and a repeated call skips interfaces that are already down.
    for (uint32_t i = 0; i < g_nIfStatus; i++)
        if (ClearInterfaceLogicalLink(g_InterfaceInfo[i].name) != RC_SUCCESS)
            DebugPrint("could not put %s back down\n", g_InterfaceInfo[i].name);
}
