#include "field_plan/validate_json.h"

#include "common/compat.h"
#include "common/decline_record.h"
#include "common/running.h"
#include "common/signals.h"
#include "common/stack_room.h"
#include "common/text.h"
#include "convert/convert.h"
#include "convert/fast_path.h"
#include "convert/iso_fast.h"
#include "field_plan/members_by_text.h"
#include "field_plan/validate.h"
#include "json/reader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// execute_json(data) is execute(json.loads(data)): the document is read once, in two steps.
//
// 1. Reading. The top-level object's keys are matched with the plan's field names; the value of
//    a named field is built as json.loads builds it, every other value is checked and skipped.
//    Nothing here runs Python code of the caller's, so nothing the caller can see happens in a
//    different order than under json.loads, which also reads the whole document first.
// 2. Validation, in plan order, of the values found: the very rules of execute(), so that a
//    decline, a callback (a pattern's search, a comparison, an enum's instance check) and an
//    exception happen in the order and with the values that execute() would give them.
//
// One exception to the order: the objects of a top-level list, tuple or set whose validation
// provably runs no Python code are validated while the document is read, a run of them at a
// time, while they are in cache. Nothing the caller can see tells: the container's outcome (its
// result, the first decline or exception of its items) is kept and stands at the field's place
// in step 2, so that an earlier field's decline still wins and a later syntax error still makes
// the document invalid.

namespace velmora {

namespace dr = decline_reason;

// The plan's field names as the reader compares keys: UTF-8 bytes, one slot per distinct name,
// found through an open-addressing table so that a key costs the same whatever the plan's size
// (an unknown key included: it ends at the first empty bucket of a table kept at most half full).
struct JsonKeys {
    struct Key {
        const char *utf8;
        size_t size;
    };
    size_t built_for = 0;        // the number of entries when this was made
    bool usable = false;         // every name is an exact str with a UTF-8 form (else: no keys)
    std::vector<Key> keys;       // by slot
    std::vector<uint32_t> slots; // by entry: its name's slot
    // By slot: its name as a member's key is written, for the look at the key expected next.
    std::vector<json::KeyPattern> patterns;
    // By slot: the one entry of the name when its value is read straight into what its rule
    // makes (a NESTED field's object for its plan; the text of a DATE, DATETIME, TIME or UUID
    // field), or -1.
    std::vector<int32_t> direct;
    // By slot: whether more than one entry has the name, and so reads its value.
    std::vector<uint8_t> shared;
    // Buckets of slot + 1, 0 for empty; a power of two in size.
    std::vector<uint32_t> table;
    size_t mask = 0;

    // Every byte and the length, read in fixed-size loads (the last word overlapping the one
    // before), so that no load has a length known only at run time.
    static uint64_t hash(const char *data, size_t size) {
        uint64_t h = 0x9E3779B97F4A7C15ULL ^ (size * 0xC2B2AE3D27D4EB4FULL);
        const auto mix = [&h](uint64_t w) {
            h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
            h ^= h >> 32;
        };
        for (size_t i = 0; size - i > 8; i += 8)
            mix(load_u64(data + i));
        if (size >= 8)
            mix(load_u64(data + size - 8));
        else if (size >= 4)
            mix(load_u32(data) << 32 | load_u32(data + size - 4));
        else if (size > 0)
            mix(uint64_t{static_cast<uint8_t>(data[0])} << 16 |
                uint64_t{static_cast<uint8_t>(data[size / 2])} << 8 |
                static_cast<uint8_t>(data[size - 1]));
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ULL;
        return h ^ (h >> 33);
    }
    bool is(uint32_t slot, const char *data, size_t size) const {
        const Key &key = keys[slot];
        return key.size == size && same_bytes(key.utf8, data, size);
    }
    // The bucket that holds the name, or the empty one where it would go.
    size_t bucket(const char *data, size_t size) const {
        size_t b = hash(data, size) & mask;
        while (table[b] != 0 && !is(table[b] - 1, data, size))
            b = (b + 1) & mask;
        return b;
    }
    // The name's slot, or -1.
    int32_t find(const char *data, size_t size) const {
        return static_cast<int32_t>(table[bucket(data, size)]) - 1;
    }
    // The name's slot, a new one for a new name.
    uint32_t insert(const char *data, size_t size) {
        const size_t b = bucket(data, size);
        if (table[b] == 0) {
            keys.push_back({data, size});
            patterns.emplace_back(data, size);
            table[b] = static_cast<uint32_t>(keys.size());
        }
        return table[b] - 1;
    }
};

namespace {

namespace tc = type_code;

// A LIST, SET or TUPLE field's array is read item by item into what the item rule takes, with
// no list of its own: the result is built from the items as execute() builds it from a list. A
// DICT field's object is read member by member alike.
bool reads_items(const FieldEntry &e) {
    return e.container == container_kind::LIST || e.container == container_kind::SET ||
           e.container == container_kind::TUPLE || e.container == container_kind::DICT;
}

bool reads_direct(const FieldEntry &e) {
    if (e.container != container_kind::NONE) return reads_items(e);
    switch (e.code) {
    case tc::NESTED:
        return e.nested_native != nullptr;
    case tc::DATE:
    case tc::DATETIME:
    case tc::TIME:
    case tc::UUID:
    case tc::ENUM:
    case tc::CHOICE:
        return true;
    default:
        return false;
    }
}

// A field whose string token is kept as its bytes, for its rule to look them up: a CHOICE
// field's frozenset, and where the fence lets the maps be watched, an ENUM field's.
bool looks_up_text(const FieldEntry &e) {
    return e.code == tc::CHOICE || (VELMORA_FAST_ENUM_TEXT && e.code == tc::ENUM);
}

// What the field's own rule makes of a str holding `t`, from its bytes; "not mine" where the rule
// needs the str itself.
Parsed from_text(uint8_t code, const json::Text &t) {
    if (t.surrogate) return Parsed::not_mine();
    const char *ascii = t.ascii ? t.data : nullptr;
    const auto n = static_cast<Py_ssize_t>(t.size);
    switch (code) {
    case tc::DATE:
        return parse_date_text(ascii, n);
    case tc::DATETIME:
        return parse_datetime_text(ascii, n);
    case tc::TIME:
        return parse_time_text(ascii, n);
    case tc::UUID:
        return parse_uuid_text(t.data, n);
    default:
        return Parsed::not_mine();
    }
}

// Made once per plan shape: add() appends, so the entry count tells whether it still holds.
[[gnu::noinline]] std::shared_ptr<JsonKeys> make_json_keys(FieldPlan &plan) {
    auto keys = std::make_shared<JsonKeys>();
    keys->built_for = plan.fields.size();
    keys->usable = true;
    keys->slots.reserve(plan.fields.size());
    size_t buckets = 8;
    while (buckets < 2 * plan.fields.size())
        buckets *= 2;
    keys->table.assign(buckets, 0);
    keys->mask = buckets - 1;
    for (const FieldEntry &e : plan.fields) {
        PyObject *name = e.name.get();
        // Any other name would be compared with the payload's keys by its own __eq__.
        Py_ssize_t size = 0;
        const char *utf8 =
            is_exact(name, &PyUnicode_Type) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
        if (!utf8) {
            // Not an exact str, or one with a lone surrogate, which has no UTF-8 form.
            PyErr_Clear();
            keys->usable = false;
            break;
        }
        const size_t known = keys->keys.size();
        const uint32_t slot = keys->insert(utf8, static_cast<size_t>(size));
        if (slot == known) {
            keys->direct.push_back(reads_direct(e) ? static_cast<int32_t>(keys->slots.size()) : -1);
            keys->shared.push_back(0);
        } else {
            keys->direct[slot] = -1; // each entry of the name validates the value as built
            keys->shared[slot] = 1;
        }
        keys->slots.push_back(slot);
    }
    plan.json_keys = keys;
    return keys;
}

// The plan's keys as they stand, made again only after add() (every call asks, and most find
// them made).
inline std::shared_ptr<JsonKeys> json_keys_of(FieldPlan &plan) {
    const JsonKeys *keys = plan.json_keys.get();
    if (__builtin_expect(keys && keys->built_for == plan.fields.size(), 1)) return plan.json_keys;
    return make_json_keys(plan);
}

// A plan of this many names or fewer is searched in order: a few comparisons cost less than a
// hash.
constexpr size_t kScannedKeys = 8;

// The slot of a key. Documents usually list the fields in plan order, so the slot after the
// previous key's is tried first, and then the ones after it: a field left out (an optional one
// absent) makes the next key the one after the hint, found at the first look.
inline int32_t find_slot(const JsonKeys &k, const json::Text &t, size_t &hint) {
    const size_t n = k.keys.size();
    // Each name has one slot, so the order in which they are tried changes nothing found.
    int32_t found = -1;
    if (hint < n && k.is(static_cast<uint32_t>(hint), t.data, t.size)) {
        found = static_cast<int32_t>(hint);
    } else if (n <= kScannedKeys) {
        size_t i = hint;
        for (size_t tried = 1; tried < n; ++tried) {
            i = i + 1 == n ? 0 : i + 1;
            if (k.is(static_cast<uint32_t>(i), t.data, t.size)) {
                found = static_cast<int32_t>(i);
                break;
            }
        }
    } else {
        found = k.find(t.data, t.size);
    }
    if (found >= 0) {
        hint = static_cast<size_t>(found) + 1;
        if (hint == n) hint = 0;
    }
    return found;
}

struct Frame;

struct Items;

// Ends a frame made on its own (on the heap, or in the caller's storage) or in a container's
// blocks (FramePool).
struct FrameRelease {
    void operator()(Frame *frame) const;
};
using FramePtr = std::unique_ptr<Frame, FrameRelease>;

// Ends a container's items, made in the call's room or on the heap (make_items).
struct ItemsRelease {
    void operator()(Items *items) const;
};
using ItemsPtr = std::unique_ptr<Items, ItemsRelease>;

// The bound below: bytes per byte of the document, and at the least. Per "{}," json.loads alone
// builds a dict of 64 bytes and a list entry; 64 bytes per byte keeps the call within a small
// multiple of what json.loads and execute() hold together, and far above what the usual shapes
// take (an order of 300 lines takes under 2 per byte).
struct FrameBound {
    size_t per_byte = 64;
    size_t at_least = size_t{1} << 20;
};
FrameBound frame_bound;

size_t frame_budget_for(size_t document) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(document, frame_bound.per_byte, &bytes)) return SIZE_MAX;
    return std::max(bytes, frame_bound.at_least);
}

// Room in the call's own storage for the first frames made on their own (the objects of NESTED
// fields outside any container, and a large plan's top-level frame) and the first containers'
// items: a request body holds a few, which then cost no allocation. Handed out in order and never
// given back; the frames it holds end before it does.
class FrameRoom {
public:
    FrameRoom() = default;
    FrameRoom(const FrameRoom &) = delete;
    FrameRoom &operator=(const FrameRoom &) = delete;
    // `bytes` more of it, or null when they do not fit.
    void *take(size_t bytes) {
        bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
        if (bytes > kBytes - used_) return nullptr;
        void *p = storage_ + used_;
        used_ += bytes;
        return p;
    }

private:
    // A few frames of small plans and containers' items: a frame of three names takes 88 bytes,
    // a container's items about 200.
    static constexpr size_t kBytes = 512;
    static constexpr size_t kAlign = alignof(std::max_align_t);
    alignas(kAlign) unsigned char storage_[kBytes];
    size_t used_ = 0;
};

// What the frames and item slots of one call may take, against the document's size: a few
// bytes of JSON ("{}," or a key of an object) must not make the call hold far more memory than
// json.loads and execute() would, so past it the call declines and the Python path answers.
// Frames made on their own take the call's room first (charged alike).
struct FrameBudget {
    json::Reader &reader;
    size_t left;
    FrameRoom &room;

    // False, with the reader stopped, when `bytes` more would cross the bound.
    [[gnu::always_inline]] bool charge(size_t bytes) {
        if (__builtin_expect(bytes <= left, 1)) {
            left -= bytes;
            return true;
        }
        return spent();
    }
    [[gnu::cold, gnu::noinline]] bool spent() {
        left = 0;
        return reader.fail(json::Failure::NOT_HANDLED,
                           "a document whose objects would take too much memory");
    }
};

// What one key of an object holds for the plan: a value built as json.loads builds it, the
// object of a NESTED field read for the nested plan, the items of a container field's array, or
// the content of a string token left in the document for an ENUM or CHOICE rule. One at a time,
// so one pointer and a word that says which (and a text's size): two words per name of a plan,
// which each object read pays for every name, present or not.
class Slot {
public:
    enum Kind : size_t { EMPTY = 0, VALUE = 1, NESTED = 2, ITEMS = 3, TEXT = 4 };

    Slot() = default;
    Slot(Slot &&o) noexcept
        : ptr_(std::exchange(o.ptr_, nullptr)), word_(std::exchange(o.word_, size_t{0})) {}
    Slot(const Slot &) = delete;
    Slot &operator=(const Slot &) = delete;
    Slot &operator=(Slot &&) = delete;
    ~Slot() { clear(); }

    Kind kind() const { return static_cast<Kind>(word_ & kKindMask); }
    // A slot is filled once unless its key is repeated.
    [[gnu::always_inline]] void clear() {
        if (__builtin_expect(word_ != 0, 0)) release();
    }

    // Borrowed, or null when the slot holds no value.
    PyObject *value() const { return kind() == VALUE ? static_cast<PyObject *>(ptr_) : nullptr; }
    // The slot's own reference to its value (none when it holds none); the slot is then empty.
    Ref take_value() {
        if (kind() != VALUE) return Ref();
        word_ = 0;
        return Ref::steal(static_cast<PyObject *>(std::exchange(ptr_, nullptr)));
    }
    void set_value(Ref value) {
        PyObject *p = value.release();
        hold(p, p ? VALUE : EMPTY);
    }

    Frame *nested() const { return kind() == NESTED ? static_cast<Frame *>(ptr_) : nullptr; }
    FramePtr take_nested() {
        if (kind() != NESTED) return FramePtr();
        word_ = 0;
        return FramePtr(static_cast<Frame *>(std::exchange(ptr_, nullptr)));
    }
    void set_nested(FramePtr frame) { hold(frame.release(), NESTED); }

    Items *items() const { return kind() == ITEMS ? static_cast<Items *>(ptr_) : nullptr; }
    void set_items(ItemsPtr items) { hold(items.release(), ITEMS); }

    const char *text() const { return static_cast<const char *>(ptr_); }
    size_t text_size() const { return word_ >> kKindBits; }
    void set_text(const char *data, size_t size) {
        hold(const_cast<char *>(data), TEXT | (size << kKindBits));
    }

private:
    static constexpr unsigned kKindBits = 3;
    static constexpr size_t kKindMask = (size_t{1} << kKindBits) - 1;
    void hold(void *p, size_t word) {
        clear();
        ptr_ = p;
        word_ = word;
    }
    inline void release();

    void *ptr_ = nullptr;
    size_t word_ = 0; // kind in the low bits; a text's size above them
};
static_assert(sizeof(Slot) == 2 * sizeof(void *), "a slot is two words");

// The frames of one container's objects, made in blocks that grow as the container does: an
// array of objects costs a few allocations, not one per object. A frame's storage lives until the
// container is released; the frame itself ends when its slot does.
class FramePool {
public:
    FramePool() = default;
    FramePool(const FramePool &) = delete;
    FramePool &operator=(const FramePool &) = delete;
    // Before the blocks: the spare frames end before the storage they live in.
    ~FramePool() {
        for (Frame *frame : spare_)
            FrameRelease()(frame);
    }
    // Null, with the reader stopped, when the memory the call may take is spent.
    Frame *make(FieldPlan &plan, const JsonKeys &keys, FrameBudget &budget);
    // A frame whose object was replaced (a DICT's key came again), made again by a later make():
    // a key repeated without end costs no more frames than the object has keys.
    void recycle(FramePtr frame) {
        spare_.push_back(nullptr); // room first: the frame is held throughout, here or there
        spare_.back() = frame.release();
    }

private:
    static constexpr size_t kFirstBlock = 8, kLargestBlock = 256; // in frames
    // A plan of many names has its blocks grow no further than this (a frame at least).
    static constexpr size_t kLargestBlockBytes = size_t{64} << 10;
    struct Block {
        std::unique_ptr<unsigned char[]> storage;
        size_t capacity = 0;
        size_t used = 0;
    };
    std::vector<Block> blocks_;
    // Each owned, as by a FramePtr; plain pointers, so that keeping one costs a store.
    std::vector<Frame *> spare_;
};

// A container field's array, read for its item rule: the objects of NESTED items (each a slot,
// a frame or a value the rule declines), or for any other rule the items' values in a list that
// only this call holds, untracked by the collector until it is full and converted in place.
//
// A DICT field's object likewise: for NESTED items, `objects` holds the members' values beside
// `keys`, in the order in which each key first came; for any other rule, `members` is the dict
// json.loads would build, which only this call holds, converted in place into the result.
struct Items {
    Items() = default;
    Items(const Items &) = delete;
    Items &operator=(const Items &) = delete;
    ~Items() { release_results(); }

    // Before `objects`, whose frames they hold: members are released in the reverse order.
    // The nested plan's names, held once for all its objects (see Frame::alone).
    std::shared_ptr<JsonKeys> object_keys;
    FramePool frames;
    std::vector<Slot> objects;
    Ref list;
    std::vector<Ref> keys;
    // Buckets of a key's index + 1, 0 for empty, once the keys are too many to compare in turn;
    // a power of two in size, at most half full.
    std::vector<uint32_t> buckets;
    Ref members;
    // Whether a member of `members` was left as read, for its rule declined it.
    bool unconverted = false;
    // Objects validated as each is read (see streams_items): `objects` holds the run read since
    // the last was validated, and `results` the results of the runs before it, in order, each
    // owned; the first outcome that was not a result ends the validation of the items after it,
    // which are only read, and stands for the container's, with the exception it raised.
    // Plain pointers, so that growing moves them as bytes, and no slot is kept per object past
    // its run.
    bool streamed = false;
    std::vector<PyObject *> results;
    Status stopped = Status::passed();
    Ref raised_exception;
    // Whether the stack was found to have room for an object of the container: each of them is
    // read from the same frame, so the first one answers for the others.
    bool stack_checked = false;
    // Made in the call's room, which its release leaves alone (ItemsRelease).
    bool in_room = false;

    void release_results() {
        for (PyObject *o : results)
            Py_DECREF(o);
        results.clear();
    }

    // The index of the member under `key` (an exact str), a new empty one for a key not met
    // before: a repeated key keeps its first place and takes its last value, as in a dict.
    size_t member(Ref key);
};

struct Frame {
    // Only the plan's slots are made and released, in the storage that follows the frame: a
    // frame is made per object read, and takes room for its plan's names and no more.
    // Where a frame's storage comes from, and so what its end releases.
    enum class Storage : uint8_t {
        GIVEN, // the caller's (its own storage, or a container's blocks): nothing
        ROOM,  // a frame of its own in the call's room: the names it holds
        HEAP,  // a frame of its own on the heap: the names, then the storage
    };
    Frame(FieldPlan &p, const JsonKeys &k, Storage where)
        : plan(p), keys(&k), storage(where), count(static_cast<uint32_t>(k.keys.size())) {
        Slot *s = slots();
        for (uint32_t i = 0; i < count; ++i)
            new (s + i) Slot();
    }
    ~Frame() {
        Slot *s = slots();
        for (uint32_t i = count; i-- > 0;)
            s[i].~Slot();
    }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
    // Empty again, for another object of the same plan.
    void reset() {
        Slot *s = slots();
        for (uint32_t i = 0; i < count; ++i)
            s[i].clear();
    }
    Slot *slots() { return reinterpret_cast<Slot *>(this + 1); }
    // The bytes of a frame and its slots.
    static constexpr size_t size_for(size_t slots) { return sizeof(Frame) + slots * sizeof(Slot); }
    // The names a frame reads are held for the call (by the container whose pool made the frame,
    // or, for a frame of its own, just before it): a callback that re-enters the plan must not
    // free what this call reads. A pooled frame, made per object, so holds nothing itself.
    using Held = std::shared_ptr<JsonKeys>;
    static constexpr size_t kHeldBytes = sizeof(Held);
    static constexpr size_t alone_size_for(size_t slots) { return kHeldBytes + size_for(slots); }
    // A frame of its own holding `keys`, in the call's room if it fits, else on the heap;
    // released by FrameRelease.
    static Frame *alone(FieldPlan &p, Held keys, FrameRoom &room) {
        const size_t bytes = alone_size_for(keys->keys.size());
        auto *storage = static_cast<unsigned char *>(room.take(bytes));
        const Storage where = storage ? Storage::ROOM : Storage::HEAP;
        if (!storage) storage = static_cast<unsigned char *>(::operator new(bytes));
        const JsonKeys &k = *keys;
        new (storage) Held(std::move(keys));
        return new (storage + kHeldBytes) Frame(p, k, where);
    }

    FieldPlan &plan;
    const JsonKeys *const keys;
    const Storage storage;
    const uint32_t count;
};
static_assert(sizeof(Frame) % alignof(Slot) == 0, "the slots follow the frame");
static_assert(Frame::kHeldBytes % alignof(Frame) == 0, "a frame of its own follows its names");

void FrameRelease::operator()(Frame *frame) const {
    const Frame::Storage where = frame->storage;
    frame->~Frame();
    if (where == Frame::Storage::GIVEN) return;
    unsigned char *storage = reinterpret_cast<unsigned char *>(frame) - Frame::kHeldBytes;
    std::destroy_at(reinterpret_cast<Frame::Held *>(storage));
    if (where == Frame::Storage::HEAP) ::operator delete(storage);
}

inline void Slot::release() {
    void *p = std::exchange(ptr_, nullptr);
    const Kind k = kind();
    word_ = 0;
    switch (k) {
    case VALUE:
        Py_DECREF(static_cast<PyObject *>(p));
        break;
    case NESTED:
        FrameRelease()(static_cast<Frame *>(p));
        break;
    case ITEMS:
        ItemsRelease()(static_cast<Items *>(p));
        break;
    case EMPTY:
    case TEXT:
        break;
    }
}

Frame *FramePool::make(FieldPlan &plan, const JsonKeys &keys, FrameBudget &budget) {
    if (!spare_.empty()) {
        Frame *frame = spare_.back();
        spare_.pop_back();
        frame->reset();
        return frame;
    }
    const size_t stride = Frame::size_for(keys.keys.size());
    if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
        const size_t most = std::max<size_t>(1, kLargestBlockBytes / stride);
        const size_t capacity = std::min(
            blocks_.empty() ? kFirstBlock : std::min(2 * blocks_.back().capacity, kLargestBlock),
            most);
        if (!budget.charge(capacity * stride)) return nullptr;
        Block block;
        block.storage.reset(new unsigned char[capacity * stride]);
        block.capacity = capacity;
        blocks_.push_back(std::move(block));
    }
    Block &block = blocks_.back();
    auto *frame =
        new (block.storage.get() + block.used * stride) Frame(plan, keys, Frame::Storage::GIVEN);
    ++block.used;
    return frame;
}

// Slots of a top-level frame made in the call's own storage, not on the heap.
constexpr size_t kLocalSlots = 16;

// Keys compared in turn, as few as the members of most objects; the table beyond.
constexpr size_t kScannedMembers = 8;

bool same_text(PyObject *a, PyObject *b) {
    if (a == b) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    // Both made by the reader, so each in its narrowest kind: equal text, equal kind.
    return length == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(length) * static_cast<size_t>(kind)) == 0;
}

size_t Items::member(Ref key) {
    const size_t n = keys.size();
    if (n < kScannedMembers) {
        for (size_t i = 0; i < n; ++i)
            if (same_text(keys[i].get(), key.get())) return i;
        keys.push_back(std::move(key));
        objects.emplace_back();
        return n;
    }
    // An exact str's hash: computed once, kept in the str (the result's insertion reads it).
    const auto hash_of = [](PyObject *k) { return static_cast<size_t>(PyObject_Hash(k)); };
    if (buckets.size() < 2 * (n + 1)) {
        std::vector<uint32_t> grown(buckets.empty() ? 4 * kScannedMembers : 2 * buckets.size(), 0);
        const size_t mask = grown.size() - 1;
        for (size_t i = 0; i < n; ++i) {
            size_t b = hash_of(keys[i].get()) & mask;
            while (grown[b] != 0)
                b = (b + 1) & mask;
            grown[b] = static_cast<uint32_t>(i + 1);
        }
        buckets.swap(grown);
    }
    const size_t mask = buckets.size() - 1;
    for (size_t b = hash_of(key.get()) & mask;; b = (b + 1) & mask) {
        const uint32_t at = buckets[b];
        if (at == 0) {
            keys.push_back(std::move(key));
            objects.emplace_back();
            buckets[b] = static_cast<uint32_t>(n + 1);
            return n;
        }
        if (same_text(keys[at - 1].get(), key.get())) return at - 1;
    }
}

// Bytes that json.loads decodes as UTF-16 or UTF-32 (its encoding detection: a BOM of either,
// or a zero byte among the first two).
bool utf16_or_32(const char *data, size_t size) {
    const auto *b = reinterpret_cast<const unsigned char *>(data);
    if (size >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF)))
        return true;
    return (size >= 4 || size == 2) && (b[0] == 0 || b[1] == 0);
}

Coerced json_declined(Reason reason, size_t offset, const char *detail) {
    if (explaining()) note_json(offset, detail);
    return Coerced::declined(reason);
}

// The reader's failure as the call's outcome.
Coerced reader_failed(const json::Reader &r) {
    switch (r.failure()) {
    case json::Failure::ERROR:
        return Coerced::raised();
    case json::Failure::NOT_HANDLED:
        return json_declined(dr::JSON_NOT_HANDLED, r.failed_at(), r.detail());
    case json::Failure::SYNTAX:
    case json::Failure::NONE:
        break;
    }
    return json_declined(dr::INVALID_JSON, r.failed_at(), r.detail());
}

// A document that is not an object: execute() of whatever json.loads made of it declines, if
// json.loads made anything.
Coerced not_an_object(json::Reader &r) {
    if (!r.skip_value()) return reader_failed(r);
    r.skip_space();
    if (!r.at_end()) {
        r.syntax();
        return reader_failed(r);
    }
    return Coerced::declined(dr::NOT_A_DICT);
}

// A plan whose names are not all plain text is looked up by their own hash and equality: the
// document is built whole, as json.loads builds it, and validated as execute() validates it.
// What the reader leaves to json.loads (NaN, deeper nesting, a long int) json.loads builds here,
// for those lookups may raise whatever the document holds (an unhashable name raises TypeError
// in execute() too); where json.loads itself refuses the text, the call declines as before.
Coerced validate_whole(FieldPlan &plan, json::Reader &r, PyObject *data) {
    Ref payload = r.build_value();
    if (!payload && r.failure() == json::Failure::NOT_HANDLED) {
        payload = Ref::steal(PyObject_CallOneArg(type_cache().json_loads, data));
        if (!payload) {
            PyObject *raised = PyErr_Occurred();
            if (!PyErr_GivenExceptionMatches(raised, PyExc_ValueError) &&
                !PyErr_GivenExceptionMatches(raised, PyExc_RecursionError))
                return Coerced::raised();
            PyErr_Clear();
            return reader_failed(r);
        }
        return validate_payload(plan, payload.get());
    }
    if (!payload) return reader_failed(r);
    r.skip_space();
    if (!r.at_end()) {
        r.syntax();
        return reader_failed(r);
    }
    return validate_payload(plan, payload.get());
}

bool read_object(json::Reader &r, Frame &frame, FrameBudget &budget, bool top = false);

// A value at the current byte that is not read for a nested plan: the token of a DATE,
// DATETIME, TIME or UUID value converted from its bytes, anything else built as json.loads
// builds it. A value the rule would meet as a str and refuse is refused alike when the rule gets
// it: the token is only a shortcut to what the rule makes of the str.
Ref read_token(json::Reader &r, const FieldEntry &entry) {
    if (entry.code == tc::NESTED || r.peek() != '"') return r.build_value();
    json::Text t;
    if (!r.read_text(t)) return Ref();
    Parsed parsed = from_text(entry.code, t);
    // A failure here is met again by the rule, given the str: only a stop request ends the call
    // now.
    if (parsed.kind == Parsed::Kind::ERROR && !clear_unless_stop()) {
        r.raised();
        return Ref();
    }
    return parsed.kind == Parsed::Kind::VALUE ? std::move(parsed.value) : r.make_str(t);
}

// One value at the current byte for `entry`'s rule (the field's own, or its items'): the object
// of a NESTED value read for the nested plan, else read_token(). A container's object gets its
// frame from the container's pool (`in`).
bool read_value(json::Reader &r, const FieldEntry &entry, Slot &slot, FrameBudget &budget,
                Items *in = nullptr) {
    if (looks_up_text(entry) && r.peek() == '"') {
        json::Text t;
        if (!r.read_text(t)) return false;
        // An escaped token's content is in the reader's scratch, which the next string reuses.
        if (r.in_place(t) && !t.surrogate) {
            slot.set_text(t.data, t.size);
            return true;
        }
        Ref text = r.make_str(t);
        if (!text) return false;
        slot.set_value(std::move(text));
        return true;
    }
    if (entry.code == tc::NESTED && r.peek() == '{' && entry.nested_native) {
        FieldPlan &inner = *entry.nested_native;
        FramePtr object;
        if (in) {
            if (!in->object_keys) in->object_keys = json_keys_of(inner);
            if (in->object_keys->usable) {
                object.reset(in->frames.make(inner, *in->object_keys, budget));
                if (!object) return false;
            }
        } else {
            std::shared_ptr<JsonKeys> inner_keys = json_keys_of(inner);
            if (inner_keys->usable) {
                if (!budget.charge(Frame::alone_size_for(inner_keys->keys.size()))) return false;
                object.reset(Frame::alone(inner, std::move(inner_keys), budget.room));
            }
        }
        if (object) {
            // A nested plan's object is read by recursion, unlike the containers the reader
            // walks.
            if (!(in && in->stack_checked)) {
                if (!stack_room()) return r.fail(json::Failure::NOT_HANDLED, kStackDetail);
                if (in) in->stack_checked = true;
            }
            if (!read_object(r, *object, budget)) return false;
            slot.set_nested(std::move(object));
            return true;
        }
    }
    Ref value = read_token(r, entry);
    if (!value) return false;
    slot.set_value(std::move(value));
    return true;
}

// Room made at once for a container's objects: most arrays in request bodies are short.
constexpr size_t kItemsReserved = 8;

// The plans one proof has met, as many as it looks at: past them it is not attempted.
struct MetPlans {
    static constexpr size_t kMost = 32;
    const FieldPlan *plans[kMost];
    size_t count = 0;
};

// A bound or step a number is compared with by the interpreter's own int or float code.
bool plain_number(PyObject *bound) {
    return !bound || is_exact(bound, &PyLong_Type) || is_exact(bound, &PyFloat_Type);
}

// Whether validating an object of `plan` read from JSON, whatever its values, runs no Python
// code and makes nothing but its result (and the exception of a shortage): then nothing the
// caller can see tells when it ran. A text-keyed plan, fields without containers, and rules whose
// every step on a value json.loads can build is the interpreter's own: no pattern, bounds of int
// or float, an enum whose maps are read by text now (they cannot change while no Python code
// runs), nested plans of the same kind.
//
// Each plan is looked at once (`met`): one met again, as a plan that nests itself, holds if all
// the others do, for its fields are the same at any depth.
bool validates_purely(FieldPlan &plan, MetPlans &met) {
    if (std::find(met.plans, met.plans + met.count, &plan) != met.plans + met.count) return true;
    if (met.count == MetPlans::kMost) return false;
    met.plans[met.count++] = &plan;
    if (!json_keys_of(plan)->usable) return false;
    for (const FieldEntry &e : plan.fields) {
        if (e.container != container_kind::NONE) return false;
        switch (e.code) {
        case tc::STR:
            if (e.pattern) return false;
            break;
        case tc::INT:
        case tc::FLOAT:
            if (!plain_number(e.min_value.get()) || !plain_number(e.max_value.get()) ||
                !plain_number(e.multiple_of.get()))
                return false;
            break;
        case tc::BOOL:
        case tc::DATE:
        case tc::DATETIME:
        case tc::TIME:
            break;
        case tc::ENUM: {
#if VELMORA_FAST_ENUM_TEXT
            const TextTable *t = e.text_table.get();
            if (!t || !t->holds(e)) t = read_enum_table(e);
            if (!t || !t->usable || e.check) return false;
            break;
#else
            return false;
#endif
        }
        case tc::NESTED:
            if (!e.nested_native || !validates_purely(*e.nested_native, met)) return false;
            break;
        default:
            return false;
        }
    }
    return true;
}

// Whether a container field of the top-level object has its objects validated as each is read,
// while it is still in cache, rather than once the whole document is read. Only where nothing
// observable moves: no explanation (which keeps its two steps), objects that validate purely,
// and at the top level, where a nested object is validated at the same recursion depth in both
// orders.
bool streams_items(const FieldEntry &entry, bool top) {
    if (!top || entry.code != tc::NESTED || !entry.nested_native ||
        entry.container == container_kind::DICT || explaining())
        return false;
    MetPlans met;
    return validates_purely(*entry.nested_native, met);
}

Coerced validate_frame(Frame &frame);

// What a nested object's level says where the recursion limit stops it.
constexpr const char *kNestedLevel = " while validating a nested payload";

// Objects validated as read are taken in runs of this many: a run's frames and values are still
// in cache when it is validated, and reading and validation each keep their code in the
// instruction cache for a run, which they do not when they take turns per object (measured on
// the bench's order: runs of 32 and 64 were the fastest, one object at a time and runs of 128
// slower than reading every object first).
constexpr size_t kStreamedRun = 32;

// The recursion level and the stack room that validate_nested() takes per object, taken once for
// the nested objects that a run validates one after another: they are validated at one depth,
// with no Python code between them that could lower the limit, so the first one's answer is
// every other one's. Given back before any other item's rule, which takes its own.
class HeldLevel {
public:
    HeldLevel() = default;
    HeldLevel(const HeldLevel &) = delete;
    HeldLevel &operator=(const HeldLevel &) = delete;
    ~HeldLevel() { leave(); }

    Coerced validate(Frame &frame) {
        if (!held_) {
            if (__builtin_expect(!stack_room(), 0)) {
                note_stack_detail();
                return Coerced::declined(dr::TOO_DEEP);
            }
            if (Py_EnterRecursiveCall(kNestedLevel)) return Coerced::raised();
            held_ = true;
        }
        return validate_frame(frame);
    }
    void leave() {
        if (held_) Py_LeaveRecursiveCall();
        held_ = false;
    }

private:
    bool held_ = false;
};

// The objects read since the last run, validated in order: their results join the container's,
// and their frames are kept for later objects. The first outcome that is not a result ends the
// validation of the items after it, which are then only released as they are read, as are the
// results before it, which nothing will take.
bool validate_run(json::Reader &r, const FieldEntry &entry, Items &items, FrameBudget &budget) {
    std::vector<PyObject *> &results = items.results;
    const size_t n = items.objects.size();
    // Room for the whole run first, so that no result is held outside the list while it grows.
    if (items.stopped.ok() && results.capacity() - results.size() < n) {
        const size_t room = std::max(results.size() + n, 2 * results.capacity());
        if (!budget.charge((room - results.capacity()) * sizeof(PyObject *))) return false;
        results.reserve(room);
    }
    HeldLevel level;
    for (Slot &item : items.objects) {
        if (__builtin_expect(!items.stopped.ok(), 0)) {
            if (item.nested()) items.frames.recycle(item.take_nested());
            continue;
        }
        Ref value = item.take_value();
        Frame *nested = item.nested();
        if (!nested) level.leave();
        Coerced c = nested ? level.validate(*nested) : entry.coerce_item(entry, value.get());
        if (nested) items.frames.recycle(item.take_nested());
        if (__builtin_expect(c.is_ok(), 1)) {
            results.push_back(c.value.release());
            continue;
        }
        level.leave();
        items.stopped = c.status();
        items.release_results();
        if (c.result == CoerceResult::ERROR) {
            // Not a shortage nor the depth: a signal handler's, which ends the call now, as it
            // would while reading.
            if (!PyErr_ExceptionMatches(PyExc_MemoryError) &&
                !PyErr_ExceptionMatches(PyExc_RecursionError))
                return r.raised();
            items.raised_exception = Ref::steal(PyErr_GetRaisedException());
        }
    }
    items.objects.clear();
    return true;
}

// A container's items, charged to the call's budget as they are made, in the call's room while
// it lasts.
ItemsPtr make_items(bool objects, FrameBudget &budget) {
    if (!budget.charge(sizeof(Items) +
                       (objects ? kItemsReserved * (sizeof(Slot) + sizeof(Ref)) : 0)))
        return nullptr;
    // Made by its members' own initialisers (every one has one), without the clearing of the
    // whole that value-initialisation adds first: a string instruction slower to start than the
    // rest.
    if (void *storage = budget.room.take(sizeof(Items))) {
        ItemsPtr items(new (storage) Items);
        items->in_room = true;
        return items;
    }
    return ItemsPtr(new Items);
}

void ItemsRelease::operator()(Items *items) const {
    if (items->in_room)
        items->~Items();
    else
        delete items;
}

// Room for one more object slot (and its key, in a DICT's), charged before the vectors grow.
[[gnu::always_inline]] inline bool room_for_object(Items &items, FrameBudget &budget, bool keyed) {
    const size_t capacity = items.objects.capacity();
    if (__builtin_expect(items.objects.size() < capacity, 1)) return true;
    return budget.charge(std::max<size_t>(capacity, 1) *
                         (sizeof(Slot) + (keyed ? sizeof(Ref) : 0)));
}

// A DICT field's object, at its '{', member by member for the item rule.
bool read_members(json::Reader &r, const FieldEntry &entry, Slot &slot, FrameBudget &budget) {
    const bool objects = entry.code == tc::NESTED;
    ItemsPtr items = make_items(objects, budget);
    if (!items) return false;
    if (objects) {
        items->objects.reserve(kItemsReserved);
        items->keys.reserve(kItemsReserved);
    } else {
        items->members = Ref::steal(PyDict_New());
        if (!items->members) return r.raised();
    }
    json::Reader::Step step = r.open('}');
    for (; step == json::Reader::Step::ITEM; step = r.next('}')) {
        if (!poll_signals()) return r.raised();
        json::Text text;
        if (!r.read_key(text)) return false;
        Ref key = r.make_str(text);
        if (!key) return false;
        if (objects) {
            if (!room_for_object(*items, budget, true)) return false;
            Slot &member = items->objects[items->member(std::move(key))];
            if (member.nested()) items->frames.recycle(member.take_nested());
            if (!read_value(r, entry, member, budget, items.get())) return false;
            continue;
        }
        Ref value = read_token(r, entry);
        if (!value) return false;
        // Converted as it is read: the rules of scalar items run no Python code and give a
        // converted value back unchanged, so validation has nothing left to do unless a rule
        // declined, and then meets that decline again in its place, once the keys are counted.
        // An explanation notes what a rule met, so there the rules run in validation alone.
        if (explaining()) {
            items->unconverted = true;
        } else if (!item_kept_as_is(entry, value.get())) {
            Coerced c = entry.coerce_item(entry, value.get());
            if (c.is_ok()) {
                value = std::move(c.value);
            } else if (c.result == CoerceResult::ERROR) {
                return r.raised();
            } else {
                items->unconverted = true;
            }
        }
        if (PyDict_SetItem(items->members.get(), key.get(), value.get()) < 0) return r.raised();
    }
    if (step != json::Reader::Step::CLOSED) return false;
    slot.set_items(std::move(items));
    return true;
}

// A container field's value. An array is read into its items; anything else (null, an object)
// is built, and the rule declines it as execute() would.
bool read_field(json::Reader &r, const FieldEntry &entry, Slot &slot, FrameBudget &budget,
                bool top) {
    if (entry.container == container_kind::NONE) return read_value(r, entry, slot, budget);
    const bool dict = entry.container == container_kind::DICT;
    if (r.peek() != (dict ? '{' : '[')) {
        Ref value = r.build_value();
        if (!value) return false;
        slot.set_value(std::move(value));
        return true;
    }
    if (dict) return read_members(r, entry, slot, budget);
    const bool objects = entry.code == tc::NESTED;
    ItemsPtr items = make_items(objects, budget);
    if (!items) return false;
    if (objects) {
        items->objects.reserve(kItemsReserved);
        items->streamed = streams_items(entry, top);
    } else {
        items->list = Ref::steal(PyList_New(0));
        if (!items->list) return r.raised();
        PyObject_GC_UnTrack(items->list.get());
    }
    json::Reader::Step step = r.open(']');
    for (; step == json::Reader::Step::ITEM; step = r.next(']')) {
        if (!poll_signals()) return r.raised();
        if (objects) {
            if (!room_for_object(*items, budget, false)) return false;
            items->objects.emplace_back();
            if (!read_value(r, entry, items->objects.back(), budget, items.get())) return false;
            if (items->streamed &&
                (items->objects.size() == kStreamedRun || !items->stopped.ok()) &&
                !validate_run(r, entry, *items, budget))
                return false;
            continue;
        }
        Ref value = read_token(r, entry);
        if (!value) return false;
        if (PyList_Append(items->list.get(), value.get()) < 0) return r.raised();
    }
    if (step != json::Reader::Step::CLOSED) return false;
    if (items->streamed && !validate_run(r, entry, *items, budget)) return false;
    slot.set_items(std::move(items));
    return true;
}

// Step 1: an object's values for the plan's names. At the object's '{'; on success past its '}'.
// `top` for the document's own object.
bool read_object(json::Reader &r, Frame &frame, FrameBudget &budget, bool top) {
    const JsonKeys &k = *frame.keys;
    Slot *const slots = frame.slots();
    const json::KeyPattern *const patterns = k.patterns.data();
    const size_t names = k.keys.size();
    json::Reader::Step step = r.open('}');
    size_t hint = 0;
    for (; step == json::Reader::Step::ITEM; step = r.next('}')) {
        if (!poll_signals()) return r.raised();
        int32_t found;
        if (hint < names && r.read_known_key(patterns[hint])) {
            // The name after the previous key's, which find_slot() tries first.
            found = static_cast<int32_t>(hint);
            hint = hint + 1 == names ? 0 : hint + 1;
        } else {
            json::Text key;
            if (!r.read_key(key)) return false;
            found = find_slot(k, key, hint);
            if (found < 0) {
                if (!r.skip_value()) return false;
                continue;
            }
        }
        // A repeated key: its last value, as json.loads keeps it.
        Slot &slot = slots[found];
        const int32_t direct = k.direct[static_cast<size_t>(found)];
        if (direct >= 0) {
            if (!read_field(r, frame.plan.fields[static_cast<size_t>(direct)], slot, budget, top))
                return false;
            continue;
        }
        Ref value = r.peek() == '"' ? r.read_str() : r.build_value();
        if (!value) return false;
        slot.set_value(std::move(value));
    }
    return step == json::Reader::Step::CLOSED;
}

Coerced validate_frame(Frame &frame);

// What coerce_nested does with the dict json.loads would have built.
Coerced validate_nested(Frame &frame) {
    if (__builtin_expect(!stack_room(), 0)) {
        note_stack_detail();
        return Coerced::declined(dr::TOO_DEEP);
    }
    if (Py_EnterRecursiveCall(kNestedLevel)) return Coerced::raised();
    Coerced c = validate_frame(frame);
    Py_LeaveRecursiveCall();
    return c;
}

// What build_dict does with the dict json.loads would have built: the keys counted before any
// item is converted, then each member by the item rule in the dict's order, stored under its key.
// Scalar members were converted in the dict they were read into, which becomes the result; where
// a rule declined one, the rules run again over the dict in its order (a converted value passes
// unchanged), so that the first decline is the one execute() meets.
Coerced validate_members(const FieldEntry &entry, Items &items) {
    PyObject *members = items.members.get();
    const auto size =
        members ? PyDict_GET_SIZE(members) : static_cast<Py_ssize_t>(items.keys.size());
    if (entry.max_keys >= 0 && size > entry.max_keys) {
        if (explaining()) note_limit(entry.max_keys, size);
        return Coerced::declined(dr::MAX_KEYS);
    }
    if (members) {
        if (!items.unconverted) return Coerced::ok(std::move(items.members));
        Py_ssize_t pos = 0;
        PyObject *key_b = nullptr, *item_b = nullptr;
        while (PyDict_Next(members, &pos, &key_b, &item_b)) {
            // References of their own: a signal handler may find the dict through the collector.
            Ref key = Ref::borrow(key_b);
            Ref item = Ref::borrow(item_b);
            if (!poll_signals()) return Coerced::raised();
            Coerced c = entry.coerce_item(entry, item.get());
            if (!c.is_ok()) return item_declined(std::move(c), item.get(), -1, key.get());
            if (c.value.get() != item.get() &&
                PyDict_SetItem(members, key.get(), c.value.get()) < 0)
                return Coerced::raised();
        }
        return Coerced::ok(std::move(items.members));
    }
    Ref out = Ref::steal(compat::dict_with_room(size));
    if (!out) return Coerced::raised();
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (!poll_signals()) return Coerced::raised();
        Slot &item = items.objects[static_cast<size_t>(i)];
        Ref value = item.take_value();
        PyObject *key = items.keys[static_cast<size_t>(i)].get();
        Frame *nested = item.nested();
        Coerced c = nested ? validate_nested(*nested) : entry.coerce_item(entry, value.get());
        if (!c.is_ok()) return item_declined(std::move(c), value.get(), -1, key);
        if (PyDict_SetItem(out.get(), key, c.value.get()) < 0) return Coerced::raised();
    }
    return Coerced::ok(std::move(out));
}

// What build_sequence does with the list json.loads would have built: each item by the item
// rule, in order, into a list the collector is told to leave alone until it is full, then
// shaped as the field's container. Scalar items are converted in their own list, which becomes
// the result: their rules run no Python code, so nothing else can reach it meanwhile.
Coerced validate_items(const FieldEntry &entry, Items &items) {
    if (entry.container == container_kind::DICT) return validate_members(entry, items);
    if (items.list) {
        PyObject *list = items.list.get();
        const Py_ssize_t n = PyList_GET_SIZE(list);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!poll_signals()) return Coerced::raised();
            PyObject *item = PyList_GET_ITEM(list, i);
            if (item_kept_as_is(entry, item)) continue;
            Coerced c = entry.coerce_item(entry, item);
            if (!c.is_ok()) return item_declined(std::move(c), item, i, nullptr);
            if (c.value.get() != item) {
                PyList_SET_ITEM(list, i, c.value.release());
                Py_DECREF(item);
            }
        }
        PyObject_GC_Track(list);
        return finish_sequence(entry, std::move(items.list));
    }
    if (items.streamed) {
        if (items.stopped.result == CoerceResult::ERROR) {
            PyErr_SetRaisedException(items.raised_exception.release());
            return Coerced::raised();
        }
        if (!items.stopped.ok()) return Coerced::declined(items.stopped.reason);
        // Filled at once: no Python code runs before it is whole.
        const auto count = static_cast<Py_ssize_t>(items.results.size());
        Ref out = Ref::steal(PyList_New(count));
        if (!out) return Coerced::raised();
        if (count > 0)
            std::memcpy(&PyList_GET_ITEM(out.get(), 0), items.results.data(),
                        items.results.size() * sizeof(PyObject *));
        items.results.clear(); // each reference now the list's
        return finish_sequence(entry, std::move(out));
    }
    const auto n = static_cast<Py_ssize_t>(items.objects.size());
    Ref out = Ref::steal(PyList_New(n));
    if (!out) return Coerced::raised();
    PyObject_GC_UnTrack(out.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!poll_signals()) return Coerced::raised();
        Slot &item = items.objects[static_cast<size_t>(i)];
        // A reference of its own (each item is read once): a callback of an earlier item cannot
        // free it.
        Ref value = item.take_value();
        Frame *nested = item.nested();
        Coerced c = nested ? validate_nested(*nested) : entry.coerce_item(entry, value.get());
        // Ended while its slots are still in cache, not in a pass of its own over every frame
        // when the container goes. What it may still hold (a value that two fields read, the
        // rest of an object that declined) is the reader's own, which no later item's rule reads.
        item.clear();
        if (!c.is_ok()) return item_declined(std::move(c), value.get(), i, nullptr);
        PyList_SET_ITEM(out.get(), i, c.value.release());
    }
    PyObject_GC_Track(out.get());
    return finish_sequence(entry, std::move(out));
}

// A field read in place declined. Where no item is to blame (a count, a set that cannot be made),
// an explanation shows the container by its type alone: an empty one of the type json.loads
// builds stands in for it. An object read for a nested plan is explained by that plan.
[[gnu::cold]] Status container_declined(const FieldEntry &entry, const Slot &slot, Status s) {
    if (s.result != CoerceResult::DECLINE || !slot.items() || !explaining())
        return field_declined(entry, s, nullptr);
    Ref shown = Ref::steal(entry.container == container_kind::DICT ? PyDict_New() : PyList_New(0));
    if (!shown) return Status::raised();
    return field_declined(entry, s, shown.get());
}

// An ENUM or CHOICE field's token left as bytes: the member or choice that its rule gives the str
// of them, found by the bytes at the very step where execute() would look the str up, or, where
// they cannot tell it, the str made now and given to the rule.
Status store_text(ResultDict &result, size_t i, const FieldEntry &entry, const char *data,
                  size_t size) {
    PyObject *found = entry.code == tc::ENUM ? enum_member_of_text(entry, data, size)
                                             : choice_of_text(entry, data, size);
    if (found) return result.put(i, entry, found, Ref());
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), nullptr));
    if (!text) return Status::raised();
    return store_field(result, i, entry, std::move(text));
}

// Step 2: what validate_payload does with a payload that holds exactly these values.
Coerced validate_frame(Frame &frame) {
    FieldPlan &plan = frame.plan;
    const JsonKeys &k = *frame.keys;
    if (!result_shape_of(plan).ok()) return Coerced::raised();
    ResultDict result(plan);
    if (!result.open().ok()) return Coerced::raised();
    // Read once: the calls below are opaque to the compiler, which would reload each vector's
    // data per field, though nothing may change the plan while it runs.
    const FieldEntry *const fields = plan.fields.data();
    const uint32_t *const slots = k.slots.data();
    const uint8_t *const shared = k.shared.data();
    Slot *const frame_slots = frame.slots();
    const size_t n = plan.fields.size();
    for (size_t i = 0; i < n; ++i) {
        if (!poll_signals()) return Coerced::raised();
        const FieldEntry &entry = fields[i];
        const uint32_t at = slots[i];
        Slot &slot = frame_slots[at];
        const Slot::Kind kind = slot.kind();
        if (kind == Slot::NESTED || kind == Slot::ITEMS) {
            Coerced c = kind == Slot::NESTED ? validate_nested(*slot.nested())
                                             : validate_items(entry, *slot.items());
            if (!c.is_ok()) return container_declined(entry, slot, c.status());
            PyObject *stored = c.value.get();
            if (!result.put(i, entry, stored, std::move(c.value)).ok()) return Coerced::raised();
            continue;
        }
        if (kind == Slot::TEXT) {
            const Status s = store_text(result, i, entry, slot.text(), slot.text_size());
            if (!s.ok()) return s;
            continue;
        }
        // A reference of its own: a callback of an earlier field cannot free it. The slot's own
        // goes to the field that alone reads it, and with it into the result.
        Ref value = shared[at] ? Ref::borrow(slot.value()) : slot.take_value();
        const Status s = store_field(result, i, entry, std::move(value));
        if (!s.ok()) return s;
    }
    return result.finish();
}

} // namespace

std::pair<size_t, size_t> set_frame_bound(size_t per_byte, size_t at_least) {
    const FrameBound old = frame_bound;
    frame_bound.per_byte = per_byte;
    frame_bound.at_least = at_least;
    return {old.per_byte, old.at_least};
}

Coerced validate_json(FieldPlan &plan, PyObject *data) {
    json::Input in;
    switch (json::input_of(data, in)) {
    case json::InputKind::OK:
        break;
    case json::InputKind::NOT_TEXT:
        if (explaining()) note_value(data);
        return Coerced::declined(dr::TYPE_NOT_HANDLED);
    case json::InputKind::ERROR:
        return Coerced::raised();
    }
    // json.loads decodes bytes that open with a UTF-8 byte order mark as UTF-8 without it (its
    // encoding detection says utf-8-sig, before it looks for UTF-16 or UTF-32), so the document
    // starts after the mark; str that opens with one it refuses.
    size_t start = 0;
    if (in.size >= 3 && std::memcmp(in.data, "\xEF\xBB\xBF", 3) == 0) {
        if (!in.from_bytes) return json_declined(dr::INVALID_JSON, 0, "a byte order mark");
        start = 3;
    } else if (in.from_bytes && utf16_or_32(in.data, in.size)) {
        return json_declined(dr::JSON_NOT_HANDLED, 0, "UTF-16 or UTF-32 bytes");
    }

    RunningGuard<FieldPlan> running(plan);
    std::shared_ptr<JsonKeys> keys = json_keys_of(plan);

    json::Reader r(in.data, in.size);
    r.skip_prefix(start);
    r.skip_space();
    if (r.peek() != '{') return not_an_object(r);
    if (!keys->usable) return validate_whole(plan, r, data);
    // The top-level frame in this call's own storage when the plan is small (as most are).
    alignas(Frame) unsigned char local[Frame::size_for(kLocalSlots)];
    const size_t count = keys->keys.size();
    // `keys` and the room outlive the frame, which is released first, and with it every frame
    // that its slots hold.
    FrameRoom room;
    FramePtr frame(count <= kLocalSlots ? new (local) Frame(plan, *keys, Frame::Storage::GIVEN)
                                        : Frame::alone(plan, keys, room));
    FrameBudget budget{r, frame_budget_for(in.size), room};
    if (!read_object(r, *frame, budget, true)) return reader_failed(r);
    r.skip_space();
    if (!r.at_end()) {
        r.syntax();
        return reader_failed(r);
    }
    return validate_frame(*frame);
}

} // namespace velmora
