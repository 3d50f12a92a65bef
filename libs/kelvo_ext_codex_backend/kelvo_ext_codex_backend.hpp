// The Codex app server as an agent backend: its channel, thread mapping,
// usage accounting and live sessions.
#pragma once

#include "kelvo_ext_codex_backend/backend.hpp"
#include "kelvo_ext_codex_backend/mapping.hpp"
#include "kelvo_ext_codex_backend/protocol.hpp"
#include "kelvo_ext_codex_backend/session.hpp"
#include "kelvo_ext_codex_backend/usage.hpp"
