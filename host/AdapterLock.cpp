/*
 * AdapterLock.cpp - one command at a time on an adapter. Two processes
 * writing one NVRAM interleave their directory and checksum updates, so
 * each command holds an exclusive advisory lock (flock) on a file named by
 * the adapter's PCI address for as long as it runs. The ports of a
 * controller share its NVRAM, so the name leaves out the function number.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Clock.h"
#include "HostGlobals.h"
#include "ResultCodes.h"

const char* g_szLockDir = "/run/lock";

static int g_lockFd = -1;
static int g_lockIndex = -1;

/* How long a second process waits for the holder: 30 steps of 100 ms. */
static const int kLockWaitSteps = 30;
static const uint32_t kLockWaitStepMs = 100;

static int OpenLockFile(const _NIC_INFO& nic) {
    char path[512];
    snprintf(path, sizeof(path), "%s/nicflash-%04x:%02x:%02x.lock", g_szLockDir,
             nic.adapter.pciSegment & 0xFFFFu, nic.family.pciBus & 0xFFu,
             nic.family.pciDevice & 0x1Fu);
    /* the lock directory is shared: never through a link, never a FIFO */
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        errno = EINVAL;
        fd = -1;
    }
    if (fd < 0)
        DebugPrint("adapter lock: cannot open %s (%d)\n", path, errno);
    return fd;
}

int AdapterLockTake(uint32_t index) {
    if (g_TlvnNics == nullptr || index >= g_nTlvnNics)
        return RC_ADAPTER_NOT_FOUND;
    if (g_lockFd >= 0 && g_lockIndex == static_cast<int>(index))
        return RC_SUCCESS;
    AdapterLockRelease();
    int fd = OpenLockFile(g_TlvnNics[index]);
    for (int step = 0; fd >= 0; step++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            g_lockFd = fd;
            g_lockIndex = static_cast<int>(index);
            return RC_SUCCESS;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || step >= kLockWaitSteps ||
            (g_uFlags & FLAG_QUIT))
            break;
        Qz7SleepMs(kLockWaitStepMs);
    }
    if (fd >= 0)
        close(fd);
    if (g_uFlags & FLAG_QUIT)
        return RC_CLOSE_EVENT;
    Output(0, "Failed to lock adapter.\r\n");
    return RC_LOCK_ADAPTER;
}

bool AdapterLockHeld() {
    return g_lockFd >= 0;
}

void AdapterLockRelease() {
    if (g_lockFd < 0)
        return;
    flock(g_lockFd, LOCK_UN);
    close(g_lockFd);
    g_lockFd = -1;
    g_lockIndex = -1;
}
