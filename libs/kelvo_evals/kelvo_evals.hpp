#pragma once

#include "kelvo_evals/fixture.hpp"
#include "kelvo_evals/runner.hpp"
#include "kelvo_evals/trace.hpp"
#include "kelvo_evals/runner/report.hpp"
#include "kelvo_evals/runner/reliability.hpp"
#include "kelvo_evals/runner/workspace.hpp"
#include "kelvo_evals/runner/listing.hpp"
#include "kelvo_evals/runner/baseline.hpp"
