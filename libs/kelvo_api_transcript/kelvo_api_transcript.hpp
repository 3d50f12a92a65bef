// API transcripts: the record format, its line writer and reader, and the
// redaction of recorded values.
#pragma once

#include "kelvo_api_transcript/format.hpp"
#include "kelvo_api_transcript/reader.hpp"
#include "kelvo_api_transcript/redaction.hpp"
#include "kelvo_api_transcript/writer.hpp"
