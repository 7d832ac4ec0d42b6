// The access key and the origin rule on request heads built in the test and routed by the
// server's own route table: which requests need the key, how the key is read, sent and compared,
// which origins count as the server's own, and what a refusal answers and logs.
#include "server/http/access_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/records/route_names.h"
#include "server/startup/server_routes.h"
#include "tests/support/output_capture.h"
#include "tests/support/temp_files.h"

namespace {

// A request head as the transport hands it on: its route is what the server's route table,
// built from server, matched for it.
http_request request_of(const std::string& method, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const server_settings& server = {}) {
  http_request request;
  request.method = method;
  request.path = path;
  request.target = path;
  request.remote_addr = "127.0.0.1";
  for (const auto& [name, value] : headers) request.headers.push_back({name, value});
  service_state state;
  state.server = server;
  const std::string page;
  route_table table;
  std::string error;
  EXPECT_TRUE(build_route_table(state, page, table, error)) << error;
  if (const compiled_route* matched = match_route(table, method, path)) {
    request.route = matched->spec.policy;
  }
  return request;
}

TEST(AccessRules, KeysMatchOnlyWhenEqual) {
  const std::string key = "s3cret-Key_0";
  const struct {
    std::string given;
    bool match;
  } cases[] = {
      {"s3cret-Key_0", true},
      {"s3cret-Key_1", false},   // last byte
      {"t3cret-Key_0", false},   // first byte
      {"s3cret-Key_", false},    // a prefix
      {"s3cret-Key_00", false},  // longer
      {"S3CRET-KEY_0", false},   // case counts
      {"", false},
      {std::string("s3cret-Key_0\0", 13), false},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_match(key, c.given), c.match) << c.given;
}

TEST(AccessRules, BearerTokenFromTheAuthorizationHeader) {
  const struct {
    const char* header;  // null: no Authorization header
    const char* token;
  } cases[] = {
      {"Bearer abc.DEF-123", "abc.DEF-123"},
      {"bearer abc", "abc"},
      {"BEARER   abc  ", "abc"},
      {" Bearer abc", "abc"},
      {"Basic YWxhZGRpbjpvcGVuc2VzYW1l", ""},
      {"Bearerabc", ""},
      {"Bearer", ""},
      {"Bearer   ", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    http_request request = request_of("POST", "/inference");
    if (c.header) request.headers.push_back({"Authorization", c.header});
    EXPECT_EQ(bearer_token(request), c.token) << (c.header ? c.header : "(none)");
  }
}

TEST(AccessRules, AReloadMustBeAddressedToANameOfThisServer) {
  const struct {
    const char* listen;
    std::vector<std::string> allowed;
    const char* host;
    bool ours;
  } cases[] = {
      {"127.0.0.1", {}, "127.0.0.1:8080", true},
      {"127.0.0.1", {}, "localhost:8080", true},
      {"127.0.0.1", {}, "LocalHost", true},
      {"127.0.0.1", {}, "127.0.0.2:8080", true},
      {"127.0.0.1", {}, "[::1]:8080", true},
      {"127.0.0.1", {}, "evil.example:8080", false},
      {"127.0.0.1", {}, "10.0.0.5:8080", false},
      {"127.0.0.1", {}, "", false},
      {"127.0.0.1", {}, "127.0.0.1:port", false},
      {"127.0.0.1", {"speech.lan"}, "Speech.LAN:8080", true},
      {"127.0.0.1", {"speech.lan"}, "speech.lan.evil.example", false},
      {"10.0.0.5", {}, "10.0.0.5:80", true},
      {"10.0.0.5", {}, "localhost", false},
      {"0.0.0.0", {}, "192.168.1.7:8080", true},
      {"0.0.0.0", {}, "localhost", true},
      {"0.0.0.0", {}, "evil.example", false},
      {"::", {}, "[fe80::1]:8080", true},
      {"speech.lan", {}, "speech.lan:8080", true},
      {"speech.lan", {}, "evil.example", false},
  };
  for (const auto& c : cases) {
    access_policy policy;
    policy.listen_host = c.listen;
    policy.allowed_hosts = c.allowed;
    EXPECT_EQ(host_is_ours(c.host, policy), c.ours) << c.listen << " " << c.host;
  }
}

TEST(AccessRules, ABrowsersWebSocketOffersTheKeyAsASubprotocol) {
  const struct {
    const char* upgrade;                 // the Upgrade header; null: none
    std::vector<const char*> protocols;  // Sec-WebSocket-Protocol headers
    const char* key;
  } cases[] = {
      {"websocket", {"velmora-live, bearer.abc-123"}, "abc-123"},
      {"WebSocket", {"velmora-live", "Bearer.abc"}, "abc"},
      {"websocket", {" bearer.k1 ,velmora-live"}, "k1"},
      {"websocket", {"velmora-live"}, ""},
      {"websocket", {"bearer."}, ""},
      {"websocket", {}, ""},
      {nullptr, {"bearer.abc"}, ""},  // no upgrade: a plain request's header is no key
  };
  for (const auto& c : cases) {
    http_request request = request_of("GET", "/live");
    if (c.upgrade) request.headers.push_back({"Upgrade", c.upgrade});
    for (const char* p : c.protocols) request.headers.push_back({"Sec-WebSocket-Protocol", p});
    EXPECT_EQ(subprotocol_key(request), c.key) << (c.protocols.empty() ? "" : c.protocols[0]);
  }

  // The key offered that way opens a route whose policy takes it so (the live route); a wrong
  // one is refused as a wrong key. Any other route takes the key as a header only: there the
  // subprotocol is no key at all.
  access_policy policy;
  policy.api_key = "abc-123";
  const struct {
    std::string offered;
    bool by_subprotocol;
    int status;
    const char* reason;
  } keyed[] = {
      {"velmora-live, bearer.abc-123", true, 0, ""},
      {"velmora-live, bearer.abc-12", true, 401, R"({"error":"wrong API key"})"},
      {"velmora-live, bearer.abc-123", false, 401, R"({"error":"missing API key"})"},
  };
  for (const auto& c : keyed) {
    http_request request = request_of(
        "GET", "/live", {{"Upgrade", "websocket"}, {"Sec-WebSocket-Protocol", c.offered}});
    request.route.key_by_subprotocol = c.by_subprotocol;
    http_answer answer;
    bool refused = false;
    captured_output(stderr, [&] { refused = check_request_head(request, answer, policy); });
    EXPECT_EQ(refused, c.status != 0) << c.offered << " " << c.by_subprotocol;
    if (c.status != 0) {
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, c.reason);
    }
  }
}

TEST(AccessRules, OnlyThePageHealthAndPreflightsGoWithoutAKey) {
  server_settings plain;
  server_settings prefixed;
  prefixed.request_path = "/v1";
  // Routes are patterns: the page of any tenant goes without a key, as its route serves it.
  server_settings tenants;
  tenants.request_path = "/:tenant";
  server_settings versions;
  versions.request_path = "/v[0-9]+";
  const struct {
    const server_settings* server;
    const char* method;
    const char* path;
    bool needs_key;
  } cases[] = {
      {&plain, "GET", "/", false},
      {&plain, "HEAD", "/", false},
      {&plain, "GET", "/health", false},
      {&plain, "HEAD", "/health", false},
      {&plain, "OPTIONS", "/inference", false},
      {&plain, "OPTIONS", "/anything", false},
      {&plain, "POST", "/inference", true},
      {&plain, "POST", "/load", true},
      {&plain, "POST", "/", true},
      {&plain, "POST", "/health", true},
      {&plain, "GET", "/index.html", true},  // static files are no exception
      {&plain, "GET", "/health/", true},
      {&plain, "DELETE", "/", true},
      {&prefixed, "GET", "/v1/", false},
      {&prefixed, "GET", "/v1/health", false},
      {&prefixed, "GET", "/", true},  // not the page when routes live under /v1
      {&prefixed, "GET", "/health", true},
      {&tenants, "GET", "/acme/", false},
      {&tenants, "GET", "/acme/health", false},
      {&tenants, "GET", "/:tenant/", false},
      {&tenants, "GET", "/acme/static.txt", true},
      {&tenants, "GET", "/a/b/", true},
      {&tenants, "GET", "/", true},
      {&versions, "GET", "/v2/health", false},
      {&versions, "GET", "/v/health", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needs_api_key(request_of(c.method, c.path, {}, *c.server)), c.needs_key)
        << c.method << " " << c.path << " under '" << c.server->request_path << "'";
  }

  // The route the table matched decides, by the policy the server gave it, not the path as sent.
  service_state state;
  const std::string page;
  route_table table;
  std::string error;
  ASSERT_TRUE(build_route_table(state, page, table, error)) << error;
  const auto policy_of = [&table](const char* label) {
    for (const compiled_route& r : table.routes) {
      if (label != nullptr && r.spec.policy.label == label) return r.spec.policy;
    }
    return route_policy{};  // what no route serves
  };
  const struct {
    const char* method;
    const char* route;  // null: none
    bool needs_key;
  } by_route[] = {
      {"GET", route_page, false},      {"HEAD", route_health, false}, {"GET", nullptr, true},
      {"GET", route_inference, true},  {"OPTIONS", nullptr, false},   {"POST", route_page, true},
      {"POST", route_inference, true}, {"POST", route_reload, true},
  };
  for (const auto& c : by_route) {
    http_request request;
    request.method = c.method;
    request.path = "/";
    request.route = policy_of(c.route);
    EXPECT_EQ(needs_api_key(request), c.needs_key)
        << c.method << " of route " << (c.route == nullptr ? "none" : c.route);
  }
}

TEST(AccessRules, SameOriginComparesSchemeHostAndPort) {
  const struct {
    const char* origin;
    const char* host;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"HTTP://LocalHost:8080", "localhost:8080", true},
      {"http://example.org", "example.org:80", true},
      {"http://example.org:80", "example.org", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
      {"http://localhost:8080", "127.0.0.1:8080", false},
      {"https://127.0.0.1:8080", "127.0.0.1:8080", false},
      {"https://example.org", "example.org", false},
      {"http://127.0.0.1:8080.evil.example", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080@evil.example", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080/", "127.0.0.1:8080", false},
      {"http://[::1]:8080", "[::2]:8080", false},
      {"null", "127.0.0.1:8080", false},
      {"", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080", "", false},
      {"http://:8080", ":8080", false},
      {"http://127.0.0.1:x", "127.0.0.1:x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(c.origin, c.host), c.same) << c.origin << " at " << c.host;
  }
}

TEST(AccessRules, KeyFileGivesItsFirstLine) {
  const std::string dir = make_temp_dir("velmora-key-");
  ASSERT_FALSE(dir.empty());
  const struct {
    const char* content;
    bool ok;
    const char* key;
  } cases[] = {
      {"k3y\n", true, "k3y"},
      {"k3y", true, "k3y"},
      {"k3y\r\nsecond line\n", true, "k3y"},
      // Blanks around it go, as from the key a request sends; those inside stay.
      {" spaced key \n", true, "spaced key"},
      {"spacekey \n", true, "spacekey"},
      {"\tk3y\t\r\n", true, "k3y"},
      {"\nk3y\n", false, ""},
      {" \t \nk3y\n", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(dir + "/key", c.content));
    std::string key, reason;
    EXPECT_EQ(read_api_key(dir + "/key", key, reason), c.ok) << c.content;
    if (c.ok) {
      EXPECT_EQ(key, c.key);
    } else {
      EXPECT_NE(reason.find(dir + "/key"), std::string::npos) << reason;
    }
  }
  std::string key, reason;
  EXPECT_FALSE(read_api_key(dir + "/missing", key, reason));
  EXPECT_EQ(reason, "cannot read the API key file '" + dir + "/missing'");
  remove_tree(dir);
}

TEST(AccessRules, RefusalsAnswer401Or403AndLogNoKey) {
  access_policy policy;
  policy.api_key = "the-real-key";
  const std::string key = "Bearer the-real-key";
  const std::string guess = "Bearer guessed-key";
  const std::string own = "http://127.0.0.1:8080";
  const struct {
    http_request request;
    int status;  // 0: let through
    const char* body;
  } cases[] = {
      {request_of("POST", "/inference", {{"Host", "127.0.0.1:8080"}}), 401,
       R"({"error":"missing API key"})"},
      {request_of("POST", "/inference", {{"Authorization", guess}}), 401,
       R"({"error":"wrong API key"})"},
      {request_of("GET", "/favicon.ico", {{"Authorization", "Basic the-real-key"}}), 401,
       R"({"error":"missing API key"})"},
      {request_of("POST", "/inference", {{"Authorization", key}}), 0, ""},
      {request_of("GET", "/"), 0, ""},
      {request_of("GET", "/health"), 0, ""},
      {request_of("OPTIONS", "/inference"), 0, ""},
      // Another origin may transcribe, but not reload.
      {request_of("POST", "/inference",
                  {{"Authorization", key}, {"Host", "127.0.0.1:8080"}, {"Origin", "http://a.b"}}),
       0, ""},
      {request_of("POST", "/load",
                  {{"Authorization", key}, {"Host", "127.0.0.1:8080"}, {"Origin", "http://a.b"}}),
       403, R"({"error":"model reload from another origin refused"})"},
      {request_of("POST", "/load",
                  {{"Authorization", key}, {"Host", "127.0.0.1:8080"}, {"Origin", own}}),
       0, ""},
      {request_of("POST", "/load", {{"Authorization", key}, {"Host", "127.0.0.1:8080"}}), 0, ""},
      // A second Origin header cannot hide a foreign first one, nor the other way round.
      {request_of("POST", "/load",
                  {{"Authorization", key},
                   {"Host", "127.0.0.1:8080"},
                   {"Origin", own},
                   {"Origin", "http://a.b"}}),
       403, R"({"error":"model reload from another origin refused"})"},
      {request_of("POST", "/load",
                  {{"Authorization", key},
                   {"Host", "127.0.0.1:8080"},
                   {"Origin", "http://a.b"},
                   {"Origin", own}}),
       403, R"({"error":"model reload from another origin refused"})"},
      // Without the key the origin is not even looked at.
      {request_of("POST", "/load", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://a.b"}}), 401,
       R"({"error":"missing API key"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.path);
    http_answer response;
    bool refused = false;
    const std::string log =
        captured_output(stderr, [&] { refused = check_request_head(c.request, response, policy); });
    EXPECT_EQ(refused, c.status != 0);
    EXPECT_EQ(log.find("real-key"), std::string::npos) << log;
    EXPECT_EQ(log.find("guessed"), std::string::npos) << log;
    if (c.status == 0) {
      // Let through untouched: the route answers it.
      EXPECT_EQ(log, "");
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, "");
      EXPECT_EQ(response.content_type, "");
      EXPECT_TRUE(response.headers.empty());
      continue;
    }
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(answer_has_header(response, "WWW-Authenticate"), c.status == 401);
    if (c.status == 401) {
      EXPECT_EQ(answer_header(response, "WWW-Authenticate"), "Bearer");
    }
    // The transport decides the connection's fate, not the rule.
    EXPECT_FALSE(answer_has_header(response, "Connection"));
    EXPECT_EQ(log.rfind("error: refused ", 0), 0u) << log;
    EXPECT_NE(log.find("127.0.0.1"), std::string::npos) << log;
  }

  // The reload route is a pattern too: another origin is refused on every path it serves.
  server_settings tenants;
  tenants.request_path = "/:tenant";
  http_answer reload;
  const std::string reload_log = captured_output(stderr, [&] {
    EXPECT_TRUE(check_request_head(
        request_of("POST", "/acme/load", {{"Host", "h:1"}, {"Origin", "http://evil:1"}}, tenants),
        reload, access_policy{}));
  });
  EXPECT_EQ(reload.status, 403);
  EXPECT_NE(reload_log.find("another origin"), std::string::npos) << reload_log;
  // A path that no reload route serves is no reload, whatever it ends with.
  http_answer not_reload;
  EXPECT_FALSE(check_request_head(
      request_of("POST", "/a/b/load", {{"Host", "h:1"}, {"Origin", "http://evil:1"}}, tenants),
      not_reload, access_policy{}));

  // A path from the client cannot forge a console line or drive the terminal.
  http_answer forged;
  const std::string forged_log = captured_output(stderr, [&] {
    EXPECT_TRUE(
        check_request_head(request_of("GET", "/x\nerror: fake line\x1b[2J"), forged, policy));
  });
  EXPECT_EQ(forged_log,
            "error: refused GET /x\\nerror: fake line\\x1b[2J from 127.0.0.1: missing API key\n");

  // Without a key only the origin rule is left.
  const access_policy open;
  http_answer response;
  EXPECT_FALSE(check_request_head(request_of("POST", "/inference"), response, open));
  EXPECT_TRUE(captured_output(stderr, [&] {
                EXPECT_TRUE(check_request_head(
                    request_of("POST", "/load", {{"Host", "h:1"}, {"Origin", "http://h:2"}}),
                    response, open));
              }).find("another origin") != std::string::npos);
  EXPECT_EQ(response.status, 403);
}

TEST(AccessRules, ARefusalIsDecidedOnTheHeadWhateverFollowsIt) {
  access_policy policy;
  policy.api_key = "k";
  const auto with_body = [](const std::string& method, int port,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Length", "10");
    http_request request = request_of(method, "/inference", headers);
    request.remote_port = port;
    return request;
  };
  const auto quietly = [](const std::function<void()>& action) { captured_output(stderr, action); };

  // A body sent straight after the head, one that waits for leave, and a GET's: each is
  // refused at once, before any of it is read; the transport then discards what follows.
  for (const http_request& request :
       {with_body("POST", 5001), with_body("POST", 5003, {{"Expect", "100-continue"}}),
        with_body("GET", 5004)}) {
    SCOPED_TRACE(request.method + " from port " + std::to_string(request.remote_port));
    http_answer at_once;
    quietly([&] { EXPECT_TRUE(check_request_head(request, at_once, policy)); });
    EXPECT_EQ(at_once.status, 401);
    EXPECT_EQ(at_once.body, R"({"error":"missing API key"})");
    EXPECT_FALSE(answer_has_header(at_once, "Connection"));
  }

  // Nothing of a refusal stays behind for the next head, on this thread or another.
  const http_request allowed = with_body("POST", 5001, {{"Authorization", "Bearer k"}});
  http_answer answer;
  EXPECT_FALSE(check_request_head(allowed, answer, policy));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "");
}

}  // namespace
