/* One client or public node of Tox's core library in the lab's
 * namespaces: the comparison side of the two-desktop messaging bench,
 * driven by the test through a line protocol.
 *
 *   lumerk-tox-client [HOST:PORT:DHTKEY]...            a client
 *   lumerk-tox-client --node PORT [HOST:PORT:DHTKEY]...  a public node
 *
 * Both run over IPv4 with no LAN discovery and bootstrap from every
 * HOST:PORT:DHTKEY given (DHTKEY in hexadecimal). A public node listens on
 * UDP PORT and runs a TCP relay on the same port, as a bootstrap
 * operator's node does; a client also takes each given node as its TCP
 * relay, for the peers its NAT keeps from a direct UDP path. Each line it
 * prints is one JSON object, and every event carries "t": the
 * CLOCK_MONOTONIC seconds when it was seen (the same clock as the test's
 * time.monotonic()):
 *   {"event":"started","address":HEX,"dht_key":HEX,"port":N,"t":T}  once
 *   {"event":"connected","via":"udp"|"tcp","t":T}   first on the network
 *   {"event":"request","friend":N,"t":T}       a friend request, accepted
 *   {"event":"online","friend":N,"via":"udp"|"tcp","t":T}  a friend
 *                                              connected, or its path changed
 *   {"event":"offline","friend":N,"t":T}
 *   {"event":"message","friend":N,"text":S,"t":T}
 *   {"event":"receipt","friend":N,"id":M,"t":T}  the friend has message M
 *   {"event":"error","what":S}                 a command it refused
 * Commands, one a line on standard input:
 *   add ADDRESS TEXT   a friend request ({"event":"added","friend":N,"t":T})
 *   send FRIEND TEXT   a message ({"event":"sent","friend":N,"id":M,"t":T})
 *   quit               (or the end of standard input, or TERM) */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <tox/tox.h>

static volatile sig_atomic_t stopping = 0;

static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int hex_to_bytes(const char* hex, size_t hex_length, uint8_t* out, size_t size) {
  if (hex_length != 2 * size) return 0;
  for (size_t i = 0; i < size; ++i) {
    unsigned int byte;
    if (sscanf(hex + 2 * i, "%2x", &byte) != 1) return 0;
    out[i] = (uint8_t)byte;
  }
  return 1;
}

/* A JSON string of `length` bytes: quotes, backslashes and control bytes
 * escaped, the rest (UTF-8) as it is. */
static void print_json_string(const uint8_t* text, size_t length) {
  putchar('"');
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = text[i];
    if (c == '"' || c == '\\')
      printf("\\%c", c);
    else if (c < 0x20)
      printf("\\u%04x", c);
    else
      putchar(c);
  }
  putchar('"');
}

static void event_end(void) {
  printf(",\"t\":%.6f}\n", now());
  fflush(stdout);
}

static void refuse(const char* what) {
  printf("{\"event\":\"error\",\"what\":");
  print_json_string((const uint8_t*)what, strlen(what));
  printf("}\n");
  fflush(stdout);
}

static int bootstrap_from(Tox* tox, const char* arg, int as_relay) {
  char host[64];
  unsigned int port;
  char key_hex[2 * TOX_PUBLIC_KEY_SIZE + 2];
  uint8_t key[TOX_PUBLIC_KEY_SIZE];
  if (sscanf(arg, "%63[^:]:%u:%65s", host, &port, key_hex) != 3 || port == 0 || port > 65535 ||
      !hex_to_bytes(key_hex, strlen(key_hex), key, sizeof key)) {
    fprintf(stderr, "not HOST:PORT:DHTKEY: %s\n", arg);
    return 0;
  }
  Tox_Err_Bootstrap err;
  if (!tox_bootstrap(tox, host, (uint16_t)port, key, &err)) {
    fprintf(stderr, "bootstrap from %s refused (%d)\n", arg, (int)err);
    return 0;
  }
  if (as_relay && !tox_add_tcp_relay(tox, host, (uint16_t)port, key, &err)) {
    fprintf(stderr, "TCP relay %s refused (%d)\n", arg, (int)err);
    return 0;
  }
  return 1;
}

static const char* path_name(Tox_Connection status) { return status == TOX_CONNECTION_UDP ? "udp" : "tcp"; }

static void print_hex(const char* name, const uint8_t* bytes, size_t size) {
  printf(",\"%s\":\"", name);
  for (size_t i = 0; i < size; ++i) printf("%02X", bytes[i]);
  printf("\"");
}

static void on_self_connection(Tox* tox, Tox_Connection status, void* user_data) {
  (void)tox;
  int* connected = user_data;
  if (status != TOX_CONNECTION_NONE && !*connected) {
    *connected = 1;
    printf("{\"event\":\"connected\",\"via\":\"%s\"", path_name(status));
    event_end();
  }
}

/* Every request is accepted at once: the side asked is the one that
 * accepts, with no user to wait for. */
static void on_friend_request(Tox* tox, const uint8_t* public_key, const uint8_t* message, size_t length,
                              void* user_data) {
  (void)message;
  (void)length;
  (void)user_data;
  Tox_Err_Friend_Add err;
  const uint32_t friend_number = tox_friend_add_norequest(tox, public_key, &err);
  if (err != TOX_ERR_FRIEND_ADD_OK) {
    refuse("a friend request could not be accepted");
    return;
  }
  printf("{\"event\":\"request\",\"friend\":%u", (unsigned)friend_number);
  event_end();
}

static void on_friend_connection(Tox* tox, uint32_t friend_number, Tox_Connection status, void* user_data) {
  (void)tox;
  (void)user_data;
  if (status == TOX_CONNECTION_NONE)
    printf("{\"event\":\"offline\",\"friend\":%u", (unsigned)friend_number);
  else
    printf("{\"event\":\"online\",\"friend\":%u,\"via\":\"%s\"", (unsigned)friend_number, path_name(status));
  event_end();
}

static void on_friend_message(Tox* tox, uint32_t friend_number, Tox_Message_Type type, const uint8_t* message,
                              size_t length, void* user_data) {
  (void)tox;
  (void)type;
  (void)user_data;
  printf("{\"event\":\"message\",\"friend\":%u,\"text\":", (unsigned)friend_number);
  print_json_string(message, length);
  event_end();
}

static void on_read_receipt(Tox* tox, uint32_t friend_number, uint32_t message_id, void* user_data) {
  (void)tox;
  (void)user_data;
  printf("{\"event\":\"receipt\",\"friend\":%u,\"id\":%u", (unsigned)friend_number, (unsigned)message_id);
  event_end();
}

/* The text after the first space of `rest` (empty when there is none), and
 * `rest` cut at that space. */
static char* split_word(char* rest) {
  char* space = strchr(rest, ' ');
  if (!space) return rest + strlen(rest);
  *space = '\0';
  return space + 1;
}

static void command_add(Tox* tox, char* args) {
  char* text = split_word(args);
  uint8_t address[TOX_ADDRESS_SIZE];
  if (!hex_to_bytes(args, strlen(args), address, sizeof address)) {
    refuse("add: not a Tox address");
    return;
  }
  if (*text == '\0' || strlen(text) > TOX_MAX_FRIEND_REQUEST_LENGTH) {
    refuse("add: the request's text is empty or too long");
    return;
  }
  Tox_Err_Friend_Add err;
  const uint32_t friend_number = tox_friend_add(tox, address, (const uint8_t*)text, strlen(text), &err);
  if (err != TOX_ERR_FRIEND_ADD_OK) {
    char what[64];
    snprintf(what, sizeof what, "add: refused (%d)", (int)err);
    refuse(what);
    return;
  }
  printf("{\"event\":\"added\",\"friend\":%u", (unsigned)friend_number);
  event_end();
}

static void command_send(Tox* tox, char* args) {
  char* text = split_word(args);
  char* end = NULL;
  const unsigned long friend_number = strtoul(args, &end, 10);
  if (end == args || *end != '\0' || friend_number > UINT32_MAX) {
    refuse("send: not a friend number");
    return;
  }
  if (*text == '\0' || strlen(text) > TOX_MAX_MESSAGE_LENGTH) {
    refuse("send: the message is empty or too long");
    return;
  }
  Tox_Err_Friend_Send_Message err;
  const uint32_t id = tox_friend_send_message(tox, (uint32_t)friend_number, TOX_MESSAGE_TYPE_NORMAL,
                                              (const uint8_t*)text, strlen(text), &err);
  if (err != TOX_ERR_FRIEND_SEND_MESSAGE_OK) {
    char what[64];
    snprintf(what, sizeof what, "send: refused (%d)", (int)err);
    refuse(what);
    return;
  }
  printf("{\"event\":\"sent\",\"friend\":%lu,\"id\":%u", friend_number, (unsigned)id);
  event_end();
}

/* One command line (without its newline); 0 when it asks to quit. */
static int run_command(Tox* tox, char* line) {
  char* args = split_word(line);
  if (strcmp(line, "quit") == 0) return 0;
  if (strcmp(line, "add") == 0)
    command_add(tox, args);
  else if (strcmp(line, "send") == 0)
    command_send(tox, args);
  else
    refuse("unknown command");
  return 1;
}

int main(int argc, char** argv) {
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  int first = 1;
  long node_port = 0;
  if (argc > 1 && strcmp(argv[1], "--node") == 0) {
    node_port = argc > 2 ? strtol(argv[2], NULL, 10) : 0;
    if (node_port <= 0 || node_port > 65535) {
      fprintf(stderr, "usage: %s [--node PORT] [HOST:PORT:DHTKEY]...\n", argv[0]);
      return 2;
    }
    first = 3;
  }

  Tox_Err_Options_New options_err;
  struct Tox_Options* options = tox_options_new(&options_err);
  if (!options) return 1;
  tox_options_set_ipv6_enabled(options, false);
  tox_options_set_udp_enabled(options, true);
  tox_options_set_local_discovery_enabled(options, false);
  if (node_port) {
    tox_options_set_start_port(options, (uint16_t)node_port);
    tox_options_set_end_port(options, (uint16_t)node_port);
    tox_options_set_tcp_port(options, (uint16_t)node_port);
  }
  Tox_Err_New new_err;
  Tox* tox = tox_new(options, &new_err);
  tox_options_free(options);
  if (!tox) {
    fprintf(stderr, "tox_new failed (%d)\n", (int)new_err);
    return 1;
  }
  int bad = 0;
  for (int i = first; i < argc; ++i) bad += !bootstrap_from(tox, argv[i], !node_port);
  if (bad) {
    tox_kill(tox);
    return 2;
  }

  int connected = 0;
  tox_callback_self_connection_status(tox, on_self_connection);
  tox_callback_friend_request(tox, on_friend_request);
  tox_callback_friend_connection_status(tox, on_friend_connection);
  tox_callback_friend_message(tox, on_friend_message);
  tox_callback_friend_read_receipt(tox, on_read_receipt);

  uint8_t address[TOX_ADDRESS_SIZE];
  tox_self_get_address(tox, address);
  uint8_t dht_key[TOX_PUBLIC_KEY_SIZE];
  tox_self_get_dht_id(tox, dht_key);
  Tox_Err_Get_Port port_err;
  printf("{\"event\":\"started\"");
  print_hex("address", address, sizeof address);
  print_hex("dht_key", dht_key, sizeof dht_key);
  printf(",\"port\":%u", (unsigned)tox_self_get_udp_port(tox, &port_err));
  event_end();

  /* Commands are read in chunks and run line by line; a line longer than
   * the buffer is refused whole. */
  char line[4096];
  size_t held = 0;
  int overlong = 0;
  int running = 1;
  while (running && !stopping) {
    tox_iterate(tox, &connected);
    struct pollfd in = {0, POLLIN, 0};
    if (poll(&in, 1, (int)tox_iteration_interval(tox)) <= 0) continue;
    const ssize_t got = read(0, line + held, sizeof line - 1 - held);
    if (got <= 0) break;
    held += (size_t)got;
    char* start = line;
    char* end;
    while (running && (end = memchr(start, '\n', held - (size_t)(start - line))) != NULL) {
      *end = '\0';
      if (overlong) {
        refuse("a command line too long");
        overlong = 0;
      } else {
        running = run_command(tox, start);
      }
      start = end + 1;
    }
    held -= (size_t)(start - line);
    memmove(line, start, held);
    if (held == sizeof line - 1) {
      overlong = 1;
      held = 0;
    }
  }
  tox_kill(tox);
  return 0;
}
