// The kelvo program that the black-box tests run (KELVO_PROGRAM expands to a
// call of this). It is found beside the test binary rather than compiled in
// as an absolute path, so that clones in other folders share compiled objects.
#pragma once

const char* kelvo_program_path();
