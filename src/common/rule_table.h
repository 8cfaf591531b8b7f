#pragma once

// The per-code tables of the rule sets: a list of rows, one per code that has a rule, turned into
// a 256-entry table indexed by code, where every other code gets the set's default row.

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora {

template <class Row, size_t N>
constexpr std::array<Row, 256> by_code(const Row (&rows)[N], Row otherwise) {
    std::array<Row, 256> table{};
    for (size_t code = 0; code < table.size(); ++code) {
        table[code] = otherwise;
        table[code].code = static_cast<uint8_t>(code);
    }
    for (const Row &r : rows)
        table[r.code] = r;
    return table;
}

} // namespace velmora
