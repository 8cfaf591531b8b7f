#include "dump/scalars.h"

#include "convert/convert.h"
#include "dump/lookups.h"

#include <datetime.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>

namespace velmora {

namespace {

namespace dr = decline_reason;

// The ASCII characters json.dumps escapes: the controls, the quote and the backslash (not DEL).
struct EscapeTable {
    bool escaped[128] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c)
            escaped[c] = true;
        escaped['"'] = true;
        escaped['\\'] = true;
    }
};
constexpr EscapeTable kEscape;

// Writes the escape of ASCII character c at p (room for 6 bytes); returns the end. The short
// forms and lower-case hex digits are json.dumps's.
char *put_escape(char *p, uint32_t c) {
    *p++ = '\\';
    switch (c) {
    case '"':
        *p++ = '"';
        return p;
    case '\\':
        *p++ = '\\';
        return p;
    case '\b':
        *p++ = 'b';
        return p;
    case '\f':
        *p++ = 'f';
        return p;
    case '\n':
        *p++ = 'n';
        return p;
    case '\r':
        *p++ = 'r';
        return p;
    case '\t':
        *p++ = 't';
        return p;
    default:
        static constexpr char hex[] = "0123456789abcdef";
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = hex[c >> 4];
        *p++ = hex[c & 15];
        return p;
    }
}

// Pure ASCII: a short text is copied as it is scanned; a long one's runs without escapes are
// copied whole.
Status put_ascii(OutBuffer &out, const char *s, size_t n) {
    if (!out.reserve(n + 2)) return Status::raised();
    if (n <= 32) {
        char *p = out.cursor();
        *p++ = '"';
        for (size_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (__builtin_expect(kEscape.escaped[c], 0)) {
                out.move_to(p);
                // The escape takes up to 6 bytes where one was reserved.
                if (!out.reserve(6 + (n - i - 1) + 1)) return Status::raised();
                p = put_escape(out.cursor(), c);
                continue;
            }
            *p++ = static_cast<char>(c);
        }
        *p++ = '"';
        out.move_to(p);
        return Status::passed();
    }
    out.put('"');
    size_t i = 0;
    for (;;) {
        size_t j = i;
        while (j < n && !kEscape.escaped[static_cast<unsigned char>(s[j])])
            ++j;
        out.put(s + i, j - i);
        if (j == n) break;
        // The escape takes up to 6 bytes where one was reserved.
        if (!out.reserve(6 + (n - j - 1) + 1)) return Status::raised();
        out.move_to(put_escape(out.cursor(), static_cast<unsigned char>(s[j])));
        i = j + 1;
    }
    out.put('"');
    return Status::passed();
}

// Any other kind: W is the most UTF-8 bytes one of its code points takes (2, 3 or 4). A lone
// surrogate has no UTF-8 form: the reference's encode raises, so the dump declines.
template <class Char, size_t W> Status put_wide(OutBuffer &out, const Char *s, size_t n) {
    if (!out.reserve(n * W + 2)) return Status::raised();
    char *p = out.cursor();
    *p++ = '"';
    for (size_t i = 0; i < n; ++i) {
        const uint32_t c = s[i];
        if (c < 0x80) {
            if (kEscape.escaped[c]) {
                out.move_to(p);
                if (!out.reserve(6 + (n - i - 1) * W + 1)) return Status::raised();
                p = put_escape(out.cursor(), c);
            } else {
                *p++ = static_cast<char>(c);
            }
        } else if (c < 0x800) {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) {
                out.move_to(p);
                return Status::declined(dr::NOT_ENCODABLE);
            }
            *p++ = static_cast<char>(0xE0 | (c >> 12));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *p++ = static_cast<char>(0xF0 | (c >> 18));
            *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    *p++ = '"';
    out.move_to(p);
    return Status::passed();
}

// "00" to "99", two digits per step.
struct DigitPairs {
    char text[200] = {};
    constexpr DigitPairs() {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs kPairs;

// The decimal digits of v ending at `end`; returns where they start.
char *digits_u64(char *end, uint64_t v) {
    char *p = end;
    while (v >= 100) {
        const auto pair = static_cast<size_t>(v % 100) * 2;
        v /= 100;
        p -= 2;
        p[0] = kPairs.text[pair];
        p[1] = kPairs.text[pair + 1];
    }
    if (v >= 10) {
        p -= 2;
        p[0] = kPairs.text[v * 2];
        p[1] = kPairs.text[v * 2 + 1];
    } else {
        *--p = static_cast<char>('0' + v);
    }
    return p;
}

void put_i64(OutBuffer &out, int64_t v) { // room for 20 bytes reserved
    char buf[24];
    char *end = buf + sizeof buf;
    const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    char *p = digits_u64(end, magnitude);
    if (v < 0) *--p = '-';
    out.put(p, static_cast<size_t>(end - p));
}

// Two digits of v (0 to 99) at p.
char *put2(char *p, int v) {
    const auto pair = static_cast<size_t>(v) * 2;
    p[0] = kPairs.text[pair];
    p[1] = kPairs.text[pair + 1];
    return p + 2;
}

// n digits of v (2, 4 or 6), zero-padded, at p.
char *put_padded(char *p, int v, int n) {
    if (n == 2) return put2(p, v);
    if (n == 4) return put2(put2(p, v / 100), v % 100);
    return put2(put2(put2(p, v / 10000), v / 100 % 100), v % 100);
}

// The reference's ".ffffff" with its trailing zeros cut (iso_duration), or isoformat's full six.
char *put_fraction(char *p, int us, bool cut) {
    *p++ = '.';
    char six[6];
    put_padded(six, us, 6);
    int n = 6;
    if (cut)
        while (n > 1 && six[n - 1] == '0')
            --n;
    std::memcpy(p, six, static_cast<size_t>(n));
    return p + n;
}

PyObject *utc_singleton = nullptr;
PyTypeObject *timezone_class = nullptr;

// The "+HH:MM[:SS[.ffffff]]" that isoformat appends for tzinfo, asked with `arg` (the datetime,
// or None for a time) as isoformat asks it; nothing for a naive value. Only tzinfo classes whose
// utcoffset is native code are asked (datetime.timezone, zoneinfo.ZoneInfo): any other may run
// Python code in the middle of the dump.
Status utc_offset(PyObject *tzinfo, PyObject *arg, char *buf, size_t &len) {
    len = 0;
    if (tzinfo == Py_None) return Status::passed();
    if (tzinfo == utc_singleton) {
        std::memcpy(buf, "+00:00", 6);
        len = 6;
        return Status::passed();
    }
    PyTypeObject *type = Py_TYPE(tzinfo);
    if (type != timezone_class && reinterpret_cast<PyObject *>(type) != zoneinfo_type()) {
        if (!zoneinfo_type() || reinterpret_cast<PyObject *>(type) != zoneinfo_type())
            return Status::declined(dr::TYPE_NOT_HANDLED);
    }
    PyObject *method = class_attr(type, dump_names().utcoffset);
    if (!method || !Py_IS_TYPE(method, &PyMethodDescr_Type))
        return Status::declined(dr::TYPE_NOT_HANDLED);
    PyObject *args[] = {tzinfo, arg};
    Ref offset = Ref::steal(PyObject_Vectorcall(method, args, 2, nullptr));
    if (!offset) return Status::declined_clearing(dr::CONVERSION_RAISED);
    if (offset.get() == Py_None) return Status::passed();
    // isoformat takes any timedelta and refuses an offset of a day or more either way.
    if (!PyObject_TypeCheck(offset.get(),
                            reinterpret_cast<PyTypeObject *>(type_cache().timedelta_type)))
        return Status::declined(dr::TYPE_NOT_HANDLED);
    const int days = PyDateTime_DELTA_GET_DAYS(offset.get());
    int seconds = PyDateTime_DELTA_GET_SECONDS(offset.get());
    int us = PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
    if (days < -1 || days >= 1 || (days == -1 && seconds == 0 && us == 0))
        return Status::declined(dr::CONVERSION_RAISED);
    char *p = buf;
    if (days < 0) {
        *p++ = '-';
        // -(days, seconds, us), normalised: days is -1 here.
        int64_t total = 86400LL * 1000000 - (static_cast<int64_t>(seconds) * 1000000 + us);
        seconds = static_cast<int>(total / 1000000);
        us = static_cast<int>(total % 1000000);
    } else {
        *p++ = '+';
    }
    const int hours = seconds / 3600, minutes = seconds / 60 % 60;
    seconds %= 60;
    p = put_padded(p, hours, 2);
    *p++ = ':';
    p = put_padded(p, minutes, 2);
    if (us || seconds) {
        *p++ = ':';
        p = put_padded(p, seconds, 2);
        if (us) p = put_fraction(p, us, false);
    }
    len = static_cast<size_t>(p - buf);
    return Status::passed();
}

char *put_ymd(char *p, PyObject *date) {
    p = put_padded(p, PyDateTime_GET_YEAR(date), 4);
    *p++ = '-';
    p = put_padded(p, PyDateTime_GET_MONTH(date), 2);
    *p++ = '-';
    return put_padded(p, PyDateTime_GET_DAY(date), 2);
}

char *put_hms(char *p, int h, int m, int s, int us) {
    p = put_padded(p, h, 2);
    *p++ = ':';
    p = put_padded(p, m, 2);
    *p++ = ':';
    p = put_padded(p, s, 2);
    if (us) p = put_fraction(p, us, false);
    return p;
}

constexpr double kPow10[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                             1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};

// float.__repr__ of a double whose shortest form has a few decimals, as most measured values and
// prices have: the fewest decimals n for which one integer m, divided by 10**n, gives back d. Both
// are exact doubles (m below 2**53, 10**n below 2**63) and the division is correctly rounded, so
// m / 10**n == d says that the text reads back as d; no fewer decimals do, and no other m with n
// decimals does, so it is the shortest text, which float.__repr__ writes. Where two texts of n
// decimals would both read back, or outside 1e-4 to 1e16 (where float.__repr__ switches to an
// exponent), false, and the caller asks float.__repr__'s own function. True once written.
bool short_decimal(OutBuffer &out, double d) {
    const double a = std::fabs(d);
    if (!(a >= 1e-4 && a < 1e16)) return false;
    for (int n = 1; n <= 17; ++n) {
        const double scaled = a * kPow10[n];
        if (scaled >= 9007199254740992.0) return false;
        const auto m = static_cast<int64_t>(std::llround(scaled));
        int hits = 0;
        int64_t found = 0;
        for (int64_t c = m - 1; c <= m + 1; ++c) {
            if (c > 0 && static_cast<double>(c) / kPow10[n] == a) {
                ++hits;
                found = c;
            }
        }
        if (hits > 1) return false;
        if (hits == 0) continue;
        // The digits of m with a point before the last n, a zero before the point when m has no
        // more digits than n.
        char digits[24];
        char *end = digits + sizeof digits;
        char *start = digits_u64(end, static_cast<uint64_t>(found));
        const auto count = static_cast<int>(end - start);
        if (!out.reserve(static_cast<size_t>(count + n) + 4)) return false;
        char *p = out.cursor();
        if (d < 0) *p++ = '-';
        if (count <= n) {
            *p++ = '0';
            *p++ = '.';
            for (int z = count; z < n; ++z)
                *p++ = '0';
            std::memcpy(p, start, static_cast<size_t>(count));
            p += count;
        } else {
            std::memcpy(p, start, static_cast<size_t>(count - n));
            p += count - n;
            *p++ = '.';
            std::memcpy(p, start + (count - n), static_cast<size_t>(n));
            p += n;
        }
        out.move_to(p);
        return true;
    }
    return false;
}

} // namespace

bool native_datetimes = false;

#if VELMORA_FAST_DUMP_READS
namespace {
void prepare_decimals(); // below, beside the decimal writer
}
#endif

bool prepare_dump_scalars() {
    if (utc_singleton) return true;
    // The writers read the C implementation's objects in place; with the pure-Python datetime
    // (no _datetime) its values are written by the framework's path.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) return clear_unless_stop();
    const TypeCache &tc = type_cache();
    native_datetimes =
        tc.date_type == reinterpret_cast<PyObject *>(PyDateTimeAPI->DateType) &&
        tc.datetime_type == reinterpret_cast<PyObject *>(PyDateTimeAPI->DateTimeType) &&
        tc.time_type == reinterpret_cast<PyObject *>(PyDateTimeAPI->TimeType) &&
        tc.timedelta_type == reinterpret_cast<PyObject *>(PyDateTimeAPI->DeltaType);
    utc_singleton = PyDateTimeAPI->TimeZone_UTC;
    timezone_class = Py_TYPE(utc_singleton);
#if VELMORA_FAST_DUMP_READS
    prepare_decimals();
#endif
    return true;
}

bool dump_datetimes_natively() { return native_datetimes; }

Status dump_text(OutBuffer &out, PyObject *text) {
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
    const void *data = PyUnicode_DATA(text);
    if (PyUnicode_IS_ASCII(text)) return put_ascii(out, static_cast<const char *>(data), n);
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        return put_wide<Py_UCS1, 2>(out, static_cast<const Py_UCS1 *>(data), n);
    case PyUnicode_2BYTE_KIND:
        return put_wide<Py_UCS2, 3>(out, static_cast<const Py_UCS2 *>(data), n);
    default:
        return put_wide<Py_UCS4, 4>(out, static_cast<const Py_UCS4 *>(data), n);
    }
}

Status dump_int(OutBuffer &out, PyObject *number) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (!overflow) {
        if (v == -1 && PyErr_Occurred()) return Status::raised();
        if (!out.reserve(20)) return Status::raised();
        put_i64(out, v);
        return Status::passed();
    }
    // int.__repr__ itself, so that the interpreter's limit on digits applies as it does to
    // the reference (which raises ValueError past it: the dump declines).
    Ref text = Ref::steal(PyLong_Type.tp_repr(number));
    if (!text) return Status::declined_clearing(dr::CONVERSION_RAISED);
    const auto n = static_cast<size_t>(PyUnicode_GET_LENGTH(text.get()));
    if (!out.append(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(text.get())), n))
        return Status::raised();
    return Status::passed();
}

Status dump_double(OutBuffer &out, double d) {
    // Integral values below 2**53 are written by float.__repr__ as the integer and ".0": every
    // integer there is a double, so no shorter digit string reads back as the same value.
    if (std::fabs(d) < 9007199254740992.0) {
        const auto i = static_cast<int64_t>(d);
        if (static_cast<double>(i) == d) {
            if (!out.reserve(24)) return Status::raised();
            if (i == 0 && std::signbit(d)) out.put('-');
            put_i64(out, i);
            out.put(".0", 2);
            return Status::passed();
        }
    }
    if (short_decimal(out, d)) return Status::passed();
    if (PyErr_Occurred()) return Status::raised();
    char *text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return Status::raised();
    }
    const bool ok = out.append(text, std::strlen(text));
    PyMem_Free(text);
    return ok ? Status::passed() : Status::raised();
}

Status dump_other_key(OutBuffer &out, PyObject *key) {
    if (PyFloat_Check(key)) {
        const double d = PyFloat_AS_DOUBLE(key);
        if (!std::isfinite(d)) return Status::declined(dr::NOT_FINITE);
        if (!out.append('"')) return Status::raised();
        const Status s = dump_double(out, d);
        if (!s.ok()) return s;
        return out.append('"') ? Status::passed() : Status::raised();
    }
    const char *word = key == Py_True    ? "\"true\""
                       : key == Py_False ? "\"false\""
                       : key == Py_None  ? "\"null\""
                                         : nullptr;
    if (word) return out.append(word, std::strlen(word)) ? Status::passed() : Status::raised();
    if (!PyLong_Check(key)) return Status::declined(dr::TYPE_NOT_HANDLED);
    if (!out.append('"')) return Status::raised();
    const Status s = dump_int(out, key);
    if (!s.ok()) return s;
    return out.append('"') ? Status::passed() : Status::raised();
}

namespace {
// The UTC offset that utc_offset() wrote (empty for a naive value) and the closing quote.
char *close_with_offset(char *p, const char *offset, size_t offset_len) {
    std::memcpy(p, offset, offset_len);
    p += offset_len;
    *p++ = '"';
    return p;
}
} // namespace

Status dump_date(OutBuffer &out, PyObject *date) {
    if (!out.reserve(12)) return Status::raised();
    char *p = out.cursor();
    *p++ = '"';
    p = put_ymd(p, date);
    *p++ = '"';
    out.move_to(p);
    return Status::passed();
}

Status dump_datetime(OutBuffer &out, PyObject *dt) {
    char offset[32];
    size_t offset_len = 0;
    const Status s = utc_offset(PyDateTime_DATE_GET_TZINFO(dt), dt, offset, offset_len);
    if (!s.ok()) return s;
    if (!out.reserve(30 + offset_len)) return Status::raised();
    char *p = out.cursor();
    *p++ = '"';
    p = put_ymd(p, dt);
    *p++ = 'T';
    p = put_hms(p, PyDateTime_DATE_GET_HOUR(dt), PyDateTime_DATE_GET_MINUTE(dt),
                PyDateTime_DATE_GET_SECOND(dt), PyDateTime_DATE_GET_MICROSECOND(dt));
    out.move_to(close_with_offset(p, offset, offset_len));
    return Status::passed();
}

Status dump_time(OutBuffer &out, PyObject *t) {
    char offset[32];
    size_t offset_len = 0;
    const Status s = utc_offset(PyDateTime_TIME_GET_TZINFO(t), Py_None, offset, offset_len);
    if (!s.ok()) return s;
    if (!out.reserve(20 + offset_len)) return Status::raised();
    char *p = out.cursor();
    *p++ = '"';
    p = put_hms(p, PyDateTime_TIME_GET_HOUR(t), PyDateTime_TIME_GET_MINUTE(t),
                PyDateTime_TIME_GET_SECOND(t), PyDateTime_TIME_GET_MICROSECOND(t));
    out.move_to(close_with_offset(p, offset, offset_len));
    return Status::passed();
}

Status dump_duration(OutBuffer &out, PyObject *delta) {
    int64_t days = PyDateTime_DELTA_GET_DAYS(delta);
    int64_t seconds = PyDateTime_DELTA_GET_SECONDS(delta);
    int64_t us = PyDateTime_DELTA_GET_MICROSECONDS(delta);
    // A timedelta is normalised: it is negative exactly when its days are. abs() of it, normalised
    // the same way.
    const bool negative = days < 0;
    if (negative) {
        days = -days;
        seconds = -seconds;
        us = -us;
        if (us < 0) {
            us += 1000000;
            seconds -= 1;
        }
        if (seconds < 0) {
            seconds += 86400;
            days -= 1;
        }
    }
    if (!out.reserve(48)) return Status::raised();
    char *p = out.cursor();
    *p++ = '"';
    if (negative) *p++ = '-';
    *p++ = 'P';
    char buf[24];
    char *end = buf + sizeof buf;
    if (days) {
        char *d = digits_u64(end, static_cast<uint64_t>(days));
        std::memcpy(p, d, static_cast<size_t>(end - d));
        p += end - d;
        *p++ = 'D';
    }
    if (seconds || us) {
        *p++ = 'T';
        char *d = digits_u64(end, static_cast<uint64_t>(seconds));
        std::memcpy(p, d, static_cast<size_t>(end - d));
        p += end - d;
        if (us) p = put_fraction(p, static_cast<int>(us), true);
        *p++ = 'S';
    }
    if (!days && !seconds && !us) {
        *p++ = '0';
        *p++ = 'D';
    }
    *p++ = '"';
    out.move_to(p);
    return Status::passed();
}

namespace {

#if VELMORA_FAST_DUMP_READS
// The two lower-case hex digits of byte b at p.
void put_hex_byte(char *p, unsigned b) {
    static constexpr char hex[] = "0123456789abcdef";
    p[0] = hex[b >> 4];
    p[1] = hex[b & 15];
}
#endif

PyObject *stock_uuid_str = nullptr; // uuid.UUID.__str__ as the uuid module defines it

// uuid.UUID is a Python class, so its __str__ could be replaced: only the uuid module's own
// function, UUID.__str__, is known to write the canonical form from the int slot.
bool uuid_str_is_stock() {
    PyObject *f =
        class_attr(reinterpret_cast<PyTypeObject *>(type_cache().uuid_type), dump_names().str);
    if (f && f == stock_uuid_str) return true;
    if (!f || !PyFunction_Check(f)) return false;
    PyObject *module = PyFunction_GetModule(f);
    Ref qualname = Ref::steal(PyObject_GetAttr(f, dump_names().qualname));
    if (!qualname) {
        PyErr_Clear();
        return false;
    }
    if (!module || !PyUnicode_CheckExact(module) || !PyUnicode_CheckExact(qualname.get()) ||
        PyUnicode_CompareWithASCIIString(module, "uuid") != 0 ||
        PyUnicode_CompareWithASCIIString(qualname.get(), "UUID.__str__") != 0)
        return false;
    Py_XSETREF(stock_uuid_str, Py_NewRef(f));
    return true;
}

} // namespace

Status dump_uuid(OutBuffer &out, PyObject *uuid) {
    if (!uuid_str_is_stock()) return Status::declined(dr::TYPE_NOT_HANDLED);
    const TypeCache &tc = type_cache();
    Ref number;
    if (tc.uuid_int_offset) {
        number = Ref::borrow(
            *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(uuid) + tc.uuid_int_offset));
        if (!number) return Status::declined(dr::TYPE_NOT_HANDLED);
    } else {
        number = Ref::steal(PyObject_GetAttr(uuid, tc.name_int));
        if (!number) return Status::declined_clearing(dr::CONVERSION_RAISED);
    }
    if (!PyLong_CheckExact(number.get())) return Status::declined(dr::TYPE_NOT_HANDLED);
#if VELMORA_FAST_DUMP_READS
    uint64_t hi = 0, lo = 0;
    // An int outside 0 to 2**128 - 1 (only object.__setattr__ can put one there) would not be
    // written as 32 digits: declined.
    if (!compat::u128_of_long(number.get(), hi, lo))
        return Status::declined_clearing(dr::CONVERSION_RAISED);
    if (!out.reserve(38)) return Status::raised();
    char hex[32];
    for (int i = 0; i < 8; ++i) {
        put_hex_byte(hex + 2 * i, static_cast<unsigned>(hi >> (56 - 8 * i)) & 0xFF);
        put_hex_byte(hex + 16 + 2 * i, static_cast<unsigned>(lo >> (56 - 8 * i)) & 0xFF);
    }
    char *p = out.cursor();
    *p++ = '"';
    // 8-4-4-4-12, as UUID.__str__ cuts the 32 digits.
    std::memcpy(p, hex, 8);
    p[8] = '-';
    std::memcpy(p + 9, hex + 8, 4);
    p[13] = '-';
    std::memcpy(p + 14, hex + 12, 4);
    p[18] = '-';
    std::memcpy(p + 19, hex + 16, 4);
    p[23] = '-';
    std::memcpy(p + 24, hex + 20, 12);
    p += 36;
    *p++ = '"';
    out.move_to(p);
    return Status::passed();
#else
    // The stock __str__ itself.
    Ref text = Ref::steal(PyObject_Str(uuid));
    if (!text) return Status::declined_clearing(dr::CONVERSION_RAISED);
    if (!PyUnicode_CheckExact(text.get())) return Status::declined(dr::TYPE_NOT_HANDLED);
    return dump_text(out, text.get());
#endif
}

namespace {

#if VELMORA_FAST_DUMP_READS
// The C implementation's decimal as _decimal.c lays it out (PyDecObject, the same in 3.12 and
// 3.13): the object's head, its cached hash, then libmpdec's mpd_t, whose coefficient is words
// of 19 decimal digits, least significant first. prepare_dump_scalars() checks the layout on
// decimals of known parts before the writer reads one.
struct DecimalParts {
    PyObject_HEAD Py_hash_t hash;
    uint8_t flags; // MPD_NEG 1, and the specials: MPD_INF 2, MPD_NAN 4, MPD_SNAN 8
    Py_ssize_t exp;
    Py_ssize_t digits;
    Py_ssize_t len;
    Py_ssize_t alloc;
    const uint64_t *data;
};
constexpr uint8_t kDecimalNegative = 1, kDecimalSpecial = 2 | 4 | 8;
constexpr uint64_t kWordDigits = 19;
bool decimal_in_place = false;
PyObject *decimal_getcontext = nullptr; // decimal.getcontext, native code
PyObject *name_capitals = nullptr;

const DecimalParts &parts_of(PyObject *d) { return *reinterpret_cast<const DecimalParts *>(d); }

// Whether `text` makes a decimal of these parts, as the layout above reads them.
bool reads_as(const char *text, uint8_t flags, Py_ssize_t exp, Py_ssize_t digits,
              std::initializer_list<uint64_t> words) {
    Ref d = Ref::steal(PyObject_CallFunction(type_cache().decimal_type, "s", text));
    if (!d) {
        PyErr_Clear();
        return false;
    }
    const DecimalParts &p = parts_of(d.get());
    if ((p.flags & (kDecimalNegative | kDecimalSpecial)) != flags || p.exp != exp ||
        p.digits != digits || p.len != static_cast<Py_ssize_t>(words.size()) || !p.data)
        return false;
    size_t i = 0;
    for (uint64_t w : words)
        if (p.data[i++] != w) return false;
    return true;
}

void prepare_decimals() {
    PyObject *type = type_cache().decimal_type;
    if (!PyType_HasFeature(reinterpret_cast<PyTypeObject *>(type), Py_TPFLAGS_IMMUTABLETYPE) ||
        reinterpret_cast<PyTypeObject *>(type)->tp_basicsize <
            static_cast<Py_ssize_t>(sizeof(DecimalParts)))
        return;
    Ref module = Ref::steal(PyImport_ImportModule("decimal"));
    Ref getcontext =
        module ? Ref::steal(PyObject_GetAttrString(module.get(), "getcontext")) : Ref();
    name_capitals = PyUnicode_InternFromString("capitals");
    if (!getcontext || !PyCFunction_Check(getcontext.get()) || !name_capitals) {
        PyErr_Clear();
        return;
    }
    decimal_in_place =
        reads_as("-1.5E+3", kDecimalNegative, 2, 2, {15}) && reads_as("0.00", 0, -2, 1, {0}) &&
        reads_as("1111111111111111111222222", 0, 0, 25, {1111111111111222222ULL, 111111});
    if (decimal_in_place) decimal_getcontext = getcontext.release();
}

// The thread's decimal context's capitals: 'E' or 'e' before an exponent.
bool context_capitals(int &capitals) {
    if (capitals >= 0) return true;
    Ref context = Ref::steal(PyObject_CallNoArgs(decimal_getcontext));
    if (!context) return false;
    Ref value = Ref::steal(PyObject_GetAttr(context.get(), name_capitals));
    if (!value) return false;
    const long c = PyLong_AsLong(value.get());
    if (c == -1 && PyErr_Occurred()) return false;
    capitals = c ? 1 : 0;
    return true;
}

// The coefficient's digits, most significant first, at p (room for `digits`).
void put_coefficient(char *p, const DecimalParts &d) {
    char *end = p + d.digits;
    for (Py_ssize_t i = 0; i < d.len; ++i) {
        uint64_t w = d.data[i];
        const bool last = i == d.len - 1;
        // Every word but the most significant is 19 digits, zeros included.
        for (uint64_t k = 0; (last ? w != 0 || k == 0 : k < kWordDigits) && end > p; ++k) {
            *--end = static_cast<char>('0' + w % 10);
            w /= 10;
        }
    }
    while (end > p)
        *--end = '0';
}

// str(d) of a finite decimal, in the scientific-string form that _decimal's __str__
// writes: the digits with a point where the exponent puts one, or an exponent of its
// own past six leading zeros or for a positive exponent.
Status put_finite_decimal(OutBuffer &out, const DecimalParts &d, int capitals) {
    const Py_ssize_t digits = d.digits, exp = d.exp;
    const Py_ssize_t adjusted = exp + digits - 1;
    const auto n = static_cast<size_t>(digits);
    // Written without an exponent only where at most six zeros lead: at most 2n + 8 characters.
    if (!out.reserve(2 * n + 48)) return Status::raised();
    char *p = out.cursor();
    *p++ = '"';
    if (d.flags & kDecimalNegative) *p++ = '-';
    if (exp <= 0 && adjusted >= -6) {
        const Py_ssize_t point = digits + exp; // digits before the point
        if (exp == 0) {
            put_coefficient(p, d);
            p += n;
        } else if (point > 0) {
            put_coefficient(p, d);
            std::memmove(p + point + 1, p + point, static_cast<size_t>(-exp));
            p[point] = '.';
            p += n + 1;
        } else {
            *p++ = '0';
            *p++ = '.';
            for (Py_ssize_t z = 0; z < -point; ++z)
                *p++ = '0';
            put_coefficient(p, d);
            p += n;
        }
    } else {
        put_coefficient(p + 1, d);
        p[0] = p[1];
        if (digits > 1) {
            p[1] = '.';
            p += n + 1;
        } else {
            p += 1;
        }
        *p++ = capitals ? 'E' : 'e';
        *p++ = adjusted < 0 ? '-' : '+';
        char buf[24];
        char *end = buf + sizeof buf;
        const uint64_t magnitude =
            adjusted < 0 ? 0 - static_cast<uint64_t>(adjusted) : static_cast<uint64_t>(adjusted);
        char *start = digits_u64(end, magnitude);
        std::memcpy(p, start, static_cast<size_t>(end - start));
        p += end - start;
    }
    *p++ = '"';
    out.move_to(p);
    return Status::passed();
}
#endif

} // namespace

Status dump_decimal(OutBuffer &out, PyObject *decimal, [[maybe_unused]] int &capitals) {
    // The C implementation's class cannot be changed, so str() is its own __str__, which writes
    // as the thread's decimal context says (capitals). The pure-Python one could be patched.
    if (!PyType_HasFeature(Py_TYPE(decimal), Py_TPFLAGS_IMMUTABLETYPE))
        return Status::declined(dr::TYPE_NOT_HANDLED);
#if VELMORA_FAST_DUMP_READS
    if (decimal_in_place && !(parts_of(decimal).flags & kDecimalSpecial)) {
        if (!context_capitals(capitals)) return Status::declined_clearing(dr::CONVERSION_RAISED);
        return put_finite_decimal(out, parts_of(decimal), capitals);
    }
#endif
    Ref text = Ref::steal(PyObject_Str(decimal));
    if (!text) return Status::declined_clearing(dr::CONVERSION_RAISED);
    if (!PyUnicode_CheckExact(text.get())) return Status::declined(dr::TYPE_NOT_HANDLED);
    return dump_text(out, text.get());
}

Status dump_base64(OutBuffer &out, const char *data, size_t n) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t groups = (n + 2) / 3;
    if (groups > static_cast<size_t>(PY_SSIZE_T_MAX) / 4 - 1) {
        PyErr_NoMemory();
        return Status::raised();
    }
    if (!out.reserve(groups * 4 + 2)) return Status::raised();
    char *p = out.cursor();
    *p++ = '"';
    const auto *s = reinterpret_cast<const unsigned char *>(data);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
        *p++ = alphabet[v >> 18];
        *p++ = alphabet[(v >> 12) & 63];
        *p++ = alphabet[(v >> 6) & 63];
        *p++ = alphabet[v & 63];
    }
    if (i < n) {
        const uint32_t v = (uint32_t{s[i]} << 16) | (i + 1 < n ? uint32_t{s[i + 1]} << 8 : 0);
        *p++ = alphabet[v >> 18];
        *p++ = alphabet[(v >> 12) & 63];
        *p++ = i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
    *p++ = '"';
    out.move_to(p);
    return Status::passed();
}

} // namespace velmora
