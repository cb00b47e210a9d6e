#include "lumerk_core/storage_manager/record_store/watch_value_key_matcher.h"

#include <utility>

namespace lumerk {

InboundWatchIsMember watch_value_key_matcher(DHTSchema schema, MemberId owner) {
  return [schema = std::move(schema), owner = std::move(owner)](const MemberId& member) {
    return member == owner || schema.is_member(member.bytes());
  };
}

}  // namespace lumerk
