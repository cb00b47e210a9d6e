// What an InspectValue question brings back from one node: which sequence
// numbers it holds for the asked subkeys of a record, and the record's
// descriptor when it was wanted.
#pragma once

#include <optional>

#include "lumerk_core/rpc_coders/operations/answer_records.h"

namespace lumerk {

struct InspectValueAnswer {
  // The node was close enough to the record and looked into its store.
  bool accepted = false;
  // One entry per inspected subkey in ascending order; none where the node
  // holds no value.
  SeqList seqs;
  PeerList peers;
  std::optional<SignedValueDescriptor> descriptor;
};

}  // namespace lumerk
