// The code index: one SQLite file per workspace with the file manifest, the
// chunks of its source files, an embedding cache and the last generation.
#pragma once

#include "kelvo_code_index/chunk.hpp"
#include "kelvo_code_index/merkle.hpp"
#include "kelvo_code_index/sqlite.hpp"
#include "kelvo_code_index/sqlite_embeddings.hpp"
#include "kelvo_code_index/sqlite_schema.hpp"
