#include "kelvo_http_kit/multipart.hpp"

#include <random>

#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_http_kit {

namespace {

std::string random_boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::mt19937_64 generator(device());
  std::string out = "kelvo-boundary-";
  for (int i = 0; i < 32; ++i) out += kHex[generator() & 15];
  return out;
}

// Field names and file names go inside quotes: escape what would end them.
std::string quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

bool valid_mime(std::string_view type) {
  auto slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
  for (char c : type) {
    if (c == '\r' || c == '\n' || c == '\0' || c == ' ') return false;
  }
  return true;
}

}  // namespace

MultipartForm::MultipartForm(std::string boundary) : boundary_(boundary.empty() ? random_boundary() : std::move(boundary)) {}

void MultipartForm::add_text(std::string name, std::string value) {
  parts_.push_back(Part{std::move(name), {}, {}, std::move(value)});
}

void MultipartForm::add_file(std::string name, std::string file_name, std::string content_type, std::string bytes) {
  if (!valid_mime(content_type)) {
    throw HttpError(HttpErrorKind::InvalidRequest, "invalid content type " + content_type);
  }
  parts_.push_back(Part{std::move(name), std::move(file_name), std::move(content_type), std::move(bytes)});
}

std::string MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

std::string MultipartForm::body() const {
  std::string out;
  for (const auto& p : parts_) {
    out += "--" + boundary_ + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + quoted(p.name) + "\"";
    if (!p.content_type.empty()) {
      out += "; filename=\"" + quoted(p.file_name) + "\"\r\nContent-Type: " + p.content_type;
    }
    out += "\r\n\r\n";
    out += p.bytes;
    out += "\r\n";
  }
  out += "--" + boundary_ + "--\r\n";
  return out;
}

}  // namespace kelvo_http_kit
