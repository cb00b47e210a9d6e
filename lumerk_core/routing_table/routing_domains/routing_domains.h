// The routing domains: per domain (local network, public internet) the
// node's interface addresses, dial info, protocols, address types,
// capabilities and relays, read through the domain's detail and changed
// through its editor; and the entry summary and low-water mark by which a
// domain judges its peers.
//
// Lock order (blocking locks, each held only for a short synchronous
// section that never suspends; no path takes a lock it already holds):
// - the routing table's controller map, then a domain's detail lock, then
//   at most one of the detail's own field mutexes (low-water mark, own peer
//   info cache, bootstrap peers, entry summary); no field mutex is held
//   with another;
// - a detail lock is never held together with the routing table's inner
//   lock: an editor commit releases the detail lock before it resets the
//   table's entries, and logs and posts with no lock held;
// - the own-peer-info cache mutex is held for the whole build of the own
//   peer info, with whatever the build itself takes.
#pragma once

#include "lumerk_core/routing_table/routing_domains/address_scope.h"
#include "lumerk_core/routing_table/routing_domains/entry_summary.h"
#include "lumerk_core/routing_table/routing_domains/local_network/detail.h"
#include "lumerk_core/routing_table/routing_domains/local_network/editor.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/detail.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/editor.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_detail.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_editor.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_types.h"
