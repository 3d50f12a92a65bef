#include "kelvo_d/d.hpp"
