// multipart/form-data bodies (file uploads such as image edits).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo_http_kit {

class MultipartForm {
 public:
  // A random boundary unless one is given (tests).
  explicit MultipartForm(std::string boundary = {});

  void add_text(std::string name, std::string value);
  // Throws HttpError InvalidRequest for a content type that is not a valid
  // "type/subtype" or that holds line breaks.
  void add_file(std::string name, std::string file_name, std::string content_type, std::string bytes);

  // "multipart/form-data; boundary=<boundary>".
  std::string content_type() const;
  std::string body() const;
  const std::string& boundary() const noexcept { return boundary_; }

 private:
  struct Part {
    std::string name;
    std::string file_name;  // empty for text fields
    std::string content_type;
    std::string bytes;
  };
  std::string boundary_;
  std::vector<Part> parts_;
};

}  // namespace kelvo_http_kit
