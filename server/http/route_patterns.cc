/*
 * Turns a route's path into a flat list of steps and decides whether a whole request path fits it,
 * reading each byte once. route_pattern rewrites parameter segments as an expression, and
 * compile_route_expression reads that by recursive descent into a tree of nodes, with one parser
 * carrying the position, group depth and first error. The compiler then flattens the tree into
 * route_steps that point at each other by index. route_matches follows all the open ways through
 * the list side by side. A matcher must be compiled before it can match; a failed compile leaves
 * it untouched and puts the reason in error.
 */
#include "server/http/route_patterns.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace {

using byte_set = std::bitset<256>;
using place = route_step::place;

// Groups inside groups, at most: the parser and the compiler recurse once per level.
constexpr int max_group_depth = 50;
// The largest number a count may hold; larger ones could only exceed max_route_steps.
constexpr long max_count = 100000;

// Both ends are included. The counter is wider than a byte, so a range ending at 255 still ends
// the loop.
byte_set byte_range(unsigned first, unsigned last) {
  byte_set set;
  for (unsigned b = first; b <= last; ++b) set.set(b);
  return set;
}

byte_set one_byte(unsigned char b) {
  byte_set set;
  set.set(b);
  return set;
}

byte_set digits() { return byte_range('0', '9'); }

byte_set word_bytes() {
  return byte_range('a', 'z') | byte_range('A', 'Z') | byte_range('0', '9') | one_byte('_');
}

// ECMAScript's white space as the C locale has it.
byte_set space_bytes() { return byte_range('\t', '\r') | one_byte(' '); }

// Must agree with word_bytes(), or '\b' would see words differently from '\w'.
bool is_word_byte(unsigned char b) { return std::isalnum(b) != 0 || b == '_'; }

// What an expression is made of, as read.
struct node {
  // Which of the fields below mean something depends on this kind; the others keep their defaults.
  enum class kind { bytes, sequence, choice, repeat, check };
  kind what = kind::sequence;
  byte_set bytes;              // bytes: the ones it takes
  place where = place::start;  // check
  std::vector<node> parts;     // sequence, choice: in order; repeat: the one repeated
  long least = 0;              // repeat
  long most = 0;               // repeat: -1 for no bound
};

// What an escape or a class member stands for.
struct atom {
  bool is_check = false;
  place where = place::start;
  bool is_set = false;  // a class such as \d: no end of a range
  byte_set bytes;
  unsigned char byte = 0;  // when it is one byte
};

// Holds a reference to the expression, so it must not outlive it. The read_ functions advance at
// past what they take, and a false from them ends the parse, so none of them puts at or depth
// back.
struct parser {
  const std::string& text;
  size_t at = 0;
  int depth = 0;
  std::string error;

  bool ended() const { return at >= text.size(); }
  // Gives 0 past the end, which a zero byte in the text gives too; where the difference matters,
  // callers also ask ended().
  unsigned char peek(size_t ahead = 0) const {
    return at + ahead < text.size() ? static_cast<unsigned char>(text[at + ahead]) : 0;
  }
  // Refuses the expression, naming what stood at byte `where` (1-based in the message).
  bool refuse(const std::string& why, size_t where) {
    // The first refusal wins, so a caller further out cannot replace the message of the place
    // where reading really failed. The false returned lets callers refuse and return in one
    // statement.
    if (error.empty()) error = why + " at character " + std::to_string(where + 1);
    return false;
  }
};

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escape at p.at (a backslash), inside a class or out.
bool read_escape(parser& p, bool in_class, atom& a) {
  const size_t start = p.at;
  ++p.at;
  if (p.ended()) return p.refuse("a '\\' that escapes nothing", start);
  const unsigned char c = p.peek();
  ++p.at;
  // A set leaves a.byte at 0 and raises is_set, which is how read_class knows it cannot be the end
  // of a range.
  auto set_of = [&](const byte_set& bytes) {
    a.is_set = true;
    a.bytes = bytes;
    return true;
  };
  // Fills both byte and bytes: a range needs the number, all other uses need the set.
  auto byte_of = [&](unsigned value) {
    a.byte = static_cast<unsigned char>(value);
    a.bytes = one_byte(a.byte);
    return true;
  };
  switch (c) {
    case 'd':
      return set_of(digits());
    case 'D':
      return set_of(~digits());
    case 'w':
      return set_of(word_bytes());
    case 'W':
      return set_of(~word_bytes());
    case 's':
      return set_of(space_bytes());
    case 'S':
      return set_of(~space_bytes());
    case 'b':
      // Inside a class '\b' is the backspace byte, as a place between bytes cannot be a member of
      // a set.
      if (in_class) return byte_of('\b');
      a.is_check = true;
      a.where = place::word_boundary;
      return true;
    case 'B':
      if (in_class) return p.refuse("'\\B' inside a class", start);
      a.is_check = true;
      a.where = place::not_word_boundary;
      return true;
    case 'f':
      return byte_of('\f');
    case 'n':
      return byte_of('\n');
    case 'r':
      return byte_of('\r');
    case 't':
      return byte_of('\t');
    case 'v':
      return byte_of('\v');
    case '0':
      // '\0' is the zero byte only when no digit follows; '\012' is refused rather than read as a
      // zero byte and "12".
      if (std::isdigit(p.peek())) return p.refuse("an octal escape", start);
      return byte_of(0);
    case 'x':
    case 'u': {
      const size_t count = c == 'x' ? 2 : 4;
      unsigned value = 0;
      for (size_t i = 0; i < count; ++i) {
        // At the end of the text peek() gives 0, which is no hex digit, so a cut-off escape is
        // refused here without a separate check.
        const int digit = hex_value(p.peek());
        if (digit < 0)
          return p.refuse(std::string("a '\\") + char(c) + "' without its hex digits", start);
        // For '\x2F' value goes 2, then 2 * 16 + 15 = 47, the byte '/'.
        value = value * 16 + static_cast<unsigned>(digit);
        ++p.at;
      }
      // Paths are matched as bytes; a character past one byte is written as its UTF-8 bytes.
      if (value > 0xFF) return p.refuse("a '\\u' escape past one byte", start);
      return byte_of(value);
    }
    case 'c':
      if (!std::isalpha(p.peek())) return p.refuse("a '\\c' without its letter", start);
      // The letter's case does not matter: 'J' is 74 and 'j' is 106, and both leave 10, the line
      // feed.
      return byte_of(static_cast<unsigned>(p.text[p.at++]) % 32);
    case 'k':
      return p.refuse("a named back reference (routes are matched without going back)", start);
    default:
      break;
  }
  if (c >= '1' && c <= '9') {
    return p.refuse("a back reference (routes are matched without going back)", start);
  }
  // Letters without a meaning here are refused instead of being taken as themselves; what remains,
  // such as '\.' or '\/', stands for the byte itself.
  if (std::isalnum(c)) return p.refuse(std::string("an unknown escape '\\") + char(c) + "'", start);
  return byte_of(c);
}

// Reads a class from its '[' to its ']' into one set of bytes. A ']' closes the class even as its
// first member, so "[]" takes no byte and "[^]" takes any.
bool read_class(parser& p, node& item) {
  const size_t start = p.at;
  ++p.at;
  const bool negated = p.peek() == '^' && !p.ended();
  if (negated) ++p.at;
  byte_set set;
  for (;;) {
    if (p.ended()) return p.refuse("a class '[' left open", start);
    if (p.peek() == ']') {
      ++p.at;
      break;
    }
    atom first;
    const size_t first_at = p.at;
    if (p.peek() == '\\') {
      if (!read_escape(p, true, first)) return false;
    } else {
      first.byte = p.peek();
      first.bytes = one_byte(first.byte);
      ++p.at;
    }
    // A '-' makes a range only when a member follows it. In "[a-]" it comes before the closing
    // bracket, so the next turn of the loop reads it as a plain byte.
    if (p.peek() == '-' && p.at + 1 < p.text.size() && p.peek(1) != ']') {
      ++p.at;
      atom last;
      if (p.peek() == '\\') {
        if (!read_escape(p, true, last)) return false;
      } else {
        last.byte = p.peek();
        ++p.at;
      }
      if (first.is_set || last.is_set) {
        return p.refuse("a range with a class such as '\\d' at one end", first_at);
      }
      if (first.byte > last.byte) return p.refuse("a range that runs backwards", first_at);
      set |= byte_range(first.byte, last.byte);
    } else {
      set |= first.bytes;
    }
  }
  item.what = node::kind::bytes;
  // Negation is applied once, after the members are joined: "[^a-c/]" takes every byte but those
  // four.
  item.bytes = negated ? ~set : set;
  return true;
}

bool read_number(parser& p, long& value) {
  if (!std::isdigit(p.peek()) || p.ended()) return false;
  value = 0;
  while (!p.ended() && std::isdigit(p.peek())) {
    // Once value has passed max_count it stops growing while the remaining digits are still
    // consumed. It cannot overflow however long the number is, and read_count still sees that it
    // is too large.
    if (value <= max_count) value = value * 10 + (p.peek() - '0');
    ++p.at;
  }
  return true;
}

// A count after an item: "*", "+", "?" or braces, each maybe lazy. False with no error when
// there is none.
bool read_count(parser& p, long& least, long& most) {
  const size_t start = p.at;
  const unsigned char c = p.peek();
  if (p.ended()) return false;
  if (c == '*' || c == '+' || c == '?') {
    // The bounds come out as least and most, with -1 for no upper bound: '+' gives 1 and -1, '?'
    // gives 0 and 1, "{3}" gives 3 and 3, "{2,}" gives 2 and -1.
    least = c == '+' ? 1 : 0;
    most = c == '?' ? 1 : -1;
    ++p.at;
  } else if (c == '{') {
    ++p.at;
    if (!read_number(p, least)) return p.refuse("braces that are no count", start);
    most = least;
    if (p.peek() == ',' && !p.ended()) {
      ++p.at;
      most = -1;
      if (std::isdigit(p.peek()) && !read_number(p, most)) return false;
    }
    if (p.peek() != '}' || p.ended()) return p.refuse("braces that are no count", start);
    ++p.at;
    // Checked only after the closing brace, so malformed braces are reported as such first. An
    // open bound of -1 passes both this test and the next.
    if (least > max_count || most > max_count) return p.refuse("a count past 100000", start);
    if (most != -1 && most < least) return p.refuse("a count whose bounds run backwards", start);
  } else {
    return false;
  }
  if (p.peek() == '?' && !p.ended()) ++p.at;  // lazy: the same whole matches
  return true;
}

bool is_count_start(unsigned char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

// Declared ahead because a group's content is again a choice: read_choice, read_sequence and
// read_item call each other in a circle.
bool read_choice(parser& p, node& choice);

// Reads one item without its count. The caller has made sure that a byte is there and that it is
// neither '|' nor ')', which end a sequence.
bool read_item(parser& p, node& item) {
  const size_t start = p.at;
  const unsigned char c = p.peek();
  if (c == '(') {
    if (p.text.compare(p.at, 3, "(?:") == 0) {
      p.at += 3;
    } else if (p.peek(1) == '?') {
      return p.refuse(
          "a lookahead, lookbehind or named group (routes are matched without going back)", start);
    } else {
      ++p.at;
    }
    // Counts the groups open at this point, not all groups: depth goes down again once the content
    // is read, so groups side by side do not add up.
    if (++p.depth > max_group_depth) return p.refuse("groups nested more than 50 deep", start);
    if (!read_choice(p, item)) return false;
    --p.depth;
    // read_choice returns true at the end of the text as well as at a ')', so the closing bracket
    // has to be checked here.
    if (p.ended() || p.peek() != ')') return p.refuse("a group '(' left open", start);
    ++p.at;
    return true;
  }
  if (c == '[') return read_class(p, item);
  if (c == '\\') {
    atom a;
    if (!read_escape(p, false, a)) return false;
    if (a.is_check) {
      item.what = node::kind::check;
      item.where = a.where;
    } else {
      item.what = node::kind::bytes;
      item.bytes = a.bytes;
    }
    return true;
  }
  if (is_count_start(c)) return p.refuse("a count with nothing before it", start);
  ++p.at;
  if (c == '^' || c == '$') {
    item.what = node::kind::check;
    item.where = c == '^' ? place::start : place::end;
    return true;
  }
  item.what = node::kind::bytes;
  // ".": any byte but the ends of lines, as in ECMAScript.
  item.bytes = c == '.' ? ~(one_byte('\n') | one_byte('\r')) : one_byte(c);
  return true;
}

// Stops before '|' or ')' and leaves it to the caller. The sequence may be empty, as in "(a|)",
// and then matches without taking a byte.
bool read_sequence(parser& p, node& sequence) {
  sequence.what = node::kind::sequence;
  while (!p.ended() && p.peek() != '|' && p.peek() != ')') {
    node item;
    if (!read_item(p, item)) return false;
    const size_t count_at = p.at;
    long least = 1;
    long most = 1;
    if (read_count(p, least, most)) {
      if (item.what == node::kind::check) {
        return p.refuse("a count of '^', '$', '\\b' or '\\B'", count_at);
      }
      if (!p.ended() && is_count_start(p.peek())) return p.refuse("a count of a count", p.at);
      node repeat;
      repeat.what = node::kind::repeat;
      repeat.least = least;
      repeat.most = most;
      repeat.parts.push_back(std::move(item));
      // The counted item becomes the single part of a repeat node, which takes its place in the
      // sequence.
      item = std::move(repeat);
    } else if (!p.error.empty()) {
      // read_count returns false both for no count and for a bad one; only the error tells them
      // apart.
      return false;
    }
    sequence.parts.push_back(std::move(item));
  }
  return true;
}

// Adds at least one sequence, even for an empty expression, and emit_choice relies on that when it
// takes the last part.
bool read_choice(parser& p, node& choice) {
  choice.what = node::kind::choice;
  for (;;) {
    node sequence;
    if (!read_sequence(p, sequence)) return false;
    choice.parts.push_back(std::move(sequence));
    if (p.ended() || p.peek() != '|') return true;
    ++p.at;
  }
}

route_step step_of(route_step::kind what) {
  route_step step;
  step.what = what;
  return step;
}

// Appends the steps of expression nodes to a route, up to max_route_steps.
struct compiler {
  std::vector<route_step>& steps;
  bool too_large = false;

  // Returns the index of the new step, or -1 when the list is full. After that too_large stays
  // set, and no index may be used before it has been tested.
  int add(route_step step) {
    if (steps.size() >= max_route_steps) {
      too_large = true;
      return -1;
    }
    steps.push_back(std::move(step));
    return static_cast<int>(steps.size()) - 1;
  }
  int here() const { return static_cast<int>(steps.size()); }

  // Fills in a fork once the place of its second way is known; its first way is the step right
  // after it.
  void fork_to(int fork, int other) {
    if (fork >= 0) {
      steps[fork].next = fork + 1;
      steps[fork].other = other;
    }
  }

  void emit(const node& n) {
    if (too_large) return;
    switch (n.what) {
      case node::kind::bytes: {
        route_step step;
        step.what = route_step::kind::byte;
        step.bytes = n.bytes;
        add(std::move(step));
        return;
      }
      case node::kind::check: {
        route_step step;
        step.what = route_step::kind::check;
        step.where = n.where;
        add(std::move(step));
        return;
      }
      case node::kind::sequence:
        for (const node& part : n.parts) emit(part);
        return;
      case node::kind::choice:
        emit_choice(n);
        return;
      case node::kind::repeat:
        emit_repeat(n);
        return;
    }
  }

  // fork(first, rest) first jump(end) fork(second, rest) second jump(end) ... last
  void emit_choice(const node& n) {
    // "a|b" becomes 0 fork(1, 3), 1 byte a, 2 jump(4), 3 byte b, with 4 being whatever follows.
    // The jumps are collected because that end is known only after the last part is out.
    std::vector<int> jumps;
    for (size_t i = 0; i + 1 < n.parts.size() && !too_large; ++i) {
      const int fork = add(step_of(route_step::kind::fork));
      emit(n.parts[i]);
      jumps.push_back(add(step_of(route_step::kind::jump)));
      fork_to(fork, here());
    }
    emit(n.parts.back());
    if (too_large) return;
    for (int jump : jumps) steps[jump].next = here();
  }

  // The item least times, then: with no bound, fork(item, end) item jump(back); else
  // most - least times fork(item, end) item.
  void emit_repeat(const node& n) {
    const node& item = n.parts.front();
    for (long i = 0; i < n.least && !too_large; ++i) {
      const int before = here();
      emit(item);
      // Without this, nested counts of an empty group would loop up to 100000 times per level
      // without adding a step, so the cap on steps would not stop them.
      if (here() == before) return;  // an item of no steps, repeated, is still none
    }
    if (n.most == -1) {
      const int fork = add(step_of(route_step::kind::fork));
      emit(item);
      const int jump = add(step_of(route_step::kind::jump));
      if (too_large) return;
      // Back to the fork, not to the item, so that each turn may also leave: "a+" is 0 byte a, 1
      // fork(2, 4), 2 byte a, 3 jump(1).
      steps[jump].next = fork;
      fork_to(fork, here());
      return;
    }
    std::vector<int> forks;
    for (long i = n.least; i < n.most && !too_large; ++i) {
      forks.push_back(add(step_of(route_step::kind::fork)));
      const int before = here();
      emit(item);
      if (here() == before) break;
    }
    if (too_large) return;
    // All the forks leave to the same end: "a{2,4}" is 0 byte a, 1 byte a, 2 fork(3, 6), 3 byte a,
    // 4 fork(5, 6), 5 byte a.
    for (int fork : forks) fork_to(fork, here());
  }
};

// Tests a place between bytes: at counts the bytes already taken, from 0 to path.size(), and
// nothing is consumed.
bool holds(place where, const std::string& path, size_t at) {
  switch (where) {
    case place::start:
      return at == 0;
    case place::end:
      return at == path.size();
    case place::word_boundary:
    case place::not_word_boundary: {
      const bool word_before = at > 0 && is_word_byte(static_cast<unsigned char>(path[at - 1]));
      const bool word_after =
          at < path.size() && is_word_byte(static_cast<unsigned char>(path[at]));
      // A boundary is where exactly one neighbour is a word byte, the outside of the path counting
      // as none. In "/ab" that holds at 1 and 3, but not at 0 or 2.
      return (word_before != word_after) == (where == place::word_boundary);
    }
  }
  return false;
}

}  // namespace

std::string route_pattern(const std::string& path) {
  std::string pattern;
  size_t at = 0;
  while (at < path.size()) {
    // A segment runs from its '/' up to the next one. Searching from at + 1 skips its own slash
    // and makes each turn advance by at least one byte.
    const size_t segment_end = std::min(path.find('/', at + 1), path.size());
    // The ':' needs at least one character after it, so "/:" stays literal. "/users/:id/posts"
    // becomes "/users/[^/]+/posts"; the other segments are copied unescaped and keep their meaning
    // as expressions.
    if (path[at] == '/' && at + 2 < segment_end && path[at + 1] == ':') {
      pattern += "/[^/]+";
    } else {
      pattern.append(path, at, segment_end - at);
    }
    at = segment_end;
  }
  return pattern;
}

bool compile_route_expression(const std::string& expression, route_matcher& matcher,
                              std::string& error) {
  parser p{expression, 0, 0, {}};
  node top;
  // At the top level read_choice stops only at the end or at a ')' that no group opened; refuse()
  // returns false, which makes the second half true for the latter.
  if (!read_choice(p, top) || (!p.ended() && !p.refuse("a ')' that closes no group", p.at))) {
    error = p.error;
    return false;
  }
  std::vector<route_step> steps;
  compiler c{steps};
  c.emit(top);
  // The accept step comes last and counts towards the limit. It also guarantees that the step
  // after a byte or a check exists, which route_matches relies on.
  c.add(step_of(route_step::kind::accept));
  if (c.too_large) {
    error = "a route that needs more than " + std::to_string(max_route_steps) +
            " steps to match (counts repeat what they follow)";
    return false;
  }
  matcher.steps = std::move(steps);
  return true;
}

bool compile_route_matcher(const std::string& path, route_matcher& matcher, std::string& error) {
  const std::string expression = route_pattern(path);
  if (compile_route_expression(expression, matcher, error)) return true;
  // Places count in the expression, which differs from the path where a parameter was.
  if (expression != path) error += " of '" + expression + "'";
  return false;
}

// The work is bounded by the path's length times the number of steps, whatever the expression. For
// "/a+" on "/aa" the waiting steps are the '/', then the first a, then twice the repeated a
// together with accept, so the path matches.
bool route_matches(const route_matcher& matcher, const std::string& path) {
  const std::vector<route_step>& steps = matcher.steps;
  if (steps.empty()) return false;
  // The steps that wait for the next byte, each once: every way through the route that is
  // still open.
  std::vector<int> current;
  std::vector<int> next;
  std::vector<int> pending;
  // Holds the round in which each step was last added. The starting value equals no round in use,
  // and a new round makes the old marks stale without clearing them.
  std::vector<size_t> added_at(steps.size(), static_cast<size_t>(-1));
  size_t round = 0;
  // Follows jumps, forks and checks from one step until each way waits at a byte or at accept.
  // pending is empty again on return, so the calls can share it.
  const auto add = [&](std::vector<int>& waiting, int from, size_t at) {
    pending.push_back(from);
    while (!pending.empty()) {
      const int s = pending.back();
      pending.pop_back();
      // Keeps a step from waiting twice, and ends loops that take no byte, such as the fork and
      // jump of "()*".
      if (added_at[s] == round) continue;
      added_at[s] = round;
      const route_step& step = steps[s];
      switch (step.what) {
        case route_step::kind::jump:
          pending.push_back(step.next);
          break;
        case route_step::kind::fork:
          pending.push_back(step.other);
          pending.push_back(step.next);
          break;
        case route_step::kind::check:
          // A check that fails drops this way through the route; one that holds goes on at the
          // same position.
          if (holds(step.where, path, at)) pending.push_back(s + 1);
          break;
        case route_step::kind::byte:
        case route_step::kind::accept:
          waiting.push_back(s);
          break;
      }
    }
  };
  add(current, 0, 0);
  for (size_t at = 0; at < path.size(); ++at) {
    if (current.empty()) return false;
    ++round;
    next.clear();
    const unsigned char b = static_cast<unsigned char>(path[at]);
    for (int s : current) {
      // Accept steps drop out here because a byte is still left, so a route has to cover the whole
      // path and not just its beginning. Checks after this byte are tested at at + 1, the place
      // behind it.
      if (steps[s].what == route_step::kind::byte && steps[s].bytes[b]) add(next, s + 1, at + 1);
    }
    current.swap(next);
  }
  return std::any_of(current.begin(), current.end(),
                     [&](int s) { return steps[s].what == route_step::kind::accept; });
}
