// Everything kelvo_base offers, for tests and outside callers. Library code
// includes the headers it needs one by one.
#pragma once

#include "kelvo_base/async.hpp"
#include "kelvo_base/broadcast.hpp"
#include "kelvo_base/channel.hpp"
#include "kelvo_base/decimal.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/kept_entries.hpp"
#include "kelvo_base/json_peek.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/shell_quote.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/thread.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_base/uuid.hpp"
