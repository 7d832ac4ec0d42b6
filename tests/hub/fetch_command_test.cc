// velmora-fetch, run as an operator runs it, against the fake hub: what it prints, its exit
// status, offline runs, and two fetchers of one model at once.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fake_hub.h"
#include "tests/support/program_runner.h"
#include "tests/support/temp_files.h"

namespace {

// Each test gets its own fake hub and its own empty home folder, then runs the fetch program with
// an environment that points at both. The tests compare its exit status and two output streams
// with the folder the cache layout predicts. The hub's log of requests shows whether a run
// downloaded anything or was served from the cache. Runs inside one test share hub and cache, so
// what an earlier run stored decides what a later one finds.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class FetchCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A fatal failure in SetUp skips the test's body, but TearDown still runs.
    ASSERT_TRUE(start_fake_hub(&hub_, &error)) << error;
    home_ = make_temp_dir("velmora-hub-home-");
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override {
    stop_fake_hub(&hub_);
    remove_tree(home_);
  }

  // The environment of an operator whose hub is the fake one and whose HF_HOME is fresh; the
  // variables that would point elsewhere are emptied, which the hub's client reads as unset.
  program_result run(const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_env = {}) {
    program_run run;
    run.args = {VELMORA_FETCH_BINARY};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.env = {"HF_ENDPOINT=" + hub_.endpoint,
               "HF_HOME=" + home_,
               "HF_HUB_CACHE=",
               "HUGGINGFACE_HUB_CACHE=",
               "HF_HUB_OFFLINE=",
               "TRANSFORMERS_OFFLINE=",
               "HF_TOKEN="};
    // Appended last, so a case's HF_HUB_OFFLINE=1 comes after the empty default of the same name;
    // the offline cases count on the later entry winning.
    run.env.insert(run.env.end(), extra_env.begin(), extra_env.end());
    return run_captured(run);
  }

  // The cache writes the slash of a repository's name as two dashes: "tiny" gives
  // <home>/hub/models--velmora-test--tiny/snapshots/<commit>.
  std::string snapshot(const std::string& repo, const std::string& commit) const {
    return home_ + "/hub/models--velmora-test--" + repo + "/snapshots/" + commit;
  }

  fake_hub hub_;
  std::string home_;
};

TEST_F(FetchCommand, PrintsTheSnapshotFolderAndServesItOffline) {
  const std::string folder = snapshot("tiny", fake_main_commit());
  const program_result first = run({"hf:velmora-test/tiny"});
  // Fatal, because every case below is served from the cache that this run fills.
  ASSERT_EQ(first.exit_status, 0) << first.err;
  // Compared whole: standard output carries the folder and a newline and nothing else, so a script
  // can capture it.
  EXPECT_EQ(first.out, folder + "\n");
  // Not a terminal here: one line per file, when it is done.
  EXPECT_TRUE(contains(first.err, "model.safetensors: 1.0 MB in ")) << first.err;
  EXPECT_EQ(read_file(folder + "/model.safetensors"), fake_model_content());

  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {"HF_HUB_OFFLINE", {"hf:velmora-test/tiny"}, {"HF_HUB_OFFLINE=1"}},
      {"TRANSFORMERS_OFFLINE", {"hf:velmora-test/tiny@main"}, {"TRANSFORMERS_OFFLINE=true"}},
      {"the hub's port closed", {"hf://velmora-test/tiny"}, {"HF_ENDPOINT=" + closed}},
      {"--cached-only", {"--cached-only", "hf:velmora-test/tiny"}, {}},
      {"a commit whose snapshot is whole", {"hf:velmora-test/tiny@" + fake_main_commit()}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log keeps growing over the test, so the count is compared with the one before this run,
    // not with zero.
    const size_t before = fake_hub_requests(hub_).size();
    const program_result again = run(c.args, c.env);
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(again.out, folder + "\n");
    EXPECT_TRUE(contains(again.err, "config.json: in the cache")) << again.err;
    EXPECT_EQ(fake_hub_requests(hub_).size(), before);
  }
}

TEST_F(FetchCommand, FailuresSayWhichFileFromWhereAndWhy) {
  // The first file is asked for at main and the later ones at the commit it resolved to, so the
  // missing model's URL holds the commit.
  const std::string commit = fake_main_commit();
  // Exit status 1 is a fetch that failed, 2 an argument that was refused. The cases share one
  // cache: "offline with nothing cached" holds only while no earlier case has fetched tiny.
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit_status;
    std::string said;  // a part of standard error
  } cases[] = {
      {"a file the repository lacks",
       {"hf:velmora-test/missing"},
       {},
       1,
       "model.safetensors from " + hub_.endpoint + "/velmora-test/missing/resolve/" + commit +
           "/model.safetensors: HTTP 404: the repository has no such file at this revision"},
      {"offline with nothing cached",
       {"hf:velmora-test/tiny"},
       {"HF_HUB_OFFLINE=yes"},
       1,
       "config.json from the cache " + home_ + "/hub/models--velmora-test--tiny"},
      {"not allowed to download",
       {"--cached-only", "hf:velmora-test/tiny"},
       {},
       1,
       "this fetch may not download"},
      {"a wrong checksum",
       {"hf:velmora-test/bad-checksum"},
       {},
       1,
       "model.safetensors from http://127.0.0.1:" + std::to_string(hub_.cdn_port) +
           "/bad-checksum/"},
      {"a path is not a name",
       {"velmora-test/tiny"},
       {},
       2,
       "'velmora-test/tiny' is a path, not a hub name: write hf:velmora-test/tiny"},
      {"a malformed name", {"hf:velmora-test/tiny@../x"}, {}, 2, "beginning with '.'"},
      {"no name", {}, {}, 2, "usage: velmora-fetch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const program_result result = run(c.args, c.env);
    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(contains(result.err, c.said)) << result.err;
  }
  // --quiet leaves out progress, not the failure.
  const program_result quiet = run({"--quiet", "hf:velmora-test/missing"});
  EXPECT_EQ(quiet.exit_status, 1);
  // config.json is asked for before the file that fails, so without --quiet its line would appear
  // here.
  EXPECT_FALSE(contains(quiet.err, "config.json")) << quiet.err;
  EXPECT_TRUE(contains(quiet.err, "model.safetensors: failed, from ")) << quiet.err;
}

// Two fetchers of one model at once, as two servers starting together: each file is
// downloaded once, and both get the same whole snapshot.
TEST_F(FetchCommand, TwoFetchersAtOnceDownloadEachFileOnce) {
  program_result results[2];
  std::thread fetchers[2];
  for (int i = 0; i < 2; ++i) {
    // Each thread writes only its own slot, so no lock is needed; i is captured by value because
    // the loop goes on changing it.
    fetchers[i] = std::thread([&, i] { results[i] = run({"hf:velmora-test/slow"}); });
  }
  // Joined before any check: the results are complete only then, and destroying a thread that was
  // not joined would end the whole test program.
  for (std::thread& fetcher : fetchers) fetcher.join();
  const std::string folder = snapshot("slow", fake_main_commit());
  for (const program_result& result : results) {
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, folder + "\n");
  }
  for (const char* file : {"config.json", "vocab.json", "preprocessor_config.json",
                           "model.safetensors", "tokenizer_config.json"}) {
    // The log covers both runs, so 1 means that one fetcher downloaded the file and the other
    // reused it.
    EXPECT_EQ(fake_hub_gets(hub_, "slow", file), 1) << file;
  }
  EXPECT_EQ(read_file(folder + "/model.safetensors"), fake_model_content());
}

}  // namespace
