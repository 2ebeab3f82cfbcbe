// Points of legal variation of the reader (faults/variant.h,
// tools/variants.tsv) that take the place of another library's choices: what
// a writer that filters for the reader does, a time-based filter on the
// reception clock, and the notices a reader makes itself when it learns of a
// writer's leaving before the writer's last messages.
#include <algorithm>

#include "filter/filter.h"
#include "reader.h"

namespace QUORVELA::detail {

namespace {

// How long after a reader's change of its filter a writer that filters for
// it goes on filtering by what the reader announced before (QV_VARIANT_ARG
// sets another).
constexpr int64_t kWriterLearnsNs = 400000000;

// How long a reader holds a notice (and what its writer sends after it)
// before it knows whether the writer has left.
constexpr int64_t kNoticeHeldNs = 500000000;

}  // namespace

// ------------------------------------------------------ writer_filters_late

// A writer may filter for a reader by the filter the reader announced (a
// content filter's parameters, a minimum separation), and learns of a
// change of it as late as of any other announcement. Until then it sends
// what the old filter passes: a sample written (by source time) before the
// writer learned reaches the reader only when the old filter passed it too.
// The reader's own filter applies as always.

void ContentFilteredTopicImpl::writer_learns_late() {
  std::string error;
  std::shared_ptr<const ContentFilter> before(
      ContentFilter::create(filter_->filter().type(), filter_->expression(), filter_->parameters(), &error));
  std::lock_guard<std::mutex> lk(announced_mtx_);
  // A second change before the writer learned of the first: it still
  // filters by what it knew before the first.
  if (announced_before_ == nullptr || dds_time() >= learned_ns_) announced_before_ = std::move(before);
  learned_ns_ = dds_time() + QV_VARIANT_ARG_NS(kWriterLearnsNs);
}

bool ContentFilteredTopicImpl::writer_passes(const uint8_t* cdr, size_t size, bool little_endian,
                                             int64_t source_ts_ns) const {
  std::shared_ptr<const ContentFilter> before;
  {
    std::lock_guard<std::mutex> lk(announced_mtx_);
    if (source_ts_ns >= learned_ns_) return true;
    before = announced_before_;
  }
  return before == nullptr || before->matches(cdr, size, little_endian);
}

void DataReaderImpl::writer_learns_late_locked(const DataReaderQos& old) {
  const int64_t before = to_ns(old.time_based_filter.minimum_separation);
  if (before == to_ns(qos_.time_based_filter.minimum_separation)) return;
  const int64_t now = dds_time();
  if (now >= writer_view_.learned_ns) writer_view_.before_ns = before;
  writer_view_.learned_ns = now + QV_VARIANT_ARG_NS(kWriterLearnsNs);
}

bool DataReaderImpl::writer_passes_locked(const Instance& inst, const wire::WireSample& s) {
  const int64_t separation = s.source_ts_ns < writer_view_.learned_ns
                                 ? writer_view_.before_ns
                                 : to_ns(qos_.time_based_filter.minimum_separation);
  auto sent = writer_view_.sent.find(inst.key);
  if (separation > 0 && sent != writer_view_.sent.end() &&
      (separation == kInfiniteNs || s.source_ts_ns - sent->second < separation))
    return false;
  writer_view_.sent[inst.key] = s.source_ts_ns;
  return true;
}

// ------------------------------------------------- time_filter_at_reception

// The time-based filter on the reader's own clock: a sample that arrives the
// separation or more after the instance's last delivery is delivered at
// once; one that arrives sooner is held, the newest held replacing the one
// before, and delivered once the separation since the last delivery has run
// (or before a state change of the instance). At most one sample per
// separation as the reader delivers them, though two delivered samples may
// have been written closer together. True when s was held.
bool DataReaderImpl::held_for_separation_locked(Instance& inst, wire::WireSample& s) {
  const int64_t separation = to_ns(qos_.time_based_filter.minimum_separation);
  if (separation <= 0) return false;
  auto open = windows_.find(inst.key);
  if (open != windows_.end()) {
    open->second.newest = std::move(s);
    return true;
  }
  auto last = delivered_at_.find(inst.key);
  if (last == delivered_at_.end() || (separation != kInfiniteNs && s.reception_ts_ns - last->second >= separation)) {
    delivered_at_[inst.key] = s.reception_ts_ns;
    return false;
  }
  if (separation == kInfiniteNs) return true;
  FilterWindow& window = windows_[inst.key];
  window.end = last->second + separation;
  window.newest = std::move(s);
  arm_variant_timer_locked(window.end);
  return true;
}

// --------------------------------------------------- writer_loss_notice_nil

// A reader may learn that a writer has left (its match ends) before the
// writer's last messages reach it: it then drops them, and tells the loss of
// the writer by a notice of its own, the instance without writers, which no
// writer's message names. Here every notice of a writer, and what the writer
// sends after it, is held kNoticeHeldNs; when it is due and the writer has
// left, with no writer of the reader left, the notice becomes the reader's
// own (no publication handle, the reader's time) and the data after it is
// dropped. True when s was held.
bool DataReaderImpl::notice_held_locked(wire::WireSample& s) {
  if (!QV_VARIANT(writer_loss_notice_nil) || s.publication.is_nil()) return false;
  auto before = std::find_if(held_.rbegin(), held_.rend(),
                             [&](const auto& h) { return h.second.publication == s.publication; });
  if (s.valid && before == held_.rend()) return false;
  // After the last held one of its writer, in its order.
  const int64_t due = std::max(held_.empty() ? 0 : held_.back().first, dds_time() + (s.valid ? 0 : kNoticeHeldNs));
  held_.emplace_back(due, std::move(s));
  arm_variant_timer_locked(due);
  return true;
}

bool DataReaderImpl::as_reader_made_locked(wire::WireSample& s, const std::vector<wire::Guid>& matched) {
  if (!matched.empty()) return true;
  if (s.valid) return false;
  // A disposed instance stays disposed when it loses its writers.
  const Instance* inst = cache_.find(keyed_ ? s.key : wire::KeyHash{});
  const bool disposed = inst != nullptr && inst->state == NOT_ALIVE_DISPOSED_INSTANCE_STATE;
  s.instance_state = disposed ? DDS_IST_NOT_ALIVE_DISPOSED : DDS_IST_NOT_ALIVE_NO_WRITERS;
  s.publication = wire::Guid{};
  s.source_ts_ns = dds_time();
  return true;
}

}  // namespace QUORVELA::detail
