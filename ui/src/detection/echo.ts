// Without headphones the microphone hears the speakers: the interviewer's words come back on the
// microphone's stream a moment later (or, with the two connections' different latencies, a
// moment earlier), recognised slightly differently. This filter tells such repeats apart.
import type { CaptureSource } from '../stores/audioStore';
import { wordsOf } from './patterns';

export const ECHO_WINDOW_MS = 3_000;
/** Share of the shorter text's words that must recur close together in the other text. */
const ECHO_MATCH = 0.8;

interface Heard {
  source: CaptureSource;
  words: string[];
  at: number;
  final: boolean;
}

/** Whether most of `short`'s words occur within a stretch of `long` about as long as `short`. */
function recursIn(short: string[], long: string[]): boolean {
  const n = short.length;
  if (n === 0 || long.length === 0) return false;
  if (n <= 2) {
    // Too few words to judge by share: only an exact run counts.
    for (let i = 0; i + n <= long.length; i++) if (short.every((w, k) => long[i + k] === w)) return true;
    return false;
  }
  const need = Math.ceil(ECHO_MATCH * n);
  const width = Math.min(long.length, n + 1);
  for (let start = 0; start === 0 || start + width <= long.length; start++) {
    const window = new Map<string, number>();
    for (const w of long.slice(start, start + width)) window.set(w, (window.get(w) ?? 0) + 1);
    let matched = 0;
    for (const w of short) {
      const left = window.get(w) ?? 0;
      if (left > 0) {
        matched++;
        window.set(w, left - 1);
      }
    }
    if (matched >= need) return true;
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
