/*
 * Exchanges newline-terminated JSON messages with the program over a Unix stream socket, blocking
 * until each answer arrives. The request builders quote their arguments, assemble one object and
 * pass it to quarn_shell_request, which sends it and takes the next received line as the answer.
 * Received bytes collect in the connection's buffer, so a read that brings several lines loses
 * none of them. Answers are searched as text, not parsed.
 */
#include "quarn_shell_client.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

struct quarn_shell_connection {
  int fd;
  char* buffer; /* received bytes not yet handed out */
  /* Bytes in use at the start of buffer, which carries no terminating NUL; length never exceeds
     capacity. */
  size_t length;
  size_t capacity;
};

int quarn_shell_default_socket_path(const char* socket_name, char* buffer, size_t size) {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  int n;
  /* An empty variable counts as unset; otherwise the path would begin at "/quarn-sync". */
  if (runtime != NULL && runtime[0] != '\0') {
    n = snprintf(buffer, size, "%s/quarn-sync/%s", runtime, socket_name);
  } else {
    n = snprintf(buffer, size, "/tmp/quarn-sync-%u/%s", (unsigned)getuid(), socket_name);
  }
  /* snprintf returns the length it wanted to write, without the NUL, so n equal to size already
     means a truncated path. */
  if (n < 0 || (size_t)n >= size) {
    errno = ERANGE;
    return -1;
  }
  return 0;
}

quarn_shell_connection* quarn_shell_connect(const char* socket_path) {
  struct sockaddr_un address;
  quarn_shell_connection* connection;
  int fd;
  /* The path must leave room for its NUL in sun_path, which also keeps the strcpy below within
     bounds. */
  if (strlen(socket_path) >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return NULL;
  }
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, socket_path);
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return NULL;
  if (connect(fd, (const struct sockaddr*)&address, sizeof(address)) != 0) {
    /* close may change errno, so the reason connect failed is kept across it. */
    int error = errno;
    close(fd);
    errno = error;
    return NULL;
  }
  /* Zeroed memory gives an empty buffer of capacity 0, which the first read then allocates. */
  connection = calloc(1, sizeof(*connection));
  if (connection == NULL) {
    close(fd);
    errno = ENOMEM;
    return NULL;
  }
  connection->fd = fd;
  return connection;
}

void quarn_shell_close(quarn_shell_connection* connection) {
  if (connection == NULL) return;
  close(connection->fd);
  free(connection->buffer);
  free(connection);
}

/* Loops because send may accept only part of the data. MSG_NOSIGNAL makes a closed peer show up as
   an EPIPE error instead of a SIGPIPE that would end the calling process. */
static int send_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += n;
    length -= (size_t)n;
  }
  return 0;
}

/* Looks for a complete line in the buffer before receiving, so lines that arrived together are
   handed out one per call without waiting on the socket. */
char* quarn_shell_read_line(quarn_shell_connection* connection) {
  for (;;) {
    /* The length test avoids passing memchr the null buffer of a new connection. */
    char* end = connection->length > 0 ? memchr(connection->buffer, '\n', connection->length) : NULL;
    if (end != NULL) {
      size_t line_length = (size_t)(end - connection->buffer);
      char* line = malloc(line_length + 1);
      if (line == NULL) {
        errno = ENOMEM;
        return NULL;
      }
      memcpy(line, connection->buffer, line_length);
      line[line_length] = '\0';
      /* Drops the line and its break, then moves the rest to the front: "a\nbc" yields "a" and
         leaves "bc" with length 2. */
      connection->length -= line_length + 1;
      memmove(connection->buffer, end + 1, connection->length);
      return line;
    }
    if (connection->length > QUARN_SHELL_MAX_LINE) {
      errno = EMSGSIZE;
      return NULL;
    }
    /* Keeps at least 4096 bytes free, so recv never gets a zero size and a result of 0 can only
       mean the peer closed. With 5000 of 8192 bytes used, 3192 are free and the capacity doubles
       to 16384. */
    if (connection->capacity - connection->length < 4096) {
      size_t capacity = connection->capacity ? connection->capacity * 2 : 8192;
      char* grown = realloc(connection->buffer, capacity);
      if (grown == NULL) {
        errno = ENOMEM;
        return NULL;
      }
      connection->buffer = grown;
      connection->capacity = capacity;
    }
    {
      ssize_t n = recv(connection->fd, connection->buffer + connection->length,
                       connection->capacity - connection->length, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return NULL;
      }
      if (n == 0) {
        errno = EPROTO;
        return NULL;
      }
      connection->length += (size_t)n;
    }
  }
}

char* quarn_shell_request(quarn_shell_connection* connection, const char* request_json) {
  size_t length = strlen(request_json);
  /* A line break inside the request would split it into two messages and put later answers out of
     step. */
  if (length > QUARN_SHELL_MAX_LINE || memchr(request_json, '\n', length) != NULL) {
    errno = EMSGSIZE;
    return NULL;
  }
  if (send_all(connection->fd, request_json, length) != 0 || send_all(connection->fd, "\n", 1) != 0) return NULL;
  return quarn_shell_read_line(connection);
}

char* quarn_shell_json_string(const char* text) {
  size_t length = strlen(text);
  char* out = malloc(length * 6 + 3);
  char* p = out;
  /* Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped as
     control characters; they are copied unchanged. */
  const unsigned char* c;
  if (out == NULL) {
    errno = ENOMEM;
    return NULL;
  }
  *p++ = '"';
  for (c = (const unsigned char*)text; *c != '\0'; ++c) {
    if (*c == '"' || *c == '\\') {
      *p++ = '\\';
      *p++ = (char)*c;
    } else if (*c < 0x20) {
      p += sprintf(p, "\\u%04x", *c);
    } else {
      *p++ = (char)*c;
    }
  }
  *p++ = '"';
  *p = '\0';
  return out;
}

/* "[...]" of the paths as JSON strings. */
static char* json_paths(const char* const* paths, size_t count) {
  /* Capacity 3 holds the brackets and the NUL, so no paths gives "[]". Each item adds its length
     plus one for a comma: "a" and "b" reserve 11 bytes and use 10. */
  size_t capacity = 3, used = 1, i;
  char* out = malloc(capacity);
  if (out == NULL) return NULL;
  out[0] = '[';
  for (i = 0; i < count; ++i) {
    char* item = quarn_shell_json_string(paths[i]);
    size_t item_length;
    char* grown;
    if (item == NULL) {
      free(out);
      return NULL;
    }
    item_length = strlen(item);
    grown = realloc(out, capacity + item_length + 1);
    if (grown == NULL) {
      free(item);
      free(out);
      return NULL;
    }
    out = grown;
    capacity += item_length + 1;
    if (i > 0) out[used++] = ',';
    memcpy(out + used, item, item_length);
    used += item_length;
    free(item);
  }
  out[used++] = ']';
  out[used] = '\0';
  return out;
}

/* head holds the leading members and must end with a comma, since "paths" is appended directly
   after it. The 16 spare bytes cover the 10 characters added around the list and the NUL. */
static char* request_with_paths(quarn_shell_connection* connection, const char* head, const char* const* paths,
                                size_t count) {
  char* list = json_paths(paths, count);
  char* request;
  char* answer;
  if (list == NULL) return NULL;
  request = malloc(strlen(head) + strlen(list) + 16);
  if (request == NULL) {
    free(list);
    return NULL;
  }
  sprintf(request, "{%s\"paths\":%s}", head, list);
  free(list);
  answer = quarn_shell_request(connection, request);
  free(request);
  return answer;
}

char* quarn_shell_get_menu(quarn_shell_connection* connection, const char* const* paths, size_t count) {
  return request_with_paths(connection, "\"method\":\"get_menu\",", paths, count);
}

char* quarn_shell_perform(quarn_shell_connection* connection, const char* identifier, const char* const* paths,
                          size_t count) {
  char* quoted = quarn_shell_json_string(identifier);
  char* head;
  char* answer;
  if (quoted == NULL) return NULL;
  /* The fixed text takes 33 characters plus the NUL, so 48 suffices; longer member names need this
     number raised. */
  head = malloc(strlen(quoted) + 48);
  if (head == NULL) {
    free(quoted);
    return NULL;
  }
  sprintf(head, "\"method\":\"perform\",\"identifier\":%s,", quoted);
  free(quoted);
  answer = request_with_paths(connection, head, paths, count);
  free(head);
  return answer;
}

int quarn_shell_answer_ok(const char* answer) { return answer != NULL && strstr(answer, "\"ok\":true") != NULL; }

/* *overlay is written only on success; on failure the caller's value stays as it was. */
int quarn_shell_overlay(quarn_shell_connection* connection, const char* path, int* overlay) {
  char* quoted = quarn_shell_json_string(path);
  char* request;
  char* answer;
  const char* value;
  int result = -1;
  if (quoted == NULL) return -1;
  request = malloc(strlen(quoted) + 32);
  if (request == NULL) {
    free(quoted);
    return -1;
  }
  sprintf(request, "{\"method\":\"overlay\",\"path\":%s}", quoted);
  free(quoted);
  answer = quarn_shell_request(connection, request);
  free(request);
  if (answer == NULL) return -1;
  value = strstr(answer, "\"overlay\":");
  if (quarn_shell_answer_ok(answer) && value != NULL) {
    *overlay = atoi(value + strlen("\"overlay\":"));
    result = 0;
  }
  free(answer);
  return result;
}

int quarn_shell_subscribe(quarn_shell_connection* connection) {
  char* answer = quarn_shell_request(connection, "{\"method\":\"subscribe\"}");
  int ok = quarn_shell_answer_ok(answer);
  /* answer may be NULL here: quarn_shell_answer_ok reports that as not ok, and free ignores it. */
  free(answer);
  return ok ? 0 : -1;
}
