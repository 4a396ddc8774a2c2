// Local file description, the MIME table, the text helpers and the pure
// parts of previews and transfers (event texts, temporary names, chunking).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tolvane/files/describe.hpp"
#include "tolvane/files/http.hpp"
#include "tolvane/files/preview.hpp"
#include "tolvane/files/text.hpp"
#include "tolvane/files/transfer.hpp"
#include "tolvane/testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace files = tolvane::files;

namespace {

using tolvane::testing::TempDir;

// The lookup takes the text after the last dot and ignores ASCII case; a name without a dot is
// looked up whole. So "archive.tar.gz" is tried as "gz" and misses, while "json" and ".json" both
// hit. An unknown or empty extension falls back to application/octet-stream, and so does one with
// a non-ASCII letter, since only ASCII letters are folded.
TEST(MimeForExtension, Table) {
  const std::pair<std::string, std::string> rows[] = {
      {"photo.JPG", "image/jpeg"},
      {"clip.Mp4", "video/mp4"},
      {"song.OGA", "audio/ogg"},
      {"notes.MD", "text/plain"},
      {"a.txt", "text/plain"},
      {"a.log", "text/plain"},
      {"a.jpeg", "image/jpeg"},
      {"a.png", "image/png"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.bmp", "image/bmp"},
      {"a.svg", "image/svg+xml"},
      {"a.m4v", "video/mp4"},
      {"a.webm", "video/webm"},
      {"a.mov", "video/quicktime"},
      {"a.mp3", "audio/mpeg"},
      {"a.ogg", "audio/ogg"},
      {"a.wav", "audio/wav"},
      {"a.flac", "audio/flac"},
      {"a.pdf", "application/pdf"},
      {"a.zip", "application/zip"},
      {"archive.tar.gz", "application/octet-stream"},
      {"page.html", "application/octet-stream"},
      {"image.svgz", "application/octet-stream"},
      {".json", "application/json"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"README", "application/octet-stream"},
      {"ends.", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"x.P\xC4\x9EN", "application/octet-stream"},  // capital G with breve in place of the G
      {"x.\xC4\x9E", "application/octet-stream"},
      {"x.jpegs", "application/octet-stream"},
  };
  for (const auto& [name, mime] : rows) EXPECT_EQ(files::mime_for_extension(name), mime) << name;
}

// Seven paths go in and three come out, in the order given. Directories, missing paths, dangling
// links and links to directories are dropped without an error, so a caller can't count on one
// result per path.
TEST(DescribeFiles, KeepsRegularFilesInOrder) {
  TempDir dir;
  const fs::path regular = dir.write("Report.PDF", "12345");
  const fs::path empty = dir.write("empty.png", "");
  fs::create_directory(dir.path() / "folder.png");
  // A link is followed for the size and the kind of file, but not for the name or the type:
  // link.txt reports the 5 bytes of Report.PDF, yet keeps its own name and gets text/plain.
  fs::create_symlink(regular, dir.path() / "link.txt");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling.txt");
  fs::create_symlink(dir.path() / "folder.png", dir.path() / "dirlink");

  const std::string out = files::describe_files({
      (dir.path() / "folder.png").string(),
      (dir.path() / "missing.txt").string(),
      regular.string(),
      (dir.path() / "dangling.txt").string(),
      (dir.path() / "dirlink").string(),
      empty.string(),
      (dir.path() / "link.txt").string(),
  });
  // The directory goes into the expected text as it is, which holds as long as the temporary path
  // has no character that JSON escapes.
  const std::string d = dir.path().string();
  EXPECT_EQ(out, "[{\"path\":\"" + d + "/Report.PDF\",\"name\":\"Report.PDF\",\"size\":5,\"mime\":\"application/pdf\"}," +
                     "{\"path\":\"" + d + "/empty.png\",\"name\":\"empty.png\",\"size\":0,\"mime\":\"image/png\"}," +
                     "{\"path\":\"" + d + "/link.txt\",\"name\":\"link.txt\",\"size\":5,\"mime\":\"text/plain\"}]");
  EXPECT_EQ(files::describe_files({}), "[]");
  // The root and a path ending in ".." have no final name to show, and both are directories as
  // well, so neither gets a description.
  EXPECT_FALSE(files::describe_path("/"));
  EXPECT_FALSE(files::describe_path(dir.path() / "folder.png" / ".."));
}

// 0xE9 would open a three-byte UTF-8 sequence, but the dot after it is no continuation byte. The
// one byte therefore becomes U+FFFD (EF BF BD) and ".txt" survives. The test needs a file system
// that accepts names which are not UTF-8.
TEST(DescribeFiles, NonUtf8NamesBecomeValidText) {
  TempDir dir;
  const std::string raw = std::string("caf\xE9") + ".txt";  // Latin-1 byte, not UTF-8
  dir.write(raw, "x");
  // The file is found by its raw bytes; only the name and path in the result are converted.
  auto d = files::describe_path(dir.path() / raw);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(d->path, dir.path().string() + "/caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(files::write_picked_files({*d}).find('\xE9'), std::string::npos);
  // JSON escaping of the names.
  EXPECT_EQ(files::write_picked_files({{"a\"b\\c", "q\"", 1, "text/plain"}}),
            R"([{"path":"a\"b\\c","name":"q\"","size":1,"mime":"text/plain"}])");
}

// An invalid stretch that is the start of a possible sequence gives one replacement, and a byte
// that can't continue it is looked at afresh. After ED only 80 to 9F may follow, so ED A0 80 fails
// byte by byte and gives three. C0 can't start a sequence at all, so C0 AF gives two.
TEST(Text, LossyUtf8) {
  const std::pair<std::string, std::string> rows[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD"},               // truncated sequence: one replacement
      {"\xE2\x82(", "\xEF\xBF\xBD("},             // bad continuation is read again
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // overlong
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(files::lossy_utf8(in), out);
}

// Trailing slashes and a trailing "." are skipped, so "/a/b/." still gives "b". A path that ends
// in ".." gives nothing rather than the two dots.
TEST(Text, FinalComponent) {
  EXPECT_EQ(files::final_component("/a/b/photo.png"), "photo.png");
  EXPECT_EQ(files::final_component("photo.png"), "photo.png");
  EXPECT_EQ(files::final_component("/a/b/"), "b");
  EXPECT_EQ(files::final_component("/a/b/."), "b");
  EXPECT_FALSE(files::final_component("/a/.."));
  EXPECT_FALSE(files::final_component("/"));
  EXPECT_FALSE(files::final_component(""));
}

TEST(Text, CleanFileNameForSaving) {
  // Slashes and control characters become underscores, and dots and spaces are stripped from the
  // front only: "../../etc/passwd" loses its first two dots and keeps the later pair as
  // "_.._etc_passwd". The row with a NUL gives its length, because a plain literal would end at
  // the NUL.
  const std::pair<std::string, std::string> rows[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"..hidden", "hidden"},
      {" . .x", "x"},
      {std::string("a\0b", 3), "a_b"},
      {"tab\there\nline\x7F", "tab_here_line_"},
      {"caf\xE9", "caf\xEF\xBF\xBD"},
      {"name with space.txt", "name with space.txt"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(files::clean_file_name(in), out) << in;
}

// This is form encoding, not plain percent-encoding: a space becomes "+", so a real "+" has to
// become %2B, and "~" is escaped while "*" is kept. Text beyond ASCII is escaped byte by byte, C3
// A9 giving %C3%A9.
TEST(Text, FormUrlEncode) {
  EXPECT_EQ(files::form_urlencode("https://example.com/a?b=c&d=e f#g"),
            "https%3A%2F%2Fexample.com%2Fa%3Fb%3Dc%26d%3De+f%23g");
  EXPECT_EQ(files::form_urlencode("\xC3\xA9*-._~+"), "%C3%A9*-._%7E%2B");
}

// Parameters after the semicolon are dropped and case is folded before the comparison. SVG is
// turned down even though it is an image type, and the parameter or capitals don't get it through.
TEST(Previews, MimeRuleComparesEssence) {
  const std::pair<std::string, std::string> rows[] = {
      {"image/png", "image/png"},
      {"IMAGE/PNG", "image/png"},
      {"image/png; charset=x", "image/png"},
      {"image/svg+xml", "application/octet-stream"},
      {"Image/SVG+XML", "application/octet-stream"},
      {"image/svg+xml;charset=utf-8", "application/octet-stream"},
      {"text/plain", "application/octet-stream"},
      {"text/html", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(files::preview_mime(in), out) << in;
}

TEST(Previews, ImageData) {
  TempDir dir;
  const fs::path jpeg = dir.write("shot.JPEG", "abc");
  EXPECT_EQ(files::image_data(jpeg.string()).value(), "data:image/jpeg;base64,YWJj");
  // A name without a dot counts as its own extension, so "gif" passes as an image. An empty file
  // is no error and gives an empty payload.
  EXPECT_EQ(files::image_data(dir.write("gif", "").string()).value(), "data:image/gif;base64,");
  // a.bmp and a.svg have image types in the MIME table and are refused all the same: the preview
  // list is narrower than the table.
  for (const char* name : {"a.bmp", "a.svg", "photo", "a.txt"}) {
    auto r = files::image_data((dir.path() / name).string());  // none of them exists: never touched
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not an image") << name;
  }
  auto missing = files::image_data((dir.path() / "gone.png").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  // The directory's name passes the extension check, so the system's own error text is what comes
  // back.
  fs::create_directory(dir.path() / "folder.png");
  auto folder = files::image_data((dir.path() / "folder.png").string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory");

  const fs::path at_limit = dir.sized("limit.png", files::kPreviewLimit);
  auto ok = files::image_data(at_limit.string());
  ASSERT_TRUE(ok);
  // Base64 writes four characters for each started group of three bytes, so 3 bytes give 4
  // characters and 4 bytes give 8. The limit is on the file's bytes, not on this longer text.
  EXPECT_EQ(ok->size(), std::string("data:image/png;base64,").size() + 4 * ((files::kPreviewLimit + 2) / 3));
  auto over = files::image_data(dir.sized("over.webp", files::kPreviewLimit + 1).string());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Image too large to preview");
}

TEST(Transfers, ChunkCountAndTemporaryNames) {
  // The count is the size divided by 8388608, rounded up, but at least one: 20971520 is two and a
  // half chunks and gives 3, and an empty file still has one.
  EXPECT_EQ(files::chunk_count(0), 1u);
  EXPECT_EQ(files::chunk_count(1), 1u);
  EXPECT_EQ(files::chunk_count(8388608), 1u);
  EXPECT_EQ(files::chunk_count(8388609), 2u);
  EXPECT_EQ(files::chunk_count(20971520), 3u);

  // Only the last extension is replaced, and a leading dot doesn't start one. Targets that differ
  // only in extension thus share a temporary name; the number in the second argument tells them
  // apart.
  EXPECT_EQ(files::temporary_path("/d/report.pdf"), "/d/report.tolvane-part");
  EXPECT_EQ(files::temporary_path("/d/backup.tar.gz"), "/d/backup.tar.tolvane-part");
  EXPECT_EQ(files::temporary_path("/d/README"), "/d/README.tolvane-part");
  EXPECT_EQ(files::temporary_path("/d/.profile"), "/d/.profile.tolvane-part");
  EXPECT_EQ(files::temporary_path("/d/report.pdf", 2), "/d/report.2.tolvane-part");
}

// The texts are compared whole, so key order matters: keys are sorted, which puts "t" between
// "sent" and "total". The transfer tests search for fragments such as an id followed by "sent" and
// depend on this order.
TEST(Transfers, EventTextsListKeysInOrder) {
  EXPECT_EQ(files::progress_event(7, 8388608, 20971520),
            R"({"id":7,"sent":8388608,"t":"progress","total":20971520})");
  EXPECT_EQ(files::done_path_event(7, "/tmp/a b"), R"({"id":7,"path":"/tmp/a b","t":"done"})");
  // The largest 64-bit id must come out digit for digit, which a trip through a double would not
  // give.
  EXPECT_EQ(files::error_event(18446744073709551615ull, "Upload canceled"),
            R"({"error":"Upload canceled","id":18446744073709551615,"t":"error"})");
  tolvane::wire::FileRef ref;
  ref.id = 42;
  ref.name = "a.png";
  ref.mime = "image/png";
  ref.size = 5;
  ref.key = "K";
  ref.nonce = "N";
  ref.chunks = 1;
  EXPECT_EQ(files::done_file_event(3, ref),
            R"({"file":{"chunks":1,"id":42,"key":"K","mime":"image/png","name":"a.png","nonce":"N","size":5},"id":3,"t":"done"})");
}

TEST(Transfers, RegistryAndFifoLimiter) {
  files::TransferRegistry registry;
  auto [a, flag_a] = registry.register_transfer();
  auto [b, flag_b] = registry.register_transfer();
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  registry.cancel_transfer(2);
  registry.cancel_transfer(99);
  EXPECT_FALSE(flag_a->load());
  EXPECT_TRUE(flag_b->load());
  // Unregistering drops the registry's entry, but the flag lives on in flag_a. The cancel that
  // follows finds no id 1 and leaves the flag alone.
  registry.unregister_transfer(1);
  registry.cancel_transfer(1);
  EXPECT_FALSE(flag_a->load());
  EXPECT_FALSE(registry.contains(1));

  // Registered from many threads at once, ids stay unique and consecutive.
  {
    std::vector<std::thread> threads;
    std::mutex m;
    std::set<std::uint64_t> ids;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          const auto id = registry.register_transfer().first;
          // The lock guards only the set. Registering happens outside it, so the threads really do
          // meet inside the registry.
          std::lock_guard lock(m);
          EXPECT_TRUE(ids.insert(id).second);
        }
      });
    }
    for (auto& t : threads) t.join();
    // 8 threads times 500 make 4000 ids after the first two. That count, no duplicates, and the
    // ends 3 and 4002 together leave no room for a gap.
    EXPECT_EQ(ids.size(), 4000u);
    EXPECT_EQ(*ids.begin(), 3u);
    EXPECT_EQ(*ids.rbegin(), 4002u);
  }
}

TEST(WorkerPool, JobsRunInOrderOnAtMostTheBoundOfWorkers) {
  // One worker: jobs run in the order they were handed in.
  {
    files::WorkerPool pool(1);
    std::mutex m;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
      // The job copies i, because the loop has moved on by the time a worker runs it.
      ASSERT_TRUE(pool.submit([&, i] {
        std::lock_guard lock(m);
        order.push_back(i);
      }));
    }
    // Once the pool is idle no job touches the vector, so it can be read without the lock.
    pool.wait_idle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(pool.worker_count(), 1u);
  }
  // Jobs that all wait at once: no more workers than the bound; the rest
  // wait in the queue and run once a worker is free.
  {
    files::WorkerPool pool(3);
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    int most = 0;
    bool go = false;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        std::unique_lock lock(m);
        // Waiting on cv releases m, which lets other jobs enter and count themselves while this
        // one is held. The peak is therefore the number of workers busy at the same time.
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
        --running;
      }));
    }
    {
      std::unique_lock lock(m);
      // Releasing the jobs before three are running could let one worker finish them all, and the
      // peak would say nothing about the bound.
      cv.wait(lock, [&] { return running == 3; });
      go = true;
      cv.notify_all();
    }
    pool.wait_idle();
    EXPECT_EQ(most, 3);
    EXPECT_EQ(pool.worker_count(), 3u);
  }
}

TEST(WorkerPool, AJobFailsOnlyWhenNoWorkerCanRunIt) {
  bool threads_left = false;
  files::WorkerPool pool(2, [&](std::function<void()> body) -> std::thread {
    // This is how std::thread reports that the system has no thread to give; threads_left switches
    // it on and off.
    if (!threads_left) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  bool ran = false;
  // With no worker running and none to be had, nothing would ever take the job, so submit has to
  // fail at once instead of queueing it.
  auto refused = pool.submit([&] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Couldn't start the transfer: Resource temporarily unavailable");
  pool.wait_idle();  // the refused job is not waited for
  EXPECT_FALSE(ran);

  threads_left = true;
  ASSERT_TRUE(pool.submit([] {}));
  threads_left = false;
  // With one worker running, a job that finds no thread queues behind it.
  std::atomic<int> done{0};
  // The bound of two would allow a second worker, but starting one fails. That is no error here,
  // because the first worker gets to the jobs in turn.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit([&] { ++done; }));
  pool.wait_idle();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(pool.worker_count(), 1u);
}

TEST(Http, ErrorText) {
  // A body with some visible text is passed on untrimmed. One of whitespace only counts as empty,
  // including the Unicode space E2 80 83, and is replaced by the status line.
  EXPECT_EQ(files::http_error_text(404, "  Not here\n"), "  Not here\n");
  EXPECT_EQ(files::http_error_text(500, ""), "Server returned 500 Internal Server Error");
  EXPECT_EQ(files::http_error_text(500, " \n\t\xE2\x80\x83"), "Server returned 500 Internal Server Error");
  EXPECT_EQ(files::http_error_text(404, ""), "Server returned 404 Not Found");
  EXPECT_EQ(files::http_error_text(599, ""), "Server returned 599 <unknown status code>");
  EXPECT_EQ(files::http_error_text(400, "bad \xFF"), "bad \xEF\xBF\xBD");
}

}  // namespace
