/* The client side of the program's shell-integration sockets, for file-manager extensions and
 * tests: connect to "shellmenu.sock" or "overlay.sock" in the per-user runtime folder, send one
 * request per line and read one answer per line (UTF-8 JSON objects of at most 64 KiB each).
 * The protocol is described in the project's README.
 *
 * A connection is owned by one thread at a time. Every function that returns a string returns a
 * malloc'd, NUL-terminated text the caller frees; NULL means failure, with errno set. */
#ifndef QUARN_SHELL_CLIENT_H
#define QUARN_SHELL_CLIENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUARN_SHELL_MENU_SOCKET "shellmenu.sock"
#define QUARN_SHELL_OVERLAY_SOCKET "overlay.sock"
#define QUARN_SHELL_MAX_LINE (64 * 1024)

typedef struct quarn_shell_connection quarn_shell_connection;

/* "$XDG_RUNTIME_DIR/quarn-sync/<socket_name>", or "/tmp/quarn-sync-<uid>/<socket_name>" where
 * that variable is not set. 0 on success, -1 (ERANGE) when the buffer is too small. */
int quarn_shell_default_socket_path(const char* socket_name, char* buffer, size_t size);

quarn_shell_connection* quarn_shell_connect(const char* socket_path);
void quarn_shell_close(quarn_shell_connection* connection);

/* Sends one request (a JSON object, without a line break) and returns the answer line (without
 * its line break). EMSGSIZE for a request or an answer over the limit; EPROTO when the program
 * closed the connection without an answer. */
char* quarn_shell_request(quarn_shell_connection* connection, const char* request_json);

/* The next line the program sends (after "subscribe": one event per line). */
char* quarn_shell_read_line(quarn_shell_connection* connection);

/* `text` as a JSON string literal, quotes included. */
char* quarn_shell_json_string(const char* text);

/* Requests built from their arguments. */
char* quarn_shell_get_menu(quarn_shell_connection* connection, const char* const* paths, size_t count);
char* quarn_shell_perform(quarn_shell_connection* connection, const char* identifier, const char* const* paths,
                          size_t count);
/* The overlay of one path (a SyncIconOverlay value: Synced 0, Pending 1, Problem 2, NoOverlay 3,
 * Locked 4, LockedByOther 5) in *overlay; 0 on success, -1 when the request failed or was refused. */
int quarn_shell_overlay(quarn_shell_connection* connection, const char* path, int* overlay);
/* 0 when the program accepted the subscription; the events then arrive by quarn_shell_read_line. */
int quarn_shell_subscribe(quarn_shell_connection* connection);

/* Whether an answer line says "ok": true. */
int quarn_shell_answer_ok(const char* answer);

#ifdef __cplusplus
}
#endif

#endif
