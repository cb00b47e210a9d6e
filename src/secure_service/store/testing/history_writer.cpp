// Test helper: writes numbered batches into a history database through the
// statement layer, each batch one transaction on a connection of its own
// beside the start-up step's state (as the program's operations write), and
// prints each batch's number on its own line once it is committed. Runs
// until it is killed.
//   messenger_history_writer FILE ROWS_PER_BATCH
#include <cstdio>
#include <string>

#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"

int main(int argc, char** argv) {
  using namespace messenger;
  if (argc != 3) return 2;
  const std::string path = argv[1];
  const int rows = std::stoi(argv[2]);
  auto state = init_local_schema(path);
  if (!state) return 3;
  for (int64_t batch = 0;; ++batch) {
    auto connection = open_local_database(path);
    if (!connection) return 4;
    auto transaction = begin_deferred_transaction(**connection);
    if (!transaction) return 5;
    for (int i = 0; i < rows; ++i) {
      auto done = execute_cached(**connection, "INSERT INTO local_meta(key,value) VALUES(?,?)",
                                 {"row/" + std::to_string(batch) + "/" + std::to_string(i), std::to_string(batch)});
      if (!done) return 6;
    }
    if (!execute_cached(**connection, "INSERT INTO local_meta(key,value) VALUES(?,?)",
                        {"batch/" + std::to_string(batch), std::to_string(rows)}))
      return 7;
    if (!commit_transaction(std::move(*transaction))) return 8;
    std::printf("%lld\n", static_cast<long long>(batch));
    std::fflush(stdout);
  }
}
