// Read-only file mappings that another program may cut short while they
// are mapped: a read past the file's new end would end the process by
// SIGBUS. In a guarded range it reads a page of zeros instead, and the
// range's slot tells from then on that what was read may be wrong.
#pragma once

#include <cstddef>

namespace kelvo_base {

// A slot for the mapping [data, data + size), or -1 when none is free (the
// mapping then goes unguarded, as an unguarded one always would).
int guard_mapping(const char* data, std::size_t size);
// Before the range is unmapped; -1 is no slot.
void release_mapping(int slot) noexcept;
// Whether a read in the slot's range met a lost page.
bool mapping_damaged(int slot) noexcept;

}  // namespace kelvo_base
