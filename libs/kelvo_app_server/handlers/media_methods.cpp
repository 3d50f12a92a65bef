// The media methods: image generation through the runtime's media service
// (which checks the request, picks the generator and stores the images),
// and listing, reading, previewing, deleting and attaching stored artifacts.
// Every failure is the internal error; events go out only for what was
// stored or removed.
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/method_clock.hpp"
#include "kelvo_app_server/handlers/service_methods.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/media.hpp"

namespace kelvo_app_server::service_methods {
namespace {

namespace md = kelvo_api::media;
namespace ev = kelvo_api::events;
using kelvo_core::media_generation::MediaArtifactStore;

// Runs `work` over the store on the blocking pool (the store is files);
// a throw, the store's own included, is the internal error.
kelvo_base::Task<MethodOutcome> with_store(AppServer& server,
                                           std::function<MethodOutcome(const MediaArtifactStore&)> work) {
  // The job owns the service handle and the work, not the server reference, so the pool thread
  // does not reach back into AppServer.
  std::function<MethodOutcome()> job = [service = server.runtime()->media_generation(), work = std::move(work)] {
    try {
      const MediaArtifactStore store = service->store();
      // Called inside the try, so an exception from the caller's work is turned into an error
      // outcome on the pool thread and does not cross the await.
      return work(store);
    } catch (const std::exception& e) {
      return MethodOutcome(internal_error(e));
    }
  };
  auto running = kelvo_base::spawn_blocking(std::move(job));
  co_return co_await std::move(running);
}

}  // namespace

// Writes the request's own keys and "threadId" side by side in one flat object, the form json_read
// takes apart again. Without a thread id the key is left out.
kelvo_base::Json json_write(const MediaImageGenerateParams& params) {
  kelvo_base::Json json = kelvo_base::to_json(params.request);
  if (params.thread_id) json["threadId"] = *params.thread_id;
  return json;
}

MediaImageGenerateParams json_read(kelvo_base::JsonTag<MediaImageGenerateParams>, const kelvo_base::Json& json) {
  MediaImageGenerateParams params;
  params.request = kelvo_base::from_json<md::MediaGenerationRequest>(json);  // "threadId" is not one of its keys
  // find is used only on an object; for any other JSON value the thread id stays empty.
  if (json.is_object()) {
    if (const auto* thread = json.find("threadId")) {
      params.thread_id = kelvo_base::from_json<std::optional<std::string>>(*thread);
    }
  }
  return params;
}

// Generates first and announces afterwards. Each output gives a created event followed by a
// preview event, each awaited before the next, so two outputs give created, preview, created,
// preview, and the client's answer comes last.
kelvo_base::Task<MethodOutcome> media_image_generate(AppServer& server, MediaImageGenerateParams params) {
  auto runtime = server.runtime();
  // Carries the error out of the catch block, so the coroutine answers after the handler has ended
  // and a failed generation sends no events.
  std::optional<JsonRpcError> failure;
  md::MediaGenerationResponse response;
  try {
    auto generating = runtime->media_generation()->generate_image(std::move(params.request));
    response = co_await std::move(generating);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  // The events take a plain string, so a request without a thread id sends an empty one.
  const std::string thread_id = params.thread_id.value_or("");
  for (const auto& output : response.outputs) {
    auto created = runtime->emit(ev::make_event<ev::EventKind::MediaArtifactCreated>(
        ev::workspace_events::MediaArtifactCreated{thread_id, "", output.artifact, now()}));
    (void)co_await std::move(created);
    auto previewed = runtime->emit(ev::make_event<ev::EventKind::MediaPreviewReady>(
        ev::workspace_events::MediaPreviewReady{thread_id, "", output.preview, now()}));
    (void)co_await std::move(previewed);
  }
  // Moved only now, since the loop above still reads the outputs.
  co_return result_of(kelvo_protocol::MediaImageGenerateResult{std::move(response)});
}

// Answers from the service itself without opening the artifact store, so it does not go through
// with_store. An unset default provider becomes an empty string.
kelvo_base::Task<MethodOutcome> media_image_providers_list(AppServer& server) {
  const auto& service = server.runtime()->media_generation();
  co_return result_of(kelvo_protocol::MediaImageProvidersListResult{service->config().default_provider.value_or(""),
                                                                    service->provider_descriptors()});
}

// Without a kind every artifact is listed; with one, only equal kinds pass. The store's order is
// kept, and matches are moved out of the temporary list.
kelvo_base::Task<MethodOutcome> media_list(AppServer& server, MediaListParams params) {
  return with_store(server, [kind = params.kind](const MediaArtifactStore& store) {
    kelvo_protocol::MediaListResult result;
    for (auto& artifact : store.list()) {
      if (!kind || artifact.kind == *kind) result.artifacts.push_back(std::move(artifact));
    }
    return result_of(result);
  });
}

// JSON cannot hold raw bytes, so they go out as base64, which turns 3 bytes into 4 characters: 300
// bytes become 400 characters. The client's max_bytes is handed to the store, which applies it.
kelvo_base::Task<MethodOutcome> media_read(AppServer& server, MediaReadParams params) {
  return with_store(server, [params = std::move(params)](const MediaArtifactStore& store) {
    auto [artifact, bytes] = store.read(params.artifact_id, params.max_bytes);
    return result_of(kelvo_protocol::MediaReadResult{std::move(artifact), kelvo_base::base64_encode(bytes)});
  });
}

kelvo_base::Task<MethodOutcome> media_thumbnail(AppServer& server, MediaArtifactParams params) {
  return with_store(server, [id = std::move(params.artifact_id)](const MediaArtifactStore& store) {
    return result_of(kelvo_protocol::MediaThumbnailResult{store.preview(id)});
  });
}

kelvo_base::Task<MethodOutcome> media_delete(AppServer& server, MediaArtifactParams params) {
  // The id is copied rather than moved, because the event below needs it after the store work is
  // done.
  auto removing = with_store(server, [id = params.artifact_id](const MediaArtifactStore& store) {
    return result_of(kelvo_protocol::MediaDeleteResult{store.remove(id)});
  });
  MethodOutcome outcome = co_await std::move(removing);
  // The outcome is either JSON or an error. The event goes out only if "deleted" is true, so an
  // error or a remove that found nothing is passed on silently. The key must stay in step with the
  // JSON form of MediaDeleteResult.
  if (const auto* json = std::get_if<kelvo_base::Json>(&outcome); json && json->at("deleted") == kelvo_base::Json(true)) {
    auto deleted = server.runtime()->emit(ev::make_event<ev::EventKind::MediaArtifactDeleted>(
        ev::workspace_events::MediaArtifactDeleted{params.artifact_id, now()}));
    (void)co_await std::move(deleted);
  }
  co_return outcome;
}

// Prepares an attachment for the client's next turn; attaches nothing itself.
kelvo_base::Task<MethodOutcome> media_attach_to_turn(AppServer& server, MediaArtifactParams params) {
  return with_store(server, [id = std::move(params.artifact_id)](const MediaArtifactStore& store) {
    // No byte limit is given, as the attachment has to carry the whole artifact.
    auto [artifact, bytes] = store.read(id, std::nullopt);
    const std::string url = md::data_url(artifact.mime_type, kelvo_base::base64_encode(bytes));
    kelvo_protocol::MediaAttachToTurnResult result;
    result.attachment = md::MediaAttachment{artifact.id, artifact.mime_type, url};
    // Both the kind and the MIME type must say image before the answer offers a ready input image.
    // Anything else comes back as an attachment alone.
    if (artifact.kind == md::MediaKind::Image && artifact.mime_type.starts_with("image/")) {
      result.image = kelvo_api::transcript::InputImage{url};
    }
    return result_of(result);
  });
}

}  // namespace kelvo_app_server::service_methods
