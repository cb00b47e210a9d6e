#include "src/secure_service/groups/group_lifecycle.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/spawn.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/ids.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/groups/bootstrap_queue.h"
#include "src/secure_service/groups/local_groups.h"
#include "src/secure_service/groups/manifest_notices.h"
#include "src/secure_service/groups/manifest_record.h"
#include "src/secure_service/groups/member_delivery.h"
#include "src/secure_service/groups/membership_change.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/contact_rows.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/group_bootstrap_rows.h"
#include "src/secure_service/store/group_rows.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/trust/peer_trust.h"

namespace messenger {
// File-local names sit in their own namespace: a unity batch shares one
// anonymous namespace between the library's files.
namespace {
namespace lifecycle {

using lumerk::err;
using nlohmann::json;
template <class T>
using Outcome = lumerk::Result<T, std::string>;

constexpr std::size_t kGroupNameMaxScalars = 80;

constexpr std::string_view kValidateCreateFailed = "Could not validate selected group member: ";
constexpr std::string_view kValidateAddFailed = "Could not validate buddy for group addition: ";
constexpr std::string_view kCreateGroupFailed = "Could not create local group: ";
constexpr std::string_view kSaveOwnerFailed = "Could not save local group owner: ";
constexpr std::string_view kSaveMemberFailed = "Could not save local group member: ";
constexpr std::string_view kAddMemberFailed = "Could not add group member: ";
constexpr std::string_view kAdvanceRevisionFailed = "Could not advance group manifest revision: ";
constexpr std::string_view kRemoveMemberFailed = "Could not remove group member: ";
constexpr std::string_view kClearRemovedFailed = "Could not clear pending group bootstrap for removed member: ";
constexpr std::string_view kInspectMemberFailed = "Could not inspect group member: ";
constexpr std::string_view kSaveLeaveFailed = "Could not save local group leave state: ";
constexpr std::string_view kSaveDeletedFailed = "Could not save deleted group state: ";
constexpr std::string_view kClearDeletedFailed = "Could not clear deleted group bootstrap state: ";
constexpr std::string_view kInitialDeliveryLine = "[Secure] initial group manifest delivery pending: ";
constexpr std::string_view kMembershipDeliveryLine = "[Secure] group membership manifest delivery pending: ";

// What a step of the lifecycle works with: the state and the network.
struct GroupCall {
  std::shared_ptr<MessengerServiceState> state;
  NetworkService network;
};
using CallPtr = std::shared_ptr<const GroupCall>;

// A buddy accepted for a group: its id, user name and key text as stored.
using Buddy = group_rows::MemberRow;

// The texts one validation of buddies fails with.
struct BuddyCheckTexts {
  std::string_view database_failed;
  std::string_view missing;
};

constexpr BuddyCheckTexts kCreateChecks{kValidateCreateFailed, kCreateMemberNotBuddy};
constexpr BuddyCheckTexts kAddChecks{kValidateAddFailed, kAddMemberNotBuddy};

// Each id in order must be an unblocked local buddy with a readable key.
Outcome<std::vector<Buddy>> check_buddies(MessengerServiceState& state, const SecureContext& context,
                                          const std::vector<int64_t>& ids, const BuddyCheckTexts& texts) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  std::vector<Buddy> buddies;
  for (int64_t id : ids) {
    // The buddy's user name, key text and blocked flag.
    auto row = contact_rows::contact(**connection, context.user_id, id);
    if (!row && row.error().is_no_rows()) return err(std::string(texts.missing));
    if (!row) return err(db_errors::with_prefix(texts.database_failed, row.error()));
    if (row->third != 0 || is_contact_blocked(state, context, id)) return err(row->first + std::string(kMemberBlocked));
    auto key = parse_secure_public_key(row->second);
    if (!key) return err(std::move(key.error()));
    buddies.push_back(Buddy{id, std::move(row->first), std::move(row->second)});
  }
  return buddies;
}

// The group row, the owner's row and one row per buddy, committed together
// or not at all.
Outcome<void> insert_new_group(MessengerServiceState& state, const SecureContext& context, int64_t group_id,
                               const std::string& name, const std::vector<Buddy>& buddies) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  Connection& db = **connection;
  const std::string now = now_rfc3339();
  const int64_t account = context.user_id;
  auto transaction = begin_deferred_transaction(db);
  if (!transaction) return err(db_errors::with_prefix(kCreateGroupFailed, transaction.error()));
  auto group = group_rows::insert_owned_group(db, account, group_id, name, now);
  if (!group) return err(db_errors::with_prefix(kCreateGroupFailed, group.error()));
  const std::string own_key = encode_base64(context.identity_keypair->public_key);
  auto owner = group_rows::insert_owner(db, account, group_id, Buddy{account, context.username, own_key}, now);
  if (!owner) return err(db_errors::with_prefix(kSaveOwnerFailed, owner.error()));
  for (const Buddy& buddy : buddies) {
    auto member = group_rows::insert_member(db, account, group_id, buddy, now);
    if (!member) return err(db_errors::with_prefix(kSaveMemberFailed, member.error()));
  }
  auto committed = commit_transaction(std::move(*transaction));
  if (!committed) return err(db_errors::with_prefix(kSaveMemberFailed, committed.error()));
  return {};
}

// One compensating write of an undo.
using UndoStep = std::function<DbResult<int64_t>(Connection&)>;

// Runs the undo steps, ignoring their own failures; only a database that
// cannot be opened fails.
Outcome<void> run_undo(MessengerServiceState& state, const std::vector<UndoStep>& steps) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  for (const UndoStep& step : steps) {
    auto ran = step(**connection);
    (void)ran;
  }
  return {};
}

// The signed-in account's id and the group's row, for actions after
// creation.
struct GroupStart {
  SecureContext context;
  LocalGroupState group;
};

Outcome<GroupStart> read_group_start(MessengerServiceState& state, int64_t group_id) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto group = read_group_state(state, group_id);
  if (!group) return err(std::move(group.error()));
  return GroupStart{std::move(*context), std::move(*group)};
}

bool is_active(const LocalGroupState& group) { return !group.deleted && !group.left_locally; }
bool owns(const LocalGroupState& group, int64_t account) {
  return group.owner_user_id == account && group.role == "owner";
}

// The forced manifest read, then the start state; the first failure's text.
lumerk::Awaitable<Outcome<GroupStart>> refreshed_group(const GroupCall& call, int64_t group_id) {
  auto reading = read_group_manifest(call.state, call.network, group_id, true);
  Outcome<void> read = co_await std::move(reading);
  lumerk::OutcomeSlot<Outcome<GroupStart>> start;
  if (!read) {
    start = err(std::move(read.error()));
  } else {
    auto starting = lumerk::run_blocking("group state",
                                         [state = call.state, group_id] { return read_group_start(*state, group_id); });
    start = co_await std::move(starting);
  }
  co_return std::move(start).take();
}

// Sends the notices; a failure is written as one line after `prefix`, or
// dropped when there is none.
lumerk::Awaitable<void> notify_members(const GroupCall& call, PublishedGroupManifest published,
                                       std::string_view prefix) {
  auto notifying = send_group_manifest_notices(call.state, call.network, std::move(published));
  Outcome<void> notified = co_await std::move(notifying);
  if (!notified && !prefix.empty()) write_error_line(std::string(prefix) + notified.error());
  co_return;
}

// Commits the change with the buddies it added, then counts the group's
// pending bootstraps: the tail of creation and addition.
lumerk::Awaitable<Outcome<int64_t>> commit_and_count(const GroupCall& call, int64_t group_id, MembershipUndo undo,
                                                     const std::vector<Buddy>& buddies, std::string_view notice_line) {
  std::vector<int64_t> added;
  for (const Buddy& buddy : buddies) added.push_back(buddy.peer_user_id);
  auto committing = commit_membership_change(call.state, call.network, group_id, std::move(undo), std::move(added),
                                             std::string(notice_line));
  Outcome<void> committed = co_await std::move(committing);
  lumerk::OutcomeSlot<Outcome<int64_t>> pending;
  if (!committed) {
    pending = err(std::move(committed.error()));
  } else {
    auto counting = lumerk::run_blocking("group bootstrap count", [state = call.state, group_id] {
      return count_pending_group_bootstrap(*state, group_id);
    });
    pending = co_await std::move(counting);
  }
  co_return std::move(pending).take();
}

// --- group_create ---

struct CreatePlan {
  SecureContext context;
  std::string name;
  std::vector<Buddy> buddies;
};

Outcome<CreatePlan> plan_group_create(MessengerServiceState& state, const std::string& raw_name,
                                      std::vector<int64_t> ids) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  if (!context->identity_keypair) return err(std::move(identity_unavailable_error(*context).error()));
  const std::string name(trim_white_space(raw_name));
  const std::size_t length = char_count(name);
  if (length < 1 || length > kGroupNameMaxScalars) return err(std::string(kGroupNameLength));
  std::erase(ids, context->user_id);
  if (ids.empty() || ids.size() > static_cast<std::size_t>(kNewGroupMaxMembers))
    return err(std::string(kCreateMemberCount));
  auto buddies = check_buddies(state, *context, ids, kCreateChecks);
  if (!buddies) return err(std::move(buddies.error()));
  return CreatePlan{std::move(*context), name, std::move(*buddies)};
}

lumerk::Awaitable<Outcome<json>> group_create_step(CallPtr call, std::string raw_name, std::vector<int64_t> member_ids,
                                                   GroupIdSource ids) {
  auto planning = lumerk::run_blocking(
      "group create check", [state = call->state, name = std::move(raw_name), members = std::move(member_ids)] {
        return plan_group_create(*state, name, members);
      });
  Outcome<CreatePlan> plan = co_await std::move(planning);
  lumerk::OutcomeSlot<Outcome<json>> outcome;
  std::optional<std::string> failure;
  if (!plan) failure = std::move(plan.error());
  if (!failure) {
    auto announcing = publish_identity_directory(call->network.current_route_blob(), call->state, call->network);
    lumerk::Result<void, NetworkError> announced = co_await std::move(announcing);
    if (!announced) failure = std::move(announced.error());
  }
  const int64_t group_id = ids ? ids() : id53_from_uuid(random_uuid_v4());
  if (!failure) {
    auto inserting = lumerk::run_blocking("group create", [state = call->state, p = *plan, group_id] {
      return insert_new_group(*state, p.context, group_id, p.name, p.buddies);
    });
    Outcome<void> inserted = co_await std::move(inserting);
    if (!inserted) failure = std::move(inserted.error());
  }
  if (!failure) {
    const int64_t account = plan->context.user_id;
    MembershipUndo undo = [state = call->state, account, group_id] {
      return run_undo(*state, {[&](Connection& db) { return group_rows::delete_members(db, account, group_id); },
                               [&](Connection& db) { return group_rows::delete_group(db, account, group_id); }});
    };
    auto finishing = commit_and_count(*call, group_id, std::move(undo), plan->buddies, kInitialDeliveryLine);
    Outcome<int64_t> pending = co_await std::move(finishing);
    if (pending) {
      json group = {{"id", fmt::format("{}", group_id)},
                    {"name", plan->name},
                    {"ownerUserId", plan->context.user_id},
                    {"role", "owner"},
                    {"memberCount", static_cast<int64_t>(plan->buddies.size()) + 1}};
      outcome = json{{"ok", true}, {"group", std::move(group)}, {"pendingBootstrapCount", *pending}};
    } else {
      failure = std::move(pending.error());
    }
  }
  if (failure) outcome = err(std::move(*failure));
  co_return std::move(outcome).take();
}

// --- group_add_members ---

// What an addition found before writing: the start, the new buddies (none
// when every id is already a member) and the pending count for that case.
struct AddPlan {
  GroupStart start;
  std::vector<Buddy> buddies;
};

Outcome<AddPlan> plan_group_add(MessengerServiceState& state, GroupStart start, int64_t group_id,
                                std::vector<int64_t> ids) {
  if (!is_active(start.group)) return err(std::string(kGroupNotActive));
  if (!owns(start.group, start.context.user_id)) return err(std::string(kOnlyOwnerAdds));
  std::erase(ids, start.context.user_id);
  if (ids.empty()) return err(std::string(kAddMemberNone));
  auto members = read_group_members(state, group_id);
  if (!members) return err(std::move(members.error()));
  std::set<int64_t> active;
  for (const LocalGroupMember& m : *members) active.insert(m.peer_user_id);
  std::erase_if(ids, [&](int64_t id) { return active.contains(id); });
  AddPlan plan{std::move(start), {}};
  if (ids.empty()) return plan;
  if (static_cast<int64_t>(members->size() + ids.size()) > kGroupMemberLimit)
    return err(fmt::format("Groups can contain at most {} members.", kGroupMemberLimit));
  auto buddies = check_buddies(state, plan.start.context, ids, kAddChecks);
  if (!buddies) return err(std::move(buddies.error()));
  plan.buddies = std::move(*buddies);
  return plan;
}

// The upserts and the raised revision, committed together or not at all.
Outcome<void> write_added_members(MessengerServiceState& state, const AddPlan& plan, int64_t group_id) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  Connection& db = **connection;
  const std::string now = now_rfc3339();
  const int64_t account = plan.start.context.user_id;
  auto transaction = begin_deferred_transaction(db);
  if (!transaction) return err(db_errors::with_prefix(kAddMemberFailed, transaction.error()));
  for (const Buddy& buddy : plan.buddies) {
    auto upserted = group_rows::upsert_member(db, account, group_id, buddy, now);
    if (!upserted) return err(db_errors::with_prefix(kAddMemberFailed, upserted.error()));
  }
  auto raised = group_rows::set_revision(db, account, group_id, plan.start.group.revision + 1, now);
  if (!raised) return err(db_errors::with_prefix(kAdvanceRevisionFailed, raised.error()));
  auto committed = commit_transaction(std::move(*transaction));
  if (!committed) return err(db_errors::with_prefix(kAdvanceRevisionFailed, committed.error()));
  return {};
}

lumerk::Awaitable<Outcome<json>> group_add_members_step(CallPtr call, int64_t group_id,
                                                        std::vector<int64_t> member_ids) {
  auto starting = refreshed_group(*call, group_id);
  Outcome<GroupStart> start = co_await std::move(starting);
  std::optional<std::string> failure;
  std::optional<AddPlan> plan;
  if (!start) {
    failure = std::move(start.error());
  } else {
    auto planning = lumerk::run_blocking("group add check",
                                         [state = call->state, s = *start, group_id, members = std::move(member_ids)] {
                                           return plan_group_add(*state, s, group_id, members);
                                         });
    Outcome<AddPlan> planned = co_await std::move(planning);
    if (planned) {
      plan = std::move(*planned);
    } else {
      failure = std::move(planned.error());
    }
  }
  lumerk::OutcomeSlot<Outcome<json>> outcome;
  std::optional<int64_t> pending;
  if (!failure && plan->buddies.empty()) {
    auto counting = lumerk::run_blocking("group bootstrap count", [state = call->state, group_id] {
      return count_pending_group_bootstrap(*state, group_id);
    });
    Outcome<int64_t> counted = co_await std::move(counting);
    if (counted) {
      pending = *counted;
    } else {
      failure = std::move(counted.error());
    }
  } else if (!failure) {
    auto writing = lumerk::run_blocking(
        "group add", [state = call->state, p = *plan, group_id] { return write_added_members(*state, p, group_id); });
    Outcome<void> written = co_await std::move(writing);
    if (!written) failure = std::move(written.error());
    if (!failure) {
      const int64_t account = plan->start.context.user_id;
      const int64_t revision = plan->start.group.revision;
      std::vector<UndoStep> steps;
      const std::string now = now_rfc3339();
      for (const Buddy& buddy : plan->buddies) {
        steps.push_back([account, group_id, peer = buddy.peer_user_id, now](Connection& db) {
          return group_rows::set_member_active(db, account, group_id, peer, false, now);
        });
      }
      steps.push_back([account, group_id, revision, now](Connection& db) {
        return group_rows::set_revision(db, account, group_id, revision, now);
      });
      MembershipUndo undo = [state = call->state, steps] { return run_undo(*state, steps); };
      auto finishing = commit_and_count(*call, group_id, std::move(undo), plan->buddies, kMembershipDeliveryLine);
      Outcome<int64_t> counted = co_await std::move(finishing);
      if (counted) {
        pending = *counted;
      } else {
        failure = std::move(counted.error());
      }
    }
  }
  if (failure) {
    outcome = err(std::move(*failure));
  } else {
    outcome =
        json{{"ok", true}, {"added", static_cast<int64_t>(plan->buddies.size())}, {"pendingBootstrapCount", *pending}};
  }
  co_return std::move(outcome).take();
}

// --- group_remove_member ---

// Checks the removal and writes it (deactivation, queue entry, revision in
// one transaction); whether the member's bootstrap was pending.
Outcome<bool> remove_member(MessengerServiceState& state, const GroupStart& start, int64_t group_id, int64_t member) {
  if (!is_active(start.group)) return err(std::string(kGroupNotActive));
  const int64_t account = start.context.user_id;
  if (!owns(start.group, account)) return err(std::string(kOnlyOwnerRemoves));
  if (member == start.group.owner_user_id) return err(std::string(kOwnerCannotRemoveSelf));
  {
    auto connection = open_local_database(state.database_path);
    if (!connection) return err(std::move(connection.error()));
    auto active = group_rows::member_active(**connection, account, group_id, member);
    if (!active && !active.error().is_no_rows())
      return err(db_errors::with_prefix(kInspectMemberFailed, active.error()));
    if (!active || *active != 1) return err(std::string(kNotActiveMember));
  }
  auto pending = pending_group_bootstrap_members(state, group_id);
  if (!pending) return err(std::move(pending.error()));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  Connection& db = **connection;
  const std::string now = now_rfc3339();
  auto transaction = begin_deferred_transaction(db);
  if (!transaction) return err(db_errors::with_prefix(kRemoveMemberFailed, transaction.error()));
  auto deactivated = group_rows::set_member_active(db, account, group_id, member, false, now);
  if (!deactivated) return err(db_errors::with_prefix(kRemoveMemberFailed, deactivated.error()));
  auto cleared = group_bootstrap_rows::clear_member(db, account, group_id, member);
  if (!cleared) return err(db_errors::with_prefix(kClearRemovedFailed, cleared.error()));
  auto raised = group_rows::set_revision(db, account, group_id, start.group.revision + 1, now);
  if (!raised) return err(db_errors::with_prefix(kAdvanceRevisionFailed, raised.error()));
  auto committed = commit_transaction(std::move(*transaction));
  if (!committed) return err(db_errors::with_prefix(kAdvanceRevisionFailed, committed.error()));
  return pending->contains(member);
}

Outcome<void> undo_removal(MessengerServiceState& state, const GroupStart& start, int64_t group_id, int64_t member,
                           bool was_pending) {
  const int64_t account = start.context.user_id;
  const std::string now = now_rfc3339();
  const int64_t revision = start.group.revision;
  auto undone = run_undo(
      state, {[&](Connection& db) { return group_rows::set_member_active(db, account, group_id, member, true, now); },
              [&](Connection& db) { return group_rows::set_revision(db, account, group_id, revision, now); }});
  if (undone && was_pending) {
    auto queued = queue_group_bootstrap_delivery(state, group_id, member, start.group.revision);
    (void)queued;
  }
  return undone;
}

lumerk::Awaitable<Outcome<json>> group_remove_member_step(CallPtr call, int64_t group_id, int64_t member) {
  auto starting = refreshed_group(*call, group_id);
  Outcome<GroupStart> start = co_await std::move(starting);
  std::optional<std::string> failure;
  if (!start) failure = std::move(start.error());
  std::optional<bool> was_pending;
  if (!failure) {
    auto removing = lumerk::run_blocking("group remove", [state = call->state, s = *start, group_id, member] {
      return remove_member(*state, s, group_id, member);
    });
    Outcome<bool> removed = co_await std::move(removing);
    if (removed) {
      was_pending = *removed;
    } else {
      failure = std::move(removed.error());
    }
  }
  if (!failure) {
    MembershipUndo undo = [state = call->state, s = *start, group_id, member, pending = *was_pending] {
      return undo_removal(*state, s, group_id, member, pending);
    };
    auto committing = commit_membership_change(call->state, call->network, group_id, std::move(undo), {}, {});
    Outcome<void> committed = co_await std::move(committing);
    if (!committed) failure = std::move(committed.error());
  }
  Outcome<json> outcome = json{{"ok", true}};
  if (failure) outcome = err(std::move(*failure));
  co_return outcome;
}

// --- group_leave ---

// The owner's pin and the leave request for it, or none when the group is
// no longer active here.
struct LeavePlan {
  PinnedPeer owner;
  int64_t owner_user_id = 0;
  SecureEvent event;
};

Outcome<std::optional<LeavePlan>> plan_group_leave(MessengerServiceState& state, const GroupStart& start,
                                                   int64_t group_id) {
  if (!is_active(start.group)) return std::optional<LeavePlan>();
  if (start.group.role == "owner" || start.group.owner_user_id == start.context.user_id)
    return err(std::string(kOwnerMustDelete));
  auto owner = lookup_pinned_peer(state, start.group.owner_user_id);
  if (!owner) return err(std::move(owner.error()));
  if (!*owner) return err(std::string(kOwnerIdentityUnavailable));
  return std::optional<LeavePlan>(LeavePlan{std::move(**owner), start.group.owner_user_id,
                                            new_group_event(start.context, "group_leave_request", group_id, "")});
}

Outcome<void> save_left(MessengerServiceState& state, int64_t account, int64_t group_id) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto saved = group_rows::set_left(**connection, account, group_id, now_rfc3339());
  if (!saved) return err(db_errors::with_prefix(kSaveLeaveFailed, saved.error()));
  return {};
}

lumerk::Awaitable<lumerk::Result<json, RouteFailure>> group_leave_step(CallPtr call, int64_t group_id) {
  auto starting = refreshed_group(*call, group_id);
  Outcome<GroupStart> start = co_await std::move(starting);
  std::optional<RouteFailure> failure;
  if (!start) failure = std::move(start.error());
  std::optional<LeavePlan> plan;
  if (!failure) {
    auto planning = lumerk::run_blocking("group leave check", [state = call->state, s = *start, group_id] {
      return plan_group_leave(*state, s, group_id);
    });
    Outcome<std::optional<LeavePlan>> planned = co_await std::move(planning);
    if (planned) {
      plan = std::move(*planned);
    } else {
      failure = std::move(planned.error());
    }
  }
  if (!failure && plan) {
    auto delivering =
        deliver_to_group_member(call->state, call->network, plan->owner.public_key, plan->owner_user_id, plan->event);
    lumerk::Result<void, RouteFailure> delivered = co_await std::move(delivering);
    if (!delivered) failure = std::move(delivered.error());
    if (!failure) {
      auto saving = lumerk::run_blocking("group leave", [state = call->state, account = start->context.user_id,
                                                         group_id] { return save_left(*state, account, group_id); });
      Outcome<void> saved = co_await std::move(saving);
      if (!saved) failure = std::move(saved.error());
    }
  }
  lumerk::Result<json, RouteFailure> outcome = json{{"ok", true}};
  if (failure) outcome = err(std::move(*failure));
  co_return outcome;
}

// --- group_delete ---

Outcome<void> raise_for_deletion(MessengerServiceState& state, const GroupStart& start, int64_t group_id) {
  if (!owns(start.group, start.context.user_id)) return err(std::string(kOnlyOwnerDeletes));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto raised =
      group_rows::set_revision(**connection, start.context.user_id, group_id, start.group.revision + 1, now_rfc3339());
  if (!raised) return err(db_errors::with_prefix(kAdvanceRevisionFailed, raised.error()));
  return {};
}

Outcome<void> mark_deleted(MessengerServiceState& state, int64_t account, int64_t group_id) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto marked = group_rows::set_deleted(**connection, account, group_id, now_rfc3339());
  if (!marked) return err(db_errors::with_prefix(kSaveDeletedFailed, marked.error()));
  auto cleared = group_bootstrap_rows::clear_group(**connection, account, group_id);
  if (!cleared) return err(db_errors::with_prefix(kClearDeletedFailed, cleared.error()));
  return {};
}

lumerk::Awaitable<Outcome<json>> group_delete_step(CallPtr call, int64_t group_id) {
  auto starting = refreshed_group(*call, group_id);
  Outcome<GroupStart> start = co_await std::move(starting);
  std::optional<std::string> failure;
  if (!start) failure = std::move(start.error());
  if (!failure) {
    auto raising = lumerk::run_blocking("group delete", [state = call->state, s = *start, group_id] {
      return raise_for_deletion(*state, s, group_id);
    });
    Outcome<void> raised = co_await std::move(raising);
    if (!raised) failure = std::move(raised.error());
  }
  if (!failure) {
    auto publishing = publish_group_manifest(call->state, call->network, group_id, true);
    Outcome<PublishedGroupManifest> published = co_await std::move(publishing);
    if (published) {
      auto notifying = notify_members(*call, std::move(*published), {});
      co_await std::move(notifying);
    } else {
      failure = std::move(published.error());
    }
  }
  if (!failure) {
    auto marking =
        lumerk::run_blocking("group delete state", [state = call->state, account = start->context.user_id, group_id] {
          return mark_deleted(*state, account, group_id);
        });
    Outcome<void> marked = co_await std::move(marking);
    if (!marked) failure = std::move(marked.error());
  }
  Outcome<json> outcome = json{{"ok", true}};
  if (failure) outcome = err(std::move(*failure));
  co_return outcome;
}

}  // namespace lifecycle
}  // namespace

namespace {
namespace lifecycle {
CallPtr group_call(std::shared_ptr<MessengerServiceState> state, NetworkService network) {
  return std::make_shared<const GroupCall>(GroupCall{std::move(state), std::move(network)});
}
}  // namespace lifecycle
}  // namespace

GroupStep create_group(std::shared_ptr<MessengerServiceState> state, NetworkService network, std::string name,
                       std::vector<int64_t> member_ids, GroupIdSource ids) {
  return lifecycle::group_create_step(lifecycle::group_call(std::move(state), std::move(network)), std::move(name),
                                      std::move(member_ids), std::move(ids));
}

GroupStep add_group_members(std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t group_id,
                            std::vector<int64_t> member_ids) {
  return lifecycle::group_add_members_step(lifecycle::group_call(std::move(state), std::move(network)), group_id,
                                           std::move(member_ids));
}

GroupStep remove_group_member(std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t group_id,
                              int64_t member) {
  return lifecycle::group_remove_member_step(lifecycle::group_call(std::move(state), std::move(network)), group_id,
                                             member);
}

RouteStep leave_group(std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t group_id) {
  return lifecycle::group_leave_step(lifecycle::group_call(std::move(state), std::move(network)), group_id);
}

GroupStep delete_group(std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t group_id) {
  return lifecycle::group_delete_step(lifecycle::group_call(std::move(state), std::move(network)), group_id);
}

}  // namespace messenger
