// The page text: its examples carry the port and the served paths, and nothing else changes
// with them.
#include "server/handlers/index_page.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

TEST(IndexPage, ExamplesCarryThePortOnly) {
  const std::string page = build_index_page(9000);
  EXPECT_EQ(page.rfind("\n    <html>\n    <head>\n        <title>Velmora Server</title>\n", 0), 0u);
  EXPECT_NE(page.find("\n    curl 127.0.0.1:9000/inference \\\n"
                      "    -H \"Content-Type: multipart/form-data\" \\\n"
                      "    -F file=\"@&lt;file-path&gt;\" \\\n"
                      "    -F temperature=\"0.0\" \\\n"
                      "    -F temperature_inc=\"0.2\" \\\n"
                      "    -F response_format=\"json\"\n"),
            std::string::npos);
  EXPECT_NE(page.find("\n    curl 127.0.0.1:9000/load \\\n"
                      "    -H \"Content-Type: multipart/form-data\" \\\n"
                      "    -F model=\"&lt;path-to-model-file&gt;\"\n"),
            std::string::npos);
  const std::string end = "\n    </body>\n    </html>\n    ";
  EXPECT_EQ(page.substr(page.size() - end.size()), end);
  // Only the port differs between two pages.
  std::string other = build_index_page(80);
  for (size_t at; (at = other.find("127.0.0.1:80/")) != std::string::npos;) {
    other.replace(at, 13, "127.0.0.1:9000/");
  }
  EXPECT_EQ(other, page);
  // Empty lines hold no blanks.
  EXPECT_EQ(page.find("\n \n"), std::string::npos);
  EXPECT_EQ(page.find("\n    \n"), std::string::npos);
}

TEST(IndexPage, FormAndExamplesUseTheServedPaths) {
  const std::string page = build_index_page(9000, "/v1", "/audio/transcriptions");
  for (const char* part : {
           "\n        <h2>/v1/audio/transcriptions</h2>\n        <pre>\n"
           "    curl 127.0.0.1:9000/v1/audio/transcriptions \\\n",
           "\n        <h2>/v1/load</h2>\n        <pre>\n    curl 127.0.0.1:9000/v1/load \\\n",
           "\n            <form action=\"/v1/audio/transcriptions\" method=\"POST\" "
           "enctype=\"multipart/form-data\">\n",
           "\n        <h2>/v1/live</h2>\n",
           "<button type=\"button\" id=\"mic\" data-path=\"/v1/live\">",
       }) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(page.find("/inference"), std::string::npos);
  // Apart from the paths, the page is the default one.
  std::string other = page;
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"/v1/audio/transcriptions", "/inference"},
        {"/v1/load", "/load"},
        {"/v1/live", "/live"}}) {
    for (size_t at; (at = other.find(from)) != std::string::npos;)
      other.replace(at, from.size(), to);
  }
  EXPECT_EQ(other, build_index_page(9000));
  // The inference path alone moves the form and its example, not the reload route.
  const std::string asr = build_index_page(9000, "", "/asr");
  EXPECT_NE(asr.find("<form action=\"/asr\""), std::string::npos);
  EXPECT_NE(asr.find("curl 127.0.0.1:9000/load \\\n"), std::string::npos);
  // Paths are shown as text and cannot end the attribute or open an element.
  const std::string odd = build_index_page(9000, "/a&b", "/\"><i>");
  EXPECT_NE(odd.find("<form action=\"/a&amp;b/&quot;&gt;&lt;i&gt;\" method="), std::string::npos);
  EXPECT_NE(odd.find("data-path=\"/a&amp;b/live\">"), std::string::npos);
  EXPECT_EQ(odd.find("<i>"), std::string::npos);
  // A mark written in a path is not filled in.
  EXPECT_NE(build_index_page(9000, "/${port}").find("curl 127.0.0.1:9000/${port}/load"),
            std::string::npos);
}

TEST(IndexPage, ExpressionPathsShowAndPostToAPathTheyMatch) {
  // Each page is that of the plain paths given beside the expressions.
  struct page_case {
    std::string request_path;
    std::string inference_path;
    std::string plain_request_path;
    std::string plain_inference_path;
  };
  const page_case cases[] = {
      {"/v[0-9]+", "/audio/(transcriptions|translations)", "/v0", "/audio/transcriptions"},
      {"/v1/:model", "/(?:asr|inference)", "/v1/:model", "/asr"},
      {"^/api", "/inference$", "/api", "/inference"},
  };
  for (const page_case& c : cases) {
    EXPECT_EQ(build_index_page(9000, c.request_path, c.inference_path),
              build_index_page(9000, c.plain_request_path, c.plain_inference_path))
        << c.request_path << c.inference_path;
  }
  // An inference path without a plain instance is shown as it is, and the form posts to the
  // default route under the request path's instance, or under none when that has none either.
  const std::string lookahead = build_index_page(9000, "/v[0-9]+", "/(?=a)asr");
  EXPECT_NE(lookahead.find("<h2>/v[0-9]+/(?=a)asr</h2>"), std::string::npos);
  EXPECT_NE(lookahead.find("curl 127.0.0.1:9000/v[0-9]+/(?=a)asr \\\n"), std::string::npos);
  EXPECT_NE(lookahead.find("<form action=\"/v0/inference\" method="), std::string::npos);
  EXPECT_NE(lookahead.find("curl 127.0.0.1:9000/v0/load \\\n"), std::string::npos);
  EXPECT_NE(lookahead.find("data-path=\"/v0/live\">"), std::string::npos);
  const std::string marked = build_index_page(9000, "/${port}");
  EXPECT_NE(marked.find("<h2>/${port}/inference</h2>"), std::string::npos);
  EXPECT_NE(marked.find("<form action=\"/inference\" method="), std::string::npos);
  EXPECT_NE(marked.find("<h2>/${port}/live</h2>"), std::string::npos);
  EXPECT_NE(marked.find("data-path=\"/live\">"), std::string::npos);
}
