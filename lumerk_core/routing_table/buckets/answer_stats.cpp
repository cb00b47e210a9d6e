#include "lumerk_core/routing_table/buckets/answer_stats.h"

#include <algorithm>

#include "lumerk_core/lumerk_config/debug_fields.h"

namespace lumerk {

namespace {

struct Run {
  uint32_t& maximum;
  uint32_t& total;
  uint32_t& count;
  uint32_t& minimum;
};

// Folds a run in progress into its finished-run fields and ends it.
void finish_run(uint32_t& current, Run run) {
  if (current == 0) return;
  run.maximum = std::max(run.maximum, current);
  run.minimum = std::min(run.minimum, current);
  run.total += current;
  run.count += 1;
  current = 0;
}

uint32_t span_average(uint32_t total, uint32_t count) { return count == 0 ? 0 : total / count; }

}  // namespace

AnswerSpan& AnswerStatsAccounting::current_span(Timestamp now) {
  if (spans_.empty()) spans_.push_back(AnswerSpan{.enter_ts = now});
  return spans_.back();
}

void AnswerStatsAccounting::record_question(Timestamp now) { current_span(now).questions += 1; }

const AnswerSpan& AnswerStatsAccounting::record_answer(Timestamp now) {
  AnswerSpan& s = current_span(now);
  s.answers += 1;
  finish_run(s.current_steady_lost_questions, {s.steady_lost_questions_maximum, s.steady_lost_questions_total,
                                               s.steady_lost_questions_count, s.steady_lost_questions_minimum});
  s.current_steady_answers += 1;
  return s;
}

void AnswerStatsAccounting::record_lost_answer(Timestamp now) {
  AnswerSpan& s = current_span(now);
  s.lost_questions += 1;
  finish_run(s.current_steady_answers,
             {s.steady_answers_maximum, s.steady_answers_total, s.steady_answers_count, s.steady_answers_minimum});
  s.current_steady_lost_questions += 1;
}

AnswerStats AnswerStatsAccounting::roll_answers(Timestamp now) {
  AnswerStats out;
  if (!spans_.empty()) {
    const Timestamp oldest = spans_.front().enter_ts;
    out.span = now > oldest ? now - oldest : 0;
    uint64_t answers_average_sum = 0;
    uint64_t lost_average_sum = 0;
    for (const auto& s : spans_) {
      out.questions += s.questions;
      out.answers += s.answers;
      out.lost_questions += s.lost_questions;
      out.steady_answers_maximum = std::max(out.steady_answers_maximum, s.steady_answers_maximum);
      out.steady_answers_minimum = std::min(out.steady_answers_minimum, s.steady_answers_minimum);
      out.steady_lost_questions_maximum = std::max(out.steady_lost_questions_maximum, s.steady_lost_questions_maximum);
      out.steady_lost_questions_minimum = std::min(out.steady_lost_questions_minimum, s.steady_lost_questions_minimum);
      answers_average_sum += span_average(s.steady_answers_total, s.steady_answers_count);
      lost_average_sum += span_average(s.steady_lost_questions_total, s.steady_lost_questions_count);
    }
    out.steady_answers_average = static_cast<uint32_t>(answers_average_sum / spans_.size());
    out.steady_lost_questions_average = static_cast<uint32_t>(lost_average_sum / spans_.size());
  }
  while (spans_.size() >= kMaxSpans) spans_.pop_front();
  spans_.push_back(AnswerSpan{.enter_ts = now});
  return out;
}

std::string AnswerStats::debug_text() const {
  return config_debug::Fields("AnswerStats")
      .field("span", span)
      .field("questions", questions)
      .field("answers", answers)
      .field("lost_questions", lost_questions)
      .field("steady_answers_maximum", steady_answers_maximum)
      .field("steady_answers_average", steady_answers_average)
      .field("steady_answers_minimum", steady_answers_minimum)
      .field("steady_lost_questions_maximum", steady_lost_questions_maximum)
      .field("steady_lost_questions_average", steady_lost_questions_average)
      .field("steady_lost_questions_minimum", steady_lost_questions_minimum)
      .finish();
}

}  // namespace lumerk
