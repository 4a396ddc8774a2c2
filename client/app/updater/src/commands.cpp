#include "tolvane/json/json.hpp"
#include "tolvane/updater/updater.hpp"

namespace tolvane::updater {
namespace {

std::string progress_json(std::uint64_t got, std::optional<std::uint64_t> total) {
  std::string out;
  json::ObjectWriter writer(out);
  writer.entry("got", got);
  writer.entry("total", total);
  writer.close();
  return out;
}

std::string installing_json() {
  std::string out;
  json::ObjectWriter writer(out);
  writer.entry("installing", true);
  writer.close();
  return out;
}

}  // namespace

Result<std::string> install_update(const ObtainUpdater& obtain, PendingUpdate& pending, const EmitEvent& emit) {
  // Taken out at once: a second install running alongside finds the slot
  // empty, and a failed install leaves nothing to retry without a new check.
  std::optional<FoundUpdate> update = pending.take();
  if (!update) return fail(std::string(kNoUpdateText));
  Result<Updater> updater = obtain();
  if (!updater) return Error{updater.error()};

  std::uint64_t received = 0;
  auto on_piece = [&](std::size_t length, std::optional<std::uint64_t> total) {
    received += length;
    if (emit) emit(kUpdateEventName, progress_json(received, total));
  };
  auto on_complete = [&] {
    if (emit) emit(kUpdateEventName, installing_json());
  };
  Result<void> installed = updater.value().download_and_install(*update, on_piece, on_complete);
  if (!installed) return Error{installed.error()};
  return std::string("null");
}

}  // namespace tolvane::updater
