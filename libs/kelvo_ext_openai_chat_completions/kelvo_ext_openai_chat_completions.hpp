// The Chat Completions mapping: request, messages, stream, and a whole turn.
#pragma once

#include "kelvo_ext_openai_chat_completions/chat_messages.hpp"
#include "kelvo_ext_openai_chat_completions/chat_request.hpp"
#include "kelvo_ext_openai_chat_completions/chat_stream.hpp"
#include "kelvo_ext_openai_chat_completions/chat_turn.hpp"
