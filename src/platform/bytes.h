// Little-endian field helpers for records on disk. Records are encoded and
// decoded field by field, never by writing a struct.
#pragma once

#include <cstdint>
#include <cstring>

namespace bytes {

inline uint16_t get_u16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
inline int16_t get_i16(const unsigned char* p) { return int16_t(get_u16(p)); }
inline uint32_t get_u32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int32_t get_i32(const unsigned char* p) { return int32_t(get_u32(p)); }

inline void put_u16(unsigned char* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put_i16(unsigned char* p, int16_t v) { put_u16(p, uint16_t(v)); }
inline void put_u32(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void put_i32(unsigned char* p, int32_t v) { put_u32(p, uint32_t(v)); }

// Copies a NUL-terminated text field of width bytes into dest, keeping at
// most width-1 characters; a field that fills its width without a NUL is
// taken as its first width-1 characters.
inline void get_text(char* dest, const unsigned char* p, size_t width) {
    size_t n = 0;
    while (n + 1 < width && p[n]) {
        dest[n] = char(p[n]);
        ++n;
    }
    dest[n] = 0;
}

// Writes text into a zero-filled field of width bytes, at most width-1
// characters and a NUL.
inline void put_text(unsigned char* p, const char* text, size_t width) {
    std::memset(p, 0, width);
    size_t n = 0;
    while (n + 1 < width && text[n]) {
        p[n] = uint8_t(text[n]);
        ++n;
    }
}

}  // namespace bytes
