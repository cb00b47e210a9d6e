/* One idle node of Tox's core library: the comparison node of the
 * idle-traffic run in network namespaces.
 *
 *   lumerk-tox-idle-node PORT [HOST:PORT:DHTKEY]...
 *
 * Listens on UDP PORT (IPv4 only), prints {"dht_key":"HEX","port":N} once
 * it runs, bootstraps from every HOST:PORT:DHTKEY given (DHTKEY in
 * hexadecimal), prints {"event":"connected"} when the library first says
 * it is connected to the network, and then only iterates, with no friend
 * and nothing to send, until its standard input ends or it is terminated.
 * Each line it prints is one JSON object. */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <tox/tox.h>

static volatile sig_atomic_t stopping = 0;

static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

static int hex_to_bytes(const char* hex, uint8_t* out, size_t size) {
  if (strlen(hex) != 2 * size) return 0;
  for (size_t i = 0; i < size; ++i) {
    unsigned int byte;
    if (sscanf(hex + 2 * i, "%2x", &byte) != 1) return 0;
    out[i] = (uint8_t)byte;
  }
  return 1;
}

static int bootstrap_from(Tox* tox, const char* arg) {
  char host[64];
  unsigned int port;
  char key_hex[2 * TOX_PUBLIC_KEY_SIZE + 1];
  uint8_t key[TOX_PUBLIC_KEY_SIZE];
  if (sscanf(arg, "%63[^:]:%u:%64s", host, &port, key_hex) != 3 || port == 0 || port > 65535 ||
      !hex_to_bytes(key_hex, key, sizeof key)) {
    fprintf(stderr, "not HOST:PORT:DHTKEY: %s\n", arg);
    return 0;
  }
  Tox_Err_Bootstrap err;
  if (!tox_bootstrap(tox, host, (uint16_t)port, key, &err)) {
    fprintf(stderr, "bootstrap from %s refused (%d)\n", arg, (int)err);
    return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PORT [HOST:PORT:DHTKEY]...\n", argv[0]);
    return 2;
  }
  const long port = strtol(argv[1], NULL, 10);
  if (port <= 0 || port > 65535) {
    fprintf(stderr, "bad port: %s\n", argv[1]);
    return 2;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);

  Tox_Err_Options_New options_err;
  struct Tox_Options* options = tox_options_new(&options_err);
  if (!options) return 1;
  tox_options_set_ipv6_enabled(options, false);
  tox_options_set_udp_enabled(options, true);
  tox_options_set_start_port(options, (uint16_t)port);
  tox_options_set_end_port(options, (uint16_t)port);
  Tox_Err_New new_err;
  Tox* tox = tox_new(options, &new_err);
  tox_options_free(options);
  if (!tox) {
    fprintf(stderr, "tox_new failed (%d)\n", (int)new_err);
    return 1;
  }

  uint8_t dht_key[TOX_PUBLIC_KEY_SIZE];
  tox_self_get_dht_id(tox, dht_key);
  printf("{\"dht_key\":\"");
  for (size_t i = 0; i < sizeof dht_key; ++i) printf("%02X", dht_key[i]);
  Tox_Err_Get_Port port_err;
  printf("\",\"port\":%u}\n", (unsigned)tox_self_get_udp_port(tox, &port_err));
  fflush(stdout);

  int bad = 0;
  for (int i = 2; i < argc; ++i) bad += !bootstrap_from(tox, argv[i]);
  if (bad) {
    tox_kill(tox);
    return 2;
  }

  int connected = 0;
  while (!stopping) {
    tox_iterate(tox, NULL);
    if (!connected && tox_self_get_connection_status(tox) != TOX_CONNECTION_NONE) {
      connected = 1;
      printf("{\"event\":\"connected\"}\n");
      fflush(stdout);
    }
    struct pollfd in = {0, POLLIN, 0};
    if (poll(&in, 1, (int)tox_iteration_interval(tox)) > 0) {
      char chunk[256];
      if (read(0, chunk, sizeof chunk) <= 0) break;
    }
  }
  tox_kill(tox);
  return 0;
}
