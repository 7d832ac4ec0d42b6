#include "server/http/static_files.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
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

// The real path of path, with every link resolved; empty when there is none.
std::string real_path_of(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Whether the file at path, with every link resolved, lies inside folder (resolved as well): a
// link in the public folder may lead elsewhere in it, never out of it.
bool lies_inside(const std::string& folder, const std::string& path) {
  const std::string real_folder = real_path_of(folder);
  const std::string real_file = real_path_of(path);
  if (real_folder.empty() || real_file.empty()) return false;
  const std::string inside = real_folder == "/" ? real_folder : real_folder + "/";
  return real_file.compare(0, inside.size(), inside) == 0;
}

struct byte_range {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

// Whether any two ranges share a byte. Such a list, or a longer one than max_ranges, could
// make an answer many times the file's size out of a short header: it gets the whole file.
bool any_overlap(std::vector<byte_range> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const byte_range& a, const byte_range& b) { return a.first < b.first; });
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first <= ranges[i - 1].last) return true;
  }
  return false;
}

// The bytes of a range of the open file, appended to out; false when they cannot be read.
bool append_bytes(std::ifstream& file, const byte_range& r, std::string& out) {
  const size_t length = static_cast<size_t>(r.last - r.first + 1);
  const size_t start = out.size();
  out.resize(start + length);
  file.seekg(static_cast<std::streamoff>(r.first));
  file.read(&out[start], static_cast<std::streamsize>(length));
  return static_cast<size_t>(file.gcount()) == length;
}

// What a Range header asks of a file.
enum class range_request {
  ranges,      // the ranges, as asked
  whole_file,  // too many or overlapping ranges: the whole file answers
  refused,     // not a range header, or a range that cannot be satisfied: 416
};

// The ranges of a "bytes=a-b,c-,-d" header over a file of size bytes.
range_request parse_ranges(const std::string& header, uint64_t size,
                           std::vector<byte_range>& ranges) {
  if (header.compare(0, 6, "bytes=") != 0) return range_request::refused;
  std::stringstream list(header.substr(6));
  std::string item;
  while (std::getline(list, item, ',')) {
    // Read no further than one past the most that is served.
    if (ranges.size() == max_ranges) return range_request::whole_file;
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    const size_t dash = item.find('-');
    if (dash == std::string::npos) return range_request::refused;
    const std::string from = item.substr(0, dash);
    const std::string to = item.substr(dash + 1);
    const auto digits = [](const std::string& text) {
      if (text.empty() || text.size() > 18) return false;
      for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      }
      return true;
    };
    byte_range r;
    if (from.empty()) {
      if (!digits(to)) return range_request::refused;
      const uint64_t suffix = std::stoull(to);
      if (suffix == 0 || size == 0) return range_request::refused;
      r.first = suffix >= size ? 0 : size - suffix;
      r.last = size - 1;
    } else {
      if (!digits(from) || (!to.empty() && !digits(to))) return range_request::refused;
      r.first = std::stoull(from);
      r.last = to.empty() ? size - 1 : std::min<uint64_t>(std::stoull(to), size - 1);
      if (r.first >= size || r.first > r.last) return range_request::refused;
    }
    ranges.push_back(r);
  }
  if (ranges.empty()) return range_request::refused;
  return any_overlap(ranges) ? range_request::whole_file : range_request::ranges;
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
  if (path.find('\0') != std::string::npos) return false;
  std::string candidate = folder + path;
  if (candidate.back() == '/') candidate += "index.html";
  struct stat status;
  if (stat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (!lies_inside(folder, candidate)) return false;
  file_path = std::move(candidate);
  return true;
}

bool answer_public_file(const http_request& request, const std::string& file_path,
                        http_answer& answer) {
  std::ifstream file(file_path, std::ios::binary);
  if (!file) return false;
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  if (end < 0) return false;
  const uint64_t size = static_cast<uint64_t>(end);
  const std::string type = content_type_of(file_path);
  const std::string range_header = header_value(request, "Range");
  std::vector<byte_range> ranges;
  const range_request asked =
      range_header.empty() ? range_request::whole_file : parse_ranges(range_header, size, ranges);
  if (asked == range_request::refused) {
    answer.status = 416;
    return true;
  }
  // Only the bytes asked for are read, once each: no answer is larger than the file and a part
  // head per range (at most max_ranges of them).
  std::string body;
  if (asked == range_request::whole_file) {
    if (size > 0 && !append_bytes(file, {0, size - 1}, body)) return false;
    set_header(answer, "Accept-Ranges", "bytes");
    set_content(answer, std::move(body), type);
    return true;
  }
  answer.status = 206;
  if (ranges.size() == 1) {
    const byte_range& r = ranges.front();
    if (!append_bytes(file, r, body)) return false;
    set_header(answer, "Content-Range", range_text(r, size));
    set_content(answer, std::move(body), type);
    return true;
  }
  const std::string boundary = random_boundary();
  for (const byte_range& r : ranges) {
    body += "--" + boundary + "\r\nContent-Type: " + type +
            "\r\nContent-Range: " + range_text(r, size) + "\r\n\r\n";
    if (!append_bytes(file, r, body)) return false;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  set_content(answer, std::move(body), "multipart/byteranges; boundary=" + boundary);
  return true;
}
