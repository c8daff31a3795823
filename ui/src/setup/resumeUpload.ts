// Résumé files: their type, local DOCX text extraction, and the upload to the backend.
import { apiPost } from '../api/client';
import { randomId } from '../randomId';
import { sessionStore } from '../stores/sessionStore';
import type { ResumeRecord } from '../stores/types';

export const ACCEPTED_RESUME_TYPES = '.pdf,.docx,.txt';
export const DOCX_MIME = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
export const BLANK_DOCX_MESSAGE = 'Could not extract text from DOCX file. Try pasting the text manually.';

const TYPE_BY_EXTENSION: Record<string, string> = {
  pdf: 'application/pdf',
  docx: DOCX_MIME,
  txt: 'text/plain',
};

/** The reported type, or one derived from the name's extension when none is reported. */
export function resumeMimeType(file: Pick<File, 'name' | 'type'>): string {
  if (file.type) return file.type;
  const ext = file.name.includes('.') ? file.name.split('.').pop()!.toLowerCase() : '';
  return TYPE_BY_EXTENSION[ext] ?? 'application/octet-stream';
}

export function isDocx(file: Pick<File, 'name'>, mimeType: string): boolean {
  return mimeType.includes('wordprocessingml') || file.name.toLowerCase().endsWith('.docx');
}

/** Raw text of a DOCX document's paragraphs. */
export async function extractDocxText(bytes: ArrayBuffer): Promise<string> {
  const mammoth = await import('mammoth');
  // The browser build of the converter reads `arrayBuffer`, its Node build (tests) `buffer`.
  const input = { arrayBuffer: bytes, buffer: bytes };
  const result = await mammoth.extractRawText(input);
  return result.value;
}

function readBytes(file: Blob): Promise<ArrayBuffer> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as ArrayBuffer);
    reader.onerror = () => reject(reader.error ?? new Error('The file could not be read'));
    reader.readAsArrayBuffer(file);
  });
}

function toBase64(bytes: ArrayBuffer): string {
  const view = new Uint8Array(bytes);
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < view.length; i += chunk) {
    binary += String.fromCharCode(...view.subarray(i, i + chunk));
  }
  return btoa(binary);
}

/**
 * The "/api/parse-resume" body for a chosen file. The server keeps the extracted text under
 * `resumeId`, the id of the résumé's record: "/api/delete-resume" removes it with the record.
 */
export async function uploadBody(file: File, resumeId: string): Promise<Record<string, string>> {
  const mimeType = resumeMimeType(file);
  const bytes = await readBytes(file);
  if (isDocx(file, mimeType)) {
    const content = await extractDocxText(bytes);
    if (!content.trim()) throw new Error(BLANK_DOCX_MESSAGE);
    return { content, file_name: file.name, resume_id: resumeId };
  }
  return { file_base64: toBase64(bytes), mime_type: mimeType, file_name: file.name, resume_id: resumeId };
}

/** Adds a résumé to the list (the default when the list was empty) and selects it. */
export function addResume(name: string, size: number, content: string, id: string = randomId()): void {
  const store = sessionStore.getState();
  const record: ResumeRecord = {
    id,
    name,
    size,
    content,
    uploadedAt: new Date().toISOString(),
    isDefault: store.resumes.length === 0,
  };
  void store.saveResumeToStore(record);
  sessionStore.getState().setSelectedResume(record);
}

/** Sends a chosen file for text extraction; resolves to the résumé's text. */
export async function parseResumeFile(file: File, resumeId: string): Promise<string> {
  const res = await apiPost('/api/parse-resume', await uploadBody(file, resumeId));
  if (!res.ok) {
    const body = (await res.json().catch(() => null)) as { error?: { message?: string } } | null;
    throw new Error(body?.error?.message || `Server error (${res.status})`);
  }
  const data = (await res.json()) as { content?: string };
  return data.content ?? '';
}
