// The JSONL thread store extension.
#pragma once

#include "kelvo_ext_jsonl_thread_store/jsonl_thread_store.hpp"
