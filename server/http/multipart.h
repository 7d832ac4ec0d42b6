// The multipart/form-data bodies of the endpoints: the boundary from the request's
// Content-Type, and the body cut into form parts.
//
// What a well-formed body looks like here:
//   [preamble CRLF] --B [blanks] CRLF  head CRLF  content  CRLF --B [blanks] CRLF  head ...
//   CRLF --B-- [blanks] [CRLF epilogue]
// where B is the boundary and each head is zero or more header lines, each ended by CRLF.
//
// Body rules:
// - Line ends are CRLF. A body written with bare line feeds has no delimiter and is malformed.
// - The first delimiter line starts the body or follows a CRLF; whatever comes before it is
//   preamble and is skipped, including lines that only look like delimiters ("--B--", "--Bx").
//   A body with no delimiter line at all, or with only the closing one, is malformed.
// - A delimiter may be followed by blanks (spaces, tabs) before its CRLF. After the closing
//   delimiter "--B--" come blanks, then the end of the body or a CRLF and an epilogue, which is
//   skipped, parts and all. Anything else after a delimiter ("--Bx" inside a part's content,
//   "--B--x") is malformed: the boundary must not occur in the content.
// - A part's content runs to the next CRLF--B; it may hold anything else, "--B" not at a line
//   start and lone CR or LF included, and may be empty.
// - A part's head ends at its first empty line. A head that never ends, a part whose content
//   never meets a delimiter, and a last part without the closing delimiter are malformed.
// - A header line longer than multipart_max_header_line bytes is malformed.
// - Header names are matched without regard to case, and a colon must follow the name at once.
//   "Content-Type:" gives the part's content_type, without surrounding blanks. A
//   "Content-Disposition:" line counts when its type is "form-data" (any case) and it has a
//   "name" parameter: it gives the part's name and its filename (empty when it names none).
//   Parameters come in any order, separated by ";" with blanks around it allowed, each a
//   token=value with no blanks around "=", the value a token or a quoted string (a token:
//   letters, digits, !#$%&'*+-.^_`|~ and bytes past ASCII). Their names are matched without
//   regard to case; others than name and filename are ignored, and so is "filename*="
//   (multipart forms must not use it; filename alone names the file). In a quoted value \"
//   stands for " and \\ for \; any other backslash is kept, as some clients send Windows paths.
// - Header lines that do not count are ignored: unknown headers, lines without a colon,
//   dispositions of another type or without a name, with name or filename twice, with a ";"
//   that no parameter follows, an unquoted value that is no token, an unterminated quote, or
//   anything but ";" after a quoted value (a stray quote inside a file name). Of two lines that
//   count the later one wins. A part without a Content-Disposition that counts has an empty
//   name, which no handler looks up.
// - At most multipart_max_parts parts; the body that starts one more is refused as
//   too_many_parts, whatever follows.
// Values of any size are fine: the parse is linear in the body's size, and the content of each
// part is the one copy made of the body's bytes.
#ifndef VELMORA_SERVER_HTTP_MULTIPART_H_
#define VELMORA_SERVER_HTTP_MULTIPART_H_

#include <cstddef>
#include <string>
#include <vector>

#include "server/http/request.h"

// The most parts a form may have.
constexpr size_t multipart_max_parts = 1024;
// The longest header line in a part's head, in bytes, without its CRLF.
constexpr size_t multipart_max_header_line = 8192;

// What became of a body. Both failures are answered 400 "Invalid request".
enum class multipart_result {
  ok,
  malformed,       // not a form by the rules above
  too_many_parts,  // more than multipart_max_parts parts
};

// Whether a Content-Type value names a multipart form: its media type, after any leading
// blanks, is "multipart/form-data" in any case, followed by the end, a blank or ";".
// Requests of another type (or none) keep their body as it came and have no parts.
bool is_multipart_form(const std::string& content_type);

// The boundary of a multipart form's Content-Type value, such as
// `multipart/form-data; boundary=abc` or `multipart/form-data; charset=x; boundary="a b"`.
// The parameter name is matched without regard to case; the value is a token or a quoted
// string (\" and \\ stand for the character they escape), of any length.
// False, and boundary empty, when the value is no multipart form, when its parameter list is
// malformed (a parameter without "=", blanks around "=", a ";" with no parameter after it, an
// unterminated quote), when boundary is missing, given twice or empty, or holds a CR or LF.
// Such a request is answered 400 "Invalid request".
bool multipart_boundary(const std::string& content_type, std::string& boundary);

// Cuts body into parts, in the order sent, by the rules at the top of this file. parts is
// replaced: on ok it holds every part, on failure it is empty. An empty boundary, or one that
// holds a CR or LF, is malformed.
multipart_result parse_multipart(const std::string& body, const std::string& boundary,
                                 std::vector<form_part>& parts);

// parse_multipart, taking body's bytes rather than copying them: the largest part's content
// takes over body's buffer, its bytes moved to the front of it, so that an upload is held once
// and not beside a copy of itself; the other parts (the form's fields) are copied out first.
// body is left empty on ok, and as it was on failure.
multipart_result take_multipart(std::string& body, const std::string& boundary,
                                std::vector<form_part>& parts);

#endif  // VELMORA_SERVER_HTTP_MULTIPART_H_
