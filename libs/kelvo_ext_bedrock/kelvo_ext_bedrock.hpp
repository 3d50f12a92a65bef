// Amazon Bedrock: so far the AWS event-stream decoder, SigV4 signing and the ConverseStream URL.
#pragma once

#include "kelvo_ext_bedrock/event_stream.hpp"
#include "kelvo_ext_bedrock/sigv4.hpp"
#include "kelvo_ext_bedrock/converse_request.hpp"
#include "kelvo_ext_bedrock/converse_stream.hpp"
#include "kelvo_ext_bedrock/engine.hpp"
