#include "json/reader.h"

#include "common/compat.h"
#include "common/signals.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::json {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The value of one hex digit, or -1.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char lower = static_cast<char>(c | 0x20);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

bool hex4(const char *p, uint32_t &code) {
    code = 0;
    for (int i = 0; i < 4; ++i) {
        const int v = hex_value(p[i]);
        if (v < 0) return false;
        code = (code << 4) | static_cast<uint32_t>(v);
    }
    return true;
}

// One byte of plain string content: no quote, no backslash, no control character, nothing
// from 0x80.
inline bool plain(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
}

// The high bit of every byte of the eight at p that is not plain. A borrow only travels up from
// a byte that is flagged, so the lowest flag is exact (flags above it may not be).
inline uint64_t special8(const char *p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    const uint64_t special = ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) |
                             ((backslash - ones) & ~backslash) | w;
    return special & highs;
}

// The first byte from p that is not plain, or end. Short strings end inside their first sixteen
// (or eight) bytes: the lowest flag says where, without a second look at each byte.
inline const char *plain_run(const char *p, const char *end) {
#if defined(__SSE2__)
    // Sixteen bytes a step where the text has them. As signed bytes, the control characters and
    // every byte from 0x80 are the ones below 0x20.
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i special =
            _mm_or_si128(_mm_cmplt_epi8(v, space),
                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
        if (mask) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    while (end - p >= 8) {
        const uint64_t special = special8(p);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (special) return p + (__builtin_ctzll(special) >> 3);
#else
        if (special) break;
#endif
        p += 8;
    }
    while (p < end && plain(*p))
        ++p;
    return p;
}

inline bool high_surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool low_surrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The longest integer token whose value always fits in 64 bits.
constexpr size_t kShortIntDigits = 18;
// No digit limit the interpreter accepts is below this (sys.set_int_max_str_digits refuses
// smaller values other than 0, no limit): shorter tokens never reach it.
constexpr size_t kMinDigitLimit = 640;

} // namespace

// One UTF-8 sequence at p (a lead byte of 0x80 or more), as the interpreter's decoder with
// "surrogatepass" reads it: json.loads decodes bytes that way, and text given as str is encoded
// that way by input_of, so a lone surrogate comes through in three bytes either way.
static bool utf8_sequence(const char *&p, const char *end, bool &surrogate) {
    const auto *s = reinterpret_cast<const unsigned char *>(p);
    const size_t left = static_cast<size_t>(end - p);
    const unsigned char c = s[0];
    if (c >= 0xC2 && c <= 0xDF) {
        if (left < 2 || !continuation(s[1])) return false;
        p += 2;
        return true;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !continuation(s[1]) || !continuation(s[2])) return false;
        if (c == 0xE0 && s[1] < 0xA0) return false; // overlong
        if (c == 0xED && s[1] >= 0xA0) surrogate = true;
        p += 3;
        return true;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !continuation(s[1]) || !continuation(s[2]) || !continuation(s[3]))
            return false;
        if ((c == 0xF0 && s[1] < 0x90) || (c == 0xF4 && s[1] > 0x8F)) return false;
        p += 4;
        return true;
    }
    return false;
}

void Reader::skip_spaces() {
    const char *stop = end_ - p_ > kScanChunk ? p_ + kScanChunk : end_;
    while (p_ < stop && space(*p_))
        ++p_;
    if (p_ == stop && stop != end_) skip_long_space();
}

void Reader::skip_long_space() {
    for (;;) {
        if (!check_signals_now()) {
            raised();
            // At a byte no value starts with: the caller's next step fails, and the failure is
            // the stop request.
            p_ = end_;
            return;
        }
        const char *stop = end_ - p_ > kScanChunk ? p_ + kScanChunk : end_;
        while (p_ < stop && space(*p_))
            ++p_;
        if (p_ != stop || stop == end_) return;
    }
}

bool Reader::read_text_slow(Text &out) {
    ++p_; // the opening quote
    const char *start = p_;
    bool ascii = true, surrogate = false;
    // Most strings have no escape: their bytes are the content, read in place.
    const char *stop = end_ - p_ > kScanChunk ? p_ + kScanChunk : end_;
    for (;;) {
        p_ = plain_run(p_, stop);
        if (p_ >= stop) {
            if (stop == end_) return syntax();
            if (!check_signals_now()) return raised();
            stop = end_ - p_ > kScanChunk ? p_ + kScanChunk : end_;
            continue;
        }
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            out = Text{start, static_cast<size_t>(p_ - start), ascii, surrogate};
            ++p_;
            return true;
        }
        if (c == '\\') break;
        if (c < 0x20) return fail(Failure::SYNTAX, "control character in a string");
        ascii = false;
        if (!utf8_sequence(p_, end_, surrogate)) return fail(Failure::SYNTAX, "invalid UTF-8");
    }
    scratch_.assign(start, static_cast<size_t>(p_ - start));
    for (size_t steps = 0;; ++steps) {
        if (steps == kScanChunk) {
            steps = 0;
            if (!check_signals_now()) return raised();
        }
        if (p_ >= end_) return syntax();
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            out = Text{scratch_.data(), scratch_.size(), ascii, surrogate};
            ++p_;
            return true;
        }
        if (c == '\\') {
            uint32_t code = 0;
            if (!read_escape(code)) return false;
            if (code >= 0x80) ascii = false;
            if (high_surrogate(code) || low_surrogate(code)) surrogate = true;
            put_code(code);
            continue;
        }
        if (c < 0x20) return fail(Failure::SYNTAX, "control character in a string");
        if (c < 0x80) {
            scratch_.push_back(static_cast<char>(c));
            ++p_;
            continue;
        }
        ascii = false;
        const char *seq = p_;
        if (!utf8_sequence(p_, end_, surrogate)) return fail(Failure::SYNTAX, "invalid UTF-8");
        scratch_.append(seq, static_cast<size_t>(p_ - seq));
    }
}

// An escape at the current byte ('\\'). A high surrogate escape directly followed by a low one
// is one code point; any other surrogate escape stays a lone surrogate, as json.loads keeps it.
bool Reader::read_escape(uint32_t &code) {
    if (end_ - p_ < 2) return syntax();
    switch (p_[1]) {
    case '"':
        code = '"';
        break;
    case '\\':
        code = '\\';
        break;
    case '/':
        code = '/';
        break;
    case 'b':
        code = '\b';
        break;
    case 'f':
        code = '\f';
        break;
    case 'n':
        code = '\n';
        break;
    case 'r':
        code = '\r';
        break;
    case 't':
        code = '\t';
        break;
    case 'u':
        if (end_ - p_ < 6 || !hex4(p_ + 2, code))
            return fail(Failure::SYNTAX, "invalid \\u escape");
        p_ += 6;
        if (high_surrogate(code) && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            uint32_t low = 0;
            if (!hex4(p_ + 2, low)) return fail(Failure::SYNTAX, "invalid \\u escape");
            if (low_surrogate(low)) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                p_ += 6;
            }
        }
        return true;
    default:
        return fail(Failure::SYNTAX, "invalid escape");
    }
    p_ += 2;
    return true;
}

// UTF-8 of one code point; a surrogate in three bytes, as "surrogatepass" writes it.
void Reader::put_code(uint32_t code) {
    if (code < 0x80) {
        scratch_.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        scratch_.push_back(static_cast<char>(0xC0 | (code >> 6)));
        scratch_.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        scratch_.push_back(static_cast<char>(0xE0 | (code >> 12)));
        scratch_.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        scratch_.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        scratch_.push_back(static_cast<char>(0xF0 | (code >> 18)));
        scratch_.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        scratch_.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        scratch_.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

#if VELMORA_FAST_ASCII_STR
// Whether the reader writes its ASCII str in place; a check that could not be made (memory) is
// made again at the next str, which meanwhile takes PyUnicode_New.
static bool ascii_str_in_place() {
    if (compat::ascii_str_state < 0) {
        compat::ascii_str_state = compat::ascii_str_verified();
        if (compat::ascii_str_state < 0 && !clear_unless_stop()) return false;
    }
    return compat::ascii_str_state > 0;
}
#endif

Ref Reader::make_str(const Text &t) {
    PyObject *s = nullptr;
    if (t.ascii && t.size > 1) {
#if VELMORA_FAST_ASCII_STR
        if (__builtin_expect(compat::ascii_str_state > 0, 1) || ascii_str_in_place()) {
            s = compat::new_ascii_str(t.data, t.size);
            if (!s) raised();
            return Ref::steal(s);
        }
        if (PyErr_Occurred()) { // a stop request met by the check
            raised();
            return Ref();
        }
#endif
        s = PyUnicode_New(static_cast<Py_ssize_t>(t.size), 127);
        if (s) std::memcpy(PyUnicode_1BYTE_DATA(s), t.data, t.size);
    } else {
        // Also the one-character strings, which the interpreter shares as json.loads' do.
        s = PyUnicode_DecodeUTF8(t.data, static_cast<Py_ssize_t>(t.size),
                                 t.surrogate ? "surrogatepass" : nullptr);
    }
    if (!s) raised();
    return Ref::steal(s);
}

Ref Reader::make_key(const Text &t) {
    Ref key = make_str(t);
    if (!key) return key;
    if (!memo_) {
        memo_ = Ref::steal(PyDict_New());
        if (!memo_) {
            raised();
            return Ref();
        }
    }
    PyObject *shared = PyDict_SetDefault(memo_.get(), key.get(), key.get());
    if (!shared) {
        raised();
        return Ref();
    }
    return Ref::borrow(shared);
}

bool Reader::read_number(const char *&start, size_t &size, bool &is_float) {
    start = p_;
    const char *q = p_;
    if (*q == '-') ++q;
    if (q < end_ && *q == '0') {
        ++q;
    } else if (q < end_ && *q >= '1' && *q <= '9') {
        while (q < end_ && is_digit(*q))
            ++q;
    } else {
        p_ = q;
        return syntax();
    }
    // A fraction and an exponent each need at least one digit.
    const auto digits = [&]() {
        if (q >= end_ || !is_digit(*q)) {
            p_ = q;
            return syntax();
        }
        while (q < end_ && is_digit(*q))
            ++q;
        return true;
    };
    is_float = false;
    if (q < end_ && *q == '.') {
        ++q;
        if (!digits()) return false;
        is_float = true;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q < end_ && (*q == '+' || *q == '-')) ++q;
        if (!digits()) return false;
        is_float = true;
    }
    p_ = q;
    size = static_cast<size_t>(q - start);
    return true;
}

Ref Reader::make_int(const char *start, size_t size) {
    const bool negative = *start == '-';
    const size_t ndigits = size - (negative ? 1 : 0);
    if (ndigits <= kShortIntDigits) {
        int64_t v = 0;
        for (const char *q = start + (negative ? 1 : 0); q < start + size; ++q)
            v = v * 10 + (*q - '0');
        PyObject *r = PyLong_FromLongLong(negative ? -v : v);
        if (!r) raised();
        return Ref::steal(r);
    }
    // The interpreter's own int(), so its digit limit applies as it does to json.loads.
    digits_.assign(start, size);
    PyObject *r = PyLong_FromString(digits_.c_str(), nullptr, 10);
    if (!r) {
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            fail(Failure::NOT_HANDLED, "an integer over the interpreter's digit limit");
        } else {
            raised();
        }
    }
    return Ref::steal(r);
}

// The powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxExactPower = 22;
// Significant digits whose value a double always holds exactly (10^15 < 2^53).
constexpr int kMaxShortDigits = 15;

// A float token (already checked by read_number) of at most 15 significant digits whose power of
// ten is within 1e22: its digits and that power are exact doubles, so one multiplication or
// division gives the correctly rounded value, float()'s own. False for any other token.
static bool short_decimal(const char *p, const char *end, double &out) {
    const bool negative = *p == '-';
    if (negative) ++p;
    uint64_t digits = 0;
    int significant = 0, fraction = 0;
    bool in_fraction = false;
    for (; p < end && *p != 'e' && *p != 'E'; ++p) {
        if (*p == '.') {
            in_fraction = true;
            continue;
        }
        if (in_fraction) ++fraction;
        if (digits == 0 && *p == '0') continue; // a leading zero
        if (++significant > kMaxShortDigits) return false;
        digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    }
    int exponent = 0;
    if (p < end) {
        ++p; // e or E
        const bool down = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        for (; p < end; ++p) {
            if (exponent > 1000) {
                if (digits != 0) return false;
                continue; // zero whatever the power
            }
            exponent = exponent * 10 + (*p - '0');
        }
        if (down) exponent = -exponent;
    }
    double value = 0.0;
    if (digits != 0) {
        const int power = exponent - fraction;
        if (power < -kMaxExactPower || power > kMaxExactPower) return false;
        value = static_cast<double>(digits);
        value = power >= 0 ? value * kExactPowers[power] : value / kExactPowers[-power];
    }
    out = negative ? -value : value;
    return true;
}

Ref Reader::make_float(const char *start, size_t size) {
    double d = 0.0;
    if (!short_decimal(start, start + size, d)) {
        digits_.assign(start, size);
        // What float() of the token computes: the correctly rounded double, infinite past the
        // range.
        d = PyOS_string_to_double(digits_.c_str(), nullptr, nullptr);
        if (d == -1.0 && PyErr_Occurred()) {
            raised();
            return Ref();
        }
    }
    PyObject *r = PyFloat_FromDouble(d);
    if (!r) raised();
    return Ref::steal(r);
}

// json.loads spends one level of the interpreter's recursion budget per container, so a call made
// already deep raises RecursionError there: such a document is left to it.
Reader::Reader(const char *begin, size_t size) : begin_(begin), p_(begin), end_(begin + size) {
#if VELMORA_FAST_READER_BUDGET
    // Container k (from 1) needs k + 1 levels free: its own and the document's (see enter_slow()).
    budget_ = std::max(compat::c_recursion_left() - 1, 0);
#endif
}

bool Reader::enter_slow() {
    if (depth_ >= kMaxDepth) return fail(Failure::NOT_HANDLED, "nesting too deep");
    if (budget_ >= 0) {
        if (depth_ >= budget_) return out_of_budget();
        ++depth_;
        ++p_;
        return true;
    }
    if (Py_EnterRecursiveCall("")) return out_of_budget();
    if (depth_ == 0) {
        // json.loads reaches its scanner through one call more than a plan reaches this reader:
        // the document holds that level as well, for as long as it is open.
        if (Py_EnterRecursiveCall("")) {
            Py_LeaveRecursiveCall();
            return out_of_budget();
        }
    }
    ++depth_;
    ++p_;
    return true;
}

bool Reader::out_of_budget() {
    if (!clear_unless_stop()) return raised();
    return fail(Failure::NOT_HANDLED, "nesting deeper than the recursion limit leaves room for");
}

// NaN, Infinity and -Infinity: json.loads gives them as its own shared float objects, which a
// built value would have to be; they are left to it.
Ref Reader::constant() {
    const size_t left = static_cast<size_t>(end_ - p_);
    const bool known = (left >= 3 && std::memcmp(p_, "NaN", 3) == 0) ||
                       (left >= 8 && std::memcmp(p_, "Infinity", 8) == 0) ||
                       (left >= 9 && std::memcmp(p_, "-Infinity", 9) == 0);
    if (known)
        fail(Failure::NOT_HANDLED, "NaN or Infinity");
    else
        syntax();
    return Ref();
}

// A literal at the current byte, or a syntax failure.
#define VELMORA_LITERAL(text, object)                                                              \
    do {                                                                                           \
        constexpr size_t n = sizeof(text) - 1;                                                     \
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, text, n) != 0) {                 \
            syntax();                                                                              \
            return Ref();                                                                          \
        }                                                                                          \
        p_ += n;                                                                                   \
        return Ref::borrow(object);                                                                \
    } while (0)

Ref Reader::build_scalar() {
    // Numbers looked for first: most values built here are numbers (a plan reads most strings
    // through read_str()), and a switch over every first byte compiles to a chain of compares.
    const char c = peek();
    if (is_digit(c) || (c == '-' && !(end_ - p_ >= 2 && p_[1] == 'I'))) return build_number(c);
    switch (c) {
    case '"': {
        Text t;
        if (!read_text(t)) return Ref();
        return make_str(t);
    }
    case 't':
        VELMORA_LITERAL("true", Py_True);
    case 'f':
        VELMORA_LITERAL("false", Py_False);
    case 'n':
        VELMORA_LITERAL("null", Py_None);
    case 'N':
    case 'I':
    case '-': // -Infinity
        return constant();
    default:
        break;
    }
    syntax();
    return Ref();
}

// A number at the current byte, whose first byte `c` is '-' or a digit.
Ref Reader::build_number(char c) {
    // Most numbers are short ints: their value is summed as their digits are scanned. Any other
    // token (a fraction, an exponent, a leading zero before a digit, a long int) is read whole.
    const char *q = p_ + (c == '-');
    const char *digits = q;
    const char *last =
        end_ - q > static_cast<ptrdiff_t>(kShortIntDigits) ? q + kShortIntDigits : end_;
    int64_t v = 0;
    for (; q < last; ++q) {
        const auto d = static_cast<unsigned>(static_cast<unsigned char>(*q)) - '0';
        if (d > 9) break;
        v = v * 10 + static_cast<int64_t>(d);
    }
    const auto n = q - digits;
    const bool ends = q == end_ || (!is_digit(*q) && *q != '.' && *q != 'e' && *q != 'E');
    if (n > 0 && ends && (*digits != '0' || n == 1)) {
        p_ = q;
        PyObject *r = PyLong_FromLongLong(c == '-' ? -v : v);
        if (!r) raised();
        return Ref::steal(r);
    }
    const char *start = nullptr;
    size_t size = 0;
    bool is_float = false;
    if (!read_number(start, size, is_float)) return Ref();
    return is_float ? make_float(start, size) : make_int(start, size);
}
#undef VELMORA_LITERAL

// An object or an array, as the standard scanner builds it, at its '{' or '['; on success past
// its close. The open containers wait on open_, not on the C stack: each level costs a few bytes
// of heap however deep the document goes.
Ref Reader::build_containers() {
    // Whatever a failure leaves open is released here; the budget, by the destructor. Never
    // entered twice at once: nothing here runs Python code.
    struct Unwind {
        std::vector<Open> &open;
        ~Unwind() { open.clear(); }
    } unwind{open_};

    Ref value;
    for (;;) {
        // 1. At a value: open a container, or build a scalar.
        const char c = peek();
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            const Step step = open(object ? '}' : ']');
            if (step == Step::FAILED) return Ref();
            Ref made = Ref::steal(object ? PyDict_New() : PyList_New(0));
            if (!made) return raised_ref();
            if (step == Step::ITEM) {
                open_.push_back({std::move(made), Ref(), object});
                // 2. At the container's first item.
                if (!poll_signals()) return raised_ref();
                if (object && !read_member_key()) return Ref();
                continue;
            }
            value = std::move(made); // empty
        } else {
            value = build_scalar();
            if (!value) return Ref();
        }
        // 3. A value is done: it goes into the container that holds it, and every container it
        // closes goes into the one that holds that, up to one that has a next item.
        for (;;) {
            if (open_.empty()) return value;
            Open &held = open_.back();
            // Equal keys: the last value, at the first key's place, as json.loads stores them.
            const int stored = held.object
                                   ? PyDict_SetItem(held.made.get(), held.key.get(), value.get())
                                   : PyList_Append(held.made.get(), value.get());
            value.reset();
            if (stored < 0) return raised_ref();
            const Step step = next(held.object ? '}' : ']');
            if (step == Step::FAILED) return Ref();
            if (step == Step::ITEM) {
                if (!poll_signals()) return raised_ref();
                if (held.object && !read_member_key()) return Ref();
                break;
            }
            value = std::move(held.made);
            open_.pop_back();
        }
    }
}

// At a member of the innermost open object: its key, shared, kept for its value.
bool Reader::read_member_key() {
    Text t;
    if (!read_key(t)) return false;
    Ref key = make_key(t);
    if (!key) return false;
    open_.back().key = std::move(key);
    return true;
}

bool Reader::skip_value() {
    // Whether each open container is an object, innermost at the highest bit in use: a skip
    // recurses no more than a build does.
    uint64_t objects[(kMaxDepth + 63) / 64] = {};
    int level = 0;
    for (;;) {
        // 1. At a value: open a container, or skip a scalar.
        const char c = peek();
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            const Step step = open(object ? '}' : ']');
            if (step == Step::FAILED) return false;
            if (step == Step::ITEM) {
                const auto bit = uint64_t{1} << (level % 64);
                if (object)
                    objects[level / 64] |= bit;
                else
                    objects[level / 64] &= ~bit;
                ++level;
                if (!poll_signals()) return raised();
                Text key;
                if (object && !read_key(key)) return false;
                continue;
            }
        } else if (!skip_scalar()) {
            return false;
        }
        // 2. A value is done: close every container it ends, up to one with a next item.
        for (;;) {
            if (level == 0) return true;
            const int top = level - 1;
            const bool object = (objects[top / 64] >> (top % 64)) & 1;
            const Step step = next(object ? '}' : ']');
            if (step == Step::FAILED) return false;
            if (step == Step::ITEM) {
                if (!poll_signals()) return raised();
                Text key;
                if (object && !read_key(key)) return false;
                break;
            }
            --level;
        }
    }
}

// A value that is not an object or an array, checked as json.loads would read it.
bool Reader::skip_scalar() {
    const char c = peek();
    switch (c) {
    case '"': {
        Text t;
        return read_text(t);
    }
    case 't':
    case 'f':
    case 'n':
    case 'N':
    case 'I': {
        static constexpr const char *words[] = {"true", "false", "null", "NaN", "Infinity"};
        const char *word = c == 't'   ? words[0]
                           : c == 'f' ? words[1]
                           : c == 'n' ? words[2]
                           : c == 'N' ? words[3]
                                      : words[4];
        const size_t n = std::strlen(word);
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return syntax();
        p_ += n;
        return true;
    }
    default:
        break;
    }
    if (c == '-' && end_ - p_ >= 9 && std::memcmp(p_, "-Infinity", 9) == 0) {
        p_ += 9;
        return true;
    }
    if (c != '-' && !is_digit(c)) return syntax();
    const char *start = nullptr;
    size_t size = 0;
    bool is_float = false;
    if (!read_number(start, size, is_float)) return false;
    // Only a long integer can be refused by int(); the rest is read without building it.
    if (!is_float && size > kMinDigitLimit) return static_cast<bool>(make_int(start, size));
    return true;
}

Parsed read_document(const char *data, size_t size) {
    Reader r(data, size);
    r.skip_space();
    Ref value = r.build_value();
    if (!value) return r.failure() == Failure::ERROR ? Parsed::raised() : Parsed::not_mine();
    r.skip_space();
    if (!r.at_end()) return r.failure() == Failure::ERROR ? Parsed::raised() : Parsed::not_mine();
    return Parsed::of(std::move(value));
}

InputKind input_of(PyObject *data, Input &in) {
    // Subclasses could change how json.loads reads them (startswith, decode): not handled.
    if (PyUnicode_CheckExact(data)) {
        if (PyUnicode_IS_ASCII(data)) {
            in.data = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(data));
            in.size = static_cast<size_t>(PyUnicode_GET_LENGTH(data));
            return InputKind::OK;
        }
        // Lone surrogates, which a str may hold, come through in three bytes each.
        in.hold = Ref::steal(PyUnicode_AsEncodedString(data, "utf-8", "surrogatepass"));
        if (!in.hold) return InputKind::ERROR;
    } else if (PyBytes_CheckExact(data)) {
        in.hold = Ref::borrow(data);
        in.from_bytes = true;
    } else if (PyByteArray_CheckExact(data)) {
        // A copy: Python code that runs while the document is read (a finaliser) could resize it.
        in.hold = Ref::steal(
            PyBytes_FromStringAndSize(PyByteArray_AS_STRING(data), PyByteArray_GET_SIZE(data)));
        if (!in.hold) return InputKind::ERROR;
        in.from_bytes = true;
    } else {
        return InputKind::NOT_TEXT;
    }
    in.data = PyBytes_AS_STRING(in.hold.get());
    in.size = static_cast<size_t>(PyBytes_GET_SIZE(in.hold.get()));
    return InputKind::OK;
}

} // namespace velmora::json
