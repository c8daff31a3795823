// The end of a long text, cut so that it begins with a whole sentence, or, when that would drop
// more than half of it, with a whole word.

/** `text` itself when it is at most `max` characters long, else its tail of at most `max`. */
export function textTail(text: string, max: number): string {
  if (text.length <= max) return text;
  const tail = text.slice(-max);
  const sentence = /[.!?]\s+(?=\S)/.exec(tail);
  if (sentence && sentence.index < max / 2) return tail.slice(sentence.index + sentence[0].length);
  const word = /\s+(?=\S)/.exec(tail);
  return word ? tail.slice(word.index + word[0].length) : tail;
}
