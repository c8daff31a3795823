/** Local time in en-US style: two-digit hour and minute, then AM or PM, e.g. "09:05 AM". */
export function clockTime(date: Date = new Date()): string {
  return date.toLocaleTimeString('en-US', { hour: '2-digit', minute: '2-digit', hour12: true });
}
