#pragma once

// An ENUM field's members and a CHOICE field's choices found by the UTF-8 bytes of a text, so
// that a JSON token need not become a str, nor a str be hashed, to be looked up. Each answers
// only where its rule, given an exact str of those bytes, would run no Python code and give that
// very object; anywhere else it answers null and the caller hands the rule the str.

#include "common/compat.h"
#include "common/text.h"
#include "field_plan/field_plan.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora {

struct TextTable {
    struct Item {
        const char *utf8;
        size_t size;
        PyObject *found;
    };
    std::vector<Item> items;
    std::vector<uint32_t> buckets; // item + 1; 0 is empty; a power of two in size
    size_t mask = 0;
    unsigned shift = 64; // 64 less the bits of a bucket index
    bool usable = false;
    // An ENUM field's table, which holds only while the maps it was read from are unchanged.
    bool watched = false;
#if VELMORA_FAST_ENUM_TEXT
    // What an ENUM field's table was read from: it holds while all four are unchanged.
    uint64_t by_value_version = 0;
    uint64_t by_name_version = 0;
    PyTypeObject *meta = nullptr; // the enum class's metaclass, its instance check type's own
    unsigned int meta_tag = 0;
#endif

    // A text's first and last eight bytes and its size, which tell apart the few texts of one
    // field at a cost that a value's lookup can bear (a longer text that shares both ends with
    // another only probes one bucket further). The bucket is the product's top bits.
    size_t start(const char *data, size_t size) const {
        uint64_t w = size;
        if (size >= 8)
            w ^= load_u64(data) ^ (load_u64(data + size - 8) << 1);
        else if (size >= 4)
            w ^= load_u32(data) << 32 | load_u32(data + size - 4) << 8;
        else if (size > 0)
            w ^= uint64_t{static_cast<uint8_t>(data[0])} << 40 |
                 uint64_t{static_cast<uint8_t>(data[size / 2])} << 24 |
                 uint64_t{static_cast<uint8_t>(data[size - 1])} << 8;
        return static_cast<size_t>((w * 0x9E3779B97F4A7C15ULL) >> shift);
    }
    // The bucket of these bytes, or the empty one where they would go.
    size_t bucket(const char *data, size_t size) const {
        size_t b = start(data, size);
        for (;; b = (b + 1) & mask) {
            const uint32_t at = buckets[b];
            if (at == 0) return b;
            const Item &item = items[at - 1];
            if (item.size == size && same_bytes(item.utf8, data, size)) return b;
        }
    }
    // Whether the ENUM field's maps are as they were read (a CHOICE field's always are).
    bool holds(const FieldEntry &e) const {
        if (!watched) return true;
#if VELMORA_FAST_ENUM_TEXT
        return compat::dict_version(e.enum_by_value.get()) == by_value_version &&
               compat::dict_version(e.enum_by_name.get()) == by_name_version &&
               Py_TYPE(e.enum_cls.get()) == meta && compat::version_tag(meta) == meta_tag;
#else
        (void)e;
        return false;
#endif
    }
    PyObject *find(const char *data, size_t size) const {
        const uint32_t at = buckets[bucket(data, size)];
        return at ? items[at - 1].found : nullptr;
    }

    // Sized for `n` items at most, kept at most half full.
    void reserve(size_t n) {
        size_t count = 8;
        shift = 61;
        while (count < 2 * n) {
            count *= 2;
            --shift;
        }
        buckets.assign(count, 0);
        mask = count - 1;
        items.reserve(n);
    }
    // Adds the text unless it is there: the first one given wins.
    void add(const char *data, size_t size, PyObject *found) {
        const size_t b = bucket(data, size);
        if (buckets[b] != 0) return;
        items.push_back({data, size, found});
        buckets[b] = static_cast<uint32_t>(items.size());
    }
};

// The entry's table, read again: null when it could not be read for want of memory (nothing set).
const TextTable *read_enum_table(const FieldEntry &entry);
const TextTable *read_choice_table(const FieldEntry &entry);

// What coerce_enum gives an exact str of these bytes (borrowed, valid until Python code runs),
// or null: not found, or the maps may not be read this way now.
inline PyObject *enum_member_of_text(const FieldEntry &entry, const char *utf8, size_t size) {
#if VELMORA_FAST_ENUM_TEXT
    const TextTable *t = entry.text_table.get();
    if (!t || !t->holds(entry)) t = read_enum_table(entry);
    return t && t->usable ? t->find(utf8, size) : nullptr;
#else
    (void)entry;
    (void)utf8;
    (void)size;
    return nullptr;
#endif
}

// The element of the field's frozenset that equals an exact str of these bytes (borrowed), or
// null: not found, or the choices may not be read this way.
inline PyObject *choice_of_text(const FieldEntry &entry, const char *utf8, size_t size) {
    const TextTable *t = entry.text_table.get();
    if (!t) t = read_choice_table(entry);
    return t && t->usable ? t->find(utf8, size) : nullptr;
}

} // namespace velmora
