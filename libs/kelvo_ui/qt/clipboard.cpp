#include "kelvo_ui/qt/clipboard.hpp"

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>

namespace kelvo_ui::qt {

ClipboardItem item_from_mime(const QMimeData& mime) {
  ClipboardItem item;
  if (mime.hasUrls()) {
    ClipboardPaths paths;
    for (const QUrl& url : mime.urls()) {
      if (url.isLocalFile()) paths.paths.push_back(url.toLocalFile().toStdString());
    }
    if (!paths.paths.empty()) item.entries.emplace_back(std::move(paths));
  }
  static const std::pair<const char*, ImageFormat> kImages[] = {
      {"image/png", ImageFormat::Png},   {"image/jpeg", ImageFormat::Jpeg},  {"image/webp", ImageFormat::Webp},
      {"image/gif", ImageFormat::Gif},   {"image/svg+xml", ImageFormat::Svg}, {"image/bmp", ImageFormat::Bmp},
      {"image/tiff", ImageFormat::Tiff}, {"image/x-icon", ImageFormat::Ico},
      {"image/x-portable-anymap", ImageFormat::Pnm},
  };
  for (const auto& [type, format] : kImages) {
    if (!mime.hasFormat(QLatin1String(type))) continue;
    QByteArray bytes = mime.data(QLatin1String(type));
    if (bytes.isEmpty()) continue;
    item.entries.emplace_back(ClipboardImage{format, std::vector<unsigned char>(bytes.begin(), bytes.end())});
    break;  // one image, in the first format offered
  }
  if (mime.hasText()) {
    std::string text = mime.text().toStdString();
    if (!text.empty()) item.entries.emplace_back(ClipboardString{std::move(text)});
  }
  return item;
}

std::optional<ClipboardItem> QtClipboard::read() {
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  if (!mime) return std::nullopt;
  ClipboardItem item = item_from_mime(*mime);
  if (item.entries.empty()) return std::nullopt;
  return item;
}

void QtClipboard::write(const ClipboardItem& item) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(item.text()));
}

}  // namespace kelvo_ui::qt
