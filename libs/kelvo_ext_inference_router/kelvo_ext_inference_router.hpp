// The local, rule-based inference router ("local") and its extension.
#pragma once

#include "kelvo_ext_inference_router/config.hpp"
#include "kelvo_ext_inference_router/policy.hpp"
#include "kelvo_ext_inference_router/router.hpp"
#include "kelvo_ext_inference_router/signals.hpp"
