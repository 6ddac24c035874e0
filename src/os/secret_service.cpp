/*
 * Stores, looks up and deletes passwords through libsecret, turning its asynchronous calls into
 * blocking ones with a time limit. Each store operation first asks for the state of the default
 * collection, which decides how long the real call may take, then hands a start and a finish
 * function to `call_bounded`. That runs the call on a main loop context of its own, cancels it at
 * the limit and turns a GLib error into an exception. The state query goes through the same path,
 * so it is bounded too. No state is shared between calls beyond the two timeouts and the constant
 * schema.
 */
#include "os/secret_service.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "os/text.h"

namespace quarn::os {

namespace {

// How long a call that was cancelled at its timeout may take to wind down before it is abandoned.
constexpr std::chrono::milliseconds kCancelGrace{2000};

const SecretSchema* credential_schema() {
  // Built once, on first use. The zeroed attribute entries after the two set here end the list for
  // libsecret.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    // With SECRET_SCHEMA_NONE the schema name takes part in matching, so items stored under one
    // name are not found under another.
    s.name = "org.quarn.sync.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// Texts the service takes must be UTF-8 without NUL characters.
std::string attribute_text(std::string_view value, std::string_view what) {
  // The texts go on as C strings, which end at the first NUL: "a\0b" would silently become "a" and
  // name another item.
  if (!is_valid_utf8(value) || value.find('\0') != std::string_view::npos) {
    throw CredentialStoreAccessError(fmt::format("The {} is not text", what));
  }
  return std::string(value);
}

// The table frees its keys and values with g_free, so even the literal keys have to be g_strdup
// copies. The caller keeps the table alive until its call has ended.
Attributes attributes_for(std::string_view service, std::string_view account) {
  Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  std::string service_text = attribute_text(service, "service name");
  std::string account_text = attribute_text(account, "account name");
  g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service_text.c_str()));
  g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account_text.c_str()));
  return table;
}

// One asynchronous call in flight. Lives on the heap: a call that does not end even after its
// cancellation is abandoned with its state, which its callback may still reach.
struct CallState {
  // A private context keeps this call's callback and timers apart from other main loops: they run
  // only while `run_bounded` iterates it.
  GMainContext* context = g_main_context_new();
  GCancellable* cancellable = g_cancellable_new();
  // Null until the callback has run; `run_bounded` waits for this to change or for `given_up`.
  GAsyncResult* result = nullptr;
  bool timed_out = false;
  bool given_up = false;

  ~CallState() {
    if (result) g_object_unref(result);
    g_object_unref(cancellable);
    g_main_context_unref(context);
  }
};

void on_call_ready(GObject*, GAsyncResult* result, gpointer data) {
  // The caller's reference is only good during the callback, so one is taken here for the finish
  // function to use later.
  static_cast<CallState*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean on_call_timeout(gpointer data) {
  auto* state = static_cast<CallState*>(data);
  // Cancelling does not end the wait: the loop goes on until the cancelled call delivers its
  // result or the grace timer fires.
  state->timed_out = true;
  g_cancellable_cancel(state->cancellable);
  return G_SOURCE_REMOVE;
}

gboolean on_grace_over(gpointer data) {
  static_cast<CallState*>(data)->given_up = true;
  return G_SOURCE_REMOVE;
}

// The caller gets the creator's reference, besides the one the context holds, and gives it up
// through `destroy_timer`. The pointer therefore stays valid after the timer has fired and left
// the context.
GSource* attach_timer(GMainContext* context, std::chrono::milliseconds after, GSourceFunc function, CallState* state) {
  GSource* source = g_timeout_source_new(static_cast<guint>(after.count()));
  g_source_set_callback(source, function, state, nullptr);
  g_source_attach(source, context);
  return source;
}

void destroy_timer(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}

// The ended call: its result for the finish function, and whether it was cancelled at the timeout.
struct Finished {
  std::unique_ptr<GAsyncResult, ObjectUnref> result;
  bool timed_out = false;
};

double seconds(std::chrono::milliseconds duration) { return static_cast<double>(duration.count()) / 1000.0; }

// Runs `start(cancellable, callback, data)` (an asynchronous libsecret call) to its end, cancelling
// it when it has not ended within `timeout`.
template <typename Start>
Finished run_bounded(std::chrono::milliseconds timeout, std::string_view what, Start&& start) {
  // A raw pointer, because ownership depends on how the call ends: deleted below once there is a
  // result, kept when there is none.
  auto* state = new CallState;
  // Has to come before `start`: GIO delivers the callback to the context that is the thread's
  // default when the call begins.
  g_main_context_push_thread_default(state->context);
  start(state->cancellable, &on_call_ready, state);
  // Both timers count from here. With a timeout of 5000 ms the call is cancelled at 5000 ms and
  // given up at 7000 ms.
  GSource* timer = attach_timer(state->context, timeout, &on_call_timeout, state);
  GSource* grace = attach_timer(state->context, timeout + kCancelGrace, &on_grace_over, state);
  while (!state->result && !state->given_up) g_main_context_iteration(state->context, TRUE);
  // The timers hold a pointer to `state` and have to go before it is deleted.
  destroy_timer(timer);
  destroy_timer(grace);
  // Popped before either way out, so that the thread gets its former default context back even
  // when the call is abandoned.
  g_main_context_pop_thread_default(state->context);
  if (!state->result) {
    // Left behind on purpose (see CallState).
    throw CredentialStoreNoAnswerError(
        fmt::format("The Secret Service did not answer {} within {} s", what, seconds(timeout)));
  }
  // The exchange leaves null in the state; otherwise its destructor would release the reference
  // that now belongs to `finished`.
  Finished finished{std::unique_ptr<GAsyncResult, ObjectUnref>(std::exchange(state->result, nullptr)),
                    state->timed_out};
  delete state;
  return finished;
}

// Raises the call's error, if any.
void check(GError* raw_error, const Finished& finished, std::string_view what, std::chrono::milliseconds timeout) {
  if (!raw_error) return;
  Error error(raw_error);
  // Both conditions are needed. A call that fails for another reason after the timeout is reported
  // with that reason, and one that succeeds despite the cancellation counts as a success.
  if (finished.timed_out && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    throw CredentialStoreNoAnswerError(
        fmt::format("The Secret Service did not answer {} within {} s", what, seconds(timeout)));
  }
  throw CredentialStoreAccessError(fmt::format("The Secret Service failed {}: {}", what, error->message));
}

// Runs the call as `run_bounded` does and gives what `finish(result, &error)` gives, raising the
// call's error.
template <typename Start, typename Finish>
auto call_bounded(std::chrono::milliseconds timeout, std::string_view what, Start&& start, Finish&& finish) {
  Finished finished = run_bounded(timeout, what, std::forward<Start>(start));
  GError* error = nullptr;
  // The finish function is where a cancellation or failure comes out, so it runs for timed-out
  // calls too. Its result means something only after `check` has passed.
  auto result = finish(finished.result.get(), &error);
  check(error, finished, what, timeout);
  return result;
}

}  // namespace

SecretServiceCredentialStore::SecretServiceCredentialStore(std::chrono::milliseconds call_timeout,
                                                           std::chrono::milliseconds prompt_timeout)
    : call_timeout_(call_timeout), prompt_timeout_(prompt_timeout) {}

// Asking for the state takes up to three calls in turn, each with the whole of `call_timeout_`, so
// an operation can last longer than the timeout returned here.
std::chrono::milliseconds SecretServiceCredentialStore::timeout_of_next_call(std::string_view what) const {
  std::string why;
  const KeyringState state = secret_service_keyring_state(call_timeout_, &why);
  // A service that did not answer the question is not asked again: the call would meet the same.
  if (state == KeyringState::unreachable) {
    throw CredentialStoreNoAnswerError(
        fmt::format("The Secret Service did not answer {} within {} s ({})", what, seconds(call_timeout_), why));
  }
  // A locked or missing collection can make the service prompt the user, and a person needs longer
  // than a program to answer.
  return state == KeyringState::locked || state == KeyringState::no_collection ? prompt_timeout_ : call_timeout_;
}

std::string SecretServiceCredentialStore::name() const { return "SecretServiceCredentialStore"; }

void SecretServiceCredentialStore::set_password(std::string_view service, std::string_view account,
                                                std::string_view password) {
  if (!is_valid_utf8(password)) throw PasswordSetError("The password is not text");
  Attributes attributes = attributes_for(service, account);
  std::string label = fmt::format("Password for '{}' on '{}'", account, service);
  // The length is passed explicitly because a string_view need not end in NUL.
  std::unique_ptr<SecretValue, SecretValueUnref> value(
      secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
  gboolean stored = call_bounded(
      timeout_of_next_call("storing a password"), "storing a password",
      [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        // An item already in the collection with the same service and account is updated, not
        // duplicated.
        secret_password_storev_binary(credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                      label.c_str(), value.get(), cancellable, ready, data);
      },
      secret_password_store_finish);
  if (!stored) throw PasswordSetError("The Secret Service did not store the password");
}

std::optional<std::string> SecretServiceCredentialStore::get_password(std::string_view service,
                                                                      std::string_view account) {
  Attributes attributes = attributes_for(service, account);
  std::unique_ptr<SecretValue, SecretValueUnref> value(call_bounded(
      timeout_of_next_call("looking up a password"), "looking up a password",
      [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        secret_password_lookupv(credential_schema(), attributes.get(), cancellable, ready, data);
      },
      secret_password_lookup_binary_finish));
  // Errors were raised inside `call_bounded`, so null here means that no such item was found.
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string password(bytes, length);
  if (!is_valid_utf8(password)) throw CredentialDecodeError("The stored password is not text");
  return password;
}

void SecretServiceCredentialStore::delete_password(std::string_view service, std::string_view account) {
  Attributes attributes = attributes_for(service, account);
  gboolean removed = call_bounded(
      timeout_of_next_call("deleting a password"), "deleting a password",
      [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        secret_password_clearv(credential_schema(), attributes.get(), cancellable, ready, data);
      },
      secret_password_clear_finish);
  // False without an error means that nothing was removed, which is told apart from a failed call.
  if (!removed) throw PasswordDeleteError("Password not found");
}

namespace {

// A session is requested as well, so success takes more than finding the service's name on the
// bus.
std::unique_ptr<SecretService, ObjectUnref> open_service(std::chrono::milliseconds timeout) {
  std::unique_ptr<SecretService, ObjectUnref> service(call_bounded(
      timeout, "opening a session",
      [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable, ready, data);
      },
      secret_service_get_finish));
  if (!service) throw CredentialStoreAccessError("No Secret Service");
  return service;
}

}  // namespace

// `why` may be null and is written only on failure. Exceptions other than `CredentialStoreError`
// pass through.
bool secret_service_answers(std::chrono::milliseconds timeout, std::string* why) {
  try {
    open_service(timeout);
    return true;
  } catch (const CredentialStoreError& failure) {
    if (why) *why = failure.what();
    return false;
  }
}

// Goes step by step: open the service, resolve the alias "default" to an object path, then read
// that collection's Locked property. Any `CredentialStoreError` on the way, not just a timeout,
// gives `unreachable`.
KeyringState secret_service_keyring_state(std::chrono::milliseconds timeout, std::string* why) {
  try {
    std::unique_ptr<SecretService, ObjectUnref> service = open_service(timeout);
    // Asked over D-Bus by path: no collection object (and its proxies) is made for the question.
    GDBusProxy* proxy = G_DBUS_PROXY(service.get());
    // `parameters` is a fresh floating GVariant that the D-Bus call takes over, so it is not
    // released here. A reply of another type than `reply_type` arrives as an error, which lets the
    // code below unpack without checking the outer type.
    auto dbus_call = [&](std::string_view what, const gchar* path, const gchar* interface, const gchar* method,
                         GVariant* parameters, const GVariantType* reply_type) {
      return std::unique_ptr<GVariant, decltype(&g_variant_unref)>(
          call_bounded(
              timeout, what,
              [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
                g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path,
                                       interface, method, parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, -1,
                                       cancellable, ready, data);
              },
              [&](GAsyncResult* result, GError** error) {
                return g_dbus_connection_call_finish(g_dbus_proxy_get_connection(proxy), result, error);
              }),
          &g_variant_unref);
    };
    const auto alias = dbus_call("looking up the default collection", g_dbus_proxy_get_object_path(proxy),
                                 "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
                                 G_VARIANT_TYPE("(o)"));
    if (!alias) throw CredentialStoreAccessError("No answer for the default collection");
    const gchar* path = nullptr;
    // "&o" borrows the text from `alias`, which therefore has to outlive the use of `path` in the
    // next call.
    g_variant_get(alias.get(), "(&o)", &path);
    // "/" is how the service says that the alias points to no collection.
    if (path == nullptr || std::string_view(path) == "/") return KeyringState::no_collection;
    const auto answer = dbus_call("asking whether the default collection is locked", path,
                                  "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                  G_VARIANT_TYPE("(v)"));
    if (!answer) throw CredentialStoreAccessError("No answer whether the default collection is locked");
    GVariant* boxed = nullptr;
    // "v" hands out a new reference to the inner value, released by `locked`.
    g_variant_get(answer.get(), "(v)", &boxed);
    std::unique_ptr<GVariant, decltype(&g_variant_unref)> locked(boxed, &g_variant_unref);
    // The reply type "(v)" says nothing about what the variant holds, and g_variant_get_boolean
    // requires a boolean.
    if (!locked || !g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN)) {
      throw CredentialStoreAccessError("The default collection's Locked property is not a boolean");
    }
    return g_variant_get_boolean(locked.get()) ? KeyringState::locked : KeyringState::ready;
  } catch (const CredentialStoreError& failure) {
    if (why) *why = failure.what();
    return KeyringState::unreachable;
  }
}

}  // namespace quarn::os
