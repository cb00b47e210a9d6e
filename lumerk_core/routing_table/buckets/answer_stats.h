// Rolling answer statistics of a peer or a route: questions, answers and
// lost questions counted in time spans, with the runs of consecutive
// answers and of consecutive lost questions. Once a minute the owner rolls
// the accounting: the kept spans are summarised into an `AnswerStats` and a
// new span starts. The accounting has no lock; the record holding it guards
// it.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <string>

#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

struct AnswerSpan {
  static constexpr uint32_t kNoMinimum = std::numeric_limits<uint32_t>::max();

  Timestamp enter_ts = 0;
  uint32_t questions = 0;
  uint32_t answers = 0;
  uint32_t lost_questions = 0;
  uint32_t current_steady_answers = 0;
  uint32_t current_steady_lost_questions = 0;
  // Finished runs of answers.
  uint32_t steady_answers_maximum = 0;
  uint32_t steady_answers_total = 0;
  uint32_t steady_answers_count = 0;
  uint32_t steady_answers_minimum = kNoMinimum;
  // Finished runs of lost questions.
  uint32_t steady_lost_questions_maximum = 0;
  uint32_t steady_lost_questions_total = 0;
  uint32_t steady_lost_questions_count = 0;
  uint32_t steady_lost_questions_minimum = kNoMinimum;

  friend bool operator==(const AnswerSpan&, const AnswerSpan&) = default;
};

struct AnswerStats {
  TimestampDuration span = 0;
  uint32_t questions = 0;
  uint32_t answers = 0;
  uint32_t lost_questions = 0;
  uint32_t steady_answers_maximum = 0;
  uint32_t steady_answers_average = 0;
  uint32_t steady_answers_minimum = AnswerSpan::kNoMinimum;
  uint32_t steady_lost_questions_maximum = 0;
  uint32_t steady_lost_questions_average = 0;
  uint32_t steady_lost_questions_minimum = AnswerSpan::kNoMinimum;

  std::string debug_text() const;
  friend bool operator==(const AnswerStats&, const AnswerStats&) = default;
};

class AnswerStatsAccounting {
 public:
  // Spans kept right after a roll.
  static constexpr std::size_t kMaxSpans = 10;

  void record_question(Timestamp now);
  // Ends a run of lost questions in progress; returns the current span.
  const AnswerSpan& record_answer(Timestamp now);
  // Ends a run of answers in progress.
  void record_lost_answer(Timestamp now);
  // Summarises the kept spans, drops the oldest down to 9 when 10 or more
  // are held, and starts a new span at `now`. Counter sums wrap at 2^32.
  AnswerStats roll_answers(Timestamp now);

  // Oldest first.
  const std::deque<AnswerSpan>& rolling_answer_spans() const { return spans_; }

 private:
  AnswerSpan& current_span(Timestamp now);
  std::deque<AnswerSpan> spans_;
};

}  // namespace lumerk
