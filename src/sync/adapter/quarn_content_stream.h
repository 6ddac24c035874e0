// The download stream of a cloud file: a sync content stream whose opener fetches the file's
// information and starts its download, keeping the size the service announced.
//
// Reading failures are classified by kind only: an input-output or HTTP error is
// COMMUNICATION_ERROR (the engine retries), anything else UNEXPECTED_ERROR; either leaves as
// SyncContentStreamException naming the stream's side. Before opening, `is_package()` asks the
// service once for the file's "is_package" field (through `get_file_info`, which must then have
// been given) and keeps a successful answer.
//
// Made by the cloud side's sync API; used by the one executor thread that downloads its event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sync/core/quarn_result.h"
#include "sync/core/sync_content_stream.h"

namespace quarn {

class QuarnServerAPI;

// What the cloud side's opener answers: the stream's record and the size the server announced.
struct QuarnStreamableObjectResult {
  StreamableObjectResult streamable_object_result;
  std::optional<std::int64_t> size;
};

class QuarnContentStream : public SyncContentStream {
 public:
  using GetQuarnStreamableObject = std::function<QuarnStreamableObjectResult(const ItemID& item_id)>;
  // The facade's file information call: (quarn id, fields) -> result.
  using GetFileInfo = std::function<QuarnResult(const std::string& quarn_id, const std::vector<std::string>& fields)>;

  // `get_file_info`: the facade's `get_file_info`; may be empty when `is_package` is never asked
  // before opening.
  QuarnContentStream(ItemID item_id, const GetQuarnStreamableObject& get_quarn_streamable_object,
                     std::int64_t sync_event_seq_no, GetFileInfo get_file_info = {});

  // The file information call of a facade (which must outlive the stream).
  static GetFileInfo file_info_of(QuarnServerAPI& quarn_api);

  std::optional<std::size_t> read(std::span<char> buffer) override;
  // The announced size; none before opening.
  std::optional<std::uint64_t> expected_content_length() override;
  std::optional<bool> is_package() override;

 private:
  GetFileInfo get_file_info_;
  std::optional<std::int64_t> size_;
  std::optional<bool> asked_is_package_;
};

}  // namespace quarn
