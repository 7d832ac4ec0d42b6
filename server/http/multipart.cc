#include "server/http/multipart.h"

#include <string_view>
#include <utility>

namespace {

constexpr size_t npos = std::string_view::npos;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text starts with prefix, a lower-case literal, without regard to case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool equals_nocase(std::string_view a, std::string_view lower_case) {
  return a.size() == lower_case.size() && starts_with_nocase(a, lower_case);
}

size_t skip_blanks(std::string_view text, size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

// A character of a token, as in parameter names and unquoted values; bytes past ASCII are
// let in, so that a name in UTF-8 sent without quotes still reads as itself.
bool is_token_char(char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  if (byte >= 0x80) return true;
  if (byte <= 0x20 || byte == 0x7f) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == npos;
}

size_t token_end(std::string_view text, size_t at) {
  while (at < text.size() && is_token_char(text[at])) ++at;
  return at;
}

struct parameter {
  std::string_view name;
  std::string value;
};

// A quoted string at text[at] (the opening quote) into value; returns the position after the
// closing quote, or npos when there is none.
size_t read_quoted(std::string_view text, size_t at, std::string& value) {
  for (++at; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') return at + 1;
    if (c == '\\' && at + 1 < text.size() && (text[at + 1] == '"' || text[at + 1] == '\\')) ++at;
    value += text[at];
  }
  return npos;
}

// The parameters that follow a media or disposition type: from at to the end of text, each
// `; name=value`. False when the list does not follow that shape.
bool read_parameters(std::string_view text, size_t at, std::vector<parameter>& parameters) {
  for (at = skip_blanks(text, at); at < text.size(); at = skip_blanks(text, at)) {
    if (text[at] != ';') return false;
    at = skip_blanks(text, at + 1);
    const size_t name_end = token_end(text, at);
    if (name_end == at || name_end == text.size() || text[name_end] != '=') return false;
    parameter p{text.substr(at, name_end - at), ""};
    at = name_end + 1;
    if (at < text.size() && text[at] == '"') {
      at = read_quoted(text, at, p.value);
      if (at == npos) return false;
    } else {
      const size_t value_end = token_end(text, at);
      if (value_end == at) return false;
      p.value.assign(text.data() + at, value_end - at);
      at = value_end;
    }
    parameters.push_back(std::move(p));
  }
  return true;
}

// The one value of the parameter of that (lower-case) name; false when it is there twice.
bool single_value(const std::vector<parameter>& parameters, std::string_view name,
                  const std::string** value) {
  *value = nullptr;
  for (const parameter& p : parameters) {
    if (!equals_nocase(p.name, name)) continue;
    if (*value != nullptr) return false;
    *value = &p.value;
  }
  return true;
}

constexpr std::string_view form_type = "multipart/form-data";

// Where the parameters of a multipart form's Content-Type begin, or npos when it is no form.
size_t form_parameters_at(std::string_view content_type) {
  const size_t at = skip_blanks(content_type, 0);
  if (!starts_with_nocase(content_type.substr(at), form_type)) return npos;
  const size_t end = at + form_type.size();
  if (end < content_type.size() && !is_blank(content_type[end]) && content_type[end] != ';') {
    return npos;
  }
  return end;
}

// A Content-Disposition value that counts gives the part its name and file name.
void read_disposition(std::string_view value, form_part& part) {
  const size_t type_at = skip_blanks(value, 0);
  const size_t type_end = token_end(value, type_at);
  if (!equals_nocase(value.substr(type_at, type_end - type_at), "form-data")) return;
  std::vector<parameter> parameters;
  if (!read_parameters(value, type_end, parameters)) return;
  const std::string* name = nullptr;
  const std::string* filename = nullptr;
  if (!single_value(parameters, "name", &name) || name == nullptr) return;
  if (!single_value(parameters, "filename", &filename)) return;
  part.name = *name;
  part.filename = filename != nullptr ? *filename : std::string();
}

void read_header_line(std::string_view line, form_part& part) {
  constexpr std::string_view content_type = "content-type:";
  constexpr std::string_view disposition = "content-disposition:";
  if (starts_with_nocase(line, content_type)) {
    std::string_view value = line.substr(content_type.size());
    value.remove_prefix(skip_blanks(value, 0));
    while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
    part.content_type.assign(value.data(), value.size());
  } else if (starts_with_nocase(line, disposition)) {
    read_disposition(line.substr(disposition.size()), part);
  }
}

// Past the blanks and the CRLF that end a delimiter line whose boundary ends at at; npos when
// something else follows it.
size_t after_delimiter_line(std::string_view body, size_t at) {
  at = skip_blanks(body, at);
  return body.compare(at, 2, "\r\n") == 0 ? at + 2 : npos;
}

// The start of the first part's head, past the first delimiter line, or npos. The delimiter's
// only CR is its first byte, so no two near matches overlap and each search goes on from the
// last: the whole body is looked at about once, whatever the boundary.
size_t first_part_at(std::string_view body, std::string_view delimiter) {
  const std::string_view dash_boundary = delimiter.substr(2);
  size_t at = body.compare(0, dash_boundary.size(), dash_boundary) == 0 ? 0 : npos;
  if (at == npos) {
    at = body.find(delimiter);
    if (at == npos) return npos;
    at += 2;
  }
  for (;;) {
    const size_t head = after_delimiter_line(body, at + dash_boundary.size());
    if (head != npos) return head;
    at = body.find(delimiter, at);
    if (at == npos) return npos;
    at += 2;
  }
}

// Reads the head of a part that starts at at into part; returns where its content starts, or
// npos when the head is malformed. A line is looked for no further than its longest length,
// so a head of junk is refused without a scan of the rest of the body.
size_t read_head(std::string_view body, size_t at, form_part& part) {
  for (;;) {
    const size_t line_length = body.substr(at, multipart_max_header_line + 2).find("\r\n");
    if (line_length == npos) return npos;
    if (line_length == 0) return at + 2;
    read_header_line(body.substr(at, line_length), part);
    at += line_length + 2;
  }
}

multipart_result refuse(multipart_result result, std::vector<form_part>& parts) {
  std::vector<form_part>().swap(parts);
  return result;
}

}  // namespace

bool is_multipart_form(const std::string& content_type) {
  return form_parameters_at(content_type) != npos;
}

bool multipart_boundary(const std::string& content_type, std::string& boundary) {
  boundary.clear();
  const size_t at = form_parameters_at(content_type);
  if (at == npos) return false;
  std::vector<parameter> parameters;
  const std::string* value = nullptr;
  if (!read_parameters(content_type, at, parameters) ||
      !single_value(parameters, "boundary", &value) || value == nullptr || value->empty() ||
      value->find_first_of("\r\n") != std::string::npos) {
    return false;
  }
  boundary = *value;
  return true;
}

namespace {

// Cuts text into parts by the rules at the top of the header file: their heads into parts, and
// where each one's content lies into spans (offset and length). On failure both are emptied.
multipart_result cut_parts(std::string_view text, const std::string& boundary,
                           std::vector<form_part>& parts,
                           std::vector<std::pair<size_t, size_t>>& spans) {
  parts.clear();
  spans.clear();
  if (boundary.empty() || boundary.find_first_of("\r\n") != std::string::npos) {
    return refuse(multipart_result::malformed, parts);
  }
  const std::string delimiter = "\r\n--" + boundary;
  size_t at = first_part_at(text, delimiter);
  if (at == npos) return refuse(multipart_result::malformed, parts);
  for (;;) {
    if (parts.size() == multipart_max_parts) return refuse(multipart_result::too_many_parts, parts);
    form_part part;
    at = read_head(text, at, part);
    if (at == npos) return refuse(multipart_result::malformed, parts);
    const size_t end = text.find(delimiter, at);
    if (end == npos) return refuse(multipart_result::malformed, parts);
    spans.emplace_back(at, end - at);
    parts.push_back(std::move(part));
    at = end + delimiter.size();
    if (text.compare(at, 2, "--") == 0) {
      at = skip_blanks(text, at + 2);
      if (at == text.size() || text.compare(at, 2, "\r\n") == 0) return multipart_result::ok;
      return refuse(multipart_result::malformed, parts);
    }
    at = after_delimiter_line(text, at);
    if (at == npos) return refuse(multipart_result::malformed, parts);
  }
}

}  // namespace

multipart_result parse_multipart(const std::string& body, const std::string& boundary,
                                 std::vector<form_part>& parts) {
  std::vector<std::pair<size_t, size_t>> spans;
  const multipart_result result = cut_parts(body, boundary, parts, spans);
  for (size_t i = 0; i < parts.size(); ++i) {
    parts[i].content.assign(body, spans[i].first, spans[i].second);
  }
  return result;
}

multipart_result take_multipart(std::string& body, const std::string& boundary,
                                std::vector<form_part>& parts) {
  std::vector<std::pair<size_t, size_t>> spans;
  const multipart_result result = cut_parts(body, boundary, parts, spans);
  if (result != multipart_result::ok) return result;
  size_t largest = 0;
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].second > spans[largest].second) largest = i;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != largest) parts[i].content.assign(body, spans[i].first, spans[i].second);
  }
  // In place: the bytes move to the front of the buffer they are in, which the part keeps.
  body.resize(spans[largest].first + spans[largest].second);
  body.erase(0, spans[largest].first);
  parts[largest].content = std::move(body);
  body.clear();
  return result;
}
