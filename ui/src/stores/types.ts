export interface ResumeRecord {
  id: string;
  name: string;
  size: number;
  content: string;
  uploadedAt: string;
  isDefault: boolean;
}

export interface QAEntry {
  question: string;
  answer: string;
  time: string;
}

export interface DetectedQuestion {
  id: string;
  text: string;
  timestamp: number;
}

export interface PastSession {
  id: string;
  company: string;
  mode: string;
  started_at: string;
  ended_at?: string | null;
  duration_seconds: number;
  ai_requests_count: number;
}

export type SessionType = 'free' | 'full';
export type SessionStatus = 'idle' | 'starting' | 'active' | 'ending' | 'error' | 'reconnecting';
export type View = 'create' | 'session';
export type Step = 'type' | 'details' | 'settings' | 'past_sessions';
export type ScreenAnalyzeState = 'idle' | 'capturing' | 'active' | 'error';
