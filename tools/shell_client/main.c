/* quarn-shell: the command-line client of the program's shell-integration sockets.
 *
 *   quarn-shell [--socket PATH] get-menu PATH...            the context menu of a selection
 *   quarn-shell [--socket PATH] perform IDENTIFIER PATH...  runs a menu entry
 *   quarn-shell [--socket PATH] overlay PATH...             the overlay of each path
 *   quarn-shell [--socket PATH] log MESSAGE                 a line for the program's log
 *   quarn-shell [--socket PATH] subscribe [COUNT]           prints refresh events (COUNT of them)
 *   quarn-shell [--socket PATH] raw JSON                    sends one request as given
 *
 * Prints each answer line. Exit status: 0 when every answer says "ok", 1 when one does not, 2 for a
 * malformed command line, 3 when the program cannot be reached. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarn_shell_client.h"

static int usage(void) {
  fprintf(stderr,
          "usage: quarn-shell [--socket PATH] get-menu PATH... | perform IDENTIFIER PATH... | overlay PATH... |\n"
          "       log MESSAGE | subscribe [COUNT] | raw JSON\n");
  return 2;
}

static int print_answer(char* answer) {
  int ok;
  if (answer == NULL) {
    fprintf(stderr, "quarn-shell: no answer: %s\n", strerror(errno));
    return 3;
  }
  printf("%s\n", answer);
  ok = quarn_shell_answer_ok(answer);
  free(answer);
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  char default_path[4096];
  const char* socket_path = NULL;
  const char* command;
  quarn_shell_connection* connection;
  int first = 1, status = 0;
  if (argc > 2 && strcmp(argv[1], "--socket") == 0) {
    socket_path = argv[2];
    first = 3;
  }
  if (first >= argc) return usage();
  command = argv[first++];
  if (socket_path == NULL) {
    const char* name = (strcmp(command, "overlay") == 0 || strcmp(command, "log") == 0 ||
                        strcmp(command, "subscribe") == 0)
                           ? QUARN_SHELL_OVERLAY_SOCKET
                           : QUARN_SHELL_MENU_SOCKET;
    if (quarn_shell_default_socket_path(name, default_path, sizeof(default_path)) != 0) return 3;
    socket_path = default_path;
  }
  if (strcmp(command, "get-menu") != 0 && strcmp(command, "perform") != 0 && strcmp(command, "overlay") != 0 &&
      strcmp(command, "log") != 0 && strcmp(command, "subscribe") != 0 && strcmp(command, "raw") != 0) {
    return usage();
  }
  if ((strcmp(command, "log") == 0 || strcmp(command, "raw") == 0) && first + 1 != argc) return usage();
  if (strcmp(command, "perform") == 0 && first >= argc) return usage();
  connection = quarn_shell_connect(socket_path);
  if (connection == NULL) {
    fprintf(stderr, "quarn-shell: cannot connect to %s: %s\n", socket_path, strerror(errno));
    return 3;
  }
  if (strcmp(command, "get-menu") == 0) {
    status = print_answer(quarn_shell_get_menu(connection, (const char* const*)argv + first, (size_t)(argc - first)));
  } else if (strcmp(command, "perform") == 0) {
    status = print_answer(quarn_shell_perform(connection, argv[first], (const char* const*)argv + first + 1,
                                              (size_t)(argc - first - 1)));
  } else if (strcmp(command, "overlay") == 0) {
    int i;
    for (i = first; i < argc && status != 3; ++i) {
      char* quoted = quarn_shell_json_string(argv[i]);
      char* request = quoted ? malloc(strlen(quoted) + 32) : NULL;
      int one;
      if (request == NULL) {
        status = 3;
        break;
      }
      sprintf(request, "{\"method\":\"overlay\",\"path\":%s}", quoted);
      one = print_answer(quarn_shell_request(connection, request));
      if (one > status) status = one;
      free(quoted);
      free(request);
    }
  } else if (strcmp(command, "log") == 0) {
    char* quoted = quarn_shell_json_string(argv[first]);
    char* request = quoted ? malloc(strlen(quoted) + 32) : NULL;
    if (request == NULL) {
      status = 3;
    } else {
      sprintf(request, "{\"method\":\"log\",\"message\":%s}", quoted);
      status = print_answer(quarn_shell_request(connection, request));
    }
    free(quoted);
    free(request);
  } else if (strcmp(command, "subscribe") == 0) {
    long count = first < argc ? strtol(argv[first], NULL, 10) : -1;
    status = print_answer(quarn_shell_request(connection, "{\"method\":\"subscribe\"}"));
    fflush(stdout);
    while (status == 0 && count != 0) {
      char* line = quarn_shell_read_line(connection);
      if (line == NULL) break;
      printf("%s\n", line);
      fflush(stdout);
      free(line);
      if (count > 0) --count;
    }
  } else {
    status = print_answer(quarn_shell_request(connection, argv[first]));
  }
  quarn_shell_close(connection);
  return status;
}
