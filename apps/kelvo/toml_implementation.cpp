// The TOML parser's implementation, compiled into the statically linked
// program in place of the shared library that the distribution ships.
#undef TOML_IMPLEMENTATION
#define TOML_IMPLEMENTATION 1
#include <toml++/toml.h>
