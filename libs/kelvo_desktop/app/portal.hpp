// The system's file chooser: the desktop portal's FileChooser over the
// session bus. One request is one `OpenFile` call and the `Response` signal
// of the request object the portal names.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvo_desktop_app {

struct ChooserCancelled {};
struct ChooserFailed {
  std::string error;
};
using ChooserAnswer = std::variant<std::vector<std::filesystem::path>, ChooserCancelled, ChooserFailed>;

struct ChooserRequest {
  std::string title;
  bool directories = true;
  bool multiple = true;
  std::optional<std::filesystem::path> start;
};

// Starts a request; `done` runs once on the UI thread. Without a session
// bus or a portal it fails (at once, or when the bus says so).
void portal_choose(const ChooserRequest& request, std::function<void(ChooserAnswer)> done);

// The receiver of one request's `Response` (a slot, so that the bus can
// call it).
class PortalRequest final : public QObject {
  Q_OBJECT

 public:
  explicit PortalRequest(std::function<void(ChooserAnswer)> done) : done_(std::move(done)) {}
  void finish(ChooserAnswer answer);
  QString path;

 public Q_SLOTS:
  void response(uint code, const QVariantMap& results);

 private:
  std::function<void(ChooserAnswer)> done_;
};

}  // namespace kelvo_desktop_app
