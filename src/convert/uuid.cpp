#include "common/compat.h"
#include "convert/convert.h"
#include "convert/fast_path.h"

#include <cstdint>
#include <cstring>

namespace velmora {

namespace {

constexpr uint64_t ones = 0x0101010101010101u;
constexpr uint64_t high_bits = 0x8080808080808080u;

// The high bit of each byte of x (all below 0x80) that is at least lo, or at most hi: adding
// per byte never carries into the next one.
constexpr uint64_t at_least(uint64_t x, uint8_t lo) {
    return (x + ones * (0x80u - lo)) & high_bits;
}
constexpr uint64_t at_most(uint64_t x, uint8_t hi) {
    return ~(x + ones * (0x7Fu - hi)) & high_bits;
}

inline uint64_t load8(const char *p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}
inline uint64_t load4x2(const char *first, const char *second) {
    uint32_t a, b;
    std::memcpy(&a, first, 4);
    std::memcpy(&b, second, 4);
    return static_cast<uint64_t>(a) | static_cast<uint64_t>(b) << 32;
}

// Eight hex digits, the first in the lowest byte (as loaded from memory on this little-endian
// machine), to their 32-bit value; false when any byte is not 0-9, a-f or A-F.
inline bool hex8(uint64_t x, uint64_t &value) {
    const uint64_t folded = x | ones * 0x20u; // A-F to a-f; digits keep their bit 5
    const uint64_t digit = at_least(x, '0') & at_most(x, '9');
    const uint64_t letter = at_least(folded, 'a') & at_most(folded, 'f');
    if ((x & high_bits) || (digit | letter) != high_bits) return false;
    // Each byte's nibble: its low four bits, plus 9 for a letter.
    const uint64_t nibbles = (x & ones * 0x0Fu) + (letter >> 7) * 9;
    // Pairs of nibbles into bytes, bytes into 16-bit halves, halves into the value, first digit
    // highest.
    uint64_t t = ((nibbles << 4) | (nibbles >> 8)) & 0x00FF00FF00FF00FFu;
    t = ((t << 8) | (t >> 16)) & 0x0000FFFF0000FFFFu;
    value = ((t << 16) | (t >> 32)) & 0xFFFFFFFFu;
    return true;
}

inline bool hex16(uint64_t first, uint64_t second, uint64_t &value) {
    uint64_t hi, lo;
    if (!hex8(first, hi) || !hex8(second, lo)) return false;
    value = hi << 32 | lo;
    return true;
}

static_assert(PY_LITTLE_ENDIAN, "hex8 reads the first digit from the lowest byte");

// The 128-bit value, from its high and low 64 bits.
PyObject *uuid_int(uint64_t hi, uint64_t lo) {
#if VELMORA_FAST_UUID_INT_FROM_BYTES
    return compat::long_from_u128(hi, lo);
#else
    Ref high = Ref::steal(PyLong_FromUnsignedLongLong(hi));
    Ref shift = Ref::steal(PyLong_FromLong(64));
    if (!high || !shift) return nullptr;
    Ref shifted = Ref::steal(PyNumber_Lshift(high.get(), shift.get()));
    Ref low = Ref::steal(PyLong_FromUnsignedLongLong(lo));
    if (!shifted || !low) return nullptr;
    return PyNumber_Or(shifted.get(), low.get());
#endif
}

// The 32 digits of a canonical text, as two 64-bit words read 8 characters at a time.
bool parse_canonical_uuid(uint64_t length, const char *text, uint64_t &hi, uint64_t &lo) {
    if (length >= 9 && std::memcmp(text, "urn:uuid:", 9) == 0) {
        text += 9;
        length -= 9;
    }
    if (length < 2) return false;
    if (text[0] == '{' && text[length - 1] == '}') {
        ++text;
        length -= 2;
    }
    if (length == 32)
        return hex16(load8(text), load8(text + 8), hi) &&
               hex16(load8(text + 16), load8(text + 24), lo);
    if (length != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return false;
    return hex16(load8(text), load4x2(text + 9, text + 14), hi) &&
           hex16(load4x2(text + 19, text + 24), load8(text + 28), lo);
}

} // namespace

Parsed parse_uuid_fast(PyObject *value) {
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return Parsed::raised();
    return parse_uuid_text(text, size);
}

Parsed parse_uuid_text(const char *text, Py_ssize_t size) {
    uint64_t hi = 0, lo = 0;
    if (!parse_canonical_uuid(static_cast<uint64_t>(size), text, hi, lo)) return Parsed::not_mine();

    Ref number = Ref::steal(uuid_int(hi, lo));
    if (!number) return Parsed::raised();

    const TypeCache &tc = type_cache();
    auto *cls = reinterpret_cast<PyTypeObject *>(tc.uuid_type);
    // tp_alloc: neither __new__, __init__ nor __setattr__ of the class runs.
    Ref instance = Ref::steal(cls->tp_alloc(cls, 0));
    if (!instance) return Parsed::raised();

    if (tc.uuid_int_offset && tc.uuid_is_safe_offset) {
        // What the slot descriptors do, for a fresh instance whose slots are still empty.
        char *base = reinterpret_cast<char *>(instance.get());
        *reinterpret_cast<PyObject **>(base + tc.uuid_int_offset) = number.release();
        *reinterpret_cast<PyObject **>(base + tc.uuid_is_safe_offset) =
            Py_NewRef(tc.safe_uuid_unknown);
        return Parsed::of(std::move(instance));
    }
    if (Py_TYPE(tc.uuid_int_slot)->tp_descr_set(tc.uuid_int_slot, instance.get(), number.get()) < 0)
        return Parsed::raised();
    number.reset();
    if (Py_TYPE(tc.uuid_is_safe_slot)
            ->tp_descr_set(tc.uuid_is_safe_slot, instance.get(), tc.safe_uuid_unknown) < 0)
        return Parsed::raised();
    return Parsed::of(std::move(instance));
}

namespace {
// A UUID parse as a decline for the callers that report one.
Coerced declining(Parsed parsed) {
    switch (parsed.kind) {
    case Parsed::Kind::VALUE:
        return Coerced::ok(std::move(parsed.value));
    case Parsed::Kind::NOT_MINE:
        return Coerced::declined(decline_reason::NOT_CANONICAL);
    case Parsed::Kind::ERROR:
        break;
    }
    return Coerced::raised();
}
} // namespace

Coerced uuid_fast_path(PyObject *value) { return declining(parse_uuid_fast(value)); }

} // namespace velmora
