// The desktop notification sink.
#pragma once

#include "kelvo_ext_notify_desktop/desktop.hpp"
