// Domain participants: containment, registrations, topics and defaults.
#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "filter/filter.h"
#include "impl.h"
#include "faults/fault.h"
#include "qos_rules.h"
#include "reader.h"
#include "writer.h"
#include "model_util.h"
#include "xml/profiles.h"

namespace QUORVELA::detail {

namespace {

// Signalled whenever a topic is created, for find_topic.
std::condition_variable_any& topic_created() {
  // A function-local static, so one condition variable serves every participant in the process. It
  // is condition_variable_any because find_topic waits with a unique_lock over the recursive
  // model_mutex(), which std::condition_variable cannot take.
  static std::condition_variable_any cv;
  return cv;
}

// Entity kind given to mint_handle for topics; publishers and subscribers take theirs from the
// wire:: constants instead.
constexpr uint8_t kEntityKindTopic = 0x0a;

// Stores a new child of a participant and returns it, enabled first when the
// participant autoenables what it creates.
template <typename Child>
Child* adopt(std::vector<std::unique_ptr<Child>>& children, std::unique_ptr<Child> child, bool enable) {
  // The child is enabled before it is stored, while the caller holds model_mutex(). The vector
  // then owns it, and the returned raw pointer stays valid until that element is erased, even if
  // the vector reallocates.
  if (enable) child->enable();
  children.push_back(std::move(child));
  return children.back().get();
}

// Deletes `entity`, one of the participant's `owned` children, under the model
// lock: null is RETCODE_BAD_PARAMETER; one that is not among them, or is
// still in use, RETCODE_PRECONDITION_NOT_MET. `release` gives back what the
// child holds just before it is freed.
template <typename Impl, typename Api, typename InUse, typename Release>
ReturnCode_t delete_owned(std::vector<std::unique_ptr<Impl>>& owned, Api*& entity, InUse in_use, Release release) {
  // The lookup, the in-use test, the release and the erase all run under one hold of
  // model_mutex(), so no writer, reader or content-filtered topic can start using the child
  // between the test and the free.
  std::lock_guard<std::recursive_mutex> lock(model_mutex());
  if (entity == nullptr) return RETCODE_BAD_PARAMETER;
  // Compares addresses after converting each owned Impl to the Api base, so a pointer of another
  // participant, or one already freed, matches nothing and is never dereferenced.
  auto it = std::find_if(owned.begin(), owned.end(),
                         [&](const std::unique_ptr<Impl>& e) { return static_cast<Api*>(e.get()) == entity; });
  // A child of another participant, for example a publisher created elsewhere, gives
  // RETCODE_PRECONDITION_NOT_MET here, not RETCODE_BAD_PARAMETER.
  if (it == owned.end()) return RETCODE_PRECONDITION_NOT_MET;
  if (in_use(**it)) return RETCODE_PRECONDITION_NOT_MET;
  // Runs while the child is still alive. For a content-filtered topic this is where the related
  // topic's user count drops, so that topic can be deleted afterwards.
  release(**it);
  // Erasing destroys the unique_ptr and with it the child, still under the lock.
  owned.erase(it);
  // The caller's pointer is reset only on success; every error return leaves it as it was.
  entity = nullptr;
  return RETCODE_OK;
}

// Overload for children that hold nothing to give back: publishers, subscribers and topics.
template <typename Impl, typename Api, typename InUse>
ReturnCode_t delete_owned(std::vector<std::unique_ptr<Impl>>& owned, Api*& entity, InUse in_use) {
  return delete_owned(owned, entity, in_use, [](Impl&) {});
}

}  // namespace

// Each close waits for that endpoint's running callbacks, so this must run with model_mutex()
// released, or a callback that takes the lock would wait on this thread forever. Readers are
// closed before writers.
void close_endpoints(std::vector<DataWriterImpl*>& writers, std::vector<DataReaderImpl*>& readers) {
  close_all(readers);
  close_all(writers);
}

ParticipantImpl::ParticipantImpl(DomainId_t domain_id, const DomainParticipantQos& qos,
                                 DomainParticipantListener* listener, StatusMask mask)
    : domain_id_(domain_id), qos_(qos), listener_(listener), mask_(mask) {}

// destroy() runs in the destructor body, so before any member is destroyed, including the child
// vectors and wire_ itself.
ParticipantImpl::~ParticipantImpl() { wire_.destroy(); }

bool ParticipantImpl::start(bool enabled) {
  const uint32_t domain = static_cast<uint32_t>(domain_id_);
  // Fault: a participant created disabled is put on the wire at once.
  dds_return_t rc = enabled || QV_FAULT(disabled_participant_announced) ? wire_.create(domain, qos_)
                                                                       : wire_.reserve(domain, qos_.transport_mode);
  // Variant participant_announced_disabled: a participant created disabled
  // is announced at once, under the identity it keeps once enabled; its
  // entities wait for their own enabling.
  if (rc == DDS_RETCODE_OK && !enabled && QV_VARIANT(participant_announced_disabled)) rc = wire_.create(domain, qos_);
  // On failure handle_ is left unset and the caller gets false.
  if (rc != DDS_RETCODE_OK) return false;
  // The handle comes from the GUID that create or reserve fixed, so a disabled participant already
  // has the handle it keeps after enable(), and mint_handle can give its children handles with the
  // same prefix.
  handle_ = handle_from_guid(wire_.guid());
  return true;
}

ReturnCode_t ParticipantImpl::enable() {
  // Held for the whole call, so the children's enable() calls run under it too; the mutex is
  // recursive, so they may take it again.
  std::lock_guard<std::recursive_mutex> lock(model_mutex());
  // A second call is a no-op that returns RETCODE_OK.
  if (enabled_) return RETCODE_OK;
  // created() is already true when start() put the participant on the wire. Otherwise the reserved
  // GUID becomes a Cyclone participant here; if that fails, enabled_ stays false and a later call
  // tries again.
  if (!wire_.created() &&
      wire_.create(static_cast<uint32_t>(domain_id_), qos_) != DDS_RETCODE_OK)
    return RETCODE_ERROR;
  // Set only once the wire participant exists, so autoenables() cannot turn true before that.
  enabled_ = true;
  // What was created while the participant was disabled follows it when it
  // autoenables what it creates (and so on down, by each group's own QoS).
  if (qos_.entity_factory.autoenable_created_entities) {
    // Topics are enabled before publishers and subscribers. With autoenable off, every child stays
    // disabled until it is enabled on its own.
    for (auto& t : topics_) t->enable();
    for (auto& p : publishers_) p->enable();
    for (auto& s : subscribers_) s->enable();
  }
  return RETCODE_OK;
}

InstanceHandle_t ParticipantImpl::mint_handle(uint8_t entity_kind) {
  // Each call takes a fresh GUID of the given kind from the wire under this participant's prefix.
  // This also works when the participant has only reserved its GUID.
  return handle_from_guid(wire_.mint_guid(entity_kind));
}

DomainParticipantQos ParticipantImpl::qos() const { return copy_locked(qos_); }

bool ParticipantImpl::empty() const {
  return publishers_.empty() && subscribers_.empty() && topics_.empty() && cfts_.empty();
}

TopicImpl* ParticipantImpl::find_topic_impl(Topic* topic) const {
  if (topic == nullptr) return nullptr;
  // Like find_topic_by_description, this compares addresses only, so a Topic of another
  // participant yields null.
  for (auto& t : topics_)
    if (static_cast<Topic*>(t.get()) == topic) return t.get();
  return nullptr;
}

TopicImpl* ParticipantImpl::find_topic_by_description(TopicDescription* description) const {
  if (description == nullptr) return nullptr;
  for (auto& t : topics_)
    if (static_cast<TopicDescription*>(t.get()) == description) return t.get();
  return nullptr;
}

void ParticipantImpl::endpoints_on(const TopicImpl* t, std::vector<DataWriterImpl*>& writers,
                                   std::vector<DataReaderImpl*>& readers) const {
  // Appends without clearing the vectors, so a caller can gather the endpoints of several topics
  // into one list.
  for (auto& p : publishers_)
    for (DataWriterImpl* w : p->writers())
      if (w->topic_impl() == t) writers.push_back(w);
  for (auto& s : subscribers_)
    for (DataReaderImpl* r : s->readers())
      if (r->topic_impl() == t) readers.push_back(r);
}

ContentFilteredTopicImpl* ParticipantImpl::find_cft_impl(TopicDescription* d) const {
  if (d == nullptr) return nullptr;
  for (auto& c : cfts_)
    if (static_cast<TopicDescription*>(c.get()) == d) return c.get();
  return nullptr;
}

ReaderTopic resolve_reader_topic(ParticipantImpl* participant, TopicDescription* description) {
  ReaderTopic rt;
  // A null participant or description leaves both fields null.
  if (participant == nullptr || description == nullptr) return rt;
  // Content-filtered topics are checked first. A reader created on one named "F" over topic "T"
  // gets topic = T and cft = F.
  if (ContentFilteredTopicImpl* c = participant->find_cft_impl(description)) {
    rt.topic = c->related_impl();
    rt.cft = c;
    return rt;
  }
  // Otherwise the description must be a plain topic of this participant; one from elsewhere leaves
  // both fields null.
  rt.topic = participant->find_topic_by_description(description);
  return rt;
}

// ------------------------------------------------------------ publishers
Publisher* ParticipantImpl::create_publisher(const PublisherQos& qos, PublisherListener* listener,
                                             StatusMask mask) {
  std::lock_guard<std::recursive_mutex> lock(model_mutex());
  const PublisherQos q = resolve_default(qos, PUBLISHER_QOS_DEFAULT, default_publisher_qos_);
  // The QoS is resolved and checked before a handle is minted, so a refused QoS returns null
  // without using a GUID.
  if (check_qos(q) != RETCODE_OK) return nullptr;
  // The child is enabled at once only when the participant is enabled and its entity_factory
  // autoenables.
  return adopt(publishers_,
               std::make_unique<PublisherImpl>(this, q, listener, mask, mint_handle(wire::kEntityKindPublisher)),
               autoenables());
}

Publisher* ParticipantImpl::create_publisher_with_profile(const char* l, const char* p, const char* n,
                                                          PublisherListener* listener, StatusMask mask) {
  // Only the QoS comes from the profile; the listener and mask pass through as given.
  return create_with_profile<PublisherQos>(
      l, p, n, [&](const PublisherQos& q) { return create_publisher(q, listener, mask); });
}

ReturnCode_t ParticipantImpl::delete_publisher(Publisher*& publisher) {
  // A publisher that still has writers is refused with RETCODE_PRECONDITION_NOT_MET; its writers
  // must be deleted first.
  return delete_owned(publishers_, publisher, [](const PublisherImpl& p) { return p.has_writers(); });
}

// ----------------------------------------------------------- subscribers
Subscriber* ParticipantImpl::create_subscriber(const SubscriberQos& qos, SubscriberListener* listener,
                                               StatusMask mask) {
  std::lock_guard<std::recursive_mutex> lock(model_mutex());
  const SubscriberQos q = resolve_default(qos, SUBSCRIBER_QOS_DEFAULT, default_subscriber_qos_);
  if (check_qos(q) != RETCODE_OK) return nullptr;
  return adopt(subscribers_,
               std::make_unique<SubscriberImpl>(this, q, listener, mask, mint_handle(wire::kEntityKindSubscriber)),
               autoenables());
}

Subscriber* ParticipantImpl::create_subscriber_with_profile(const char* l, const char* p, const char* n,
                                                            SubscriberListener* listener, StatusMask mask) {
  return create_with_profile<SubscriberQos>(
      l, p, n, [&](const SubscriberQos& q) { return create_subscriber(q, listener, mask); });
}

ReturnCode_t ParticipantImpl::delete_subscriber(Subscriber*& subscriber) {
  // A subscriber that still has readers is refused the same way.
  return delete_owned(subscribers_, subscriber, [](const SubscriberImpl& s) { return s.has_readers(); });
}

// ----------------------------------------------------------------- types
ReturnCode_t ParticipantImpl::registe_type(const std::string& type_name, TypeSupport* type_support) {
  std::lock_guard<std::recursive_mutex> lock(model_mutex());
  // A null TypeSupport, or a name that is empty, longer than kMaxNameBytes or holding a NUL, is
  // RETCODE_BAD_PARAMETER.
  if (type_support == nullptr || !valid_name(type_name)) return RETCODE_BAD_PARAMETER;
  auto it = types_.find(type_name);
  // Registering the same name with the same TypeSupport again is RETCODE_OK. A different
  // TypeSupport under a name already taken is refused, and the first registration stays.
  if (it != types_.end()) return it->second == type_support ? RETCODE_OK : RETCODE_PRECONDITION_NOT_MET;
  // Nothing in this class removes a registration once it is made.
  types_.emplace(type_name, type_support);
  return RETCODE_OK;
}

// ---------------------------------------------------------------- topics
Topic* ParticipantImpl::create_topic(const std::string& topic_name, const std::string& type_name,
                                     const TopicQos& qos, TopicListener* listener, StatusMask mask) {
  std::lock_guard<std::recursive_mutex> lock(model_mutex());
  // The type name needs no check of its own: only valid names can be in types_.
  if (!valid_name(topic_name)) return nullptr;
  auto type = types_.find(type_name);
  if (type == types_.end()) return nullptr;
  // Topics and content-filtered topics share one namespace, so a topic cannot take the name of a
  // content-filtered topic. The call takes the recursive lock again.
  if (lookup_topicdescription(topic_name) != nullptr) return nullptr;
  const TopicQos q = resolve_default(qos, TOPIC_QOS_DEFAULT, default_topic_qos_);
  if (check_qos(q) != RETCODE_OK) return nullptr;
  Topic* t = adopt(topics_,
                   std::make_unique<TopicImpl>(this, topic_name, type_name, type->second, q, listener, mask,
                                               mint_handle(kEntityKindTopic)),
                   autoenables());
  // Notified after the topic is stored, while the lock is still held. Waiters in find_topic run
  // only once it is released, and then they find the topic. Waiters of other participants wake too
  // and simply look again.
  topic_created().notify_all();
  return t;
}

Topic* ParticipantImpl::create_topic_with_profile(const std::string& topic_name, const std::string& type_name,
                                                  const char* l, const char* p, const char* n,
                                                  TopicListener* listener, StatusMask mask) {
  return create_with_profile<TopicQos>(
      l, p, n, [&](const TopicQos& q) { return create_topic(topic_name, type_name, q, listener, mask); });
}

ReturnCode_t ParticipantImpl::delete_topic(Topic*& topic) {
  // A topic in use by writers, readers or content-filtered topics cannot be deleted. For example,
  // a topic with one content-filtered topic has users() == 1 and stays until that is deleted.
  return delete_owned(topics_, topic, [](const TopicImpl& t) { return t.users() > 0; });
}

Topic* ParticipantImpl::find_topic(const std::string& topic_name, const Duration_t& timeout) {
  // A unique_lock, because wait_until must release and retake it.
  std::unique_lock<std::recursive_mutex> lock(model_mutex());
  // Searches topics only; a content-filtered topic of that name is never returned.
  auto lookup = [&]() -> Topic* {
    for (auto& t : topics_)
      if (t->name() == topic_name) return t.get();
    return nullptr;
  };
  // An existing topic is returned at once, even with a zero timeout.
  if (Topic* t = lookup()) return t;
  // No topic of a name beyond the bound ever exists.
  if (!is_valid(timeout) || !valid_name(topic_name)) return nullptr;
  // Waits for the topic to be created by another thread, up to the time-out.
  const auto deadline = std::chrono::steady_clock::now() +
                        (is_infinite(timeout) ? std::chrono::hours(24 * 365) : to_chrono(timeout));
  while (true) {
    // On a timeout it looks one last time, so a topic created right at the deadline is still
    // returned. A wake for a topic of another name just loops.
    if (topic_created().wait_until(lock, deadline) == std::cv_status::timeout) return lookup();
    if (Topic* t = lookup()) return t;
  }
}

TopicDescription* ParticipantImpl::lookup_topicdescription(const std::string& name) {
  // Topics are searched before content-filtered topics. Names are unique across both, so the order
  // never changes the result.
  std::lock_guard<std::recursive_mutex> lock(model_mutex());
  for (auto& t : topics_)
    if (t->name() == name) return t.get();
  for (auto& c : cfts_)
    if (c->get_name() == name) return c.get();
  return nullptr;
}

ContentFilteredTopic* ParticipantImpl::create_contentfilteredtopic(const std::string& name, Topic* related_topic,
                                                                   const std::string& filter_expression,
                                                                   const StringSeq& expression_parameters) {
  std::lock_guard<std::recursive_mutex> lock(model_mutex());
  if (!valid_name(name)) return nullptr;
  // The related topic must be a topic of this participant, matched by address.
  TopicImpl* related = find_topic_impl(related_topic);
  if (related == nullptr) return nullptr;
  if (lookup_topicdescription(name) != nullptr) return nullptr;
  std::string error;
  // The filter is compiled against the related topic's type name. The error text is dropped: a
  // refused expression or parameter just gives null.
  std::unique_ptr<ContentFilter> filter =
      ContentFilter::create(related->type_name(), filter_expression, expression_parameters, &error);
  if (!filter) return nullptr;
  cfts_.push_back(std::make_unique<ContentFilteredTopicImpl>(this, name, related, std::move(filter)));
  // Counts the content-filtered topic as a user, so delete_topic refuses the related topic until
  // the release in delete_contentfilteredtopic undoes this.
  related->add_user();
  return cfts_.back().get();
}

ReturnCode_t ParticipantImpl::delete_contentfilteredtopic(ContentFilteredTopic*& topic) {
  // In use while readers are created on it; deleting it gives the related topic its user back.
  return delete_owned(
      cfts_, topic, [](const ContentFilteredTopicImpl& c) { return c.users() > 0; },
      [](ContentFilteredTopicImpl& c) { c.related_impl()->remove_user(); });
}

// ----------------------------------------------------------- containment
void ParticipantImpl::unlink_contents(std::vector<DataWriterImpl*>& writers, std::vector<DataReaderImpl*>& readers,
                                      std::vector<std::unique_ptr<Entity>>& others,
                                      std::vector<std::unique_ptr<ContentFilteredTopicImpl>>& cfts) {
  // Writers and readers are unlinked first, while their publishers and subscribers are still in
  // the vectors. Ownership of everything else then moves out, leaving the participant empty.
  for (auto& p : publishers_) {
    auto w = p->unlink_all_writers();
    writers.insert(writers.end(), w.begin(), w.end());
  }
  for (auto& s : subscribers_) {
    auto r = s->unlink_all_readers();
    readers.insert(readers.end(), r.begin(), r.end());
  }
  // The moved-from unique_ptrs are null, so the clear() that follows frees nothing.
  for (auto& c : cfts_) cfts.push_back(std::move(c));
  cfts_.clear();
  for (auto& p : publishers_) others.push_back(std::move(p));
  publishers_.clear();
  for (auto& s : subscribers_) others.push_back(std::move(s));
  subscribers_.clear();
  for (auto& t : topics_) others.push_back(std::move(t));
  topics_.clear();
}

ReturnCode_t ParticipantImpl::delete_contained_entities() {
  std::vector<DataWriterImpl*> writers;
  std::vector<DataReaderImpl*> readers;
  std::vector<std::unique_ptr<Entity>> others;
  std::vector<std::unique_ptr<ContentFilteredTopicImpl>> cfts;
  {
    // The lock covers only the unlinking; closing waits for callbacks and so happens after it is
    // released.
    std::lock_guard<std::recursive_mutex> lock(model_mutex());
    unlink_contents(writers, readers, others, cfts);
  }
  // Fault: the contents are unlinked but never closed or destroyed, so the
  // endpoints stay matched in the domain.
  if (QV_FAULT(deleted_entities_stay)) {
    for (auto& o : others) (void)o.release();
    for (auto& c : cfts) (void)c.release();
    return RETCODE_OK;
  }
  // Endpoints first: they refer to their publishers, subscribers and topics.
  close_endpoints(writers, readers);
  // Content-filtered topics are freed before the topics in others, which they point to.
  cfts.clear();
  others.clear();
  return RETCODE_OK;
}

bool ParticipantImpl::contains_entity(const InstanceHandle_t& handle) {
  std::lock_guard<std::recursive_mutex> lock(model_mutex());
  // HANDLE_NIL and the participant's own handle are not counted as contained.
  if (handle == HANDLE_NIL || handle == handle_) return false;
  // Checks publishers and their writers, subscribers and their readers, then topics;
  // content-filtered topics have no handle and never match.
  for (auto& p : publishers_)
    if (p->get_instance_handle() == handle || p->contains(handle)) return true;
  for (auto& s : subscribers_)
    if (s->get_instance_handle() == handle || s->contains(handle)) return true;
  for (auto& t : topics_)
    if (t->get_instance_handle() == handle) return true;
  return false;
}

ReturnCode_t ParticipantImpl::assert_liveliness() {
  // A disabled participant gets RETCODE_NOT_ENABLED without any call to the wire.
  if (!enabled_) return RETCODE_NOT_ENABLED;
  // Renews the manual-by-participant writers, then asserts the participant.
  return DataWriterImpl::assert_participant_liveliness(&wire_);
}

ReturnCode_t ParticipantImpl::get_current_time(Time& current_time) {
  // Wall-clock time since the epoch, in nanoseconds; unlike steady_clock it can jump when the
  // system clock is set.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  current_time = to_time(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  return RETCODE_OK;
}

// ------------------------------------------------------------- discovery
ReturnCode_t ParticipantImpl::get_discovered_participants(InstanceHandleSeq& handles) {
  std::vector<wire::DiscoveredParticipant> all;
  const dds_return_t rc = wire_.discovered_participants(all);
  // A wire error is returned as its ReturnCode_t, and handles is left untouched.
  if (rc != DDS_RETCODE_OK) return wire::to_retcode(rc);
  InstanceHandleSeq found;
  // Each handle comes from the participant's GUID, so get_discovered_participant_data can map it
  // back with guid_from_handle.
  for (const wire::DiscoveredParticipant& d : all) found.push_back(handle_from_guid(d.guid));
  // Fault: a participant that left stays listed (a list only ever added to).
  if (QV_FAULT(discovered_participants_keep_departed)) {
    static std::mutex departed_mutex;
    static std::vector<InstanceHandle_t> ever;
    std::lock_guard<std::mutex> lock(departed_mutex);
    for (const InstanceHandle_t& h : found)
      if (std::find(ever.begin(), ever.end(), h) == ever.end()) ever.push_back(h);
    found = ever;
  }
  // Swapping replaces the caller's whole sequence in one step.
  handles.swap(found);
  return RETCODE_OK;
}

ReturnCode_t ParticipantImpl::get_discovered_participant_data(ParticipantBuiltinTopicData& data,
                                                              const InstanceHandle_t& handle) {
  wire::DiscoveredParticipant d;
  // A handle that names no discovered participant gets the wire's error, mapped to a ReturnCode_t.
  const dds_return_t rc = wire_.discovered_participant(guid_from_handle(handle), d);
  if (rc != DDS_RETCODE_OK) return wire::to_retcode(rc);
  data = std::move(d.data);
  // The key is set from the GUID after the data is moved in, so it overrides any key the data
  // carried.
  set_participant_key(data.key, d.guid);
  return RETCODE_OK;
}

// ------------------------------------------------------------------- QoS
ReturnCode_t ParticipantImpl::get_qos(DomainParticipantQos& qos) { return get_locked(qos_, qos); }

ReturnCode_t ParticipantImpl::set_qos(const DomainParticipantQos& qos) {
  std::lock_guard<std::recursive_mutex> lock(model_mutex());
  DomainParticipantQos q;
  // Compares addresses: only the PARTICIPANT_QOS_DEFAULT object itself selects the factory's
  // default, not a copy equal to it.
  if (&qos == &PARTICIPANT_QOS_DEFAULT)
    DomainParticipantFactory::get_instance()->get_default_participant_qos(q);
  else
    q = qos;
  ReturnCode_t rc = check_qos(q);
  if (rc != RETCODE_OK) return rc;
  // A QoS that is valid in itself can still be refused for changing a value that cannot change
  // after creation.
  rc = check_changeable(qos_, q);
  if (rc != RETCODE_OK) return rc;
  // A disabled participant announces its QoS when it is enabled.
  const wire::WireChange change = wire::participant_change(qos_, q);
  if (change.in_place && wire_.created()) {
    const dds_return_t set = wire_.set_qos(change.in_place);
    // When the wire refuses, qos_ keeps its old value.
    if (set != DDS_RETCODE_OK) return wire::to_retcode(set);
  }
  // Stored even while disabled; enable() creates the wire participant from qos_, so the new value
  // is announced then.
  qos_ = q;
  return RETCODE_OK;
}

ReturnCode_t ParticipantImpl::set_qos_with_profile(const char* l, const char* p, const char* n) {
  return with_profile<DomainParticipantQos>(l, p, n, [this](const DomainParticipantQos& q) { return set_qos(q); });
}

ReturnCode_t ParticipantImpl::set_listener(DomainParticipantListener* listener, StatusMask mask) {
  return set_listener_locked(listener_, mask_, listener, mask);
}

DomainParticipantListener* ParticipantImpl::get_listener() { return copy_locked(listener_); }

ReturnCode_t ParticipantImpl::set_default_publisher_qos(const PublisherQos& qos) {
  return set_default_locked(default_publisher_qos_, qos, PUBLISHER_QOS_DEFAULT);
}

ReturnCode_t ParticipantImpl::get_default_publisher_qos(PublisherQos& qos) { return get_locked(default_publisher_qos_, qos); }

ReturnCode_t ParticipantImpl::set_default_publisher_qos_with_profile(const char* l, const char* p, const char* n) {
  return with_profile<PublisherQos>(l, p, n, [this](const PublisherQos& q) { return set_default_publisher_qos(q); });
}

ReturnCode_t ParticipantImpl::set_default_subscriber_qos(const SubscriberQos& qos) {
  return set_default_locked(default_subscriber_qos_, qos, SUBSCRIBER_QOS_DEFAULT);
}

ReturnCode_t ParticipantImpl::get_default_subscriber_qos(SubscriberQos& qos) { return get_locked(default_subscriber_qos_, qos); }

ReturnCode_t ParticipantImpl::set_default_subscriber_qos_with_profile(const char* l, const char* p, const char* n) {
  return with_profile<SubscriberQos>(l, p, n, [this](const SubscriberQos& q) { return set_default_subscriber_qos(q); });
}

ReturnCode_t ParticipantImpl::set_default_topic_qos(const TopicQos& qos) {
  return set_default_locked(default_topic_qos_, qos, TOPIC_QOS_DEFAULT);
}

ReturnCode_t ParticipantImpl::get_default_topic_qos(TopicQos& qos) { return get_locked(default_topic_qos_, qos); }

// The profile's QoS goes through set_default_topic_qos, the same path as a direct call.
ReturnCode_t ParticipantImpl::set_default_topic_qos_with_profile(const char* l, const char* p, const char* n) {
  return with_profile<TopicQos>(l, p, n, [this](const TopicQos& q) { return set_default_topic_qos(q); });
}

}  // namespace QUORVELA::detail
