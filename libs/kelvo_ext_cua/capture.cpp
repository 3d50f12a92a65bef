/*
 * Takes the screenshot out of a driver observation, checks it from cheap to costly and then
 * renames the snapshot ids that stay behind. The base64 text is bounded first, then the decoded
 * bytes, then the size in the PNG header, and libpng sees only a picture that passed all of these.
 * A step that fails returns its message at once through Checked. The ids are rewritten after the
 * last check, so a refused observation still holds the driver's own ids.
 */
#include "kelvo_ext_cua/capture.hpp"

#include <png.h>

#include <cstring>
#include <limits>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_cua {

using kelvo_base::Json;

namespace {

// Four characters carry three bytes, so text at this cap decodes to at most 9,437,184 bytes;
// kMaxPng must therefore be checked again on the result.
constexpr std::size_t kMaxBase64 = 12'582'912;
// The 8 signature bytes plus the whole IHDR chunk (4 length, 4 type, 13 data, 4 checksum); with
// these present the header reads at offsets 12, 16 and 20 stay in bounds.
constexpr std::size_t kMinPng = 33;
constexpr std::size_t kMaxPng = 8'388'608;
constexpr std::uint32_t kMaxEdge = 8192;
// Tighter than the edge limit alone: 8192 x 2048 just fits, 8192 x 2049 does not. With 8-bit RGBA,
// four bytes a pixel, this many pixels fill kMaxDecoded exactly.
constexpr std::uint64_t kMaxPixels = 16'777'216;
constexpr std::uint64_t kMaxDecoded = 67'108'864;

// The caller must make sure that four bytes can be read from `at` on. The step through unsigned
// char keeps bytes from 0x80 up from being sign-extended; 00 00 05 00 gives 1280.
std::uint32_t be32(const std::string& bytes, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

Checked<Capture> fail(std::string message) { return {std::nullopt, std::move(message)}; }

// Reads the PNG from memory under libpng's own limits; the pixels only prove
// that the file decodes and are thrown away.
struct PngSource {
  const std::string* bytes;
  std::size_t offset = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below runs only when enough bytes remain.
  if (source->bytes->size() - source->offset < length) png_error(png, "PNG data is cut short");
  std::memcpy(out, source->bytes->data() + source->offset, length);
  source->offset += length;
}

// Set by the error handler before it jumps out of libpng.
thread_local std::string png_failure;

void on_png_error(png_structp png, png_const_charp message) {
  png_failure = message != nullptr ? message : "PNG decoding failed";
  png_longjmp(png, 1);
}
void on_png_warning(png_structp, png_const_charp) {}

// Empty when the PNG decodes fully within the limits, else the message.
std::string decode_png(const std::string& bytes, std::uint32_t width, std::uint32_t height) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
  if (png == nullptr) return "PNG decoder unavailable";
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return "PNG decoder unavailable";
  }
  PngSource source{&bytes};
  // Everything setjmp may come back to lives outside this frame's registers.
  std::vector<png_bytep>* rows = new std::vector<png_bytep>();
  std::vector<unsigned char>* pixels = new std::vector<unsigned char>();
  std::string result;
  // The first pass returns 0 and takes the else branch; a later libpng error lands here again with
  // 1, and both ways reach the cleanup below.
  if (setjmp(png_jmpbuf(png))) {
    result = png_failure.empty() ? std::string("PNG decoding failed") : png_failure;
  } else {
    png_set_read_fn(png, &source, read_from_memory);
    png_set_user_limits(png, kMaxEdge, kMaxEdge);
    png_set_chunk_malloc_max(png, kMaxDecoded);
    png_read_info(png, info);
    const std::uint64_t row_bytes = png_get_rowbytes(png, info);
    const std::uint64_t total = row_bytes * height;
    // libpng writes as many rows as its own header says, so this must match the height that sizes
    // the row table.
    if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height) {
      result = "invalid Cua PNG dimensions";
    } else if (row_bytes == 0 || total / row_bytes != height || total > kMaxDecoded) {
      result = "Cua decoded PNG exceeds 64 MiB";
    } else {
      pixels->assign(static_cast<std::size_t>(total), 0);
      rows->resize(height);
      for (std::uint32_t y = 0; y < height; ++y) (*rows)[y] = pixels->data() + static_cast<std::size_t>(row_bytes) * y;
      png_read_image(png, rows->data());
      // Reads on to the end of the PNG, so a file cut after its pixel data fails too.
      png_read_end(png, nullptr);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  delete rows;
  delete pixels;
  png_failure.clear();
  return result;
}

}  // namespace

Checked<Capture> take_capture(Json& observation, std::string_view scope) {
  kelvo_base::JsonObject& object = observation.get_object();
  Json base64;
  if (Json* found = object.find("screenshot_png_b64"); found != nullptr) base64 = std::move(*found);
  object.swap_remove("screenshot_png_b64");
  if (!base64.is_string()) return fail("Cua capture returned no PNG");
  const std::string& text = base64.get_string();
  if (text.size() > kMaxBase64) return fail("Cua PNG too large");
  Json mime;
  if (Json* found = object.find("screenshot_mime_type"); found != nullptr) mime = std::move(*found);
  object.swap_remove("screenshot_mime_type");
  // A missing type passes; the signature check below decides what the bytes are.
  if (mime.is_string() && mime.get_string() != "image/png") return fail("unexpected Cua screenshot MIME type");
  std::string bytes;
  try {
    bytes = kelvo_base::base64_decode(text);
  } catch (const kelvo_base::Error& error) {
    return fail(error.what());
  }
  static constexpr unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (bytes.size() < kMinPng || bytes.size() > kMaxPng || std::memcmp(bytes.data(), kSignature, 8) != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return fail("invalid Cua PNG");
  }
  const std::uint32_t width = be32(bytes, 16);
  const std::uint32_t height = be32(bytes, 20);
  if (width == 0 || height == 0 || width > kMaxEdge || height > kMaxEdge ||
      static_cast<std::uint64_t>(width) * height > kMaxPixels) {
    return fail("invalid Cua PNG dimensions");
  }
  const Json* claimed_w = object.find("screenshot_width");
  const Json* claimed_h = object.find("screenshot_height");
  if (claimed_w == nullptr || !claimed_w->is_uint() || claimed_w->get_uint() != width || claimed_h == nullptr ||
      !claimed_h->is_uint() || claimed_h->get_uint() != height) {
    return fail("Cua PNG metadata does not match its pixels");
  }
  if (std::string failed = decode_png(bytes, width, height); !failed.empty()) return fail(std::move(failed));
  const Json* id = object.find("capture_id");
  if (id == nullptr || !id->is_string() || id->get_string().empty() || id->get_string().size() > 256) {
    return fail("missing capture_id");
  }
  Capture capture;
  capture.capture_id = id->get_string();
  capture.width = width;
  capture.height = height;
  if (const Json* old = object.find("snapshot_id"); old != nullptr && old->is_string()) {
    // A copy, because the assignment to snapshot_id below replaces the string `old` points to.
    const std::string old_id = old->get_string();
    // Hashing a JSON array keeps the three parts apart: "ab", "c" and "a", "bc" would be the same
    // when simply joined.
    const std::string hashed =
        kelvo_base::to_json_string(Json::array({Json(scope), Json(capture.capture_id), Json(old_id)}));
    const std::string scoped = "kelvo-" + kelvo_base::hex_sha256(hashed).substr(0, 32) + "/" + old_id;
    object["snapshot_id"] = Json(scoped);
    const std::string old_prefix = old_id + ":";
    const std::string new_prefix = scoped + ":";
    Json& elements = object["elements"];
    if (elements.is_array()) {
      for (Json& element : elements.get_array()) {
        Json* token = element.is_object() ? element.find("element_token") : nullptr;
        if (token != nullptr && token->is_string() && token->get_string().starts_with(old_prefix)) {
          *token = Json(new_prefix + token->get_string().substr(old_prefix.size()));
        }
      }
    }
    if (Json* tree = object.find("tree_markdown"); tree != nullptr && tree->is_string()) {
      std::string& markdown = tree->get_string();
      std::string out;
      std::size_t at = 0;
      // The new prefix ends in the old one: "s1:" becomes "kelvo-HASH/s1:". Searching the
      // untouched source from behind each hit keeps a replacement from being matched again.
      for (std::size_t hit; (hit = markdown.find(old_prefix, at)) != std::string::npos; at = hit + old_prefix.size()) {
        out.append(markdown, at, hit - at);
        out += new_prefix;
      }
      out.append(markdown, at);
      markdown = std::move(out);
    }
    capture.snapshot_id = scoped;
  }
  capture.view_image = Json::object();
  capture.view_image["image_url"] = Json("data:image/png;base64," + text);
  capture.view_image["detail"] = Json("original");
  return {std::move(capture), {}};
}

}  // namespace kelvo_ext_cua
