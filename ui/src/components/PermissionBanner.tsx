import { invoke } from '../bridge';

export function PermissionBanner({ status }: { status: string }) {
  const openSettings = () => {
    invoke('open_permission_settings').catch((err: unknown) => console.warn('Failed to open permission settings:', err));
  };
  return (
    <div className="banner banner-permission" role="status">
      <span className="banner-icon" aria-hidden="true">
        🔒
      </span>
      <div className="banner-text">
        <div className="banner-title">Enable Screen &amp; Audio Recording</div>
        <div className="banner-line">
          {status === 'denied'
            ? 'Screen recording access needed. Open System Settings → Privacy → Screen Recording.'
            : 'Required to capture interviewer audio (one-time setup)'}
        </div>
      </div>
      <button type="button" className="btn btn-small btn-dark" onClick={openSettings}>
        Open Settings
      </button>
    </div>
  );
}
