#pragma once

#include "kelvo_supergrok_auth/supergrok_auth.hpp"
