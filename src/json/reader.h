#pragma once

// A single-pass reader of JSON text in UTF-8, driven by its caller: a plan asks for an object's
// keys one at a time and decides per value whether to build it, convert it from its token or
// skip it. Every value it builds is what the standard json.loads builds for the same text: exact
// dict, list, str, int, float, True, False and None, keys shared within one document as the
// standard scanner shares them, ints by int() of the token (the interpreter's digit limit
// included), floats correctly rounded as float() rounds the token.
//
// It reads the bytes [begin, end) and never past `end`: no terminator is assumed.
//
// Failures, each stopping the reader at the byte where it was found:
//   SYNTAX       not JSON as json.loads reads it (json.loads raises);
//   NOT_HANDLED  JSON that json.loads reads but the reader leaves to it: NaN and the infinities
//                where a value is built, deeper nesting than kMaxDepth or than the interpreter's
//                recursion budget leaves room for (json.loads raises RecursionError there), an
//                int over the digit limit (json.loads raises ValueError), a byte order mark;
//   ERROR        the interpreter failed (memory, a stop request); the exception is set.

#include "common/outcome.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::json {

// The bytes JSON counts as whitespace between tokens.
struct SpaceBytes {
    bool is[256] = {};
    constexpr SpaceBytes() { is[' '] = is['\n'] = is['\r'] = is['\t'] = true; }
};
inline constexpr SpaceBytes kSpaceBytes{};

// Nesting deeper than this is declined. The reader does not recurse per level (containers are
// built and skipped with a stack of their own), so the limit holds on a thread stack of 32 KiB;
// it keeps the walks over nested plans, which do recurse, as shallow.
constexpr int kMaxDepth = 200;

enum class Failure : uint8_t { NONE, SYNTAX, NOT_HANDLED, ERROR };

// One string token: its content bytes, unescaped into the reader's scratch when it had escapes.
struct Text {
    const char *data = nullptr;
    size_t size = 0;
    bool ascii = true;      // every byte below 0x80
    bool surrogate = false; // holds a surrogate code point, encoded in three bytes
};

// A member's key as its bytes are when it is one of a plan's names, written as plain text: the
// quotes, the name and the ':' after it, matched at once where the document lists the names in
// the order the caller expects them. A name that cannot be matched so (longer, or one that JSON
// would write with escapes) has a pattern that matches nothing, and is read as any key is.
struct KeyPattern {
#if defined(__SSE2__)
    static constexpr size_t kMostBytes = 32;
#else
    static constexpr size_t kMostBytes = 0;
#endif
    alignas(16) unsigned char bytes[32] = {};
    // The bytes that must match, a bit each; the bit past them never does.
    uint64_t mask = uint64_t{1} << 32;
    uint32_t size = 0; // past 16, both halves are compared

    KeyPattern() = default;
    KeyPattern(const char *name, size_t n) {
        if (n + 3 > kMostBytes) return;
        for (size_t i = 0; i < n; ++i) {
            const auto b = static_cast<unsigned char>(name[i]);
            if (b < 0x20 || b == '"' || b == '\\') return;
        }
        bytes[0] = '"';
        for (size_t i = 0; i < n; ++i)
            bytes[1 + i] = static_cast<unsigned char>(name[i]);
        bytes[n + 1] = '"';
        bytes[n + 2] = ':';
        size = static_cast<uint32_t>(n + 3);
        mask = (uint64_t{1} << size) - 1;
    }
};

class Reader {
public:
    Reader(const char *begin, size_t size);
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    // Gives back the recursion budget of the containers a failure left open.
    ~Reader() {
        if (budget_ >= 0 || depth_ == 0) return;
        Py_LeaveRecursiveCall(); // the document's own level
        for (; depth_ > 0; --depth_)
            Py_LeaveRecursiveCall();
    }

    // ---- position -------------------------------------------------------------------------
    // Compact JSON has no space between tokens, and the usual other form one: both are seen
    // here, and longer runs read out of line.
    [[gnu::always_inline]] void skip_space() {
        if (p_ < end_ && space(*p_)) {
            ++p_;
            if (p_ < end_ && space(*p_)) skip_spaces();
        }
    }
    // At the end with nothing failed (a look for Ctrl-C while skipping space may have failed).
    bool at_end() const { return p_ == end_ && failure_ == Failure::NONE; }
    // The next byte, or 0 at the end (a byte JSON never accepts there).
    [[gnu::always_inline]] char peek() const { return p_ < end_ ? *p_ : '\0'; }
    size_t offset() const { return static_cast<size_t>(p_ - begin_); }
    // Steps over bytes before the document (a byte order mark); offsets still count from the
    // first byte of the input.
    void skip_prefix(size_t n) {
        const auto left = static_cast<size_t>(end_ - p_);
        p_ += n < left ? n : left;
    }

    // ---- tokens -----------------------------------------------------------------------------
    // The string token at the current byte, which must be '"'. The view is valid until the next
    // string is read. Most tokens are short ASCII with no escape, found whole by a look at their
    // first bytes here; any other is read out of line.
    [[gnu::always_inline]] bool read_text(Text &out) {
#if defined(__SSE2__)
        const char *start = p_ + 1;
        if (end_ - start >= 2 * kProbe) {
            unsigned mask = special16(start);
            size_t size = 0;
            if (!mask) {
                mask = special16(start + kProbe);
                size = kProbe;
            }
            if (mask) {
                size += static_cast<size_t>(__builtin_ctz(mask));
                if (start[size] == '"') {
                    out = Text{start, size, true, false};
                    p_ = start + size + 1;
                    return true;
                }
            }
        }
#endif
        // Through a copy: `out` itself never has its address taken, so that the compiler keeps
        // a token found above in registers, where matching it with a name reads it at once,
        // not after a round trip through memory.
        Text slow;
        if (!read_text_slow(slow)) return false;
        out = slow;
        return true;
    }
    // Whether the token's content is the document's own bytes (it had no escape), which stay
    // where they are for as long as the document is read.
    bool in_place(const Text &t) const { return t.data >= begin_ && t.data + t.size <= end_; }
    // A new exact str holding `t`, as json.loads makes it.
    Ref make_str(const Text &t);
    // The string token at the current byte ('"') as a new str: build_value() of it, without the
    // dispatch on the token's first byte.
    [[gnu::always_inline]] Ref read_str() {
        Text t;
        if (!read_text(t)) return Ref();
        return make_str(t);
    }
    // A key of a built dict: the document's one object for equal keys.
    Ref make_key(const Text &t);

    // Any value at the current byte, built as json.loads builds it; empty on failure.
    [[gnu::always_inline]] Ref build_value() {
        const char c = peek();
        if (c == '{' || c == '[') return build_containers();
        return c >= '0' && c <= '9' ? build_number(c) : build_scalar();
    }
    // Any value at the current byte, checked as json.loads would read it but not built.
    bool skip_value();

    // Number token at the current byte (its first byte is '-' or a digit). `is_float` says
    // whether it has a fraction or an exponent. On success the reader is past the token.
    bool read_number(const char *&start, size_t &size, bool &is_float);
    // int() of an integer token: a new int, or empty with the failure set.
    Ref make_int(const char *start, size_t size);
    // float() of a float token, or empty with the failure set.
    Ref make_float(const char *start, size_t size);

    // ---- objects and arrays -------------------------------------------------------------------
    // Where a walk over an object's members or an array's items stands: at an item, past the
    // close (the depth given back), or failed.
    enum class Step : uint8_t { ITEM, CLOSED, FAILED };
    // At the '{' or '[': steps in, counting depth, and past the close when it is empty.
    [[gnu::always_inline]] Step open(char close) {
        if (!enter()) return Step::FAILED;
        skip_space();
        return closes(close) ? Step::CLOSED : Step::ITEM;
    }
    // After an item: past the ',' to the next item, or past the close. As in read_key(), the
    // byte right after the item is looked at first.
    [[gnu::always_inline]] Step next(char close) {
        const char c = peek();
        if (c != ',' && c != close) skip_space();
        if (peek() == ',') {
            ++p_;
            skip_space();
            return Step::ITEM;
        }
        if (closes(close)) return Step::CLOSED;
        syntax();
        return Step::FAILED;
    }
    // At a member: its key and the ':' after it; on success at the value. Compact JSON has the
    // ':' right after the key, so that byte is looked at before any space is skipped.
    [[gnu::always_inline]] bool read_key(Text &key) {
        if (peek() != '"') return syntax();
        if (!read_text(key)) return false;
        if (peek() != ':') {
            skip_space();
            if (peek() != ':') return syntax();
        }
        ++p_;
        skip_space();
        return true;
    }

    // At a member: true, with the reader past the ':' and any space after it, when the key is
    // the one `key` holds, with the ':' right after it; false, with nothing read, otherwise (the
    // member is then read by read_key()). The key is told without scanning for its end, so the
    // byte after it is known before the key's own bytes arrive.
    [[gnu::always_inline]] bool read_known_key(const KeyPattern &key) {
#if defined(__SSE2__)
        if (end_ - p_ < static_cast<ptrdiff_t>(KeyPattern::kMostBytes)) return false;
        const auto half = [this, &key](int at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p_ + at));
            const __m128i want = _mm_load_si128(reinterpret_cast<const __m128i *>(key.bytes + at));
            return static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want))) << at;
        };
        uint64_t same = half(0);
        if (key.size > 16) same |= half(16);
        if ((same & key.mask) != key.mask) return false;
        p_ += key.size;
        skip_space();
        return true;
#else
        (void)key;
        return false;
#endif
    }

    // ---- failures -------------------------------------------------------------------------
    bool fail(Failure f, const char *detail = nullptr) {
        if (failure_ == Failure::NONE) {
            failure_ = f;
            detail_ = detail;
            fail_at_ = offset();
        }
        return false;
    }
    bool syntax() { return fail(Failure::SYNTAX); }
    bool raised() { return fail(Failure::ERROR); }
    Failure failure() const { return failure_; }
    const char *detail() const { return detail_; }
    size_t failed_at() const { return fail_at_; }

private:
#if defined(__SSE2__)
    static constexpr ptrdiff_t kProbe = 16;
    // A bit for each of the sixteen bytes at p that is not plain string content: a quote, a
    // backslash, a control character or a byte from 0x80 (as signed bytes, those below 0x20).
    [[gnu::always_inline]] static unsigned special16(const char *p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
        return static_cast<unsigned>(_mm_movemask_epi8(special));
    }
#endif
    bool read_text_slow(Text &out);
    // The reader asks this before and after every token, where the byte is nearly always above
    // ' ': one compare tells it then, and the table is read only for the bytes up to ' ' (a
    // lookup of every byte would wait on the byte's load before starting its own).
    [[gnu::always_inline]] static bool space(char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= ' ' && kSpaceBytes.is[b];
    }
    // Byte runs whose length the input sets (a string, whitespace) are read this much at a time,
    // with a look for Ctrl-C between.
    static constexpr ptrdiff_t kScanChunk = 1 << 20;
    [[gnu::noinline]] void skip_spaces();
    [[gnu::cold, gnu::noinline]] void skip_long_space();
    // Into a container at its first byte, counting its depth; the common case inline.
    [[gnu::always_inline]] bool enter() {
        if (__builtin_expect(depth_ < budget_ && depth_ < kMaxDepth, 1)) {
            ++depth_;
            ++p_;
            return true;
        }
        return enter_slow();
    }
    bool enter_slow();
    bool out_of_budget();
    [[gnu::always_inline]] bool closes(char close) {
        if (peek() != close) return false;
        ++p_;
        --depth_;
        if (budget_ < 0) {
            Py_LeaveRecursiveCall();
            if (depth_ == 0) Py_LeaveRecursiveCall(); // the document's own level, see enter()
        }
        return true;
    }
    bool read_escape(uint32_t &code);
    void put_code(uint32_t code);
    Ref build_scalar(); // a value that is not an object or an array
    Ref build_number(char c);
    Ref build_containers(); // an object or an array, with everything inside it
    Ref raised_ref() {
        raised();
        return Ref();
    }
    bool read_member_key();
    bool skip_scalar();
    Ref constant(); // NaN, Infinity, -Infinity

    const char *begin_;
    const char *p_;
    const char *end_;
    int depth_ = 0;
    // The containers that the recursion budget leaves room for, or -1 where each one takes its
    // level through the C API. No Python code runs while a document is read, so the budget does
    // not change under the reader.
    int budget_ = -1;
    Failure failure_ = Failure::NONE;
    const char *detail_ = nullptr;
    size_t fail_at_ = 0;
    std::string scratch_;
    std::string digits_; // a number token, terminated for the interpreter's parsers
    Ref memo_;           // created with the first key of a built dict
    // The containers being built, outermost first, each with the key its next value goes under.
    struct Open {
        Ref made;
        Ref key;
        bool object;
    };
    std::vector<Open> open_;
};

// UTF-8 of the input that json.loads(data) reads, for str, bytes and bytearray. `hold` keeps a
// copy alive when one is needed (text that is not ASCII, a bytearray that Python code could
// change while it is read). Returns false with nothing set when `data` is of another type, and
// false with an exception set when a copy cannot be made.
struct Input {
    const char *data = nullptr;
    size_t size = 0;
    bool from_bytes = false;
    Ref hold;
};
enum class InputKind : uint8_t { OK, NOT_TEXT, ERROR };
InputKind input_of(PyObject *data, Input &in);

// What json.loads builds from the whole text, leading and trailing whitespace included: a value,
// "not mine" (not JSON, or a form left to json.loads), or ERROR with the exception set (memory,
// a stop request).
Parsed read_document(const char *data, size_t size);

} // namespace velmora::json
