/*
 * UtilityFiles.cpp - the files the administrator names: the reader, the writer that replaces
 * a file whole, and the NVRAM dump; leans on Utility, Flash, the OTP dump.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Flash.h"
#include "HostGlobals.h"
#include "OtpImage.h"
#include "Qz7Module.h"
#include "Utility.h"

static int* ReturnCodeCell() {
    return gpNvm != nullptr ? gpNvm->m_global_vars.pReturnCode : nullptr;
}

/* ---- file reader ---------------------------------------------------------- */

/* Reads exactly length bytes; false on an error or an early end. */
static bool ReadAll(int fd, uint8_t* dest, uint64_t length) {
    while (length > 0) {
        ssize_t n = read(fd, dest, length > (1u << 20) ? (1u << 20) : static_cast<size_t>(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        dest += n;
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

int UtilReadFileMemAlloc(const char* path, uint32_t fileOffset, uint32_t minSize, uint32_t maxSize,
                         uint32_t* length, uint8_t** buffer, int swapWords) {
    *buffer = nullptr;
    int fd = -1;
    if (util_openInputFile(path, &fd) != RC_SUCCESS) {
        util_debug("UtilReadFileMemAlloc: cannot open %s as a regular file (%d)\n",
                   path ? path : "", errno);
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return 0;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > maxSize) {
        util_print("File size %lu is too big, max is %lu!\r\n", static_cast<unsigned long>(size),
                   static_cast<unsigned long>(maxSize));
        close(fd);
        return 0;
    }
    if (fileOffset > size || lseek(fd, fileOffset, SEEK_SET) < 0) {
        util_debug("UtilReadFileMemAlloc: offset %u is beyond %s\n", fileOffset, path);
        close(fd);
        return 0;
    }
    uint32_t loaded = static_cast<uint32_t>(size - fileOffset);
    uint64_t bufSize = static_cast<uint64_t>(loaded > minSize ? loaded : minSize) + 100;
    uint8_t* buf = bufSize <= 0xFFFFFFFFu ? static_cast<uint8_t*>(AllocWrapper(bufSize)) : nullptr;
    if (buf == nullptr) {
        LogPrnt(ReturnCodeCell(), RC_NO_MEMORY, 0,
                "UtilReadFileMemAlloc: Cannot allocate memory for size %lu\r\n",
                static_cast<unsigned long>(bufSize));
        close(fd);
        return 0;
    }
    bool ok = ReadAll(fd, buf, loaded);
    close(fd);
    if (!ok) {
        util_debug("UtilReadFileMemAlloc: reading %s failed\n", path);
        FreeWrapper(buf);
        return 0;
    }
    /* the 100 spare bytes hold the last partial word */
    if (swapWords)
        swap_buffer(reinterpret_cast<uint32_t*>(buf), (loaded + 3) / 4);
    *length = loaded;
    *buffer = buf;
    return 1;
}

/* ---- files the administrator names -------------------------------------- */

static void FileWriterFail(UtilFileWriter* w, int err) {
    if (!w->failed)
        w->error = err;
    w->failed = true;
}

/* Splits path into its directory (with the final slash) and base name. */
static bool SplitName(const char* path, char* dir, size_t dirSize, const char** base) {
    const char* slash = strrchr(path, '/');
    *base = slash != nullptr ? slash + 1 : path;
    size_t dirLength = static_cast<size_t>(*base - path);
    if (**base == 0 || dirLength >= dirSize)
        return false;
    memcpy(dir, path, dirLength);
    dir[dirLength] = 0;
    return true;
}

/* A name the writer cannot take: the message when report is set; err back
 * for errno. */
static int FileWriterRefusal(const char* path, int err, const char* why, bool report) {
    if (report)
        LogPrnt(ReturnCodeCell(), RC_CREATE_IMAGE_FILE, 0, "Failed to create file %s (%lu)!%s\r\n",
                path ? path : "", static_cast<unsigned long>(err), why);
    return err;
}

static int FileWriterOpen(UtilFileWriter* w, const char* path, bool report) {
    *w = UtilFileWriter();
    struct stat st;
    if (path == nullptr || *path == 0 || strlen(path) >= sizeof(w->path)) {
        errno = FileWriterRefusal(path, ENAMETOOLONG, "", report);
        return RC_CREATE_IMAGE_FILE;
    }
    bool exists = lstat(path, &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        if (report)
            util_print("\"%s\" is an existing directory\n", path);
        errno = EISDIR;
        return RC_CREATE_IMAGE_FILE;
    }
    if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        /* a device node, FIFO or socket is never replaced: it may be the
         * system's own (/dev/null) */
        errno = FileWriterRefusal(path, EEXIST, " It exists and is not a regular file.", report);
        return RC_CREATE_IMAGE_FILE;
    }
    char dir[sizeof(w->path)];
    const char* base = nullptr;
    if (!SplitName(path, dir, sizeof(dir), &base)) {
        errno = FileWriterRefusal(path, EISDIR, "", report);
        return RC_CREATE_IMAGE_FILE;
    }
    /* a hidden name beside the target; the base is cut to stay a valid name */
    snprintf(w->temp, sizeof(w->temp), "%s.%.200s.XXXXXX", dir, base);
    int fd = mkostemp(w->temp, O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        w->temp[0] = 0;
        errno = FileWriterRefusal(path, err, "", report);
        return RC_CREATE_IMAGE_FILE;
    }
    /* private whatever the umask: a dump holds the ASF keys in clear */
    if (fchmod(fd, 0600) != 0)
        util_debug("util_fileWriterOpen: mode of %s not set\n", w->temp);
    snprintf(w->path, sizeof(w->path), "%s", path);
    w->fd = fd;
    return RC_SUCCESS;
}

int util_fileWriterOpen(UtilFileWriter* w, const char* path) {
    return FileWriterOpen(w, path, true);
}

int util_fileWriterOpenQuiet(UtilFileWriter* w, const char* path) {
    return FileWriterOpen(w, path, false);
}

bool util_fileWriterWrite(UtilFileWriter* w, const void* data, size_t length) {
    if (w->fd < 0 || w->failed)
        return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        ssize_t n = write(w->fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            /* a short write without an error is a full file system */
            FileWriterFail(w, n < 0 ? errno : ENOSPC);
            errno = w->error;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool util_fileWriterPrintf(UtilFileWriter* w, const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    if (n < 0) {
        FileWriterFail(w, EINVAL);
        return false;
    }
    if (static_cast<size_t>(n) < sizeof(small))
        return util_fileWriterWrite(w, small, static_cast<size_t>(n));
    char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (big == nullptr) {
        FileWriterFail(w, ENOMEM);
        return false;
    }
    va_start(args, format);
    vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    bool ok = util_fileWriterWrite(w, big, static_cast<size_t>(n));
    free(big);
    return ok;
}

void util_fileWriterDiscard(UtilFileWriter* w) {
    if (w->fd >= 0)
        close(w->fd);
    w->fd = -1;
    if (w->temp[0] != 0)
        unlink(w->temp);
    w->temp[0] = 0;
}

int util_fileWriterCommit(UtilFileWriter* w) {
    if (w->fd < 0)
        return RC_WRITE_IMAGE_FILE;
    /* the file counts as written only once it is flushed and closed */
    if (!w->failed && fsync(w->fd) != 0 && errno != EINVAL && errno != EROFS)
        FileWriterFail(w, errno);
    if (close(w->fd) != 0)
        FileWriterFail(w, errno);
    w->fd = -1;
    if (w->failed) {
        LogPrnt(ReturnCodeCell(), RC_WRITE_IMAGE_FILE, 0, "Failed to write file %s (%lu)!\r\n",
                w->path, static_cast<unsigned long>(w->error));
        util_fileWriterDiscard(w);
        errno = w->error;
        return RC_WRITE_IMAGE_FILE;
    }
    if (rename(w->temp, w->path) != 0) {
        int err = errno;
        LogPrnt(ReturnCodeCell(), 50, 0, "Failed to replace file %s (%lu)!\r\n", w->path,
                static_cast<unsigned long>(err));
        util_fileWriterDiscard(w);
        errno = err;
        return 50;
    }
    w->temp[0] = 0;
    return RC_SUCCESS;
}

int util_openInputFile(const char* path, int* fd) {
    *fd = -1;
    if (path == nullptr) {
        errno = EINVAL;
        return RC_READ_IMAGE_FILE;
    }
    /* a device node is not even opened; O_NONBLOCK: a FIFO with no writer
     * (or one swapped in after the check) must not be waited on */
    struct stat st;
    if (stat(path, &st) != 0)
        return RC_READ_IMAGE_FILE;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return RC_READ_IMAGE_FILE;
    }
    int f = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f < 0)
        return RC_READ_IMAGE_FILE;
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(f);
        errno = EINVAL;
        return RC_READ_IMAGE_FILE;
    }
    int flags = fcntl(f, F_GETFL);
    if (flags < 0 || fcntl(f, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int err = errno;
        close(f);
        errno = err;
        return RC_READ_IMAGE_FILE;
    }
    *fd = f;
    return RC_SUCCESS;
}

int util_writeBin(const char* path, const void* data, uint32_t length) {
    UtilFileWriter w;
    if (util_fileWriterOpen(&w, path) != RC_SUCCESS) {
        util_print("Failed to open file %s\r\n", path);
        return 1;
    }
    uint8_t len[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                      static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
    if (util_fileWriterWrite(&w, len, 4))
        util_fileWriterWrite(&w, data, length);
    if (util_fileWriterCommit(&w) != RC_SUCCESS) {
        util_print("Failed to write file %s\r\n", path);
        return 1;
    }
    util_print("Data saved to file %s\r\n", path);
    return 0;
}

/* ---- NVRAM dump file ------------------------------------------------------ */

void util_endProgress() {
    if (util_cmdLineMode())
        util_print("\r\n");
    else
        util_print("\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b");
}

/* Makes a head on 264-byte-page flash independent of the page geometry. */
static int AdjustDumpHead(uint8_t* chunk, uint32_t bytes) {
    int at = 0;
    if (!IsATBufferedFlash(&at))
        return RC_REG_READ;
    if (!at || bytes < 20 || NvramGetBe32(chunk) != NVRAM_BOOTSTRAP_MAGIC)
        return RC_SUCCESS;
    uint32_t offset =
        static_cast<uint32_t>(FlashPhysicalToLogicalAddress(NvramGetBe32(chunk + 12)));
    chunk[12] = static_cast<uint8_t>(offset >> 24);
    chunk[13] = static_cast<uint8_t>(offset >> 16);
    chunk[14] = static_cast<uint8_t>(offset >> 8);
    chunk[15] = static_cast<uint8_t>(offset);
    uint32_t crc = ~Q5ComputeCrc32(chunk, 16, 0xFFFFFFFFu);
    for (int i = 0; i < 4; i++)
        chunk[16 + i] = static_cast<uint8_t>(crc >> (8 * i));
    return RC_SUCCESS;
}

/* The file is written in pieces of up to 1 MiB: the NVRAM is still read,
 * and the progress shown, 4096 bytes at a time. */
static const uint32_t kDumpPiece = 0x100000;

static int WritePiece(UtilFileWriter* w, const uint8_t* piece, uint32_t* fill) {
    if (*fill == 0)
        return RC_SUCCESS;
    if (!util_fileWriterWrite(w, piece, *fill)) {
        LogPrnt(ReturnCodeCell(), RC_WRITE_IMAGE_FILE, 0, "\r\nFailed to write file %s (%lu)!\r\n",
                w->path, static_cast<unsigned long>(w->error));
        return RC_WRITE_IMAGE_FILE;
    }
    *fill = 0;
    return RC_SUCCESS;
}

/* Reads one 4096-byte chunk into buf (made ready for the file). */
static int DumpReadChunk(uint32_t offset, uint32_t chunk, uint8_t* buf, bool selfboot) {
    memset(buf, 0, 4096);
    util_print("Read offset 0x%08lX ", static_cast<unsigned long>(offset));
    uint32_t st = util_nvmRead(offset, reinterpret_cast<uint32_t*>(buf), (chunk + 3) / 4);
    if (st != KV_OK) {
        LogPrnt(ReturnCodeCell(), RC_NVRAM_READ, 0,
                "\r\nDumpNvramToFile: Failed to read NVRAM (%lu)!\r\n",
                static_cast<unsigned long>(st));
        return RC_NVRAM_READ;
    }
    if (util_quitRequested())
        return RC_CLOSE_EVENT;
    util_endProgress();
    if (offset == 0) {
        int rc = AdjustDumpHead(buf, chunk);
        if (rc != RC_SUCCESS)
            return rc;
    }
    if (selfboot)
        swap_buffer(reinterpret_cast<uint32_t*>(buf), (chunk + 3) / 4);
    return RC_SUCCESS;
}

/* piece holds kDumpPiece bytes plus one 4096-byte chunk of slack. Any stop
 * before the end fails the whole dump: the caller discards the new file. */
static int DumpChunks(UtilFileWriter* w, uint32_t length, uint8_t* piece, bool selfboot) {
    uint32_t fill = 0;
    for (uint32_t offset = 0; offset < length;) {
        uint32_t chunk = length - offset < 4096 ? length - offset : 4096;
        if (util_quitRequested())
            return RC_CLOSE_EVENT;
        int rc = DumpReadChunk(offset, chunk, piece + fill, selfboot);
        if (rc != RC_SUCCESS)
            return rc;
        util_print("Write offset 0x%08lX", static_cast<unsigned long>(offset));
        fill += chunk;
        if (fill >= kDumpPiece && (rc = WritePiece(w, piece, &fill)) != RC_SUCCESS)
            return rc;
        util_endProgress();
        offset += chunk;
    }
    return WritePiece(w, piece, &fill);
}

int DumpNvramToFile(const char* path) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || path == nullptr)
        return RC_NO_SERVICES;
    /* a controller without NVRAM dumps the self-boot image its OTP holds */
    if (nic->useNVRAM == 0 && sb2_otpIsSelfbootII())
        return sb2_otpdump(path) != 0 ? 105 : RC_SUCCESS;
    UtilFileWriter w;
    int rc = util_fileWriterOpen(&w, path);
    if (rc != RC_SUCCESS)
        return rc;
    /* probed once: the dump reads every other NVRAM byte exactly once; a
     * word 0 or an image size that cannot be read ends the dump, never a
     * dump of another kind or of no bytes */
    SbNvramKind held = SB_KIND_LEGACY;
    rc = sb_nvramKind(&held);
    bool selfboot = held == SB_KIND_SW;
    uint32_t length = selfboot ? sb_NVRAM_data_size() : nic->nvramSize;
    if (rc == RC_SUCCESS && selfboot && length == 0)
        rc = RC_NVRAM_READ;
    if (rc != RC_SUCCESS) {
        util_fileWriterDiscard(&w);
        return rc;
    }
    uint32_t pieceBytes = (length < kDumpPiece ? length : kDumpPiece) + 4096;
    uint8_t* buf = static_cast<uint8_t*>(AllocWrapper(pieceBytes));
    if (buf == nullptr) {
        LogPrnt(ReturnCodeCell(), RC_NO_MEMORY, 0, "DumpNvramToFile: pBuf allocation failed!\n");
        util_fileWriterDiscard(&w);
        return RC_NO_MEMORY;
    }
    rc = DumpChunks(&w, length, buf, selfboot);
    FreeWrapper(buf);
    /* a stopped dump leaves the older file of that name as it was */
    if (rc != RC_SUCCESS) {
        util_fileWriterDiscard(&w);
        return rc;
    }
    rc = util_fileWriterCommit(&w);
    if (rc != RC_SUCCESS)
        return rc;
    util_print("Save complete! size=0x%08lX\r\n", static_cast<unsigned long>(length));
    return RC_SUCCESS;
}
