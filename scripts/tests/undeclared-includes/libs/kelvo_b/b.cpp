#include "kelvo_c/c.hpp"
