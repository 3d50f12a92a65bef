/*
 * Sends a request for paths to the injected chooser, or builds a QQuickWindow around a PickerView,
 * and reports back through the caller's callback. A chooser failure makes prompt() carry the same
 * request over to open_picker(), and later requests go there directly. picker_ and asking_system_
 * mark a request in progress; both are clear by the time its result is delivered, so the callback
 * may prompt again. Callbacks that can outlive the prompter hold alive_ weakly and do nothing once
 * it is gone.
 */
#include "kelvo_desktop/app/picker.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QMetaObject>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtQuick/QQuickWindow>

#include <cstdlib>
#include <string>

#include "kelvo_desktop/app/close_filter.hpp"
#include "kelvo_desktop/views/picker_window.hpp"
#include "kelvo_ui/qt/clipboard.hpp"
#include "kelvo_ui/qt/text_system.hpp"
#include "kelvo_ui/qt/window_item.hpp"

namespace kelvo_desktop_app {

namespace fs = std::filesystem;
namespace model = kelvo_desktop::model;
namespace pp = kelvo_desktop::model::path_picker;

namespace {

constexpr int kPickerWidth = 540;
constexpr int kPickerHeight = 424;

// Runs after the current event, outside any handler of the window it may
// destroy.
void later(std::function<void()> task) {
  // Queued even when called on the application's own thread, so the caller returns to the event
  // loop before the task starts.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  return std::nullopt;
}

}  // namespace

struct PathPrompter::Picker {
  std::shared_ptr<kelvo_ui::Window> ui;
  std::unique_ptr<kelvo_desktop::views::PickerView> view;
  std::unique_ptr<QQuickWindow> quick;
  std::unique_ptr<kelvo_desktop_app::CloseFilter> filter;
  kelvo_ui::qt::WindowItem* item = nullptr;

  // The filter is removed while both it and the window exist. The item is a child of the window's
  // content item, so it goes before the window; the other way round it could be deleted twice.
  ~Picker() {
    if (quick && filter) quick->removeEventFilter(filter.get());
    delete item;
    quick.reset();
    // The render function holds the view: dropped before it.
    if (ui) ui->set_render(nullptr);
  }
};

PathPrompter::PathPrompter(std::shared_ptr<kelvo_ui::UiExecutor> executor, std::ostream& err, Chooser chooser)
    : executor_(std::move(executor)), err_(err), chooser_(std::move(chooser)) {}

PathPrompter::~PathPrompter() = default;

void PathPrompter::prompt(pp::PickKind kind, std::optional<fs::path> start, model::ChromeColors colors,
                          std::function<void(Paths)> done) {
  // A second request is answered with none inside this call. While the system chooser is open
  // there is no window here to raise.
  if (picker_ || asking_system_) {
    if (picker_) picker_->quick->requestActivate();
    done(std::nullopt);
    return;
  }
  if (use_own_picker_ || !chooser_) {
    open_picker(kind, std::move(start), colors, std::move(done));
    return;
  }
  ChooserRequest request;
  request.title = kelvo_desktop::views::PickerView::title(kind);
  request.directories = kind != pp::PickKind::Files;
  request.multiple = kind != pp::PickKind::SingleFolder;
  request.start = start;
  // Set before the call, because a chooser may answer before it returns, as portal_choose does
  // without a bus; set afterwards, the flag would stay true and block later requests.
  asking_system_ = true;
  auto answered = std::make_shared<bool>(false);
  chooser_(request, [this, alive = std::weak_ptr<bool>(alive_), answered, kind, start, colors,
                     done](ChooserAnswer answer) mutable {
    // A repeated answer is dropped, and so is one that arrives after the prompter is destroyed;
    // done is not called then.
    if (alive.expired() || *answered) return;
    *answered = true;
    asking_system_ = false;
    if (auto* paths = std::get_if<std::vector<fs::path>>(&answer)) return done(std::move(*paths));
    if (std::holds_alternative<ChooserCancelled>(answer)) return done(std::nullopt);
    err_ << "Zinto system picker unavailable: " << std::get<ChooserFailed>(answer).error << '\n' << std::flush;
    use_own_picker_ = true;
    open_picker(kind, std::move(start), colors, std::move(done));
  });
}

void PathPrompter::open_picker(pp::PickKind kind, std::optional<fs::path> start, model::ChromeColors colors,
                               std::function<void(Paths)> done) {
  if (QCoreApplication::closingDown()) {
    err_ << "Could not open the Zinto picker: the application is quitting\n" << std::flush;
    done(std::nullopt);
    return;
  }
  const std::optional<fs::path> home = home_folder();
  const fs::path from = start ? *start : home ? *home : fs::path("/");
  auto picker = std::make_unique<Picker>();
  picker->ui = std::make_shared<kelvo_ui::Window>(std::make_shared<kelvo_ui::qt::QtTextSystem>(), executor_);
  picker->ui->set_clipboard(std::make_shared<kelvo_ui::qt::QtClipboard>());
  picker->ui->set_size({kPickerWidth, kPickerHeight});
  std::weak_ptr<kelvo_ui::Window> weak_ui = picker->ui;
  std::weak_ptr<kelvo_ui::UiExecutor> weak_executor = executor_;
  // Carries the lister's results to the executor. The weak pointers keep a slow listing from
  // prolonging the window's life: results for a closed picker are dropped, others are followed by
  // a refresh.
  auto post = [weak_executor, weak_ui](std::function<void()> task) {
    auto executor = weak_executor.lock();
    if (!executor) return;
    executor->post([weak_ui, task = std::move(task)] {
      auto ui = weak_ui.lock();
      if (!ui) return;
      task();
      ui->refresh();
    });
  };
  auto answer = [this, alive = std::weak_ptr<bool>(alive_), done = std::move(done)](Paths paths) mutable {
    // Deferred because resetting picker_ destroys the view and the answer callback it was given.
    // done has moved into the task, so it survives the reset.
    later([this, alive, done = std::move(done), paths = std::move(paths)]() mutable {
      if (alive.expired()) return;
      picker_.reset();
      done(std::move(paths));
    });
  };
  picker->view = std::make_unique<kelvo_desktop::views::PickerView>(
      kind, from, colors, home, kelvo_desktop::views::PickerView::background_lister(std::move(post)),
      std::move(answer));
  auto* view = picker->view.get();
  picker->ui->set_render([view](kelvo_ui::Window& w) { return view->render(w); });

  picker->quick = std::make_unique<QQuickWindow>();
  QQuickWindow& quick = *picker->quick;
  quick.setTitle(QString::fromStdString(kelvo_desktop::views::PickerView::title(kind)));
  quick.resize(kPickerWidth, kPickerHeight);
  quick.setMinimumSize(QSize(360, 260));
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // Centred on the free area: for 1920x1080 at the origin, center() is (959, 539), and taking
    // off (270, 212) gives a top left corner of (689, 327).
    quick.setPosition(screen->availableGeometry().center() - QPoint(kPickerWidth / 2, kPickerHeight / 2));
  }
  picker->filter = std::make_unique<kelvo_desktop_app::CloseFilter>([view] { view->cancel(); });
  quick.installEventFilter(picker->filter.get());
  picker->item = new kelvo_ui::qt::WindowItem(picker->ui, quick.contentItem());
  auto* item = picker->item;
  item->setSize(QSizeF(quick.width(), quick.height()));
  // item is the connection's context, so the connection ends with it. quick refers to the heap
  // window, which stays put when picker is moved into picker_.
  QObject::connect(&quick, &QWindow::widthChanged, item, [item, &quick] {
    item->setSize(QSizeF(quick.width(), quick.height()));
  });
  QObject::connect(&quick, &QWindow::heightChanged, item, [item, &quick] {
    item->setSize(QSizeF(quick.width(), quick.height()));
  });
  view->focus().focus(*picker->ui);
  item->forceActiveFocus();
  quick.show();
  quick.requestActivate();
  picker_ = std::move(picker);
}

}  // namespace kelvo_desktop_app
