/*
 * Turns a snapshot of the remote listener into panel lines and supplies the address rules that go
 * into such a snapshot. URLs are ranked by their text, sorted by that rank, and checked for
 * whether a TLS warning is due. The functions keep no state and work on their arguments alone.
 */
#include "kelvo_tui/app/panels/remote.hpp"

#include <algorithm>
#include <charconv>

#include "kelvo_tui/app/frame/text.hpp"

namespace kelvo_tui::app::remote {

namespace {

bool is_loopback(std::string_view url) { return url.starts_with("ws://127.") || url.starts_with("ws://[::1]"); }

// Server text on a line of its own, without controls.
std::string safe(std::string_view text) { return frame::display_safe(text); }

}  // namespace

int remote_url_rank(std::string_view url) {
  // Both nine-character prefixes below need at least this length.
  if (url.size() < 9) return 1;
  if (url.starts_with("ws://100.")) {
    // The second octet decides: 64 to 127 gives rank 0, while 63 or 128 falls through to rank 1.
    // Without a further dot the whole rest is taken, and anything but digits in it fails the
    // check.
    std::string_view octet = url.substr(9);
    octet = octet.substr(0, octet.find('.'));
    if (octet.starts_with('+')) octet.remove_prefix(1);
    unsigned value = 0;
    const bool digits = !octet.empty() && std::all_of(octet.begin(), octet.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (digits) {
      // A number too large for unsigned comes back as an error and ends in rank 1.
      auto [end, error] = std::from_chars(octet.data(), octet.data() + octet.size(), value);
      if (error == std::errc() && end == octet.data() + octet.size() && value <= 255 && value >= 64 && value <= 127) {
        return 0;
      }
    }
  }
  if (url.starts_with("ws://127.")) return 2;
  if (url.size() >= 10 && url.starts_with("ws://[::1]")) return 2;
  return 1;
}

void sort_connect_urls(std::vector<std::string>& urls) {
  std::stable_sort(urls.begin(), urls.end(), [](const std::string& a, const std::string& b) {
    const int ra = remote_url_rank(a);
    const int rb = remote_url_rank(b);
    return ra != rb ? ra < rb : a < b;
  });
}

std::optional<std::string> tls_warning_for(const std::vector<std::string>& urls) {
  // An empty list yields no warning, since any_of is false for it.
  const bool wide = std::any_of(urls.begin(), urls.end(), [](const std::string& url) { return !is_loopback(url); });
  if (!wide) return std::nullopt;
  return std::string(kTlsWarning);
}

std::vector<std::string> render_remote_panel_lines(const RemotePanelSnapshot& snapshot) {
  if (!snapshot.running) {
    return {"Remote app-server: stopped", "Start remote mode to pair a phone or another local client."};
  }
  std::vector<std::string> lines{"Remote app-server: running",
                                 "Connected clients: " + std::to_string(snapshot.connected_clients)};
  if (snapshot.token_preview) lines.push_back("Token: " + safe(*snapshot.token_preview));
  for (const std::string& url : snapshot.connect_urls) lines.push_back("URL: " + safe(url));
  if (snapshot.pairing_url) lines.push_back("Pairing: " + safe(*snapshot.pairing_url));
  if (snapshot.pair_url) lines.push_back("pair: " + safe(*snapshot.pair_url));
  if (snapshot.pairing_qr) {
    lines.emplace_back("QR:");
    std::string_view qr = *snapshot.pairing_qr;
    // Split before cleaning, so that each row of the picture stays a line. A final newline adds no
    // empty line, because nothing is left after it.
    while (!qr.empty()) {
      const std::size_t end = qr.find('\n');
      lines.push_back(safe(qr.substr(0, end)));
      if (end == std::string_view::npos) break;
      qr.remove_prefix(end + 1);
    }
  }
  if (snapshot.tls_warning) lines.push_back("Warning: " + safe(*snapshot.tls_warning));
  return lines;
}

std::string short_fingerprint(std::string_view fingerprint) {
  // Up to 16 characters nothing is gained by cutting; 20 lose their middle 4.
  if (fingerprint.size() <= 16) return std::string(fingerprint);
  return std::string(fingerprint.substr(0, 8)) + "\u2026" + std::string(fingerprint.substr(fingerprint.size() - 8));
}

}  // namespace kelvo_tui::app::remote
