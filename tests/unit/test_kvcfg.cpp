/*
 * Checks the kvcfg record functions against small stores held in memory, comparing return codes,
 * offsets and raw bytes. A store is a run of records, a 16-byte header followed by its allocated
 * data, with 0xFF marking the unused tail. Tests fill a store either through the API or by laying
 * out headers by hand, which allows broken stores the API would not write. They then read it back
 * by type and instance selector, and often let the verifier confirm that the result is still
 * sound. The property tests work one level lower, on the id, length, value streams that record
 * data may hold.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "kvcfg.h"

namespace {

/* An area in a buffer of exactly its size, so any read past it trips ASan. */
struct Store {
    // The API works on this vector's memory, so tests may change its bytes but must not resize it
    // after construction.
    std::vector<uint8_t> buf;
    kvcfg_api_t api;
    // An area full of 0xFF reads as an empty store, so records can be put into it without
    // formatting it first.
    explicit Store(size_t size) : buf(size, 0xFF) { kvcfgInit(&api, buf.data(), size); }
    // The pointer must lie in this store's buffer; the result is a byte position that can be
    // compared with hand-computed layouts.
    uint64_t Offset(const void* p) const { return static_cast<const uint8_t*>(p) - buf.data(); }
};

/* Writes a record by hand: header at `at`, then its data. */
void Rec(std::vector<uint8_t>& a, size_t at, uint8_t type, uint8_t flags, uint16_t ordinal,
         uint32_t allocated, const std::vector<uint8_t>& data, bool badChecksum = false) {
    kvcfg_rec_header_t h = {};
    h.type = type;
    h.flags = flags;
    h.ordinal = ordinal;
    h.allocated = allocated;
    h.length = static_cast<uint32_t>(data.size());
    // The checksum covers the data alone, not the header or the zero padding, and is 0 for a
    // record without data.
    h.checksum = data.empty() ? 0 : static_cast<uint32_t>(crc32(0L, data.data(), h.length));
    if (badChecksum)
        h.checksum ^= 1;
    memcpy(&a[at], &h, sizeof(h));
    // Limits the writes to what the area still holds, so a header may claim more than fits: an
    // allocation of 0x1000 at offset 0 of 112 bytes gives a room of 96. The header itself must
    // fit, or the unsigned subtraction would wrap.
    size_t room = std::min<size_t>(allocated, a.size() - at - 16);
    memset(&a[at + 16], 0, room);
    if (!data.empty())
        memcpy(&a[at + 16], data.data(), std::min(room, data.size()));
}

std::vector<uint8_t> Bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Returns 0 or a negative code. Flags of 0 store the text unenciphered, so TextOf can compare the
// stored bytes directly.
int PutText(Store& s, uint8_t type, int32_t instance, const std::string& text) {
    return kvcfgPutRawRecord(&s.api, type, instance, 0, text.data(),
                             static_cast<uint32_t>(text.size()), 0);
}

// A failed lookup comes back as its code in angle brackets, such as "<-2>", so it shows up in a
// comparison instead of being used as a length.
std::string TextOf(Store& s, uint8_t type, int32_t instance) {
    uint8_t* data = nullptr;
    int n = kvcfgGetRecord(&s.api, type, instance, nullptr, nullptr, &data);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(data, data + n);
}

// Meant for records known to exist, as the offset is computed from whatever header pointer the
// lookup returns.
uint64_t OffsetOfRecord(Store& s, uint8_t type, int32_t instance) {
    return s.Offset(kvcfgGetRecordHeader(&s.api, type, instance, nullptr));
}

} // namespace

TEST(KvcfgStore, EmptyAreaHasNoRecordsAndVerifies) {
    Store s(64);
    kvcfgFormatBuf(&s.api);
    // Preset to a value other than 0 to prove that the count of bytes is written even when nothing
    // is found.
    uint32_t bytes = 7;
    EXPECT_EQ(kvcfgEnumRecords(&s.api, KVCFG_TYPE_ANY, &bytes), 0u);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(kvcfgGetLength(&s.api), 0u);
    EXPECT_EQ(kvcfgGetUnusedLength(&s.api), 64u);
    uint8_t* cursor = nullptr;
    EXPECT_EQ(kvcfgVerifyBuf(&s.api, &cursor), 0);
    EXPECT_EQ(kvcfgGetRecord(&s.api, 0x30, -1, nullptr, nullptr, nullptr), KVCFG_NOT_FOUND);
}

// Every case is built in a fresh area of 112 bytes. Besides the code, the cursor is checked: it
// points at the record or byte at fault, or at the terminator when the store is sound.
TEST(KvcfgStore, VerifyReportsEachBrokenStoreAtItsOffset) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> build;
        int code;
        uint64_t offset;
    };
    const std::vector<uint8_t> four = {1, 2, 3, 4};
    const Case cases[] = {
        {"sound store",
         [&](auto& a) {
             // A 16-byte header and 16 bytes of data make 32 bytes a record, so the second starts
             // at 32 and the verifier ends at 64.
             Rec(a, 0, 0x30, 0, 1, 16, four);
             Rec(a, 32, 0x31, 0, 1, 16, four);
         },
         0, 64},
        {"bad checksum", [&](auto& a) { Rec(a, 0, 0x30, 0, 1, 16, four, true); },
         KVCFG_CHECKSUM_MISMATCH, 0},
        {"bad checksum after an empty record",
         [&](auto& a) {
             // An empty record takes up its header alone, which puts the next one at 16.
             Rec(a, 0, 0x20, 0, 1, 0, {});
             Rec(a, 16, 0x30, 0, 1, 16, four, true);
         },
         KVCFG_CHECKSUM_MISMATCH, 0x10},
        {"no checksum kept",
         [&](auto& a) { Rec(a, 0, 0x30, KVCFG_FLAG_NO_CHECKSUM, 1, 16, four, true); }, 0, 32},
        {"duplicate ordinal",
         [&](auto& a) {
             // The first record with ordinal 2 is valid by itself; the fault is reported at the
             // second one, at 32.
             Rec(a, 0, 0x30, 0, 2, 16, four);
             Rec(a, 32, 0x30, 0, 2, 16, four);
         },
         KVCFG_DUPLICATE_ORDINAL, 32},
        {"plain watermark with a wrong text",
         [&](auto& a) { Rec(a, 0, KVCFG_TYPE_WATERMARK, 0, 1, 16, Bytes("XXXXXXXXXXXXXXXX")); },
         KVCFG_INVALID_WATERMARK, 0},
        {"watermark of 15 bytes",
         [&](auto& a) { Rec(a, 0, KVCFG_TYPE_WATERMARK, 0, 1, 16, Bytes("TLVN-APECFG-WM0")); },
         KVCFG_INVALID_WATERMARK, 0},
        {"property running past the record",
         [&](auto& a) {
             // Property 1 holds the single byte 9. Property 2 then claims 5 value bytes with just
             // one left in the 6-byte record.
             Rec(a, 0, 0x30, KVCFG_FLAG_PROPERTIES, 1, 16, {1, 1, 9, 2, 5, 0});
         },
         KVCFG_INVALID_PROPERTY_LENGTH, 0},
        {"allocation not a multiple of 16",
         [&](auto& a) {
             Rec(a, 0, 0x30, 0, 1, 16, four);
             Rec(a, 32, 0x31, 0, 1, 24, four);
         },
         KVCFG_INVALID_HEADER, 32},
        {"allocation beyond the area", [&](auto& a) { Rec(a, 0, 0x30, 0, 1, 0x1000, four); },
         KVCFG_INVALID_HEADER, 0},
        /* data would end at 112 = the area's end, but the header is not counted */
        {"header and data past the area",
         [&](auto& a) {
             // The second record needs 32 + 16 + 80 = 128 bytes, 16 more than the area has.
             Rec(a, 0, 0x30, 0, 1, 16, four);
             Rec(a, 32, 0x31, 0, 1, 80, four);
         },
         KVCFG_INVALID_HEADER, 32},
        {"byte after the terminator",
         [&](auto& a) {
             // The record ends at 32, where the tail of 0xFF begins. The cursor names the stray
             // byte at 40, not the start of the tail.
             Rec(a, 0, 0x30, 0, 1, 16, four);
             a[40] = 0x00;
         },
         KVCFG_MISSING_TERMINATOR, 40},
        {"area starting with garbage after 0xFF", [&](auto& a) { a[5] = 0x12; },
         KVCFG_MISSING_TERMINATOR, 5},
    };
    for (const Case& c : cases) {
        Store s(112);
        c.build(s.buf);
        uint8_t* cursor = nullptr;
        EXPECT_EQ(kvcfgVerifyBuf(&s.api, &cursor), c.code) << c.what;
        EXPECT_EQ(s.Offset(cursor), c.offset) << c.what;
    }
}

// Selectors: -1 takes the first record of the type, a number from 0 up counts matches in store
// order, and the two macros go by ordinal. The records are stored as 3, 5, another type, then 1,
// so that store order and ordinal order differ.
TEST(KvcfgStore, SelectorsPickByPositionOrdinalAndNextOrdinal) {
    Store s(512);
    ASSERT_EQ(PutText(s, 0x50, KVCFG_BY_ORDINAL(3), "three"), 0);
    ASSERT_EQ(PutText(s, 0x50, KVCFG_BY_ORDINAL(5), "five"), 0);
    ASSERT_EQ(PutText(s, 0x51, -1, "other"), 0);
    ASSERT_EQ(PutText(s, 0x50, KVCFG_BY_ORDINAL(1), "one"), 0);

    EXPECT_EQ(TextOf(s, 0x50, -1), "three");
    EXPECT_EQ(TextOf(s, 0x50, KVCFG_BY_ORDINAL(5)), "five");
    // Position 2 is the third record of type 0x50 in the store, which has the lowest ordinal
    // because it was written last.
    EXPECT_EQ(TextOf(s, 0x50, 2), "one");
    EXPECT_EQ(TextOf(s, 0x50, 3), "<-2>");
    EXPECT_EQ(TextOf(s, 0x50, KVCFG_NEXT_ORDINAL(0)), "one");   /* n + 1 present */
    EXPECT_EQ(TextOf(s, 0x50, KVCFG_NEXT_ORDINAL(1)), "three"); /* smallest above */
    EXPECT_EQ(TextOf(s, 0x50, KVCFG_NEXT_ORDINAL(3)), "five");
    EXPECT_EQ(TextOf(s, 0x50, KVCFG_NEXT_ORDINAL(5)), "<-2>");
    // With any type the count runs over the whole store: "three", "five", "other".
    EXPECT_EQ(TextOf(s, KVCFG_TYPE_ANY, 2), "other");

    uint32_t bytes = 0;
    EXPECT_EQ(kvcfgEnumRecords(&s.api, 0x50, &bytes), 3u);
    // The byte count includes headers and padding: a text of up to 16 bytes takes 16 + 16 = 32.
    EXPECT_EQ(bytes, 3u * 32u);
    EXPECT_EQ(kvcfgEnumRecords(&s.api, KVCFG_TYPE_ANY, nullptr), 4u);
    // Ordinals 1, 3 and 5 are taken, so the lowest gap is 2, not one past the highest.
    EXPECT_EQ(kvcfgGetNextAvailableOrdinal(&s.api, 0x50), 2u);
    EXPECT_EQ(kvcfgGetNextAvailableOrdinal(&s.api, 0x51), 2u);
    EXPECT_EQ(kvcfgGetLength(&s.api), 128u);
    EXPECT_EQ(kvcfgVerifyBuf(&s.api, nullptr), 0);
}

TEST(KvcfgStore, OrdinalFromInstance) {
    EXPECT_EQ(get_ordinal_from_instance(-1), 1u);
    // No store is involved here: next-ordinal of 7 is plainly 8, and a zero-based position 4 maps
    // to ordinal 5.
    EXPECT_EQ(get_ordinal_from_instance(KVCFG_BY_ORDINAL(7)), 7u);
    EXPECT_EQ(get_ordinal_from_instance(KVCFG_NEXT_ORDINAL(7)), 8u);
    EXPECT_EQ(get_ordinal_from_instance(4), 5u);
}

TEST(KvcfgStore, UpdateInPlaceAndWithGrowth) {
    Store s(512);
    ASSERT_EQ(PutText(s, 0x50, -1, "A"), 0);
    ASSERT_EQ(PutText(s, 0x51, -1, "B"), 0);
    ASSERT_EQ(PutText(s, 0x52, -1, "C"), 0);
    EXPECT_EQ(OffsetOfRecord(s, 0x51, -1), 32u);

    /* same size: rewritten where it is */
    ASSERT_EQ(PutText(s, 0x51, -1, "b2"), 0);
    EXPECT_EQ(OffsetOfRecord(s, 0x51, -1), 32u);
    EXPECT_EQ(TextOf(s, 0x51, -1), "b2");

    /* grows beyond its place: the old copy becomes a free record of its size,
     * the new copy keeps flags and ordinal and goes to the terminator */
    const std::string big(40, 'x');
    // 40 bytes are rounded up to 48, too many for the 16 allocated at 32. The three records fill
    // 96 bytes, so the new copy starts there.
    ASSERT_EQ(PutText(s, 0x51, -1, big), 0);
    EXPECT_EQ(OffsetOfRecord(s, 0x51, -1), 96u);
    EXPECT_EQ(TextOf(s, 0x51, -1), big);
    kvcfg_rec_header_t h;
    EXPECT_EQ(s.Offset(kvcfgGetRecordHeader(&s.api, KVCFG_TYPE_FREE, -1, &h)), 32u);
    EXPECT_EQ(h.allocated, 16u);
    EXPECT_EQ(h.length, 0u);
    EXPECT_EQ(kvcfgGetRecordHeader(&s.api, 0x51, -1, &h)->ordinal, 1);

    /* a new small record reuses the free one */
    ASSERT_EQ(PutText(s, 0x53, -1, "D"), 0);
    EXPECT_EQ(OffsetOfRecord(s, 0x53, -1), 32u);

    /* the last record grows in place into the unused tail */
    ASSERT_EQ(PutText(s, 0x51, -1, std::string(100, 'y')), 0);
    EXPECT_EQ(OffsetOfRecord(s, 0x51, -1), 96u);
    EXPECT_EQ(kvcfgVerifyBuf(&s.api, nullptr), 0);
    // The two small records at 0 and 64 and the reused one at 32 take 96 bytes. The last one holds
    // 100 bytes in an allocation of 112 behind its header, 224 in total.
    EXPECT_EQ(kvcfgGetLength(&s.api), 96u + 16u + 112u);
}

TEST(KvcfgStore, NoRoomLeavesTheOldCopyIntact) {
    Store s(96);
    ASSERT_EQ(PutText(s, 0x50, -1, "keep me"), 0);
    ASSERT_EQ(PutText(s, 0x51, -1, "tail"), 0);
    // The whole area is compared afterwards, because marking the old copy free before finding room
    // for the new one would lose the record on failure.
    const std::vector<uint8_t> before = s.buf;
    // The new copy would need 16 + 48 = 64 bytes, while the two records leave 32 of the 96.
    EXPECT_EQ(PutText(s, 0x50, -1, std::string(40, 'z')), KVCFG_INSUFFICIENT_SPACE);
    EXPECT_EQ(s.buf, before);
    EXPECT_EQ(TextOf(s, 0x50, -1), "keep me");

    /* a new record whose end would reach the capacity */
    EXPECT_EQ(PutText(s, 0x52, -1, std::string(17, 'q')), KVCFG_INSUFFICIENT_SPACE);
    EXPECT_EQ(PutText(s, 0x52, -1, "q"), KVCFG_INSUFFICIENT_SPACE); /* 64 + 16 + 16 = 96 */
    kvcfg_rec_header_t* h;
    uint8_t* d;
    // The length and padding add up to 8 in 32 bits, so a wrapped sum would look like a tiny
    // record; the call has to refuse it.
    EXPECT_EQ(kvcfgGetRecordForUpdate(&s.api, 0x53, -1, 0, 0xFFFFFFF8u, 0x10, &h, &d),
              KVCFG_INVALID_PADDING);
}

TEST(KvcfgStore, RemoveCutsRecordsAndRefillsTheTail) {
    Store s(256);
    ASSERT_EQ(PutText(s, 0x50, -1, "A"), 0);
    ASSERT_EQ(PutText(s, 0x51, -1, std::string(20, 'B')), 0);
    ASSERT_EQ(PutText(s, 0x52, -1, "C"), 0);
    // The removed record spans 32 to 80 (16 + 32, as 20 rounds up to 32), and the one behind it
    // slides down from 80 to 32.
    EXPECT_EQ(kvcfgRemoveRecord(&s.api, 0x51, -1), 0);
    EXPECT_EQ(kvcfgRemoveRecord(&s.api, 0x51, -1), KVCFG_NOT_FOUND);
    EXPECT_EQ(OffsetOfRecord(s, 0x52, -1), 32u);
    EXPECT_EQ(TextOf(s, 0x52, -1), "C");
    EXPECT_EQ(kvcfgGetLength(&s.api), 64u);
    // Bytes left over from the move would break the rule that the unused tail is 0xFF.
    for (size_t i = 64; i < s.buf.size(); i++)
        ASSERT_EQ(s.buf[i], 0xFF) << i;

    /* a free record and an empty record in front of a kept one */
    Store e(128);
    Rec(e.buf, 0, KVCFG_TYPE_FREE, 0, 0, 16, {});
    Rec(e.buf, 32, 0x40, 0, 1, 0, {});
    Rec(e.buf, 48, 0x41, 0, 1, 16, {7});
    // Gives back 32 bytes for the free record and 16 for the empty one, which moves the kept
    // record from 48 to 0.
    EXPECT_EQ(kvcfgRemoveEmptyRecords(&e.api), 48u);
    EXPECT_EQ(OffsetOfRecord(e, 0x41, -1), 0u);
    EXPECT_EQ(kvcfgVerifyBuf(&e.api, nullptr), 0);

    // The return value is the number of bytes cut off. The area's length shrinks to the 32 bytes
    // in use, while the vector keeps its size.
    EXPECT_EQ(kvcfgTruncateBuf(&e.api), 128u - 32u);
    EXPECT_EQ(e.api.length, 32u);
}

// A stream is a run of id, length, value entries ended by id 0. Writers return the length the
// property has in the stream, which can exceed the length passed in.
TEST(KvcfgStore, PropertiesReplaceInPlaceOrMoveToTheEnd) {
    uint8_t stream[32] = {};
    const uint8_t v2[2] = {0xA1, 0xA2}, v1[1] = {0xB1}, v3[3] = {0xC1, 0xC2, 0xC3};
    EXPECT_EQ(kvcfgPutProperty(stream, sizeof(stream), 1, v2, 2), 2);
    EXPECT_EQ(kvcfgPutProperty(stream, sizeof(stream), 2, v1, 1), 1);
    /* shorter value: stays, keeps its length, zero padded */
    EXPECT_EQ(kvcfgPutProperty(stream, sizeof(stream), 1, v1, 1), 2);
    const uint8_t inPlace[] = {1, 2, 0xB1, 0, 2, 1, 0xB1, 0};
    EXPECT_EQ(memcmp(stream, inPlace, sizeof(inPlace)), 0);
    /* longer value: cut out and appended */
    EXPECT_EQ(kvcfgPutProperty(stream, sizeof(stream), 1, v3, 3), 3);
    const uint8_t moved[] = {2, 1, 0xB1, 1, 3, 0xC1, 0xC2, 0xC3, 0};
    EXPECT_EQ(memcmp(stream, moved, sizeof(moved)), 0);
    // Property 2 takes 2 + 1 bytes and property 1 takes 2 + 3; the closing 0 is not counted.
    EXPECT_EQ(kvcfgCalcPropertyStreamLength(stream, sizeof(stream)), 8);

    uint8_t ids[4];
    EXPECT_EQ(kvcfgGetPropertyIDs(stream, sizeof(stream), ids, 4), 2);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], 1);
    uint8_t out[2] = {9, 9};
    // The return value is the stored length of 3, although the 2-byte buffer gets only the leading
    // bytes, so callers must not take it as the count copied.
    EXPECT_EQ(kvcfgGetProperty(stream, sizeof(stream), 1, out, sizeof(out)), 3);
    EXPECT_EQ(out[1], 0xC2);
    EXPECT_EQ(kvcfgGetProperty(stream, sizeof(stream), 7, out, sizeof(out)), KVCFG_NOT_FOUND);
    // A length is kept in one byte, so 255 is the most a property can hold.
    EXPECT_EQ(kvcfgPutProperty(stream, sizeof(stream), 3, nullptr, 256),
              KVCFG_INVALID_PROPERTY_LENGTH);
    // 8 bytes are in use and the new entry needs 2 + 30, which exceeds the 32 of the stream.
    EXPECT_EQ(kvcfgPutProperty(stream, sizeof(stream), 3, nullptr, 30), KVCFG_INSUFFICIENT_SPACE);

    /* texts take exactly their width: cut, or zero padded */
    uint8_t text[16] = {};
    EXPECT_EQ(kvcfgPutPropertyString(text, sizeof(text), 5, "TLVN-LONG", 4), 4);
    EXPECT_EQ(kvcfgPutPropertyString(text, sizeof(text), 6, "ab", 4), 4);
    const uint8_t texts[] = {5, 4, 'T', 'L', 'V', 'N', 6, 4, 'a', 'b', 0, 0, 0};
    EXPECT_EQ(memcmp(text, texts, sizeof(texts)), 0);
}

// Property 2 starts at offset 3 and claims 9 value bytes where 2 remain. Reads of it, and writes
// that would replace it, have to fail before touching memory past the stream.
TEST(KvcfgStore, PropertyRunningPastItsStreamIsAnErrorNeverAMove) {
    /* exact-size buffers: a read or move past them trips ASan */
    std::vector<uint8_t> stream = {1, 1, 0x11, 2, 9, 0x22, 0x23};
    const std::vector<uint8_t> before = stream;
    const uint32_t n = static_cast<uint32_t>(stream.size());
    uint8_t out[16];
    uint8_t* value = nullptr;
    EXPECT_EQ(kvcfgGetProperty(stream.data(), n, 2, out, sizeof(out)),
              KVCFG_INVALID_PROPERTY_LENGTH);
    EXPECT_EQ(kvcfgGetPropertyPtr(stream.data(), n, 2, &value), KVCFG_INVALID_PROPERTY_LENGTH);
    // A sound property in front of the broken one can still be read.
    EXPECT_EQ(kvcfgGetProperty(stream.data(), n, 1, out, sizeof(out)), 1);
    const uint8_t longer[12] = {};
    EXPECT_EQ(kvcfgPutProperty(stream.data(), n, 2, longer, 12), KVCFG_INVALID_PROPERTY_STREAM);
    // A shorter value must fail too: replacing in place would zero pad up to the claimed 9 bytes.
    EXPECT_EQ(kvcfgPutProperty(stream.data(), n, 2, longer, 1), KVCFG_INVALID_PROPERTY_STREAM);
    EXPECT_EQ(kvcfgPutProperty(stream.data(), n, 3, longer, 1), KVCFG_INSUFFICIENT_SPACE);
    EXPECT_EQ(kvcfgCalcPropertyStreamLength(stream.data(), n), KVCFG_INVALID_PROPERTY_STREAM);
    EXPECT_EQ(stream, before);

    /* sealing such a stream refuses it */
    Store s(128);
    kvcfg_rec_header_t* h;
    uint8_t* d;
    ASSERT_EQ(kvcfgGetRecordForUpdate(&s.api, 0x60, -1, KVCFG_FLAG_PROPERTIES, 16, 0, &h, &d), 16);
    memset(d, 0, 16);
    // Property 1 covers bytes 0 to 13, and property 2 then claims 4 value bytes at the very end of
    // the 16.
    d[0] = 1;
    d[1] = 12;
    d[14] = 2;
    d[15] = 4;
    EXPECT_EQ(kvcfgUpdateRecord(&s.api, h, -1, -1, d, 16), KVCFG_INVALID_PROPERTY_STREAM);
}

TEST(KvcfgStore, ResultTexts) {
    EXPECT_STREQ(kvcfgResultDesc(0), "Success");
    EXPECT_STREQ(kvcfgResultDesc(-3), "Insufficient Space");
    EXPECT_STREQ(kvcfgResultDesc(-18), "Invalid Watermark");
    EXPECT_STREQ(kvcfgResultDesc(-21), "Invalid SMBIOS Entry Point Structure");
    // Codes outside the known range, on either side, give a text rather than an index past the
    // table.
    EXPECT_STREQ(kvcfgResultDesc(-22), "Unknown");
    EXPECT_STREQ(kvcfgResultDesc(63), "Unknown");
    EXPECT_EQ(kvcfgInit(nullptr, nullptr, 0), KVCFG_FAILURE);
    EXPECT_EQ(kvcfgSetCryptKeys(nullptr, 1, 2), KVCFG_FAILURE);
}

TEST(KvcfgStore, HeaderCutByTheAreasEndIsNoRecord) {
    for (size_t cut : {1u, 8u, 15u}) {
        // The sound record takes 32 bytes, leaving 1, 8 or 15 for a header that needs 16.
        Store s(32 + cut);
        Rec(s.buf, 0, 0x30, 0, 1, 16, {1, 2, 3, 4});
        memset(&s.buf[32], 0, cut); /* a type byte and part of a header */
        s.buf[32] = 0x31;
        uint8_t* cursor = nullptr;
        EXPECT_EQ(kvcfgVerifyBuf(&s.api, &cursor), KVCFG_INVALID_HEADER) << cut;
        EXPECT_EQ(s.Offset(cursor), 32u) << cut;
        EXPECT_EQ(kvcfgGetRecord(&s.api, 0x31, -1, nullptr, nullptr, nullptr), KVCFG_NOT_FOUND)
            << cut;
        uint32_t bytes = 0;
        // Enumerating stops at the cut header without an error; the verifier is what reports it.
        EXPECT_EQ(kvcfgEnumRecords(&s.api, KVCFG_TYPE_ANY, &bytes), 1u) << cut;
    }
}
