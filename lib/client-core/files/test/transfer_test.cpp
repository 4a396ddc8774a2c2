// Transfers against the loopback server: uploads and downloads end to end,
// the retry schedule, refusals and the abort, a stalled server, cancelling,
// the upload limiter, the download's temporary-file rules, previews and
// link previews.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signed_in.hpp"
#include "tolvane/testing/temp_dir.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/files/preview.hpp"
#include "tolvane/files/transfer.hpp"
#include "tolvane/json/parse.hpp"
#include "tolvane/wire/args.hpp"

namespace fs = std::filesystem;
namespace files = tolvane::files;
namespace json = tolvane::json;
namespace wire = tolvane::wire;
using files::testing::EventLog;
using files::testing::LoopbackServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Chunks hold 8 MiB of content, so the 20 MiB files below make three chunks of 8, 8 and 4 MiB, and
// 9 or 10 MiB make two.
constexpr std::uint64_t kMiB = 1024 * 1024;

// The same seed and length give the same bytes, so tests that need different contents pass
// different seeds. The last copy is cut to what is left: for n = 10 the second round copies 2
// bytes, not 8.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t r = rng();
    std::memcpy(s.data() + i, &r, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// A file that can't be opened reads as an empty string, so an empty result doesn't prove that the
// file exists.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using tolvane::testing::TempDir;

// Takes the "done" event of an upload. A download's "done" carries a path instead of a file and
// must not be passed here, since nothing is checked before it is used.
wire::FileRef file_of(const std::string& done_event) {
  auto v = json::parse(done_event);
  auto file = std::move(*v->find("file"));
  return *tolvane::wire::read_file_ref(std::move(file));
}

std::string error_of(const std::string& event) {
  auto v = json::parse(event);
  return v->find("error")->as_string();
}

// The server and the account are made once and shared by the suite, while the client, event log,
// transfers and directory are new for each test. Uploads and the request log therefore carry over
// from test to test, so tests compare counts with an earlier reading or name the upload they mean.
class FilesLoopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server has to run before the sign-in can reach it.
    server_ = new LoopbackServer();
    account_ = new files::testing::SignedIn(files::testing::sign_in(*server_));
  }
  static void TearDownTestSuite() {
    delete account_;
    delete server_;
  }
  void SetUp() override {
    // A fault rule that an earlier test didn't use up would otherwise hit this test's requests.
    server_->control("clear-faults");
    core_ = files::testing::core_for(*server_, account_->token);
  }
  void TearDown() override {
    // Transfers go first, while the client their jobs work with is still running and the event log
    // they report to still exists.
    transfers_.reset();
    core_->shutdown();
  }

  // The object is built on the first call in a test, and only that call's sleeper counts; later
  // calls ignore theirs. A test that wants no waiting must pass its sleeper the first time.
  files::Transfers& transfers(files::Sleeper sleep = files::real_sleeper()) {
    if (!transfers_) {
      files::TransferOptions options;
      options.sleep = std::move(sleep);
      transfers_ = std::make_unique<files::Transfers>(
          core_, [this](std::string_view name, std::string payload) { events_.add(name, std::move(payload)); },
          options);
    }
    return *transfers_;
  }
  // The action is pasted in as raw JSON. The rule matches by method and chunk index, not by file,
  // so it is used up by whichever matching requests come first. An empty action holds the request
  // without a reply.
  void fault_chunk(const std::string& method, int index, const std::string& action, int times = 1) {
    server_->control("fault-chunk", R"({"match":{"method":")" + method + R"(","index":)" + std::to_string(index) +
                                        R"(},"action":)" + action + R"(,"times":)" + std::to_string(times) + "}");
  }
  // Matches the start of the line, so "DELETE" counts the aborts of every upload since the server
  // started.
  std::size_t count_requests(const std::string& prefix) {
    auto all = server_->requests();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& r) { return r.rfind(prefix, 0) == 0; }));
  }
  // Waits until the server has seen a request whose line ends with `suffix`.
  bool wait_request(const std::string& suffix) {
    // 500 rounds of 20 ms give the server about ten seconds before the wait gives up.
    for (int i = 0; i < 500; ++i) {
      for (const auto& r : server_->requests())
        if (r.size() >= suffix.size() && r.compare(r.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The ids of the uploads the server holds.
  std::set<std::uint64_t> upload_ids() {
    std::set<std::uint64_t> ids;
    const json::Value uploads = server_->control("uploads");
    for (const auto& u : uploads.as_array()) ids.insert(u.find("id")->as_uint());
    return ids;
  }
  // Waits for an upload that is not among `before` and gives its file id (0
  // when none came). The request log outlives each test, so a wait for a
  // chunk request names the upload it means.
  std::uint64_t wait_new_upload(const std::set<std::uint64_t>& before) {
    // `before` has to be read before the upload is started. Otherwise the new id may already be in
    // it, and the wait runs out and returns 0.
    for (int i = 0; i < 500; ++i) {
      for (const std::uint64_t id : upload_ids())
        if (!before.contains(id)) return id;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  static std::string chunk_path(std::uint64_t file_id, int index) {
    return "/api/files/" + std::to_string(file_id) + "/chunks/" + std::to_string(index);
  }
  std::size_t count_creations() {
    auto all = server_->requests();
    // Compares the whole line, so the requests for chunks and completion below the same path are
    // not counted as creations.
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), std::string("POST /api/files")));
  }
  // Uploads content through the data path and gives its FileRef.
  wire::FileRef upload(const std::string& content, const std::string& name = "f.bin",
                       const std::string& mime = "application/octet-stream") {
    // Runs on the calling thread and goes round Transfers, so it leaves no events that a test
    // would mistake for its own.
    auto r = files::upload_bytes(*core_, account_->channel_id, name, mime,
                                 tolvane::crypto::Bytes(content.begin(), content.end()), nullptr);
    EXPECT_TRUE(r) << r.error();
    return *r;
  }

  static LoopbackServer* server_;
  static files::testing::SignedIn* account_;
  std::shared_ptr<tolvane::conn::CoreClient> core_;
  EventLog events_;
  std::unique_ptr<files::Transfers> transfers_;
  // Several tests compare the full list of names in here, so a helper must not leave files of its
  // own behind.
  TempDir dir_;
};

LoopbackServer* FilesLoopback::server_ = nullptr;
files::testing::SignedIn* FilesLoopback::account_ = nullptr;

TEST_F(FilesLoopback, TwentyMiBFileUploadsWithProgressAndDownloadsBackByteForByte) {
  const std::string content = random_bytes(20 * kMiB, 1);
  const fs::path source = dir_.write("movie.MOV", content);
  const std::uint64_t id = transfers().upload_file(account_->channel_id, source.string()).value();
  auto done = events_.wait_for("\"done\"");
  ASSERT_EQ(done.size(), 1u) << ::testing::PrintToString(events_.payloads());
  std::vector<std::string> expected_progress;
  // Progress counts content bytes sent so far, not sealed bytes: after two full chunks 16777216,
  // then 4 MiB more to reach the total.
  for (std::uint64_t sent : {8388608ull, 16777216ull, 20971520ull})
    expected_progress.push_back(files::progress_event(id, sent, 20971520));
  EXPECT_EQ(events_.wait_for("progress", 3), expected_progress);
  EXPECT_THAT(events_.names(), ::testing::Each(std::string("transfer")));
  EXPECT_EQ(events_.payloads().back(), done[0]);  // the final event comes last
  // The transfer has to leave the registry before its final event goes out, or this check would
  // race with the worker.
  EXPECT_FALSE(transfers().registry().contains(id));

  wire::FileRef ref = file_of(done[0]);
  EXPECT_EQ(ref.name, "movie.MOV");
  EXPECT_EQ(ref.mime, "video/quicktime");
  EXPECT_EQ(ref.size, 20 * kMiB);
  EXPECT_EQ(ref.chunks, 3u);
  // A 32-byte key takes 44 characters in padded base64.
  EXPECT_EQ(ref.key.size(), 44u);
  EXPECT_EQ(ref.nonce.size(), 24u);
  EXPECT_FALSE(ref.thumb || ref.width || ref.height || ref.data || ref.sensitive);
  // Unset optional fields are left out of the event, not written as false or null.
  EXPECT_THAT(done[0], ::testing::Not(HasSubstr("sensitive")));

  const fs::path target = dir_.path() / "copy.mov";
  const std::uint64_t down = transfers().start_download(ref, target).value();
  // The log still holds the upload's "done"; only a download's event has a "path".
  auto saved = events_.wait_for("\"path\"");
  ASSERT_EQ(saved.size(), 1u) << ::testing::PrintToString(events_.payloads());
  EXPECT_EQ(saved[0], files::done_path_event(down, target.string()));
  // With keys sorted, an id followed directly by "sent" occurs only in that transfer's progress
  // events, which keeps the upload's out.
  EXPECT_EQ(events_.wait_for("\"id\":" + std::to_string(down) + ",\"sent\"", 3).back(),
            files::progress_event(down, 20971520, 20971520));
  // Comparing inside EXPECT_TRUE keeps 20 MiB of random bytes out of a failure message.
  EXPECT_TRUE(read_all(target) == content);
  EXPECT_THAT(dir_.names(), ElementsAre("copy.mov", "movie.MOV"));  // no temporary file left
}

TEST_F(FilesLoopback, EmptyFileIsOneSealedChunkOfSixteenBytes) {
  const fs::path source = dir_.write("empty", "");
  const std::uint64_t id = transfers().upload_file(account_->channel_id, source.string()).value();
  auto done = events_.wait_for("\"done\"");
  ASSERT_EQ(done.size(), 1u) << ::testing::PrintToString(events_.payloads());
  // Even with nothing to send, a progress event of 0 out of 0 goes out before "done".
  EXPECT_EQ(events_.payloads().front(), files::progress_event(id, 0, 0));
  wire::FileRef ref = file_of(done[0]);
  EXPECT_EQ(ref.size, 0u);
  EXPECT_EQ(ref.chunks, 1u);
  EXPECT_EQ(ref.mime, "application/octet-stream");
  auto chunks = server_->control("chunks", "{\"file_id\":" + std::to_string(*ref.id) + "}");
  ASSERT_EQ(chunks.as_array().size(), 1u);
  tolvane::crypto::Bytes sealed;
  ASSERT_TRUE(tolvane::crypto::base64_decode_strict(chunks.as_array()[0].as_string(), sealed));
  // Sealing adds 16 bytes to a chunk, so an empty chunk is those 16 bytes alone.
  EXPECT_EQ(sealed.size(), 16u);

  const fs::path target = dir_.path() / "back";
  // With no content to write, the target must still be created.
  auto r = files::download_to_path(*core_, ref, target, nullptr, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(files::file_preview(*core_, ref).value(), "data:application/octet-stream;base64,");
}

TEST_F(FilesLoopback, FailuresBeforeTheUploadExistsSendNothing) {
  const std::size_t before = server_->requests().size();
  // Starting succeeds and gives an id even for a file that isn't there; the failure arrives later
  // as an event.
  transfers().upload_file(account_->channel_id, (dir_.path() / "nope.txt").string()).value();
  auto err = events_.wait_for("\"error\"");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(error_of(err[0]), "Couldn't open " + (dir_.path() / "nope.txt").string() + ": No such file or directory");

  // No token: the file is opened and measured, then "Not connected".
  core_->lock_session()->http_token.clear();
  const fs::path source = dir_.write("a.txt", "hello");
  transfers().upload_file(account_->channel_id, source.string()).value();
  ASSERT_EQ(events_.wait_for("\"error\"", 2).size(), 2u);
  // wait_for looks at the whole log, so the second error is awaited by its total of two and read
  // at index 1.
  EXPECT_EQ(error_of(events_.wait_for("\"error\"", 2)[1]), "Not connected");
  // "aGk=" is valid base64 for "hi", so the call succeeds and the missing token shows up only in
  // the event.
  auto data = transfers().upload_data(account_->channel_id, "x", "y", "aGk=");
  ASSERT_TRUE(data);
  EXPECT_EQ(error_of(events_.wait_for("\"error\"", 3)[2]), "Not connected");
  EXPECT_EQ(server_->requests().size(), before);

  // Invalid data registers nothing: the next id follows on.
  for (const char* bad : {"aGk", "aGk=\n", "a*k=", "aGl="}) {
    // The rows are a missing "=", a character after the end, a character outside the alphabet, and
    // leftover bits that aren't zero: "aGl=" differs from "aGk=" only in bits that no byte uses.
    auto r = transfers().upload_data(account_->channel_id, "x", "y", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Invalid file data");
  }
  // The id directly after the accepted data upload shows that the four refusals used up none.
  EXPECT_EQ(transfers().upload_file(account_->channel_id, "/nonexistent").value(), *data + 1);
}

TEST_F(FilesLoopback, UnreachableServerAndOddCreationReplies) {
  {
    auto core = tolvane::conn::CoreClient::create(std::nullopt);
    // The session holds the WebSocket address. The error below names http and /api/files, so the
    // scheme and path for file requests are derived from it.
    core->lock_session()->server_url = "ws://127.0.0.1:1/ws";
    core->lock_session()->http_token = "t";
    auto r = files::upload_bytes(*core, 1, "n", "m", {}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Upload failed: error sending request for url (http://127.0.0.1:1/api/files)");
    core->shutdown();
  }
  const std::string url = server_->http() + "/api/files";
  server_->control("fault-http", R"({"match":{"method":"POST","path":"/api/files"},"action":{"status":200,"body":"{\"file_id\":\"42\"}"}})");
  // The id in this reply is a string of digits, which is not accepted as a number.
  auto r = files::upload_bytes(*core_, account_->channel_id, "n", "m", {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "error decoding response body for url (" + url + ")");
  for (const char* body : {"{}", "{\"file_id\":1,\"file_id\":2}", "[1,2]", "{\"file_id\":1} x", "{\"file_id\":1.5}"}) {
    // Turning the body into JSON text quotes and escapes it, so it reaches the server's rule as
    // one string value even when it is broken JSON itself.
    server_->control("fault-http", R"({"match":{"method":"POST","path":"/api/files"},"action":{"status":200,"body":)" +
                                       tolvane::json::to_text(tolvane::json::Value(body)) + "}}");
    auto odd = files::upload_bytes(*core_, account_->channel_id, "n", "m", {}, nullptr);
    ASSERT_FALSE(odd) << body;
    EXPECT_EQ(odd.error(), "error decoding response body for url (" + url + ")") << body;
  }
  // Without a readable id there is no upload to abort. This count covers the whole suite's log, so
  // the tests that do abort uploads have to run after this one.
  EXPECT_EQ(count_requests("DELETE"), 0u);
  // An array holding just the id is read; the server knows no file 42, so the chunk is refused and aborted.
  server_->control("fault-http", R"({"match":{"method":"POST","path":"/api/files"},"action":{"status":200,"body":"[42]"}})");
  auto arr = files::upload_bytes(*core_, account_->channel_id, "n", "m", {}, nullptr);
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error(), "No such file");
  EXPECT_EQ(count_requests("DELETE /api/files/42"), 1u);
  // A refused creation gives the server's text.
  auto big = files::upload_bytes(*core_, -5, "n", "m", {}, nullptr);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "You cannot post in this channel");
}

TEST_F(FilesLoopback, ChunkRetriesFollowTheScheduleAndRefusalsAbort) {
  std::mutex m;
  std::vector<long> waits;
  // Records the wait instead of making it, so the full retry schedule runs without delay.
  auto sleeper = [&](std::chrono::milliseconds d) {
    std::lock_guard lock(m);
    waits.push_back(static_cast<long>(d.count()));
  };
  // Goes through FileApi directly because that takes a sleeper; upload_bytes, used elsewhere in
  // this fixture, is called without one.
  auto upload = [&](const std::string& content) {
    auto endpoint = files::session_endpoint(*core_);
    files::FileApi api(core_->http_client(), *endpoint, sleeper);
    tolvane::crypto::Bytes bytes(content.begin(), content.end());
    std::size_t at = 0;
    // The source hands out the next `length` bytes and moves `at` on. It works only if each chunk
    // is asked for once and in order; asking again for a retry would give the wrong bytes.
    return files::upload_chunks(api, account_->channel_id, bytes.size(),
                                [&](std::size_t length, std::span<std::uint8_t> out)
                                    -> files::Result<tolvane::crypto::ByteView> {
                                  std::memcpy(out.data(), bytes.data() + at, length);
                                  at += length;
                                  return tolvane::crypto::ByteView(out.data(), length);
                                },
                                nullptr, {});
  };
  // 503 three times, then stored.
  fault_chunk("PUT", 0, R"({"status":503,"body":"busy"})", 3);
  auto ok = upload("abc");
  ASSERT_TRUE(ok) << ok.error();
  // Three waits lie between four attempts, each 500 ms longer than the one before.
  EXPECT_EQ(waits, (std::vector<long>{500, 1000, 1500}));

  // 503 four times: the fourth reply's text, then the abort.
  waits.clear();
  fault_chunk("PUT", 0, R"({"status":503,"body":"busy"})", 3);
  // The fourth reply has its own status, which proves that the error comes from the last attempt
  // and not from the first.
  fault_chunk("PUT", 0, R"({"status":502,"body":""})", 1);
  const std::size_t deletes = count_requests("DELETE");
  auto failed = upload("abc");
  ASSERT_FALSE(failed);
  // The reply's body is empty, so the text is built from the status.
  EXPECT_EQ(failed.error(), "Server returned 502 Bad Gateway");
  EXPECT_EQ(waits, (std::vector<long>{500, 1000, 1500}));
  EXPECT_EQ(count_requests("DELETE"), deletes + 1);

  // 413 at once, without a retry, then the abort; a DELETE that fails changes nothing.
  waits.clear();
  // The rule answers once, so a retry would have succeeded. The failure shows that a 413 is final,
  // and its body is passed on with spaces and newline intact.
  fault_chunk("PUT", 0, R"({"status":413,"body":"  too big\n"})", 1);
  server_->control("fault-http", R"({"match":{"method":"DELETE","pathPattern":"^/api/files/\\d+$"},"action":{"status":500,"body":"x"}})");
  auto refused = upload("abc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "  too big\n");
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(count_requests("DELETE"), deletes + 2);

  // A failed completion aborts too.
  server_->control("fault-http", R"({"match":{"method":"POST","pathPattern":"/complete$"},"action":{"status":500,"body":""}})");
  auto incomplete = upload("abc");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), "Server returned 500 Internal Server Error");
  // One more abort than before: an upload whose chunks are all stored is still removed when its
  // completion is refused.
  EXPECT_EQ(count_requests("DELETE"), deletes + 3);
}

TEST_F(FilesLoopback, ChunkRetryWaitsInRealTime) {
  fault_chunk("PUT", 0, R"({"status":500,"body":"x"})", 1);
  const auto start = std::chrono::steady_clock::now();
  // One failed reply means one wait, the first of the schedule.
  auto r = files::upload_bytes(*core_, account_->channel_id, "n", "m", {1, 2, 3}, nullptr);
  ASSERT_TRUE(r) << r.error();
  // Only the lower bound is checked, since a busy machine may take any time longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(FilesLoopback, StalledServerFailsByTheStallLimit) {
  const wire::FileRef ref = upload("stall me");
  // The upload used the normal client; this one gives up after one second without data.
  auto core = files::testing::core_for(*server_, account_->token, 1);
  fault_chunk("GET", 0, "{}", 1);
  const auto start = std::chrono::steady_clock::now();
  auto r = files::download_to_path(*core, ref, dir_.path() / "s.txt", nullptr, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download failed: error sending request for url (" + server_->http() + "/api/files/" +
                           std::to_string(*ref.id) + "/chunks/0)");
  // Ten seconds leaves plenty of room above the one-second limit and still catches a download that
  // hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Neither the target nor a temporary file may remain.
  EXPECT_TRUE(dir_.names().empty());
  core->shutdown();
}

TEST_F(FilesLoopback, CancellingUploads) {
  const std::string content = random_bytes(20 * kMiB, 2);
  const fs::path source = dir_.write("c.bin", content);
  // During the second chunk: it is still stored and reported, then the flag stops the third.
  fault_chunk("PUT", 1, R"({"stallMs":700})", 1);
  auto known = upload_ids();
  const std::uint64_t id = transfers().upload_file(account_->channel_id, source.string()).value();
  const std::uint64_t file_id = wait_new_upload(known);
  ASSERT_NE(file_id, 0u);
  // Cancelling before this request is seen could stop the upload ahead of the second chunk, and
  // then only one progress event would come.
  ASSERT_TRUE(wait_request("PUT " + chunk_path(file_id, 1)));  // the second chunk is in flight
  transfers().cancel_transfer(id);
  auto err = events_.wait_for("\"error\"");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(error_of(err[0]), "Upload canceled");
  // One event for the first chunk and one for the chunk that was in flight when the flag was set.
  EXPECT_EQ(events_.wait_for("progress", 2).size(), 2u);
  transfers().cancel_transfer(id);  // after the end: no effect, no error

  // During the last chunk: the upload completes.
  const fs::path small = dir_.write("small.txt", "tiny");
  // The flag is looked at between chunks. This file has just one, so once that is on its way no
  // check is left that could stop it.
  fault_chunk("PUT", 0, R"({"stallMs":500})", 1);
  known = upload_ids();
  const std::uint64_t last = transfers().upload_file(account_->channel_id, small.string()).value();
  const std::uint64_t small_id = wait_new_upload(known);
  ASSERT_NE(small_id, 0u);
  ASSERT_TRUE(wait_request("PUT " + chunk_path(small_id, 0)));
  transfers().cancel_transfer(last);
  ASSERT_EQ(events_.wait_for("\"done\"").size(), 1u);

  // A data upload honours its flag too.
  const std::string data = tolvane::crypto::base64_encode(tolvane::crypto::as_bytes(random_bytes(10 * kMiB, 3)));
  fault_chunk("PUT", 0, R"({"stallMs":500})", 1);
  auto data_id = transfers().upload_data(account_->channel_id, "paste.png", "image/png", data);
  ASSERT_TRUE(data_id);
  // Whether this lands before the first chunk or during it, the upload ends as cancelled, so the
  // test doesn't need to wait for a request.
  transfers().cancel_transfer(*data_id);
  auto errors = events_.wait_for("\"error\"", 2);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1], files::error_event(*data_id, "Upload canceled"));
  // Only when all jobs have ended is it certain that no late progress event can follow.
  transfers().wait_idle();
  for (const auto& e : events_.payloads())
    EXPECT_THAT(e, ::testing::Not(HasSubstr("\"id\":" + std::to_string(*data_id) + ",\"sent\"")));  // no progress for data
}

TEST_F(FilesLoopback, AFourthLocalUploadWaitsForAPermit) {
  const fs::path source = dir_.write("q.txt", "queued");
  // The server holds the first four chunk-0 uploads (three local ones and
  // the data upload) until told; held chunks then fail and are sent again.
  const auto rule = server_->control("fault-chunk", R"({"match":{"method":"PUT","index":0},"action":{},"times":4})");
  const std::string rule_id = R"({"id":)" + std::to_string(rule.find("id")->as_uint()) + "}";
  // This first call sets the sleeper for the whole test; without waits, the chunks that fail on
  // release are sent again at once.
  files::Transfers& t = transfers([](std::chrono::milliseconds) {});
  const std::size_t created_before = count_creations();
  std::vector<std::uint64_t> ids;
  // All four calls return an id straight away, the one that must wait for a permit included.
  for (int i = 0; i < 4; ++i) ids.push_back(t.upload_file(account_->channel_id, source.string()).value());
  // A data upload runs beside them without a permit.
  auto data = t.upload_data(account_->channel_id, "d", "text/plain", "aGk=");
  ASSERT_TRUE(data);
  // Once the server holds all four chunks, the three permits are taken by
  // uploads that cannot end, and the fourth local upload has created nothing.
  for (int i = 0; i < 1000 && server_->control("rule", rule_id).find("hits")->as_uint() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop also ends when its time runs out, so the count is checked again here.
  ASSERT_EQ(server_->control("rule", rule_id).find("hits")->as_uint(), 4u);
  EXPECT_EQ(count_creations() - created_before, 4u);  // three local uploads and the data upload
  // A timeout of zero looks at the log as it stands, without waiting for anything.
  EXPECT_TRUE(events_.wait_for("\"done\"", 1, std::chrono::milliseconds(0)).empty());
  // The rule has used up its four hits, so the resent chunks go through.
  server_->control("end-stalled");
  EXPECT_EQ(events_.wait_for("\"done\"", 5).size(), 5u);
  EXPECT_EQ(count_creations() - created_before, 5u);
  {
    // The fourth local upload ended after one of the first three had ended.
    const auto all = events_.payloads();
    auto position = [&](std::uint64_t id) {
      // The file object inside the event has an "id" too, but there "key" follows it, so this text
      // matches only the transfer's own id.
      const std::string needle = "\"id\":" + std::to_string(id) + ",\"t\":\"done\"";
      return std::find_if(all.begin(), all.end(), [&](const std::string& e) { return e.find(needle) != std::string::npos; }) -
             all.begin();
    };
    // Which of the first three ends first is left open; the fourth needs just one of them to give
    // its permit back.
    EXPECT_LT(std::min({position(ids[0]), position(ids[1]), position(ids[2])}), position(ids[3]));
  }
  // A waiting upload that is cancelled creates its upload once it has a
  // permit, then stops before chunk 0.
  fault_chunk("PUT", 0, R"({"stallMs":800})", 3);
  // These three take all the permits and keep them for the 800 ms stall, so the next upload is
  // still waiting when it is cancelled.
  for (int i = 0; i < 3; ++i) transfers().upload_file(account_->channel_id, source.string()).value();
  const std::uint64_t waiting = transfers().upload_file(account_->channel_id, source.string()).value();
  transfers().cancel_transfer(waiting);
  transfers().wait_idle();
  auto err = events_.wait_for("\"error\"");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0], files::error_event(waiting, "Upload canceled"));
  // No progress event means that not even the first chunk was sent.
  for (const auto& e : events_.payloads())
    EXPECT_THAT(e, ::testing::Not(HasSubstr("\"id\":" + std::to_string(waiting) + ",\"sent\"")));
}

TEST_F(FilesLoopback, UploadsWaitingForAPermitHoldNoWorker) {
  const wire::FileRef ref = upload("wanted now");
  const fs::path source = dir_.write("w.txt", "waiting");
  // The server holds the first chunk of three uploads until told; more
  // uploads than there are workers wait for their permits behind them.
  const auto rule = server_->control("fault-chunk", R"({"match":{"method":"PUT","index":0},"action":{},"times":3})");
  const std::string rule_id = R"({"id":)" + std::to_string(rule.find("id")->as_uint()) + "}";
  files::Transfers& t = transfers([](std::chrono::milliseconds) {});
  // The permits are taken by the first uploads, and as many again as there are workers are left
  // waiting. If each of those kept a worker, none would be free for the download.
  const std::size_t uploads = files::kUploadPermits + files::kTransferWorkers;
  for (std::size_t i = 0; i < uploads; ++i) ASSERT_TRUE(t.upload_file(account_->channel_id, source.string()));
  // Without this wait the download might get its worker before the uploads have filled their
  // permits, and the test would prove nothing.
  for (int i = 0; i < 1000 && server_->control("rule", rule_id).find("hits")->as_uint() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // A download still finds a worker.
  const std::uint64_t down = t.start_download(ref, dir_.path() / "now.txt").value();
  auto saved = events_.wait_for("\"path\"");
  ASSERT_EQ(saved.size(), 1u) << ::testing::PrintToString(events_.payloads());
  EXPECT_EQ(saved[0], files::done_path_event(down, (dir_.path() / "now.txt").string()));
  // Only an upload's "done" has a "file", so the download's own event doesn't count here.
  EXPECT_TRUE(events_.wait_for("\"file\"", 1, std::chrono::milliseconds(0)).empty());  // every upload still held

  // Released (the held chunks fail and are sent again), every upload ends.
  server_->control("end-stalled");
  EXPECT_EQ(events_.wait_for("\"file\"", uploads).size(), uploads) << ::testing::PrintToString(events_.payloads());
}

// Needs no server: every path used here fails before a request would be made.
TEST(Transfers, WithoutAThreadToRunOnATransferFailsItsCommand) {
  auto core = tolvane::conn::CoreClient::create(std::nullopt);
  EventLog events;
  bool threads_left = false;
  files::TransferOptions options;
  options.start_thread = [&](std::function<void()> body) -> std::thread {
    if (!threads_left) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  {
    // The inner block ends the transfers before the client is shut down, and before the event log
    // and the flag their callbacks refer to go away.
    files::Transfers t(core, [&](std::string_view name, std::string payload) { events.add(name, std::move(payload)); },
                       options);
    const std::string refused = "Couldn't start the transfer: Resource temporarily unavailable";
    auto upload = t.upload_file(1, "/nonexistent");
    // The failure comes back from the call itself and not as an event, because no worker exists to
    // report one.
    ASSERT_FALSE(upload);
    EXPECT_EQ(upload.error(), refused);
    auto data = t.upload_data(1, "n", "text/plain", "aGk=");
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error(), refused);
    auto download = t.start_download(wire::FileRef{}, "/nonexistent/x");
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error(), refused);
    // The refused calls did take ids 1 to 3, and each has to be removed from the registry again.
    for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_FALSE(t.registry().contains(id));

    // The permit of the refused upload was given back: three more start
    // (on the one worker there now is) and end with their own errors.
    threads_left = true;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.upload_file(1, "/nonexistent"));
    threads_left = false;
    // No new thread can be started, but a worker is already running, so the upload is queued
    // behind the others.
    ASSERT_TRUE(t.upload_file(1, "/nonexistent"));
    t.wait_idle();
    EXPECT_EQ(events.wait_for("Couldn't open", 4).size(), 4u);
  }
  core->shutdown();
}

TEST_F(FilesLoopback, DownloadErrorRows) {
  const wire::FileRef good = upload("five!");
  const fs::path target = dir_.path() / "report.pdf";
  // The unnamed stream closes at the end of the statement, so "old" is on disk before the first
  // download.
  std::ofstream(target) << "old";
  // Each row is checked for its side effects as well as its text: the old target keeps its content
  // and no temporary file stays.
  auto fails = [&](wire::FileRef ref) {
    auto r = files::download_to_path(*core_, ref, target, nullptr, {});
    EXPECT_FALSE(r);
    EXPECT_EQ(read_all(target), "old");               // the target is never touched
    EXPECT_THAT(dir_.names(), ElementsAre("report.pdf"));  // and the temporary file is gone
    return r ? std::string("(succeeded)") : r.error();
  };
  wire::FileRef no_id = good;
  no_id.id.reset();
  EXPECT_EQ(fails(no_id), "This file has no download");
  wire::FileRef bad_key = good;
  bad_key.key = "";
  EXPECT_EQ(fails(bad_key), "file key: wrong length");
  // Key and nonce are both bad here; the key is checked first and gives the error.
  bad_key.key = "!!";
  bad_key.nonce = "??";
  EXPECT_EQ(fails(bad_key), "file key: bad base64");
  wire::FileRef inconsistent = good;
  // Five bytes fit in one chunk, so a count of two contradicts the size and is refused.
  inconsistent.chunks = 2;
  EXPECT_EQ(fails(inconsistent), "File metadata is inconsistent");
  wire::FileRef wrong_size = good;
  // Six bytes still make one chunk, so the metadata agrees with itself. The mismatch shows only
  // when five bytes come out of the decryption.
  wrong_size.size = 6;
  EXPECT_EQ(fails(wrong_size), "Downloaded file has the wrong size");
  wire::FileRef tampered = good;
  // 32 bytes of valid base64 pass both key checks, so this key fails where it should, at the
  // decryption.
  tampered.key = tolvane::crypto::base64_encode(tolvane::crypto::as_bytes(std::string(32, 'k')));
  EXPECT_EQ(fails(tampered), "file chunk failed to decrypt (corrupted or tampered)");
  // The rule answers one request only. Since a second try would have succeeded, the error shows
  // that a refused chunk is not fetched again.
  fault_chunk("GET", 0, R"({"status":404,"body":""})", 1);
  EXPECT_EQ(fails(good), "Server returned 404 Not Found");
  fault_chunk("GET", 0, R"({"status":403,"body":" no\n"})", 1);
  EXPECT_EQ(fails(good), " no\n");
  {
    auto unconnected = tolvane::conn::CoreClient::create(std::nullopt);
    auto r = files::download_to_path(*unconnected, good, target, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not connected");
    unconnected->shutdown();
  }
  EXPECT_THAT(dir_.names(), ElementsAre("report.pdf"));
  // A folder that cannot hold the temporary file.
  auto r = files::download_to_path(*core_, good, dir_.path() / "missing" / "x.txt", nullptr, {});
  ASSERT_FALSE(r);
  // The temporary file is what couldn't be created, but the message names the target the caller
  // asked for.
  EXPECT_EQ(r.error(), "Couldn't save to " + (dir_.path() / "missing" / "x.txt").string() + ": No such file or directory");
  // A rename the system refuses leaves the checked temporary file in place.
  fs::create_directory(dir_.path() / "dir.txt");
  fs::create_directory(dir_.path() / "dir.txt" / "inside");
  auto rename = files::download_to_path(*core_, good, dir_.path() / "dir.txt", nullptr, {});
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error(), "Is a directory");
  // By this point the content has been fetched and checked, so it stays under the temporary name
  // made from "dir.txt".
  EXPECT_EQ(read_all(dir_.path() / "dir.tolvane-part"), "five!");
  // Success replaces the old file.
  ASSERT_TRUE(files::download_to_path(*core_, good, target, nullptr, {}));
  EXPECT_EQ(read_all(target), "five!");
}

TEST_F(FilesLoopback, InlineDataIsWrittenWithoutARequest) {
  const std::size_t before = server_->requests().size();
  wire::FileRef ref;
  ref.name = "x";
  ref.mime = "image/svg+xml";
  // The size and chunk count contradict each other and the data, as 99 MiB would need 13 chunks,
  // and there is no id or key either. With inline data present none of this is looked at.
  ref.size = 99 * kMiB;
  ref.chunks = 7;
  ref.data = "AQID";
  const std::uint64_t id = transfers().start_download(ref, dir_.path() / "three").value();
  auto done = events_.wait_for("\"done\"");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(events_.payloads().size(), 1u);  // no progress event
  EXPECT_EQ(done[0], files::done_path_event(id, (dir_.path() / "three").string()));
  // "AQID" is base64 for the bytes 1, 2 and 3.
  EXPECT_EQ(read_all(dir_.path() / "three"), "\x01\x02\x03");
  // Inline previews follow the same type rule as fetched ones.
  EXPECT_EQ(files::file_preview(*core_, ref).value(), "data:application/octet-stream;base64,AQID");
  ref.mime = "IMAGE/PNG; x=y";
  EXPECT_EQ(files::file_preview(*core_, ref).value(), "data:image/png;base64,AQID");
  // An empty string still counts as inline data. The preview is then empty, instead of failing for
  // want of an id.
  ref.data = "";
  EXPECT_EQ(files::file_preview(*core_, ref).value(), "data:image/png;base64,");
  // "AQI" lacks its padding. It has to be refused before the target is created.
  ref.data = "AQI";
  auto bad = files::download_to_path(*core_, ref, dir_.path() / "bad", nullptr, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid file data");
  EXPECT_FALSE(fs::exists(dir_.path() / "bad"));
  EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(FilesLoopback, TemporaryFilesAreNeverShared) {
  // 9 MiB makes two chunks, so each download has content in its temporary file while it waits for
  // the second.
  const std::string a = random_bytes(9 * kMiB, 4);
  const std::string b = random_bytes(9 * kMiB, 5);
  const wire::FileRef ra = upload(a);
  const wire::FileRef rb = upload(b);
  // A file of the user's that bears the temporary name is not taken over.
  const fs::path users = dir_.write("notes.tolvane-part", "mine");
  // Two hits, one for each download, so that both are open at the same time.
  fault_chunk("GET", 1, R"({"stallMs":400})", 2);
  // notes.txt and notes.md both lead to notes.tolvane-part, which the user's file already has.
  // Each download must find a free name of its own.
  const std::uint64_t ia = transfers().start_download(ra, dir_.path() / "notes.txt").value();
  const std::uint64_t ib = transfers().start_download(rb, dir_.path() / "notes.md").value();
  transfers().wait_idle();
  EXPECT_EQ(events_.wait_for("\"done\"", 2).size(), 2u) << ::testing::PrintToString(events_.payloads());
  EXPECT_NE(ia, ib);
  EXPECT_TRUE(read_all(dir_.path() / "notes.txt") == a);
  EXPECT_TRUE(read_all(dir_.path() / "notes.md") == b);
  EXPECT_EQ(read_all(users), "mine");
  EXPECT_THAT(dir_.names(), ElementsAre("notes.md", "notes.tolvane-part", "notes.txt"));
}

TEST_F(FilesLoopback, CancellingADownloadBetweenChunks) {
  const wire::FileRef ref = upload(random_bytes(20 * kMiB, 6));
  fault_chunk("GET", 1, R"({"stallMs":600})", 1);
  const fs::path target = dir_.path() / "big.bin";
  const std::uint64_t id = transfers().start_download(ref, target).value();
  // The path holds the id of the upload just made, so older entries in the log can't satisfy the
  // wait.
  ASSERT_TRUE(wait_request("GET /api/files/" + std::to_string(*ref.id) + "/chunks/1"));
  transfers().cancel_transfer(id);
  auto err = events_.wait_for("\"error\"");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0], files::error_event(id, "Download canceled"));
  EXPECT_EQ(events_.wait_for("progress", 2).size(), 2u);  // the chunk in flight was still written
  // A cancelled download removes its temporary file even though two chunks were already in it.
  EXPECT_TRUE(dir_.names().empty());
}

TEST_F(FilesLoopback, PreviewsUpToTheLimit) {
  const std::string png = random_bytes(1000, 7);
  wire::FileRef ref = upload(png, "p.png", "image/png");
  EXPECT_EQ(files::file_preview(*core_, ref).value(),
            "data:image/png;base64," + tolvane::crypto::base64_encode(tolvane::crypto::as_bytes(png)));
  ref.mime = "text/plain";
  // 37 characters is the length of the expected header; the payload after it is left out of the
  // comparison.
  EXPECT_EQ(files::file_preview(*core_, ref).value().substr(0, 37), "data:application/octet-stream;base64,");

  const std::string at_limit = random_bytes(files::kPreviewLimit, 8);
  wire::FileRef limit = upload(at_limit, "l.gif", "image/gif");
  // Four chunks put the limit above 24 MiB and at no more than 32 MiB.
  EXPECT_EQ(limit.chunks, 4u);
  auto big = files::file_preview(*core_, limit);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->size(), std::string("data:image/gif;base64,").size() + 4 * ((files::kPreviewLimit + 2) / 3));

  const std::size_t before = server_->requests().size();
  wire::FileRef over = limit;
  // The missing id and the bad key would each fail as well. The error shows that the size is
  // checked before them.
  over.size = files::kPreviewLimit + 1;
  over.id.reset();
  over.key = "bad";
  EXPECT_EQ(files::file_preview(*core_, over).error(), "File is too large to preview");
  wire::FileRef five;
  five.id = 1;
  five.name = "f";
  five.mime = "image/png";
  five.size = 5;
  five.chunks = 2;
  five.key = ref.key;
  five.nonce = ref.nonce;
  EXPECT_EQ(files::file_preview(*core_, five).error(), "File metadata is inconsistent");
  EXPECT_EQ(server_->requests().size(), before);
  wire::FileRef short_one = ref;
  // 1001 bytes still fit in one chunk, so the metadata passes and the wrong size is found only
  // after the fetch.
  short_one.size = png.size() + 1;
  EXPECT_EQ(files::file_preview(*core_, short_one).error(), "Downloaded file has the wrong size");
}

TEST_F(FilesLoopback, LinkPreviews) {
  // The link holds "&", "#", a space and two bytes beyond ASCII. Any of them left unescaped would
  // cut the link short or change it.
  const std::string link = "https://example.com/a?b=c&d=e f#frag \xC3\xA9";
  server_->control("unfurl", "{\"url\":" + json::to_text(json::Value(link)) +
                                 R"(,"answer":{"title":"T","description":"D"}})");
  server_->control("unfurl", R"({"url":"https://n.example/null","answer":null})");
  server_->control("unfurl", R"({"url":"https://g.example/","answer":{"status":410,"body":"  Gone for good\n"}})");
  server_->control("unfurl", R"({"url":"https://e.example/","answer":{"status":500,"body":""}})");
  server_->control("unfurl", R"({"url":"https://j.example/","answer":{"status":200,"body":"not json"}})");

  auto ok = files::unfurl(*core_, link);
  ASSERT_TRUE(ok) << ok.error();
  // The keys keep the server's order, title first; the answer is not sorted as the event texts
  // are.
  EXPECT_EQ(json::to_text(*ok), R"({"title":"T","description":"D"})");
  auto seen = server_->control("unfurl-requests");
  // The server's decoded link equals the original, so the encoding loses nothing on the way.
  EXPECT_EQ(seen.as_array().back().find("url")->as_string(), link);
  EXPECT_TRUE(files::unfurl(*core_, "https://n.example/null")->is_null());
  EXPECT_EQ(files::unfurl(*core_, "https://g.example/").error(), "  Gone for good\n");
  // Unlike file transfers, an empty refusal stays empty here and no status text takes its place.
  EXPECT_EQ(files::unfurl(*core_, "https://e.example/").error(), "");
  EXPECT_EQ(files::unfurl(*core_, "https://nothing.example/").error(), "No preview for this link");
  EXPECT_EQ(files::unfurl(*core_, "https://j.example/").error(),
            "error decoding response body for url (" + server_->http() +
                "/api/unfurl?url=https%3A%2F%2Fj.example%2F)");
  auto requests = server_->control("http-requests");
  // The last logged request is the preview just made, and it has to carry the session's token.
  EXPECT_EQ(requests.as_array().back().find("authorization")->as_string(), "Bearer " + account_->token);
  core_->lock_session()->http_token.clear();
  EXPECT_EQ(files::unfurl(*core_, link).error(), "Not connected");
}

}  // namespace

namespace {

TEST_F(FilesLoopback, BodiesAreBounded) {
  const wire::FileRef ref = upload("12345", "b.png", "image/png");
  const std::string url = server_->http() + "/api/files/" + std::to_string(*ref.id) + "/chunks/0";
  // A refusal is read up to 64 KiB.
  fault_chunk("GET", 0, R"({"status":500,"body":")" + std::string(100 * 1024, 'e') + R"("})", 1);
  auto refused = files::file_preview(*core_, ref);
  ASSERT_FALSE(refused);
  // The body was 100 KiB. It is cut at 64 KiB and still used as the error text, not turned into an
  // error of its own.
  EXPECT_EQ(refused.error(), std::string(64 * 1024, 'e'));
  // A chunk reply longer than one sealed chunk is a body error.
  fault_chunk("GET", 0, R"({"status":200,"body":")" + std::string(files::kChunkSealedBytes + 1, 'x') + R"("})", 1);
  // The reply is one byte longer than the largest sealed chunk. Its status is 200, yet it fails as
  // a body error and is never decrypted.
  auto oversized = files::file_preview(*core_, ref);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error(), "Download failed: request or response body error for url (" + url + ")");
  // Both rules are used up, so the same file can be previewed now: the earlier failures leave
  // nothing behind.
  EXPECT_THAT(files::file_preview(*core_, ref).value(), HasSubstr("data:image/png;base64,"));
}

TEST_F(FilesLoopback, ChunkNeverDeliveredFailsAfterFourAttempts) {
  // Each of the four attempts lasts until the stall limit, so one second keeps the test short.
  auto core = files::testing::core_for(*server_, account_->token, 1);
  std::vector<long> waits;
  auto endpoint = files::session_endpoint(*core);
  files::FileApi api(core->http_client(), *endpoint, [&](std::chrono::milliseconds d) { waits.push_back(d.count()); });
  auto id = api.create_upload(account_->channel_id, 3, 1);
  ASSERT_TRUE(id) << id.error();
  // The rule names the file id, so only this upload's chunk is held, four times over.
  server_->control("fault-chunk", R"({"match":{"method":"PUT","fileId":)" + std::to_string(*id) +
                                      R"(,"index":0},"action":{},"times":4})");
  // 3 content bytes plus the 16 that sealing adds. The content doesn't have to be really sealed,
  // because it is never accepted.
  const std::string sealed(19, 's');
  auto r = api.put_chunk(*id, 0, tolvane::crypto::as_bytes(sealed));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Upload failed: error sending request for url (" + server_->http() + "/api/files/" +
                           std::to_string(*id) + "/chunks/0)");
  // A request without any reply follows the same schedule as a 503.
  EXPECT_EQ(waits, (std::vector<long>{500, 1000, 1500}));
  EXPECT_EQ(count_requests("PUT /api/files/" + std::to_string(*id)), 4u);
  core->shutdown();
}

}  // namespace
