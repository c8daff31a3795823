// Phrase rules of the local tier: what reads as a question, what is small talk, and what is an
// utterance that has not ended yet. "As words" means between ASCII word boundaries, which is
// what `\b` gives without the `u` flag.

function escape(phrase: string): string {
  return phrase.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function anyOf(phrases: readonly string[]): string {
  return `(?:${phrases.map(escape).join('|')})`;
}

/** Matches when the text contains one of the phrases as words. */
function asWords(phrases: readonly string[], flags = 'i'): RegExp {
  return new RegExp(`\\b${anyOf(phrases)}\\b`, flags);
}

export const QUESTION_PATTERNS: readonly RegExp[] = [
  /\?/,
  new RegExp(
    `^${anyOf([
      'what', 'how', 'why', 'when', 'where', 'who', 'which', 'is', 'are', 'do', 'does', 'did', 'can',
      'could', 'would', 'should', 'have', 'has', 'will',
    ])}\\b`,
    'i',
  ),
  asWords([
    'tell me', 'describe', 'explain', 'walk me through', 'take me through', 'how would you', 'what is',
    'what are', 'why did', 'can you', 'discuss', 'elaborate', 'talk about', 'compare',
  ]),
  asWords(["what's your", 'have you ever', 'do you have', 'are you familiar', 'could you']),
  asWords(['give me an example', 'how do you', 'what would you', 'when have you', 'where did you']),
  asWords([
    'implement', 'write', 'code', 'build', 'create', 'design', 'solve', 'show me', 'go ahead', 'I want you to',
    "I'd like you to", 'refactor', 'debug', 'optimize', 'fix', 'find', 'sort', 'reverse', 'return', 'calculate',
    'compute', 'convince', 'traverse', 'parse', 'validate',
  ]),
  asWords(['check', 'merge', 'rotate', 'group', 'handle', 'add', 'scale', 'remove', 'drop', 'support', 'assume', 'make']),
  asWords(["let's", 'suppose', 'consider', 'imagine']),
  asWords(['continue', 'go on', 'more detail', 'elaborate on']),
  asWords(['what if', 'what about', 'now do', 'now make', 'now add', 'now assume']),
  asWords(['any questions', 'anything else', 'anything you']),
];

export const EXCLUSION_PATTERNS: readonly RegExp[] = [
  asWords(['can you hear me', 'hear me okay', 'audio working', 'is my mic']),
  asWords(['take a break', 'need a break', 'want a break', 'pause for a moment']),
  asWords(['how are you doing', 'how are you today', "how's it going", 'how was your']),
  asWords(['schedule a follow', 'next steps', 'wrap up for today', 'wrap up here']),
  asWords(['minutes left', 'time left', 'running low on time', 'how much time']),
  asWords(['share my screen', 'let me pull', 'one second', 'hold on a moment', 'hold on a sec']),
  asWords(['nice to meet', 'good to meet', 'pleasure to meet', 'thanks for joining']),
  asWords(['can you see', 'do you see', 'see my screen', 'see the screen']),
  new RegExp(
    `\\b${anyOf(["I'll", "I'm going to", 'let me', 'I will', 'we will', 'I can', 'we can'])}\\s+${anyOf([
      'write', 'build', 'create', 'find', 'solve', 'implement', 'code', 'design', 'fix', 'sort', 'check', 'merge',
      'handle', 'add', 'remove', 'make', 'scale',
    ])}\\b`,
    'i',
  ),
];

export const LONE_TASK_VERBS: ReadonlySet<string> = new Set([
  'implement', 'write', 'design', 'describe', 'explain', 'code', 'build', 'create', 'solve',
]);

export const DANGLING_WORDS: ReadonlySet<string> = new Set([
  'a', 'an', 'the', 'to', 'about', 'through', 'for', 'with', 'from', 'if', 'when', 'where', 'how', 'your', 'you',
  'me', 'my', 'and', 'or', 'but', 'time', 'have', 'is', 'are', 'of', 'say',
]);

function words(text: string): string[] {
  const trimmed = text.trim();
  return trimmed ? trimmed.split(/\s+/) : [];
}

/** A word as the rules compare it: lower case, without the punctuation the recogniser adds. */
function bare(word: string): string {
  return word.toLowerCase().replace(/[.,!?;:…]+$/, '');
}

/** A lone task verb, or a short utterance that stops on a word that needs a continuation. */
export function isUnfinished(text: string): boolean {
  const list = words(text);
  const last = list.at(-1);
  if (last === undefined) return false;
  if (list.length === 1 && LONE_TASK_VERBS.has(bare(last))) return true;
  return list.length <= 6 && DANGLING_WORDS.has(bare(last));
}

export function isExcluded(text: string): boolean {
  return EXCLUSION_PATTERNS.some((p) => p.test(text));
}

/** Looks like a question, is not small talk and has ended. */
export function isLocalQuestion(text: string): boolean {
  return (
    QUESTION_PATTERNS.some((p) => p.test(text)) && !isExcluded(text) && !isUnfinished(text)
  );
}

/** How long a pattern-matched question waits for more speech before it is taken. */
export function localDelayMs(text: string): number {
  const count = words(text).length;
  if (count <= 4) return 200;
  if (count <= 12) return 500;
  return 800;
}

/**
 * What an interviewer says to let the candidate go on, not to ask anything: "Take your time.",
 * "No rush.", "Go ahead." (alone or together, with the fillers people put around them).
 */
const REMARK_PHRASES = asWords(
  [
  'take your time', 'no rush', 'there is no rush', "there's no rush", 'go ahead', 'please go ahead', 'go for it',
  'whenever you are ready', "whenever you're ready", 'take a moment', 'take a minute', 'no worries', 'no pressure',
  'feel free', 'think out loud', 'think aloud',
  ],
  'gi',
);
const REMARK_FILLERS = asWords(
  [
  'ok', 'okay', 'so', 'sure', 'yeah', 'yes', 'great', 'alright', 'all right', 'and', 'right', 'cool', 'perfect',
  'please', 'then', 'now', 'good',
  ],
  'gi',
);

export function isClosingRemark(text: string): boolean {
  const withoutPhrases = text.replace(REMARK_PHRASES, ' ');
  if (withoutPhrases === text) return false;
  return withoutPhrases.replace(REMARK_FILLERS, ' ').replace(/[\s,.!]+/g, '') === '';
}

/** The sentences of a text, split after ".", "!" or "?" followed by white space. */
export function sentences(text: string): string[] {
  return text
    .split(/(?<=[.!?])\s+/)
    .map((s) => s.trim())
    .filter(Boolean);
}

/** The words of a text for comparing what was said: lower case, no punctuation. */
export function wordsOf(text: string): string[] {
  return text
    .toLowerCase()
    .replace(/[^\p{L}\p{N}'\s]+/gu, ' ')
    .split(/\s+/)
    .filter(Boolean);
}

/** The same words, case and punctuation aside. */
export function sameWords(a: string, b: string): boolean {
  return wordsOf(a).join(' ') === wordsOf(b).join(' ');
}
