import { settings } from '../config';

/** The link to the web site's credits page, opened outside the window. */
export function CreditsLink({ text }: { text: string }) {
  return (
    <a className="link" href={`${settings.webOrigin}/dashboard/credits`} target="_blank" rel="noreferrer">
      {text}
    </a>
  );
}
