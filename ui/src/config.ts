// Settings fixed at build time (Vite env). The defaults point at the development stand-ins.
const env = import.meta.env;

export const settings = {
  apiBaseUrl: env.VITE_API_BASE_URL ?? 'http://127.0.0.1:8787',
  webOrigin: env.VITE_WEB_ORIGIN ?? 'http://127.0.0.1:8788',
  supabaseUrl: env.VITE_SUPABASE_URL ?? 'http://127.0.0.1:8789',
  anonKey: env.VITE_SUPABASE_ANON_KEY ?? 'dev-anon-key',
};
