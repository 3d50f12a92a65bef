// Workspace text search: the ignore-aware walker, the trigram index of a
// scope, compiled queries, the workspace searcher, the on-disk store and the
// record of a build that lets a later process's scan pass files over.
#pragma once

#include "kelvo_search/find.hpp"
#include "kelvo_search/glob_matcher.hpp"
#include "kelvo_search/index.hpp"
#include "kelvo_search/postings.hpp"
#include "kelvo_search/query.hpp"
#include "kelvo_search/scan_filter.hpp"
#include "kelvo_search/search_error.hpp"
#include "kelvo_search/search_request.hpp"
#include "kelvo_search/searcher.hpp"
#include "kelvo_search/store.hpp"
#include "kelvo_search/walker.hpp"
