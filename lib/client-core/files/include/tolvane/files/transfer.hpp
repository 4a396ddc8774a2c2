// Transfers: encrypted chunked uploads (of a local file, of bytes handed
// over by the page) and downloads to a file, each a task of its own that
// reports through "transfer" events, with a registry of cancel flags, a
// first-come-first-served limit of three concurrent local-file uploads and a
// bounded pool of workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tolvane/files/http.hpp"
#include "tolvane/wire/body.hpp"

namespace tolvane::conn {
class CoreClient;
}

namespace tolvane::files {

inline constexpr std::string_view kTransferEvent = "transfer";
inline constexpr std::size_t kUploadPermits = 3;

// Emits an event to every page: its name and its payload as JSON text.
// Failures are the emitter's own business; transfers ignore them.
using EmitFn = std::function<void(std::string_view name, std::string payload)>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using ProgressFn = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// Payloads of the "transfer" event, keys in ascending order.
std::string progress_event(std::uint64_t id, std::uint64_t sent, std::uint64_t total);
std::string done_file_event(std::uint64_t id, const wire::FileRef& file);
std::string done_path_event(std::uint64_t id, std::string_view path);
std::string error_event(std::uint64_t id, std::string_view error);

// Transfer id → cancel flag. Ids count from 1, in the order of registration.
class TransferRegistry {
 public:
  std::pair<std::uint64_t, CancelFlag> register_transfer();
  void unregister_transfer(std::uint64_t id);
  // Sets the flag of a registered id; an unknown id changes nothing.
  void cancel_transfer(std::uint64_t id);
  bool contains(std::uint64_t id);

 private:
  std::atomic<std::uint64_t> next_{1};
  std::mutex mutex_;
  std::map<std::uint64_t, CancelFlag> flags_;
};

// Starts a thread running `body`; throws std::system_error when the system
// has no thread to give (the default is std::thread).
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
ThreadStarter default_thread_starter();

// A bounded pool of worker threads: jobs run in the order they were handed
// in, on at most `max_workers` threads, each started when a job finds no
// idle worker and kept until the pool goes.
class WorkerPool {
 public:
  WorkerPool(std::size_t max_workers, ThreadStarter start = default_thread_starter());
  // Runs every job already handed in, then joins the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands a job in. Fails, with the job dropped, only when no worker runs
  // and none can be started: "Couldn't start the transfer: {system text}".
  Result<void> submit(std::function<void()> job);
  // Blocks until every job handed in has ended.
  void wait_idle();
  std::size_t worker_count();

 private:
  void work();
  std::size_t max_workers_;
  ThreadStarter start_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t unfinished_ = 0;  // handed in and not yet ended
  bool stopping_ = false;
};

// Gives the next `length` bytes of the content: either read into `buffer`
// (which holds at least `length` bytes) or a view of content already in
// memory. The view must stay valid until the next call.
using FillFn = std::function<Result<crypto::ByteView>(std::size_t length, std::span<std::uint8_t> buffer)>;

// The shared chunk loop of both uploads: creates the upload, then for each
// chunk checks the cancel flag ("Upload canceled"), takes its bytes, seals
// and sends it, reports progress, and completes. Any failure after creation releases
// the buffers, calls `release_local` (closing the source) and sends the
// abort before it returns the failure. At most one plaintext buffer of one
// chunk (only when `needs_buffer`) and one sealed buffer are allocated per
// call and reused. The result
// holds id, size, key, nonce and chunks; the caller adds name and mime.
Result<wire::FileRef> upload_chunks(FileApi& api, std::int64_t channel_id, std::uint64_t size,
                                    const FillFn& fill, const std::atomic<bool>* cancel,
                                    const ProgressFn& progress, const std::function<void()>& release_local = {},
                                    bool needs_buffer = true);

// The shared chunk loop of both downloads (to a file, and a preview in
// memory): checks the stored file ("This file has no download", the key's
// text, "File metadata is inconsistent", "Not connected"), then for each
// chunk checks the cancel flag ("Download canceled"), fetches and opens it
// and hands its bytes to `take` (whose failure ends the loop); the bytes
// taken must add up to the declared size ("Downloaded file has the wrong
// size"). One sealed and one plain buffer serve every chunk.
using TakeFn = std::function<Result<void>(const crypto::Bytes& plain)>;
Result<void> download_chunks(conn::CoreClient& core, const wire::FileRef& file, const TakeFn& take,
                             const std::atomic<bool>* cancel = nullptr);

// The local-file upload body: opens the file ("Couldn't open {}: {}"),
// measures it, names and types it, then uploads it.
Result<wire::FileRef> upload_local_file(conn::CoreClient& core, std::int64_t channel_id, const std::string& path,
                                        const std::atomic<bool>* cancel, const ProgressFn& progress,
                                        const Sleeper& sleep = real_sleeper());

// The data upload body: the bytes as they are, name and mime unchanged.
Result<wire::FileRef> upload_bytes(conn::CoreClient& core, std::int64_t channel_id, std::string name,
                                   std::string mime, const crypto::Bytes& content, const std::atomic<bool>* cancel,
                                   const Sleeper& sleep = real_sleeper());

// The temporary name of a download: the target's extension replaced by
// "tolvane-part" ("." and "tolvane-part" appended when it has none); with
// attempt > 0 the stem also gets ".{attempt}", so the name can be made
// unique when another file already holds it.
std::filesystem::path temporary_path(const std::filesystem::path& target, unsigned attempt = 0);

// The download body: inline data written to the target, or every chunk
// fetched, opened and appended to an exclusively created temporary file
// that is renamed over the target once the size checks out. Gives the
// target path as text.
Result<std::string> download_to_path(conn::CoreClient& core, const wire::FileRef& file,
                                     const std::filesystem::path& target, const std::atomic<bool>* cancel,
                                     const ProgressFn& progress);

// Worker threads of the transfers: the three local-file uploads that hold
// permits plus as many downloads and data uploads beside them.
inline constexpr std::size_t kTransferWorkers = 2 * kUploadPermits;

struct TransferOptions {
  Sleeper sleep = real_sleeper();  // pauses between chunk attempts
  std::size_t workers = kTransferWorkers;
  ThreadStarter start_thread = default_thread_starter();
};

// The transfer commands of the page. Transfers run on a bounded pool of
// workers in the order they were started; a local-file upload waiting for
// its permit waits in a queue, not on a worker. Every transfer ends with
// exactly one "done" or "error" event, emitted after its id has left the
// registry. A transfer that cannot start because no worker thread can be
// created fails its command with the text and leaves nothing registered.
class Transfers {
 public:
  Transfers(std::shared_ptr<conn::CoreClient> core, EmitFn emit, TransferOptions options = {});
  // Waits for every transfer to end.
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // upload_file: registers a transfer and starts the upload once one of
  // the three permits is free (first come, first served). Answers the id at once.
  Result<std::uint64_t> upload_file(std::int64_t channel_id, std::string path);
  // upload_data: decodes strict base64 ("Invalid file data", nothing
  // registered), registers, starts the upload (no permit, no progress
  // events; the cancel flag is honoured before each chunk).
  Result<std::uint64_t> upload_data(std::int64_t channel_id, std::string name, std::string mime,
                                    std::string data_base64);
  // save_file, once the dialog has given a target: registers and starts the
  // download.
  Result<std::uint64_t> start_download(wire::FileRef file, std::filesystem::path target);
  // cancel_transfer: sets the flag of a registered id.
  void cancel_transfer(std::uint64_t id);

  TransferRegistry& registry();
  // Blocks until no transfer runs (tests, shutdown).
  void wait_idle();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tolvane::files
