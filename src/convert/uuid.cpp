#include "common/compat.h"
#include "convert/convert.h"
#include "convert/fast_path.h"

#include <array>
#include <cstring>

namespace velmora {

namespace {

constexpr std::array<uint8_t, 256> make_hex_digit_table() {
    std::array<uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c)
        t[static_cast<size_t>(c)] = 1;
    for (int c = 'a'; c <= 'f'; ++c)
        t[static_cast<size_t>(c)] = 1;
    for (int c = 'A'; c <= 'F'; ++c)
        t[static_cast<size_t>(c)] = 1;
    return t;
}
// Nonzero exactly for the 22 bytes 0-9, a-f, A-F.
constexpr std::array<uint8_t, 256> hex_digit_table = make_hex_digit_table();

int copy_hex_digits(const char *src, char *dst, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const unsigned char c = static_cast<unsigned char>(src[i]);
        if (!hex_digit_table[c]) return 0;
        dst[i] = static_cast<char>(c);
    }
    return 1;
}

#if VELMORA_FAST_UUID_INT_FROM_BYTES
// Value of one byte already known to be a hex digit.
inline unsigned nibble(char c) {
    const unsigned u = static_cast<unsigned char>(c);
    return u <= '9' ? u - '0' : (u | 0x20u) - 'a' + 10;
}
#endif

// The 128-bit value of 32 checked hex digits. Building it from 16 big-endian bytes costs a
// fraction of parsing the text again with PyLong_FromString, which dominated the fast path.
PyObject *uuid_int_from_digits(const char *digits) {
#if VELMORA_FAST_UUID_INT_FROM_BYTES
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] =
            static_cast<unsigned char>(nibble(digits[2 * i]) << 4 | nibble(digits[2 * i + 1]));
    return compat::long_from_be_bytes(bytes);
#else
    return PyLong_FromString(digits, nullptr, 16);
#endif
}

bool parse_canonical_uuid(uint64_t length, const char *text, char *digits) {
    if (length >= 9 && std::memcmp(text, "urn:uuid:", 9) == 0) {
        text += 9;
        length -= 9;
    }
    if (length < 2) return false;
    if (text[0] == '{' && text[length - 1] == '}') {
        ++text;
        length -= 2;
    }
    if (length == 32) {
        if (!copy_hex_digits(text, digits, 32)) return false;
    } else if (length == 36) {
        if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
        if (!copy_hex_digits(text, digits, 8) || !copy_hex_digits(text + 9, digits + 8, 4) ||
            !copy_hex_digits(text + 14, digits + 12, 4) ||
            !copy_hex_digits(text + 19, digits + 16, 4) ||
            !copy_hex_digits(text + 24, digits + 20, 12))
            return false;
    } else {
        return false;
    }
    digits[32] = '\0';
    return true;
}

} // namespace

Parsed parse_uuid_fast(PyObject *value) {
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return Parsed::raised();
    return parse_uuid_text(text, size);
}

Parsed parse_uuid_text(const char *text, Py_ssize_t size) {
    char digits[33];
    if (!parse_canonical_uuid(static_cast<uint64_t>(size), text, digits)) return Parsed::not_mine();

    Ref number = Ref::steal(uuid_int_from_digits(digits));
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
