// The usage analytics store: schema and store (store.hpp), filters, labels
// and result records (model.hpp), live ingestion and its extension
// (ingest.hpp), backfill from thread event files (backfill.hpp), queries
// (query.hpp) and the JSON-lines export's time text (jsonl.hpp).
#pragma once

#include "kelvo_usage_analytics/backfill.hpp"
#include "kelvo_usage_analytics/ingest.hpp"
#include "kelvo_usage_analytics/jsonl.hpp"
#include "kelvo_usage_analytics/model.hpp"
#include "kelvo_usage_analytics/query.hpp"
#include "kelvo_usage_analytics/store.hpp"
