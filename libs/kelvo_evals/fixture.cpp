/*
 * Tells whether a fixture carries a tag, by exact, case-sensitive comparison.
 */
#include "kelvo_evals/fixture.hpp"

#include <algorithm>

namespace kelvo_evals::fixture {

bool EvalFixture::has_tag(std::string_view tag) const {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

}  // namespace kelvo_evals::fixture
