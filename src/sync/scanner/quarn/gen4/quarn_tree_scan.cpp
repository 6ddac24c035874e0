/*
 * Walks the cloud tree by handing out the root first and then the items of a listing that is
 * fetched in full before its first item is used. next_item() triggers fetch_listing(), which calls
 * fetch_page() until a page says it is complete; each page lands in the spool, from which later
 * calls read one item at a time. The walk counts as successful only once the spool has been read
 * to its end. Items that cannot be used are recorded in skipped_, which also decides the fate of
 * their children, so the listing's order matters.
 */
#include "sync/scanner/quarn/gen4/quarn_tree_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <variant>

#include "log/log.h"
#include "os/text.h"
#include "platform/proxy_settings_cache/proxy_url.h"
#include "sync/core/quarn_api_failure.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "sync/scanner/quarn/gen4/quarn_gat_received_notification.h"
#include "util/notification_center.h"

namespace quarn {
namespace {

// An item's "id" (a text, or an integer in decimal), if it has one.
std::optional<std::string> id_text(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto id = item.find("id");
  if (id == item.end()) return std::nullopt;
  if (id->is_string()) return id->get<std::string>();
  if (id->is_number_integer()) return id->dump();
  return std::nullopt;
}

std::optional<std::string> parent_id_text(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto parent = item.find("parent");
  return parent == item.end() ? std::nullopt : id_text(*parent);
}

int port_or_default(const UrlParts& parts) { return parts.port.value_or(parts.scheme == "http" ? 80 : 443); }

// The "url" of the answer's "self" link, if any.
std::optional<std::string> self_link(const QuarnResult& result) {
  const nlohmann::json& links = result.links();
  if (!links.is_object()) return std::nullopt;
  const auto self = links.find("self");
  if (self == links.end() || !self->is_object()) return std::nullopt;
  const auto url = self->find("url");
  if (url == self->end() || !url->is_string()) return std::nullopt;
  return url->get<std::string>();
}

}  // namespace

bool is_same_api_host(const std::string& url, const std::string& api_url) {
  // URL parsers disagree on blanks and backslashes, so an address with one is refused before it is
  // parsed.
  if (url.find_first_of(" \t\r\n\\") != std::string::npos) return false;
  const UrlParts target = parse_url_parts(url);
  const UrlParts api = parse_url_parts(api_url);
  if (target.scheme != "https" || !target.userinfo.empty() || target.host.empty()) return false;
  // "https://host@evil" and the like: a user part hides in anything before the last "@".
  const std::size_t authority_start = url.find("://");
  // Without a path, query or fragment this is npos, and substr() then simply runs to the end of
  // the address.
  const std::size_t authority_end = url.find_first_of("/?#", authority_start + 3);
  if (url.substr(authority_start + 3, authority_end - authority_start - 3).find('@') != std::string::npos) return false;
  // Default ports are filled in before comparing: an https link without a port equals an https API
  // address with port 443, but not an http one without a port, which gives 80.
  return os::ascii_lower(target.host) == os::ascii_lower(api.host) && port_or_default(target) == port_or_default(api);
}

QuarnTreeScan::QuarnTreeScan(QuarnTreeScanOptions options, int max_attempts)
    : options_(std::move(options)), max_attempts_(max_attempts) {
  if (max_attempts_ < 1) throw std::invalid_argument("Number of retries has to be a positive integer");
  const NativeStatePtr root = options_.native_states->root_native_state();
  root_raw_id_ = std::get<QuarnNativeID>(root->native_id()).quarn_id;
}

// No value means the walk is over, and has_completed_successfully() tells how; a null pointer
// means only that this entry yields nothing and the walk goes on. Once ended_ is set, further
// calls send no requests.
std::optional<ScannedItemPtr> QuarnTreeScan::next_item() {
  if (ended_) return std::nullopt;
  if (!root_handed_out_) {
    root_handed_out_ = true;
    const NativeStatePtr root = options_.native_states->root_native_state();
    return std::make_shared<const QuarnScannedItem>(ScannedItemType::NEW_STATE,
                                                    std::get<QuarnNativeID>(root->native_id()), root, std::nullopt);
  }
  if (!fetched_) {
    // Set before the attempt, so one walk fetches the listing once; another try needs a new
    // QuarnTreeScan.
    fetched_ = true;
    if (!fetch_listing()) {
      ended_ = true;
      return std::nullopt;
    }
  }
  std::optional<nlohmann::json> listed;
  try {
    listed = spool_->next_item();
  } catch (const std::exception& error) {
    QLOG_ERROR("The spooled listing could not be read back: {}", error.what());
    ended_ = true;
    return std::nullopt;
  }
  if (!listed) {
    ended_ = true;
    completed_successfully_ = true;
    return std::nullopt;
  }
  // skip() records this item's id as well, which carries the skip down the tree: if 5 is skipped,
  // 6 with parent 5 is skipped, then 7 with parent 6. It works only for children listed after
  // their parent.
  if (const std::optional<std::string> parent = parent_id_text(*listed); parent && skipped_.ids.contains(*parent)) {
    skip(*listed, "its parent folder is skipped");
    return ScannedItemPtr();
  }
  try {
    auto [state, sequence_id] = options_.native_states->build_native_state_from_listed_item(*listed);
    // An entry without a state is passed over without being recorded in skipped_, unlike a failed
    // one.
    if (!state) return ScannedItemPtr();
    const QuarnNativeID native_id = std::get<QuarnNativeID>(state->native_id());
    return std::make_shared<const QuarnScannedItem>(ScannedItemType::NEW_STATE, native_id, std::move(state),
                                                    sequence_id);
  } catch (const QuarnAPIFailure& failure) {
    // The rest of the listing is still used; the item itself stays as the client knew it (its
    // absence from the listing is not a delete).
    skip(*listed, failure.what());
    return ScannedItemPtr();
  }
}

void QuarnTreeScan::skip(const nlohmann::json& listed, std::string_view why) {
  const std::optional<std::string> id = id_text(listed);
  // Were the root's id recorded, every item directly below the root would be skipped in
  // next_item(). An entry without an id never equals it.
  if (id == root_raw_id_) {
    // An entry for the root is refused; the root and what is listed below it stay.
  } else if (id) {
    skipped_.ids.insert(*id);
  } else {
    skipped_.some_without_id = true;
  }
  QLOG_WARNING("A listed item is skipped and kept as it was ({}): id {}", why, id.value_or("none"));
}

bool QuarnTreeScan::fetch_listing() {
  try {
    spool_ = std::make_unique<QuarnListingSpool>(options_.spool_folder);
  } catch (const std::exception& error) {
    QLOG_ERROR("The listing cannot be received: {}", error.what());
    return false;
  }
  // Empty for the first page; fetch_page() then replaces it with the marker of the page to follow.
  std::optional<std::string> marker;
  for (;;) {
    bool complete = false;
    if (!fetch_page(marker, complete)) return false;
    if (complete) return true;
    if (!marker) {
      QLOG_ERROR("The listing ended after {} items without being complete", spool_->item_count());
      return false;
    }
  }
}

bool QuarnTreeScan::fetch_page(std::optional<std::string>& marker, bool& complete) {
  std::optional<std::string> custom_endpoint;
  // Both variables start afresh for each page, so a link from one page's retries is not used for
  // the next page.
  bool link_seen = false;  // a link was named: the listing is tried again, through it or at its own address
  for (int attempt = 1; attempt <= max_attempts_; ++attempt) {
    // Counts over all pages, while the loop's attempt starts again at 1: three pages that take two
    // requests each give 6.
    ++attempts_;
    QuarnResult result = custom_endpoint ? options_.api->stream_gat_result_from_an_url(*custom_endpoint)
                                         : options_.api->stream_all_items(root_raw_id_, marker);
    std::string_view reason = result.failure_reason();
    if (result.is_success()) {
      const auto* stream = std::get_if<std::shared_ptr<StreamedResponseBody>>(&result.quarn_item());
      if (stream == nullptr || !*stream) {
        QLOG_ERROR("The listing answer has no body");
        reason = SyncFailureReason::TRANSIENT_ERROR;
      } else {
        try {
          // A page that fails here leaves no items in the spool, so trying it again does not list
          // them twice.
          const QuarnListingPage page = spool_->append_page(**stream);
          (*stream)->close();
          NotificationCenter::get_shared_instance().notify(QuarnGATReceivedNotification(page.item_count));
          complete = page.complete;
          // A complete page wins over a marker it may also carry.
          marker = page.complete ? std::nullopt : page.next_marker;
          // Clears what earlier attempts at this page left, so a failure that was overcome is not
          // taken for the reason the walk ended.
          failure_.reset();
          return true;
        } catch (const ListingParseError& error) {
          (*stream)->close();
          QLOG_WARNING("The listing answer could not be read: {}", error.what());
          reason = SyncFailureReason::TRANSIENT_ERROR;
        }
      }
    }
    // Also reached by a successful answer whose body was missing or unreadable; its reason was set
    // to transient above, so it follows the same retry rules.
    failure_ = result;
    if (reason != SyncFailureReason::TRANSIENT_ERROR) {
      QLOG_WARNING("The listing failed: {}", result.to_string());
      return false;
    }
    // For example, attempt 1 fails with a link on the API host, so attempt 2 uses it; if 2 fails
    // without a link, 3 uses the same one again. If 3 names another host, 4 goes back to the
    // listing's own address with the same marker, and link_seen lets retries continue there even
    // when no further link comes.
    if (const std::optional<std::string> link = self_link(result)) {
      link_seen = true;
      if (is_same_api_host(*link, options_.api_url)) {
        custom_endpoint = link;
      } else {
        QLOG_WARNING("Not following a listing link to a host other than the service's; retrying the listing itself");
        custom_endpoint.reset();
      }
    } else if (!custom_endpoint && !link_seen) {
      QLOG_WARNING("The listing failed without a link to retry: {}", result.to_string());
      return false;
    }
  }
  QLOG_WARNING("The listing failed {} times in a row", max_attempts_);
  return false;
}

}  // namespace quarn
