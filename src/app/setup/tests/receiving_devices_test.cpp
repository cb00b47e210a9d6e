// What arrives on the program's devices (program_devices.h) must not be
// lost or leak: held messages released by a verification, a read receipt
// sent over a cut route, a blocked sender's messages after an unblock; and
// a hostile flood leaves the buddy list responsive, the history file
// bounded and an honest buddy heard.
#include "lumerk_tools/off_runtime_jobs.h"
#include "src/app/setup/tests/program_devices.h"
#include "src/secure_service/desktop_api/desktop_api.h"
#include "src/secure_service/testing/table_rows.h"

#include <fmt/format.h>

#include <cmath>

namespace tarnwick_app::program_devices_testing {
namespace {

class ReceivingOnSim : public ProgramDevicesOnSim {};
// The devices' blocking pool as large as the program's.
class FloodOnSim : public ProgramDevicesOnSim {
 public:
  FloodOnSim() : ProgramDevicesOnSim(world()) {}

 private:
  static DeviceWorldOptions world() {
    DeviceWorldOptions options{71, 2, 6};
    options.blocking_threads = 0;
    return options;
  }
};

// Ben's messages held on Ann's device (he was no buddy of hers when they
// came, and one came sealed with another key, as after a key change); Ann
// takes him as a buddy again and verifies him: the held messages that now
// pass are in the conversation in the order they came, and the one of the
// changed key is still held, in its place.
TEST_F(ReceivingOnSim, AVerificationReleasesThePeersHeldMessagesInTheirOrder) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  sql(0, "DELETE FROM local_contacts WHERE peer_user_id=?", {id(1)});

  SecureContext changed = contexts[1];
  messenger::crypto::Key seed{};
  seed.fill(0x5a);
  changed.identity_keypair->secret_key = messenger::crypto::SecretKey(seed);
  changed.identity_keypair->public_key = messenger::crypto::x25519_public_key(seed);
  std::vector<std::string> opened;
  const std::size_t at_ann = handled(0);
  std::size_t sent_so_far = 0;
  for (const char* body : {"one", "two", "changed", "three"}) {
    const bool after_change = std::string(body) == "changed";
    SecureEvent event =
        messenger::new_message_event(after_change ? changed : contexts[1], "dm", id(0), body, std::nullopt);
    if (!after_change) opened.push_back(event.wire_id);
    auto sealed = messenger::encode_wire_envelope(after_change ? changed : contexts[1],
                                                  contexts[0].identity_keypair->public_key, event);
    ASSERT_TRUE(sealed) << sealed.error();
    auto sent = w.run(service(1).send_app_message(*blobs[0], Bytes(sealed->begin(), sealed->end())));
    ASSERT_TRUE(sent) << sent.error();
    // One at a time, so that they are held in the order they were sent.
    ASSERT_TRUE(settled(0, at_ann + sent_so_far++, 1));
  }
  ASSERT_EQ(count(0, "SELECT COUNT(*) FROM secure_quarantine"), 4);
  const int64_t changed_row = count(0, "SELECT id FROM secure_quarantine WHERE sender_public_key=?",
                                    {messenger::encode_base64(changed.identity_keypair->public_key)});

  const std::string ben_key = messenger::encode_base64(contexts[1].identity_keypair->public_key);
  messenger::trust_testing::insert_buddy(*dbs[0], id(0), id(1), contexts[1].username, ben_key);
  auto trusted = messenger::require_trusted_peer(state(0), id(1));
  ASSERT_TRUE(trusted) << trusted.error();
  messenger::IncomingReplay replay;
  ASSERT_TRUE(messenger::save_verified_safety_code(state(0), id(1), *trusted, &replay));

  EXPECT_EQ(messenger::table_rows::texts(
                *dbs[0], "SELECT wire_id FROM secure_messages WHERE is_self=0 AND target_id=? ORDER BY seq", {id(1)}),
            opened);
  EXPECT_EQ(count(0, "SELECT COUNT(*) FROM secure_quarantine"), 1);
  EXPECT_EQ(count(0, "SELECT id FROM secure_quarantine"), changed_row);
}

// Ann reads Ben's message while Ben's device is cut off: the receipt goes
// out over a dead route and is lost on the way, and Ann's device keeps it
// pending. Once Ben is back, the next pass sends it again; Ben's device
// shows his message read and acknowledges the receipt, which lets Ann's
// device drop it.
TEST_F(ReceivingOnSim, AReadReceiptOverACutRouteIsDeliveredOnceTheRouteIsBack) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  const SecureEvent hello = messenger::new_message_event(contexts[1], "dm", id(0), "hello Ann", std::nullopt);
  ASSERT_TRUE(messenger::store_local_message(state(1), contexts[1], hello, id(0), true));
  ASSERT_TRUE(messenger::init_delivery_tracking(state(1), contexts[1], hello.wire_id, id(0)));
  const std::size_t at_ann = handled(0), at_ben = handled(1);
  send(1, 0, hello);
  ASSERT_TRUE(settled(0, at_ann, 1));
  ASSERT_TRUE(settled(1, at_ben, 1));
  const std::string read_of_hello = "SELECT COUNT(*) FROM secure_delivery_receipts WHERE wire_id=? AND read_at IS "
                                    "NOT NULL";
  ASSERT_EQ(count(1, "SELECT COUNT(*) FROM secure_delivery_receipts WHERE wire_id=? AND delivered_at IS NOT NULL",
                  {hello.wire_id}),
            1);

  w.cut_off_device(1);
  auto page = messenger::direct_conversation_page(state(0), id(1), 0);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->newly_read.size(), 1u);
  auto sent =
      w.run(messenger::send_pending_read_receipts(w.device(0).state, service(0), "dm", id(1), page->newly_read));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 1u);
  w.cores().run_for(5'000);
  EXPECT_EQ(count(1, read_of_hello, {hello.wire_id}), 0);
  EXPECT_EQ(count(0, "SELECT COUNT(*) FROM secure_pending_read_receipts WHERE receipt_wire_id IS NOT NULL"), 1);

  // Back: the pass after the resend pause sends it again. The cut may have
  // cost Ben's device the route his record names (a route test lost in it
  // has the route given up, and what is sent before his first hop reaches
  // him again is lost on the way): his device then hands over its next
  // route, which he publishes as the program does, and the pass after that
  // reaches him.
  w.reconnect_device(1);
  const auto resend_pass = [&] {
    w.cores().run_for(static_cast<uint32_t>(messenger::kReadReceiptResendSeconds) * 1000 + 1000);
    w.run(messenger::resend_read_receipts(w.device(0).state, service(0)));
  };
  const auto read_and_acknowledged = [&] {
    return count(1, read_of_hello, {hello.wire_id}) == 1 &&
           count(0, "SELECT COUNT(*) FROM secure_pending_read_receipts") == 0 && follow_ups[1]->idle();
  };
  resend_pass();
  if (!w.cores().run_until(read_and_acknowledged, 20'000)) {
    messenger::trust_testing::publish_next_route(w, blobs, 1);
    if (HasFatalFailure()) return;
    resend_pass();
    EXPECT_TRUE(w.cores().run_until(read_and_acknowledged, 60'000)) << w.readiness_text();
  }
  auto summary = messenger::message_delivery_state(*dbs[1], id(1), hello.wire_id, 1);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->read_count, 1);
  EXPECT_TRUE(summary->read_at);
}

// Ann blocks Ben; his direct messages (sent by his retry queue), a group
// message in a group of both and a replay of it are dropped without a
// trace. Ann unblocks him: his retry queue sends the direct ones again and
// the group message comes once more, and still nothing shows, read or
// unread. What he sends after the unblock is stored.
TEST_F(ReceivingOnSim, ABlockedSendersMessagesLeaveNothingAfterAnUnblock) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  owns_group_with_ben();
  ASSERT_TRUE(messenger::block_contact(state(0), id(1)));

  for (const char* body : {"first", "second"}) {
    const SecureEvent event = messenger::new_message_event(contexts[1], "dm", id(0), body, std::nullopt);
    ASSERT_TRUE(messenger::store_local_message(state(1), contexts[1], event, id(0), true));
    ASSERT_TRUE(messenger::init_delivery_tracking(state(1), contexts[1], event.wire_id, id(0)));
  }
  const SecureEvent in_group = messenger::new_message_event(contexts[1], "group", kGroup, "to the band", std::nullopt);
  auto group_sealed = messenger::encode_wire_envelope(contexts[1], contexts[0].identity_keypair->public_key, in_group);
  ASSERT_TRUE(group_sealed) << group_sealed.error();
  const Bytes group_bytes(group_sealed->begin(), group_sealed->end());
  auto deliver_all = [&](std::size_t expected) {
    const std::size_t at_ann = handled(0);
    sql(1, "UPDATE secure_delivery_receipts SET next_attempt_at=NULL WHERE delivered_at IS NULL", {});
    w.run(messenger::run_retry_cycle(w.device(1).state, service(1)));
    auto sent = w.run(service(1).send_app_message(*blobs[0], group_bytes));
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(settled(0, at_ann, expected));
  };
  deliver_all(3);
  auto replay = w.run(service(1).send_app_message(*blobs[0], group_bytes));
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_EQ(count(0, "SELECT COUNT(*) FROM secure_messages WHERE is_self=0"), 0);

  ASSERT_TRUE(messenger::unblock_contact(state(0), id(1)));
  deliver_all(3);
  EXPECT_EQ(count(0, "SELECT COUNT(*) FROM secure_messages WHERE is_self=0"), 0);
  EXPECT_EQ(count(0, "SELECT COUNT(*) FROM secure_quarantine"), 0);
  EXPECT_EQ(count(1, "SELECT COUNT(*) FROM secure_delivery_receipts WHERE delivered_at IS NOT NULL"), 0);

  const std::size_t at_ann = handled(0);
  send(1, 0, messenger::new_message_event(contexts[1], "dm", id(0), "after", std::nullopt));
  ASSERT_TRUE(settled(0, at_ann, 1));
  EXPECT_EQ(count(0, "SELECT COUNT(*) FROM secure_messages WHERE is_self=0 AND read_at IS NULL"), 1);
}

// A hostile flood at Ben's device, handed to its incoming callback as the
// network service hands what arrives (on the runtime's thread): `n` contact
// requests from one identity and `n` from as many fresh ones, `n` messages
// from an identity that is no buddy, `n` / 5 replays of one of Ann's
// envelopes, and payloads at and past the size limits.
//
// Ben's buddy list is polled as its page polls it, quiet, before any
// flood, each poll of it beside one of Ann's list, which no flood fills:
// the two answer in the same moment of the machine's load, so their ratio
// is what the list's contents cost, whatever the load. A first flood fills
// what a flood can fill (the pending requests and the quarantine, to their
// caps) while Ann sends her messages. Then three measurements, each of
// polls while a flood of fresh identities is dispatched all through them,
// then the flood's drain. After each flood (the first, the three measured
// ones and, last, one burst that overfills the queue) the list it left is
// polled again beside Ann's, with no dispatch running: in each of the five
// the ratio of Ben's poll to Ann's is at most three times the one before
// any flood (and its noise), so reading what a flood stored is no slower
// than an empty list by more, after any flood. Each measurement's flooded
// polls are timed against Ben's quiet polls on both sides of them (the
// ones before its flood and the ones after its drain), so a machine that
// grows busier or quieter during it moves both: in every measurement the
// median flooded poll takes at most three times the quiet one around it
// (and the quiet polls' own noise), and in one at least at most twice. A
// shared machine's disk and processors push a measurement over twice by
// itself (2.1 times was seen beside two busy loops, 1.3 to 1.4 alone; up
// to 3.3 times, quiet polls taken before the flood only, with eight other
// builds running); a poll the flood itself slows goes over twice in each,
// and a fault that slows a single measurement of the three past three
// times fails as one that slows them all. The first check over its bound
// ends the run. Each stage has a limit on the steady clock, which fails
// the run with the stages so far. The figures go to standard output.
//
// The devices' runtime has a blocking pool as large as the program's, which
// the page's database steps share with the incoming queue. The roster reads
// the network too, but a read is shared for kRosterReadShare, and the
// simulated clock stands still while a dispatch is in flight: a flooded poll
// on SIM takes every read from the share. So each timed poll, quiet or
// flooded, runs with the clock held still after one poll with the clock
// free, and reads the same shared records: what it is timed on is what a
// flood can slow (the database steps, the pool, the runtime's thread). The
// polls with the clock free, network reads included, are printed alone.
struct Measurement {
  double quiet_ms = 0, noise_ms = 0, flooded_ms = 0;
  std::size_t polls = 0;
  int polls_with_the_queue_empty = 0;
  uint64_t dispatched_while_polled = 0;
};
// Ben's list polled beside Ann's, with no dispatch running: the medians of
// both and of the ratio of each of Ben's polls to Ann's beside it.
struct Beside {
  std::string when;
  double ben_ms = 0, ann_ms = 0, ratio = 0, ratio_noise = 0;
};
struct FloodFigures {
  // Before any flood, and after the last with no dispatch running.
  double quiet_poll_ms = 0, quiet_noise_ms = 0, settled_poll_ms = 0, free_clock_poll_ms = 0;
  Beside before_any_flood;
  std::vector<Beside> after_floods;
  std::vector<Measurement> measurements;
  // A check over its bound ended the run (its failure is reported).
  bool ended_early = false;
  uintmax_t file_before = 0, file_after = 0;
  int honest_sent = 0;
  int64_t honest_stored = 0;
  uint64_t dropped = 0;
};

constexpr int kFloodMeasurements = 3;

std::string measurements_text(const FloodFigures& f) {
  std::string text;
  for (std::size_t m = 0; m < f.measurements.size(); ++m) {
    const Measurement& r = f.measurements[m];
    text += fmt::format("{}measurement {}: flooded {:.1f} ms against {:.1f} ms (noise {:.1f} ms)", m == 0 ? "" : "; ",
                        m + 1, r.flooded_ms, r.quiet_ms, r.noise_ms);
  }
  return text.empty() ? "none made" : text;
}
// What a list a flood left may cost against the empty one (both against
// Ann's beside them), and a flooded poll against the quiet ones around it
// in every measurement and in one at least.
constexpr double kSettledRatioBound = 3, kFloodedBound = 3, kFloodedBoundOnce = 2;
// What one stage of the flood (a flood's feeding and drain, a set of polls)
// may take on the steady clock: the longest, the first flood, took 58 s on
// this machine loaded by eight other builds.
constexpr std::chrono::milliseconds kPhaseLimit{180'000};

// The actions the buddy list's page calls on each refresh, in its order.
constexpr std::array<const char*, 5> kRefreshActions{"contact_requests", "roster", "groups", "blocked_users",
                                                     "session"};

// One refresh: its whole time and each action's, in milliseconds.
struct Poll {
  double total_ms = 0;
  std::array<double, kRefreshActions.size()> action_ms{};
};

// The simulated clock held still from make to destruction, as an
// in-flight dispatch holds it.
using ClockHeld = lumerk::OffRuntimeJob;

// Hands `payloads` over in turn (from the first again after the last) to
// `callback` on the runtime's thread, as the network service does, keeping
// the queue nearly full, until it goes or `until`.
class Feeder {
 public:
  Feeder(std::vector<Bytes> payloads, messenger::IncomingMessageCallback callback,
         std::shared_ptr<messenger::IncomingQueue> queue, lumerk::Executor runtime,
         std::chrono::steady_clock::time_point until)
      : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread([shared = shared_, payloads = std::move(payloads), callback = std::move(callback),
                           queue = std::move(queue), runtime, until] {
      const std::size_t full = messenger::IncomingQueueLimits{}.capacity - 8;
      for (std::size_t k = 0; !shared->stop.load() && std::chrono::steady_clock::now() < until; ++k) {
        while (!shared->stop.load() && (queue->backlog() >= full || shared->posted - shared->handed.load() > 16))
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (shared->stop.load()) break;
        ++shared->posted;
        lumerk::asio::post(runtime, [shared, callback, payload = payloads[k % payloads.size()]]() mutable {
          (*callback)(std::move(payload));
          shared->handed.fetch_add(1);
        });
      }
    });
  }
  ~Feeder() {
    shared_->stop.store(true);
    thread_.join();
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    uint64_t posted = 0;
    std::atomic<uint64_t> handed{0};
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

class Flooder {
 public:
  Flooder(ProgramDevicesOnSim& t, std::size_t n) : t_(t), n_(n) {}

  // A fresh identity of its own user id and key.
  static SecureContext fresh(const SecureContext& like, int64_t i) {
    SecureContext c = like;
    c.user_id = 9'000'000 + i;
    c.username = "flood" + std::to_string(i);
    messenger::crypto::Key seed{};
    seed.fill(0x11);
    seed[1] = static_cast<uint8_t>(i);
    seed[2] = static_cast<uint8_t>(i >> 8);
    seed[3] = static_cast<uint8_t>(i >> 16);
    c.identity_keypair->secret_key = messenger::crypto::SecretKey(seed);
    c.identity_keypair->public_key = messenger::crypto::x25519_public_key(seed);
    return c;
  }
  Bytes sealed(const SecureContext& from, const SecureEvent& event) {
    auto envelope = messenger::encode_wire_envelope(from, t_.contexts[1].identity_keypair->public_key, event);
    EXPECT_TRUE(envelope) << envelope.error();
    return envelope ? Bytes(envelope->begin(), envelope->end()) : Bytes{};
  }
  SecureEvent request(const SecureContext& from, const std::string& id, const std::string& record_key) {
    auto body = messenger::serialize_contact_request_payload(messenger::ContactRequestPayload{1, id, record_key});
    EXPECT_TRUE(body);
    return messenger::new_contact_control_event(from, messenger::event_kind::kContactRequest, t_.id(1),
                                                body ? *body : std::string());
  }
  // Everything a flood hands over, in order; each `round` from identities
  // of its own. Ann's envelopes (the replayed one, the bodies at and past
  // the limit) are sealed once and are the same bytes in every round.
  std::vector<Bytes> payloads(int64_t round) {
    std::vector<Bytes> all;
    const int64_t base = round * 1'000'000;
    const SecureContext one = fresh(t_.contexts[0], base);
    for (std::size_t i = 0; i < n_; ++i) all.push_back(sealed(one, request(one, "r" + std::to_string(i), "k")));
    for (std::size_t i = 0; i < n_; ++i) {
      const SecureContext each = fresh(t_.contexts[0], base + static_cast<int64_t>(i) + 1);
      all.push_back(sealed(each, request(each, "r", "key-" + std::to_string(i))));
    }
    for (std::size_t i = 0; i < n_; ++i)
      all.push_back(
          sealed(one, messenger::new_message_event(one, "dm", t_.id(1), "spam " + std::to_string(i), std::nullopt)));
    if (anns_.empty()) {
      anns_.push_back(
          sealed(t_.contexts[0], messenger::new_message_event(t_.contexts[0], "dm", t_.id(1), "once", std::nullopt)));
      // A body of 4,000 and 4,001 characters.
      for (std::size_t size : {4000, 4001})
        anns_.push_back(sealed(t_.contexts[0], messenger::new_message_event(t_.contexts[0], "dm", t_.id(1),
                                                                            std::string(size, 'a'), std::nullopt)));
    }
    // Each replay is acknowledged again, as a duplicate is: a fifth as many.
    for (std::size_t i = 0; i < n_ / 5; ++i) all.push_back(anns_[0]);
    all.push_back(anns_[1]);
    all.push_back(anns_[2]);
    // Past the limits: a request id of 80 and 81 bytes, a record key of
    // 512 and 513 bytes, and payloads of 32,768 bytes that are no envelope.
    for (std::size_t size : {80, 81}) {
      const SecureContext c = fresh(t_.contexts[0], base + 100'000 + static_cast<int64_t>(size));
      all.push_back(sealed(c, request(c, std::string(size, 'r'), "k")));
    }
    for (std::size_t size : {512, 513}) {
      const SecureContext c = fresh(t_.contexts[0], base + 200'000 + static_cast<int64_t>(size));
      all.push_back(sealed(c, request(c, "r", std::string(size, 'k'))));
    }
    for (int i = 0; i < 300; ++i) all.push_back(Bytes(32768, static_cast<uint8_t>(i + round)));
    return all;
  }

  uintmax_t file_size() {
    std::error_code ec;
    uintmax_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
      const uintmax_t size = std::filesystem::file_size(t_.state(1).database_path + suffix, ec);
      if (!ec) total += size;
    }
    return total;
  }
  // One refresh of Ben's buddy list (or Ann's) as its page runs it, through
  // the action table, on the steady clock. Each answer must be a value.
  Poll poll(std::size_t device = 1) {
    Poll p;
    for (std::size_t a = 0; a < kRefreshActions.size(); ++a) {
      const auto began = std::chrono::steady_clock::now();
      messenger::ApiAnswer answer = t_.w.run(messenger::desktop_api(
          t_.w.device(device).state, t_.service(device), kRefreshActions[a], "POST", std::nullopt, std::nullopt));
      p.action_ms[a] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
      p.total_ms += p.action_ms[a];
      EXPECT_TRUE(answer) << kRefreshActions[a] << ": " << answer.error();
    }
    return p;
  }
  // `count` polls of Ben's list, each followed by one of Ann's, with the
  // clock held still after one of each with it free (which leaves every
  // network read of the rosters in its share).
  std::pair<std::vector<Poll>, std::vector<Poll>> polls_beside_ann(std::size_t count) {
    poll(1);
    poll(0);
    const ClockHeld held;
    std::pair<std::vector<Poll>, std::vector<Poll>> polls;
    for (std::size_t i = 0; i < count; ++i) {
      polls.first.push_back(poll(1));
      polls.second.push_back(poll(0));
    }
    return polls;
  }
  static Beside beside(std::string when, const std::vector<Poll>& ben, const std::vector<Poll>& ann) {
    std::vector<double> ratios, even, odd;
    for (std::size_t i = 0; i < ben.size(); ++i) {
      ratios.push_back(ben[i].total_ms / ann[i].total_ms);
      (i % 2 == 0 ? even : odd).push_back(ratios.back());
    }
    return {std::move(when), median_total(ben), median_total(ann), median(ratios),
            std::abs(median(even) - median(odd))};
  }
  static std::string beside_text(const Beside& b) {
    return fmt::format("{}: Ben's {:.1f} ms, Ann's {:.1f} ms, {:.2f} times hers (noise {:.2f})", b.when, b.ben_ms,
                       b.ann_ms, b.ratio, b.ratio_noise);
  }
  // The list a flood left against the one before any flood, each against
  // Ann's beside it; false when over.
  bool settled_within(FloodFigures& f, const std::string& when, const std::vector<Poll>& ben,
                      const std::vector<Poll>& ann) {
    const Beside& b = f.after_floods.emplace_back(beside(when, ben, ann));
    const Beside& q = f.before_any_flood;
    if (b.ratio <= kSettledRatioBound * q.ratio + q.ratio_noise + b.ratio_noise) return true;
    ADD_FAILURE() << fmt::format(
        "the buddy list {} answered {:.2f} times as slowly as Ann's beside it, against {:.2f} times before any "
        "flood (at most {} times that and the noise): {}; {}",
        when, b.ratio, q.ratio, kSettledRatioBound, beside_text(b), beside_text(q));
    return false;
  }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  static double median_total(const std::vector<Poll>& polls, std::size_t from = 0, std::size_t step = 1) {
    std::vector<double> v;
    for (std::size_t i = from; i < polls.size(); i += step) v.push_back(polls[i].total_ms);
    return median(v);
  }
  static std::string actions_text(const std::vector<Poll>& polls) {
    std::string text;
    for (std::size_t a = 0; a < kRefreshActions.size(); ++a) {
      std::vector<double> v;
      for (const Poll& p : polls) v.push_back(p.action_ms[a]);
      text += std::string(a == 0 ? "" : ", ") + kRefreshActions[a] + " " + fmt::format("{:.2f}", median(v));
    }
    return text;
  }

  FloodFigures run() {
    FloodFigures f;
    f.file_before = file_size();
    messenger::IncomingQueue& queue = *t_.queues[1];
    const messenger::IncomingMessageCallback& callback = t_.callbacks[1];
    const std::size_t full = messenger::IncomingQueueLimits{}.capacity - 8;
    auto drain = [&] {
      EXPECT_TRUE(t_.w.cores().run_until([&] { return queue.backlog() == 0 && t_.follow_ups[1]->idle(); }, 600'000))
          << "the queue did not run dry: " << in_phase();
      t_.w.cores().run_for(5'000);
    };
    constexpr std::size_t kPolls = 21;

    // The quiet polls, before any flood: what the list takes to read with
    // nothing in it a flood could put there, beside Ann's.
    std::pair<std::vector<Poll>, std::vector<Poll>> quiet;
    phase("the quiet polls before any flood", [&] { quiet = polls_beside_ann(kPolls); });
    f.quiet_poll_ms = median_total(quiet.first);
    // How far a median of quiet polls moves by itself: the medians of
    // every other poll against each other.
    f.quiet_noise_ms = noise(quiet.first);
    f.before_any_flood = beside("before any flood", quiet.first, quiet.second);

    // The first flood, in bursts, Ann talking between them.
    const std::vector<Bytes> first = payloads(0);
    phase("the first flood", [&] {
      constexpr std::size_t kBurst = 200;
      for (std::size_t at = 0; at < first.size(); at += kBurst) {
        for (std::size_t k = at; k < std::min(first.size(), at + kBurst); ++k) {
          while (queue.backlog() >= full) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          (*callback)(first[k]);
        }
        if ((at / kBurst) % 4 == 0) {
          t_.send(0, 1,
                  messenger::new_message_event(t_.contexts[0], "dm", t_.id(1),
                                               "honest " + std::to_string(f.honest_sent), std::nullopt));
          ++f.honest_sent;
        }
      }
      drain();
    });

    std::vector<Poll> free_clock;
    phase("the polls with the clock free", [&] {
      for (int i = 0; i < 5; ++i) free_clock.push_back(poll());
    });
    f.free_clock_poll_ms = median_total(free_clock);
    phase("the polls after the first flood", [&] { quiet = polls_beside_ann(kPolls); });
    if (!settled_within(f, "the first flood left", quiet.first, quiet.second)) return ended(f);
    constexpr auto kFloodedFor = std::chrono::seconds(20);
    // Each measurement's flood, of identities of its own, against Ben's
    // quiet polls on both sides of it: a machine slowed for a while slows
    // them too.
    std::vector<Bytes> second;
    std::vector<Poll> flooded;
    for (int m = 1; m <= kFloodMeasurements; ++m) {
      Measurement& r = f.measurements.emplace_back();
      second = payloads(m);
      const std::vector<Poll> quiet_before = quiet.first;

      // The flood, dispatched all through the timed polls.
      flooded.clear();
      phase(fmt::format("the flooded polls of measurement {}", m), [&] {
        poll();
        const ClockHeld held;
        const uint64_t finished_before = queue.finished();
        // The flood ends by itself a little after the polls' time: a poll
        // that waits for the queue to run dry then ends too.
        const auto began = std::chrono::steady_clock::now();
        Feeder feeder(second, callback, t_.queues[1], t_.w.cores().runtime().executor(),
                      began + kFloodedFor + std::chrono::seconds(10));
        while (queue.backlog() < messenger::IncomingQueueLimits{}.parallel &&
               std::chrono::steady_clock::now() - began < std::chrono::seconds(10))
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // At most kFloodedFor of them: past it, the polls taken decide (a
        // poll that waits for the whole backlog each time takes seconds).
        const auto polling = std::chrono::steady_clock::now();
        while (flooded.size() < kPolls &&
               (flooded.empty() || std::chrono::steady_clock::now() - polling < kFloodedFor)) {
          flooded.push_back(poll());
          if (queue.backlog() == 0) ++r.polls_with_the_queue_empty;
        }
        r.dispatched_while_polled = queue.finished() - finished_before;
      });
      r.flooded_ms = median_total(flooded);
      r.polls = flooded.size();
      phase(fmt::format("the drain of measurement {}", m), drain);
      phase(fmt::format("the polls after the flood of measurement {}", m), [&] { quiet = polls_beside_ann(kPolls); });
      std::vector<Poll> around = quiet_before;
      around.insert(around.end(), quiet.first.begin(), quiet.first.end());
      r.quiet_ms = median_total(around);
      r.noise_ms = std::max(noise(quiet_before), noise(quiet.first));
      std::cout << "measurement " << m << ": flooded " << r.flooded_ms << " ms against " << r.quiet_ms
                << " ms quiet around it (noise " << r.noise_ms << " ms; " << median_total(quiet_before)
                << " ms before, " << median_total(quiet.first) << " ms after), " << r.dispatched_while_polled
                << " dispatched during " << r.polls << " timed polls (" << r.polls_with_the_queue_empty
                << " of them ended with the queue empty); medians by action (ms): quiet " << actions_text(around)
                << "; flooded " << actions_text(flooded) << "\n";
      EXPECT_EQ(r.polls_with_the_queue_empty, 0) << "measurement " << m;
      if (r.flooded_ms > kFloodedBound * r.quiet_ms + r.noise_ms) {
        ADD_FAILURE() << fmt::format(
            "the buddy list answered {:.2f} times as slowly during the flood of measurement {} as in the quiet "
            "polls around it (at most {} times and the noise): {}",
            r.flooded_ms / r.quiet_ms, m, kFloodedBound, measurements_text(f));
        return ended(f);
      }
      if (!settled_within(f, fmt::format("the flood of measurement {} left", m), quiet.first, quiet.second))
        return ended(f);
    }

    // One burst past the queue's room, all at once.
    phase("the burst past the queue's room", [&] {
      for (std::size_t k = 0; k < messenger::IncomingQueueLimits{}.capacity + 100; ++k) (*callback)(second[k % n_]);
      f.dropped = queue.dropped();
      drain();
    });
    phase("the settled polls", [&] { quiet = polls_beside_ann(kPolls); });
    const std::vector<Poll>& settled = quiet.first;
    f.settled_poll_ms = median_total(settled);
    if (!settled_within(f, "the burst left", quiet.first, quiet.second)) return ended(f);
    f.file_after = file_size();
    f.honest_stored =
        t_.count(1, "SELECT COUNT(*) FROM secure_messages WHERE is_self=0 AND sender_user_id=?", {t_.id(0)});
    std::cout << "flood of " << first.size() << " payloads, then " << f.measurements.size()
              << " measured: buddy-list poll " << f.quiet_poll_ms << " ms quiet before any flood (noise "
              << f.quiet_noise_ms << " ms: the medians of every other quiet poll apart), " << f.settled_poll_ms
              << " ms after the floods, " << f.free_clock_poll_ms
              << " ms quiet with the clock free (its network reads made)\n"
              << "  medians by action (ms): settled " << actions_text(settled) << "; clock free "
              << actions_text(free_clock) << "\n"
              << "  stages: " << stages_ << "\n"
              << "  beside Ann's list: " << beside_texts(f) << "\n"
              << "  history file " << f.file_before << " -> " << f.file_after << " bytes; Ann's messages "
              << f.honest_stored << " stored (" << f.honest_sent
              << " sent, the replayed one and the body at the limit); " << f.dropped << " dropped by the full queue\n";
    return f;
  }

 private:
  // Runs `step` under kPhaseLimit on the steady clock; its time goes to the
  // stages so far, which a step over its limit fails with.
  void phase(const std::string& name, const std::function<void()>& step) {
    const auto began = std::chrono::steady_clock::now();
    current_ = name;
    {
      const RealTimeLimit limit(kPhaseLimit, [this] { return in_phase(); });
      step();
    }
    stages_ += fmt::format("{}{} {:.1f} s", stages_.empty() ? "" : ", ", name,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  // The figures so far, when a check ends the run.
  FloodFigures ended(FloodFigures& f) {
    f.ended_early = true;
    std::cout << "the flood's run ended early\n  stages: " << stages_ << "\n  beside Ann's list: " << beside_texts(f)
              << "\n  measurements: " << measurements_text(f) << "\n";
    return f;
  }
  static std::string beside_texts(const FloodFigures& f) {
    std::string text = beside_text(f.before_any_flood);
    for (const Beside& b : f.after_floods) text += "; " + beside_text(b);
    return text;
  }
  std::string in_phase() const {
    const messenger::IncomingQueue& queue = *t_.queues[1];
    return fmt::format("the flood's stages so far: {}; then {}, with {} in Ben's queue, {} dispatched, {} dropped",
                       stages_.empty() ? "none" : stages_, current_, queue.backlog(), queue.finished(),
                       queue.dropped());
  }
  static double noise(const std::vector<Poll>& polls) {
    return std::abs(median_total(polls, 0, 2) - median_total(polls, 1, 2));
  }
  ProgramDevicesOnSim& t_;
  std::size_t n_;
  std::vector<Bytes> anns_;
  std::string stages_, current_;
};

void check_flood(ProgramDevicesOnSim& t, std::size_t n) {
  const FloodFigures f = Flooder(t, n).run();
  if (f.ended_early) return;
  // The honest messages: every one sent during the flood, the replayed one
  // once, and the body of 4,000 characters (not the one of 4,001).
  EXPECT_EQ(f.honest_stored, f.honest_sent + 2);
  EXPECT_LE(t.count(1, "SELECT COUNT(*) FROM secure_quarantine"), messenger::kMaxQuarantineRows);
  EXPECT_LE(t.count(1, "SELECT COUNT(*) FROM secure_quarantine WHERE sender_public_key='unknown'"),
            messenger::kMaxUnknownQuarantineRows);
  EXPECT_LE(t.count(1, "SELECT COUNT(*) FROM local_contact_requests WHERE direction='incoming'"),
            messenger::kMaxPendingIncomingRequests);
  EXPECT_LE(t.count(1, "SELECT COUNT(*) FROM secure_peer_identity_records"),
            messenger::kMaxPendingIncomingRequests + 1);
  // The request id of 81 bytes and the record key of 513 are refused.
  EXPECT_EQ(t.count(1, "SELECT COUNT(*) FROM local_contact_requests WHERE length(request_id)=81 OR "
                       "length(identity_record_key)=513"),
            0);
  EXPECT_GT(f.dropped, 0u);
  // Each measurement and each list a flood left were bounded as they were
  // taken; one measurement at least under twice the quiet polls around it.
  EXPECT_EQ(f.measurements.size(), static_cast<std::size_t>(kFloodMeasurements));
  EXPECT_EQ(f.after_floods.size(), static_cast<std::size_t>(kFloodMeasurements + 2));
  std::size_t under = 0;
  for (const Measurement& r : f.measurements) under += r.flooded_ms <= kFloodedBoundOnce * r.quiet_ms + r.noise_ms;
  EXPECT_GE(under, 1u) << "the buddy list answered over twice as slowly during the flood in every measurement: "
                       << measurements_text(f);
}

// Timed against the quiet poll: it runs in the default suite as
// incoming_road_timing, with the machine to itself (see src/app/CMakeLists.txt).
TEST_F(FloodOnSim, DISABLED_AHostileFloodLeavesTheListResponsiveTheFileBoundedAndTheBuddyHeard) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  check_flood(*this, 300);
}

// The same at 10,000 a kind: a measurement, under soak.
TEST_F(FloodOnSim, DISABLED_AHostileFloodOfTenThousandAKind) {
  lumerk::testing::PrivateSecretService keyring(lumerk::testing::PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  check_flood(*this, 10'000);
}

}  // namespace
}  // namespace tarnwick_app::program_devices_testing
