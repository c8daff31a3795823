import { beforeEach, describe, expect, it, vi } from 'vitest';
import { jsonResponse } from '../test/fakeBridge';
import { audioStore } from '../stores/audioStore';
import { handleTranscriptEvent, QuestionDetector } from './QuestionDetector';
import { isClosingRemark, isLocalQuestion } from './patterns';
import { EchoFilter } from './echo';
import { lastSentence } from '../session/liveSession';
import { transcriptQuestion } from '../answers/ResponseGenerator';

type Reply = { isQuestion: boolean; question: string } | number | 'network';
type Replier = (transcript: string) => Reply | Promise<Reply>;

/** [at ms, text, is_final, speech_final] */
type Step = [number, string, boolean, boolean];

const START = new Date('2026-12-16T10:00:00Z').getTime();

function harness(reply: Replier = () => ({ isQuestion: false, question: '' })) {
  const questions: [number, string][] = [];
  const asked: Record<string, unknown>[] = [];
  const post = vi.fn(async (_path: string, body: unknown) => {
    asked.push(body as Record<string, unknown>);
    const r = await reply((body as { transcript: string }).transcript);
    if (r === 'network') throw new TypeError('Failed to fetch');
    return typeof r === 'number' ? new Response('nope', { status: r }) : jsonResponse(r);
  });
  const detector = new QuestionDetector({
    onQuestion: (q) => questions.push([Date.now() - START, q]),
    post,
  });
  const run = async (steps: Step[], until = 20_000) => {
    for (const [at, text, isFinal, speechFinal] of steps) {
      await vi.advanceTimersByTimeAsync(at - (Date.now() - START));
      detector.processTranscript(text, isFinal, speechFinal);
    }
    await vi.advanceTimersByTimeAsync(until - (Date.now() - START));
  };
  const chips = () => audioStore.getState().detectedQuestions.map((q) => q.text);
  return { detector, questions, asked, post, run, chips };
}

beforeEach(() => {
  vi.useFakeTimers({ now: START });
});

const later = (ms: number, r: Reply) => new Promise<Reply>((resolve) => setTimeout(() => resolve(r), ms));

describe('QuestionDetector', () => {
  it.each<{
    name: string;
    steps: Step[];
    reply?: Replier;
    questions: [number, string][];
    asked: string[];
  }>([
    {
      name: 'a short pattern question is taken 200 ms after its end, without the backend',
      steps: [[0, 'Tell me about yourself.', true, true]],
      questions: [[200, 'Tell me about yourself.']],
      asked: [],
    },
    {
      name: 'a longer one waits 500 ms, a long one 800 ms',
      steps: [
        [0, 'What would you change about our deployment process?', true, true],
        [9_000, 'So walk me through how you would design the billing pipeline for a very large customer base', true, true],
      ],
      questions: [
        [500, 'What would you change about our deployment process?'],
        [9_800, 'So walk me through how you would design the billing pipeline for a very large customer base'],
      ],
      asked: [],
    },
    {
      name: 'small talk is no local question, but the backend is still asked after 1 s',
      steps: [[0, 'Can you hear me okay?', true, true]],
      questions: [],
      asked: ['Can you hear me okay?'],
    },
    {
      name: 'an utterance stopping on a dangling word goes to the backend',
      steps: [[0, 'Walk me through the', true, true]],
      reply: () => ({ isQuestion: true, question: 'Walk me through the system.' }),
      questions: [[1_000, 'Walk me through the system.']],
      asked: ['Walk me through the'],
    },
    {
      name: 'a lone task verb is unfinished',
      steps: [[0, 'Design', true, true]],
      questions: [],
      asked: ['Design'],
    },
    {
      name: 'a task verb with its object is a local question',
      steps: [[0, 'Design a cache', true, true]],
      questions: [[200, 'Design a cache']],
      asked: [],
    },
    {
      name: 'every final segment of an utterance is kept, in order',
      steps: [
        [0, 'Tell me about a time', true, false],
        [400, 'you led a team', true, false],
        [900, 'under pressure.', true, true],
      ],
      questions: [[1_400, 'Tell me about a time you led a team under pressure.']],
      asked: [],
    },
    {
      name: 'interim results add nothing to the utterance',
      steps: [
        [0, 'Tell me', false, false],
        [100, 'Tell me about', true, false],
        [200, 'yours', false, false],
        [300, 'yourself.', true, true],
      ],
      questions: [[500, 'Tell me about yourself.']],
      asked: [],
    },
    {
      name: 'an interim event 100 ms after the end withdraws the pending local question',
      steps: [
        [0, 'Tell me about yourself.', true, true],
        [100, 'and', false, false],
      ],
      questions: [],
      asked: [],
    },
    {
      name: 'an utterance that goes on before a timer fires simply grows',
      steps: [
        [0, 'Tell me about yourself.', true, true],
        [150, 'And your last project.', true, true],
      ],
      questions: [[650, 'Tell me about yourself. And your last project.']],
      asked: [],
    },
    {
      name: 'a question spoken in two bursts is merged',
      steps: [
        [0, 'What about', true, true],
        [3_000, 'scaling it to ten servers?', true, true],
      ],
      questions: [[3_500, 'What about scaling it to ten servers?']],
      asked: ['What about'],
    },
    {
      name: 'the previous candidate is no prefix after 8 s',
      steps: [
        [0, 'What about', true, true],
        [9_500, 'scaling it?', true, true],
      ],
      questions: [[9_700, 'scaling it?']],
      asked: ['What about'],
    },
    {
      name: 'the same question again within 5 s yields nothing new',
      steps: [
        [0, 'So the', true, true],
        [2_000, 'so yeah', true, true],
      ],
      reply: () => ({ isQuestion: true, question: 'Why Rust?' }),
      questions: [[1_000, 'Why Rust?']],
      asked: ['So the', 'So the so yeah'],
    },
    {
      name: 'a backend answer arriving after new speech is discarded',
      steps: [
        [0, 'Walk me through the', true, true],
        [1_050, 'um', false, false],
      ],
      reply: () => later(300, { isQuestion: true, question: 'Walk me through the design.' }),
      questions: [],
      asked: ['Walk me through the'],
    },
    {
      name: 'speech within the remote delay means the backend is never asked for the first part',
      steps: [
        [0, 'So the', true, true],
        [600, 'project was late', true, true],
      ],
      questions: [],
      asked: ['So the project was late'],
    },
    ...(['network', 500] as const).map((failure) => ({
      name: `a backend failure (${failure}) counts as no question`,
      steps: [[0, 'Walk me through the', true, true]] as Step[],
      reply: () => failure as Reply,
      questions: [] as [number, string][],
      asked: ['Walk me through the'],
    })),
    {
      name: 'blank events change nothing',
      steps: [
        [0, 'Tell me about yourself.', true, true],
        [100, '   ', false, false],
      ],
      questions: [[200, 'Tell me about yourself.']],
      asked: [],
    },
  ])('$name', async ({ steps, reply, questions, asked }) => {
    const h = harness(reply);
    await h.run(steps);
    expect(h.questions).toEqual(questions);
    expect(h.asked.map((b) => b.transcript)).toEqual(asked);
    expect(h.chips()).toEqual(questions.map(([, q]) => q));
  });

  it('replaces the chip of a different question within 6 s, keeps it after that', async () => {
    const h = harness();
    await h.run([
      [0, 'Why Rust?', true, true],
      [5_000, 'Why not Go?', true, true],
    ], 6_000);
    expect(h.questions.map(([, q]) => q)).toEqual(['Why Rust?', 'Why Rust? Why not Go?']);
    expect(h.chips()).toEqual(['Why Rust? Why not Go?']);

    await h.run([[20_000, 'And what about testing?', true, true]], 21_000);
    expect(h.chips()).toEqual(['Why Rust? Why not Go?', 'And what about testing?']);
    const ids = audioStore.getState().detectedQuestions.map((q) => q.id);
    expect(ids).toEqual([`dq-${START + 5_500}`, `dq-${START + 20_200}`]);
  });

  it('sends the last three answered questions as context, and none without history', async () => {
    const h = harness();
    await h.run([[0, 'Walk me through the', true, true]], 2_000);
    expect(h.asked[0]).toEqual({ transcript: 'Walk me through the' });

    const entry = (i: number) => ({ question: `Q${i}?`, answer: `${i}`.repeat(250), time: '10:00 AM' });
    audioStore.setState({ qaHistory: [1, 2, 3, 4].map(entry) });
    await h.run([[12_000, 'Walk me through the', true, true]], 14_000);
    const context = h.asked[1]?.recent_context as string;
    expect(context.split('\n\n')).toEqual([2, 3, 4].map((i) => `Q: Q${i}?\nA: ${`${i}`.repeat(200)}...`));
  });

  it('stops everything pending when disposed', async () => {
    const h = harness(() => ({ isQuestion: true, question: 'x?' }));
    h.detector.processTranscript('Tell me about yourself.', true, true);
    h.detector.dispose();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.questions).toEqual([]);
    expect(h.post).not.toHaveBeenCalled();
  });

  it.each([
    ['mic', 'isMicActive'],
    ['system', 'isSystemAudioActive'],
  ] as const)('takes %s events only while that switch is on, finals into the transcript', async (source, flag) => {
    const h = harness();
    const event = (text: string, is_final: boolean, speech_final: boolean) => ({ text, is_final, speech_final, confidence: 0.9 });
    handleTranscriptEvent(h.detector, source, event('Tell me about yourself.', true, true));
    await vi.advanceTimersByTimeAsync(2_000);
    expect(audioStore.getState().transcription).toBe('');
    expect(h.questions).toEqual([]);

    audioStore.setState({ [flag]: true });
    handleTranscriptEvent(h.detector, source, event('Tell me', false, false));
    handleTranscriptEvent(h.detector, source, event('Tell me about yourself.', true, true));
    await vi.advanceTimersByTimeAsync(2_000);
    expect(audioStore.getState().transcription).toBe('Tell me about yourself.');
    expect(h.questions.map(([, q]) => q)).toEqual(['Tell me about yourself.']);
  });
});

describe('question phrases', () => {
  it.each([
    ['Tell me about yourself.', true],
    ['how would you scale it', true],
    ["What's your biggest weakness", true],
    ['I want you to reverse a list', true],
    ["I'd like you to sort these", true],
    ["Let's move on", true],
    ['Any questions for us', true],
    ['Great, thanks', false],
    // word boundaries: "check" inside "checkout", "add" inside "address" do not count
    ['the checkout address', false],
    ['Is my mic working?', false],
    ["How's it going?", false],
    ['Nice to meet you, tell me about yourself', false],
    ['Hold on a sec, what is a trie?', false],
    ["I'll   write the tests first", false],
    ['Let me check that', false],
    ['We can add a cache', false],
    ['Can you see my screen?', false],
    ['We have ten minutes left, any questions?', false],
    ['Explain', false],
    ['Tell me about your', false],
    ['Tell me about the time you were late.', true],
    ['Could you say', false],
    ['Could you say that again?', true],
    ['So how do you think about the approach we took for', true],
    // the recogniser's punctuation does not finish an utterance
    ['Design.', false],
    ['Design!', false],
    ['Walk me through the.', false],
  ])('%s → %s', (text, expected) => {
    expect(isLocalQuestion(text)).toBe(expected);
  });
});

describe('closing remarks', () => {
  it.each([
    ['Take your time.', true],
    ['Okay, no rush.', true],
    ['Sure, go ahead.', true],
    ['No rush, take your time.', true],
    ["Whenever you're ready.", true],
    ['Go ahead and reverse the list.', false],
    ['Take your time and tell me about the outage.', false],
    ['Okay.', false],
  ])('%s → %s', (text, expected) => {
    expect(isClosingRemark(text)).toBe(expected);
  });
});

describe('bounded text', () => {
  const sentence = (i: number) => `This is the candidate's point number ${i} about the system.`;
  const monologue = Array.from({ length: 80 }, (_, i) => sentence(i)).join(' ');

  it('sends the classifier at most 600 characters of a long utterance, from a sentence on', async () => {
    const h = harness();
    await h.run([[0, monologue, true, true]], 2_000);
    const sent = h.asked[0]?.transcript as string;
    expect(sent.length).toBeLessThanOrEqual(600);
    expect(sent).toMatch(/^This is/);
    expect(monologue.endsWith(sent)).toBe(true);
  });

  it('asks the end of the transcript in whole sentences when there is no question', () => {
    const asked = transcriptQuestion(monologue);
    expect(asked.length).toBeLessThanOrEqual(1_500);
    expect(asked).toMatch(/^This is/);
    expect(monologue.endsWith(asked)).toBe(true);
    expect(transcriptQuestion('  Short one.  ')).toBe('Short one.');
  });

  it.each([
    ['One. Two? Three', 'Three'],
    ['One. Two.', 'Two.'],
    ['Ends with a stop. ', 'Ends with a stop. '],
    ['No stop at all', 'No stop at all'],
    ['a.b. c', 'c'],
  ])('the transcript bar shows the last sentence of %j: %j', (transcript, shown) => {
    expect(lastSentence(transcript)).toBe(shown);
  });
});

describe('echo between the two streams', () => {
  it.each<[string, [string, string, boolean, number][], boolean[]]>([
    ['the microphone repeating the interviewer a moment later', [['system', 'Tell me about yourself.', true, 0], ['mic', 'tell me about your self', true, 900]], [false, true]],
    ['the microphone a moment earlier', [['mic', 'Tell me about yourself', true, 0], ['system', 'Tell me about yourself.', true, 400]], [false, true]],
    ['the same words after 3 s', [['system', 'Tell me about yourself.', true, 0], ['mic', 'Tell me about yourself.', true, 3_100]], [false, false]],
    ['the candidate using some of the same words', [['system', 'Tell me about yourself.', true, 0], ['mic', 'Let me tell you about myself', true, 500]], [false, false]],
    ['the candidate answering in other words', [['system', 'Tell me about yourself.', true, 0], ['mic', 'Sure, I am a backend engineer.', true, 500]], [false, false]],
    ['an interim matching an interim', [['system', 'Tell me about', false, 0], ['mic', 'tell me', false, 300]], [false, true]],
    ['a final never matches an interim only', [['mic', 'Tell me about yourself', false, 0], ['system', 'Tell me about yourself.', true, 400]], [false, false]],
  ])('%s', (_, events, expected) => {
    const echo = new EchoFilter();
    expect(events.map(([source, text, final, at]) => echo.isEcho(source as 'mic' | 'system', text, final, at))).toEqual(expected);
  });
});
