// Byte order: the three conversions between the target's byte order and word
// sizes and the little-endian host. Only widths 2 and 4 have an effect.
#ifndef KOBU_PROTOCOL_BYTE_ORDER_H
#define KOBU_PROTOCOL_BYTE_ORDER_H

#include <cstdint>

namespace kobu {

void SwapBytes(void *unit, int32_t width);
// Host number at src (srcWidth) laid out at dst (dstWidth), swapped when the
// processor's Endian is set. src and dst may be the same place.
void ConvertWord(const void *src, int32_t srcWidth, void *dst, int32_t dstWidth, uint32_t ProcID);
// Target number at src (srcWidth, target order) stored at dst as a host number.
void ExtractField(const void *src, int32_t srcWidth, void *dst, int32_t dstWidth, uint32_t ProcID);

// Little-endian loads and stores of the host-order fields of message headers.
inline uint16_t LoadU16(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t LoadU32(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}
// A 32-bit target field read in place: what ExtractField(p, 4, &v, 4, ProcID)
// gives for a processor whose Endian is `endian` (swapped unless it is 0),
// without the call and the width tests.
inline uint32_t LoadTargetU32(const void *p, uint32_t endian) {
    uint32_t v = LoadU32(p);
    return endian != 0 ? __builtin_bswap32(v) : v;
}
inline void StoreU16(void *p, uint16_t v) {
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU32(void *p, uint32_t v) {
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v >> 16);
    b[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace kobu

#endif
