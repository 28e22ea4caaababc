/*
 * kvsim.cpp - the entry points of the simulated management library
 * libtlvn_kvapi.so.6. Each call finds its controller on the bench, checks
 * what a real library checks (initialised, diagnostic access open, the
 * range asked for), applies the bench's faults and answers; every call is
 * recorded in the bench's call log.
 */
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "kvsim_test.h"
#include "sim.h"
#include "tlvn_kvapi.h"

namespace kvsim {

namespace {

// Offsets are checked against this and not against the part's size: on a 0x80000-byte part, offset
// 0x80000 is accepted and lands on byte 0.
constexpr uint32_t kAddressSpace = 0x1000000; /* the NVRAM interface's 24 address bits */

// Owned here: created on first use by TheBench() and deleted by kvsim_reset(), after which a
// Controller pointer taken from it is dead.
Bench* g_bench = nullptr;
// Successful KvapiInitializeEx calls not yet matched by KvapiUninitialize. At zero, Lookup()
// refuses every handle.
uint32_t g_initCount = 0;
bool g_errorShown = false;

// Loads the bench on first use, whichever entry point comes first, so calls that need no
// initialisation find it too. The pointer is set before LoadBench() runs, so a nested call during
// loading gets the same object and does not start a second load.
Bench& TheBench() {
    if (g_bench == nullptr) {
        g_bench = new Bench;
        LoadBench(*g_bench);
    }
    return *g_bench;
}

/* Records one call in the call log when it returns. */
class Call {
  public:
    // The offset and words slots also carry other arguments: KvapiInitializeEx passes its mode as
    // the offset, KvapiWriteAPEGpioEx its pin and value. Handle 0 stands for a call that names no
    // controller.
    Call(const char* function, uint32_t handle, uint32_t offset = 0, uint32_t words = 0) {
        rec_.function = function;
        rec_.handle = handle;
        rec_.offset = offset;
        rec_.words = words;
    }
    // Runs after the return expression has stored the status. The NVRAM counters are read at this
    // point as well, so they already include the call being logged: a controller's first accepted
    // read logs nvram_reads as 1.
    ~Call() { LogCall(TheBench(), rec_); }
    // Hands the status back unchanged, so "return call(st)" records and returns in one step. A
    // plain return would leave the log line without the real status.
    uint32_t operator()(uint32_t status) {
        rec_.status = status;
        return status;
    }
    void Space(uint32_t s) { rec_.space = int(s); }
    void Target(uint32_t t) { rec_.target = int(t); }

  private:
    CallRecord rec_;
};

// Does not look at g_initCount, which lets the test hooks inspect a controller before
// initialisation and after the last uninitialise. The bench keeps ownership of the result.
Controller* Find(uint32_t handle) {
    for (auto& c : TheBench().controllers)
        if (c->handle == handle)
            return c.get();
    return nullptr;
}

/* The checks every controller call shares: initialised, known handle. */
uint32_t Lookup(uint32_t handle, Controller** out) {
    *out = nullptr;
    // Tested before the handle, so an unknown handle on an uninitialised library answers
    // KV_ERR_NOT_INIT.
    if (g_initCount == 0)
        return KV_ERR_NOT_INIT;
    *out = Find(handle);
    return *out ? KV_OK : KV_ERR_NO_DEVICE;
}

/* Memory calls need diagnostic access as well. */
uint32_t LookupDiag(uint32_t handle, Controller** out) {
    // With KV_ERR_NOT_OPEN the controller pointer is still filled in; callers have to go by the
    // status, not by the pointer.
    uint32_t st = Lookup(handle, out);
    if (st != KV_OK)
        return st;
    return (*out)->diagOpen ? KV_OK : KV_ERR_NOT_OPEN;
}

// Cuts text that is too long and always terminates it: a 16-byte field takes at most 15
// characters. The size must be at least 1, since size - 1 is unsigned and would wrap at 0.
void CopyText(char* dst, size_t size, const std::string& text) {
    size_t n = std::min(size - 1, text.size());
    memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

// Subtracts instead of forming start + len, which could overflow. With start 0x100 and len 8,
// 0x107 is covered and 0x108 is not.
bool Covers(uint32_t start, uint32_t len, uint32_t at) {
    return at >= start && at - start < len;
}

/* A fault set at a byte offset hits every call whose range covers that
 * offset, before or after the wrap. */
bool HitsOffset(const Controller& c, uint32_t offset, uint32_t len, uint32_t at) {
    // Compares the offsets as the caller gave them, before the wrap is considered.
    if (Covers(offset, len, at))
        return true;
    // The mask works as a modulo only while the part's size is a power of two; CopyOut(),
    // WriteTop() and NvramWrite() rely on the same rule.
    uint32_t mask = c.nvramSize - 1;
    // Walks the range word by word, folding each address into the part. On a 0x80000-byte part, an
    // 8-byte call at 0x7FFFC hits a fault at 0: its second word is at 0x80000, which folds to 0.
    // Steps of 4 suffice because CheckNvramRange() has insisted on aligned whole words.
    for (uint32_t i = 0; i < len; i += 4)
        if (Covers((offset + i) & mask, 4, at & mask))
            return true;
    return false;
}

uint32_t CheckNvramRange(const Controller& c, uint32_t offset, const void* buffer, uint32_t words) {
    // Comes first because the wrapping arithmetic in the callers has no meaning for a part of size
    // 0.
    if (c.nvramSize == 0)
        return KV_ERR_UNSUPPORTED;
    if (buffer == nullptr || words == 0 || offset % 4 != 0)
        return KV_ERR_BAD_PARAM;
    // Dividing the room left avoids overflow in words * 4. At offset 0xFFFFFC one word fits and
    // two are refused; once this passes, words * 4 is at most 0x1000000 and callers may compute it
    // freely.
    if (offset >= kAddressSpace || words > (kAddressSpace - offset) / 4)
        return KV_ERR_BAD_PARAM;
    if (InBitBangMode(c))
        return KV_ERR_IO; /* the host drives the lines itself */
    return KV_OK;
}

/* Copies len bytes of the part from offset, wrapping at the part's end as
 * the address lines do. */
bool CopyOut(Controller& c, uint32_t offset, uint8_t* out, uint32_t len) {
    // Each pass copies up to the part's end, then goes on from its start. On a 0x80000-byte part,
    // 8 bytes from 0x7FFFC become 4 bytes at 0x7FFFC and 4 at 0. If a later pass fails, the
    // earlier bytes are already in the buffer.
    while (len > 0) {
        uint32_t at = offset & (c.nvramSize - 1);
        uint32_t run = std::min(len, c.nvramSize - at);
        if (!PartRead(c, at, out, run))
            return false;
        out += run;
        offset += run;
        len -= run;
    }
    return true;
}

uint32_t NvramRead(Controller& c, uint32_t offset, uint32_t* buffer, uint32_t words) {
    uint32_t st = CheckNvramRange(c, offset, buffer, words);
    if (st != KV_OK)
        return st;
    // Counted after the range check, so a refused request does not shift the number a
    // call-numbered fault waits for. The count rises before the comparison: readFailCall 1 hits
    // the first accepted read, and 0 means no such fault.
    c.nvReadCalls++;
    const Faults& f = c.faults;
    if (f.readFailCall != 0 && c.nvReadCalls == f.readFailCall)
        return KV_ERR_IO;
    if (f.readFailAtSet && HitsOffset(c, offset, words * 4, f.readFailAt))
        return KV_ERR_IO;
    if (!CopyOut(c, offset, reinterpret_cast<uint8_t*>(buffer), words * 4))
        return KV_ERR_IO;
    // Has to follow CopyOut(), which would otherwise overwrite the overlaid bytes. It gets the
    // offset before wrapping, because the co-processor window is compared with the full address.
    CoprocOverlayRead(c, offset, reinterpret_cast<uint8_t*>(buffer), words * 4);
    return KV_OK;
}

/* The highest logical byte a write of len bytes from offset reaches, plus
 * one: the part's end once the write wraps or covers the whole part. */
uint32_t WriteTop(const Controller& c, uint32_t offset, uint32_t len) {
    // Examples on a 0x80000-byte part: 8 bytes at 0x100 give 0x108; 0x20 bytes at 0x7FFF0 wrap and
    // give 0x80000, although their last byte lands at 0xF.
    uint32_t at = offset & (c.nvramSize - 1);
    return len >= c.nvramSize - at ? c.nvramSize : at + len;
}

uint32_t NvramWrite(Controller& c, uint32_t offset, const uint32_t* buffer, uint32_t words) {
    uint32_t st = CheckNvramRange(c, offset, buffer, words);
    if (st != KV_OK)
        return st;
    // Writes refused below for protection or by a fault count too; requests that fail the range
    // check do not.
    c.nvWriteCalls++;
    /* the operator's interrupt arrives while this write is in flight: the
     * write itself still completes, as it would on the part */
    if (c.faults.signalWriteCall != 0 && c.nvWriteCalls == c.faults.signalWriteCall)
        raise(SIGINT);
    // Protection is judged before the injected I/O faults, so a call that meets both answers
    // KV_ERR_WRITE_PROTECT.
    const Faults& f = c.faults;
    if (f.writeProtect || (c.flash && c.flash->ArrayProtected()))
        return KV_ERR_WRITE_PROTECT;
    /* the lock-out is a boundary: the call's highest word decides */
    if (LockedOut(c, 0, WriteTop(c, offset, words * 4)))
        return KV_ERR_WRITE_PROTECT;
    // The I/O faults return before the part is touched, so a write they hit leaves the contents
    // unchanged.
    if (f.writeFailCall != 0 && c.nvWriteCalls == f.writeFailCall)
        return KV_ERR_IO;
    if (f.writeFailAtSet && HitsOffset(c, offset, words * 4, f.writeFailAt))
        return KV_ERR_IO;
    const uint8_t* in = reinterpret_cast<const uint8_t*>(buffer);
    uint32_t len = words * 4;
    /* A write longer than the part wraps onto itself; only the last pass
     * over each byte stays, as on the part. */
    if (len > c.nvramSize) {
        // Drops the leading bytes that the wrap would overwrite anyway. Writing 0x80010 bytes from
        // 0 to a 0x80000-byte part skips 0x10: the input and the offset both move on by 0x10, and
        // exactly one part's worth remains.
        uint32_t skip = len - c.nvramSize;
        in += skip;
        offset += skip;
        len = c.nvramSize;
    }
    // After the trimming the range wraps at most once, so two pieces are enough: the first from
    // here to the part's end, the rest from byte 0.
    uint32_t at = offset & (c.nvramSize - 1);
    uint32_t first = std::min(len, c.nvramSize - at);
    std::vector<uint8_t> old; /* kept only for a write that wraps */
    if (first < len) {
        old.resize(first);
        // The old tail must be read before the first piece is written, or there would be nothing
        // to restore when the second piece fails.
        if (!PartRead(c, at, old.data(), first))
            return KV_ERR_IO;
    }
    if (!PartWrite(c, at, in, first))
        return KV_ERR_IO;
    if (first < len && !PartWrite(c, 0, in + first, len - first)) {
        PartWrite(c, at, old.data(), first); /* a failed call changes nothing */
        return KV_ERR_IO;
    }
    return KV_OK;
}

// Unlike the NVRAM, the OTP does not wrap: a range past its end is refused. With an empty OTP even
// offset 0 is refused by the first size test, which also keeps the subtraction after it from going
// below zero.
uint32_t CheckOtpRange(const Controller& c, uint32_t offset, const void* buffer, uint32_t words) {
    if (buffer == nullptr || words == 0 || offset % 4 != 0)
        return KV_ERR_BAD_PARAM;
    if (offset >= c.otp.size() || words > (c.otp.size() - offset) / 4)
        return KV_ERR_BAD_PARAM;
    return KV_OK;
}

// The flag tells a fault at offset 0 from no fault at all. This overload takes its length in
// words, the three-argument one in bytes.
bool Covers(bool set, uint32_t at, uint32_t offset, uint32_t words) {
    return set && at >= offset && at - offset < words * 4;
}

uint32_t OtpRead(Controller& c, uint32_t offset, uint32_t* buffer, uint32_t words) {
    uint32_t st = CheckOtpRange(c, offset, buffer, words);
    if (st != KV_OK)
        return st;
    if (Covers(c.faults.otpReadFailAtSet, c.faults.otpReadFailAt, offset, words))
        return KV_ERR_IO;
    memcpy(buffer, c.otp.data() + offset, words * 4);
    return KV_OK;
}

// Copies through memcpy because the OTP is held as bytes, which may not be read through a uint32_t
// pointer. The word is in host byte order, like the caller's buffer.
uint32_t OtpWordAt(const Controller& c, uint32_t offset) {
    uint32_t w;
    memcpy(&w, c.otp.data() + offset, 4);
    return w;
}

// An offset without an entry yields 0, so no bit is affected. Lookups use word-aligned offsets, so
// an entry under another key has no effect.
uint32_t MaskAt(const std::map<uint32_t, uint32_t>& masks, uint32_t offset) {
    auto it = masks.find(offset);
    return it == masks.end() ? 0 : it->second;
}

/* OTP bits can only be programmed from 0 to 1. In the default mode a write
 * that would clear a programmed bit is refused as a whole before anything
 * is burnt; in "or" mode, as the part itself behaves, 0 bits of a write
 * leave the OTP as it was. Weak bits never program; failing bits make the
 * write answer 7 with nothing burnt. */
uint32_t OtpWrite(Controller& c, uint32_t offset, const uint32_t* buffer, uint32_t words) {
    uint32_t st = CheckOtpRange(c, offset, buffer, words);
    if (st != KV_OK)
        return st;
    // Counted before the faults are tested, so a write that a fault stops uses up a number as
    // well.
    c.otpWriteCalls++;
    const Faults& f = c.faults;
    if (Covers(f.otpWriteFailAtSet, f.otpWriteFailAt, offset, words) ||
        (f.otpWriteFailCall != 0 && c.otpWriteCalls == f.otpWriteFailCall))
        return KV_ERR_IO;
    // New words are collected here first, so a refusal at a later word returns with the earlier
    // ones still unburnt.
    std::vector<uint32_t> next(words);
    for (uint32_t i = 0; i < words; i++) {
        uint32_t at = offset + 4 * i;
        uint32_t cur = OtpWordAt(c, at);
        // A bit that is 1 now and 0 in the request trips this: current 0x0F with request 0x0E
        // leaves 0x01, and the whole call is refused. In "or" mode the same request passes and the
        // word stays 0x0F.
        if (!c.otpWriteOr && (cur & ~buffer[i]) != 0)
            return KV_ERR_WRITE_PROTECT;
        // Concerns just the bits that would go from 0 to 1; a failing bit that is already
        // programmed does not stop the write.
        if ((buffer[i] & ~cur & MaskAt(f.otpFailBits, at)) != 0)
            return KV_ERR_IO;
        // With current 0x1, request 0x7 and weak bit 0x4 the result is 0x3. The call still
        // succeeds, so the missing bit shows only when the OTP is read back.
        next[i] = cur | (buffer[i] & ~MaskAt(f.otpWeakBits, at));
    }
    // Kept so that the copy in memory can be put back if PersistOtp() fails; otherwise later reads
    // would return bits from a write that was reported as failed.
    std::vector<uint8_t> old(c.otp.begin() + offset, c.otp.begin() + offset + words * 4);
    memcpy(c.otp.data() + offset, next.data(), words * 4);
    if (PersistOtp(c, offset, words * 4))
        return KV_OK;
    std::copy(old.begin(), old.end(), c.otp.begin() + offset);
    return KV_ERR_IO;
}

void FillAdapter(const Controller& c, _KV_ADAPTER_INFO_EX* info) {
    // Clears the caller's version along with the rest, so the version has to be checked before
    // this function is called, as KvapiGetPhyNic does.
    memset(info, 0, sizeof(*info));
    info->version = KV_ADAPTER_INFO_VERSION;
    info->flags = c.flags;
    info->adapterKind = c.kind;
    info->handle = c.handle;
    CopyText(info->name, sizeof(info->name), c.name);
    // Needs the driver and the link together, while the driver texts below depend on the driver
    // alone: with the link down this reads 0 and the name and version are still filled in.
    info->driverPresent = c.driverPresent && c.linkUp ? 1 : 0;
    CopyText(info->macText, sizeof(info->macText), c.mac);
    if (c.driverPresent) {
        CopyText(info->driverVersion, sizeof(info->driverVersion), c.driverVersion);
        CopyText(info->driverName, sizeof(info->driverName), c.driverName);
    }
    info->vendorId = c.vendorId;
    info->deviceId = c.deviceId;
    info->subVendorId = c.subVendorId;
    info->subsystemId = c.subsystemId;
    info->pciBus = c.bus;
    info->pciDevice = c.device;
    info->notPrimary = c.notPrimary;
    info->hostWord = c.hostWord;
    info->revision2 = c.revision2;
    info->deviceKind = c.deviceKind;
    info->chipRevision = c.chipRevision;
    CopyText(info->ifName, sizeof(info->ifName), c.ifname);
    info->pciSegment = c.segment;
}

void FillFamily(const Controller& c, _NIC_FAMILY_INFO* info) {
    memset(info, 0, sizeof(*info));
    info->version = KV_FAMILY_INFO_VERSION;
    info->pciBus = c.bus;
    info->pciDevice = c.device;
    info->pciFunction = c.function;
    info->vendorId = c.vendorId;
    info->deviceId = c.deviceId;
    info->subVendorId = c.subVendorId;
    info->subsystemId = c.subsystemId;
    info->busType = c.busType;
    info->mediaType = c.mediaType;
    info->bondId = c.libBondId;
    info->portIndex = c.function;
}

} // namespace

/* Byte-level NVRAM access for the management calls: whole words are read
 * and written underneath, so faults and protection apply as to any call. */
uint32_t NvReadBytes(Controller& c, uint32_t offset, uint8_t* out, uint32_t len) {
    // An empty request succeeds without reaching NvramRead(), so it is neither counted nor hit by
    // a fault.
    if (len == 0)
        return KV_OK;
    uint32_t first = offset & ~3u;
    // Rounds the range out to whole words. For 5 bytes at 0x7E, first is 0x7C and words is (2 + 5
    // + 3) / 4 = 2; the bytes wanted then start at index 2 of the buffer.
    uint32_t words = (offset + len - first + 3) / 4;
    std::vector<uint32_t> buf(words);
    uint32_t st = NvramRead(c, first, buf.data(), words);
    // On failure the caller's bytes are left as they were.
    if (st == KV_OK)
        memcpy(out, reinterpret_cast<uint8_t*>(buf.data()) + (offset - first), len);
    return st;
}

uint32_t NvWriteBytes(Controller& c, uint32_t offset, const uint8_t* in, uint32_t len) {
    if (len == 0)
        return KV_OK;
    uint32_t first = offset & ~3u;
    uint32_t words = (offset + len - first + 3) / 4;
    std::vector<uint32_t> buf(words);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(buf.data());
    // Fetches the bytes that share the first and last words, so that they are written back
    // unchanged. It uses CopyOut() and not NvramRead(), so this inner read neither advances the
    // read count nor meets a read fault; to the faults the operation is a single write.
    if (!CopyOut(c, first, bytes, words * 4))
        return KV_ERR_IO;
    memcpy(bytes + (offset - first), in, len);
    return NvramWrite(c, first, buf.data(), words);
}

/* Management configuration calls live in mgmt.cpp. */
uint32_t LookupForMgmt(uint32_t handle, Controller** out) {
    // Gives other source files a way to the check in the unnamed namespace. Diagnostic access is
    // not required on this path.
    return Lookup(handle, out);
}
Bench& CurrentBench() {
    return TheBench();
}

} // namespace kvsim

using namespace kvsim;

extern "C" {

void KvapiGetVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
    Call call("KvapiGetVersion", 0);
    Bench& b = TheBench();
    // Works before initialisation, and a null pointer just skips its number. With no return value,
    // the status goes to the log alone.
    if (major)
        *major = b.versionMajor;
    if (minor)
        *minor = b.versionMinor;
    if (build)
        *build = b.versionBuild;
    call(KV_OK);
}

uint32_t KvapiInitializeEx(uint32_t mode) {
    Call call("KvapiInitializeEx", 0, mode);
    Bench& b = TheBench();
    // A bench that failed to load leaves the count at zero, so calls that need initialisation keep
    // failing. The message is printed once until kvsim_reset(), while the status comes back on
    // each attempt.
    if (!b.error.empty()) {
        if (!g_errorShown)
            fprintf(stderr, "kvsim: %s\n", b.error.c_str());
        g_errorShown = true;
        return call(KV_ERR_GENERIC);
    }
    if (b.initStatus != 0)
        return call(b.initStatus);
    // Failed attempts return earlier and need no matching KvapiUninitialize.
    g_initCount++;
    return call(KV_OK);
}

uint32_t KvapiIsInitialized(void) {
    Call call("KvapiIsInitialized", 0);
    return call(g_initCount > 0 ? KV_OK : KV_ERR_NOT_INIT);
}

/* Initialisations are counted; the last matching call closes every
 * diagnostic access that is still open. */
uint32_t KvapiUninitialize(void) {
    Call call("KvapiUninitialize", 0);
    if (g_initCount == 0)
        return call(KV_ERR_NOT_INIT);
    // Just the diagnostic flag is dropped; a suspended driver stays suspended and the APE GPIO
    // levels stay set.
    if (--g_initCount == 0)
        for (auto& c : TheBench().controllers)
            c->diagOpen = false;
    return call(KV_OK);
}

uint32_t KvapiGetNumPhyNicEx(uint32_t* count) {
    Call call("KvapiGetNumPhyNicEx", 0);
    if (g_initCount == 0)
        return call(KV_ERR_NOT_INIT);
    if (count == nullptr)
        return call(KV_ERR_BAD_PARAM);
    *count = uint32_t(TheBench().controllers.size());
    return call(KV_OK);
}

uint32_t KvapiGetAllPhyNicHandles(uint32_t* handles, uint32_t count) {
    Call call("KvapiGetAllPhyNicHandles", 0, 0, count);
    if (g_initCount == 0)
        return call(KV_ERR_NOT_INIT);
    const auto& ctls = TheBench().controllers;
    // A list that is too short is refused before a handle is stored. A longer one is fine, and its
    // surplus entries are not touched.
    if (handles == nullptr || count < ctls.size())
        return call(KV_ERR_BAD_PARAM);
    for (size_t i = 0; i < ctls.size(); i++)
        handles[i] = ctls[i]->handle;
    return call(KV_OK);
}

uint32_t KvapiGetPhyNic(uint32_t handle, _KV_ADAPTER_INFO_EX* info) {
    Call call("KvapiGetPhyNic", handle);
    Controller* c;
    uint32_t st = Lookup(handle, &c);
    if (st != KV_OK)
        return call(st);
    // The caller must set the version beforehand. A higher one is accepted too, but FillAdapter()
    // fills and reports the layout known here.
    if (info == nullptr || info->version < KV_ADAPTER_INFO_VERSION)
        return call(KV_ERR_BAD_PARAM);
    FillAdapter(*c, info);
    return call(KV_OK);
}

uint32_t KvapiGetTLVNNicInfoEx(uint32_t handle, _NIC_FAMILY_INFO* info) {
    Call call("KvapiGetTLVNNicInfoEx", handle);
    Controller* c;
    uint32_t st = Lookup(handle, &c);
    if (st != KV_OK)
        return call(st);
    if (info == nullptr || info->version < KV_FAMILY_INFO_VERSION)
        return call(KV_ERR_BAD_PARAM);
    /* 20 still fills the record: some fields were not available */
    if (c->familyStatus != KV_OK && c->familyStatus != KV_ERR_PARTIAL_INFO)
        return call(c->familyStatus);
    // Reached for full and for partial information, so a caller that gets KV_ERR_PARTIAL_INFO
    // still has a record to read.
    FillFamily(*c, info);
    return call(c->familyStatus);
}

uint32_t KvapiGetServiceName(uint32_t handle, char* buffer, uint32_t size) {
    Call call("KvapiGetServiceName", handle, 0, size);
    Controller* c;
    uint32_t st = Lookup(handle, &c);
    if (st != KV_OK)
        return call(st);
    if (buffer == nullptr || size == 0)
        return call(KV_ERR_BAD_PARAM);
    // The size includes the terminator: "eth0" needs 5 bytes. The refusal comes before CopyText(),
    // which would shorten the name without a sign.
    if (c->ifname.size() >= size)
        return call(KV_ERR_TOO_BIG);
    CopyText(buffer, size, c->ifname);
    return call(KV_OK);
}

uint32_t KvapiGetHandleByServiceName(const char* name, uint32_t* handle) {
    Call call("KvapiGetHandleByServiceName", 0);
    if (g_initCount == 0)
        return call(KV_ERR_NOT_INIT);
    if (name == nullptr || handle == nullptr)
        return call(KV_ERR_BAD_PARAM);
    for (auto& c : TheBench().controllers) {
        // The empty test keeps a controller without an interface from matching an empty name. With
        // duplicate names, the first in bench order wins.
        if (!c->ifname.empty() && c->ifname == name) {
            *handle = c->handle;
            return call(KV_OK);
        }
    }
    return call(KV_ERR_NO_DEVICE);
}

uint32_t KvapiRetrieveLinkStatusEx(uint32_t handle, _KV_LINK_STATUS* status) {
    Call call("KvapiRetrieveLinkStatusEx", handle);
    Controller* c;
    uint32_t st = Lookup(handle, &c);
    if (st != KV_OK)
        return call(st);
    // The version must match exactly here, whereas the two information calls also take a higher
    // one.
    if (status == nullptr || status->version != KV_LINK_STATUS_VERSION)
        return call(KV_ERR_BAD_PARAM);
    if (c->linkStatusAnswer != KV_OK && c->linkStatusAnswer != KV_ERR_PARTIAL_INFO)
        return call(c->linkStatusAnswer);
    memset(status, 0, sizeof(*status));
    status->version = KV_LINK_STATUS_VERSION;
    /* with 20 the library could not tell the link state */
    if (c->linkStatusAnswer == KV_OK)
        status->linkUp = c->driverPresent && c->linkUp ? 1 : 0;
    return call(c->linkStatusAnswer);
}

uint32_t KvapiInitDiag(uint32_t handle) {
    Call call("KvapiInitDiag", handle);
    Controller* c;
    uint32_t st = Lookup(handle, &c);
    if (st != KV_OK)
        return call(st);
    if (c->faults.initDiagStatus != 0)
        return call(c->faults.initDiagStatus);
    // A flag, not a count: opening twice is undone by one KvapiUnInitDiag.
    c->diagOpen = true;
    return call(KV_OK);
}

uint32_t KvapiUnInitDiag(uint32_t handle) {
    Call call("KvapiUnInitDiag", handle);
    Controller* c;
    // Closing an access that is not open answers KV_ERR_NOT_OPEN, unlike opening twice, which
    // succeeds.
    uint32_t st = LookupDiag(handle, &c);
    if (st != KV_OK)
        return call(st);
    c->diagOpen = false;
    return call(KV_OK);
}

uint32_t KvapiSuspendDriverEx(uint32_t handle) {
    Call call("KvapiSuspendDriverEx", handle);
    Controller* c;
    uint32_t st = Lookup(handle, &c);
    if (st != KV_OK)
        return call(st);
    // The bench's status takes precedence over the driver check, and the suspended flag stays as
    // it was when either one stops the call.
    if (c->faults.suspendStatus != 0)
        return call(c->faults.suspendStatus);
    if (!c->driverPresent)
        return call(KV_ERR_GENERIC); /* no driver to suspend */
    c->suspended = true;
    return call(KV_OK);
}

uint32_t KvapiResumeDriverEx(uint32_t handle) {
    Call call("KvapiResumeDriverEx", handle);
    Controller* c;
    uint32_t st = Lookup(handle, &c);
    if (st != KV_OK)
        return call(st);
    if (c->faults.resumeStatus != 0)
        return call(c->faults.resumeStatus);
    if (!c->driverPresent)
        return call(KV_ERR_GENERIC);
    // Succeeds also when the driver was not suspended.
    c->suspended = false;
    return call(KV_OK);
}

uint32_t KvapiEnableDevice(uint32_t handle, uint32_t enable) {
    Call call("KvapiEnableDevice", handle, enable);
    Controller* c;
    // Checks the handle and logs the request; no controller state changes.
    return call(Lookup(handle, &c));
}

uint32_t KvapiVfioInit(uint32_t handle, uint32_t mode) {
    Call call("KvapiVfioInit", handle, mode);
    Controller* c;
    uint32_t st = Lookup(handle, &c);
    if (st != KV_OK)
        return call(st);
    // Nothing is remembered, so KvapiVfioClose answers the same whether or not this was called
    // first.
    return call(c->vfio ? KV_OK : KV_ERR_UNSUPPORTED);
}

uint32_t KvapiVfioClose(uint32_t handle) {
    Call call("KvapiVfioClose", handle);
    Controller* c;
    uint32_t st = Lookup(handle, &c);
    if (st != KV_OK)
        return call(st);
    return call(c->vfio ? KV_OK : KV_ERR_UNSUPPORTED);
}

uint32_t KvapiReadFirmware(uint32_t handle, uint32_t offset, uint32_t* buffer, uint32_t words,
                           const char*) {
    Call call("KvapiReadFirmware", handle, offset, words);
    Controller* c;
    uint32_t st = LookupDiag(handle, &c);
    if (st != KV_OK)
        return call(st);
    // The unnamed string argument is ignored. Buffer words hold the part's bytes in address order,
    // with no swapping.
    return call(NvramRead(*c, offset, buffer, words));
}

uint32_t KvapiWriteFirmware(uint32_t handle, uint32_t offset, uint32_t* buffer, uint32_t words,
                            const char*) {
    Call call("KvapiWriteFirmware", handle, offset, words);
    Controller* c;
    uint32_t st = LookupDiag(handle, &c);
    if (st != KV_OK)
        return call(st);
    return call(NvramWrite(*c, offset, buffer, words));
}

/* Target 2 is the OTP; 0 the NVRAM as through the first pair. */
uint32_t KvapiReadFirmware2(uint32_t handle, uint32_t offset, uint32_t* buffer, uint32_t words,
                            const char*, uint32_t target) {
    Call call("KvapiReadFirmware2", handle, offset, words);
    call.Target(target);
    Controller* c;
    uint32_t st = LookupDiag(handle, &c);
    if (st != KV_OK)
        return call(st);
    // The OTP has its own offsets, starting at 0, and its own faults; it does not go through the
    // bit-bang check that NVRAM calls meet.
    if (target == KV_TARGET_OTP)
        return call(OtpRead(*c, offset, buffer, words));
    if (target == 0)
        return call(NvramRead(*c, offset, buffer, words));
    return call(KV_ERR_BAD_PARAM);
}

uint32_t KvapiWriteFirmware2(uint32_t handle, uint32_t offset, uint32_t* buffer, uint32_t words,
                             const char*, uint32_t target) {
    Call call("KvapiWriteFirmware2", handle, offset, words);
    call.Target(target);
    Controller* c;
    uint32_t st = LookupDiag(handle, &c);
    if (st != KV_OK)
        return call(st);
    if (target == KV_TARGET_OTP)
        return call(OtpWrite(*c, offset, buffer, words));
    if (target == 0)
        return call(NvramWrite(*c, offset, buffer, words));
    return call(KV_ERR_BAD_PARAM);
}

uint32_t KvapiReadNicMem(uint32_t handle, uint32_t space, uint32_t offset, uint32_t* value,
                         const char*) {
    Call call("KvapiReadNicMem", handle, offset, 1);
    call.Space(space);
    Controller* c;
    /* configuration space is readable through the host at any time, as for
     * the partner-port checks on functions without diagnostic access */
    uint32_t st = space == KV_SPACE_PCI_CONFIG ? Lookup(handle, &c) : LookupDiag(handle, &c);
    if (st != KV_OK)
        return call(st);
    if (value == nullptr)
        return call(KV_ERR_BAD_PARAM);
    if (space == KV_SPACE_REGISTERS)
        return call(RegRead(*c, offset, value));
    if (space == KV_SPACE_PCI_CONFIG)
        return call(PciConfigRead(*c, offset, value));
    return call(KV_ERR_BAD_PARAM);
}

uint32_t KvapiWriteNicMem(uint32_t handle, uint32_t space, uint32_t offset, uint32_t value,
                          const char*) {
    Call call("KvapiWriteNicMem", handle, offset, 1);
    call.Space(space);
    Controller* c;
    uint32_t st = LookupDiag(handle, &c);
    if (st != KV_OK)
        return call(st);
    // Register writes can change what later calls do: once bit-bang mode is set this way, the
    // firmware calls answer KV_ERR_IO until it is cleared.
    if (space == KV_SPACE_REGISTERS)
        return call(RegWrite(*c, offset, value));
    if (space == KV_SPACE_PCI_CONFIG)
        return call(PciConfigWrite(*c, offset, value));
    return call(KV_ERR_BAD_PARAM);
}

uint32_t KvapiWriteAPEGpioEx(uint32_t handle, uint32_t pin, uint32_t value, const char*) {
    Call call("KvapiWriteAPEGpioEx", handle, pin, value);
    Controller* c;
    uint32_t st = LookupDiag(handle, &c);
    if (st != KV_OK)
        return call(st);
    // Shifting a 32-bit value by 32 or more is undefined, so higher pins are refused before the
    // shift.
    if (pin > 31)
        return call(KV_ERR_BAD_PARAM);
    // Any nonzero value sets the pin. Pin 4 gives 0x10, the bit that CoprocOverlayRead() tests
    // before it lays the co-processor flash over NVRAM reads.
    c->apeGpio = value ? (c->apeGpio | 1u << pin) : (c->apeGpio & ~(1u << pin));
    return call(KV_OK);
}

} // extern "C"

/* Test hooks (kvsim_test.h). */

void kvsim_reset() {
    // Frees the controllers with the bench; the next call loads a new one through TheBench(). The
    // log file is held outside the bench, so it needs the separate close below.
    delete g_bench;
    g_bench = nullptr;
    g_initCount = 0;
    g_errorShown = false;
    CloseCallLog();
}

std::string kvsim_bench_error() {
    // Loads the bench if that has not happened yet. An empty text is what lets KvapiInitializeEx
    // go on.
    return TheBench().error;
}

int kvsim_flash_status(uint32_t handle) {
    Controller* c = Find(handle);
    // Returns -1 for an unknown handle or a controller without a flash model, a value outside the
    // range of a status byte.
    return c && c->flash ? c->flash->status() : -1;
}

void kvsim_set_flash_status(uint32_t handle, uint8_t status) {
    Controller* c = Find(handle);
    if (c && c->flash)
        c->flash->set_status(status);
}

std::vector<uint8_t> kvsim_flash_status_writes(uint32_t handle) {
    Controller* c = Find(handle);
    // An empty list means either that no status write was recorded or that there is no flash model
    // to ask.
    return c && c->flash ? c->flash->statusWrites() : std::vector<uint8_t>();
}

bool kvsim_flash_write_enabled(uint32_t handle) {
    Controller* c = Find(handle);
    return c && c->flash && c->flash->writeEnabled();
}

bool kvsim_driver_suspended(uint32_t handle) {
    Controller* c = Find(handle);
    return c && c->suspended;
}

bool kvsim_diag_open(uint32_t handle) {
    Controller* c = Find(handle);
    return c && c->diagOpen;
}

uint32_t kvsim_ape_gpio(uint32_t handle) {
    Controller* c = Find(handle);
    // An unknown handle gives 0, the same as a controller with its pins low.
    return c ? c->apeGpio : 0;
}
