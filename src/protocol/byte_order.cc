// Byte order: the host is little-endian; a processor whose Endian is set
// carries 2- and 4-byte fields in the reverse order. These conversions keep no
// state and read nothing but that flag.
#include "protocol/byte_order.h"

#include "processors/processor_table.h"

namespace kobu {

namespace {

// The processor's byte order; a ProcID outside the table or without an
// instance counts as little-endian, so a conversion never follows a null entry.
uint32_t EndianOf(uint32_t ProcID) {
    if (ProcID >= kTableSize) {
        return 0;
    }
    const ProcInstance *inst = ProcessorTable[ProcID];
    return inst != nullptr ? inst->Endian : 0;
}

// Loads a 2- or 4-byte host number; false (nothing loaded) for any other width.
bool LoadNumber(const void *src, int32_t width, uint32_t *value) {
    if (width == 2) {
        *value = LoadU16(src);
        return true;
    }
    if (width == 4) {
        *value = LoadU32(src);
        return true;
    }
    return false;
}

// Stores the low 2 or all 4 bytes of value; false (nothing stored) otherwise.
bool StoreNumber(void *dst, int32_t width, uint32_t value) {
    if (width == 2) {
        StoreU16(dst, static_cast<uint16_t>(value));
        return true;
    }
    if (width == 4) {
        StoreU32(dst, value);
        return true;
    }
    return false;
}

}  // namespace

// Widths other than 2 and 4 leave the unit unchanged.
void SwapBytes(void *unit, int32_t width) {
    uint8_t *b = static_cast<uint8_t *>(unit);
    if (width == 2) {
        const uint8_t t = b[0];
        b[0] = b[1];
        b[1] = t;
    } else if (width == 4) {
        uint8_t t = b[0];
        b[0] = b[3];
        b[3] = t;
        t = b[1];
        b[1] = b[2];
        b[2] = t;
    }
}

// The value is loaded before anything is stored, so src may equal dst. A width
// other than 2 or 4 on either side leaves dst untouched.
void ConvertWord(const void *src, int32_t srcWidth, void *dst, int32_t dstWidth, uint32_t ProcID) {
    uint32_t value = 0;
    if (!LoadNumber(src, srcWidth, &value) || !StoreNumber(dst, dstWidth, value)) {
        return;
    }
    if (EndianOf(ProcID) != 0) {
        SwapBytes(dst, dstWidth);
    }
}

// The field is swapped at its own width before it is resized. A width other
// than 2 or 4 on either side leaves dst untouched.
void ExtractField(const void *src, int32_t srcWidth, void *dst, int32_t dstWidth, uint32_t ProcID) {
    uint8_t field[4] = {0, 0, 0, 0};
    uint32_t value = 0;
    if (!LoadNumber(src, srcWidth, &value)) {
        return;
    }
    if (EndianOf(ProcID) != 0) {
        StoreU32(field, value);
        SwapBytes(field, srcWidth);
        value = LoadU32(field);
    }
    StoreNumber(dst, dstWidth, value);
}

}  // namespace kobu
