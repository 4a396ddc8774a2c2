/*
 * Moves files to and from the server in encrypted chunks, and runs these moves as background jobs.
 * An upload creates a server record, seals and sends its chunks in order, then completes the
 * record; a download fetches and decrypts chunks and passes them to a callback. Transfers
 * registers an id with a cancel flag, queues a job on WorkerPool and returns the id, and the job
 * reports through JSON events. Uploads of local files also need a permit, which limits how many
 * run at once. A job's id leaves the registry before its final event is emitted.
 */
#include "tolvane/files/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/file_chunk.hpp"
#include "tolvane/files/describe.hpp"
#include "tolvane/files/text.hpp"
#include "tolvane/json/record.hpp"
#include "tolvane/json/write.hpp"

namespace tolvane::files {
namespace {

constexpr unsigned kTemporaryNameAttempts = 100;

std::string os_error(int err) { return std::strerror(err); }

// Closes a descriptor once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void assign(int fd) {
    reset();
    fd_ = fd;
  }
  // The -1 marks an empty holder, so a second reset or the destructor can't close a descriptor
  // number that the system has since given to another file.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// One write may take only part of the data: if 4 of 10 bytes go out, the next pass offers the
// remaining 6. A call interrupted by a signal before writing anything is repeated.
Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return crypto::fail(os_error(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// ---- events ----------------------------------------------------------------

std::string progress_event(std::uint64_t id, std::uint64_t sent, std::uint64_t total) {
  // The four event builders add their keys in alphabetical order, and "t" tells the receiver which
  // kind of event it has.
  json::Value v = json::Value::object();
  v.add("id", id);
  v.add("sent", sent);
  v.add("t", "progress");
  v.add("total", total);
  return json::to_text(v);
}

std::string done_file_event(std::uint64_t id, const wire::FileRef& file) {
  json::Value v = json::Value::object();
  v.add("file", json::to_value(file, json::Target::page));
  v.add("id", id);
  v.add("t", "done");
  return json::to_text(v);
}

std::string done_path_event(std::uint64_t id, std::string_view path) {
  // Shares the "done" tag with the upload event; a "path" key in place of "file" tells the two
  // apart.
  json::Value v = json::Value::object();
  v.add("id", id);
  v.add("path", path);
  v.add("t", "done");
  return json::to_text(v);
}

std::string error_event(std::uint64_t id, std::string_view error) {
  json::Value v = json::Value::object();
  v.add("error", error);
  v.add("id", id);
  v.add("t", "error");
  return json::to_text(v);
}

// ---- registry and limiter --------------------------------------------------

std::pair<std::uint64_t, CancelFlag> TransferRegistry::register_transfer() {
  const std::uint64_t id = next_.fetch_add(1);
  // The map and the job share ownership of the flag, so the job can go on reading it after the id
  // has left the registry.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  flags_[id] = flag;
  return {id, std::move(flag)};
}

void TransferRegistry::unregister_transfer(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  flags_.erase(id);
}

void TransferRegistry::cancel_transfer(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // An unknown or finished id is ignored. Setting the flag interrupts nothing by itself: the chunk
  // loops read it before each chunk, so a chunk under way still finishes.
  if (auto it = flags_.find(id); it != flags_.end()) it->second->store(true);
}

bool TransferRegistry::contains(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return flags_.count(id) != 0;
}

ThreadStarter default_thread_starter() {
  // std::thread throws std::system_error when no thread can be created, and submit relies on that
  // to notice the failure.
  return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

WorkerPool::WorkerPool(std::size_t max_workers, ThreadStarter start)
    : max_workers_(std::max<std::size_t>(1, max_workers)), start_(std::move(start)) {}

WorkerPool::~WorkerPool() {
  {
    // stopping_ is set under the lock so that a worker can't miss it between testing its wait
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Jobs still queued are run first, since a worker returns only once the queue is empty. The lock
  // must not be held here, because the workers need it to finish.
  for (auto& t : threads_) t.join();
}

Result<void> WorkerPool::submit(std::function<void()> job) {
  // Held to the end, thread start included. A new worker first waits for this lock, so it sees the
  // queue only after threads_ has its entry. With one idle worker, one queued job starts no
  // thread, while a second one queued before that worker wakes makes 2 > 1 and does.
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  ++unfinished_;
  changed_.notify_one();
  // Idle workers take the queued jobs; a job beyond them gets a new worker
  // while there is room for one.
  if (jobs_.size() > idle_ && threads_.size() < max_workers_) {
    try {
      threads_.push_back(start_([this] { work(); }));
    } catch (const std::system_error& e) {
      // Without any worker the job would never run: it fails instead. With
      // one, it waits for that worker.
      if (threads_.empty()) {
        // The last entry is still this call's own job, as the lock has been held since it was
        // pushed.
        jobs_.pop_back();
        --unfinished_;
        return crypto::fail(std::string("Couldn't start the transfer: ") + e.what());
      }
    }
  }
  return {};
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // idle_ is changed only under the lock, and the wait gives the lock up while sleeping, so
    // submit sees the number of workers that are waiting.
    ++idle_;
    changed_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (jobs_.empty()) return;  // stopping, nothing left
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // Jobs run unlocked so that others can proceed, and so that a job may itself call submit, as
    // release_permit does.
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the pool counts it ended
    lock.lock();
    // Wakes the callers of wait_idle, which sleep on the same condition variable as the workers.
    if (--unfinished_ == 0) changed_.notify_all();
  }
}

void WorkerPool::wait_idle() {
  std::unique_lock lock(mutex_);
  // unfinished_ counts queued and running jobs alike. A job must not call this, as it would be
  // waiting for its own end.
  changed_.wait(lock, [&] { return unfinished_ == 0; });
}

std::size_t WorkerPool::worker_count() {
  std::lock_guard lock(mutex_);
  // Workers stay until the pool is destroyed, so this is the number started so far, busy or idle.
  return threads_.size();
}

// ---- uploads -----------------------------------------------------------------

Result<wire::FileRef> upload_chunks(FileApi& api, std::int64_t channel_id, std::uint64_t size, const FillFn& fill,
                                    const std::atomic<bool>* cancel, const ProgressFn& progress,
                                    const std::function<void()>& release_local, bool needs_buffer) {
  // Drives an upload whatever the source: fill supplies the plain bytes, once for each chunk and
  // in order. The reference returned has no name or MIME type; the callers add those.
  const std::uint32_t chunks = chunk_count(size);
  auto created = api.create_upload(channel_id, size, chunks);
  if (!created) return crypto::fail(created.error());
  const std::int64_t file_id = *created;

  // New key material for each upload, since the chunk index that goes into the sealing starts
  // again from 0 each time.
  crypto::FileKey key = crypto::new_file_key();
  const auto chunk_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunkPlainBytes));
  // Without needs_buffer the span given to fill is empty, and fill must return a view of memory it
  // holds itself.
  crypto::Bytes plain(needs_buffer ? chunk_bytes : 0);
  crypto::Bytes sealed;
  sealed.reserve(chunk_bytes + crypto::kAeadTagBytes);

  // Every failure after the record exists must go through here, or the record would stay
  // unfinished on the server. The buffers and the local file are released before the abort
  // request, so they aren't held while it runs. The caller gets the first error, not the result of
  // the abort.
  auto fail_with_abort = [&](std::string text) -> Result<wire::FileRef> {
    crypto::Bytes().swap(plain);
    crypto::Bytes().swap(sealed);
    if (release_local) release_local();
    api.abort_upload(file_id);
    return crypto::fail(std::move(text));
  };

  std::uint64_t sent = 0;
  for (std::uint32_t i = 0; i < chunks; ++i) {
    if (cancel && cancel->load()) return fail_with_abort("Upload canceled");
    // The last chunk takes what remains: with chunks of C bytes and a size of 2C + 10, the lengths
    // are C, C and 10.
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkPlainBytes, size - sent));
    auto part = fill(length, std::span<std::uint8_t>(plain));
    if (!part) return fail_with_abort(part.error());
    // download_chunks works out the same index and last flag when it decrypts, so the two sides
    // must change together.
    const bool last = i + 1 == chunks;
    if (auto r = crypto::encrypt_file_chunk_into(key, i, last, *part, sealed); !r)
      return fail_with_abort(r.error());
    if (auto r = api.put_chunk(file_id, i, sealed); !r) return fail_with_abort(r.error());
    // Counted only once the server has accepted the chunk, so progress covers plain bytes that
    // have arrived.
    sent += length;
    if (progress) progress(sent, size);
  }
  if (auto r = api.complete(file_id); !r) return fail_with_abort(r.error());

  wire::FileRef ref;
  ref.id = file_id;
  ref.size = size;
  // The key and nonce prefix travel in the reference as base64, and download_chunks needs both to
  // open the chunks.
  ref.key = crypto::base64_encode(key.key.view());
  ref.nonce = crypto::base64_encode(crypto::ByteView(key.prefix));
  ref.chunks = chunks;
  return ref;  // the key's bytes are wiped when `key` goes
}

Result<wire::FileRef> upload_local_file(conn::CoreClient& core, std::int64_t channel_id, const std::string& path,
                                        const std::atomic<bool>* cancel, const ProgressFn& progress,
                                        const Sleeper& sleep) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return crypto::fail("Couldn't open " + lossy_utf8(path) + ": " + os_error(errno));
  struct stat st {};
  // Asks the open descriptor rather than the path, so the size belongs to the file being read even
  // if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return crypto::fail(os_error(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A path without a usable last part, such as "/", is uploaded under the name "file".
  std::string name = final_component(path).value_or("file");
  std::string mime(mime_for_extension(name));

  auto endpoint = session_endpoint(core);
  if (!endpoint) return crypto::fail(endpoint.error());
  FileApi api(core.http_client(), std::move(*endpoint), sleep);

  // Delivers exactly length bytes, since a single read may return fewer. The size was fixed above:
  // bytes appended later are not sent, and a file that has become shorter fails with "early eof".
  const FillFn fill = [&](std::size_t length, std::span<std::uint8_t> out) -> Result<crypto::ByteView> {
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::read(fd.get(), out.data() + got, length - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return crypto::fail("Couldn't read the file: " + os_error(errno));
      }
      if (n == 0) return crypto::fail("Couldn't read the file: early eof");
      got += static_cast<std::size_t>(n);
    }
    return crypto::ByteView(out.data(), length);
  };
  // The last callback closes the file on failure, before the abort request is made.
  auto ref = upload_chunks(api, channel_id, size, fill, cancel, progress, [&] { fd.reset(); });
  if (!ref) return ref;
  ref->name = std::move(name);
  ref->mime = std::move(mime);
  return ref;
}

Result<wire::FileRef> upload_bytes(conn::CoreClient& core, std::int64_t channel_id, std::string name,
                                   std::string mime, const crypto::Bytes& content, const std::atomic<bool>* cancel,
                                   const Sleeper& sleep) {
  auto endpoint = session_endpoint(core);
  if (!endpoint) return crypto::fail(endpoint.error());
  FileApi api(core.http_client(), std::move(*endpoint), sleep);
  // fill is told a length but no offset, so this keeps the position. It relies on upload_chunks
  // asking for each chunk once and in order.
  std::uint64_t stored = 0;
  // The content is in memory already: each chunk is sealed straight from it.
  const FillFn fill = [&](std::size_t length, std::span<std::uint8_t>) -> Result<crypto::ByteView> {
    const crypto::ByteView part(content.data() + stored, length);
    stored += length;
    return part;
  };
  auto ref = upload_chunks(api, channel_id, content.size(), fill, cancel, {}, {}, false);
  if (!ref) return ref;
  ref->name = std::move(name);
  ref->mime = std::move(mime);
  return ref;
}

// ---- downloads -----------------------------------------------------------------

std::filesystem::path temporary_path(const std::filesystem::path& target, unsigned attempt) {
  const std::string name = target.filename().native();
  const auto dot = name.rfind('.');
  // "a.tar.gz" gives "a.tar.tolvane-part", and attempt 2 gives "a.tar.2.tolvane-part". A name
  // whose only dot comes first, like ".profile", is kept whole. The file sits in the target's own
  // directory, as rename can't cross file systems.
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  if (attempt > 0) stem += "." + std::to_string(attempt);
  return target.parent_path() / (stem + ".tolvane-part");
}

Result<void> download_chunks(conn::CoreClient& core, const wire::FileRef& file, const TakeFn& take,
                             const std::atomic<bool>* cancel) {
  if (!file.id) return crypto::fail("This file has no download");
  auto key = crypto::parse_file_key(file.key, file.nonce);
  if (!key) return crypto::fail(key.error());
  // Checked before any request, because the loop below trusts file.chunks both for its length and
  // for which chunk is the last.
  if (file.chunks != chunk_count(file.size)) return crypto::fail("File metadata is inconsistent");
  auto endpoint = session_endpoint(core);
  if (!endpoint) return crypto::fail(endpoint.error());
  FileApi api(core.http_client(), std::move(*endpoint));
  crypto::Bytes sealed;
  crypto::Bytes plain;
  // Room for one full chunk and its tag; both buffers are reused from chunk to chunk.
  sealed.reserve(std::min<std::uint64_t>(file.size, kChunkPlainBytes) + crypto::kAeadTagBytes);
  std::uint64_t taken = 0;
  for (std::uint32_t i = 0; i < file.chunks; ++i) {
    if (cancel && cancel->load()) return crypto::fail("Download canceled");
    if (auto r = api.fetch_chunk(*file.id, i, sealed); !r) return r;
    if (auto r = crypto::decrypt_file_chunk_into(*key, i, i + 1 == file.chunks, sealed, plain); !r) return r;
    // take sees a chunk only after it has decrypted without error.
    if (auto r = take(plain); !r) return r;
    taken += plain.size();
  }
  // The total is known only at the end, when take has already had every chunk. A caller must
  // therefore discard what it gathered when this function fails, as download_to_path does with its
  // temporary file.
  if (taken != file.size) return crypto::fail("Downloaded file has the wrong size");
  return {};
}

Result<std::string> download_to_path(conn::CoreClient& core, const wire::FileRef& file,
                                     const std::filesystem::path& target, const std::atomic<bool>* cancel,
                                     const ProgressFn& progress) {
  const std::string target_text = path_to_text(target);
  // Inline content needs no server, so this branch makes no request and reports no progress.
  // Decoding comes before the open, which truncates, so invalid data leaves an existing target as
  // it was.
  if (file.data) {
    crypto::Bytes content;
    if (!crypto::base64_decode_strict(*file.data, content)) return crypto::fail("Invalid file data");
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) return crypto::fail(os_error(errno));
    if (auto r = write_all(out.get(), content.data(), content.size()); !r) return crypto::fail(r.error());
    return target_text;
  }

  // The temporary file is this transfer's own: created exclusively (never a
  // file that already exists, never through a link), under the next free
  // name when another download or a file of the user's holds the first.
  std::filesystem::path temp;
  Fd out;
  for (unsigned attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    temp = temporary_path(target, attempt);
    out.assign(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    // Only a name already taken leads to another attempt; any other error would recur. The holder
    // is empty during the loop, so assign closes nothing and errno is still the one set by open.
    if (out.get() >= 0 || errno != EEXIST) break;
  }
  if (out.get() < 0) return crypto::fail("Couldn't save to " + target_text + ": " + os_error(errno));

  std::uint64_t written = 0;
  auto phase = download_chunks(
      core, file,
      [&](const crypto::Bytes& plain) -> Result<void> {
        if (auto r = write_all(out.get(), plain.data(), plain.size()); !r) return r;
        written += plain.size();
        if (progress) progress(written, file.size);
        return {};
      },
      cancel);
  // Closed here, before the temporary file is removed or renamed.
  out.reset();
  if (!phase) {
    ::unlink(temp.c_str());
    return crypto::fail(phase.error());
  }
  // Replaces the target in one step, so until all chunks have passed their checks an existing file
  // there keeps its old content.
  if (::rename(temp.c_str(), target.c_str()) != 0) return crypto::fail(os_error(errno));
  return target_text;
}

// ---- the transfer service ---------------------------------------------------------

struct Transfers::Shared {
  // Reads the parameter, not the member of the same name, which the Transfers constructor fills
  // only after the pool has been built.
  explicit Shared(const TransferOptions& options) : pool(options.workers, options.start_thread) {}

  std::shared_ptr<conn::CoreClient> core;
  EmitFn emit;
  TransferOptions options;
  TransferRegistry registry;
  // The local-file uploads: how many permits are free, and the uploads
  // waiting for one, in the order of their commands.
  std::mutex limiter_mutex;
  // Guarded by limiter_mutex, like the queue below.
  std::size_t free_permits = kUploadPermits;
  std::deque<std::function<void()>> waiting_uploads;
  WorkerPool pool;  // last: its workers end before the rest goes

  void emit_transfer(std::string payload) {
    // Without an emit function, events are dropped and the transfers run all the same.
    if (emit) emit(kTransferEvent, std::move(payload));
  }
  void finish(std::uint64_t id, const Result<wire::FileRef>& r) {
    // Goes first, so a listener that reacts to the final event finds the id already gone.
    registry.unregister_transfer(id);
    emit_transfer(r ? done_file_event(id, *r) : error_event(id, r.error()));
  }
  // Starts a registered transfer; when it cannot start, its id leaves the registry.
  Result<std::uint64_t> start(std::uint64_t id, std::function<void()> job) {
    if (auto started = pool.submit(std::move(job)); !started) {
      registry.unregister_transfer(id);
      return crypto::fail(started.error());
    }
    return id;
  }
  // A finished upload hands its permit to the first waiting one (which then
  // runs on the worker of its own), or frees it. Called from a worker, so
  // the pool always has one to take the job.
  void release_permit() {
    // Declared outside the locked block so that the pool's lock is never taken while limiter_mutex
    // is held.
    std::function<void()> next;
    {
      std::lock_guard lock(limiter_mutex);
      if (waiting_uploads.empty()) {
        ++free_permits;
        return;
      }
      // The permit passes straight on, so free_permits stays as it is. With two uploads waiting,
      // the next two to finish leave it at 0 and the third raises it to 1.
      next = std::move(waiting_uploads.front());
      waiting_uploads.pop_front();
    }
    (void)pool.submit(std::move(next));
  }
};

Transfers::Transfers(std::shared_ptr<conn::CoreClient> core, EmitFn emit, TransferOptions options)
    : shared_(std::make_shared<Shared>(options)) {
  shared_->core = std::move(core);
  shared_->emit = std::move(emit);
  // Moved last, because the Shared constructor has to read the worker settings from it first.
  shared_->options = std::move(options);
}

Transfers::~Transfers() { wait_idle(); }

TransferRegistry& Transfers::registry() { return shared_->registry; }

void Transfers::wait_idle() {
  // A finishing upload hands its successor to the pool before it ends, so
  // the pool cannot go idle while an upload still waits for a permit.
  shared_->pool.wait_idle();
}

Result<std::uint64_t> Transfers::upload_file(std::int64_t channel_id, std::string path) {
  // Registered before it is queued, so an upload still waiting for a permit can be canceled. Its
  // job runs all the same when its turn comes, meets the flag in the chunk loop and reports the
  // cancel as an error event.
  auto [id, flag] = shared_->registry.register_transfer();
  // Jobs reach the shared state by plain pointer: Transfers waits for every
  // job before that state goes, and a job that owned it could end up
  // destroying the pool from one of the pool's own workers.
  Shared* shared = shared_.get();
  std::function<void()> job = [shared, id = id, flag = flag, channel_id, path = std::move(path)] {
    auto result = upload_local_file(
        *shared->core, channel_id, path, flag.get(),
        [&](std::uint64_t sent, std::uint64_t total) { shared->emit_transfer(progress_event(id, sent, total)); },
        shared->options.sleep);
    shared->finish(id, result);
    // Success and failure both pass here, so each job gives back the one permit it ran with.
    shared->release_permit();
  };
  {
    // Uploads get their permits in the order of the commands.
    std::lock_guard lock(shared_->limiter_mutex);
    if (shared_->free_permits == 0) {
      shared_->waiting_uploads.push_back(std::move(job));
      // The caller gets a valid id although the pool doesn't have the job yet; release_permit will
      // submit it.
      return id;
    }
    // Taken under the same lock as the test above, so two commands can't both claim the last
    // permit.
    --shared_->free_permits;
  }
  auto started = shared_->start(id, std::move(job));
  if (!started) {
    std::lock_guard lock(shared_->limiter_mutex);
    // The job that would have given the permit back never runs, so it is returned here.
    ++shared_->free_permits;
  }
  return started;
}

Result<std::uint64_t> Transfers::upload_data(std::int64_t channel_id, std::string name, std::string mime,
                                              std::string data_base64) {
  crypto::Bytes content;
  const bool decoded = crypto::base64_decode_strict(data_base64, content);
  // Frees the base64 text now, so that while the job waits in the queue only the decoded bytes
  // take up memory.
  std::string().swap(data_base64);
  // No id has been registered yet, so there is nothing to undo.
  if (!decoded) return crypto::fail("Invalid file data");
  auto [id, flag] = shared_->registry.register_transfer();
  Shared* shared = shared_.get();
  // std::function requires a copyable callable; through the shared pointer, a copy of the job
  // would not copy the content.
  auto content_ptr = std::make_shared<crypto::Bytes>(std::move(content));
  return shared_->start(id, [shared, id = id, flag = flag, channel_id, name = std::move(name), mime = std::move(mime),
                             content_ptr]() mutable {
    auto result = upload_bytes(*shared->core, channel_id, std::move(name), std::move(mime), *content_ptr, flag.get(),
                               shared->options.sleep);
    // Releases the content before the final event, not when the job object is destroyed.
    crypto::Bytes().swap(*content_ptr);
    shared->finish(id, result);
  });
}

Result<std::uint64_t> Transfers::start_download(wire::FileRef file, std::filesystem::path target) {
  auto [id, flag] = shared_->registry.register_transfer();
  Shared* shared = shared_.get();
  // The job owns its file reference and target, as it may run long after this call has returned.
  return shared_->start(id, [shared, id = id, flag = flag, file = std::move(file), target = std::move(target)] {
    auto result = download_to_path(*shared->core, file, target, flag.get(), [&](std::uint64_t sent, std::uint64_t total) {
      shared->emit_transfer(progress_event(id, sent, total));
    });
    // Follows the same order as finish, which can't be used here because a download ends with a
    // path rather than a file reference.
    shared->registry.unregister_transfer(id);
    shared->emit_transfer(result ? done_path_event(id, *result) : error_event(id, result.error()));
  });
}

void Transfers::cancel_transfer(std::uint64_t id) { shared_->registry.cancel_transfer(id); }

}  // namespace tolvane::files
