#include "kelvo_api/events/catalog_readers.hpp"

namespace kelvo_api::events::detail {

// Instantiates part 0 of the payload reader table here, as its own translation unit.
template std::span<const PayloadReader> reader_part<0>() noexcept;

}  // namespace kelvo_api::events::detail
