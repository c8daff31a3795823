/** Shown when the page is opened in an ordinary browser instead of the application. */
export function BrowserNotice() {
  return (
    <div className="browser-notice">
      <p className="browser-notice-title">This is the Talvora desktop app.</p>
      <p className="browser-notice-sub">Please use the installed desktop application.</p>
    </div>
  );
}
