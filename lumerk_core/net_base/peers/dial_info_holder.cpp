#include "lumerk_core/net_base/peers/dial_info_holder.h"

#include <algorithm>

namespace lumerk {

namespace {

// Calls `visit` with each detail in walk order until it returns true.
template <class Visit>
void walk_details(const std::vector<DialInfoDetail>& stored, const DialInfoDetailSort& sort, Visit&& visit) {
  if (!sort) {
    for (const auto& d : stored)
      if (visit(d)) return;
    return;
  }
  std::vector<DialInfoDetail> sorted = stored;
  std::stable_sort(sorted.begin(), sorted.end(), sort);
  for (const auto& d : sorted)
    if (visit(d)) return;
}

}  // namespace

std::optional<DialInfoDetail> DialInfoHolder::first_filtered_dial_info_detail(
    const DialInfoDetailSort& sort, const DialInfoDetailPredicate& filter) const {
  std::optional<DialInfoDetail> found;
  walk_details(dial_info_detail_list(), sort, [&](const DialInfoDetail& d) {
    if (!filter(d)) return false;
    found = d;
    return true;
  });
  return found;
}

std::vector<DialInfoDetail> DialInfoHolder::filtered_dial_info_details(const DialInfoDetailSort& sort,
                                                                       const DialInfoDetailPredicate& filter) const {
  std::vector<DialInfoDetail> out;
  walk_details(dial_info_detail_list(), sort, [&](const DialInfoDetail& d) {
    if (filter(d)) out.push_back(d);
    return false;
  });
  return out;
}

bool DialInfoHolder::has_dial_info() const { return !dial_info_detail_list().empty(); }

bool DialInfoHolder::all_dial_info_directly_reachable() const {
  const auto& list = dial_info_detail_list();
  return std::all_of(list.begin(), list.end(), [](const DialInfoDetail& d) { return is_directly_reachable(d.class_); });
}

std::unordered_set<Address> DialInfoHolder::ip_blocks(std::size_t ip6_prefix_size) const {
  std::unordered_set<Address> blocks;
  for (const auto& d : dial_info_detail_list()) blocks.insert(ip_block_helper(ip6_prefix_size, d.dial_info.address()));
  return blocks;
}

bool DialInfoHolder::ip_blocks_overlap(const DialInfoHolder& other, std::size_t ip6_prefix_size) const {
  const auto ours = ip_blocks(ip6_prefix_size);
  const auto& theirs = other.dial_info_detail_list();
  return std::any_of(theirs.begin(), theirs.end(), [&](const DialInfoDetail& d) {
    return ours.contains(ip_block_helper(ip6_prefix_size, d.dial_info.address()));
  });
}

LowLevelPortInfo DialInfoHolder::low_level_port_info() const {
  LowLevelPortInfo info;
  for (const auto& d : dial_info_detail_list()) {
    const ProtocolType protocol = d.dial_info.protocol_type();
    const AddressType family = d.dial_info.address_type();
    const uint16_t port = d.dial_info.port();
    const LowLevelProtocolType low = low_level_protocol_type(protocol);
    info.low_level_protocol_ports.insert({low, family, port});
    info.protocol_to_port[{protocol, family}] = {low, port};
  }
  return info;
}

std::string LowLevelPortInfo::debug_text() const {
  std::string out = "LowLevelPortInfo { low_level_protocol_ports: [";
  bool first = true;
  for (const auto& p : low_level_protocol_ports) {
    if (!first) out += ", ";
    first = false;
    out += std::string(to_string(p.protocol_type)) + ":" + std::string(to_string(p.address_type)) + ":" +
           std::to_string(p.port);
  }
  out += "], protocol_to_port: {";
  first = true;
  for (const auto& [key, value] : protocol_to_port) {
    if (!first) out += ", ";
    first = false;
    out += std::string(to_string(key.protocol_type)) + ":" + std::string(to_string(key.address_type)) + ": " +
           std::string(to_string(value.protocol_type)) + ":" + std::to_string(value.port);
  }
  return out + "} }";
}

}  // namespace lumerk
