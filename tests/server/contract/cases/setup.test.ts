// What the setup steps send before a session: a job post to read, résumés to keep and delete.
import { readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { apiPost } from '../../../../ui/src/api/client';
import { parseResumeFile } from '../../../../ui/src/setup/resumeUpload';
import { sessionStore } from '../../../../ui/src/stores/sessionStore';
import { accounts, type Account } from '../accounts';
import { signIn, wrongFields } from '../harness';

const JOB_POST = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Platform Engineer - Northwind Robotics</title>
<meta property="og:site_name" content="Northwind Robotics">
<script type="application/ld+json">
{"@context": "https://schema.org", "@type": "JobPosting", "title": "Platform Engineer",
 "hiringOrganization": {"@type": "Organization", "name": "Northwind Robotics"},
 "description": "<p>Keep the robots’ telemetry services fast and observable.</p>"}
</script></head>
<body><main><h1>Platform Engineer</h1><p>Keep the robots’ telemetry services fast and observable.</p></main></body></html>`;

/** What the backend keeps for `account`, as text (a kept résumé id shows in it). */
async function storedText(account: Account): Promise<string> {
  return JSON.stringify(await accounts.storedState(account));
}

describe('POST /api/scrape-job', () => {
  let site: Server;
  let jobUrl = '';
  beforeAll(async () => {
    // The job post is served on this machine (a backend for development fetches loopback).
    site = createServer((_, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(JOB_POST);
    });
    await new Promise<void>((resolve) => site.listen(0, '127.0.0.1', resolve));
    jobUrl = `http://127.0.0.1:${(site.address() as AddressInfo).port}/jobs/platform-engineer`;
  });
  afterAll(() => new Promise<void>((resolve) => site.close(() => resolve())));

  it('answers the company and the description, the fields the page fills', async () => {
    signIn(await accounts.signedInUser(1));
    const res = await apiPost('/api/scrape-job', { url: jobUrl });
    expect(res.status).toBe(200);
    const data = (await res.json()) as { error?: string; company?: string; jobDescription?: string };
    expect(data.error).toBeUndefined();
    expect(wrongFields(data, { company: 'string', jobDescription: 'string' })).toEqual([]);
    expect(data.company).toBe('Northwind Robotics');
    expect(data.jobDescription).toContain('robots’ telemetry services');
  });

  it.each(['not a url', 'ftp://127.0.0.1/job', 'http://127.0.0.1:1/closed'])(
    'a post it cannot read (%s) is an error the page shows',
    async (url) => {
      signIn(await accounts.signedInUser(1));
      const res = await apiPost('/api/scrape-job', { url });
      // The page shows "Server error (status)" for a failure status, else the answer's error.
      if (res.ok) expect(wrongFields(await res.json(), { error: 'string' })).toEqual([]);
      else expect(res.status).toBeLessThan(500);
    },
  );
});

describe('POST /api/parse-resume and /api/delete-resume', () => {
  it.each([
    ['a text file', new File(['Zoë Ångström — platform engineer, 東京 🚀\nRan the deploy pipeline.'], 'resume.txt', { type: 'text/plain' }), 'Zoë Ångström — platform engineer, 東京 🚀'],
    ['a PDF', new File([readFileSync(new URL('../../../e2e/fixtures/resume.pdf', import.meta.url))], 'resume.pdf', { type: 'application/pdf' }), 'Grace Hopper'],
  ])('the page uploads %s and gets its text; the copy is kept under the résumé id', async (_, file, text) => {
    const a = await accounts.signedInUser(1);
    signIn(a);
    const id = `resume-${crypto.randomUUID()}`;
    expect(await parseResumeFile(file, id)).toContain(text);
    expect(await storedText(a)).toContain(id);
  });

  it('a résumé the page saves as text is kept, and deleting it removes the copy', async () => {
    const a = await accounts.signedInUser(1);
    signIn(a);
    const errors = vi.spyOn(console, 'error');
    const record = { id: `resume-${crypto.randomUUID()}`, name: 'cv.txt', size: 20, content: 'Zoë — 東京', uploadedAt: new Date().toISOString(), isDefault: true };
    await sessionStore.getState().saveResumeToStore(record);
    expect(await storedText(a)).toContain(record.id);
    await sessionStore.getState().deleteResumeFromStore(record.id);
    expect(errors).not.toHaveBeenCalled();
    expect(await storedText(a)).not.toContain(record.id);
  });

  it('an unreadable file is refused with a message the page shows', async () => {
    signIn(await accounts.signedInUser(1));
    const file = new File([new Uint8Array([0x25, 0x50, 0x44, 0x46, 0x2d, 0x00, 0x01])], 'broken.pdf', { type: 'application/pdf' });
    await expect(parseResumeFile(file, 'resume-broken')).rejects.toThrow(/\S/);
    const res = await apiPost('/api/parse-resume', { file_base64: 'JVBERi0AAQ==', mime_type: 'application/pdf', file_name: 'broken.pdf' });
    expect(res.status).toBeGreaterThanOrEqual(400);
    expect(res.status).toBeLessThan(500);
    expect(wrongFields(((await res.json()) as { error?: unknown }).error, { message: 'string' })).toEqual([]);
  });
});
