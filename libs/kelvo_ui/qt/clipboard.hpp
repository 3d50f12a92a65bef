#pragma once

#include "kelvo_ui/clipboard.hpp"

class QMimeData;

namespace kelvo_ui::qt {

// The system clipboard through QGuiApplication::clipboard().
class QtClipboard final : public Clipboard {
 public:
  std::optional<ClipboardItem> read() override;
  void write(const ClipboardItem& item) override;
};

// Reads a clipboard or drop payload: local file URLs become one paths
// entry, image formats image entries (bytes as offered), text a string
// entry; in that order.
ClipboardItem item_from_mime(const QMimeData& mime);

}  // namespace kelvo_ui::qt
