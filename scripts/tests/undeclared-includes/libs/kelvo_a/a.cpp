#include "kelvo_a/a.hpp"
#include "kelvo_b/b.hpp"
#include "kelvo_c/c.hpp"
#include "kelvo_d/d.hpp"
