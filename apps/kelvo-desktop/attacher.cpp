#include "attacher.hpp"

namespace kelvo_desktop_app {

namespace model = kelvo_desktop::model;

namespace {

// A session that never started: input and requests go nowhere.
class DeadSurface final : public model::TabSurface {
 public:
  explicit DeadSurface(std::shared_ptr<kelvo_ui::UiExecutor> executor) : executor_(std::move(executor)) {}
  void send(model::TabInput) override {}
  void request_history() override {}
  // Answered later, never inside the workspace's own call.
  void perform(model::ThreadRequest, std::function<void(model::ThreadOutcome)> done) override {
    executor_->post([done = std::move(done)] { done(std::string(kAttachUnavailable)); });
  }

 private:
  std::shared_ptr<kelvo_ui::UiExecutor> executor_;
};

}  // namespace

UnavailableAttacher::UnavailableAttacher(std::shared_ptr<kelvo_ui::UiExecutor> executor, AttachEnded ended)
    : executor_(std::move(executor)), ended_(std::make_shared<AttachEnded>(std::move(ended))) {}

std::unique_ptr<model::TabSurface> UnavailableAttacher::attach(const model::AttachRequest& request) {
  // Reported from the event loop, as a real attachment's end would be: the
  // workspace is still adding the tab when this runs.
  executor_->post([ended = ended_, tab = request.tab] { (*ended)(tab, std::string(kAttachUnavailable)); });
  return std::make_unique<DeadSurface>(executor_);
}

std::unique_ptr<model::TabAttacher> make_attacher(std::shared_ptr<kelvo_ui::UiExecutor> executor, AttachEnded ended) {
  // The daemon attachment (kelvo_cli's desktop_daemon::attach_desktop_tab on
  // a blocking worker of the runtime) plugs in here.
  return std::make_unique<UnavailableAttacher>(std::move(executor), std::move(ended));
}

}  // namespace kelvo_desktop_app
