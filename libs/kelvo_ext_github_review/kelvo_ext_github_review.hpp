#pragma once

#include "kelvo_ext_github_review/backend.hpp"
#include "kelvo_ext_github_review/config.hpp"
#include "kelvo_ext_github_review/extension.hpp"
#include "kelvo_ext_github_review/gh_cli.hpp"
#include "kelvo_ext_github_review/git.hpp"
#include "kelvo_ext_github_review/http.hpp"
#include "kelvo_ext_github_review/map.hpp"
#include "kelvo_ext_github_review/publisher.hpp"
