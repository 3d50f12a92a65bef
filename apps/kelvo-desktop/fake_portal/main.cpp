// A stand-in for the desktop portal on a test's private session bus. Its
// settings answer "enable-animations" with false (other keys are unknown);
// its file chooser takes an OpenFile call, names the request object and
// then exits without ever sending the request's Response, as a portal that
// crashes mid-request would. With "--file-manager" it is the desktop's file
// manager instead: each ShowItems call is written down and answered.
#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusVariant>
#include <QtDBus/QDBusVirtualObject>

#include <cstdio>

namespace {

class FakePortal final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    QDBusConnection bus = connection;
    const QString member = message.member();
    if (message.interface() == QStringLiteral("org.freedesktop.portal.Settings") && member == "Read") {
      const QList<QVariant> args = message.arguments();
      if (args.size() == 2 && args[0].toString() == "org.gnome.desktop.interface" &&
          args[1].toString() == "enable-animations") {
        QDBusVariant inner(QVariant(false));
        bus.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(inner)))));
      } else {
        bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), "unknown"));
      }
      return true;
    }
    if (message.interface() == QStringLiteral("org.freedesktop.portal.FileChooser") && member == "OpenFile") {
      bus.send(message.createReply(
          QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/portal/desktop/request/fake/1")))));
      std::fprintf(stderr, "fake portal: OpenFile taken, going away\n");
      QTimer::singleShot(300, [] { QCoreApplication::exit(0); });
      return true;
    }
    if (message.interface() == QStringLiteral("org.freedesktop.FileManager1") && member == "ShowItems") {
      const QList<QVariant> args = message.arguments();
      const QString items = args.isEmpty() ? QString() : args[0].toStringList().join(QLatin1Char(' '));
      std::fprintf(stderr, "fake file manager: ShowItems %s\n", items.toUtf8().constData());
      bus.send(message.createReply());
      return true;
    }
    bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member));
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  FakePortal portal;
  if (argc > 1 && QByteArray(argv[1]) == "--file-manager") {
    if (!bus.isConnected() || !bus.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &portal) ||
        !bus.registerService(QStringLiteral("org.freedesktop.FileManager1"))) {
      std::fprintf(stderr, "fake file manager: could not take the file manager's name\n");
      return 1;
    }
    std::fprintf(stderr, "fake file manager: ready\n");
    return QCoreApplication::exec();
  }
  if (!bus.isConnected() ||
      !bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal) ||
      !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
    std::fprintf(stderr, "fake portal: could not take the portal's name\n");
    return 1;
  }
  std::fprintf(stderr, "fake portal: ready\n");
  return QCoreApplication::exec();
}
