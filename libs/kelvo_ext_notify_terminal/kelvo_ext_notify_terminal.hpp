// The terminal-bell notification sink.
#pragma once

#include "kelvo_ext_notify_terminal/terminal_bell.hpp"
