#include "convert/iso_fast.h"

#include "common/compat.h"
#include "common/text.h"
#include "convert/convert.h"

#include <datetime.h>

#include <cstring>

#include <initializer_list>
#include <utility>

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

inline bool in_calendar(int year, int month, int day) {
    return year >= 1 && static_cast<unsigned>(month - 1) < 12 && day >= 1 &&
           day <= days_in_month(year, month);
}

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define VELMORA_ISO_WORDS 1
// The fixed-width stretches of the common forms, eight bytes at a time: every digit and separator
// of a word checked, its digit pairs turned into numbers and their ranges checked, each step in
// a few operations on the whole word. Byte i of the text is byte i of the word.

// An eight-byte stretch of text as a pattern: '0' a digit, '?' a byte checked apart, any other
// character itself.
struct WordForm {
    uint64_t flip;   // xor'ed in: a digit becomes its value, a matching separator 0
    uint64_t nudge;  // added: 6 pushes a value above 9, 15 a separator's remainder above 15
    uint64_t high;   // the high nibbles of the bytes checked
    uint64_t digits; // the low nibbles of the digits
};

constexpr WordForm word_form(const char (&pattern)[9]) {
    WordForm f{0, 0, 0, 0};
    for (unsigned i = 0; i < 8; ++i) {
        const unsigned at = 8 * i;
        const auto c = static_cast<unsigned char>(pattern[i]);
        if (c == '?') continue;
        f.high |= uint64_t{0xF0} << at;
        if (c == '0') {
            f.flip |= uint64_t{'0'} << at;
            f.nudge |= uint64_t{6} << at;
            f.digits |= uint64_t{0x0F} << at;
        } else {
            f.flip |= uint64_t{c} << at;
            f.nudge |= uint64_t{15} << at;
        }
    }
    return f;
}

// The eight bytes at p as `form` says, each digit pair's number in the byte of its first digit
// (the other bytes hold what nothing reads); false when a byte does not match. Once every byte
// checked has a high nibble of 0, adding the nudge carries out of no byte; before that, the
// nibble test has failed already.
inline bool read_word(const char *p, const WordForm &form, uint64_t &pairs) {
    const uint64_t t = load_u64(p) ^ form.flip;
    if (((t | (t + form.nudge)) & form.high) != 0) return false;
    const uint64_t v = t & form.digits;
    // Byte i: 10 times digit i, plus digit i + 1; at most 99, so no byte carries into the next.
    pairs = v * 10 + (v >> 8);
    return true;
}

// Whether every number checked in `pairs` is within its most: the high bit of a byte of at most
// 99 plus 127 - most is set only above the most, and no byte carries.
struct PairLimits {
    uint64_t add;
    uint64_t high;
};
constexpr PairLimits pair_limits(std::initializer_list<std::pair<unsigned, unsigned>> mosts) {
    PairLimits l{0, 0};
    for (const std::pair<unsigned, unsigned> &byte_most : mosts) {
        l.add |= uint64_t{127 - byte_most.second} << (8 * byte_most.first);
        l.high |= uint64_t{0x80} << (8 * byte_most.first);
    }
    return l;
}
inline bool within(uint64_t pairs, const PairLimits &l) { return ((pairs + l.add) & l.high) == 0; }

inline int pair_at(uint64_t pairs, unsigned byte) {
    return static_cast<int>((pairs >> (8 * byte)) & 0xFF);
}

constexpr WordForm kYearMonth = word_form("0000-00-");         // YYYY-MM-
constexpr WordForm kDayClock = word_form("00?00:00");          // DD?HH:MM, and SS?HH:MM
constexpr PairLimits kClock = pair_limits({{3, 23}, {6, 59}}); // HH, MM
constexpr PairLimits kSecondsOffset = pair_limits({{0, 59}, {3, 23}, {6, 59}}); // SS, HH, MM
constexpr WordForm kSecondsFraction = word_form(":00.0000");                    // :SS.ffff
constexpr WordForm kSecondsMillisZ = word_form(":00.000Z");                     // :SS.fffZ
constexpr PairLimits kSeconds = pair_limits({{1, 59}});                         // SS

#else
#define VELMORA_ISO_WORDS 0
#endif

// YYYY-MM-DD at p (at least 10 characters available).
bool parse_date(const char *p, int &year, int &month, int &day) {
#if VELMORA_ISO_WORDS
    uint64_t ym = 0;
    if (!read_word(p, kYearMonth, ym)) return false;
    year = pair_at(ym, 0) * 100 + pair_at(ym, 2);
    month = pair_at(ym, 5);
#else
    const int hi = two(p), lo = two(p + 2);
    if (hi < 0 || lo < 0 || p[4] != '-' || p[7] != '-') return false;
    year = hi * 100 + lo;
    month = two(p + 5);
#endif
    day = two(p + 8); // -1 when not two digits
    return in_calendar(year, month, day);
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

#if VELMORA_ISO_WORDS
// YYYY-MM-DD[T ]HH:MM in the sixteen bytes at p, in range.
inline bool datetime_head(const char *p, int &year, int &month, int &day, TimeFields &t) {
    uint64_t ym = 0, dc = 0;
    if (!read_word(p, kYearMonth, ym) || !read_word(p + 8, kDayClock, dc) ||
        (p[10] != 'T' && p[10] != ' ') || !within(dc, kClock))
        return false;
    year = pair_at(ym, 0) * 100 + pair_at(ym, 2);
    month = pair_at(ym, 5);
    day = pair_at(dc, 0);
    t.hour = pair_at(dc, 3);
    t.minute = pair_at(dc, 6);
    return in_calendar(year, month, day);
}

// :SS+HH:MM or :SS-HH:MM as the nine bytes at p (isoformat() of an aware datetime without
// microseconds), in range.
inline bool seconds_offset(const char *p, TimeFields &t) {
    uint64_t so = 0;
    if (p[0] != ':' || !read_word(p + 1, kDayClock, so) || (p[3] != '+' && p[3] != '-') ||
        !within(so, kSecondsOffset))
        return false;
    t.second = pair_at(so, 0);
    t.microsecond = 0;
    t.has_offset = true;
    t.offset_seconds = (p[3] == '-' ? -1 : 1) * (pair_at(so, 3) * 3600 + pair_at(so, 6) * 60);
    return true;
}

// :SS.fffZ (JavaScript's toISOString()), or :SS.ffffff followed by nothing, Z, +HH:MM or
// -HH:MM (isoformat() with microseconds), as the `size` bytes at p, in range; any other tail is
// parse_clock_tail()'s.
inline bool fraction_tail(const char *p, Py_ssize_t size, TimeFields &t) {
    uint64_t sf = 0;
    if (size == 8) {
        if (!read_word(p, kSecondsMillisZ, sf) || !within(sf, kSeconds)) return false;
        t.second = pair_at(sf, 1);
        // The third digit's pair holds ten times it, the Z counting as nought.
        t.microsecond = pair_at(sf, 4) * 10000 + pair_at(sf, 6) * 100;
        t.has_offset = true;
        t.offset_seconds = 0;
        return true;
    }
    if ((size != 10 && size != 11 && size != 16) || !read_word(p, kSecondsFraction, sf) ||
        !within(sf, kSeconds))
        return false;
    int last = 0; // the fifth and sixth digits
    t.has_offset = size != 10;
    t.offset_seconds = 0;
    if (size == 16) {
        uint64_t fo = 0;
        if (!read_word(p + 8, kDayClock, fo) || (p[10] != '+' && p[10] != '-') ||
            !within(fo, kClock))
            return false;
        last = pair_at(fo, 0);
        t.offset_seconds = (p[10] == '-' ? -1 : 1) * (pair_at(fo, 3) * 3600 + pair_at(fo, 6) * 60);
    } else {
        last = two(p + 8);
        if (last < 0 || (size == 11 && p[10] != 'Z')) return false;
    }
    t.second = pair_at(sf, 1);
    t.microsecond = pair_at(sf, 4) * 10000 + pair_at(sf, 6) * 100 + last;
    return true;
}
#endif

// How one value's objects get their headers: written in place (the type and a count of one)
// while nothing watches new objects, else by PyObject_Init. Asked once per value, for no Python
// code runs while its objects are made.
enum class Header : bool { INIT, IN_PLACE };
inline Header header_now() {
#if VELMORA_FAST_NEW_HEADERS
    if (compat::new_objects_unwatched()) return Header::IN_PLACE;
#endif
    return Header::INIT;
}

#if VELMORA_FAST_ISO_OBJECTS
// The objects a parse makes, written as the datetime module's constructors write them once their
// arguments are checked (every field here is in range): a timedelta, a timezone and a date as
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

inline PyObject *allocate(PyTypeObject *type, size_t size, bool zeroed, Header header) {
    void *memory = PyObject_Malloc(size);
    if (!memory) return PyErr_NoMemory();
    if (zeroed) std::memset(memory, 0, size);
    auto *o = static_cast<PyObject *>(memory);
#if VELMORA_FAST_NEW_HEADERS
    if (header == Header::IN_PLACE) {
        compat::write_new_header(o, type);
        return o;
    }
#else
    (void)header;
#endif
    return PyObject_Init(o, type);
}

// timedelta(seconds=seconds) for |seconds| < 86400, normalised as Delta_FromDelta normalises it.
[[gnu::always_inline]] inline PyObject *delta(int seconds, Header header) {
    PyObject *o = allocate(PyDateTimeAPI->DeltaType, sizeof(PyDateTime_Delta), true, header);
    if (!o) return nullptr;
    auto *d = reinterpret_cast<PyDateTime_Delta *>(o);
    d->hashcode = -1;
    d->days = seconds < 0 ? -1 : 0;
    d->seconds = seconds < 0 ? seconds + 24 * 3600 : seconds;
    d->microseconds = 0;
    return o;
}

// timezone(offset) for an offset that is neither zero nor out of range; takes the reference.
[[gnu::always_inline]] inline PyObject *timezone(PyObject *offset, Header header) {
    PyTypeObject *type = Py_TYPE(PyDateTime_TimeZone_UTC);
    PyObject *o = allocate(type, sizeof(TimeZone), true, header);
    if (!o) {
        Py_DECREF(offset);
        return nullptr;
    }
    reinterpret_cast<TimeZone *>(o)->offset = offset;
    return o;
}

// Takes the tzinfo's reference when it is not None: a fresh timezone's count is then never
// raised and dropped again, a 32-bit store that the 64-bit load of the drop waits on. The clock
// comes by reference, as the parser left it, so that the arguments all go in registers.
[[gnu::always_inline]] inline PyObject *datetime(int y, int m, int d, const TimeFields &clock,
                                                 Ref &&tzinfo, Header header) {
    const int us = clock.microsecond;
    const bool aware = tzinfo.get() != Py_None;
    PyObject *o = allocate(PyDateTimeAPI->DateTimeType,
                           aware ? sizeof(PyDateTime_DateTime) : sizeof(_PyDateTime_BaseDateTime),
                           false, header);
    if (!o) return nullptr;
    auto *dt = reinterpret_cast<PyDateTime_DateTime *>(o);
    dt->hashcode = -1;
    dt->hastzinfo = aware;
    unsigned char *data = dt->data;
    data[0] = static_cast<unsigned char>(y >> 8);
    data[1] = static_cast<unsigned char>(y & 0xff);
    data[2] = static_cast<unsigned char>(m);
    data[3] = static_cast<unsigned char>(d);
    data[4] = static_cast<unsigned char>(clock.hour);
    data[5] = static_cast<unsigned char>(clock.minute);
    data[6] = static_cast<unsigned char>(clock.second);
    data[7] = static_cast<unsigned char>((us >> 16) & 0xff);
    data[8] = static_cast<unsigned char>((us >> 8) & 0xff);
    data[9] = static_cast<unsigned char>(us & 0xff);
    // In a naive datetime too: the field lies in the padding of the shorter structure.
    dt->fold = 0;
    if (aware) dt->tzinfo = tzinfo.release();
    return o;
}
static_assert(offsetof(PyDateTime_DateTime, fold) < sizeof(_PyDateTime_BaseDateTime));

// A date as PyType_GenericAlloc and set_date_fields leave it (zeroed, then its fields).
PyObject *date(int y, int m, int d, Header header) {
    PyObject *o = allocate(PyDateTimeAPI->DateType, sizeof(PyDateTime_Date), true, header);
    if (!o) return nullptr;
    auto *date = reinterpret_cast<PyDateTime_Date *>(o);
    date->hashcode = -1;
    date->data[0] = static_cast<unsigned char>(y >> 8);
    date->data[1] = static_cast<unsigned char>(y & 0xff);
    date->data[2] = static_cast<unsigned char>(m);
    date->data[3] = static_cast<unsigned char>(d);
    return o;
}

// The types are the module's own, of a fixed size, outside the collector and freed by
// PyObject_Free, and the objects made here equal, field by field, those the C API makes.
// Static types: an instance holds no reference to its type, which a header written in place
// would not take.
bool plain_type(PyTypeObject *type, size_t size) {
    return type->tp_basicsize == static_cast<Py_ssize_t>(size) && type->tp_itemsize == 0 &&
           !PyType_IS_GC(type) && !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) &&
           type->tp_free == PyObject_Free;
}

bool same_header(PyObject *theirs, PyObject *ours) {
    return Py_TYPE(theirs) == Py_TYPE(ours) && Py_REFCNT(theirs) == Py_REFCNT(ours);
}

bool same_date(PyObject *a, PyObject *b) {
    const auto *x = reinterpret_cast<const PyDateTime_Date *>(a);
    const auto *y = reinterpret_cast<const PyDateTime_Date *>(b);
    return Py_TYPE(a) == Py_TYPE(b) && x->hashcode == y->hashcode && x->hastzinfo == y->hastzinfo &&
           std::memcmp(x->data, y->data, sizeof x->data) == 0;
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
        !plain_type(api->DateTimeType, sizeof(PyDateTime_DateTime)) ||
        !plain_type(api->DateType, sizeof(PyDateTime_Date)) ||
        api->DateType->tp_alloc != PyType_GenericAlloc)
        return false;
    bool same = true;
    // Both ways of writing the headers, the one that runs while nothing watches new objects
    // included.
    for (const Header header : {Header::INIT, header_now()}) {
        for (const int seconds : {-(23 * 3600 + 59 * 60), -1, 1, 5 * 3600 + 30 * 60}) {
            Ref theirs = Ref::steal(api->Delta_FromDelta(0, seconds, 0, 1, api->DeltaType));
            Ref ours = Ref::steal(delta(seconds, header));
            if (!theirs || !ours) return !(failed = true);
            const auto *x = reinterpret_cast<const PyDateTime_Delta *>(theirs.get());
            const auto *y = reinterpret_cast<const PyDateTime_Delta *>(ours.get());
            same = same && same_header(theirs.get(), ours.get()) && x->hashcode == y->hashcode &&
                   x->days == y->days && x->seconds == y->seconds &&
                   x->microseconds == y->microseconds;
            Ref offset = Ref::steal(delta(seconds, header));
            if (!offset) return !(failed = true);
            Ref zone = Ref::steal(api->TimeZone_FromTimeZone(offset.get(), nullptr));
            Ref our_zone = Ref::steal(timezone(offset.release(), header));
            if (!zone || !our_zone) return !(failed = true);
            const auto *z = reinterpret_cast<const TimeZone *>(zone.get());
            const auto *o = reinterpret_cast<const TimeZone *>(our_zone.get());
            same = same && same_header(zone.get(), our_zone.get()) && Py_TYPE(o) == zone_type &&
                   z->offset == o->offset && !z->name && !o->name;
        }
        const TimeFields clock{23, 59, 58, 999999, false, 0};
        for (PyObject *tz : {Py_None, PyDateTime_TimeZone_UTC}) {
            Ref theirs = Ref::steal(api->DateTime_FromDateAndTime(9999, 12, 31, 23, 59, 58, 999999,
                                                                  tz, api->DateTimeType));
            Ref ours = Ref::steal(datetime(9999, 12, 31, clock, Ref::borrow(tz), header));
            if (!theirs || !ours) return !(failed = true);
            same = same && same_header(theirs.get(), ours.get()) &&
                   same_datetime(theirs.get(), ours.get());
        }
        Ref their_date = Ref::steal(api->Date_FromDate(9999, 12, 31, api->DateType));
        Ref our_date = Ref::steal(date(9999, 12, 31, header));
        if (!their_date || !our_date) return !(failed = true);
        same = same && same_header(their_date.get(), our_date.get()) &&
               same_date(their_date.get(), our_date.get());
    }
    return same;
}

} // namespace made
#endif

// The tzinfo fromisoformat attaches: the UTC singleton for a zero offset, else a new timezone.
Ref make_tzinfo(const TimeFields &t, [[maybe_unused]] Header header) {
    if (!t.has_offset) return Ref::borrow(Py_None);
    if (t.offset_seconds == 0) return Ref::borrow(PyDateTime_TimeZone_UTC);
#if VELMORA_FAST_ISO_OBJECTS
    if (made::on) {
        PyObject *delta = made::delta(t.offset_seconds, header);
        return Ref::steal(delta ? made::timezone(delta, header) : nullptr);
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
#if VELMORA_FAST_ISO_OBJECTS
    if (made::on) return Parsed::of_call(made::date(y, m, d, header_now()));
#endif
    return Parsed::of_call(PyDateTimeAPI->Date_FromDate(y, m, d, PyDateTimeAPI->DateType));
}

#if VELMORA_FAST_ISO_OBJECTS
namespace {
// A datetime of the parsed fields with its tzinfo, each object made here: one frame for the
// three, and whether new objects are watched asked once.
[[gnu::noinline]] PyObject *made_datetime(int y, int m, int d, const TimeFields &t) {
    const Header header = header_now();
    if (!t.has_offset) return made::datetime(y, m, d, t, Ref::borrow(Py_None), header);
    if (t.offset_seconds == 0)
        return made::datetime(y, m, d, t, Ref::borrow(PyDateTime_TimeZone_UTC), header);
    PyObject *offset = made::delta(t.offset_seconds, header);
    if (!offset) return nullptr;
    Ref zone = Ref::steal(made::timezone(offset, header));
    return zone ? made::datetime(y, m, d, t, std::move(zone), header) : nullptr;
}
} // namespace
#endif

Parsed parse_datetime_text(const char *p, Py_ssize_t n) {
    int y, m, d;
    TimeFields t{};
#if VELMORA_ISO_WORDS
    if (iso.datetime_on && p && n >= 16 && datetime_head(p, y, m, d, t)) {
        if (!(n == 25 ? seconds_offset(p + 16, t) : n >= 24 && fraction_tail(p + 16, n - 16, t)) &&
            !parse_clock_tail(p + 16, p + n, t))
            return Parsed::not_mine();
    } else
#endif
    {
        if (!iso.datetime_on || !p || n < 10 || !parse_date(p, y, m, d)) return Parsed::not_mine();
        if (n > 10 && ((p[10] != 'T' && p[10] != ' ') || !parse_time(p + 11, p + n, t)))
            return Parsed::not_mine();
    }
#if VELMORA_FAST_ISO_OBJECTS
    if (made::on) return Parsed::of_call(made_datetime(y, m, d, t));
#endif
    Ref tz = make_tzinfo(t, Header::INIT);
    if (!tz) return Parsed::raised();
    return Parsed::of_call(PyDateTimeAPI->DateTime_FromDateAndTime(
        y, m, d, t.hour, t.minute, t.second, t.microsecond, tz.get(), PyDateTimeAPI->DateTimeType));
}

Parsed parse_time_text(const char *p, Py_ssize_t n) {
    TimeFields t{};
    if (!iso.time_on || !p || !parse_time(p, p + n, t)) return Parsed::not_mine();
    Ref tz = t.has_offset ? make_tzinfo(t, header_now()) : Ref::borrow(Py_None);
    if (!tz) return Parsed::raised();
    return Parsed::of_call(PyDateTimeAPI->Time_FromTime(t.hour, t.minute, t.second, t.microsecond,
                                                        tz.get(), PyDateTimeAPI->TimeType));
}

} // namespace velmora
