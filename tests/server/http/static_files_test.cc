// The public folder on files of the test's own: which request paths name a file in it (and
// which climb out of it, by their path or through a link), the content type each file is
// answered with, and the byte ranges a client may ask for, within what keeps an answer no
// larger than its file.
#include "server/http/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_files.h"

namespace {

// scratch/public is the public folder; scratch/secret.txt lies beside it, where a path that
// climbs out of the folder would reach.
struct public_folder {
  std::string scratch;
  std::string folder;

  public_folder() {
    scratch = make_temp_dir("velmora-public-");
    folder = scratch + "/public";
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_EQ(mkdir((folder + "/sub").c_str(), 0700), 0);
    EXPECT_EQ(mkdir((folder + "/dir").c_str(), 0700), 0);
    EXPECT_TRUE(write_file(folder + "/index.html", "root page"));
    EXPECT_TRUE(write_file(folder + "/a.txt", "a text"));
    EXPECT_TRUE(write_file(folder + "/sub/index.html", "sub page"));
    EXPECT_TRUE(write_file(folder + "/sub/b.css", "b style"));
    EXPECT_TRUE(write_file(scratch + "/secret.txt", "secret"));
  }
  ~public_folder() { remove_tree(scratch); }
};

TEST(StaticFiles, OnlyPathsThatStayInsideTheFolderNameItsFiles) {
  public_folder files;
  ASSERT_FALSE(files.scratch.empty());
  const struct {
    std::string path;
    const char* content;  // of the file it names; null: it names none
  } cases[] = {
      {"/", "root page"},  // a folder's index.html
      {"/index.html", "root page"},
      {"/a.txt", "a text"},
      {"/sub/", "sub page"},
      {"/sub/b.css", "b style"},
      {"/./a.txt", "a text"},
      {"/sub/./b.css", "b style"},
      {"//a.txt", "a text"},
      {"/sub/../a.txt", "a text"},  // ".." that stays inside
      {"/sub/../", "root page"},
      {"/sub/../sub/b.css", "b style"},
      {"/../secret.txt", nullptr},  // climbs out, to a file that is there
      {"/sub/../../secret.txt", nullptr},
      {"/./../secret.txt", nullptr},
      {"/..", nullptr},
      {"/../public/a.txt", nullptr},  // out and back in is out all the same
      {"/dir", nullptr},              // a folder is no file
      {"/dir/", nullptr},             // and one without index.html names none
      {"/sub", nullptr},
      {"/missing.txt", nullptr},
      {"/a.txt/", nullptr},
      {"a.txt", nullptr},  // not a path from the root
      {"", nullptr},
      {std::string("/a.txt\0.png", 11), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.path + "'");
    std::string file_path = "untouched";
    const bool found = find_public_file(files.folder, c.path, file_path);
    EXPECT_EQ(found, c.content != nullptr);
    if (c.content == nullptr) {
      EXPECT_EQ(file_path, "untouched");
      continue;
    }
    EXPECT_EQ(file_path.rfind(files.folder + "/", 0), 0u) << file_path;
    EXPECT_EQ(read_file(file_path), c.content);
  }
  // Without a public folder nothing is served.
  std::string file_path;
  EXPECT_FALSE(find_public_file("", "/a.txt", file_path));
}

// A link in the folder is followed where it stays inside the folder's real path, and names
// nothing where it leads out, to a file or through a folder, by an absolute or a relative path.
// Only where a file really lies counts: out through a link and back in is in.
TEST(StaticFiles, LinksAreFollowedOnlyToFilesInsideTheFolder) {
  public_folder files;
  ASSERT_FALSE(files.scratch.empty());
  const struct {
    const char* link;    // made in the folder
    std::string target;  // what it points at
  } links[] = {
      {"out.txt", files.scratch + "/secret.txt"},
      {"up.txt", "../secret.txt"},
      {"out", files.scratch},
      {"root", "/"},
      {"in.txt", files.folder + "/a.txt"},
      {"near.css", "sub/b.css"},
      {"inner", "sub"},
      {"dangling.txt", "missing.txt"},
      {"sub/back.txt", "../a.txt"},
  };
  for (const auto& l : links) {
    ASSERT_EQ(symlink(l.target.c_str(), (files.folder + "/" + l.link).c_str()), 0) << l.link;
  }
  // The folder itself may be named through a link: what counts is where it really is.
  const std::string folder_link = files.scratch + "/public-link";
  ASSERT_EQ(symlink(files.folder.c_str(), folder_link.c_str()), 0);
  const struct {
    const char* path;
    const char* content;  // null: it names nothing
  } cases[] = {
      {"/out.txt", nullptr},           {"/up.txt", nullptr},
      {"/out/secret.txt", nullptr},    {"/out/public/a.txt", "a text"},
      {"/root/etc/hostname", nullptr}, {"/dangling.txt", nullptr},
      {"/in.txt", "a text"},           {"/near.css", "b style"},
      {"/inner/b.css", "b style"},     {"/inner/", "sub page"},
      {"/sub/back.txt", "a text"},
  };
  for (const std::string& folder : {files.folder, folder_link}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(folder + " " + c.path);
      std::string file_path = "untouched";
      EXPECT_EQ(find_public_file(folder, c.path, file_path), c.content != nullptr);
      if (c.content != nullptr) {
        EXPECT_EQ(read_file(file_path), c.content);
      } else {
        EXPECT_EQ(file_path, "untouched");
      }
    }
  }
}

http_request get_with_range(const std::string& range) {
  http_request request;
  request.method = "GET";
  if (!range.empty()) request.headers.push_back({"Range", range});
  return request;
}

TEST(StaticFiles, ContentTypesFollowTheExtension) {
  public_folder files;
  ASSERT_FALSE(files.scratch.empty());
  const struct {
    const char* name;
    const char* content_type;
  } cases[] = {
      {"page.html", "text/html"},
      {"page.htm", "text/html"},
      {"style.css", "text/css"},
      {"app.js", "text/javascript"},
      {"app.mjs", "text/javascript"},
      {"data.json", "application/json"},
      {"notes.txt", "text/plain"},
      {"captions.vtt", "text/vtt"},
      {"logo.svg", "image/svg+xml"},
      {"photo.jpeg", "image/jpeg"},
      {"icon.png", "image/png"},
      {"speech.wav", "audio/wave"},
      {"engine.wasm", "application/wasm"},
      {"archive.tar.gz", "application/gzip"},  // the last extension counts
      {"model.bin", "text/plain"},             // not known
      {"README", "text/plain"},                // none
      {"v1.2/README", "text/plain"},           // a dot in a folder's name is no extension
      {".hidden", "text/plain"},
  };
  ASSERT_EQ(mkdir((files.folder + "/v1.2").c_str(), 0700), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = files.folder + "/" + c.name;
    ASSERT_TRUE(write_file(path, std::string("content of ") + c.name));
    http_answer answer;
    ASSERT_TRUE(answer_public_file(get_with_range(""), path, answer));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, c.content_type);
    EXPECT_EQ(answer.body, std::string("content of ") + c.name);
    EXPECT_EQ(answer_header(answer, "Accept-Ranges"), "bytes");
  }
  http_answer answer;
  EXPECT_FALSE(answer_public_file(get_with_range(""), files.folder + "/missing.txt", answer));
}

TEST(StaticFiles, RangesAnswerTheBytesAskedFor) {
  public_folder files;
  ASSERT_FALSE(files.scratch.empty());
  const std::string path = files.folder + "/digits.txt";
  const std::string content = "0123456789";  // 10 bytes
  ASSERT_TRUE(write_file(path, content));
  const struct {
    const char* range;
    int status;
    const char* content_range;  // one range: its Content-Range
    const char* body;           // one range: the bytes
  } cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=4-4", 206, "bytes 4-4/10", "4"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},  // the last three
      {"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},  // cut at the end
      {"bytes=9-9", 206, "bytes 9-9/10", "9"},
      {"bytes=10-", 416, "", ""},  // starts past the end
      {"bytes=10-12", 416, "", ""},
      {"bytes=100-200", 416, "", ""},
      {"bytes=3-1", 416, "", ""},
      {"bytes=-0", 416, "", ""},
      {"bytes=x-3", 416, "", ""},
      {"bytes=", 416, "", ""},
      {"items=0-3", 416, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    http_answer answer;
    ASSERT_TRUE(answer_public_file(get_with_range(c.range), path, answer));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer_header(answer, "Content-Range"), c.content_range);
    EXPECT_EQ(answer.body, c.body);
    if (c.status == 206) {
      EXPECT_EQ(answer.content_type, "text/plain");
    }
  }
}

TEST(StaticFiles, SeveralRangesAnswerAMultipartBody) {
  public_folder files;
  ASSERT_FALSE(files.scratch.empty());
  const std::string path = files.folder + "/digits.css";
  ASSERT_TRUE(write_file(path, "0123456789"));
  http_answer answer;
  ASSERT_TRUE(answer_public_file(get_with_range("bytes=0-1, 4-5,-2"), path, answer));
  EXPECT_EQ(answer.status, 206);
  const std::string lead = "multipart/byteranges; boundary=";
  ASSERT_EQ(answer.content_type.rfind(lead, 0), 0u) << answer.content_type;
  const std::string boundary = answer.content_type.substr(lead.size());
  ASSERT_FALSE(boundary.empty());
  EXPECT_EQ(answer.body.find(boundary), 2u) << "the boundary is the one the type names";
  const auto part = [&](const std::string& range, const std::string& bytes) {
    return "--" + boundary + "\r\nContent-Type: text/css\r\nContent-Range: bytes " + range +
           "/10\r\n\r\n" + bytes + "\r\n";
  };
  EXPECT_EQ(answer.body,
            part("0-1", "01") + part("4-5", "45") + part("8-9", "89") + "--" + boundary + "--\r\n");
  EXPECT_FALSE(answer_has_header(answer, "Content-Range"));

  // One range that cannot be satisfied spoils the list.
  http_answer spoiled;
  ASSERT_TRUE(answer_public_file(get_with_range("bytes=0-1,20-30"), path, spoiled));
  EXPECT_EQ(spoiled.status, 416);
}

// A header of a few kilobytes could ask for the same megabyte hundreds of times: ranges that
// share a byte, or more of them than max_ranges, get the whole file once instead, and no answer
// is larger than the file and a part head per range.
TEST(StaticFiles, ManyOrOverlappingRangesGetTheWholeFile) {
  public_folder files;
  ASSERT_FALSE(files.scratch.empty());
  const std::string path = files.folder + "/large.bin";
  std::string content(1 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(write_file(path, content));
  const auto list = [](const std::string& range, size_t times) {
    std::string header = "bytes=";
    for (size_t i = 0; i < times; ++i) header += (i == 0 ? "" : ",") + range;
    return header;
  };
  std::string disjoint_16 = "bytes=";
  std::string disjoint_17 = "bytes=";
  for (size_t i = 0; i < 17; ++i) {
    const std::string range = std::to_string(i * 1000) + "-" + std::to_string(i * 1000 + 99);
    if (i < 16) disjoint_16 += (i == 0 ? "" : ",") + range;
    disjoint_17 += (i == 0 ? "" : ",") + range;
  }
  const struct {
    const char* name;
    std::string range;
    int status;
    size_t parts;  // of a multipart answer; 0 for one body
  } cases[] = {
      {"the whole file 600 times", list("0-", 600), 200, 0},
      {"the last byte 600 times", list("-1", 600), 200, 0},
      {"the same range twice", "bytes=0-99,0-99", 200, 0},
      {"overlapping by one byte", "bytes=0-100,100-200", 200, 0},
      {"one inside another, out of order", "bytes=500-600,0-1000", 200, 0},
      {"a suffix over a range", "bytes=1048000-1048100,-1000", 200, 0},
      {"17 ranges", disjoint_17, 200, 0},
      {"17 ranges, one past the end", disjoint_17 + ",2000000-", 200, 0},
      {"16 ranges", disjoint_16, 206, 16},
      {"adjacent ranges", "bytes=0-99,100-199", 206, 2},
      {"out of order", "bytes=200-299,0-99", 206, 2},
      {"one past the end among few", "bytes=0-1,2000000-", 416, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_answer answer;
    ASSERT_TRUE(answer_public_file(get_with_range(c.range), path, answer));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_LE(answer.body.size(), content.size() + max_ranges * 200);
    if (c.status == 200) {
      EXPECT_TRUE(answer.body == content) << answer.body.size() << " bytes";
      EXPECT_EQ(answer_header(answer, "Accept-Ranges"), "bytes");
    } else if (c.parts > 0) {
      const std::string lead = "multipart/byteranges; boundary=";
      ASSERT_EQ(answer.content_type.rfind(lead, 0), 0u) << answer.content_type;
      const std::string boundary = "--" + answer.content_type.substr(lead.size()) + "\r\n";
      size_t parts = 0;
      for (size_t at = answer.body.find(boundary); at != std::string::npos;
           at = answer.body.find(boundary, at + 1)) {
        ++parts;
      }
      EXPECT_EQ(parts, c.parts);
    }
  }
}

}  // namespace
