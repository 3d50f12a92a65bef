#pragma once

#include "kelvo_codex_auth/browser.hpp"
#include "kelvo_codex_auth/callback.hpp"
#include "kelvo_codex_auth/codex_auth.hpp"
#include "kelvo_codex_auth/private_files.hpp"
