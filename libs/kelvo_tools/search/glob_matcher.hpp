// Glob matchers moved down into kelvo_search with the ignore-aware walker,
// which reads ignore files with them; the tools keep their old names.
#pragma once

#include "kelvo_search/glob_matcher.hpp"

namespace kelvo_tools::search {

using kelvo_search::glob_to_regex;
using kelvo_search::GlobDialect;
using kelvo_search::GlobMatcher;

}  // namespace kelvo_tools::search
