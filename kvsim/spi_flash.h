/*
 * spi_flash.h - a serial flash part seen at the level of its pins: chip
 * select, clock, data in, data out and the write-protect pin WP#.
 *
 * Mode 0: data in is sampled on the rising clock edge, data out changes on
 * the falling edge. A command runs when chip select goes back high.
 */
#ifndef KVSIM_SPI_FLASH_H
#define KVSIM_SPI_FLASH_H

#include <stdint.h>

#include <vector>

namespace kvsim {

class SpiFlash {
  public:
    enum Type {
        kSpi,      /* status read 0x05, block-protect bits 0x3C, SRWD 0x80 */
        kDataFlash /* older part: status read 0xD7, protect bit 0x02 */
    };

    SpiFlash(Type type, uint8_t status, uint32_t jedecId);

    /* Pin levels as the controller drives them (true = high). */
    void SetPins(bool cs, bool sck, bool si);
    bool DataOut() const { return so_; }

    /* WP# level: false = asserted (low). */
    void SetWpHigh(bool high) { wpHigh_ = high; }
    /* A part whose status register never takes writes (locked down). */
    void SetStatusLocked(bool locked) { statusLocked_ = locked; }

    Type type() const { return type_; }
    uint8_t status() const { return status_; }
    void set_status(uint8_t s) { status_ = s; }
    bool writeEnabled() const { return wel_; }
    /* Array writes are refused while any protection bit is set. */
    bool ArrayProtected() const;
    /* Status writes the part took (for tests of the probe's sequence). */
    const std::vector<uint8_t>& statusWrites() const { return statusWrites_; }

  private:
    void Select();
    void Deselect();
    void ClockIn(bool bit);
    void ShiftOut();
    void ByteIn(uint8_t byte);
    uint8_t StatusAnswer() const;

    Type type_;
    uint8_t status_;
    uint32_t jedecId_;
    bool wel_ = false;
    bool wpHigh_ = true;
    bool statusLocked_ = false;
    bool cs_ = true, sck_ = false, so_ = true;
    /* the command in progress */
    uint8_t shiftIn_ = 0;
    int bitsIn_ = 0;
    std::vector<uint8_t> bytes_;
    uint8_t outByte_ = 0xFF;
    int outBit_ = 8;
    int outIndex_ = 0;
    std::vector<uint8_t> statusWrites_;
};

} // namespace kvsim

#endif /* KVSIM_SPI_FLASH_H */
