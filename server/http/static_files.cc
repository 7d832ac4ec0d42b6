/*
 * Maps a request path to a file under the public folder and fills an answer with its bytes.
 * find_public_file checks the path as text before it touches the disk, and the file path it yields
 * is what answer_public_file expects. That one reads the whole file into memory, then answers it
 * complete, as one range or as a multipart body, depending on the Range header. No state is kept
 * between calls.
 */
#include "server/http/static_files.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

namespace {

struct extension_type {
  const char* extension;
  const char* content_type;
};

const extension_type content_types[] = {
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"txt", "text/plain"},
    {"vtt", "text/vtt"},
    {"apng", "image/apng"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"gif", "image/gif"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"webm", "video/webm"},
    {"mp3", "audio/mp3"},
    {"mpga", "audio/mpeg"},
    {"weba", "audio/webm"},
    {"wav", "audio/wave"},
    {"otf", "font/otf"},
    {"ttf", "font/ttf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"7z", "application/x-7z-compressed"},
    {"atom", "application/atom+xml"},
    {"pdf", "application/pdf"},
    {"json", "application/json"},
    {"rss", "application/rss+xml"},
    {"tar", "application/x-tar"},
    {"xht", "application/xhtml+xml"},
    {"xhtml", "application/xhtml+xml"},
    {"xslt", "application/xslt+xml"},
    {"xml", "application/xml"},
    {"gz", "application/gzip"},
    {"zip", "application/zip"},
    {"wasm", "application/wasm"},
};

std::string content_type_of(const std::string& file_path) {
  const size_t dot = file_path.rfind('.');
  const size_t slash = file_path.rfind('/');
  // A dot before the last slash belongs to a folder name: "/a.b/readme" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "text/plain";
  const std::string extension = file_path.substr(dot + 1);
  // The comparison is case-sensitive, so "PNG" is not found and falls back to text/plain.
  for (const extension_type& known : content_types) {
    if (extension == known.extension) return known.content_type;
  }
  return "text/plain";
}

// Whether path stays inside the folder it is taken under.
bool stays_inside(const std::string& path) {
  // Folders entered so far, less those left again. It is checked at each step, not just at the
  // end: "/a/../../x" goes 1, 0, -1 and is refused, though x would bring it back to 0.
  int depth = 0;
  size_t at = 0;
  while (at < path.size()) {
    while (at < path.size() && path[at] == '/') ++at;
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string segment = path.substr(at, end - at);
    if (segment == "..") {
      if (--depth < 0) return false;
    } else if (!segment.empty() && segment != ".") {
      ++depth;
    }
    at = end;
  }
  return true;
}

struct byte_range {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

// The ranges of a "bytes=a-b,c-,-d" header over a file of size bytes. False for a header that
// is not one, or a range that cannot be satisfied.
bool parse_ranges(const std::string& header, uint64_t size, std::vector<byte_range>& ranges) {
  // One bad item refuses the whole header, even when ranges before it were already added to the
  // list.
  if (header.compare(0, 6, "bytes=") != 0) return false;
  std::stringstream list(header.substr(6));
  std::string item;
  while (std::getline(list, item, ',')) {
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    const size_t dash = item.find('-');
    if (dash == std::string::npos) return false;
    const std::string from = item.substr(0, dash);
    const std::string to = item.substr(dash + 1);
    const auto digits = [](const std::string& text) {
      // At most 18 digits, so that std::stoull cannot overflow 64 bits and throw.
      if (text.empty() || text.size() > 18) return false;
      for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      }
      return true;
    };
    byte_range r;
    if (from.empty()) {
      if (!digits(to)) return false;
      const uint64_t suffix = std::stoull(to);
      if (suffix == 0 || size == 0) return false;
      // The form "-d" asks for the last d bytes: of 1000 bytes, "-200" gives 800 to 999, and
      // "-5000" gives the whole file.
      r.first = suffix >= size ? 0 : size - suffix;
      r.last = size - 1;
    } else {
      if (!digits(from) || (!to.empty() && !digits(to))) return false;
      r.first = std::stoull(from);
      // An end past the file is cut to its last byte. For an empty file size - 1 wraps to the
      // largest value, but the next check refuses the range, since any first is >= 0.
      r.last = to.empty() ? size - 1 : std::min<uint64_t>(std::stoull(to), size - 1);
      if (r.first >= size || r.first > r.last) return false;
    }
    ranges.push_back(r);
  }
  // A bare "bytes=" yields no item and is refused here, so a true result means at least one range.
  return !ranges.empty();
}

std::string random_boundary() {
  static const char letters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device seed;
  std::mt19937 generator(seed());
  // sizeof counts the closing NUL: 62 letters make 63, and 63 - 2 = 61 is the last index, as both
  // bounds are inclusive.
  std::uniform_int_distribution<size_t> pick(0, sizeof letters - 2);
  std::string boundary = "--velmora-byteranges-";
  for (int i = 0; i < 16; ++i) boundary += letters[pick(generator)];
  return boundary;
}

std::string range_text(const byte_range& r, uint64_t size) {
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
         std::to_string(size);
}

}  // namespace

bool find_public_file(const std::string& folder, const std::string& path, std::string& file_path) {
  if (folder.empty() || path.empty() || path[0] != '/' || !stays_inside(path)) return false;
  // c_str() ends at the first NUL, so stat would look up a shorter name than the path that was
  // checked.
  if (path.find('\0') != std::string::npos) return false;
  std::string candidate = folder + path;
  if (candidate.back() == '/') candidate += "index.html";
  struct stat status;
  // A folder named without its final "/" is not a regular file, so it is not found; index.html is
  // tried only with the slash.
  if (stat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  file_path = std::move(candidate);
  return true;
}

bool answer_public_file(const http_request& request, const std::string& file_path,
                        http_answer& answer) {
  std::ifstream file(file_path, std::ios::binary);
  if (!file) return false;
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return false;
  const std::string type = content_type_of(file_path);
  const std::string range_header = header_value(request, "Range");
  if (range_header.empty()) {
    set_header(answer, "Accept-Ranges", "bytes");
    set_content(answer, std::move(content), type);
    return true;
  }
  const uint64_t size = content.size();
  std::vector<byte_range> ranges;
  if (!parse_ranges(range_header, size, ranges)) {
    // True, because the request is answered, if only with a status: false is kept for a file that
    // cannot be read. A malformed header ends here too.
    answer.status = 416;
    return true;
  }
  answer.status = 206;
  if (ranges.size() == 1) {
    const byte_range& r = ranges.front();
    set_header(answer, "Content-Range", range_text(r, size));
    // last is inclusive, hence the + 1: the range 0-0 is one byte.
    set_content(answer, content.substr(r.first, r.last - r.first + 1), type);
    return true;
  }
  const std::string boundary = random_boundary();
  std::string body;
  for (const byte_range& r : ranges) {
    // The delimiter is "--" plus the boundary as announced in the content type, so the dashes the
    // boundary itself starts with come in addition. Each part carries the file's own type, while
    // the answer as a whole is multipart.
    body += "--" + boundary + "\r\nContent-Type: " + type +
            "\r\nContent-Range: " + range_text(r, size) + "\r\n\r\n";
    body.append(content, r.first, r.last - r.first + 1);
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  set_content(answer, std::move(body), "multipart/byteranges; boundary=" + boundary);
  return true;
}
