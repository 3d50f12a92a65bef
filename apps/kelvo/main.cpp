#include "kelvo_cli/entry.hpp"

int main(int argc, char** argv) { return kelvo::run(argc, argv); }
