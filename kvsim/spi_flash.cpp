/*
 * spi_flash.cpp - pin-level serial flash model. It answers the status
 * reads, keeps the write-enable latch and honours WP# and the status
 * register's write-protect bit as a real part does.
 */
#include "spi_flash.h"

namespace kvsim {

namespace {

constexpr uint8_t kCmdWriteStatus = 0x01;
constexpr uint8_t kCmdWriteDisable = 0x04;
constexpr uint8_t kCmdReadStatus = 0x05;
constexpr uint8_t kCmdWriteEnable = 0x06;
constexpr uint8_t kCmdJedecId = 0x9F;
constexpr uint8_t kCmdDataFlashStatus = 0xD7;

constexpr uint8_t kStatusWel = 0x02;
constexpr uint8_t kStatusSrwd = 0x80;
constexpr uint8_t kStatusBlockProtect = 0x3C;
/* bits a status write can change: block protection and SRWD */
constexpr uint8_t kStatusWritable = 0xBC;
constexpr uint8_t kDataFlashReady = 0x80;
constexpr uint8_t kDataFlashProtect = 0x02;

} // namespace

SpiFlash::SpiFlash(Type type, uint8_t status, uint32_t jedecId)
    : type_(type), status_(status), jedecId_(jedecId) {}

bool SpiFlash::ArrayProtected() const {
    if (type_ == kDataFlash)
        return (status_ & kDataFlashProtect) != 0;
    return (status_ & kStatusBlockProtect) != 0;
}

void SpiFlash::SetPins(bool cs, bool sck, bool si) {
    if (cs != cs_) {
        cs_ = cs;
        if (cs)
            Deselect();
        else
            Select();
    }
    if (sck != sck_) {
        sck_ = sck;
        if (!cs_) {
            if (sck)
                ClockIn(si);
            else
                ShiftOut();
        }
    }
}

void SpiFlash::Select() {
    shiftIn_ = 0;
    bitsIn_ = 0;
    bytes_.clear();
    outBit_ = 8;
    outIndex_ = 0;
}

/* Commands that change state take effect when chip select rises. */
void SpiFlash::Deselect() {
    so_ = true;
    if (bytes_.empty())
        return;
    uint8_t cmd = bytes_[0];
    if (type_ != kSpi)
        return;
    if (cmd == kCmdWriteEnable && bytes_.size() == 1) {
        wel_ = true;
    } else if (cmd == kCmdWriteDisable && bytes_.size() == 1) {
        wel_ = false;
    } else if (cmd == kCmdWriteStatus && bytes_.size() >= 2) {
        /* Without the latch the part ignores the write; with SRWD set and
         * WP# low the status register is hardware protected. */
        bool hwProtected = (status_ & kStatusSrwd) && !wpHigh_;
        if (wel_ && !hwProtected && !statusLocked_) {
            uint8_t v = bytes_[1];
            status_ = uint8_t((status_ & ~kStatusWritable) | (v & kStatusWritable));
            statusWrites_.push_back(v);
        }
        wel_ = false;
    }
}

void SpiFlash::ClockIn(bool bit) {
    shiftIn_ = uint8_t((shiftIn_ << 1) | (bit ? 1 : 0));
    if (++bitsIn_ < 8)
        return;
    bitsIn_ = 0;
    ByteIn(shiftIn_);
    shiftIn_ = 0;
}

void SpiFlash::ByteIn(uint8_t byte) {
    bytes_.push_back(byte);
}

uint8_t SpiFlash::StatusAnswer() const {
    uint8_t s = status_;
    if (wel_)
        s |= kStatusWel;
    return s;
}

/* On the falling edge the part drives the next answer bit, if any. */
void SpiFlash::ShiftOut() {
    if (bytes_.empty()) {
        so_ = true;
        return;
    }
    if (outBit_ == 8) {
        uint8_t cmd = bytes_[0];
        if (type_ == kSpi && cmd == kCmdReadStatus) {
            outByte_ = StatusAnswer();
        } else if (type_ == kDataFlash && cmd == kCmdDataFlashStatus) {
            outByte_ = uint8_t(kDataFlashReady | (status_ & 0x7F));
        } else if (cmd == kCmdJedecId && outIndex_ < 3) {
            outByte_ = uint8_t(jedecId_ >> (16 - 8 * outIndex_));
        } else {
            outByte_ = 0xFF; /* nothing driven: the line floats high */
        }
        outIndex_++;
        outBit_ = 0;
    }
    so_ = (outByte_ >> (7 - outBit_)) & 1;
    outBit_++;
}

} // namespace kvsim
