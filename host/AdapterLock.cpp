/*
 * AdapterLock.cpp - one command at a time on an adapter. Two processes
 * writing one NVRAM interleave their directory and checksum updates, so
 * each command holds an exclusive advisory lock (flock) on a file named by
 * the adapter's PCI address for as long as it runs. The ports of a
 * controller share its NVRAM, so the name leaves out the function number.
 * The lock files live in a directory of the running user's own: in one
 * any user could write, another user could create and hold the lock file
 * before root's first run and keep every command off the adapter.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Clock.h"
#include "HostGlobals.h"
#include "ResultCodes.h"

const char* g_szLockDir = "/run/nicflash";

static int g_lockFd = -1;
static int g_lockIndex = -1;

/* How long a second process waits for the holder: 30 steps of 100 ms. */
static const int kLockWaitSteps = 30;
static const uint32_t kLockWaitStepMs = 100;

/* Opens the lock directory, made 0700 when missing. -1 with why it is
 * refused in reason when it is not a directory (a link counts as none),
 * belongs to another user or lets group or others write to it. */
static int OpenLockDir(char* reason, size_t size) {
    if (mkdir(g_szLockDir, 0700) != 0 && errno != EEXIST) {
        snprintf(reason, size, "Cannot create the lock directory %s (%s).", g_szLockDir,
                 strerror(errno));
        return -1;
    }
    int fd = open(g_szLockDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        snprintf(reason, size, "The lock directory %s is not a directory.", g_szLockDir);
    } else if (st.st_uid != geteuid()) {
        snprintf(reason, size, "The lock directory %s is owned by user %u, not by user %u.",
                 g_szLockDir, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        snprintf(reason, size, "The lock directory %s is writable by group or others.",
                 g_szLockDir);
    } else {
        return fd;
    }
    if (fd >= 0)
        close(fd);
    return -1;
}

static int OpenLockFile(int dirFd, const _NIC_INFO& nic) {
    char name[64];
    snprintf(name, sizeof(name), "nicflash-%04x:%02x:%02x.lock", nic.adapter.pciSegment & 0xFFFFu,
             nic.family.pciBus & 0xFFu, nic.family.pciDevice & 0x1Fu);
    /* never through a link, never a FIFO */
    int fd = openat(dirFd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0600);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        errno = EINVAL;
        fd = -1;
    }
    if (fd < 0)
        DebugPrint("adapter lock: cannot open %s/%s (%d)\n", g_szLockDir, name, errno);
    return fd;
}

int AdapterLockTake(uint32_t index) {
    if (g_TlvnNics == nullptr || index >= g_nTlvnNics)
        return RC_ADAPTER_NOT_FOUND;
    if (g_lockFd >= 0 && g_lockIndex == static_cast<int>(index))
        return RC_SUCCESS;
    AdapterLockRelease();
    char reason[512];
    int dirFd = OpenLockDir(reason, sizeof(reason));
    if (dirFd < 0) {
        Output(0, "Failed to lock adapter.\r\n%s\r\n", reason);
        return RC_LOCK_ADAPTER;
    }
    int fd = OpenLockFile(dirFd, g_TlvnNics[index]);
    close(dirFd);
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
