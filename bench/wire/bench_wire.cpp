// bench_wire: the two heavy paths of the client message model.
//
// WriteSendMessage1000Keys: writing a send_message whose envelope carries
// 1,000 wrapped keys (a large group) into a fresh buffer that starts with
// room for 128 bytes, as the send path does. Beside it, in the same
// iterations, a memcpy of the same number of bytes into a buffer that needs
// no growth. Counters: us (ours per message), floor_us (the memcpy), ratio
// (ours / floor), allocs (heap allocations per message, the buffer's growth
// included), KiB (the text's size). Target: under 150 us.
//
// ReadUpdateProfile4MiBAvatar: reading an update_profile whose avatar is a
// 4 MiB data URL the way the raw send command gets it: the page's text parsed
// in the page's form, then read as a client message. Beside it a memcpy of the
// same text. Counters: ms (ours), read_ms (the message reader alone, after
// parsing), floor_ms, ratio. Target: under 20 ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tolvane/json/parse.hpp"
#include "tolvane/wire/client_msg.hpp"

namespace json = tolvane::json;
namespace wire = tolvane::wire;

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// Counting replacements of the global allocation functions. g++ flags the
// free() of memory that its own view calls "new"d; here that pairing is the
// point.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::string base64_like(std::size_t n, char seed) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  for (std::size_t i = 0; i < n; ++i) s[i] = kAlphabet[(i * 7 + static_cast<std::size_t>(seed)) % 64];
  if (n >= 2) s[n - 1] = '=';
  return s;
}

wire::ClientMsg send_message_with_keys(std::size_t recipients) {
  wire::client::SendMessage m;
  m.channel_id = 123456789;
  m.envelope.v = 1;
  m.envelope.sender = 42;
  m.envelope.eph_pk = base64_like(44, 1);
  m.envelope.nonce = base64_like(32, 2);
  m.envelope.ct = base64_like(700, 3);  // a short message body, sealed
  m.envelope.sig = base64_like(88, 4);
  m.envelope.keys.reserve(recipients);
  for (std::size_t i = 0; i < recipients; ++i) {
    m.envelope.keys.push_back(wire::WrappedKey{static_cast<std::int64_t>(1000000 + i * 37), base64_like(32, static_cast<char>(i)),
                                               base64_like(64, static_cast<char>(i + 5))});
  }
  m.attachments = {11, 13};
  return m;
}

void WriteSendMessage1000Keys(benchmark::State& state) {
  const wire::ClientMsg msg = send_message_with_keys(1000);
  std::string probe;
  if (!wire::write_client_msg(msg, probe)) state.SkipWithError("write failed");
  std::string floor_dst(probe.size(), '\0');
  double ours_total = 0;
  double floor_total = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    const auto t0 = Clock::now();
    std::string out;
    out.reserve(128);
    const auto status = wire::write_client_msg(msg, out);
    benchmark::DoNotOptimize(out.data());
    const auto t1 = Clock::now();
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    std::memcpy(floor_dst.data(), out.data(), out.size());
    benchmark::DoNotOptimize(floor_dst.data());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    if (!status) state.SkipWithError("write failed");
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours;
    floor_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["KiB"] = static_cast<double>(probe.size()) / 1024.0;
  state.counters["us"] = ours_total / n * 1e6;
  state.counters["floor_us"] = floor_total / n * 1e6;
  state.counters["ratio"] = ours_total / floor_total;
  state.counters["allocs"] = static_cast<double>(allocations) / n;
}

std::string update_profile_text(std::size_t avatar_bytes) {
  std::string text = R"({"t":"update_profile","display_name":"Avatar Tester","avatar":"data:image/webp;base64,)";
  text += base64_like(avatar_bytes, 9);
  text += R"(","banner_color":"#12ab34","about":"Tall pictures","custom_status":"","banner":null})";
  return text;
}

void ReadUpdateProfile4MiBAvatar(benchmark::State& state) {
  const std::string text = update_profile_text(4u << 20);
  std::string floor_dst(text.size(), '\0');
  double ours_total = 0;
  double read_total = 0;
  double floor_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto value = json::parse(text, json::KeyOrder::sorted_unique);
    const auto tp = Clock::now();
    auto msg = value ? wire::read_client_msg(std::move(*value)) : json::Result<wire::ClientMsg>(json::Error("parse"));
    benchmark::DoNotOptimize(msg);
    const auto t1 = Clock::now();
    std::memcpy(floor_dst.data(), text.data(), text.size());
    benchmark::DoNotOptimize(floor_dst.data());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    if (!msg || !std::holds_alternative<wire::client::UpdateProfile>(*msg)) state.SkipWithError("read failed");
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours;
    read_total += std::chrono::duration<double>(t1 - tp).count();
    floor_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["ms"] = ours_total / n * 1e3;
  state.counters["read_ms"] = read_total / n * 1e3;
  state.counters["floor_ms"] = floor_total / n * 1e3;
  state.counters["ratio"] = ours_total / floor_total;
}

}  // namespace

BENCHMARK(WriteSendMessage1000Keys)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadUpdateProfile4MiBAvatar)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
