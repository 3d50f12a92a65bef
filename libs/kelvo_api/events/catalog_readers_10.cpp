#include "kelvo_api/events/catalog_readers.hpp"

// Expands the shared reader-part macro for part 10 of the catalog.
KELVO_EVENT_READER_PART(10)
