// The pairing QR code drawn in text: libqrencode picks the modes and the
// smallest version at level M; each character shows two module rows.
#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "kelvo_app_client/remote/pairing_ui.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_app_client::remote::pairing_ui {

std::string render_pairing_qr(const std::string& text) {
  errno = 0;
  // The 8-bit form takes the text as bytes, so NUL bytes and any UTF-8 fit.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) {
    if (errno == ERANGE) throw kelvo_base::Error("data too long for a QR code");
    throw kelvo_base::Error("QR encoding failed: " + kelvo_base::os_error_message(errno));
  }
  constexpr int kQuiet = 4;
  const int modules = code->width;
  const int size = modules + 2 * kQuiet;
  auto dark = [&](int row, int column) {
    int r = row - kQuiet;
    int c = column - kQuiet;
    if (r < 0 || c < 0 || r >= modules || c >= modules) return false;
    return (code->data[r * modules + c] & 1) != 0;
  };
  std::string out;
  for (int row = 0; row < size; row += 2) {
    if (row) out += "\n";
    for (int column = 0; column < size; ++column) {
      bool upper = dark(row, column);
      bool lower = row + 1 < size && dark(row + 1, column);
      const char* cell = upper ? (lower ? "\u2588" : "\u2580") : (lower ? "\u2584" : " ");
      out += cell;
      out += cell;
    }
  }
  return out;
}

}  // namespace kelvo_app_client::remote::pairing_ui
