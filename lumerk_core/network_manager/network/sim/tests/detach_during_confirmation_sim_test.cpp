// A core that detaches right after its last connection closed, while the
// dial-info confirmation that the empty connection table asked for is due
// or running. Seven cores on the simulated network; the subject closes its
// connections (as after an interface change), then after a delay that
// differs from one repetition to the next is told to detach. Each time it
// is Detached within 10 simulated seconds, no confirmation has finished
// (edited or published the public internet's dial info) once the detach
// began, and no peer info is published afterwards. A confirmation that
// ran on would publish the peer info again after the detach withdrew it.
#include <gtest/gtest.h>

#include <string>

#include <mutex>
#include <optional>

#include "lumerk_core/network_manager/connections/connection_manager.h"
#include "lumerk_core/network_manager/network/sim/sim_platform_network.h"
#include "lumerk_core/network_manager/network/sim/tests/rpc_sim_messages.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/operations/rpc_status.h"

namespace lumerk::sim::detach_during_confirmation_sim_test {
namespace {

using testing::SimCore;
using testing::SimCoreOptions;
using testing::SimCores;

constexpr std::size_t kPeers = 6;
constexpr uint32_t kDetachLimitMs = 10'000;

// A direct status question from `asker` to `peer` over TCP: it leaves a
// stream connection between the two. Empty when it was answered, else why
// not.
Awaitable<std::string> ask_over_tcp(const SimCore* asker, NodeId peer) {
  auto found = asker->routing_table()->lookup_node_ref(peer);
  if (!found || !*found) co_return "the peer is not in the table";
  const NodeRefFilter filter{RoutingDomainSet::all(),
                             DialInfoFilter{ProtocolTypeSet{ProtocolType::TCP}, AddressTypeSet::all()}};
  const RPCResult<StatusOutcome> outcome =
      co_await asker->rpc()->rpc_call_status(Destination::direct(FilteredNodeRef(**found, filter)));
  if (!outcome) co_return outcome.error().to_string();
  if (!outcome->as_answer()) co_return "no answer";
  co_return std::string();
}

std::size_t connection_count(const SimCore& core) {
  const std::shared_ptr<ConnectionManager> cm = core.network_manager()->opt_connection_manager();
  return cm ? cm->connection_table().connection_count() : 0;
}

// Closes every connection of the core, as an interface change that leaves
// none of its local addresses does: the last one's end finds the table
// empty and asks for a confirmation of the public dial info.
void close_all_connections(const SimCore& core) {
  core.network_manager()->connection_manager()->report_local_address_change({});
}

// The subject's confirmer of the current start, and what its time of the
// next public check was when the subject began to detach (a finished
// confirmation moves it on).
struct DetachWatch {
  std::mutex mutex;
  std::shared_ptr<DialInfoConfirmer> confirmer;
  std::optional<Timestamp> check_ts_at_detaching;
};

class Fixture {
 public:
  explicit Fixture(uint64_t seed) : cores_(seed) {}

  // The subject (core 0) and its peers, all attached and known to each
  // other, the subject published.
  bool start(NatType subject_nat) {
    SimCoreOptions subject;
    subject.nat = subject_nat;
    subject.update_callback = std::make_shared<const UpdateCallbackFn>([watch = watch_](LumerkUpdate update) {
      const auto* attachment = std::get_if<LumerkStateAttachment>(&update.payload);
      if (!attachment || attachment->state != AttachmentState::Detaching) return;
      std::lock_guard lock(watch->mutex);
      if (watch->confirmer) watch->check_ts_at_detaching = watch->confirmer->next_public_dial_info_check_ts();
    });
    if (!cores_.add_core(subject)) return false;
    for (std::size_t i = 0; i < kPeers; ++i)
      if (!cores_.add_core()) return false;
    if (!cores_.attach_all()) return false;
    cores_.introduce_all();
    return republished();
  }

  SimCore& subject() { return cores_.core(0); }
  SimCores& cores() { return cores_; }

  // Whether the subject publishes its peer info within a minute.
  bool republished() {
    return cores_.run_until([&] { return subject().published_peer_info() != nullptr; }, 60'000);
  }

  // One repetition: a connection of the subject's, closed; `delay_ms`
  // later the detach; the subject is Detached within the limit, with no
  // peer info published. Attached and published again afterwards.
  void detach_after_last_connection_closed(uint32_t delay_ms) {
    SCOPED_TRACE("detach " + std::to_string(delay_ms) + " ms after the last connection closed");
    SimCore& s = subject();
    // A question over TCP now and then goes unanswered here; the next one
    // is.
    std::string why;
    for (int tries = 0; tries < 3; ++tries)
      if ((why = cores_.run(ask_over_tcp(&s, cores_.core(1 + (delay_ms + tries) % kPeers).node_id()))).empty()) break;
    ASSERT_EQ(why, "");
    ASSERT_GT(connection_count(s), 0u);
    close_all_connections(s);
    ASSERT_EQ(connection_count(s), 0u);
    if (delay_ms > 0) cores_.run_for(delay_ms);

    const auto network = std::dynamic_pointer_cast<SimPlatformNetwork>(s.network_manager()->net());
    ASSERT_TRUE(network);
    {
      std::lock_guard lock(watch_->mutex);
      watch_->confirmer = network->dial_info_confirmer();
      watch_->check_ts_at_detaching.reset();
    }
    const std::shared_ptr<AttachmentManager> manager = s.attachment_manager();
    const APIResult<void> wished = cores_.run(s.api().detach());
    ASSERT_TRUE(wished) << wished.error().to_string();
    const bool detached =
        cores_.run_until([&] { return manager->attachment_state() == AttachmentState::Detached; }, kDetachLimitMs);
    ASSERT_TRUE(detached) << "still " << to_string(manager->attachment_state()) << " after " << kDetachLimitMs << " ms";
    EXPECT_EQ(s.published_peer_info(), nullptr) << "published again after the detach had begun";
    {
      std::lock_guard lock(watch_->mutex);
      ASSERT_TRUE(watch_->check_ts_at_detaching) << "never seen Detaching";
      EXPECT_EQ(watch_->confirmer->next_public_dial_info_check_ts(), *watch_->check_ts_at_detaching)
          << "a confirmation finished after the detach had begun";
      watch_->confirmer.reset();
    }

    ASSERT_TRUE(cores_.attach(s));
    ASSERT_TRUE(republished());
  }

 private:
  std::shared_ptr<DetachWatch> watch_ = std::make_shared<DetachWatch>();
  SimCores cores_;
};

struct Case {
  const char* name;
  NatType subject_nat;
};

class DetachDuringConfirmationOnSim : public ::testing::TestWithParam<Case> {};

// The delays run across the second between two ticks and the detach's own
// ticks, in steps that fall on different points of the tick.
TEST_P(DetachDuringConfirmationOnSim, IsDetachedWithinTenSecondsAndPublishesNothing) {
  Fixture fixture(211);
  ASSERT_TRUE(fixture.start(GetParam().subject_nat));
  for (uint32_t delay_ms : {0u, 470u, 1'290u}) {
    fixture.detach_after_last_connection_closed(delay_ms);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Fifty repetitions, the delay moving by 47 ms each time over two and a
// half seconds.
TEST_P(DetachDuringConfirmationOnSim, DISABLED_FiftyRepetitions) {
  Fixture fixture(212);
  ASSERT_TRUE(fixture.start(GetParam().subject_nat));
  for (uint32_t i = 0; i < 50; ++i) {
    fixture.detach_after_last_connection_closed(i * 47);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(, DetachDuringConfirmationOnSim,
                         ::testing::Values(Case{"PublicSubject", NatType::None},
                                           Case{"SubjectBehindFullConeNat", NatType::FullCone}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumerk::sim::detach_during_confirmation_sim_test
