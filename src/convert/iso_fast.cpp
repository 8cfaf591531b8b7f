#include "convert/iso_fast.h"

#include "common/compat.h"
#include "convert/convert.h"

#include <datetime.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora {

namespace {

// Which parsers may answer: each needs its cached class to be the one the C API builds, whose
// fromisoformat is the C classmethod (the class is immutable, so that is the method cached).
struct IsoFast {
    bool ready;
    bool date_on;
    bool datetime_on;
    bool time_on;
};

IsoFast iso{};

struct TimeFields {
    int hour, minute, second, microsecond;
    bool has_offset;
    int offset_seconds; // signed; 0 for Z, +00:00 and -00:00 alike
};

inline bool digit(char c) { return c >= '0' && c <= '9'; }

// Two decimal digits, or -1.
inline int two(const char *p) {
    if (!digit(p[0]) || !digit(p[1])) return -1;
    return (p[0] - '0') * 10 + (p[1] - '0');
}

inline bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// YYYY-MM-DD at p (at least 10 characters available).
bool parse_date(const char *p, int &year, int &month, int &day) {
    const int hi = two(p), lo = two(p + 2);
    if (hi < 0 || lo < 0 || p[4] != '-' || p[7] != '-') return false;
    year = hi * 100 + lo;
    month = two(p + 5);
    day = two(p + 8);
    return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

// What follows HH:MM: [:SS[.f{1,6}]][Z|+HH:MM|-HH:MM] filling exactly [p, end).
bool parse_clock_tail(const char *p, const char *end, TimeFields &t) {
    t.second = 0;
    t.microsecond = 0;
    if (p < end && *p == ':') {
        if (end - p < 3) return false;
        t.second = two(p + 1);
        if (t.second < 0 || t.second > 59) return false;
        p += 3;
        if (p < end && *p == '.') {
            ++p;
            int n = 0, value = 0;
            while (p < end && digit(*p) && n < 7) {
                value = value * 10 + (*p - '0');
                ++p;
                ++n;
            }
            // fromisoformat truncates a seventh digit and beyond; that case is its own.
            if (n < 1 || n > 6) return false;
            for (int i = n; i < 6; ++i)
                value *= 10;
            t.microsecond = value;
        }
    }
    t.has_offset = false;
    t.offset_seconds = 0;
    if (p == end) return true;
    if (*p == 'Z') {
        t.has_offset = true;
        return p + 1 == end;
    }
    if ((*p != '+' && *p != '-') || end - p != 6 || p[3] != ':') return false;
    const int hours = two(p + 1), minutes = two(p + 4);
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return false;
    t.has_offset = true;
    t.offset_seconds = (*p == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
}

// HH:MM[:SS[.f{1,6}]][Z|+HH:MM|-HH:MM] filling exactly [p, end).
bool parse_time(const char *p, const char *end, TimeFields &t) {
    if (end - p < 5) return false;
    t.hour = two(p);
    t.minute = two(p + 3);
    if (p[2] != ':' || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59) return false;
    return parse_clock_tail(p + 5, end, t);
}

#if defined(__SSE2__)
// YYYY-MM-DD[T ]HH:MM in the sixteen bytes at p, every digit and separator checked in one look:
// the form nearly every datetime a client sends opens with. The fields' ranges are not checked.
// A bit for each of the sixteen bytes at p that is a digit.
inline unsigned digits16(const char *p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    // A byte is a digit when it is at most 9 above '0' (unsigned: a byte below '0' wraps high).
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d)));
}

inline bool datetime_head(const char *p) {
    constexpr unsigned kDigitBytes = 0xDB6F; // 0-3, 5-6, 8-9, 11-12, 14-15
    return (digits16(p) & kDigitBytes) == kDigitBytes && p[4] == '-' && p[7] == '-' &&
           (p[10] == 'T' || p[10] == ' ') && p[13] == ':';
}

// :SS+HH:MM or :SS-HH:MM as bytes 16 to 24 of a datetime's text (isoformat() of an aware
// datetime without microseconds), checked in one look at bytes 9 to 24.
inline bool offset_tail(const char *p) {
    constexpr unsigned kDigitBytes = 0xDB00; // 17-18, 20-21, 23-24, from byte 9
    return (digits16(p + 9) & kDigitBytes) == kDigitBytes && p[16] == ':' &&
           (p[19] == '+' || p[19] == '-') && p[22] == ':';
}

// Two digits already checked.
inline int two_checked(const char *p) { return (p[0] - '0') * 10 + (p[1] - '0'); }
#endif

#if VELMORA_FAST_ISO_OBJECTS
// The objects a parse makes, written as the datetime module's constructors write them once their
// arguments are checked (every field here is in range): a timedelta and a timezone as
// PyType_GenericAlloc leaves them (zeroed, then their fields), a datetime as datetime_alloc
// leaves it (not zeroed). Only after verify() has found this interpreter's objects laid out so.
namespace made {

// datetime.timezone as 3.12's and 3.13's Modules/_datetimemodule.c lay it out (the structure is
// private there); the others are datetime.h's.
struct TimeZone {
    PyObject_HEAD PyObject *offset;
    PyObject *name;
};

bool on = false;

PyObject *allocate(PyTypeObject *type, size_t size, bool zeroed) {
    void *memory = PyObject_Malloc(size);
    if (!memory) return PyErr_NoMemory();
    if (zeroed) std::memset(memory, 0, size);
    return PyObject_Init(static_cast<PyObject *>(memory), type);
}

// timedelta(seconds=seconds) for |seconds| < 86400, normalised as Delta_FromDelta normalises it.
PyObject *delta(int seconds) {
    PyObject *o = allocate(PyDateTimeAPI->DeltaType, sizeof(PyDateTime_Delta), true);
    if (!o) return nullptr;
    auto *d = reinterpret_cast<PyDateTime_Delta *>(o);
    d->hashcode = -1;
    d->days = seconds < 0 ? -1 : 0;
    d->seconds = seconds < 0 ? seconds + 24 * 3600 : seconds;
    d->microseconds = 0;
    return o;
}

// timezone(offset) for an offset that is neither zero nor out of range; takes the reference.
PyObject *timezone(PyObject *offset) {
    PyTypeObject *type = Py_TYPE(PyDateTime_TimeZone_UTC);
    PyObject *o = allocate(type, sizeof(TimeZone), true);
    if (!o) {
        Py_DECREF(offset);
        return nullptr;
    }
    reinterpret_cast<TimeZone *>(o)->offset = offset;
    return o;
}

// Takes the tzinfo's reference when it is not None: a fresh timezone's count is then never
// raised and dropped again, a 32-bit store that the 64-bit load of the drop waits on.
PyObject *datetime(int y, int m, int d, int hour, int minute, int second, int us, Ref &&tzinfo) {
    const bool aware = tzinfo.get() != Py_None;
    PyObject *o =
        allocate(PyDateTimeAPI->DateTimeType,
                 aware ? sizeof(PyDateTime_DateTime) : sizeof(_PyDateTime_BaseDateTime), false);
    if (!o) return nullptr;
    auto *dt = reinterpret_cast<PyDateTime_DateTime *>(o);
    dt->hashcode = -1;
    dt->hastzinfo = aware;
    unsigned char *data = dt->data;
    data[0] = static_cast<unsigned char>(y >> 8);
    data[1] = static_cast<unsigned char>(y & 0xff);
    data[2] = static_cast<unsigned char>(m);
    data[3] = static_cast<unsigned char>(d);
    data[4] = static_cast<unsigned char>(hour);
    data[5] = static_cast<unsigned char>(minute);
    data[6] = static_cast<unsigned char>(second);
    data[7] = static_cast<unsigned char>((us >> 16) & 0xff);
    data[8] = static_cast<unsigned char>((us >> 8) & 0xff);
    data[9] = static_cast<unsigned char>(us & 0xff);
    // In a naive datetime too: the field lies in the padding of the shorter structure.
    dt->fold = 0;
    if (aware) dt->tzinfo = tzinfo.release();
    return o;
}
static_assert(offsetof(PyDateTime_DateTime, fold) < sizeof(_PyDateTime_BaseDateTime));

// The types are the module's own, of a fixed size, outside the collector and freed by
// PyObject_Free, and the objects made here equal, field by field, those the C API makes.
bool plain_type(PyTypeObject *type, size_t size) {
    return type->tp_basicsize == static_cast<Py_ssize_t>(size) && type->tp_itemsize == 0 &&
           !PyType_IS_GC(type) && type->tp_free == PyObject_Free;
}

bool same_datetime(PyObject *a, PyObject *b) {
    const auto *x = reinterpret_cast<const PyDateTime_DateTime *>(a);
    const auto *y = reinterpret_cast<const PyDateTime_DateTime *>(b);
    return Py_TYPE(a) == Py_TYPE(b) && x->hashcode == y->hashcode && x->hastzinfo == y->hastzinfo &&
           std::memcmp(x->data, y->data, sizeof x->data) == 0 && x->fold == y->fold &&
           (!x->hastzinfo || x->tzinfo == y->tzinfo);
}

// False with nothing set when anything differs; false with an exception set if the objects to
// compare could not be made.
bool verify(bool &failed) {
    PyDateTime_CAPI *api = PyDateTimeAPI;
    PyTypeObject *zone_type = Py_TYPE(PyDateTime_TimeZone_UTC);
    if (!plain_type(api->DeltaType, sizeof(PyDateTime_Delta)) ||
        api->DeltaType->tp_alloc != PyType_GenericAlloc ||
        !plain_type(zone_type, sizeof(TimeZone)) || zone_type->tp_alloc != PyType_GenericAlloc ||
        !plain_type(api->DateTimeType, sizeof(PyDateTime_DateTime)))
        return false;
    bool same = true;
    for (const int seconds : {-(23 * 3600 + 59 * 60), -1, 1, 5 * 3600 + 30 * 60}) {
        Ref theirs = Ref::steal(api->Delta_FromDelta(0, seconds, 0, 1, api->DeltaType));
        Ref ours = Ref::steal(delta(seconds));
        if (!theirs || !ours) return !(failed = true);
        const auto *x = reinterpret_cast<const PyDateTime_Delta *>(theirs.get());
        const auto *y = reinterpret_cast<const PyDateTime_Delta *>(ours.get());
        same = same && x->hashcode == y->hashcode && x->days == y->days &&
               x->seconds == y->seconds && x->microseconds == y->microseconds;
        Ref zone = Ref::steal(api->TimeZone_FromTimeZone(ours.get(), nullptr));
        if (!zone) return !(failed = true);
        const auto *z = reinterpret_cast<const TimeZone *>(zone.get());
        same = same && Py_TYPE(zone.get()) == zone_type && z->offset == ours.get() && !z->name;
    }
    for (PyObject *tz : {Py_None, PyDateTime_TimeZone_UTC}) {
        Ref theirs = Ref::steal(
            api->DateTime_FromDateAndTime(9999, 12, 31, 23, 59, 58, 999999, tz, api->DateTimeType));
        Ref ours = Ref::steal(datetime(9999, 12, 31, 23, 59, 58, 999999, Ref::borrow(tz)));
        if (!theirs || !ours) return !(failed = true);
        same = same && same_datetime(theirs.get(), ours.get());
    }
    return same;
}

} // namespace made
#endif

// The tzinfo fromisoformat attaches: the UTC singleton for a zero offset, else a new timezone.
Ref make_tzinfo(const TimeFields &t) {
    if (!t.has_offset) return Ref::borrow(Py_None);
    if (t.offset_seconds == 0) return Ref::borrow(PyDateTime_TimeZone_UTC);
#if VELMORA_FAST_ISO_OBJECTS
    if (made::on) {
        PyObject *delta = made::delta(t.offset_seconds);
        return Ref::steal(delta ? made::timezone(delta) : nullptr);
    }
#endif
    Ref delta = Ref::steal(
        PyDateTimeAPI->Delta_FromDelta(0, t.offset_seconds, 0, 1, PyDateTimeAPI->DeltaType));
    if (!delta) return Ref();
    return Ref::steal(PyDateTimeAPI->TimeZone_FromTimeZone(delta.get(), nullptr));
}

// The text of an exact ASCII str, or null.
inline const char *ascii_text(PyObject *s, Py_ssize_t &length) {
    if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return nullptr;
    length = PyUnicode_GET_LENGTH(s);
    return reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(s));
}

bool stock_parser(PyObject *type, PyObject *parser, PyTypeObject *api_type) {
    return type == reinterpret_cast<PyObject *>(api_type) &&
           PyType_HasFeature(api_type, Py_TPFLAGS_IMMUTABLETYPE) && PyCFunction_Check(parser) &&
           PyCFunction_GET_SELF(parser) == type;
}

} // namespace

bool ensure_iso_fast() {
    if (iso.ready) return true;
    // Their agreement with fromisoformat was checked on the versions of the fence only.
    if (!VELMORA_FAST_ISO_PARSERS) {
        iso.ready = true;
        return true;
    }
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) {
        // A datetime without its C module: the parsers stay off.
        if (!clear_unless_stop()) return false;
    } else {
        const TypeCache &tc = type_cache();
        iso.date_on = stock_parser(tc.date_type, tc.date_fromisoformat, PyDateTimeAPI->DateType);
        iso.datetime_on =
            stock_parser(tc.datetime_type, tc.datetime_fromisoformat, PyDateTimeAPI->DateTimeType);
        iso.time_on = stock_parser(tc.time_type, tc.time_fromisoformat, PyDateTimeAPI->TimeType);
#if VELMORA_FAST_ISO_OBJECTS
        bool failed = false;
        made::on = made::verify(failed);
        // Not verified for want of memory: the objects are made through the C API.
        if (failed && !clear_unless_stop()) return false;
#endif
    }
    iso.ready = true;
    return true;
}

namespace {
// A str is parsed as its ASCII text; any other str is not the parsers'.
template <Parsed (*parse_text)(const char *, Py_ssize_t)> Parsed parse_str(PyObject *s) {
    Py_ssize_t n = 0;
    const char *p = ascii_text(s, n);
    return parse_text(p, n);
}
} // namespace

Parsed parse_date_fast(PyObject *s) { return parse_str<parse_date_text>(s); }
Parsed parse_datetime_fast(PyObject *s) { return parse_str<parse_datetime_text>(s); }
Parsed parse_time_fast(PyObject *s) { return parse_str<parse_time_text>(s); }

Parsed parse_date_text(const char *p, Py_ssize_t n) {
    int y, m, d;
    if (!iso.date_on || !p || n != 10 || !parse_date(p, y, m, d)) return Parsed::not_mine();
    return Parsed::of_call(PyDateTimeAPI->Date_FromDate(y, m, d, PyDateTimeAPI->DateType));
}

Parsed parse_datetime_text(const char *p, Py_ssize_t n) {
    int y, m, d;
    TimeFields t{};
#if defined(__SSE2__)
    if (iso.datetime_on && p && n >= 16 && datetime_head(p)) {
        y = two_checked(p) * 100 + two_checked(p + 2);
        m = two_checked(p + 5);
        d = two_checked(p + 8);
        t.hour = two_checked(p + 11);
        t.minute = two_checked(p + 14);
        if (y < 1 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m) || t.hour > 23 ||
            t.minute > 59)
            return Parsed::not_mine();
        if (n == 25 && offset_tail(p)) {
            t.second = two_checked(p + 17);
            const int hours = two_checked(p + 20), minutes = two_checked(p + 23);
            if (t.second > 59 || hours > 23 || minutes > 59) return Parsed::not_mine();
            t.has_offset = true;
            t.offset_seconds = (p[19] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
        } else if (!parse_clock_tail(p + 16, p + n, t)) {
            return Parsed::not_mine();
        }
    } else
#endif
    {
        if (!iso.datetime_on || !p || n < 10 || !parse_date(p, y, m, d)) return Parsed::not_mine();
        if (n > 10 && ((p[10] != 'T' && p[10] != ' ') || !parse_time(p + 11, p + n, t)))
            return Parsed::not_mine();
    }
    Ref tz = make_tzinfo(t);
    if (!tz) return Parsed::raised();
#if VELMORA_FAST_ISO_OBJECTS
    if (made::on)
        return Parsed::of_call(
            made::datetime(y, m, d, t.hour, t.minute, t.second, t.microsecond, std::move(tz)));
#endif
    return Parsed::of_call(PyDateTimeAPI->DateTime_FromDateAndTime(
        y, m, d, t.hour, t.minute, t.second, t.microsecond, tz.get(), PyDateTimeAPI->DateTimeType));
}

Parsed parse_time_text(const char *p, Py_ssize_t n) {
    TimeFields t{};
    if (!iso.time_on || !p || !parse_time(p, p + n, t)) return Parsed::not_mine();
    Ref tz = make_tzinfo(t);
    if (!tz) return Parsed::raised();
    return Parsed::of_call(PyDateTimeAPI->Time_FromTime(t.hour, t.minute, t.second, t.microsecond,
                                                        tz.get(), PyDateTimeAPI->TimeType));
}

} // namespace velmora
