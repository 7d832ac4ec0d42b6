#include "server/handlers/route_example.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "server/http/route_patterns.h"

namespace {

// An expression being read from at onwards.
struct expression_reader {
  const std::string& text;
  size_t at = 0;
};

bool is_letter_or_digit(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The expression with each "/:name" segment (where route_pattern sees one) as literal text: the
// segment as written is one that the parameter matches, and the page has always shown it so.
std::string parameters_as_names(const std::string& path) {
  std::string text;
  size_t at = 0;
  while (at < path.size()) {
    const size_t segment_end = std::min(path.find('/', at + 1), path.size());
    if (path[at] == '/' && at + 2 < segment_end && path[at + 1] == ':') {
      text += "/:";
      for (size_t i = at + 2; i < segment_end; ++i) {
        if (!is_letter_or_digit(path[i])) text += '\\';
        text += path[i];
      }
    } else {
      text.append(path, at, segment_end - at);
    }
    at = segment_end;
  }
  return text;
}

// The character an escape "\c" outside a class stands for; false for escapes without one.
bool escaped_character(char c, std::string& out) {
  if (c == 'd') {
    out += '0';
  } else if (c == 'w') {
    out += 'a';
  } else if (c == 'b' || c == 'B') {
    // Word boundaries are assertions: they consume nothing.
  } else if (is_letter_or_digit(c)) {
    return false;
  } else {
    out += c;
  }
  return true;
}

// A character that the class at r.at ('[') admits: its first one when it is not negated, else
// the first of a few plain ones that it lets through.
bool class_character(expression_reader& r, std::string& out) {
  const size_t start = r.at++;
  const bool negated = r.at < r.text.size() && r.text[r.at] == '^';
  if (negated) ++r.at;
  std::string candidates;
  if (!negated && r.at < r.text.size() && r.text[r.at] != ']') {
    if (r.text[r.at] != '\\') {
      candidates += r.text[r.at];
    } else if (r.at + 1 < r.text.size() && !escaped_character(r.text[r.at + 1], candidates)) {
      return false;
    }
  }
  while (r.at < r.text.size() && r.text[r.at] != ']') r.at += r.text[r.at] == '\\' ? 2 : 1;
  if (r.at >= r.text.size()) return false;
  ++r.at;
  candidates += "xa0-";
  route_matcher one;
  std::string fault;
  if (!compile_route_expression(r.text.substr(start, r.at - start), one, fault)) return false;
  for (char c : candidates) {
    if (route_matches(one, std::string(1, c))) {
      out += c;
      return true;
    }
  }
  return false;
}

bool alternatives(expression_reader& r, std::string& out);

// One item with its quantifier, if any, appended to out.
bool quantified_item(expression_reader& r, std::string& out) {
  std::string item;
  const char c = r.text[r.at];
  if (c == '(') {
    ++r.at;
    if (r.text.compare(r.at, 2, "?:") == 0) {
      r.at += 2;
    } else if (r.at < r.text.size() && r.text[r.at] == '?') {
      return false;  // a lookahead
    }
    if (!alternatives(r, item) || r.at >= r.text.size() || r.text[r.at] != ')') return false;
    ++r.at;
  } else if (c == '[') {
    if (!class_character(r, item)) return false;
  } else if (c == '\\') {
    if (r.at + 1 >= r.text.size() || !escaped_character(r.text[r.at + 1], item)) return false;
    r.at += 2;
  } else if (c == '*' || c == '+' || c == '?' || c == '{') {
    return false;  // a quantifier with nothing before it
  } else {
    ++r.at;
    if (c == '.') {
      item = "x";
    } else if (c != '^' && c != '$') {
      item = c;
    }
  }
  size_t times = 1;
  const char q = r.at < r.text.size() ? r.text[r.at] : '\0';
  if (q == '?' || q == '*' || q == '+') {
    if (q != '+') times = 0;
    ++r.at;
  } else if (q == '{') {
    // "{n}", "{n,}" or "{n,m}"; counts of five digits and more are refused rather than repeated.
    static const std::regex bounds("\\{([0-9]{1,4})(,([0-9]{0,4}))?\\}");
    const size_t close = r.text.find('}', r.at);
    std::smatch m;
    const std::string braces =
        r.text.substr(r.at, close == std::string::npos ? 0 : close + 1 - r.at);
    if (!std::regex_match(braces, m, bounds)) return false;
    const size_t least = std::stoul(m[1].str());
    const bool none_at_most =
        m[2].matched ? m[3].length() > 0 && std::stoul(m[3].str()) == 0 : least == 0;
    times = none_at_most ? 0 : std::max<size_t>(least, 1);
    r.at = close + 1;
  }
  if (q == '?' || q == '*' || q == '+' || q == '{') {
    if (r.at < r.text.size() && r.text[r.at] == '?') ++r.at;  // lazy: the same instance
  }
  // Nested counts multiply; a path this long is no example anyone would use.
  if (out.size() + item.size() * times > 2048) return false;
  for (size_t i = 0; i < times; ++i) out += item;
  return true;
}

// The first of the alternatives from r.at up to a ')' or the end, into out; the others are read
// past and dropped.
bool alternatives(expression_reader& r, std::string& out) {
  bool first = true;
  for (;;) {
    std::string sequence;
    while (r.at < r.text.size() && r.text[r.at] != '|' && r.text[r.at] != ')') {
      if (!quantified_item(r, sequence)) return false;
    }
    if (first) out += sequence;
    first = false;
    if (r.at >= r.text.size() || r.text[r.at] != '|') return true;
    ++r.at;
  }
}

}  // namespace

bool route_example(const std::string& path, std::string& example) {
  const std::string text = parameters_as_names(path);
  expression_reader reader{text};
  example.clear();
  if (!alternatives(reader, example) || reader.at != text.size()) return false;
  route_matcher route;
  std::string fault;
  return compile_route_matcher(path, route, fault) && route_matches(route, example);
}
