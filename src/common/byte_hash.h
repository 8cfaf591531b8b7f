#pragma once

// Short byte strings (field names, enum values, choices) hashed and compared in fixed-size loads,
// the last word overlapping the one before, so that no load has a length known only at run time:
// such a text is a few bytes, where a call to memcmp or a byte loop costs more than the work.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora {

inline uint64_t load64(const char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
inline uint64_t load32(const char *p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// Every byte and the length.
inline uint64_t hash_bytes(const char *data, size_t size) {
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ (size * 0xC2B2AE3D27D4EB4FULL);
    const auto mix = [&h](uint64_t w) {
        h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
        h ^= h >> 32;
    };
    for (size_t i = 0; size - i > 8; i += 8)
        mix(load64(data + i));
    if (size >= 8)
        mix(load64(data + size - 8));
    else if (size >= 4)
        mix(load32(data) << 32 | load32(data + size - 4));
    else if (size > 0)
        mix(uint64_t{static_cast<uint8_t>(data[0])} << 16 |
            uint64_t{static_cast<uint8_t>(data[size / 2])} << 8 |
            static_cast<uint8_t>(data[size - 1]));
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    return h ^ (h >> 33);
}

// Two byte strings of `size` bytes each are equal.
inline bool same_bytes(const char *a, const char *b, size_t size) {
    if (size >= 8) {
        for (size_t i = 0; size - i > 8; i += 8)
            if (load64(a + i) != load64(b + i)) return false;
        return load64(a + size - 8) == load64(b + size - 8);
    }
    if (size >= 4) return load32(a) == load32(b) && load32(a + size - 4) == load32(b + size - 4);
    for (size_t i = 0; i < size; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

} // namespace velmora
