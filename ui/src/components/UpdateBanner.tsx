import { useFields } from '../stores/storeTools';
import { updateStore } from '../stores/updateStore';
import { dismissUpdate, installUpdate, useUpdateStatus } from '../update/UpdateController';

export function UpdateBanner() {
  const status = useUpdateStatus();
  const { version, error } = useFields(updateStore, 'version', 'error');

  if (status === 'available') {
    return (
      <div className="banner banner-update" role="status">
        <div className="banner-text banner-title">v{version} available</div>
        <button type="button" className="btn btn-small btn-light" onClick={dismissUpdate}>
          Later
        </button>
        <button type="button" className="btn btn-small btn-dark" onClick={() => void installUpdate()}>
          Update
        </button>
      </div>
    );
  }
  if (status === 'downloading') {
    return (
      <div className="banner banner-update" role="status">
        <div className="banner-text banner-title">Downloading update...</div>
      </div>
    );
  }
  if (status === 'error') {
    return (
      <div className="banner banner-error" role="status">
        <div className="banner-text">
          <div className="banner-title">Update failed</div>
          {error && error !== 'Update failed' && <div className="banner-line">{error}</div>}
        </div>
        <button type="button" className="btn btn-small btn-light" onClick={dismissUpdate}>
          Dismiss
        </button>
      </div>
    );
  }
  return null;
}
