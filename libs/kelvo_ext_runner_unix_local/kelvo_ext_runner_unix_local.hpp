// The local Unix runner: remote-runner sessions against a local folder.
#pragma once

#include "kelvo_ext_runner_unix_local/runner.hpp"
