// Without headphones the microphone hears the speakers: the interviewer's words come back on the
// microphone's stream a moment later (or, with the two connections' different latencies, a
// moment earlier), recognised slightly differently. This filter tells such repeats apart.
import type { CaptureSource } from '../stores/audioStore';
import { wordsOf } from './patterns';

export const ECHO_WINDOW_MS = 3_000;
/** Share of the shorter text's words that must recur, in order and close together, in the other. */
const ECHO_MATCH = 0.75;

interface Heard {
  source: CaptureSource;
  words: string[];
  at: number;
  final: boolean;
}

/** The length of the longest common subsequence of two word lists. */
function commonInOrder(a: readonly string[], b: readonly string[]): number {
  let row = new Array<number>(b.length + 1).fill(0);
  for (const word of a) {
    const next = [0];
    for (let j = 0; j < b.length; j++) next.push(word === b[j] ? (row[j] ?? 0) + 1 : Math.max(row[j + 1] ?? 0, next[j] ?? 0));
    row = next;
  }
  return row[b.length] ?? 0;
}

/** Whether most of `short`'s words occur, in order, within a stretch of `long` about as long. */
function recursIn(short: string[], long: string[]): boolean {
  const n = short.length;
  if (n === 0 || long.length === 0) return false;
  // Too few words to judge by share: only an exact run counts.
  const need = n <= 2 ? n : Math.ceil(ECHO_MATCH * n);
  const width = n <= 2 ? n : n + 1;
  for (let start = 0; start === 0 || start + width <= long.length; start++) {
    const stretch = long.slice(start, start + width);
    if (n <= 2 ? stretch.join(' ') === short.join(' ') : commonInOrder(short, stretch) >= need) return true;
  }
  return false;
}

function sameSpeech(a: string[], b: string[]): boolean {
  return a.length <= b.length ? recursIn(a, b) : recursIn(b, a);
}

export class EchoFilter {
  private heard: Heard[] = [];

  /**
   * Notes one transcript event and says whether its words repeat what the other stream said in
   * the last 3 s: a final result repeats the other stream's final results (so that exactly one
   * of the two is shown), an interim result also its latest interim result.
   */
  isEcho(source: CaptureSource, text: string, final: boolean, now = Date.now()): boolean {
    // Interim results are replaced by the next event of their stream; finals stay for the window.
    this.heard = this.heard.filter((h) => now - h.at < ECHO_WINDOW_MS && (h.final || h.source !== source));
    const words = wordsOf(text);
    if (words.length === 0) return false;
    const echo = this.heard.some((h) => h.source !== source && (h.final || !final) && sameSpeech(words, h.words));
    this.heard.push({ source, words, at: now, final });
    return echo;
  }
}
