"""The scripted mock interview of scripts/demo as a test: two interviewers' questions (one split
over two bursts), small talk and the candidate's answers, spoken into the private sound server;
a coding task analysed from the screen. Every question becomes one chip holding its words and
gets an answer; neither small talk nor the candidate's answers become chips; the candidate's
answers reach the transcript; the analysis quotes the task."""

import pytest

from interview_helpers import Interview
from mock_interview import (MockInterview, candidate_answers_missing, judge, phrases,
                            question_problems, questions, table)


@pytest.fixture
def interview():
    run = Interview(phrases=phrases())
    yield run
    run.stop()


def test_mock_interview_outcomes(interview):
    outcome = MockInterview(interview, report=print).run()
    verdict = judge(outcome)
    print(table(verdict.questions))

    assert len(verdict.questions) == len(questions())
    assert question_problems(verdict.questions) == []
    assert [r.text for r in verdict.questions if r.to_answer is None] == []
    assert verdict.small_talk_chips == []
    assert verdict.answer_chips == []
    assert candidate_answers_missing(outcome) == []
    assert "LINKED LIST" in outcome.screen_analysis.upper(), outcome.screen_analysis
