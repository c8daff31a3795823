import { Upload } from 'lucide-react';
import { useRef, useState, type ChangeEvent } from 'react';
import { apiPost } from '../api/client';
import { InfoTip, TextArea, TextField } from '../components/widgets';
import { randomId } from '../randomId';
import { authStore } from '../stores/authStore';
import { sessionStore, useSessionStore } from '../stores/sessionStore';
import { useFields } from '../stores/storeTools';
import { uiStore, useUiStore } from '../stores/uiStore';
import type { ResumeRecord } from '../stores/types';
import { ACCEPTED_RESUME_TYPES, addResume, parseResumeFile } from './resumeUpload';

function JobPostScrape() {
  const jobPostUrl = useSessionStore((s) => s.jobPostUrl);
  const { setJobPostUrl } = sessionStore.getState();
  const [scraping, setScraping] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const scrape = async () => {
    setError(null);
    setScraping(true);
    try {
      const res = await apiPost('/api/scrape-job', { url: jobPostUrl });
      if (!res.ok) {
        setError(`Server error (${res.status})`);
        return;
      }
      const data = (await res.json()) as { error?: string; company?: string; jobDescription?: string };
      if (data.error) {
        setError(data.error);
        return;
      }
      const { setCompany, setJobDesc } = sessionStore.getState();
      if (data.company) setCompany(data.company);
      if (data.jobDescription) setJobDesc(data.jobDescription);
    } catch {
      setError('Failed to scrape job posting');
    } finally {
      setScraping(false);
    }
  };

  return (
    <div className="w-field">
      <TextField
        label="Job Post URL (Optional)"
        info="Paste a job posting URL to auto-fill company and job description."
        value={jobPostUrl}
        onChange={setJobPostUrl}
        placeholder="https://jobs.example.com/posting/12345"
      />
      <button type="button" className="btn btn-light" disabled={!jobPostUrl || scraping} onClick={() => void scrape()}>
        {scraping ? 'Scraping...' : 'Scrape and Fill'}
      </button>
      {error && <div className="field-error">{error}</div>}
    </div>
  );
}

function ResumeRow({ resume, selected }: { resume: ResumeRecord; selected: boolean }) {
  return (
    <li className={`resume-row${selected ? ' is-selected' : ''}`} onClick={() => sessionStore.getState().setSelectedResume(resume)}>
      <span className={`resume-mark${selected ? ' is-filled' : ''}`} aria-hidden="true" />
      <span className="resume-name">{resume.name}</span>
      <button
        type="button"
        className="resume-delete"
        title="Delete"
        aria-label={`Delete ${resume.name}`}
        onClick={(e) => {
          e.stopPropagation();
          void sessionStore.getState().deleteResumeFromStore(resume.id);
        }}
      >
        X
      </button>
    </li>
  );
}

function ResumePicker() {
  const { resumes, selectedResume } = useFields(sessionStore, 'resumes', 'selectedResume');
  const isUploading = useUiStore((s) => s.isUploading);
  const chooser = useRef<HTMLInputElement>(null);
  const [pasting, setPasting] = useState(false);
  const [pasted, setPasted] = useState('');

  const upload = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = '';
    if (!file) return;
    const { setIsUploading } = uiStore.getState();
    setIsUploading(true);
    const signedIn = authStore.getState().user;
    try {
      // The server's copy of the extracted text carries the id the record gets, so that
      // deleting the résumé deletes that copy too.
      const id = randomId();
      const content = await parseResumeFile(file, id);
      if (authStore.getState().user !== signedIn) {
        // Signed out or another account signed in meanwhile: the résumé is not theirs.
        console.warn('[Resume] Upload finished under another sign-in; not added:', file.name);
        return;
      }
      addResume(file.name, file.size, content, id);
      console.log('[Resume] Uploaded:', file.name, 'Content length:', content.length);
    } catch (err) {
      console.error('Upload error:', err);
      window.alert(err instanceof Error && err.message ? err.message : 'Failed to upload resume');
    } finally {
      setIsUploading(false);
    }
  };

  const savePasted = () => {
    const text = pasted.trim();
    if (!text) return;
    addResume(`Pasted Resume ${new Date().toLocaleDateString()}`, text.length, text);
    setPasted('');
    setPasting(false);
  };

  return (
    <div className="w-field">
      <div className="resume-head">
        <label className={`w-label resume-label${isUploading ? ' is-disabled' : ''}`}>
          {isUploading ? 'Uploading...' : 'Resume'}
          <span className="w-required">*</span>
          <Upload size={13} aria-hidden="true" />
          <input
            ref={chooser}
            type="file"
            accept={ACCEPTED_RESUME_TYPES}
            disabled={isUploading}
            className="visually-hidden"
            data-testid="resume-file"
            onChange={(e) => void upload(e)}
          />
        </label>
        <InfoTip text="Click to upload a resume. Supports PDF, DOCX, and TXT." />
        <span className="header-spacer" />
        <button type="button" className="btn btn-light btn-small" onClick={() => setPasting((p) => !p)}>
          Paste text
        </button>
      </div>
      {pasting && (
        <div className="paste-area">
          <textarea className="w-input w-textarea" rows={5} placeholder="Paste your resume text here..." value={pasted} onChange={(e) => setPasted(e.target.value)} />
          <button type="button" className="btn btn-dark btn-small" disabled={!pasted.trim()} onClick={savePasted}>
            Save Resume
          </button>
        </div>
      )}
      {resumes.length > 0 ? (
        <ul className="resume-list">
          {resumes.map((r) => (
            <ResumeRow key={r.id} resume={r} selected={selectedResume?.id === r.id} />
          ))}
        </ul>
      ) : (
        !pasting && <div className="hint">No resumes uploaded yet.</div>
      )}
    </div>
  );
}

export function DetailsStep() {
  const { company, jobDesc, selectedResume } = useFields(sessionStore, 'company', 'jobDesc', 'selectedResume');
  const { setCompany, setJobDesc } = sessionStore.getState();
  const { setStep } = uiStore.getState();
  const [showValidation, setShowValidation] = useState(false);

  const problems = [
    !company.trim() && 'Company name is required',
    !jobDesc.trim() && 'Job description is required',
    !selectedResume && 'Please upload or paste a resume',
  ].filter((p): p is string => !!p);

  const next = () => {
    if (problems.length === 0) {
      setShowValidation(false);
      setStep('settings');
    } else {
      setShowValidation(true);
    }
  };

  return (
    <div className="step">
      <JobPostScrape />
      <div className="divider">
        <span>or input manually</span>
      </div>
      <TextField label="Company " required info="The company you are interviewing with." value={company} onChange={setCompany} placeholder="Enter company name" />
      <TextArea
        label="Job Description "
        required
        info="Paste the full job description for more relevant AI responses."
        value={jobDesc}
        onChange={setJobDesc}
        placeholder="Paste the job description..."
        rows={6}
      />
      <ResumePicker />
      {showValidation && problems.length > 0 && (
        <ul className="validation" role="alert">
          {problems.map((p) => (
            <li key={p}>{p}</li>
          ))}
        </ul>
      )}
      <div className="step-actions">
        <button type="button" className="btn btn-light" onClick={() => setStep('type')}>
          Back
        </button>
        <button type="button" className="btn btn-dark btn-fill" onClick={next}>
          Next
        </button>
      </div>
    </div>
  );
}
