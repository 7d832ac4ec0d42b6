// Fetches from the fake hub on loopback into a fresh cache, in this process: the layout that
// the hub's client shares, the cache and offline paths, cuts and resumes, refusals, locks.
#include "hub/fetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/fake_hub.h"
#include "tests/support/temp_files.h"

namespace {

std::string link_target(const std::string& path) {
  char target[4096];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  return length < 0 ? "" : std::string(target, length);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(start_fake_hub(&hub_, &error)) << error;
    cache_ = make_temp_dir("velmora-hub-cache-");
    ASSERT_FALSE(cache_.empty());
  }
  void TearDown() override {
    stop_fake_hub(&hub_);
    remove_tree(cache_);
  }

  // Options on the fake hub and this test's cache, recording every event.
  fetch_options options() {
    fetch_options options;
    options.hub = fake_hub_settings(hub_, cache_);
    options.on_event = [this](const fetch_event& event) {
      std::lock_guard<std::mutex> hold(events_mutex_);
      events_.push_back(event);
    };
    return options;
  }

  bool fetch(const std::string& repo, const std::string& revision, const fetch_options& options,
             std::string* folder, std::string* error) {
    hub_model_name name;
    name.repo_id = std::string(kFakeOrg) + "/" + repo;
    name.revision = revision;
    return fetch_model(name, options, folder, error);
  }

  std::string storage(const std::string& repo) const {
    return cache_ + "/models--" + kFakeOrg + "--" + repo;
  }

  std::vector<fetch_event::kind> kinds_of(const std::string& file) {
    std::lock_guard<std::mutex> hold(events_mutex_);
    std::vector<fetch_event::kind> kinds;
    for (const fetch_event& event : events_) {
      if (event.file == file && event.what != fetch_event::kind::progress)
        kinds.push_back(event.what);
    }
    return kinds;
  }

  fake_hub hub_;
  std::string cache_;
  std::mutex events_mutex_;
  std::vector<fetch_event> events_;
};

using kind = fetch_event::kind;

TEST_F(Fetch, FromNothingLaysOutTheCacheAsTheHubsClientDoes) {
  std::string folder, error;
  ASSERT_TRUE(fetch("tiny", "main", options(), &folder, &error)) << error;

  const std::string repo = storage("tiny");
  const std::string commit = fake_main_commit();
  EXPECT_EQ(folder, repo + "/snapshots/" + commit);
  EXPECT_EQ(read_file(repo + "/refs/main"), commit);  // no newline, as the hub's client writes

  // Each file a relative link to its blob, named by its ETag: the SHA-256 for the large file.
  EXPECT_EQ(link_target(folder + "/model.safetensors"), "../../blobs/" + fake_model_sha256());
  EXPECT_EQ(read_file(folder + "/model.safetensors"), fake_model_content());
  for (const char* file :
       {"config.json", "vocab.json", "preprocessor_config.json", "tokenizer_config.json"}) {
    SCOPED_TRACE(file);
    const std::string target = link_target(folder + "/" + file);
    EXPECT_EQ(target.rfind("../../blobs/", 0), 0u) << target;
    EXPECT_EQ(target.size(), std::string("../../blobs/").size() + 40);  // a git blob's sha1
    EXPECT_FALSE(read_file(folder + "/" + file).empty());
  }
  EXPECT_TRUE(contains(read_file(folder + "/config.json"), "wav2vec2"));

  // The optional file that the repository lacks is marked so, and not linked.
  EXPECT_FALSE(path_exists(folder + "/special_tokens_map.json"));
  EXPECT_TRUE(path_exists(repo + "/.no_exist/" + commit + "/special_tokens_map.json"));
  // Nothing half-written is left, and each blob had its lock file.
  for (const std::string& blob : names_in(repo + "/blobs")) {
    EXPECT_FALSE(contains(blob, ".incomplete")) << blob;
    EXPECT_TRUE(path_exists(cache_ + "/.locks/models--velmora-test--tiny/" + blob + ".lock"));
  }
  EXPECT_EQ(names_in(repo + "/blobs").size(), 5u);

  // The first file is asked for at the revision, the rest at the commit it resolved to, so
  // that every file comes from one commit; the large one from the content network.
  std::vector<std::string> heads;
  for (const fake_hub_request& request : fake_hub_requests(hub_)) {
    if (request.method == "HEAD") heads.push_back(request.path);
    // Uncompressed, so that the sizes in the answers are the files' own.
    EXPECT_EQ(request.encoding, "identity") << request.path;
  }
  ASSERT_EQ(heads.size(), 6u);
  EXPECT_EQ(heads[0], "/velmora-test/tiny/resolve/main/config.json");
  for (size_t i = 1; i < heads.size(); ++i) {
    EXPECT_TRUE(contains(heads[i], "/resolve/" + commit + "/")) << heads[i];
  }
  EXPECT_EQ(fake_hub_gets(hub_, "tiny", "model.safetensors"), 1);
  EXPECT_EQ(kinds_of("model.safetensors"), (std::vector<kind>{kind::started, kind::downloaded}));
  EXPECT_EQ(kinds_of("special_tokens_map.json"), std::vector<kind>{kind::absent});
}

TEST_F(Fetch, FromTheCacheAsksOnlyForMetadata) {
  std::string first, second, error;
  ASSERT_TRUE(fetch("tiny", "main", options(), &first, &error)) << error;
  const size_t before = fake_hub_requests(hub_).size();
  events_.clear();
  ASSERT_TRUE(fetch("tiny", "main", options(), &second, &error)) << error;
  EXPECT_EQ(second, first);
  const std::vector<fake_hub_request> requests = fake_hub_requests(hub_);
  for (size_t i = before; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "HEAD") << requests[i].path;
  }
  for (const char* file : {"config.json", "model.safetensors", "tokenizer_config.json"}) {
    EXPECT_EQ(kinds_of(file), std::vector<kind>{kind::found}) << file;
  }
  // A commit whose snapshot is whole needs no request at all.
  const size_t before_commit = fake_hub_requests(hub_).size();
  ASSERT_TRUE(fetch("tiny", fake_main_commit(), options(), &second, &error)) << error;
  EXPECT_EQ(second, first);
  EXPECT_EQ(fake_hub_requests(hub_).size(), before_commit);
}

// With no hub to ask, the cache alone serves: refs/<revision> to snapshots/<commit>/.
TEST_F(Fetch, OfflineTheCacheAloneServes) {
  std::string cached, error;
  ASSERT_TRUE(fetch("tiny", "main", options(), &cached, &error)) << error;
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());

  const struct {
    const char* what;
    bool offline;
    bool allow_download;
    bool hub_closed;
    const char* reason;  // a part of the error when nothing is cached
  } cases[] = {
      {"HF_HUB_OFFLINE", true, true, false, "HF_HUB_OFFLINE is set"},
      {"downloads not allowed", false, false, false, "may not download"},
      {"the hub's port closed", false, true, true, "did not answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fetch_options offline = options();
    offline.hub.offline = c.offline;
    offline.allow_download = c.allow_download;
    if (c.hub_closed) offline.hub.endpoint = closed;
    const size_t before = fake_hub_requests(hub_).size();

    std::string folder;
    ASSERT_TRUE(fetch("tiny", "main", offline, &folder, &error)) << error;
    EXPECT_EQ(folder, cached);
    EXPECT_EQ(fake_hub_requests(hub_).size(), before);

    // Nothing of this repository cached: the failure names the file, the cache, and why.
    ASSERT_FALSE(fetch("renamed", "main", offline, &folder, &error));
    EXPECT_TRUE(contains(error, "config.json from the cache " + storage("renamed"))) << error;
    EXPECT_TRUE(contains(error, c.reason)) << error;
    if (c.hub_closed) {
      EXPECT_TRUE(contains(error, closed + "/velmora-test/renamed/resolve/main/config.json"))
          << error;
    }
    EXPECT_EQ(fake_hub_requests(hub_).size(), before);

    // Cached, but not the file asked for.
    offline.files.push_back("pytorch_model.bin");
    ASSERT_FALSE(fetch("tiny", "main", offline, &folder, &error));
    EXPECT_TRUE(contains(error, "pytorch_model.bin from the cache")) << error;
    EXPECT_TRUE(contains(error, "not in the snapshot " + fake_main_commit())) << error;
  }
}

// The connection cut mid-file: the download goes on from where it stopped, or starts over when
// the server ignores the range; either way the file is whole and downloaded in one fetch.
TEST_F(Fetch, ResumedAfterTheConnectionIsCut) {
  const struct {
    const char* repo;
    int second_status;  // what the retry, a Range request, was answered with
  } cases[] = {{"cut", 206}, {"cut-no-range", 200}};
  const std::string half = std::to_string(fake_model_content().size() / 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    std::string folder, error;
    ASSERT_TRUE(fetch(c.repo, "main", options(), &folder, &error)) << error;
    EXPECT_EQ(read_file(folder + "/model.safetensors"), fake_model_content());
    std::vector<fake_hub_request> gets;
    for (const fake_hub_request& request : fake_hub_requests(hub_)) {
      if (request.port == "cdn" && contains(request.path, std::string("/") + c.repo + "/")) {
        gets.push_back(request);
      }
    }
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].range, "");
    EXPECT_EQ(gets[1].range, "bytes=" + half + "-");
    EXPECT_EQ(gets[1].status, c.second_status);
  }
}

// What an earlier fetch left in blobs/<etag>.incomplete is taken up by the next.
TEST_F(Fetch, ResumedFromWhatAnEarlierFetchLeft) {
  const std::string blobs = storage("tiny") + "/blobs";
  std::filesystem::create_directories(blobs);
  const std::string content = fake_model_content();
  const size_t kept = 300000;
  ASSERT_TRUE(
      write_file(blobs + "/" + fake_model_sha256() + ".incomplete", content.substr(0, kept)));

  std::string folder, error;
  ASSERT_TRUE(fetch("tiny", "main", options(), &folder, &error)) << error;
  EXPECT_EQ(read_file(folder + "/model.safetensors"), content);
  int ranged = 0;
  for (const fake_hub_request& request : fake_hub_requests(hub_)) {
    if (request.port != "cdn") continue;
    EXPECT_EQ(request.range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(request.status, 206);
    ++ranged;
  }
  EXPECT_EQ(ranged, 1);
  std::lock_guard<std::mutex> hold(events_mutex_);
  for (const fetch_event& event : events_) {
    if (event.file == "model.safetensors" && event.what == kind::downloaded) {
      EXPECT_EQ(event.bytes_at_start, kept);
    }
  }
}

TEST_F(Fetch, AWrongChecksumOrSizeIsRefusedAndNothingReachesTheSnapshot) {
  const std::string size = std::to_string(fake_model_content().size());
  const struct {
    const char* repo;
    std::string reason;
  } cases[] = {
      {"bad-checksum", "its SHA-256 is "},
      {"short", "the download has " + std::to_string(fake_model_content().size() - 1000) +
                    " bytes where the hub said " + size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    events_.clear();
    std::string folder = "untouched", error;
    ASSERT_FALSE(fetch(c.repo, "main", options(), &folder, &error));
    EXPECT_EQ(folder, "untouched");
    const std::string where = "http://127.0.0.1:" + std::to_string(hub_.cdn_port) + "/" + c.repo +
                              "/" + fake_model_sha256();
    EXPECT_TRUE(contains(error, "model.safetensors from " + where)) << error;
    EXPECT_TRUE(contains(error, c.reason)) << error;
    EXPECT_TRUE(contains(error, "refused and removed")) << error;

    // Neither the refused file nor the others, fetched before it, are in a snapshot; the
    // refused download is gone, and no ref names a commit that has no snapshot.
    const std::string repo = storage(c.repo);
    EXPECT_TRUE(names_in(repo + "/snapshots").empty());
    EXPECT_FALSE(path_exists(repo + "/blobs/" + fake_model_sha256()));
    EXPECT_FALSE(path_exists(repo + "/blobs/" + fake_model_sha256() + ".incomplete"));
    EXPECT_FALSE(path_exists(repo + "/refs/main"));
    EXPECT_EQ(kinds_of("model.safetensors"), (std::vector<kind>{kind::started, kind::failed}));
  }
}

TEST_F(Fetch, NotFoundIsNamedClearly) {
  const std::string commit = fake_main_commit();
  const struct {
    const char* repo;
    const char* revision;
    std::string file;  // the one that fails
    std::string url_path;
    const char* reason;
  } cases[] = {
      {"missing", "main", "model.safetensors",
       "/velmora-test/missing/resolve/" + commit + "/model.safetensors",
       "HTTP 404: the repository has no such file at this revision"},
      {"no-such-repo", "main", "config.json", "/velmora-test/no-such-repo/resolve/main/config.json",
       "HTTP 404: no such repository"},
      {"tiny", "v9", "config.json", "/velmora-test/tiny/resolve/v9/config.json",
       "HTTP 404: the repository has no such revision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    std::string folder, error;
    ASSERT_FALSE(fetch(c.repo, c.revision, options(), &folder, &error));
    EXPECT_EQ(error.rfind(c.file + " from " + hub_.endpoint + c.url_path + ": " + c.reason, 0), 0u)
        << error;
    EXPECT_TRUE(contains(error, "(the hub says: ")) << error;
  }
  EXPECT_TRUE(names_in(storage("missing") + "/snapshots").empty());
}

TEST_F(Fetch, ARevisionIsQuotedWholeAndRecordedUnderRefs) {
  std::string folder, error;
  ASSERT_TRUE(fetch("tiny", "refs/pr/1", options(), &folder, &error)) << error;
  EXPECT_EQ(folder, storage("tiny") + "/snapshots/" + fake_pr_commit());
  EXPECT_TRUE(contains(read_file(folder + "/config.json"), "refs/pr/1"));
  EXPECT_EQ(read_file(storage("tiny") + "/refs/refs/pr/1"), fake_pr_commit());
  EXPECT_EQ(fake_hub_requests(hub_).front().path,
            "/velmora-test/tiny/resolve/refs%2Fpr%2F1/config.json");
}

// A renamed repository answers with a relative redirect on the hub, which is followed; the
// large file's redirect to another host is not followed for its metadata, and that host never
// sees the token.
TEST_F(Fetch, RedirectsAreFollowedAsTheHubsClientFollowsThem) {
  fetch_options with_token = options();
  with_token.hub.token = "secret";
  std::string folder, error;
  ASSERT_TRUE(fetch("renamed", "main", with_token, &folder, &error)) << error;
  EXPECT_EQ(folder, storage("renamed") + "/snapshots/" + fake_main_commit());
  EXPECT_EQ(read_file(folder + "/model.safetensors"), fake_model_content());
  int hub_requests = 0, cdn_requests = 0;
  for (const fake_hub_request& request : fake_hub_requests(hub_)) {
    if (request.port == "hub") {
      EXPECT_EQ(request.auth, "Bearer secret") << request.path;
      ++hub_requests;
    } else {
      EXPECT_EQ(request.auth, "") << request.path;
      EXPECT_EQ(request.method, "GET");
      ++cdn_requests;
    }
  }
  EXPECT_GT(hub_requests, 0);
  EXPECT_EQ(cdn_requests, 1);
}

// No name from the caller, the hub or the cache can put a file outside the repository's
// snapshots/.
TEST_F(Fetch, PointerPathsStayInsideSnapshots) {
  for (const char* file : {"../escape.json", "a/../../escape.json", "/etc/passwd", "a//b", "."}) {
    SCOPED_TRACE(file);
    fetch_options unsafe = options();
    unsafe.files = {file};
    std::string folder, error;
    ASSERT_FALSE(fetch("tiny", "main", unsafe, &folder, &error));
    EXPECT_TRUE(contains(error, "not a relative path inside the repository")) << error;
  }
  EXPECT_TRUE(fake_hub_requests(hub_).empty());

  // The hub's commit header climbing out.
  std::string folder, error;
  ASSERT_FALSE(fetch("evil-commit", "main", options(), &folder, &error));
  EXPECT_TRUE(contains(error, "unusable commit")) << error;
  EXPECT_FALSE(path_exists(cache_ + "/escaped"));
  EXPECT_FALSE(path_exists(storage("evil-commit") + "/snapshots"));

  // A ref in the cache naming a path rather than a commit.
  ASSERT_TRUE(fetch("tiny", "main", options(), &folder, &error)) << error;
  ASSERT_TRUE(write_file(storage("tiny") + "/refs/main", "../../../" + fake_main_commit()));
  fetch_options offline = options();
  offline.hub.offline = true;
  ASSERT_FALSE(fetch("tiny", "main", offline, &folder, &error));
  EXPECT_TRUE(contains(error, "no refs/main")) << error;
}

// A second fetcher of a blob waits on its lock while the first writes it, then finds it.
TEST_F(Fetch, ASecondFetcherWaitsForTheFirstAndDoesNotDownloadAgain) {
  const std::string locks = cache_ + "/.locks/models--velmora-test--tiny";
  std::filesystem::create_directories(locks);
  std::filesystem::create_directories(storage("tiny") + "/blobs");
  const int held = open((locks + "/" + fake_model_sha256() + ".lock").c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC, 0664);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  fetch_options second = options();
  const auto record = second.on_event;
  second.on_event = [&](const fetch_event& event) {
    record(event);
    if (event.what == kind::waiting) {
      std::lock_guard<std::mutex> hold(mutex);
      waiting = true;
      changed.notify_all();
    }
  };
  std::string folder, error;
  bool fetched = false;
  std::thread fetcher([&] { fetched = fetch("tiny", "main", second, &folder, &error); });
  bool waited = false;
  {
    std::unique_lock<std::mutex> hold(mutex);
    waited = changed.wait_for(hold, std::chrono::seconds(60), [&] { return waiting; });
  }
  EXPECT_TRUE(waited) << "the fetch did not wait for the lock";
  // The first fetcher, standing in here, puts the blob in place and lets go.
  ASSERT_TRUE(write_file(storage("tiny") + "/blobs/" + fake_model_sha256(), fake_model_content()));
  close(held);
  fetcher.join();
  ASSERT_TRUE(fetched) << error;
  EXPECT_EQ(read_file(folder + "/model.safetensors"), fake_model_content());
  EXPECT_EQ(fake_hub_gets(hub_, "tiny", "model.safetensors"), 0);
  EXPECT_EQ(kinds_of("model.safetensors"), (std::vector<kind>{kind::waiting, kind::found}));
}

TEST_F(Fetch, ProgressIsOneLinePerFileWhenNotOnATerminal) {
  std::ostringstream out;
  fetch_options printed = options();
  printed.on_event = progress_printer(out, false);
  std::string folder, error;
  ASSERT_TRUE(fetch("slow", "main", printed, &folder, &error)) << error;
  std::istringstream lines(out.str());
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  ASSERT_EQ(seen.size(), 5u) << out.str();  // the four files and the optional one there
  EXPECT_EQ(seen[3].rfind("model.safetensors: 1.0 MB in ", 0), 0u) << seen[3];
  EXPECT_TRUE(
      contains(seen[3], "from http://127.0.0.1:" + std::to_string(hub_.cdn_port) + "/slow/"));
  EXPECT_FALSE(contains(out.str(), "\r"));

  std::ostringstream failed;
  printed.on_event = progress_printer(failed, false);
  ASSERT_FALSE(fetch("missing", "main", printed, &folder, &error));
  EXPECT_TRUE(contains(failed.str(), "model.safetensors: failed, from " + hub_.endpoint +
                                         "/velmora-test/missing/resolve/"))
      << failed.str();
}

TEST(ProgressPrinter, ATerminalLineIsRedrawnWithBytesRateAndTimeLeft) {
  std::ostringstream out;
  const auto print = progress_printer(out, true);
  fetch_event event;
  event.file = "model.safetensors";
  event.url = "http://hub/model";
  event.bytes_total = 4000000;
  event.what = kind::started;
  print(event);
  event.what = kind::progress;
  event.bytes_done = 1000000;
  event.seconds = 2;
  print(event);
  event.bytes_done = 3000000;
  event.seconds = 3;
  print(event);
  event.what = kind::downloaded;
  event.bytes_done = 4000000;
  event.seconds = 4;
  print(event);
  EXPECT_EQ(out.str(),
            "\rmodel.safetensors  0 B / 4.0 MB\x1b[K"
            "\rmodel.safetensors  1.0 MB / 4.0 MB  500.0 kB/s  6.0 s left\x1b[K"
            "\rmodel.safetensors  3.0 MB / 4.0 MB  1.0 MB/s  1.0 s left\x1b[K"
            "\rmodel.safetensors: 4.0 MB in 4.0 s (1.0 MB/s) from http://hub/model\x1b[K\n");

  // A failure during a redrawn line starts a line of its own.
  std::ostringstream cut;
  const auto print_cut = progress_printer(cut, true);
  event.what = kind::progress;
  event.bytes_done = 1000000;
  event.seconds = 2;
  print_cut(event);
  event.what = kind::failed;
  event.message = "the connection was cut";
  print_cut(event);
  EXPECT_EQ(cut.str(),
            "\rmodel.safetensors  1.0 MB / 4.0 MB  500.0 kB/s  6.0 s left\x1b[K\n"
            "model.safetensors: failed, from http://hub/model: the connection was cut\n");
}

TEST(ModelFolderFromText, PathsPassThroughAndNamesAreChecked) {
  fetch_options options;
  options.on_event = nullptr;
  options.hub.endpoint = "http://127.0.0.1:" + std::to_string(closed_port());
  options.hub.cache_folder = "/nonexistent-velmora-cache";
  for (const char* path : {"models/x", "facebook/wav2vec2-base-960h", "./hf:odd"}) {
    std::string folder, error;
    ASSERT_TRUE(model_folder_from_text(path, options, &folder, &error)) << error;
    EXPECT_EQ(folder, path);
  }
  std::string folder, error;
  EXPECT_FALSE(model_folder_from_text("hf:org/", options, &folder, &error));
  EXPECT_TRUE(contains(error, "not a valid hub name")) << error;
  EXPECT_FALSE(model_folder_from_text("hf:org/name", options, &folder, &error));
  EXPECT_TRUE(
      contains(error, "config.json from the cache /nonexistent-velmora-cache/models--org--name"))
      << error;
}

}  // namespace
