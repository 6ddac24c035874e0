/*
 * Runs a cloud download as a content stream. Starting it calls the given opener, whose answer is
 * split: the announced size stays here and the stream record goes to the base. Reads pass through
 * the base's counted read, with failures sorted into those worth a retry and the rest. Whether the
 * item is a package can be asked before the start through a separate information call.
 */
#include "sync/adapter/quarn_content_stream.h"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "desktop_utils/errors.h"
#include "desktop_utils/exc_info.h"
#include "desktop_utils/quarn_verify.h"
#include "log/log.h"
#include "sync/core/adapter_id.h"
#include "sync/core/item_access_failures.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "util/network/http_errors.h"

namespace quarn {

namespace {

// Call this only from a catch block, since it records the exception being handled at that moment.
[[noreturn]] void raise_read_failure(std::string_view reason, const std::optional<std::string>& fs_adapter_id) {
  throw SyncContentStreamException(FSAPIResult(false, reason, nullptr, nullptr, ErrorInfo(current_exc_info()),
                                               get_adapter_name(fs_adapter_id.value_or(std::string()))));
}

}  // namespace

QuarnContentStream::QuarnContentStream(ItemID item_id, const GetQuarnStreamableObject& get_quarn_streamable_object,
                                       std::int64_t sync_event_seq_no, GetFileInfo get_file_info)
    : SyncContentStream(
          std::move(item_id),
          [this, get = get_quarn_streamable_object](const ItemID& id) {
            // Runs at start, not during construction: size_ is initialised after the base and
            // would lose a value stored sooner. If the opener throws, size_ is untouched.
            QuarnStreamableObjectResult opened = get(id);
            size_ = opened.size;
            return std::move(opened.streamable_object_result);
          },
          sync_event_seq_no),
      get_file_info_(std::move(get_file_info)) {
  quarn_verify<TypeError>().is_callable(get_quarn_streamable_object, "The download stream needs an opener.");
}

QuarnContentStream::GetFileInfo QuarnContentStream::file_info_of(QuarnServerAPI& quarn_api) {
  return [&quarn_api](const std::string& quarn_id, const std::vector<std::string>& fields) {
    return quarn_api.get_file_info(quarn_id, fields);
  };
}

// The order of the handlers matters. A ContentStreamException leaves unchanged, and the
// std::exception handler has to stay last, because ahead of the others it would mark a broken
// connection as unexpected.
std::optional<std::size_t> QuarnContentStream::read(std::span<char> buffer) {
  try {
    return read_counted(buffer);
  } catch (const ContentStreamException&) {
    throw;
  } catch (const std::system_error& e) {
    QLOG_WARNING("HTTP exception when reading Quarn content stream. Type: {:>} Ex: {}", "OSError", e.what());
    raise_read_failure(SyncFailureReason::COMMUNICATION_ERROR, fs_adapter_id());
  } catch (const HttpRequestError& e) {
    QLOG_WARNING("HTTP exception when reading Quarn content stream. Type: {:>} Ex: {}", e.kind(), e.what());
    raise_read_failure(SyncFailureReason::COMMUNICATION_ERROR, fs_adapter_id());
  } catch (const std::exception& e) {
    QLOG_ERROR("unexpected exception when reading Quarn content stream. Type: {:>}\nHandled Exception: {}",
               exception_debug_form(current_exc_info()), format_handled_exception_trace());
    raise_read_failure(SyncFailureReason::UNEXPECTED_ERROR, fs_adapter_id());
  }
}

std::optional<std::uint64_t> QuarnContentStream::expected_content_length() {
  if (!size_) return std::nullopt;
  return static_cast<std::uint64_t>(*size_);
}

// A failed or malformed answer gives none and is not kept, so a later call asks again; after a
// valid true or false no further request is made.
std::optional<bool> QuarnContentStream::is_package() {
  if (is_started()) return SyncContentStream::is_package();
  if (asked_is_package_) return asked_is_package_;
  const auto* quarn_id = std::get_if<QuarnItemID>(&item_id());
  if (!quarn_id) return std::nullopt;
  if (!get_file_info_) throw ValueError("A download stream needs the cloud API to tell whether it is a package.");
  const QuarnResult result = get_file_info_(quarn_id->quarn_id, {"is_package"});
  if (!result.is_success()) return std::nullopt;
  const nlohmann::json& info = result.quarn_item_json();
  // The key is looked for first because operator[] on a const JSON object requires it to exist; a
  // string "true" or a null is refused as not boolean.
  if (!info.is_object() || !info.contains("is_package") || !info["is_package"].is_boolean()) {
    QLOG_ERROR("Quarn_api get_file_info failed to return a valid is_package result. {}", result.to_string());
    return std::nullopt;
  }
  asked_is_package_ = info["is_package"].get<bool>();
  return asked_is_package_;
}

}  // namespace quarn
