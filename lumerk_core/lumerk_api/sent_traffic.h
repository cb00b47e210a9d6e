// What this process's node has handed to the network, by kind, as the
// application reads it (the RPC layer keeps the table).
#pragma once

#include "lumerk_core/rpc_processor/sent_traffic_table.h"
