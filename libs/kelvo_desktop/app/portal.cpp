/*
 * Turns a ChooserRequest into an asynchronous D-Bus call and its outcome into one ChooserAnswer.
 * portal_choose() creates a PortalRequest, subscribes it to Response and then sends the call; the
 * reply confirms or corrects the subscribed path. A response, a call error and the loss of the
 * service all end in finish(), which delivers the answer and schedules the request's deletion.
 */
#include "kelvo_desktop/app/portal.hpp"

#include <QtCore/QUrl>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusError>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusServiceWatcher>

#include <cstdlib>

namespace kelvo_desktop_app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");

QDBusConnection session_bus() {
  // No bus is autolaunched for a chooser.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && *address ? QDBusConnection::sessionBus() : QDBusConnection(QString());
}

void listen_for_response(QDBusConnection& bus, PortalRequest* request, const QString& path) {
  // Keeps one subscription per request. The old one is dropped before path is overwritten, since
  // disconnecting needs the old path.
  if (!request->path.isEmpty()) {
    bus.disconnect(kService, request->path, kRequest, QStringLiteral("Response"), request,
                   SLOT(response(uint, QVariantMap)));
  }
  request->path = path;
  bus.connect(kService, path, kRequest, QStringLiteral("Response"), request, SLOT(response(uint, QVariantMap)));
}

}  // namespace

void PortalRequest::finish(ChooserAnswer answer) {
  // Several events can end a request: the first takes done_ away, and later ones return here.
  if (!done_) return;
  auto done = std::move(done_);
  done_ = nullptr;
  QDBusConnection bus = session_bus();
  if (bus.isConnected() && !path.isEmpty()) {
    bus.disconnect(kService, path, kRequest, QStringLiteral("Response"), this, SLOT(response(uint, QVariantMap)));
  }
  // Deferred, because finish() can run inside this object's own slot or a signal of one of its
  // child watchers.
  deleteLater();
  done(std::move(answer));
}

void PortalRequest::response(uint code, const QVariantMap& results) {
  if (code == 1) return finish(ChooserCancelled{});
  if (code != 0) return finish(ChooserFailed{"the file chooser ended with code " + std::to_string(code)});
  std::vector<std::filesystem::path> paths;
  for (const QString& uri : results.value(QStringLiteral("uris")).toStringList()) {
    const QUrl url(uri);
    // URIs that are not local files are skipped, so a successful answer can carry an empty list.
    if (url.isLocalFile()) paths.emplace_back(url.toLocalFile().toStdString());
  }
  finish(std::move(paths));
}

void portal_choose(const ChooserRequest& request, std::function<void(ChooserAnswer)> done) {
  QDBusConnection bus = session_bus();
  if (!bus.isConnected()) {
    const QString why = bus.lastError().message();
    done(ChooserFailed{why.isEmpty() ? "no D-Bus session bus" : "no D-Bus session bus: " + why.toStdString()});
    return;
  }
  static unsigned serial = 0;
  const QString token = QStringLiteral("kelvo%1").arg(++serial);
  // The request path is predicted from the bus name and the token: ":1.42" and the first token
  // give a path ending in 1_42/kelvo1.
  QString sender = bus.baseService().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  // Has no parent: it lives until finish() and takes both watchers, its children, with it.
  auto* pending = new PortalRequest(std::move(done));
  // A portal that goes away before it answers would leave the request open
  // for good: its leaving fails the request, so the own picker takes over.
  auto* gone = new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForUnregistration, pending);
  QObject::connect(gone, &QDBusServiceWatcher::serviceUnregistered, pending, [pending] {
    pending->finish(ChooserFailed{"the desktop portal went away without answering"});
  });
  // Listened to before the call, so that a quick answer is not missed.
  listen_for_response(bus, pending, QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + QLatin1Char('/') + token);

  QVariantMap options;
  options.insert(QStringLiteral("handle_token"), token);
  options.insert(QStringLiteral("directory"), request.directories);
  options.insert(QStringLiteral("multiple"), request.multiple);
  if (request.start) {
    QByteArray folder = QByteArray::fromStdString(request.start->string());
    // The portal takes the folder as a byte array ending in a zero byte, not as a string.
    folder.append('\0');
    options.insert(QStringLiteral("current_folder"), folder);
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/portal/desktop"),
                                                     QStringLiteral("org.freedesktop.portal.FileChooser"),
                                                     QStringLiteral("OpenFile"));
  call << QString() << QString::fromStdString(request.title) << options;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), pending);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, pending, [pending](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QDBusObjectPath> reply = *w;
    if (reply.isError()) {
      pending->finish(ChooserFailed{reply.error().message().toStdString()});
      return;
    }
    const QString path = reply.value().path();
    // A good reply only means that the request exists; the choice comes with Response. If the
    // portal names another path than the predicted one, the subscription must move there or the
    // answer is never heard.
    if (path != pending->path) {
      QDBusConnection bus = session_bus();
      listen_for_response(bus, pending, path);
    }
  });
}

}  // namespace kelvo_desktop_app
