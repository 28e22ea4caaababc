/*
 * mgmt.cpp - management-processor calls of the simulated library: the
 * management configuration area (NVRAM directory entry type 0x0C), the
 * APE_DATA (0x11) and APE_WEB_DATA (0x12) entries, the OTP key words, the
 * firmware information and the ASF table.
 *
 * The areas are found by walking the primary directory of the NVRAM head,
 * as the management firmware does; a bench may place the configuration area
 * itself ("mgmt": "config_offset", "config_size"). Creating or resizing an
 * entry rewrites the directory together with its checksum byte and the
 * manufacturing block's CRC, so the image stays valid.
 */
#include <string.h>
#include <zlib.h>

#include <algorithm>

#include "sim.h"
#include "tlvn_kvapi.h"

namespace kvsim {

namespace {

constexpr uint32_t kMagic = 0x669955AA;
constexpr uint32_t kDirStart = 0x14;
constexpr uint32_t kDirEntries = 8;
constexpr uint32_t kEntrySize = 12;
constexpr uint32_t kMfgStart = 0x74;
constexpr uint32_t kDirChecksum = 0x75;
constexpr uint32_t kMfgCrc = 0xFC;
constexpr uint32_t kHeadEnd = 0x100;
constexpr uint32_t kImageBase = 0x200;
constexpr uint32_t kLengthMask = 0x3FFFFF;

constexpr uint32_t kTypeAsfCpuB = 0x03;
constexpr uint32_t kTypeAsfCfg = 0x04;
constexpr uint32_t kTypeTpm = 0x08;
constexpr uint32_t kTypeApeCfg = 0x0C;
constexpr uint32_t kTypeExtDir = 0x10;
constexpr uint32_t kTypeApeData = 0x11;
constexpr uint32_t kTypeApeWebData = 0x12;
constexpr uint32_t kExtEntries = 16;

/* The firmware-information record the program passes: 976 bytes, version
 * 11, the stored firmware's version text at byte 732. */
constexpr uint32_t kFwInfoVersion = 11;
constexpr uint32_t kFwInfoSize = 976;
constexpr uint32_t kFwInfoText = 732;

/* ASF table record: the caller sets byte 0 to 8; the library answers the
 * stored table version at 1592 and its flags at 1600. */
constexpr uint8_t kAsfRecordVersion = 8;
constexpr uint32_t kAsfStoredVersion = 1592;
constexpr uint32_t kAsfFlags = 1600;
constexpr uint32_t kAsfFlagNotAsf = 0x4;

uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

struct Entry {
    int slot = -1; /* primary slot, -1 when absent */
    uint32_t offset = 0;
    uint32_t bytes = 0;
};

/* The NVRAM head (signature, boot-code pointer, primary directory and
 * manufacturing block) as the part holds it when the call begins. */
struct Head {
    bool valid = false; /* the signature is there */
    uint8_t bytes[kHeadEnd] = {};
};

const uint8_t* Slot(const Head& h, uint32_t i) {
    return h.bytes + kDirStart + kEntrySize * i;
}

/* The first present primary entry of the type. */
Entry FindEntry(const Head& h, uint32_t type) {
    Entry e;
    if (!h.valid)
        return e;
    for (uint32_t i = 0; i < kDirEntries; i++) {
        uint32_t w1 = Be32(Slot(h, i) + 4);
        if ((w1 & kLengthMask) == 0 || (w1 >> 24) != type)
            continue;
        e.slot = int(i);
        e.bytes = (w1 & kLengthMask) * 4;
        e.offset = Be32(Slot(h, i) + 8);
        return e;
    }
    return e;
}

/* The management configuration area: from the bench, else the directory. */
Entry ConfigArea(const Controller& c, const Head& h) {
    if (c.mgmtConfigFromBench) {
        Entry e;
        e.slot = 0;
        e.offset = c.mgmtConfigOffset;
        e.bytes = c.mgmtConfigSize;
        return e;
    }
    return FindEntry(h, kTypeApeCfg);
}

bool InsidePart(const Controller& c, const Entry& e) {
    return uint64_t(e.offset) + e.bytes <= c.nvramSize;
}

/* End of everything placed in NVRAM (head, boot code, primary and extended
 * entries), and the upper limit of placement (the TPM area, else the end). */
bool UsedSpace(Controller& c, const Head& head, uint32_t skipSlot, uint32_t* end, uint32_t* limit) {
    const uint8_t* h = head.bytes;
    uint64_t top = kImageBase;
    uint64_t bootOffset = Be32(h + 0x0C), bootBytes = uint64_t(Be32(h + 0x08)) * 4;
    if (bootOffset + bootBytes <= c.nvramSize)
        top = std::max(top, bootOffset + bootBytes);
    uint64_t lim = c.nvramSize;
    for (uint32_t i = 0; i < kDirEntries; i++) {
        uint32_t w1 = Be32(Slot(head, i) + 4);
        uint64_t off = Be32(Slot(head, i) + 8), len = uint64_t(w1 & kLengthMask) * 4;
        if (len == 0 || i == skipSlot || off + len > c.nvramSize)
            continue;
        if ((w1 >> 24) == kTypeTpm) {
            lim = std::min(lim, off);
            continue;
        }
        top = std::max(top, off + len);
        if ((w1 >> 24) != kTypeExtDir || off + kExtEntries * kEntrySize > c.nvramSize)
            continue;
        uint8_t ext[kExtEntries * kEntrySize];
        if (!PartRead(c, uint32_t(off), ext, sizeof(ext)))
            return false;
        for (uint32_t j = 0; j < kExtEntries; j++) {
            const uint8_t* x = ext + kEntrySize * j;
            uint32_t xw1 = Be32(x + 4);
            uint64_t xo = Be32(x + 8), xl = uint64_t(xw1 & kLengthMask) * 4;
            /* the security co-processor areas sit at fixed offsets of their own */
            uint32_t type = xw1 >> 24;
            if (xl == 0 || type == 0x8C || type == 0x8D || xo + xl > c.nvramSize)
                continue;
            top = std::max(top, xo + xl);
        }
    }
    *end = uint32_t((top + 3) & ~uint64_t(3));
    *limit = uint32_t(lim);
    return true;
}

/* Rewrites primary slot `slot` and keeps the directory checksum byte (when
 * one is kept) and the manufacturing CRC right, in one NVRAM write. */
uint32_t WriteSlot(Controller& c, const Head& h, uint32_t slot, uint32_t type, uint32_t bytes,
                   uint32_t offset) {
    uint8_t head[kHeadEnd - kDirStart];
    memcpy(head, h.bytes + kDirStart, sizeof(head));
    uint8_t* e = head + kEntrySize * slot;
    if (bytes == 0) {
        PutBe32(e + 4, 0); /* erasing an entry clears its second word only */
    } else {
        PutBe32(e, 0);
        PutBe32(e + 4, type << 24 | (bytes / 4));
        PutBe32(e + 8, offset);
    }
    uint8_t* sum = head + (kDirChecksum - kDirStart);
    if (*sum != 0) {
        uint8_t total = 0;
        for (uint32_t i = 0; i < kDirEntries * kEntrySize; i++)
            total = uint8_t(total + head[i]);
        *sum = uint8_t(-total);
    }
    uint32_t crc = uint32_t(crc32(0L, head + (kMfgStart - kDirStart), kMfgCrc - kMfgStart));
    uint8_t* p = head + (kMfgCrc - kDirStart);
    p[0] = uint8_t(crc);
    p[1] = uint8_t(crc >> 8);
    p[2] = uint8_t(crc >> 16);
    p[3] = uint8_t(crc >> 24);
    return NvWriteBytes(c, kDirStart, head, sizeof(head));
}

/* Creates, resizes or (size 0) removes the entry of the type. */
uint32_t CreateEntry(Controller& c, const Head& h, uint32_t type, uint32_t size) {
    if (!h.valid)
        return KV_ERR_UNSUPPORTED;
    uint32_t bytes = (size + 3) & ~3u;
    if (size > kLengthMask * 4)
        return KV_ERR_TOO_BIG;
    Entry e = FindEntry(h, type);
    if (bytes == 0)
        return e.slot < 0 ? KV_OK : WriteSlot(c, h, uint32_t(e.slot), type, 0, 0);
    if (e.slot >= 0 && bytes <= e.bytes)
        return WriteSlot(c, h, uint32_t(e.slot), type, bytes, e.offset);
    int slot = e.slot;
    for (uint32_t i = 0; slot < 0 && i < kDirEntries; i++)
        if ((Be32(Slot(h, i) + 4) & kLengthMask) == 0)
            slot = int(i);
    if (slot < 0)
        return KV_ERR_TOO_BIG; /* no free directory slot */
    uint32_t end, limit;
    if (!UsedSpace(c, h, uint32_t(slot), &end, &limit))
        return KV_ERR_IO;
    /* an entry at the end of the used space grows in place */
    uint32_t offset = end;
    if (e.slot >= 0 && e.offset + e.bytes >= end)
        offset = e.offset;
    if (uint64_t(offset) + bytes > limit)
        return KV_ERR_TOO_BIG;
    return WriteSlot(c, h, uint32_t(slot), type, bytes, offset);
}

uint32_t EntryLength(const Head& h, uint32_t type, uint32_t* length) {
    if (length == nullptr)
        return KV_ERR_BAD_PARAM;
    Entry e = FindEntry(h, type);
    *length = e.slot < 0 ? 0 : e.bytes;
    return KV_OK;
}

/* Writes the data at the start of the entry; more than the entry holds is
 * refused with 3 and nothing is written. */
uint32_t WriteEntry(Controller& c, const Entry& e, const uint8_t* data, uint32_t size) {
    if (e.slot < 0 || !InsidePart(c, e))
        return KV_ERR_UNSUPPORTED;
    if (data == nullptr)
        return KV_ERR_BAD_PARAM;
    if (size > e.bytes)
        return KV_ERR_TOO_BIG;
    return NvWriteBytes(c, e.offset, data, size);
}

/* The management firmware answers 63 while it is busy; a bench makes the
 * first n of the calls that the program retries answer so. */
bool Busy(Controller& c) {
    if (c.busyAnswered >= c.faults.busyCalls)
        return false;
    c.busyAnswered++;
    return true;
}

/* Looks the controller up, applies the busy fault and reads the head the
 * management firmware walks. */
uint32_t Begin(uint32_t handle, Controller** c, bool retried, Head* h) {
    uint32_t st = LookupForMgmt(handle, c);
    if (st != KV_OK)
        return st;
    if (retried && Busy(**c))
        return KV_ERR_BUSY;
    if ((*c)->nvramSize == 0)
        return KV_ERR_UNSUPPORTED;
    if (!PartRead(**c, 0, h->bytes, kHeadEnd))
        return KV_ERR_IO;
    h->valid = (*c)->nvramSize >= kImageBase && Be32(h->bytes) == kMagic;
    return KV_OK;
}

class MgmtCall {
  public:
    MgmtCall(const char* function, uint32_t handle, int64_t size = -1) {
        rec_.function = function;
        rec_.handle = handle;
        rec_.size = size;
    }
    ~MgmtCall() { LogCall(CurrentBench(), rec_); }
    uint32_t operator()(uint32_t status) {
        rec_.status = status;
        return status;
    }
    void Offset(uint32_t offset) { rec_.offset = offset; }

  private:
    CallRecord rec_;
};

/* Default key words of a controller without bench keys; derived from its
 * MAC address so that each simulated controller has its own. */
void DefaultKeys(const Controller& c, uint32_t* a, uint32_t* b) {
    std::string ta = "kvsim-key-a:" + c.mac, tb = "kvsim-key-b:" + c.mac;
    *a = uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(ta.data()), uInt(ta.size())));
    *b = uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(tb.data()), uInt(tb.size())));
}

} // namespace

} // namespace kvsim

using namespace kvsim;

extern "C" {

uint32_t KvapiGetMgmtConfigLength(uint32_t handle, uint32_t* length) {
    MgmtCall call("KvapiGetMgmtConfigLength", handle);
    Controller* c;
    Head h;
    uint32_t st = Begin(handle, &c, true, &h);
    if (st != KV_OK)
        return call(st);
    if (length == nullptr)
        return call(KV_ERR_BAD_PARAM);
    Entry e = ConfigArea(*c, h);
    if (e.slot < 0 || !InsidePart(*c, e))
        return call(KV_ERR_UNSUPPORTED);
    *length = e.bytes;
    return call(KV_OK);
}

/* Fills the buffer with the area only; the buffer's bytes past the area
 * (the caller's 0xFF tail) are not touched. */
uint32_t KvapiGetMgmtConfig(uint32_t handle, uint8_t* buffer, uint32_t size) {
    MgmtCall call("KvapiGetMgmtConfig", handle, size);
    Controller* c;
    Head h;
    uint32_t st = Begin(handle, &c, true, &h);
    if (st != KV_OK)
        return call(st);
    if (buffer == nullptr)
        return call(KV_ERR_BAD_PARAM);
    Entry e = ConfigArea(*c, h);
    if (e.slot < 0 || !InsidePart(*c, e))
        return call(KV_ERR_UNSUPPORTED);
    call.Offset(e.offset);
    return call(NvReadBytes(*c, e.offset, buffer, std::min(size, e.bytes)));
}

uint32_t KvapiSetMgmtConfig(uint32_t handle, uint8_t* buffer, uint32_t size) {
    MgmtCall call("KvapiSetMgmtConfig", handle, size);
    Controller* c;
    Head h;
    uint32_t st = Begin(handle, &c, true, &h);
    if (st != KV_OK)
        return call(st);
    Entry e = ConfigArea(*c, h);
    call.Offset(e.offset);
    return call(WriteEntry(*c, e, buffer, size));
}

uint32_t KvapiGetMgmtDataLength(uint32_t handle, uint32_t* length) {
    MgmtCall call("KvapiGetMgmtDataLength", handle);
    Controller* c;
    Head h;
    uint32_t st = Begin(handle, &c, true, &h);
    if (st != KV_OK)
        return call(st);
    return call(EntryLength(h, kTypeApeData, length));
}

uint32_t KvapiGetMgmtWebDataLength(uint32_t handle, uint32_t* length) {
    MgmtCall call("KvapiGetMgmtWebDataLength", handle);
    Controller* c;
    Head h;
    uint32_t st = Begin(handle, &c, true, &h);
    if (st != KV_OK)
        return call(st);
    return call(EntryLength(h, kTypeApeWebData, length));
}

uint32_t KvapiCreateMgmtData(uint32_t handle, uint32_t size) {
    MgmtCall call("KvapiCreateMgmtData", handle, size);
    Controller* c;
    Head h;
    uint32_t st = Begin(handle, &c, false, &h);
    if (st != KV_OK)
        return call(st);
    return call(CreateEntry(*c, h, kTypeApeData, size));
}

uint32_t KvapiCreateMgmtWebData(uint32_t handle, uint32_t size) {
    MgmtCall call("KvapiCreateMgmtWebData", handle, size);
    Controller* c;
    Head h;
    uint32_t st = Begin(handle, &c, false, &h);
    if (st != KV_OK)
        return call(st);
    return call(CreateEntry(*c, h, kTypeApeWebData, size));
}

uint32_t KvapiSetMgmtData(uint32_t handle, uint32_t, uint8_t* buffer, uint32_t size) {
    MgmtCall call("KvapiSetMgmtData", handle, size);
    Controller* c;
    Head h;
    uint32_t st = Begin(handle, &c, true, &h);
    if (st != KV_OK)
        return call(st);
    Entry e = FindEntry(h, kTypeApeData);
    call.Offset(e.offset);
    return call(WriteEntry(*c, e, buffer, size));
}

uint32_t KvapiSetMgmtWebData(uint32_t handle, uint32_t, uint8_t* buffer, uint32_t size) {
    MgmtCall call("KvapiSetMgmtWebData", handle, size);
    Controller* c;
    Head h;
    uint32_t st = Begin(handle, &c, true, &h);
    if (st != KV_OK)
        return call(st);
    Entry e = FindEntry(h, kTypeApeWebData);
    call.Offset(e.offset);
    return call(WriteEntry(*c, e, buffer, size));
}

uint32_t KvapiGetMgmtOTPKeys(uint32_t handle, uint32_t* keyA, uint32_t* keyB) {
    MgmtCall call("KvapiGetMgmtOTPKeys", handle);
    Controller* c;
    uint32_t st = LookupForMgmt(handle, &c);
    if (st != KV_OK)
        return call(st);
    if (keyA == nullptr || keyB == nullptr)
        return call(KV_ERR_BAD_PARAM);
    if (c->otpKeysSet) {
        *keyA = c->otpKeyA;
        *keyB = c->otpKeyB;
    } else {
        DefaultKeys(*c, keyA, keyB);
    }
    return call(KV_OK);
}

uint32_t KvapiGetFirmwareInfo(uint32_t handle, _KV_FIRMWARE_INFO* info) {
    MgmtCall call("KvapiGetFirmwareInfo", handle);
    Controller* c;
    Head h;
    uint32_t st = Begin(handle, &c, true, &h);
    if (st != KV_OK)
        return call(st);
    if (info == nullptr || info->version != kFwInfoVersion)
        return call(KV_ERR_BAD_PARAM);
    /* the caller's record is the 976-byte version 11 layout */
    uint8_t* rec = reinterpret_cast<uint8_t*>(info);
    memset(rec + 4, 0, kFwInfoSize - 4);
    size_t n = std::min<size_t>(c->mgmtFwVersion.size(), kFwInfoSize - kFwInfoText - 1);
    memcpy(rec + kFwInfoText, c->mgmtFwVersion.data(), n);
    return call(KV_OK);
}

/* The stored ASF table (directory entry type 4) in the layout of a version
 * 5 or 6 table: a version 4 table's SMBus data move from 232 to 264; of a
 * version 5 table the record carries the 464 bytes before its CRC. */
uint32_t KvapiGetASFTable(uint32_t handle, _KV_ASF_TABLE* table) {
    MgmtCall call("KvapiGetASFTable", handle);
    Controller* c;
    Head h;
    uint32_t st = Begin(handle, &c, false, &h);
    if (st != KV_OK)
        return call(st);
    if (table == nullptr || table->version != kAsfRecordVersion)
        return call(KV_ERR_BAD_PARAM);
    Entry e = FindEntry(h, kTypeAsfCfg);
    if (e.slot < 0 || !InsidePart(*c, e) || e.bytes < 4)
        return call(KV_ERR_ASF_TABLE);
    call.Offset(e.offset);
    if (c->faults.asfTableStatus != 0)
        return call(c->faults.asfTableStatus);
    std::vector<uint8_t> img(std::min<uint32_t>(e.bytes, kAsfStoredVersion));
    st = NvReadBytes(*c, e.offset, img.data(), uint32_t(img.size()));
    if (st != KV_OK)
        return call(st);
    uint8_t* rec = reinterpret_cast<uint8_t*>(table);
    memset(rec, 0, sizeof(*table));
    bool smq = memcmp(img.data(), "UCFG", 4) == 0;
    uint32_t version = img[0];
    if (version == 4 && img.size() >= 432) {
        memcpy(rec, img.data(), 232);
        memcpy(rec + 264, img.data() + 232, 200);
    } else if (version == 5) {
        memcpy(rec, img.data(), std::min<size_t>(img.size(), 464));
    } else {
        memcpy(rec, img.data(), img.size());
    }
    uint32_t flags = c->asfFlags;
    if (!c->asfFlagsSet && (smq || FindEntry(h, kTypeAsfCpuB).slot < 0))
        flags |= kAsfFlagNotAsf;
    memcpy(rec + kAsfStoredVersion, &version, 4);
    memcpy(rec + kAsfFlags, &flags, 4);
    return call(KV_OK);
}

} // extern "C"
