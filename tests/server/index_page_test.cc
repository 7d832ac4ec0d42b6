// The page text: its examples carry the port, and nothing else changes with it.
#include "server/index_page.h"

#include <gtest/gtest.h>

// Builds the page for two ports and compares the text exactly. The page for port 9000 is checked
// at its head, at both curl examples and at its tail, and then serves as the reference for a
// second page built for port 80.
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
  // Equality here covers the parts of the page that no check above quotes.
  EXPECT_EQ(other, page);
  // Empty lines hold no blanks.
  EXPECT_EQ(page.find("\n \n"), std::string::npos);
  EXPECT_EQ(page.find("\n    \n"), std::string::npos);
}
