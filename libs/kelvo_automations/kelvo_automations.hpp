// Scheduled automations: due times of cron, interval and one-shot schedules
// under a catch-up policy, the shared SQLite store with its leases, and the
// supervisor's tick.
#pragma once

#include "kelvo_automations/clock.hpp"
#include "kelvo_automations/cron.hpp"
#include "kelvo_automations/model.hpp"
#include "kelvo_automations/schedule.hpp"
#include "kelvo_automations/store.hpp"
#include "kelvo_automations/supervisor.hpp"
