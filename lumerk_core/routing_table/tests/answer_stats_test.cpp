#include <gtest/gtest.h>

#include "lumerk_core/routing_table/buckets/answer_stats.h"

namespace lumerk::answer_stats_test {
namespace {

constexpr uint32_t kNone = AnswerSpan::kNoMinimum;

TEST(AnswerStatsAccounting, RunsOfAnswersAndLossesInOneSpan) {
  AnswerStatsAccounting a;
  for (int i = 0; i < 3; ++i) {
    a.record_question(100);
    a.record_answer(100);
  }
  a.record_question(100);
  a.record_lost_answer(100);
  const AnswerSpan& s = a.record_answer(100);

  EXPECT_EQ(s.enter_ts, 100u);
  EXPECT_EQ(s.questions, 4u);
  EXPECT_EQ(s.answers, 4u);
  EXPECT_EQ(s.lost_questions, 1u);
  EXPECT_EQ(
      (std::array{s.steady_answers_maximum, s.steady_answers_minimum, s.steady_answers_total, s.steady_answers_count}),
      (std::array<uint32_t, 4>{3, 3, 3, 1}));
  EXPECT_EQ((std::array{s.steady_lost_questions_maximum, s.steady_lost_questions_minimum, s.steady_lost_questions_total,
                        s.steady_lost_questions_count}),
            (std::array<uint32_t, 4>{1, 1, 1, 1}));
  EXPECT_EQ(s.current_steady_answers, 1u);
  EXPECT_EQ(s.current_steady_lost_questions, 0u);
  EXPECT_EQ(a.rolling_answer_spans().size(), 1u);
}

TEST(AnswerStatsAccounting, RollOfNothingAndTheBoundOfTenSpans) {
  AnswerStatsAccounting a;
  const AnswerStats empty = a.roll_answers(50);
  EXPECT_EQ(empty, AnswerStats{});
  EXPECT_EQ(empty.steady_answers_minimum, kNone);
  EXPECT_EQ(empty.steady_lost_questions_minimum, kNone);
  ASSERT_EQ(a.rolling_answer_spans().size(), 1u);
  EXPECT_EQ(a.rolling_answer_spans().back(), AnswerSpan{.enter_ts = 50});

  for (Timestamp t = 1; t < 10; ++t) a.roll_answers(50 + t);
  EXPECT_EQ(a.rolling_answer_spans().size(), 10u);
  for (Timestamp t = 10; t < 15; ++t) {
    const AnswerStats s = a.roll_answers(50 + t);
    EXPECT_EQ(a.rolling_answer_spans().size(), 10u);
    EXPECT_EQ(a.rolling_answer_spans().front().enter_ts, 50 + t - 9);
    EXPECT_EQ(a.rolling_answer_spans().back().enter_ts, 50 + t);
    EXPECT_EQ(s.span, 10u);  // from the oldest of the ten spans before the roll
  }
}

TEST(AnswerStatsAccounting, SummaryOverSpans) {
  AnswerStatsAccounting a;
  // Span 1: runs of 5 and 3 answers (average 4), one run of 2 losses.
  for (int i = 0; i < 5; ++i) a.record_answer(1000);
  a.record_lost_answer(1000);
  a.record_lost_answer(1000);
  for (int i = 0; i < 3; ++i) a.record_answer(1000);
  a.record_lost_answer(1000);  // finishes the run of 3
  a.roll_answers(2000);
  // Span 2: no finished run (average 0), a run of losses in progress.
  a.record_question(2500);
  a.record_lost_answer(2500);

  const AnswerStats s = a.roll_answers(3000);
  EXPECT_EQ(s.span, 2000u);
  EXPECT_EQ(s.questions, 1u);
  EXPECT_EQ(s.answers, 8u);
  EXPECT_EQ(s.lost_questions, 4u);
  EXPECT_EQ(s.steady_answers_maximum, 5u);
  EXPECT_EQ(s.steady_answers_minimum, 3u);
  EXPECT_EQ(s.steady_answers_average, 2u);  // (4 + 0) / 2
  EXPECT_EQ(s.steady_lost_questions_maximum, 2u);
  EXPECT_EQ(s.steady_lost_questions_minimum, 2u);
  EXPECT_EQ(s.steady_lost_questions_average, 1u);  // (2 + 0) / 2

  // A roll earlier than the oldest span's start reports a span of 0.
  EXPECT_EQ(a.roll_answers(0).span, 0u);
}

}  // namespace
}  // namespace lumerk::answer_stats_test
