// File transfers to the loopback server, 256 MiB each way.
//
// BM_ChunkSeal: sealing 8 MiB chunks with the file key (the pipeline's
// sealing step, reused buffers) beside raw XChaCha20-Poly1305 of the same
// bytes in the same iterations; counter "ratio" = seal time / raw time.
//
// BM_Transfer256MiB: one upload (upload_bytes: seal + PUT per chunk) and one
// download (download_to_path: GET + open + write + rename) of 256 MiB, beside
// the floor measured in the same iteration: the seal and open passes over
// the same bytes plus PUT and GET of the same sealed chunks through the same
// client. Counters: pipeline_MBps, floor_MBps, "ratio" = floor time /
// pipeline time (1.0 means the pipeline costs nothing over its parts), and
// the peak resident growth during the upload and during the download.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "signed_in.hpp"
#include "tolvane/crypto/file_chunk.hpp"
#include "tolvane/files/transfer.hpp"

namespace {

using namespace tolvane;
namespace fs = std::filesystem;
constexpr std::size_t kTotal = 256ull * 1024 * 1024;
constexpr double kMB = 1e6;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Resident set size and its peak, in bytes (Linux).
std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k(key);
  while (std::getline(in, line))
    if (line.rfind(k, 0) == 0) return std::stoull(line.substr(k.size() + 1)) * 1024;
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_ChunkSeal(benchmark::State& state) {
  crypto::Bytes plain(files::kChunkPlainBytes, 0x5a);
  crypto::Bytes sealed;
  crypto::Bytes raw(files::kChunkPlainBytes + crypto::kAeadTagBytes);
  const crypto::FileKey key = crypto::new_file_key();
  std::uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {};
  double seal_s = 0;
  double raw_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < 8; ++i) {
      auto r = crypto::encrypt_file_chunk_into(key, i, i == 7, plain, sealed);
      benchmark::DoNotOptimize(r);
    }
    seal_s += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < 8; ++i) {
      nonce[23] = static_cast<std::uint8_t>(i);
      unsigned long long out_len = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(raw.data(), &out_len, plain.data(), plain.size(), nullptr, 0,
                                                 nullptr, nonce, key.key.data());
      benchmark::DoNotOptimize(raw.data());
    }
    raw_s += seconds_since(t0);
  }
  const double bytes = 8.0 * files::kChunkPlainBytes * static_cast<double>(state.iterations());
  state.counters["seal_MBps"] = bytes / seal_s / kMB;
  state.counters["raw_MBps"] = bytes / raw_s / kMB;
  state.counters["ratio"] = seal_s / raw_s;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ChunkSeal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Transfer256MiB(benchmark::State& state) {
  files::testing::LoopbackServer server;
  const auto account = files::testing::sign_in(server);
  auto core = files::testing::core_for(server, account.token);
  std::string templ = (fs::temp_directory_path() / "tolvane-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(templ.data());

  crypto::Bytes content(kTotal);
  randombytes_buf(content.data(), content.size());
  const std::uint32_t chunks = files::chunk_count(kTotal);

  double pipeline_s = 0;
  double floor_s = 0;
  double up_growth = 0;
  double down_growth = 0;
  for (auto _ : state) {
    // Floor (a): seal and open every chunk once, reused buffers.
    const crypto::FileKey key = crypto::new_file_key();
    crypto::Bytes sealed;
    crypto::Bytes opened;
    auto t0 = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < chunks; ++i) {
      const crypto::ByteView part(content.data() + std::size_t{i} * files::kChunkPlainBytes, files::kChunkPlainBytes);
      (void)crypto::encrypt_file_chunk_into(key, i, i + 1 == chunks, part, sealed);
      (void)crypto::decrypt_file_chunk_into(key, i, i + 1 == chunks, sealed, opened);
    }
    floor_s += seconds_since(t0);
    // Floor (b): PUT and GET of the same sealed chunks through the same client.
    {
      auto endpoint = files::session_endpoint(*core);
      files::FileApi api(core->http_client(), *endpoint);
      t0 = std::chrono::steady_clock::now();
      auto id = api.create_upload(account.channel_id, kTotal, chunks);
      for (std::uint32_t i = 0; i < chunks && id; ++i) (void)api.put_chunk(*id, i, sealed);
      if (id) (void)api.complete(*id);
      for (std::uint32_t i = 0; i < chunks && id; ++i) (void)api.fetch_chunk(*id, i, opened);
      floor_s += seconds_since(t0);
      if (!id) state.SkipWithError(id.error().c_str());
      if (id) api.abort_upload(*id);
    }
    // The pipeline: upload, then download to a file.
    const std::uint64_t rss0 = status_kib("VmRSS:");
    reset_peak();
    t0 = std::chrono::steady_clock::now();
    auto ref = files::upload_bytes(*core, account.channel_id, "big.bin", "application/octet-stream", content, nullptr);
    const double up_s = seconds_since(t0);
    up_growth += static_cast<double>(status_kib("VmHWM:")) - static_cast<double>(rss0);
    if (!ref) {
      state.SkipWithError(ref.error().c_str());
      break;
    }
    const std::uint64_t rss1 = status_kib("VmRSS:");
    reset_peak();
    t0 = std::chrono::steady_clock::now();
    auto saved = files::download_to_path(*core, *ref, dir / "big.bin", nullptr, {});
    pipeline_s += up_s + seconds_since(t0);
    down_growth += static_cast<double>(status_kib("VmHWM:")) - static_cast<double>(rss1);
    if (!saved) {
      state.SkipWithError(saved.error().c_str());
      break;
    }
    fs::remove(dir / "big.bin");
    files::FileApi(core->http_client(), *files::session_endpoint(*core)).abort_upload(*ref->id);
  }
  const double n = static_cast<double>(state.iterations());
  const double bytes = 2.0 * kTotal * n;
  state.counters["pipeline_MBps"] = bytes / pipeline_s / kMB;
  state.counters["floor_MBps"] = bytes / floor_s / kMB;
  state.counters["ratio"] = floor_s / pipeline_s;
  state.counters["upload_peak_growth_MiB"] = up_growth / n / (1024.0 * 1024.0);
  state.counters["download_peak_growth_MiB"] = down_growth / n / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  fs::remove_all(dir);
  core->shutdown();
}
BENCHMARK(BM_Transfer256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
