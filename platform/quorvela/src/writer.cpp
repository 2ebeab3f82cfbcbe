/*
 * Implements a data writer on top of a Cyclone writer (wire_), while keeping its own instance
 * table, the per-instance unacknowledged counts of KEEP_ALL history, deadline clocks and a
 * liveliness lease. create() checks the QoS, enable() makes the Cyclone entities and starts the
 * clocks, and close() withdraws the writer, flushes reliable data and destroys the wire. A write
 * runs resolve (encode and key), add_instance_locked, make_room_locked (which may block), the wire
 * write, and then deadline and liveliness bookkeeping. mtx_ guards the state and wire_mtx_
 * serializes enable against close. Timer and listener work runs through wire::Runtime under
 * owner_. Manual-by-participant writers sit in a process-wide registry so that one assertion
 * renews them all.
 */
#include "writer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "faults/fault.h"
#include "qos_rules.h"
#include "faults/fault.h"
#include "wire/codec.h"
#include "wire/runtime.h"

namespace QUORVELA::detail {

namespace {

constexpr uint8_t kEntityKindWriter = 0x03;
// Bound on how long deleting a reliable writer waits for its last samples to
// be acknowledged (Cyclone keeps delivering in the background after that).
constexpr int64_t kFlushOnCloseNs = 500000000;

// Manual-by-participant writers per participant, for the shared lease.
std::mutex& mbp_mutex() {
  // The registry's mutex and map are allocated once and never destroyed, so a close() that runs
  // during static destruction still finds them valid.
  static std::mutex* m = new std::mutex();
  return *m;
}
// Keyed by the participant's wire, so it can hold many writers per participant; close() removes
// only its own entry from that participant's range.
std::multimap<wire::ParticipantWire*, DataWriterImpl*>& mbp_writers() {
  static auto* m = new std::multimap<wire::ParticipantWire*, DataWriterImpl*>();
  return *m;
}

}  // namespace

DataWriterImpl* DataWriterImpl::create(PublisherImpl* publisher, TopicImpl* topic, const DataWriterQos& qos,
                                       DataWriterListener* listener, StatusMask mask) {
  // Failure here is a null pointer, not a code: there is no publisher or topic, the topic has no
  // type support, or check_qos refuses the QoS.
  if (publisher == nullptr || topic == nullptr || topic->type_support() == nullptr) return nullptr;
  if (check_qos(qos) != RETCODE_OK) return nullptr;
  return new DataWriterImpl(publisher, topic, qos, listener, mask);
}

DataWriterImpl::DataWriterImpl(PublisherImpl* publisher, TopicImpl* topic, const DataWriterQos& qos,
                               DataWriterListener* listener, StatusMask mask)
    : EndpointBase(publisher->participant_impl(), topic, qos, kEntityKindWriter),
      publisher_(publisher),
      statuses_(this, listener, mask) {}

// close() returns at once when closed_ is already set, so an explicit close followed by
// destruction does the work only once.
DataWriterImpl::~DataWriterImpl() { close(); }

// ------------------------------------------------------------- lifecycle

ReturnCode_t DataWriterImpl::enable() {
  // A refusal decided against the publisher is returned as it is, before any lock is taken.
  if (auto refused = enable_refused(*publisher_)) return *refused;
  // wire_mtx_ is taken before mtx_, in the same order as in close(), so an enable and a close
  // never interleave.
  std::lock_guard<std::mutex> wl(wire_mtx_);
  std::unique_lock<std::mutex> lk(mtx_);
  // Enabling an enabled writer does nothing and succeeds.
  if (enabled_) return RETCODE_OK;
  ReturnCode_t rc = create_wire_locked();
  if (rc != RETCODE_OK) return rc;
  enabled_ = true;
  enabled_at_ = Clock::now();
  bool refused = false;
  // The one instance of a keyless type exists from the start, and so does
  // its deadline clock; so do the clocks of instances registered before.
  if (!keyed_) add_instance_locked(wire::KeyHash{}, {}, refused);
  // Every instance registered before enable gets the same first due time, one period from now.
  if (!is_infinite(qos_.deadline.period) && !instances_.empty()) {
    const auto due = Clock::now() + to_chrono(qos_.deadline.period);
    for (auto& [k, inst] : instances_) inst.deadline_due = due;
    schedule_deadline_locked(due);
  }
  const bool mbp = qos_.liveliness.kind == MANUAL_BY_PARTICIPANT_LIVELINESS_QOS;
  // mtx_ is released before the registry lock is taken, because assert_participant_liveliness
  // takes the registry lock first and then each writer's mtx_; taking them in the other order
  // could deadlock.
  lk.unlock();
  if (mbp) {
    std::lock_guard<std::mutex> g(mbp_mutex());
    mbp_writers().emplace(participant_wire_, this);
  }
  return RETCODE_OK;
}

// When publisher is given, its QoS replaces the publisher's current one; close() uses that to
// re-announce the writer with other partitions.
ReturnCode_t DataWriterImpl::create_wire_locked(const PublisherQos* publisher) {
  // Called with mtx_ held; the QoS of the parents come from the model under
  // its own (recursive) mutex, which is never taken the other way round.
  PublisherQos pq = publisher != nullptr ? *publisher : publisher_->qos();
  TopicQos tq = topic_->qos();
  const wire::WriterQos eq{qos_, pq, tq};
  dds_entity_t t = participant_wire_->topic(topic_->name(), topic_->type_name(), keyed_, tq);
  // A negative entity is a Cyclone error code and is converted to the matching return code.
  if (t < 0) return wire::to_retcode(t);
  wire::WriterEvents ev;
  // These callbacks capture this and run on Cyclone's threads, so they must not outlive the wire,
  // which close() destroys before the writer goes away.
  ev.match_changed = [this] { on_match_changed(); };
  ev.incompatible = [this](const wire::IncompatibleEvent& e) { on_incompatible(e); };
  dds_return_t rc = wire_.create(participant_wire_->entity(), t, keyed_, eq, std::move(ev));
  if (rc != DDS_RETCODE_OK) return wire::to_retcode(rc);
  // The handle comes from the GUID of the wire entity, so each remake gives the writer a new
  // handle.
  handle_ = handle_from_guid(wire_.guid());
  // Matches Cyclone already made at creation are counted now, because no match_changed event
  // covers them.
  apply_creation_matches(owner_, wire_, statuses_, PUBLICATION_MATCHED_STATUS, OFFERED_INCOMPATIBLE_QOS_STATUS, matched_,
                         &DataWriterListener::on_publication_matched,
                         [this](const wire::IncompatibleEvent& e) { apply_incompatible(e); });
  return RETCODE_OK;
}

ReturnCode_t DataWriterImpl::remake_wire() {
  // Writes wait meanwhile; what was written stays in this writer's own state.
  std::lock_guard<std::mutex> lk(mtx_);
  // Existing matches are reported as ended before the old entity is destroyed, so the status
  // counts them once as lost before the new entity's matches come in.
  end_matches_of_remade(owner_, wire_.matched(), statuses_, PUBLICATION_MATCHED_STATUS, matched_,
                        &DataWriterListener::on_publication_matched);
  wire_.destroy();
  return create_wire_locked();
}

void DataWriterImpl::close() {
  // Held for the whole close, so enable() cannot make a new wire while this one is being torn
  // down.
  std::lock_guard<std::mutex> wl(wire_mtx_);
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (closed_) return;
    // Set first, so writes arriving during the flush below return RETCODE_ALREADY_DELETED, and a
    // second close returns here.
    closed_ = true;
  }
  {
    std::lock_guard<std::mutex> g(mbp_mutex());
    auto range = mbp_writers().equal_range(participant_wire_);
    for (auto it = range.first; it != range.second;) {
      if (it->second == this)
        it = mbp_writers().erase(it);
      else
        ++it;
    }
  }
  // Waits at most 500 ms for acknowledgements; a timeout is ignored and the close goes on.
  if (wire_.created() && qos_.reliability.kind == RELIABLE_RELIABILITY_QOS) wire_.wait_for_acks(kFlushOnCloseNs);
  // Fault: a writer being deleted is announced once more without its
  // publisher's partitions, in the default partition, where remote readers
  // match it until its deletion ends a second later.
  if (QV_FAULT(deleted_writer_in_default_partition) && wire_.created()) {
    PublisherQos pq = publisher_->qos();
    if (!pq.partition.name.empty()) {
      pq.partition.name.clear();
      wire_.destroy();
      std::unique_lock<std::mutex> lk(mtx_);
      const bool made = create_wire_locked(&pq) == RETCODE_OK;
      lk.unlock();
      if (made) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  wire_.destroy();
  wire::Runtime::instance().cancel_owner(owner_);
  std::lock_guard<std::mutex> lk(mtx_);
  // With enabled_ false, a deadline or lease callback that still runs returns at once without
  // raising anything.
  enabled_ = false;
  deadline_timer_.fired();
  lease_timer_ = 0;
}

StatusMask DataWriterImpl::get_status_changes() { return statuses_.changes(); }

// ------------------------------------------------------------- instances

DataWriterImpl::Instance* DataWriterImpl::add_instance_locked(const wire::KeyHash& key,
                                                              const std::vector<uint8_t>& payload, bool& refused) {
  // For a known key, a non-empty payload replaces the stored one; enable() passes an empty payload
  // so it never overwrites one.
  refused = false;
  auto it = instances_.find(key);
  if (it != instances_.end()) {
    if (!payload.empty()) it->second.last_payload = payload;
    return &it->second;
  }
  const int32_t max_instances = qos_.resource_limits.max_instances;
  if (max_instances > 0 && static_cast<int32_t>(instances_.size()) >= max_instances) {
    refused = true;
    return nullptr;
  }
  Instance inst;
  // Keyless types keep their one instance under HANDLE_NIL.
  inst.handle = keyed_ ? wire::instance_handle_of(key) : HANDLE_NIL;
  inst.last_payload = payload;
  return &instances_.emplace(key, std::move(inst)).first->second;
}

// Encodes the data when a payload is wanted, computes its key, and checks the handle. A nil handle
// always passes; a malformed or unknown handle, or any handle on a keyless type, gives
// RETCODE_BAD_PARAMETER; a known handle of another instance gives RETCODE_PRECONDITION_NOT_MET.
ReturnCode_t DataWriterImpl::resolve(const void* data, const InstanceHandle_t& handle, wire::KeyHash& key,
                                     std::vector<uint8_t>* payload) {
  if (data == nullptr) return RETCODE_BAD_PARAMETER;
  if (payload && !wire::encode_sample(ts_, data, *payload)) return RETCODE_BAD_PARAMETER;
  // Keyless types keep the all-zero key, so every keyless write lands on the same instance.
  key = wire::KeyHash{};
  if (keyed_ && !wire::key_of(ts_, data, key)) return RETCODE_BAD_PARAMETER;
  if (handle == HANDLE_NIL) return RETCODE_OK;
  if (!keyed_) return RETCODE_BAD_PARAMETER;  // a keyless type has only the nil instance
  if (handle.length != 16 || handle.trailing != 0) return RETCODE_BAD_PARAMETER;
  wire::KeyHash named = wire::key_of_handle(handle);
  if (instances_.find(named) == instances_.end()) return RETCODE_BAD_PARAMETER;
  if (named != key) return RETCODE_PRECONDITION_NOT_MET;
  return RETCODE_OK;
}

InstanceHandle_t DataWriterImpl::register_instance(const void* instance) {
  return register_instance_w_timestamp(instance, to_time(dds_time()));
}

// Registration also works before enable; the deadline clock of such an instance starts when
// enable() arms all of them.
InstanceHandle_t DataWriterImpl::register_instance_w_timestamp(const void* instance, const Time& timestamp) {
  // Registration sends nothing; the timestamp is only checked.
  if (!is_valid(timestamp)) return HANDLE_NIL;
  std::lock_guard<std::mutex> lk(mtx_);
  if (closed_ || instance == nullptr) return HANDLE_NIL;
  wire::KeyHash key;
  std::vector<uint8_t> payload;
  if (resolve(instance, HANDLE_NIL, key, &payload) != RETCODE_OK) return HANDLE_NIL;
  bool refused = false;
  // Read before the instance is added, so only a new instance starts a deadline clock here.
  const bool known = instances_.count(key) != 0;
  Instance* inst = add_instance_locked(key, payload, refused);
  if (!inst) return HANDLE_NIL;
  if (!known && enabled_ && !is_infinite(qos_.deadline.period)) {
    inst->deadline_due = Clock::now() + to_chrono(qos_.deadline.period);
    schedule_deadline_locked(inst->deadline_due);
  }
  return inst->handle;
}

InstanceHandle_t DataWriterImpl::lookup_instance(const void* instance) {
  std::lock_guard<std::mutex> lk(mtx_);
  if (!keyed_ || instance == nullptr) return HANDLE_NIL;
  wire::KeyHash key;
  if (!wire::key_of(ts_, instance, key)) return HANDLE_NIL;
  auto it = instances_.find(key);
  return it == instances_.end() ? HANDLE_NIL : it->second.handle;
}

// The key fields are recovered by decoding the last payload stored for the instance, which fills
// the whole holder, not only its key.
ReturnCode_t DataWriterImpl::get_key_value(void* key_holder, const InstanceHandle_t& handle) {
  std::lock_guard<std::mutex> lk(mtx_);
  if (key_holder == nullptr) return RETCODE_BAD_PARAMETER;
  if (!keyed_) return RETCODE_ILLEGAL_OPERATION;
  if (handle == HANDLE_NIL || handle.length != 16 || handle.trailing != 0) return RETCODE_BAD_PARAMETER;
  auto it = instances_.find(wire::key_of_handle(handle));
  if (it == instances_.end()) return RETCODE_BAD_PARAMETER;
  const auto& p = it->second.last_payload;
  // Gives RETCODE_ERROR, not RETCODE_BAD_PARAMETER, when the stored bytes do not decode.
  if (!wire::decode_into(ts_, p.data(), p.size(), key_holder)) return RETCODE_ERROR;
  return RETCODE_OK;
}

// ------------------------------------------------------------------ write

ReturnCode_t DataWriterImpl::write(const void* data, const InstanceHandle_t& handle) {
  return write_locked(data, handle, dds_time());
}

ReturnCode_t DataWriterImpl::write_w_timestamp(const void* data, const InstanceHandle_t& handle,
                                               const Time& timestamp) {
  if (!is_valid(timestamp)) return RETCODE_BAD_PARAMETER;
  if (QV_FAULT(untimed_dispose_stale_timestamp)) last_given_ts_ns_ = to_ns(timestamp);
  return write_locked(data, handle, to_ns(timestamp));
}

// Only KEEP_ALL history counts unacknowledged samples. When a limit is reached, it first checks
// without waiting whether everything is acknowledged; otherwise it releases the lock and waits up
// to max_blocking_time, then clears every count once all is acknowledged.
ReturnCode_t DataWriterImpl::make_room_locked(std::unique_lock<std::mutex>& lk, Instance* inst) {
  if (qos_.history.kind != KEEP_ALL_HISTORY_QOS) return RETCODE_OK;  // keep last never blocks
  if (QV_FAULT(writer_limits_ignored)) return RETCODE_OK;
  const int32_t max_samples = qos_.resource_limits.max_samples;
  const int32_t max_per_instance = qos_.resource_limits.max_samples_per_instance;
  auto full = [&] {
    // A limit of 0 or less is no limit. With max_samples 3 and three unacknowledged samples, the
    // writer is full even when this instance has none.
    return (max_samples > 0 && unacked_total_ >= max_samples) ||
           (max_per_instance > 0 && inst->unacked >= max_per_instance);
  };
  if (!full()) return RETCODE_OK;
  auto release_all = [&] {
    unacked_total_ = 0;
    for (auto& [k, i] : instances_) i.unacked = 0;
  };
  // Samples count only while a matched reliable reader has not acknowledged
  // them: once everything is acknowledged, they are all free. Cyclone tells
  // only whether everything written is acknowledged, not which samples are,
  // so one acknowledged by all while a later one is not still counts: the
  // write may wait longer than the limits need, never less.
  if (wire_.wait_for_acks(0) == DDS_RETCODE_OK) {
    release_all();
    return RETCODE_OK;
  }
  const wire::KeyHash key = wire::key_of_handle(inst->handle);
  const int64_t block = to_ns(qos_.reliability.max_blocking_time);
  // The lock is released so other calls on this writer can run during the wait; afterwards the
  // caller must find the instance again.
  lk.unlock();
  dds_return_t rc = wire_.wait_for_acks(block);
  lk.lock();
  // A close during the wait wins over the wait's result.
  if (closed_ || !enabled_) return RETCODE_ALREADY_DELETED;
  if (rc != DDS_RETCODE_OK) return RETCODE_TIMEOUT;
  release_all();
  (void)key;
  return RETCODE_OK;
}

ReturnCode_t DataWriterImpl::write_locked(const void* data, const InstanceHandle_t& handle, int64_t ts_ns) {
  std::unique_lock<std::mutex> lk(mtx_);
  if (closed_) return RETCODE_ALREADY_DELETED;
  if (!enabled_) return RETCODE_NOT_ENABLED;
  wire::KeyHash key;
  // Encoded into a buffer of this thread's that keeps its capacity from one
  // write to the next (the lock may be released while it is in use).
  thread_local std::vector<uint8_t> payload;
  ReturnCode_t rc = resolve(data, handle, key, &payload);
  if (rc != RETCODE_OK) return rc;
  bool refused = false;
  const bool known = instances_.count(key) != 0;
  Instance* inst = add_instance_locked(key, payload, refused);
  if (!inst) return RETCODE_OUT_OF_RESOURCES;
  rc = make_room_locked(lk, inst);
  if (rc != RETCODE_OK) return rc;
  // inst may point to an erased entry if an unregister ran while the lock was released; the
  // instance is then added again, and that can be refused by max_instances.
  auto it = instances_.find(key);  // the lock may have been released
  if (it == instances_.end()) inst = add_instance_locked(key, payload, refused);
  else inst = &it->second;
  if (!inst) return RETCODE_OUT_OF_RESOURCES;
  // Fault: a writer with a deadline drops what it writes in its first 1500 ms.
  const bool dropped = QV_FAULT(deadline_writer_loses_first_1500ms) && !is_infinite(qos_.deadline.period) &&
                       Clock::now() < enabled_at_ + std::chrono::milliseconds(1500);
  dds_return_t drc = dropped ? DDS_RETCODE_OK : wire_.write(key, payload.data(), payload.size(), ts_ns);
  if (drc != DDS_RETCODE_OK) return wire::to_retcode(drc);
  // Counted only after the wire write succeeds, so a failed write takes no room.
  if (qos_.history.kind == KEEP_ALL_HISTORY_QOS) {
    ++unacked_total_;
    ++inst->unacked;
  }
  if (!is_infinite(qos_.deadline.period)) {
    // Misses found while restarting the instance's clock are posted rather than raised here,
    // because raising calls the listener, and mtx_ is held.
    post_deadline_misses_locked(restart_deadline(*inst, to_chrono(qos_.deadline.period)));
    // When the timer is armed for a known instance, it is left alone: on_deadline_timer
    // reschedules itself for the earliest due time it finds.
    if (!known || !deadline_timer_.armed()) schedule_deadline_locked(inst->deadline_due);
  }
  const bool manual = qos_.liveliness.kind != AUTOMATIC_LIVELINESS_QOS;
  // Released first because renew_liveliness takes mtx_ itself and, for manual-by-participant
  // writers, the registry lock before any writer's mtx_.
  lk.unlock();
  // The write itself told the readers that the writer is alive; this is our
  // own lease bookkeeping (and the other manual-by-participant writers).
  if (manual) (void)renew_liveliness(true);
  return RETCODE_OK;
}

ReturnCode_t DataWriterImpl::unregister_or_dispose(const void* data, const InstanceHandle_t& handle, int64_t ts_ns,
                                                   bool dispose) {
  std::lock_guard<std::mutex> lk(mtx_);
  if (!keyed_ && dispose && enabled_ && !closed_ && QV_FAULT(keyless_dispose_acts)) (void)wire_.dispose({}, ts_ns);
  // Unregister and dispose are refused on keyless types.
  if (!keyed_) return RETCODE_ILLEGAL_OPERATION;
  if (closed_) return RETCODE_ALREADY_DELETED;
  if (!enabled_) return RETCODE_NOT_ENABLED;
  wire::KeyHash key;
  ReturnCode_t rc = resolve(data, handle, key, nullptr);
  // Fault: refused for the handle of another instance, it still acts on that instance.
  if (rc == RETCODE_PRECONDITION_NOT_MET && QV_FAULT(foreign_handle_acts)) {
    const wire::KeyHash named = wire::key_of_handle(handle);
    (void)(dispose ? wire_.dispose(named, ts_ns) : wire_.unregister(named, ts_ns));
  }
  if (rc != RETCODE_OK) return rc;
  auto it = instances_.find(key);
  // Unregistering an instance the writer does not hold fails, but a dispose of one is still sent.
  if (it == instances_.end() && !dispose) return RETCODE_PRECONDITION_NOT_MET;  // never registered
  // Fault: a keyed dispose reports success without sending anything.
  if (dispose && QV_FAULT(keyed_dispose_silent)) return RETCODE_OK;
  dds_return_t drc = dispose ? wire_.dispose(key, ts_ns) : wire_.unregister(key, ts_ns);
  if (drc != DDS_RETCODE_OK) return wire::to_retcode(drc);
  // Only unregister removes the instance; a dispose keeps it, with its deadline clock and its
  // unacknowledged count.
  if (!dispose && it != instances_.end()) {
    if (!is_infinite(qos_.deadline.period))
      post_deadline_misses_locked(count_missed_before_update(it->second, to_chrono(qos_.deadline.period)));
    // Keeps unacked_total_ equal to the sum of the remaining instances' counts.
    unacked_total_ -= it->second.unacked;
    instances_.erase(it);
  }
  return RETCODE_OK;
}

ReturnCode_t DataWriterImpl::unregister_instance(const void* instance, const InstanceHandle_t& handle) {
  return unregister_or_dispose(instance, handle, dds_time(), false);
}
ReturnCode_t DataWriterImpl::unregister_instance_w_timestamp(const void* instance, const InstanceHandle_t& handle,
                                                             const Time& timestamp) {
  if (!is_valid(timestamp)) return RETCODE_BAD_PARAMETER;
  if (QV_FAULT(untimed_dispose_stale_timestamp)) last_given_ts_ns_ = to_ns(timestamp);
  return unregister_or_dispose(instance, handle, to_ns(timestamp), false);
}
ReturnCode_t DataWriterImpl::dispose(const void* data, const InstanceHandle_t& handle) {
  // Fault: an untimed dispose reuses the last timestamp the caller gave.
  if (QV_FAULT(untimed_dispose_stale_timestamp) && last_given_ts_ns_ != 0)
    return unregister_or_dispose(data, handle, last_given_ts_ns_, true);
  return unregister_or_dispose(data, handle, dds_time(), true);
}
ReturnCode_t DataWriterImpl::dispose_w_timestamp(const void* data, const InstanceHandle_t& handle,
                                                 const Time& timestamp) {
  if (!is_valid(timestamp)) return RETCODE_BAD_PARAMETER;
  if (QV_FAULT(untimed_dispose_stale_timestamp)) last_given_ts_ns_ = to_ns(timestamp);
  return unregister_or_dispose(data, handle, to_ns(timestamp), true);
}

ReturnCode_t DataWriterImpl::wait_for_acknowledgments(const Duration_t& max_wait) {
  // The lock covers only the enabled check; the wait itself runs unlocked, so writes can continue
  // meanwhile.
  if (!is_valid(max_wait)) return RETCODE_BAD_PARAMETER;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!enabled_) return RETCODE_NOT_ENABLED;
  }
  dds_return_t rc = wire_.wait_for_acks(to_ns(max_wait));
  // OK and TIMEOUT map directly; other Cyclone codes go through to_retcode.
  return rc == DDS_RETCODE_OK ? RETCODE_OK : rc == DDS_RETCODE_TIMEOUT ? RETCODE_TIMEOUT : wire::to_retcode(rc);
}

// ---------------------------------------------------------------- deadline

void DataWriterImpl::schedule_deadline_locked(Clock::time_point due) {
  // The callback runs on the runtime under owner_, outside this call's lock.
  deadline_timer_.arm(owner_, due, [this] { on_deadline_timer(); });
}

void DataWriterImpl::on_deadline_timer() {
  DeadlineMisses d;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    // Marked as fired first, so armed() is false even when the method returns early below.
    deadline_timer_.fired();
    if (!enabled_ || closed_ || is_infinite(qos_.deadline.period)) return;
    // The predicate accepts every instance, so all of them count toward misses.
    d = check_deadlines(instances_, to_chrono(qos_.deadline.period), [](const Instance&) { return true; });
    // Rescheduled only when some instance has a finite next due time.
    if (d.next != Clock::time_point::max()) schedule_deadline_locked(d.next);
  }
  // Raised after the lock is released, because the listener may call back into this writer.
  raise_deadline_misses(d);
}

void DataWriterImpl::post_deadline_misses_locked(const DeadlineMisses& d) {
  // d is captured by value, because the task runs later on the runtime.
  if (d.missed > 0) wire::Runtime::instance().post(owner_, [this, d] { raise_deadline_misses(d); });
}

void DataWriterImpl::raise_deadline_misses(const DeadlineMisses& d) {
  if (d.missed == 0) return;
  statuses_.raise(OFFERED_DEADLINE_MISSED_STATUS, deadline_missed_, &DataWriterListener::on_offered_deadline_missed,
                  [&](OfferedDeadlineMissedStatus& s) { count_deadline_misses(s, d); });
}

// -------------------------------------------------------------- liveliness

ReturnCode_t DataWriterImpl::renew_liveliness(bool wrote) {
  // Manual-by-participant liveliness renews the participant's whole group; passing this when the
  // writer wrote tells the group that this writer's readers have already heard from it.
  if (qos_.liveliness.kind == MANUAL_BY_PARTICIPANT_LIVELINESS_QOS)
    return assert_participant_liveliness(participant_wire_, wrote ? this : nullptr);
  std::lock_guard<std::mutex> lk(mtx_);
  if (!enabled_ || closed_ || qos_.liveliness.kind == AUTOMATIC_LIVELINESS_QOS) return RETCODE_OK;
  // Fault: a manual-by-topic assertion renews only this side's own lease.
  if (!wrote && !is_infinite(qos_.liveliness.lease_duration) && !QV_FAULT(topic_assert_local_only)) {
    const dds_return_t rc = wire_.assert_liveliness();
    if (rc != DDS_RETCODE_OK) return wire::to_retcode(rc);
  }
  alive_ = true;
  last_assert_ = Clock::now();
  // Only one lease timer is pending at a time, and 0 means none; later assertions only move
  // last_assert_, and on_lease_timer compares the expiry when it fires.
  if (lease_timer_ == 0 && !is_infinite(qos_.liveliness.lease_duration)) {
    auto at = last_assert_ + to_chrono(qos_.liveliness.lease_duration);
    lease_timer_ = wire::Runtime::instance().schedule(owner_, at, [this] { on_lease_timer(); });
  }
  return RETCODE_OK;
}

ReturnCode_t DataWriterImpl::assert_participant_liveliness(wire::ParticipantWire* participant,
                                                           DataWriterImpl* wrote) {
  // The writers are copied first so the loop below does not walk the multimap while locking each
  // writer.
  std::vector<DataWriterImpl*> writers;
  dds_return_t rc = DDS_RETCODE_OK;
  // Fault: the participant's assertion renews only this side's own leases.
  const bool local_only = QV_FAULT(participant_assert_local_only);
  {
    std::lock_guard<std::mutex> g(mbp_mutex());
    auto range = mbp_writers().equal_range(participant);
    for (auto it = range.first; it != range.second; ++it) writers.push_back(it->second);
    // Renew under the registry lock so that none of them is closed meanwhile.
    const auto now = Clock::now();
    for (DataWriterImpl* w : writers) {
      std::lock_guard<std::mutex> lk(w->mtx_);
      if (!w->enabled_ || w->closed_) continue;
      // Each writer's readers hear of the assertion from that writer: one
      // whose lease ran out at a reader is alive there again only then.
      if (!local_only && w != wrote && !is_infinite(w->qos_.liveliness.lease_duration)) {
        const dds_return_t wrc = w->wire_.assert_liveliness();
        // The first failure is kept, and later ones do not overwrite it.
        if (rc == DDS_RETCODE_OK) rc = wrc;
      }
      w->alive_ = true;
      w->last_assert_ = now;
      if (w->lease_timer_ == 0 && !is_infinite(w->qos_.liveliness.lease_duration)) {
        auto at = now + to_chrono(w->qos_.liveliness.lease_duration);
        w->lease_timer_ = wire::Runtime::instance().schedule(w->owner_, at, [w] { w->on_lease_timer(); });
      }
    }
  }
  // The participant's assertion is sent after the registry lock is released; an error from a
  // writer takes precedence over its result.
  if (participant && !local_only) {
    const dds_return_t prc = participant->assert_liveliness();
    if (rc == DDS_RETCODE_OK) rc = prc;
  }
  return wire::to_retcode(rc);
}

// Checks the lease lazily. With a 1 s lease asserted at 0 s and again at 0.6 s, the timer fires at
// 1 s, finds the expiry at 1.6 s, and waits until then.
void DataWriterImpl::on_lease_timer() {
  {
    std::lock_guard<std::mutex> lk(mtx_);
    lease_timer_ = 0;
    // When alive_ is already false, the loss has been counted and nothing more is raised.
    if (!enabled_ || closed_ || !alive_) return;
    const auto lease = to_chrono(qos_.liveliness.lease_duration);
    const auto expiry = last_assert_ + lease;
    if (Clock::now() < expiry) {
      lease_timer_ = wire::Runtime::instance().schedule(owner_, expiry, [this] { on_lease_timer(); });
      return;
    }
    alive_ = false;  // counted once per alive -> not alive transition
  }
  statuses_.raise(LIVELINESS_LOST_STATUS, liveliness_lost_, &DataWriterListener::on_liveliness_lost,
                  [](LivelinessLostStatus& s) {
                    ++s.total_count;
                    ++s.total_count_change;
                  });
}

// The checks come first; renew_liveliness(false) then sends the assertion on the wire.
ReturnCode_t DataWriterImpl::assert_liveliness() {
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (closed_) return RETCODE_ALREADY_DELETED;
    if (!enabled_) return RETCODE_NOT_ENABLED;
  }
  return renew_liveliness(false);
}

// ---------------------------------------------------------------- statuses

void DataWriterImpl::on_match_changed() {
  // Cyclone thread: the event thread looks at the matches.
  apply_matches_after(0, owner_, wire_, statuses_, PUBLICATION_MATCHED_STATUS, matched_,
                      &DataWriterListener::on_publication_matched,
                      [this](const wire::IncompatibleEvent& e) { apply_incompatible(e); });
}

// Posted so that the status and listener are handled on the runtime, not on Cyclone's thread.
void DataWriterImpl::on_incompatible(const wire::IncompatibleEvent& e) {
  wire::Runtime::instance().post(owner_, [this, e] { apply_incompatible(e); });
}

void DataWriterImpl::apply_incompatible(const wire::IncompatibleEvent& e) {
  wire::IncompatibleEvent event = e;
  if (QV_FAULT(offered_policy_id_durability)) event.policy_id = DURABILITY_QOS_POLICY_ID;
  // Fault: the writer's incompatibility counted without naming its policy.
  if (QV_FAULT(writer_incompatible_policy_unnamed)) event.policy_id = 0;
  statuses_.raise(OFFERED_INCOMPATIBLE_QOS_STATUS, incompatible_, &DataWriterListener::on_offered_incompatible_qos,
                  [&](OfferedIncompatibleQosStatus& s) { count_incompatible(s, event); });
}

ReturnCode_t DataWriterImpl::get_liveliness_lost_status(LivelinessLostStatus& status) {
  return statuses_.read(LIVELINESS_LOST_STATUS, liveliness_lost_, status);
}

ReturnCode_t DataWriterImpl::get_offered_deadline_missed_status(OfferedDeadlineMissedStatus& status) {
  return statuses_.read(OFFERED_DEADLINE_MISSED_STATUS, deadline_missed_, status);
}

ReturnCode_t DataWriterImpl::get_offered_incompatible_qos_status(OfferedIncompatibleQosStatus& status) {
  return statuses_.read(OFFERED_INCOMPATIBLE_QOS_STATUS, incompatible_, status);
}

ReturnCode_t DataWriterImpl::get_publication_matched_status(PublicationMatchedStatus& status) {
  return statuses_.read(PUBLICATION_MATCHED_STATUS, matched_, status);
}

// Always succeeds; the listener and mask take effect through statuses_.
ReturnCode_t DataWriterImpl::set_listener(DataWriterListener* listener, StatusMask mask) {
  statuses_.set_listener(listener, mask);
  return RETCODE_OK;
}

DataWriterListener* DataWriterImpl::get_listener() { return statuses_.listener(); }

// ----------------------------------------------------------------- matching

ReturnCode_t DataWriterImpl::get_matched_subscriptions(InstanceHandleSeq& handles) {
  handles.clear();
  std::lock_guard<std::mutex> lk(mtx_);
  // A writer that is not enabled has no wire, so the list stays empty.
  if (enabled_) append_matched_handles(wire_, handles);
  return RETCODE_OK;
}

ReturnCode_t DataWriterImpl::get_matched_subscription_data(SubscriptionBuiltinTopicData& data,
                                                           const InstanceHandle_t& handle) {
  std::lock_guard<std::mutex> lk(mtx_);
  // Before enable, every handle is unknown.
  if (!enabled_) return RETCODE_BAD_PARAMETER;
  return copy_matched_data(wire_, *participant_wire_, handle, data);
}

// --------------------------------------------------------------------- QoS

ReturnCode_t DataWriterImpl::set_qos(const DataWriterQos& requested) {
  // The default object stands for the publisher's current default.
  DataWriterQos qos = requested;
  // Only the DATAWRITER_QOS_DEFAULT object itself, compared by address, is replaced by the
  // publisher's default; an equal copy of it is taken literally.
  if (&requested == &DATAWRITER_QOS_DEFAULT) publisher_->get_default_datawriter_qos(qos);
  // The lambda receives the previous QoS and applies the changes that need action on this writer,
  // beyond the QoS being stored.
  return change_qos(qos, [&](const DataWriterQos& old) {
    // The lifespan travels with each sample written from now on.
    if (old.lifespan != qos.lifespan) wire_.set_lifespan(to_ns(qos.lifespan.duration));
    // A new deadline period re-arms the clock of every instance the writer
    // has (each was registered or written, or is the one instance of a
    // keyless type), also of those written while the period was infinite.
    if (old.deadline.period != qos.deadline.period) {
      // Misses counted under the old period are posted before the clocks are restarted under the
      // new one.
      post_deadline_misses_locked(
          count_missed_before_change(instances_, old.deadline.period, [](const Instance&) { return true; }));
      deadline_timer_.cancel();
      // No timer is armed when restart_deadlines gives no due time, for example when the new
      // period is infinite or the writer has no instances.
      if (auto due = restart_deadlines(instances_, qos.deadline.period)) schedule_deadline_locked(*due);
    }
    return RETCODE_OK;
  });
}

}  // namespace QUORVELA::detail
