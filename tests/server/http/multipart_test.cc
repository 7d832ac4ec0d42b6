// The multipart/form-data parser: well-formed forms as clients send them, the hostile bodies
// that were sent to the server before, the cap on parts, and the boundary of Content-Type.
#include "server/http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Spelled out again in kClose and in the literal bodies of the cases below, so a change here has
// to be made there too.
const std::string kBoundary = "XyZ";
// Begins without a line end of its own: a delimiter has to start a line, and the CRLF that part()
// writes after the content supplies that. The case tables append it, or leave it off to cut a form
// short.
const std::string kClose = "--XyZ--\r\n";

// One part as a browser writes it: the delimiter line, the head, the content and its CRLF.
std::string part(const std::string& head, const std::string& content) {
  // The head brings the CRLF of each of its header lines, so the CRLF written after it is the
  // empty line that ends the head. The CRLF after the content belongs to the next delimiter:
  // part(head, "v") is expected to parse to the content "v", without a line end.
  return "--" + kBoundary + "\r\n" + head + "\r\n" + content + "\r\n";
}
// The name goes between the quotes as it is, so a name with a quote or a backslash has to be
// written out through disposition() instead.
std::string field(const std::string& name, const std::string& content) {
  return part("Content-Disposition: form-data; name=\"" + name + "\"\r\n", content);
}
// A whole form, closing delimiter included, whose one part has the content "v". Cases built on it
// vary the disposition value alone and must not append kClose again.
std::string disposition(const std::string& value) {
  return part("Content-Disposition: " + value + "\r\n", "v") + kClose;
}

// An expected part. The arguments follow the order of the fields of form_part, where the content
// comes before the file name, and what a case leaves out is expected to be empty.
form_part named(const std::string& name, const std::string& content,
                const std::string& filename = "", const std::string& content_type = "") {
  return form_part{name, content, filename, content_type};
}

// One row of the tables below, filled by position. The boundary comes last and has a default, so a
// row names it just where it differs from kBoundary.
struct parse_case {
  const char* label;
  std::string body;
  multipart_result result;
  std::vector<form_part> parts;  // when ok
  std::string boundary = kBoundary;
};

// Each case both ways: parsed from a body that stays as it is, and taken from one whose buffer
// the largest part takes over (the upload is not copied), the rest copied out of it first.
void expect_parse(const parse_case& c) {
  SCOPED_TRACE(c.label);
  // Both functions must agree on the result and the parts. They differ in what becomes of the
  // body, so each pass works on its own copy of it.
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken" : "parsed");
    // An entry from before the call shows that the list is replaced, not appended to: left in
    // place, it would break the count of an accepted form and the emptiness after a refused one.
    std::vector<form_part> parts = {named("stale", "left from before")};
    std::string body = c.body;
    // Noted before the call, since a take empties the body and the address could no longer be
    // asked of it.
    const char* buffer = body.data();
    const multipart_result result =
        taken ? take_multipart(body, c.boundary, parts) : parse_multipart(body, c.boundary, parts);
    // Compared as int so that a failure prints a plain number for the enum class.
    EXPECT_EQ(static_cast<int>(result), static_cast<int>(c.result));
    if (result != multipart_result::ok) {
      EXPECT_TRUE(parts.empty()) << "a refused body leaves no parts";
      // Holds for a take as well: the buffer changes hands only once the whole form has been
      // accepted, so a caller still has the body after a refusal.
      EXPECT_EQ(body, c.body);
      continue;
    }
    EXPECT_EQ(body, taken ? "" : c.body);
    // Fatal, because the loop below indexes both lists by the same i. It leaves this function
    // only, and the caller's loop goes on with its next case.
    ASSERT_EQ(parts.size(), c.parts.size());
    size_t largest = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(parts[i].name, c.parts[i].name);
      EXPECT_EQ(parts[i].content, c.parts[i].content);
      EXPECT_EQ(parts[i].filename, c.parts[i].filename);
      EXPECT_EQ(parts[i].content_type, c.parts[i].content_type);
      // Strictly greater, so among parts of equal size the first counts as the largest and is the
      // one whose address is checked.
      if (parts[i].content.size() > parts[largest].content.size()) largest = i;
    }
    // The body's own bytes, where a copy of the largest part would be a buffer of its own.
    if (taken && !parts.empty() && parts[largest].content.size() > 15) {
      // Cast to void pointers so that gtest prints addresses on a failure; it would print char
      // pointers as text. Short contents are left out because a string may keep them inside
      // itself, where the address says nothing about the body's buffer.
      EXPECT_EQ(static_cast<const void*>(parts[largest].content.data()),
                static_cast<const void*>(buffer));
    }
  }
}

constexpr multipart_result ok = multipart_result::ok;
constexpr multipart_result malformed = multipart_result::malformed;

TEST(Multipart, WellFormedForms) {
  // The length is passed because the content holds NUL bytes: built from the bare literal, the
  // string would end after "RIFF". An empty line followed by a line starting with "--XyQ" also
  // checks that neither ends the content.
  const std::string wav("RIFF\0\0\0\0WAVE\r\n\r\n--XyQ\r--Xy\n\xff", 24);
  // The delimiter is "--" plus the boundary, at the start of a line that follows a CRLF. With the
  // boundary "----" that makes six dashes, so the line "---" is content and eight dashes close the
  // form. In "b\n--XyZ" a bare line feed starts no line, and the text stays content. The empty
  // "language" value is a part too, with nothing between the head's empty line and the CRLF before
  // the delimiter.
  const parse_case cases[] = {
      {"one field",
       field("response_format", "json") + kClose,
       ok,
       {named("response_format", "json")}},
      {"an upload and fields, as a browser sends them",
       part("Content-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n"
            "Content-Type: audio/wav\r\n",
            wav) +
           field("temperature", "0.2") + field("language", "") + kClose,
       ok,
       {named("file", wav, "speech.wav", "audio/wav"), named("temperature", "0.2"),
        named("language", "")}},
      {"a name given twice keeps both parts, in order",
       field("model", "a") + field("model", "b") + kClose,
       ok,
       {named("model", "a"), named("model", "b")}},
      {"content holds the boundary where no line starts",
       field("prompt", "a--XyZ\r\nb\n--XyZ\r\n-XyZ\r\r\n") + kClose,
       ok,
       {named("prompt", "a--XyZ\r\nb\n--XyZ\r\n-XyZ\r\r\n")}},
      {"a huge value",
       field("prompt", std::string(3 << 20, 'x')) + kClose,
       ok,
       {named("prompt", std::string(3 << 20, 'x'))}},
      {"a long boundary",
       "--" + std::string(5000, 'b') + "\r\n\r\nv\r\n--" + std::string(5000, 'b') + "--\r\n",
       ok,
       {named("", "v")},
       std::string(5000, 'b')},
      {"a boundary of dashes", "------\r\n\r\n---\r\n--------\r\n", ok, {named("", "---")}, "----"},
  };
  for (const parse_case& c : cases) expect_parse(c);
}

TEST(Multipart, PreambleAndEpilogue) {
  // Starts with its delimiter at the first byte, which counts as the start of a line. Any text put
  // in front must therefore end in CRLF for the delimiter to be found.
  const std::string form = field("model", "m.bin") + kClose;
  // Before the first delimiter, a line that merely resembles one is skipped, and even "--XyZ--"
  // does not end the form. After the closing delimiter nothing is read as a part, so the "file"
  // field there is dropped and the form still parses.
  const parse_case cases[] = {
      {"preamble lines",
       "This is a preamble.\r\nSecond line\r\n" + form,
       ok,
       {named("model", "m.bin")}},
      {"an empty line before the first delimiter", "\r\n" + form, ok, {named("model", "m.bin")}},
      {"delimiter look-alikes in the preamble",
       "--XyZx\r\n--XyZ--\r\n--XyZ \tz\r\n" + form,
       ok,
       {named("model", "m.bin")}},
      {"epilogue text, and a part after the closing delimiter",
       form + "epilogue\r\n" + field("file", "x") + kClose,
       ok,
       {named("model", "m.bin")}},
      // The first delimiter starts a line: glued to text it is part of the preamble.
      {"preamble without a line end", "preamble" + form, malformed, {}},
  };
  for (const parse_case& c : cases) expect_parse(c);
}

TEST(Multipart, DelimiterLines) {
  // A complete part, with the CRLF that lets a delimiter follow but no delimiter yet; the cases
  // append the ending under test.
  const std::string one = field("a", "1");
  // Inside a form the rules are stricter than in the preamble: a line that starts with the
  // delimiter and goes on with text, as "--XyZabc", refuses the whole body. The CRLF of the head's
  // empty line cannot also serve as the one before a delimiter, so a delimiter right after it is
  // malformed, while an empty value with its own CRLF is fine. An empty boundary, or one with a
  // line end in it, is refused even where the body matches it.
  const parse_case cases[] = {
      // Blanks before a delimiter's line end are allowed padding.
      {"blanks after a delimiter",
       "--XyZ \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n"
       "1\r\n--XyZ  \r\n\r\n2\r\n--XyZ-- \r\n",
       ok,
       {named("a", "1"), named("", "2")}},
      // The line end after the closing delimiter is optional.
      {"closing delimiter at the very end", one + "--XyZ--", ok, {named("a", "1")}},
      {"closing delimiter with blanks at the end", one + "--XyZ--\t ", ok, {named("a", "1")}},
      {"text after the closing delimiter", one + "--XyZ--x\r\n", malformed, {}},
      {"three dashes after the closing boundary", one + "--XyZ---\r\n", malformed, {}},
      {"boundary followed by text inside content",
       field("a", "x\r\n--XyZabc") + kClose,
       malformed,
       {}},
      {"line feeds only",
       "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\n1\n--XyZ--\n",
       malformed,
       {}},
      {"no closing delimiter", one, malformed, {}},
      {"a part cut short",
       one + "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nab",
       malformed,
       {}},
      {"a head cut short",
       one + "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n",
       malformed,
       {}},
      {"a bare delimiter at the end", one + "--XyZ\r\n", malformed, {}},
      {"no empty line after the head",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n1\r\n" + kClose,
       malformed,
       {}},
      {"a delimiter right after the head's empty line",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + kClose,
       malformed,
       {}},
      {"empty body", "", malformed, {}},
      {"only the closing delimiter", kClose, malformed, {}},
      {"another boundary", field("a", "1") + kClose, malformed, {}, "XyQ"},
      {"empty boundary", "--\r\n\r\nv\r\n----\r\n", malformed, {}, ""},
      {"boundary with a line end", "--a\r\nb\r\n\r\nv\r\n--a\r\nb--\r\n", malformed, {}, "a\r\nb"},
  };
  for (const parse_case& c : cases) expect_parse(c);
}

TEST(Multipart, PartHeads) {
  // "X-Pad: " takes 7 bytes, so the line is 8192 bytes long without its CRLF, the longest
  // accepted. One more "a" makes 8193 and refuses the form.
  const std::string header_8192 = "X-Pad: " + std::string(8192 - 7, 'a');
  // A disposition line that cannot be read costs the part its name but not the form its result; a
  // header line that is too long or a head that never ends refuses the body. One bad parameter
  // voids the line, so name="a"; with nothing after the semicolon gives no name at all. A
  // backslash escapes just a quote or another backslash, hence "\d" keeps its backslash and "\\y"
  // becomes "\y". Of several dispositions, "b" replaces both the name and the file name of "a",
  // while the later lines without a name change nothing.
  const parse_case cases[] = {
      {"no head at all", "--XyZ\r\n\r\nv\r\n" + kClose, ok, {named("", "v")}},
      {"only a Content-Type",
       part("Content-Type: text/plain\r\n", "v") + kClose,
       ok,
       {named("", "v", "", "text/plain")}},
      {"form-data without a name", disposition("form-data"), ok, {named("", "v")}},
      {"a file name without a name",
       disposition("form-data; filename=\"f.wav\""),
       ok,
       {named("", "v")}},
      {"another disposition type", disposition("attachment; name=\"a\""), ok, {named("", "v")}},
      {"header and parameter names in any case",
       part("content-disposition: FORM-DATA; NAME=\"a\"; FileName=\"f\"\r\n"
            "CONTENT-TYPE:  audio/wav \t\r\n",
            "v") +
           kClose,
       ok,
       {named("a", "v", "f", "audio/wav")}},
      {"no blanks", disposition("form-data;name=\"a\";filename=\"f\""), ok, {named("a", "v", "f")}},
      {"parameters in any order",
       disposition("form-data; filename=\"f\"; name=\"a\""),
       ok,
       {named("a", "v", "f")}},
      {"values as tokens",
       disposition("form-data; name=a; filename=f.wav"),
       ok,
       {named("a", "v", "f.wav")}},
      {"other parameters",
       disposition("form-data; x=1; name=\"a\"; size=\"3\""),
       ok,
       {named("a", "v")}},
      {"blanks before a semicolon",
       disposition("form-data ; name=\"a\" ;filename=\"f\""),
       ok,
       {named("a", "v", "f")}},
      {"a semicolon inside quotes",
       disposition("form-data; name=\"a;b\""),
       ok,
       {named("a;b", "v")}},
      {"escaped quotes and backslashes",
       disposition(R"(form-data; name="a\"b"; filename="C:\dir\x\\y\".wav")"),
       ok,
       {named("a\"b", "v", "C:\\dir\\x\\y\".wav")}},
      {"an empty name", disposition("form-data; name=\"\""), ok, {named("", "v")}},
      {"filename* alone",
       disposition("form-data; name=\"file\"; filename*=UTF-8''x%20y.wav"),
       ok,
       {named("file", "v")}},
      {"filename* beside filename",
       disposition("form-data; name=\"file\"; filename*=UTF-8''y.wav; filename=\"x.wav\""),
       ok,
       {named("file", "v", "x.wav")}},
      // Lines that do not count leave the part nameless.
      {"blanks around =", disposition("form-data; name = \"a\""), ok, {named("", "v")}},
      {"a trailing semicolon", disposition("form-data; name=\"a\";"), ok, {named("", "v")}},
      {"an unterminated quote", disposition("form-data; name=\"a"), ok, {named("", "v")}},
      {"a name given twice",
       disposition("form-data; name=\"a\"; name=\"b\""),
       ok,
       {named("", "v")}},
      {"text after a quoted value", disposition("form-data; name=\"a\"\tx"), ok, {named("", "v")}},
      {"an empty value", disposition("form-data; name=\"a\"; filename*="), ok, {named("", "v")}},
      {"a blank before the colon",
       part("Content-Disposition : form-data; name=\"a\"\r\n", "v") + kClose,
       ok,
       {named("", "v")}},
      {"a line feed inside the line",
       part("Content-Disposition: form-data; name=\"a\"\nX: y\r\n", "v") + kClose,
       ok,
       {named("", "v")}},
      {"the later disposition wins",
       part("Content-Disposition: form-data; name=\"a\"; filename=\"f\"\r\n"
            "Content-Disposition: form-data; name=\"b\"\r\n"
            "Content-Disposition: form-data\r\n"
            "Content-Disposition: junk\r\n",
            "v") +
           kClose,
       ok,
       {named("b", "v")}},
      {"unknown headers and lines without a colon",
       part("garbage\r\nContent-Transfer-Encoding: binary\r\nX-Content-Type: a/b\r\n"
            "Content-Disposition: form-data; name=\"a\"\r\n",
            "v") +
           kClose,
       ok,
       {named("a", "v")}},
      {"a header line of the longest length",
       part(header_8192 + "\r\nContent-Disposition: form-data; name=\"a\"\r\n", "v") + kClose,
       ok,
       {named("a", "v")}},
      {"a header line one byte longer", part(header_8192 + "a\r\n", "v") + kClose, malformed, {}},
      {"a long second header line",
       part("Content-Disposition: form-data; name=\"a\"\r\n" + header_8192 + "a\r\n", "v") + kClose,
       malformed,
       {}},
      {"a head of junk without line ends", "--XyZ\r\n" + std::string(100000, 'h'), malformed, {}},
  };
  for (const parse_case& c : cases) expect_parse(c);
}

// The parts f0, f1 and so on, left unclosed so that a test can append kClose or something past the
// cap.
std::string fields(size_t count) {
  std::string body;
  for (size_t i = 0; i < count; ++i) body += field("f" + std::to_string(i), "v");
  return body;
}

// An upload of a megabyte between two fields: the upload's part holds the very buffer the
// body was received into, so that the form costs its size once.
TEST(Multipart, TheUploadTakesTheBodysBuffer) {
  const std::string upload(1 << 20, '\x01');
  // The upload does not stand at the front of the body, yet its content must end up at the
  // buffer's first byte. Its bytes are thus moved down over the head and the field before it.
  std::string body =
      field("language", "en") +
      part("Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n", upload) +
      field("response_format", "text") + kClose;
  const char* buffer = body.data();
  std::vector<form_part> parts;
  ASSERT_EQ(take_multipart(body, kBoundary, parts), ok);
  ASSERT_EQ(parts.size(), 3u);
  // This value lay in the stretch that the upload now covers; had it been copied out after the
  // move, it would read as upload bytes.
  EXPECT_EQ(parts[0].content, "en");
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].content, upload);
  EXPECT_EQ(static_cast<const void*>(parts[1].content.data()), static_cast<const void*>(buffer));
  EXPECT_EQ(parts[2].content, "text");
  EXPECT_TRUE(body.empty());
}

TEST(Multipart, PartsAreCapped) {
  std::vector<form_part> parts;
  EXPECT_EQ(parse_multipart(fields(multipart_max_parts) + kClose, kBoundary, parts), ok);
  ASSERT_EQ(parts.size(), multipart_max_parts);
  // Names count from f0, so f1023 is the 1024th part: exactly the cap is still accepted.
  EXPECT_EQ(parts.back().name, "f1023");

  // Each tail begins a 1025th part. The last two would be malformed after fewer parts, so the
  // expected too_many_parts shows that the cap is checked at the delimiter, before the part's head
  // or content is read.
  const struct {
    const char* label;
    std::string tail;
  } past_the_cap[] = {
      {"one part more", field("last", "v") + kClose},
      {"one part more, cut short", "--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n"},
      {"one delimiter more", "--XyZ\r\n"},
  };
  for (const auto& c : past_the_cap) {
    SCOPED_TRACE(c.label);
    parts = {named("stale", "")};
    EXPECT_EQ(parse_multipart(fields(multipart_max_parts) + c.tail, kBoundary, parts),
              multipart_result::too_many_parts);
    EXPECT_TRUE(parts.empty());
  }
}

// Bodies shaped against parsers that scan a stretch again: these finish at once, or the test's
// time-out fails them.
TEST(Multipart, HostileShapesParseInOnePass) {
  // Two million near-delimiters in one part: a search that starts again from the part's start
  // after each of them would take hours.
  std::string near_misses;
  // Each repeat is 7 bytes, about 14 MiB in all, and differs from the line end and delimiter
  // searched for in its last byte alone.
  for (size_t i = 0; i < (2u << 20); ++i) near_misses += "\r\n--XyQ";
  std::vector<form_part> parts;
  ASSERT_EQ(parse_multipart(field("prompt", near_misses) + kClose, kBoundary, parts), ok);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].content, near_misses);

  // A boundary of dashes amid lines of one dash fewer: every byte is a near candidate.
  const std::string dashes(4000, '-');
  // 4000 lines of a CRLF and 3999 dashes, some 16 MB, against a delimiter of 4002 dashes.
  std::string sea;
  for (size_t i = 0; i < 4000; ++i) sea += "\r\n" + dashes.substr(1);
  // The same lines stand once as preamble and once as content, so both the search for the first
  // delimiter and the search for a part's end meet them. The closing delimiter is the last thing
  // in the body, without a line end.
  const std::string body = sea + "\r\n--" + dashes + "\r\n\r\n" + sea + "\r\n--" + dashes + "--";
  ASSERT_EQ(parse_multipart(body, dashes, parts), ok);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].content, sea);

  // Tiny parts past the cap are refused without reading the rest of the body.
  std::string tiny;
  // The smallest part there is, at 11 bytes: a delimiter line, the empty line of a missing head,
  // and the CRLF after empty content. The form is well formed and closed, so the number of parts
  // is the one reason to refuse it.
  for (size_t i = 0; i < 200000; ++i) tiny += "--XyZ\r\n\r\n\r\n";
  EXPECT_EQ(parse_multipart(tiny + kClose, kBoundary, parts), multipart_result::too_many_parts);
}

TEST(Multipart, BoundaryOfContentType) {
  // The two functions answer separate questions: is_multipart_form looks at the media type alone
  // and stays true where no boundary can be read. Parameters are read as strictly as in a part's
  // disposition: a trailing semicolon, blanks around "=", a second boundary or a parameter without
  // a value voids them all, even beside a good boundary. A semicolon inside quotes separates
  // nothing, so charset="a;boundary=no" does not hide the real boundary after it.
  const struct {
    std::string content_type;
    bool form;             // is_multipart_form
    std::string boundary;  // empty: multipart_boundary is false
  } cases[] = {
      {"multipart/form-data; boundary=XyZ", true, "XyZ"},
      {"multipart/form-data;boundary=XyZ", true, "XyZ"},
      {"multipart/form-data ; boundary=XyZ ", true, "XyZ"},
      {"  multipart/form-data; boundary=XyZ", true, "XyZ"},
      {"Multipart/Form-Data; BOUNDARY=XyZ", true, "XyZ"},
      {"multipart/form-data; Boundary=----WebKitFormBoundary7MA4YWxk", true,
       "----WebKitFormBoundary7MA4YWxk"},
      {"multipart/form-data; boundary=\"XyZ\"", true, "XyZ"},
      {"multipart/form-data; boundary=\"a b:c\"", true, "a b:c"},
      {R"(multipart/form-data; boundary="a\"b\\c\d")", true, R"(a"b\c\d)"},
      {"multipart/form-data; boundary=XyZ; charset=utf-8", true, "XyZ"},
      {"multipart/form-data; boundary=\"XyZ\"; charset=utf-8", true, "XyZ"},
      {"multipart/form-data; charset=\"a;boundary=no\"; boundary=XyZ", true, "XyZ"},
      {"multipart/form-data; boundary=" + std::string(5000, 'b'), true, std::string(5000, 'b')},
      {"multipart/form-data", true, ""},
      {"multipart/form-data;", true, ""},
      {"multipart/form-data; boundary=", true, ""},
      {"multipart/form-data; boundary=\"\"", true, ""},
      {"multipart/form-data; boundary = XyZ", true, ""},
      {"multipart/form-data; boundary=XyZ;", true, ""},
      {"multipart/form-data; boundary=\"XyZ", true, ""},
      {"multipart/form-data; boundary=\"XyZ\"x", true, ""},
      {"multipart/form-data; boundary=a b", true, ""},
      {"multipart/form-data; boundary=a; boundary=b", true, ""},
      {"multipart/form-data; xboundary=XyZ", true, ""},
      {"multipart/form-data; junk; boundary=XyZ", true, ""},
      {"multipart/form-data; boundary=\"a\rb\"", true, ""},
      {"multipart/form-dataX; boundary=XyZ", false, ""},
      {"multipart/mixed; boundary=XyZ", false, ""},
      {"application/x-www-form-urlencoded", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    // Shortened because one of the cases is over 5000 bytes long.
    SCOPED_TRACE(c.content_type.substr(0, 80));
    EXPECT_EQ(is_multipart_form(c.content_type), c.form);
    // Preset so that the last check also covers the failures: the boundary must come back empty
    // then, not keep what the caller had in it.
    std::string boundary = "stale";
    const bool found = multipart_boundary(c.content_type, boundary);
    EXPECT_EQ(found, !c.boundary.empty());
    EXPECT_EQ(boundary, c.boundary);
  }
}

}  // namespace
