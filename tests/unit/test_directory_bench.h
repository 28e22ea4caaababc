/*
 * test_directory_bench.h - an in-process controller for the directory
 * tests: a host-services record whose NVRAM slots work on a byte vector,
 * with a log of every NVRAM call and faults by call number or offset.
 */
#ifndef TEST_DIRECTORY_BENCH_H
#define TEST_DIRECTORY_BENCH_H

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "ChipIdentity.h"
#include "HostGlobals.h"
#include "Qz7Module.h"

/* One logged call; the offset is in bytes and the length in 32-bit words. Calls that fail are
   logged too. */
struct NvCall {
    char op; /* 'R' or 'W' */
    uint32_t offset;
    uint32_t words;
};

/* Only one bench can serve the module at a time, because the callbacks are plain function pointers
   and find their object through the static self. Building a second bench takes over from the
   first. */
class DirBench {
  public:
    std::vector<uint8_t> nvram;
    std::vector<NvCall> log;
    std::string out;
    /* Registers of space 0 only; one that was never set reads as 0. */
    std::map<uint32_t, uint32_t> regs;
    int failWriteCall = 0; /* n-th write fails (1-based); 0 none */
    int failReadCall = 0;
    /* The default matches no call that lies inside the image, so it switches the fault off. */
    uint32_t failWriteAt = UINT32_MAX; /* a write covering this byte fails */
    uint32_t failReadAt = UINT32_MAX;
    int quitAfterWrites = -1; /* quit flag set once this many writes passed */
    uint32_t yesNoAnswer = 'Y';
    /* Failed calls count as well, and ClearLog does not reset these. To fail the next write after
       earlier ones, set failWriteCall to writes + 1. */
    int writes = 0, reads = 0;

    _NIC_INFO nic[1];
    uint32_t count = 1, curSel = 0, flags = FLAG_CMDLINE, memRef = 0;
    int logFile = -1, lastResult = 0;
    uint8_t appendMac = 0;
    _QZ7_NVM_INTERFACE_ rec;

    /* The model must be one that FindChipModel knows, and the image at least as long as the cached
       head, since RefreshHead copies that many bytes without a check. */
    DirBench(const std::vector<uint8_t>& image, const char* model) : nvram(image) {
        memset(nic, 0, sizeof(nic));
        const ChipModel* m = FindChipModel(model);
        nic[0].adapter.handle = 0x100;
        nic[0].adapter.chipRevision = m->chipRevision;
        nic[0].adapter.deviceId = m->deviceId;
        nic[0].adapter.vendorId = TLVN_VENDOR_ID;
        nic[0].family.bondId = m->libBondId;
        regs[0x6804] = m->bondReg;
        nic[0].nvramSize = uint32_t(image.size());
        nic[0].diagOpen = 1;
        nic[0].useNVRAM = 1;
        RefreshHead();
        memset(&rec, 0, sizeof(rec));
        rec.kv_read_fw = Read;
        rec.kv_write_fw = Write;
        rec.kv_read_nic_mem = RegRead;
        rec.kv_write_nic_mem = RegWrite;
        rec.Output = Output;
        rec.DebugPrint = Debug;
        rec.scrn_yes_no = YesNo;
        rec.nics = nic;
        rec.m_global_vars.pLogFile = &logFile;
        rec.m_global_vars.pNicCount = &count;
        rec.m_global_vars.pCurSel = &curSel;
        rec.m_global_vars.pFlags = &flags;
        rec.m_global_vars.pMemRef = &memRef;
        rec.m_global_vars.pReturnCode = &lastResult;
        rec.m_global_vars.pAppendMACAtEnd = &appendMac;
        self = this;
        gpNvm = &rec;
    }
    /* Clears the globals rather than restoring an earlier bench, so a bench that was replaced
       cannot be used again afterwards. */
    ~DirBench() {
        gpNvm = nullptr;
        self = nullptr;
    }
    /* Not copyable: rec holds pointers to this object's own members, and a copy would still point
       into the original. */
    DirBench(const DirBench&) = delete;
    DirBench& operator=(const DirBench&) = delete;

    /* The head cache as a successful head read leaves it. */
    void RefreshHead() {
        /* A raw copy, so the fields keep NVRAM byte order. After changing nvram directly, call
           this again or the module sees the old head. */
        memcpy(&nic[0].eepromInfo, nvram.data(), sizeof(nic[0].eepromInfo));
        nic[0].eepromInfoState = EEPROM_INFO_FILLED;
    }
    void SetQuit(bool on) { flags = on ? (flags | FLAG_QUIT) : (flags & ~FLAG_QUIT); }
    size_t WriteCount() const {
        size_t n = 0;
        for (const NvCall& c : log)
            n += c.op == 'W';
        return n;
    }
    std::vector<NvCall> Writes() const {
        std::vector<NvCall> w;
        for (const NvCall& c : log)
            if (c.op == 'W')
                w.push_back(c);
        return w;
    }
    /* Empties the log and console text only; call counters, faults and NVRAM contents stay. */
    void ClearLog() {
        log.clear();
        out.clear();
    }

  private:
    static inline DirBench* self = nullptr;

    static bool Covers(uint32_t offset, uint32_t words, uint32_t at) {
        /* The end is computed in 64 bits so that it cannot wrap. Offset 0x100 with 2 words covers
           0x100 to 0x107. */
        return at >= offset && at < uint64_t(offset) + 4ull * words;
    }
    bool InRange(uint32_t offset, uint32_t words) const {
        /* Empty and unaligned transfers are refused along with those that pass the end of the
           image. */
        return words != 0 && offset % 4 == 0 && uint64_t(offset) + 4ull * words <= nvram.size();
    }
    static uint32_t Read(uint32_t, uint32_t offset, uint32_t* buf, uint32_t words, const char*) {
        DirBench* b = self;
        /* Logged and counted before the checks, so injected faults show in the log. A failed read
           leaves the caller's buffer untouched. */
        b->log.push_back({'R', offset, words});
        b->reads++;
        if (!b->InRange(offset, words) || b->reads == b->failReadCall ||
            Covers(offset, words, b->failReadAt))
            return KV_ERR_IO;
        memcpy(buf, b->nvram.data() + offset, 4ull * words);
        return KV_OK;
    }
    static uint32_t Write(uint32_t, uint32_t offset, uint32_t* buf, uint32_t words, const char*) {
        DirBench* b = self;
        b->log.push_back({'W', offset, words});
        b->writes++;
        /* A refused write changes nothing in nvram; there are no partial writes. */
        if (!b->InRange(offset, words) || b->writes == b->failWriteCall ||
            Covers(offset, words, b->failWriteAt))
            return KV_ERR_IO;
        memcpy(b->nvram.data() + offset, buf, 4ull * words);
        /* The quit flag rises after the data is stored, so the write that triggers it still
           succeeds. A value of 0 or 1 triggers on the first write, and a negative one never does. */
        if (b->quitAfterWrites >= 0 && b->writes >= b->quitAfterWrites)
            b->SetQuit(true);
        return KV_OK;
    }
    static uint32_t RegRead(uint32_t, uint32_t space, uint32_t offset, uint32_t* value,
                            const char*) {
        *value = space == 0 ? self->regs[offset] : 0;
        return KV_OK;
    }
    static uint32_t RegWrite(uint32_t, uint32_t space, uint32_t offset, uint32_t value,
                             const char*) {
        if (space == 0)
            self->regs[offset] = value;
        return KV_OK;
    }
    static void Output(uint32_t, const char* format, ...) {
        char text[4096];
        va_list ap;
        va_start(ap, format);
        /* Longer messages are cut to 4095 characters. */
        vsnprintf(text, sizeof(text), format, ap);
        va_end(ap);
        self->out += text;
    }
    static void Debug(const char*, ...) {}
    static int YesNo(uint32_t* answer, uint32_t, const char* format, ...) {
        /* Only the format text is recorded, without its arguments filled in, so tests must look
           for the raw format. */
        self->out += format;
        *answer = self->yesNoAnswer;
        return 0;
    }
};

#endif /* TEST_DIRECTORY_BENCH_H */
